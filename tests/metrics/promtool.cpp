#include "metrics/promtool.hpp"

#include <cstdio>
#include <memory>

namespace qora::support {

PromtoolReport promtool(const std::string& arguments) {
  const std::string command = std::string(QORA_PROMTOOL) + " " + arguments + " 2>&1";
  PromtoolReport report;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    report.output = "cannot run " + command;
    return report;
  }
  for (char chunk[256]; std::fgets(chunk, sizeof chunk, pipe) != nullptr;) {
    report.output += chunk;
  }
  report.status = ::pclose(pipe);
  return report;
}

}  // namespace qora::support
