#include "support/curl.hpp"

#include <cstdio>
#include <memory>

namespace qora::support {

namespace {

struct PipeCloser {
  void operator()(std::FILE* pipe) const { ::pclose(pipe); }
};

}  // namespace

std::string curl(const std::string& arguments) {
  const std::unique_ptr<std::FILE, PipeCloser> pipe(
      ::popen(("curl -s --max-time 10 " + arguments + " 2>&1").c_str(), "r"));
  std::string out;
  char chunk[4096];
  std::size_t length = 0;
  while (pipe && (length = std::fread(chunk, 1, sizeof(chunk), pipe.get())) > 0) {
    out.append(chunk, length);
  }
  return out;
}

}  // namespace qora::support
