/*
 * Pastes the arguments into a shell command unchanged, so callers do the quoting.
 */
#include "support/curl.hpp"

#include "support/shell_command.hpp"

namespace qora::support {

std::string curl(const std::string& arguments) {
  return runCommand("curl -s --max-time 10 " + arguments + " 2>&1").output;
}

}  // namespace qora::support
