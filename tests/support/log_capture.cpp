#include "support/log_capture.hpp"

#include <stdio.h>
#include <unistd.h>

#include "base/log.hpp"

namespace qora::support {

LogCapture::LogCapture() {
  log::setSink([this](std::string_view line) {
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  log::setSink(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::withMessage(const std::string& msg) const {
  std::vector<std::string> found;
  const std::string needle = "\"msg\":\"" + msg + "\"";
  for (const std::string& line : lines()) {
    if (line.find(needle) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

StderrCapture::StderrCapture() {
  FILE* file = tmpfile();
  file_ = dup(fileno(file));
  fclose(file);
  saved_ = dup(STDERR_FILENO);
  dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  close(file_);
}

std::string StderrCapture::text() const {
  std::string out;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = pread(file_, chunk, sizeof(chunk), offset);
    if (n <= 0) {
      break;
    }
    out.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace qora::support
