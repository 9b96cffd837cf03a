// The binary under a supervisor: what it tells the socket named by NOTIFY_SOCKET.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "process/api_binary.hpp"
#include "support/child_process.hpp"

namespace qora {
namespace {

using namespace std::chrono_literals;
using support::ChildProcess;
using support::Environment;

// The supervisor's end: a datagram socket bound to a path or, for a name starting with '@',
// to the abstract namespace.
class NotifySocket {
 public:
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') {
      address.sun_path[0] = '\0';
    }
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      ADD_FAILURE() << "bind " << name_ << ": " << std::strerror(errno);
    }
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() {
    ::close(fd_);
    if (name_[0] != '@') {
      std::filesystem::remove(name_);
    }
  }

  const std::string& name() const { return name_; }

  // The next message, or nullopt when none comes within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) const {
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1) {
      return std::nullopt;
    }
    char message[4096];
    const ssize_t length = ::recv(fd_, message, sizeof(message), 0);
    if (length < 0) {
      return std::nullopt;
    }
    return std::string(message, static_cast<std::size_t>(length));
  }

  // Messages until one contains `line` as a whole line (returned) or `timeout` passes; the
  // others go to `skipped`.
  std::optional<std::string> receiveWith(const std::string& line, std::chrono::milliseconds timeout,
                                         std::vector<std::string>* skipped = nullptr) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      std::optional<std::string> message = receive(left);
      if (!message) {
        return std::nullopt;
      }
      if (("\n" + *message + "\n").find("\n" + line + "\n") != std::string::npos) {
        return message;
      }
      if (skipped != nullptr) {
        skipped->push_back(*message);
      }
    }
    return std::nullopt;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

std::string uniqueName(const std::string& kind) {
  return "qora-notify-" + kind + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(support::freePort());
}

TEST(Notify, ReadyOnceServingWatchdogAtHalfTheIntervalStoppingOnTheSignal) {
  const std::string paths[] = {
      (std::filesystem::temp_directory_path() / uniqueName("path")).string(),
      "@" + uniqueName("abstract"),
  };
  for (const std::string& path : paths) {
    const NotifySocket supervisor(path);
    const int port = support::freePort();
    Environment environment = support::baseEnvironment(port);
    environment["NOTIFY_SOCKET"] = supervisor.name();
    environment["WATCHDOG_USEC"] = "200000";
    ChildProcess process(QORA_API_BINARY, environment);

    const std::optional<std::string> ready = supervisor.receiveWith("READY=1", 5s);
    ASSERT_TRUE(ready) << path << "\n" << process.output();
    // Ready comes after both listeners are open.
    EXPECT_THAT(process.output(), ::testing::HasSubstr("QORA API listening"));
    EXPECT_TRUE(support::answers(static_cast<std::uint16_t>(port)));

    // Pings every 100 ms: a few within a second, however busy the machine.
    int pings = 0;
    const auto watched = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < watched) {
      const std::optional<std::string> message = supervisor.receive(1s);
      pings += message == "WATCHDOG=1" ? 1 : 0;
    }
    EXPECT_GE(pings, 3) << path;
    EXPECT_LE(pings, 12) << path;

    process.signal(SIGTERM);
    EXPECT_TRUE(supervisor.receiveWith("STOPPING=1", 5s)) << path;
    EXPECT_EQ(process.waitExit(5s), 0);
  }
}

TEST(Notify, ADrainAsksForTheStopTimeoutItNeeds) {
  const NotifySocket supervisor("@" + uniqueName("drain"));
  Environment environment = support::baseEnvironment(support::freePort());
  environment["NOTIFY_SOCKET"] = supervisor.name();
  environment["QORA_DRAIN_SECONDS"] = "1";
  ChildProcess process(QORA_API_BINARY, environment);
  ASSERT_TRUE(supervisor.receiveWith("READY=1", 5s)) << process.output();
  process.signal(SIGTERM);
  std::vector<std::string> before;
  // One second of drain, ten of shutdown, five to close the store and end.
  EXPECT_TRUE(supervisor.receiveWith("EXTEND_TIMEOUT_USEC=16000000", 5s, &before));
  EXPECT_THAT(before, ::testing::Contains(::testing::HasSubstr("STOPPING=1")));
  EXPECT_EQ(process.waitExit(5s), 0);
}

TEST(Notify, NeitherReadyNorWatchdogWhenNotServingOrNotMeant) {
  const struct {
    std::string name;
    std::string watchdogPid;  // empty: unset
    bool portTaken;
  } cases[] = {
      // A server that cannot listen is never ready.
      {"port-taken", "", true},
      // Another process's watchdog: this one serves but does not ping.
      {"other-pid", "1", false},
  };
  for (const auto& c : cases) {
    const NotifySocket supervisor("@" + uniqueName(c.name));
    const int port = support::freePort();
    std::optional<ChildProcess> holder;
    if (c.portTaken) {
      holder.emplace(QORA_API_BINARY, support::baseEnvironment(port));
      ASSERT_TRUE(support::answers(static_cast<std::uint16_t>(port)));
    }
    Environment environment = support::baseEnvironment(port);
    environment["NOTIFY_SOCKET"] = supervisor.name();
    environment["WATCHDOG_USEC"] = "100000";
    if (!c.watchdogPid.empty()) {
      environment["WATCHDOG_PID"] = c.watchdogPid;
    }
    ChildProcess process(QORA_API_BINARY, environment);
    if (c.portTaken) {
      EXPECT_EQ(process.waitExit(5s), 1) << c.name;
      EXPECT_EQ(supervisor.receive(200ms), std::nullopt) << c.name;
      continue;
    }
    ASSERT_TRUE(supervisor.receiveWith("READY=1", 5s)) << c.name;
    EXPECT_EQ(supervisor.receive(500ms), std::nullopt) << c.name;
    process.signal(SIGTERM);
    EXPECT_TRUE(supervisor.receiveWith("STOPPING=1", 5s)) << c.name;
    EXPECT_EQ(process.waitExit(5s), 0) << c.name;
  }
}

}  // namespace
}  // namespace qora
