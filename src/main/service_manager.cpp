#include "main/service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.hpp"

namespace qora {

namespace {

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// A positive whole number, or nullopt.
std::optional<long long> positive(std::string_view text) {
  long long value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || value <= 0) {
    return std::nullopt;
  }
  return value;
}

// The watchdog interval the supervisor asks of this process, if any.
std::optional<std::chrono::microseconds> watchdogInterval() {
  const std::string_view pid = environment("WATCHDOG_PID");
  if (!pid.empty() && positive(pid) != static_cast<long long>(::getpid())) {
    return std::nullopt;  // meant for another process
  }
  const std::optional<long long> usec = positive(environment("WATCHDOG_USEC"));
  if (!usec) {
    return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

}  // namespace

ServiceManager::ServiceManager() : socketPath_(environment("NOTIFY_SOCKET")) {
  // The children the process might start must not talk to the supervisor in its name.
  ::unsetenv("NOTIFY_SOCKET");
  if (socketPath_.empty()) {
    return;
  }
  if (const std::optional<std::chrono::microseconds> interval = watchdogInterval()) {
    watchdog_ = std::thread([this, half = *interval / 2] { pingWatchdog(half); });
  }
}

ServiceManager::~ServiceManager() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (watchdog_.joinable()) {
    watchdog_.join();
  }
}

void ServiceManager::ready() {
  send("READY=1\nSTATUS=serving");
}

void ServiceManager::stopping() {
  send("STOPPING=1\nSTATUS=stopping");
}

void ServiceManager::extendStop(std::chrono::microseconds time) {
  send("EXTEND_TIMEOUT_USEC=" + std::to_string(time.count()));
}

void ServiceManager::pingWatchdog(std::chrono::microseconds interval) {
  std::unique_lock lock(mutex_);
  while (!stop_.wait_for(lock, interval, [this] { return stopping_; })) {
    send("WATCHDOG=1");
  }
}

void ServiceManager::send(std::string_view message) const {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath_.empty() || socketPath_.size() >= sizeof(address.sun_path)) {
    return;
  }
  std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
  if (address.sun_path[0] == '@') {
    address.sun_path[0] = '\0';  // the abstract namespace: the name is exactly the given bytes
  }
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath_.size());
  const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    return;
  }
  // A supervisor that went away is no reason to stop serving: the message is simply lost.
  ::sendto(socket.get(), message.data(), message.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&address), length);
}

}  // namespace qora
