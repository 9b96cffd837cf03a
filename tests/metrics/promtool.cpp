/*
 * Builds one shell command line, so `arguments` may contain its own redirection.
 */
#include "metrics/promtool.hpp"

namespace qora::support {

CommandResult promtool(const std::string& arguments) {
  return runCommand(std::string(QORA_PROMTOOL) + " " + arguments + " 2>&1");
}

}  // namespace qora::support
