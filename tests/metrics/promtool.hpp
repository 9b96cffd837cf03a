#pragma once

#include <string>

namespace qora::support {

struct PromtoolReport {
  int status = -1;  // the exit status as the shell reports it
  std::string output;
};

// Runs promtool with `arguments` (a shell word list), standard error folded into the output.
PromtoolReport promtool(const std::string& arguments);

}  // namespace qora::support
