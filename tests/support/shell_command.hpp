#pragma once

#include <string>

namespace qora::support {

// What a shell command printed on its standard output, and how it ended.
struct CommandResult {
  int status = -1;  // the exit status as the shell reports it; -1 when it could not run
  std::string output;
};

// Runs `command` with /bin/sh and waits for it; redirections (`2>&1`) are the caller's.
CommandResult runCommand(const std::string& command);

}  // namespace qora::support
