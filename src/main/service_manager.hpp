#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qora {

// Tells the supervisor that started the process (through NOTIFY_SOCKET, one datagram per
// message) when it is ready, when it stops and that it is alive. Without NOTIFY_SOCKET every
// call does nothing.
class ServiceManager {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID; starts the watchdog's pings, at half
  // of WATCHDOG_USEC, when the watchdog is meant for this process.
  ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;
  ~ServiceManager();

  void ready();
  void stopping();
  // The stop goes on for up to `time` from now: the supervisor waits that long, even when its
  // own stop timeout is shorter.
  void extendStop(std::chrono::microseconds time);

 private:
  void send(std::string_view message) const;
  void pingWatchdog(std::chrono::microseconds interval);

  std::string socketPath_;  // empty: no supervisor listens
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace qora
