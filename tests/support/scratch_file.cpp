#include "support/scratch_file.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace qora::support {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

ScratchFile::ScratchFile() {
  const std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
  if (!file) {
    throw std::runtime_error("no temporary file");
  }
  fd_.reset(::dup(::fileno(file.get())));
}

std::string ScratchFile::contents() const {
  std::string out;
  std::array<char, 4096> chunk{};
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), chunk.data(), chunk.size(), offset);
    if (n <= 0) {
      return out;
    }
    out.append(chunk.data(), static_cast<std::size_t>(n));
    offset += n;
  }
}

}  // namespace qora::support
