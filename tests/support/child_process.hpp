#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/answer_record.hpp"
#include "support/scratch_file.hpp"

namespace qora::support {

// A program run with exactly the given environment (plus the sanitizer options of the test
// itself), its standard output and error captured in files. Killed on destruction if still
// running; fails the test then if anything it wrote holds a secret (support/secrets.hpp), those
// of its own environment included. While the built qora-api runs, the answers the test gets
// from it are recorded for the contract check (support/answer_record.hpp).
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::map<std::string, std::string>& environment,
               const std::vector<std::string>& arguments = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  void signal(int signalNumber) const;
  // The exit status once the process has exited within `timeout`; nullopt if it is still
  // running (or died of a signal, which shows as 128 + signal).
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();

  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far
  // Waits until standard output contains `text` (true) or `timeout` passes (false).
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  ScratchFile stdout_;
  ScratchFile stderr_;
  std::optional<int> exit_;
  std::optional<RecordedApiPort> recordedApi_;
};

// A loopback port nothing listens on right now.
int freePort();

}  // namespace qora::support
