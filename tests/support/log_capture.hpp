#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "support/scratch_file.hpp"

namespace qora::support {

// Collects the structured log lines written while it lives.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::vector<std::string> lines() const;
  // Lines whose "msg" is exactly `msg`.
  std::vector<std::string> withMessage(const std::string& msg) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Collects what is written to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture();
  // Everything written so far.
  std::string text() const;

 private:
  ScratchFile file_;
  UniqueFd saved_;  // the standard error it replaced, put back on destruction
};

}  // namespace qora::support
