#include "support/shell_command.hpp"

#include <array>
#include <cstdio>
#include <memory>

namespace qora::support {

namespace {

// Closes a pipe whose command's status nobody reads any more (a read that threw).
struct PipeCloser {
  void operator()(std::FILE* pipe) const { ::pclose(pipe); }
};

}  // namespace

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  std::unique_ptr<std::FILE, PipeCloser> pipe(::popen(command.c_str(), "r"));
  if (!pipe) {
    result.output = "cannot run " + command;
    return result;
  }
  std::array<char, 4096> chunk{};
  std::size_t length = 0;
  while ((length = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) {
    result.output.append(chunk.data(), length);
  }
  result.status = ::pclose(pipe.release());
  return result;
}

}  // namespace qora::support
