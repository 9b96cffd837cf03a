/*
 * Collects output for tests: LogCapture takes log lines through a sink, and StderrCapture points
 * the standard error descriptor at a scratch file.
 */
#include "support/log_capture.hpp"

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
  // The sink captures this, so it is removed before the members it writes to are destroyed.
  log::setSink(nullptr);
}

std::vector<std::string> LogCapture::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::withMessage(const std::string& msg) const {
  std::vector<std::string> found;
  // The closing quote makes the match exact: "start" does not find a line whose message is
  // "started".
  const std::string needle = "\"msg\":\"" + msg + "\"";
  for (const std::string& line : lines()) {
    if (line.find(needle) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

StderrCapture::StderrCapture() : saved_(::dup(STDERR_FILENO)) {
  ::dup2(file_.fd(), STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_.get(), STDERR_FILENO);
}

std::string StderrCapture::text() const {
  return file_.contents();
}

}  // namespace qora::support
