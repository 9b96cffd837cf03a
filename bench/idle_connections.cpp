// Opens COUNT keep-alive connections to HOST:PORT, sends one GET for PATH on each, reads each
// response to its end and then keeps every connection open and idle for HOLD_SECONDS, so that
// the server's memory per idle connection can be read meanwhile.
//
// usage: qora-idle-connections HOST PORT COUNT PATH HOLD_SECONDS
// prints "ready answered <n> failed <m>" once every connection is answered or has failed, and
// "held closed_by_peer <k>" at the end of the hold.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qora::UniqueFd;

// Connections between connect and their complete response; more would overflow the
// server's accept queue and wait out SYN retries.
constexpr std::size_t kInFlight = 256;
constexpr auto kSetupLimit = std::chrono::seconds(60);

// How far one HTTP response has arrived.
enum class Progress : std::uint8_t { kIncomplete, kComplete, kBad };

std::optional<std::size_t> contentLength(std::string_view head) {
  constexpr std::string_view kName = "\r\ncontent-length:";
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = lower.find(kName);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  std::size_t value = 0;
  const char* first = lower.data() + at + kName.size();
  const char* last = lower.data() + lower.size();
  while (first != last && *first == ' ') {
    ++first;
  }
  if (std::from_chars(first, last, value).ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

Progress responseProgress(std::string_view received) {
  const std::size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    return Progress::kIncomplete;
  }
  const std::string_view head = received.substr(0, headEnd);
  if (!head.starts_with("HTTP/1.1 200 ")) {
    return Progress::kBad;
  }
  const std::optional<std::size_t> length = contentLength(head);
  if (!length) {
    return Progress::kBad;  // a kept-alive answer always says how long it is
  }
  return received.size() >= headEnd + 4 + *length ? Progress::kComplete : Progress::kIncomplete;
}

struct Connection {
  enum class State : std::uint8_t { kConnecting, kReading, kIdle, kGone };
  UniqueFd fd;
  State state = State::kConnecting;
  std::string received;
};

class Client {
 public:
  Client(sockaddr_in server, std::string request, std::size_t count)
      : server_(server), request_(std::move(request)), epoll_(epoll_create1(0)) {
    connections_.resize(count);
  }

  bool usable() const { return epoll_.get() >= 0; }

  // Connects and asks on every connection; returns false if the setup time ran out.
  bool answerAll() {
    const Clock::time_point limit = Clock::now() + kSetupLimit;
    while (answered_ + failed_ < connections_.size()) {
      while (next_ < connections_.size() && inFlight() < kInFlight) {
        open(next_++);
      }
      if (Clock::now() > limit) {
        return false;
      }
      poll(100);
    }
    return true;
  }

  // Waits until `until`, counting connections that the server closes meanwhile.
  void hold(Clock::time_point until) {
    while (Clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      poll(static_cast<int>(std::clamp<long>(left.count(), 1, 1000)));
    }
  }

  std::size_t answered() const { return answered_; }
  std::size_t failed() const { return failed_; }
  std::size_t closedByPeer() const { return closedByPeer_; }

 private:
  std::size_t inFlight() const { return next_ - answered_ - failed_; }

  void open(std::size_t index) {
    Connection& c = connections_[index];
    c.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (c.fd.get() < 0 ||
        (connect(c.fd.get(), reinterpret_cast<const sockaddr*>(&server_), sizeof(server_)) != 0 &&
         errno != EINPROGRESS)) {
      fail(c);
      return;
    }
    epoll_event event{.events = EPOLLOUT, .data = {.u64 = index}};
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.fd.get(), &event) != 0) {
      fail(c);
    }
  }

  void poll(int timeoutMs) {
    std::array<epoll_event, 512> events;
    const int n = epoll_wait(epoll_.get(), events.data(), events.size(), timeoutMs);
    for (int i = 0; i < n; ++i) {
      Connection& c = connections_[events[i].data.u64];
      switch (c.state) {
        case Connection::State::kConnecting:
          sendRequest(c);
          break;
        case Connection::State::kReading:
          readResponse(c);
          break;
        case Connection::State::kIdle:
          noticeClose(c);
          break;
        case Connection::State::kGone:
          break;
      }
    }
  }

  // The connect finished: the request is small enough for one send on a fresh socket.
  void sendRequest(Connection& c) {
    int error = 0;
    socklen_t size = sizeof(error);
    if (getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0 ||
        send(c.fd.get(), request_.data(), request_.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request_.size())) {
      fail(c);
      return;
    }
    epoll_event event{.events = EPOLLIN, .data = {.u64 = indexOf(c)}};
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &event);
    c.state = Connection::State::kReading;
  }

  void readResponse(Connection& c) {
    std::array<char, 16384> buffer;
    const ssize_t got = recv(c.fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      return;
    }
    if (got <= 0) {
      fail(c);
      return;
    }
    c.received.append(buffer.data(), static_cast<std::size_t>(got));
    switch (responseProgress(c.received)) {
      case Progress::kIncomplete:
        return;
      case Progress::kBad:
        fail(c);
        return;
      case Progress::kComplete:
        c.state = Connection::State::kIdle;
        std::string().swap(c.received);
        ++answered_;
        return;
    }
  }

  // An idle connection became readable: the server closed it (or sent what it should not).
  void noticeClose(Connection& c) {
    ++closedByPeer_;
    c.state = Connection::State::kGone;
    c.fd.reset();
  }

  void fail(Connection& c) {
    ++failed_;
    c.state = Connection::State::kGone;
    c.fd.reset();
  }

  std::uint64_t indexOf(const Connection& c) const {
    return static_cast<std::uint64_t>(&c - connections_.data());
  }

  sockaddr_in server_;
  std::string request_;
  UniqueFd epoll_;
  std::vector<Connection> connections_;
  std::size_t next_ = 0;
  std::size_t answered_ = 0;
  std::size_t failed_ = 0;
  std::size_t closedByPeer_ = 0;
};

template <class T>
bool parseNumber(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  std::uint16_t port = 0;
  std::size_t count = 0;
  unsigned holdSeconds = 0;
  if (argc != 6 || inet_pton(AF_INET, argv[1], &server.sin_addr) != 1 ||
      !parseNumber(argv[2], port) || !parseNumber(argv[3], count) || argv[4][0] != '/' ||
      !parseNumber(argv[5], holdSeconds)) {
    std::fprintf(stderr, "usage: qora-idle-connections HOST PORT COUNT PATH HOLD_SECONDS\n");
    return EXIT_FAILURE;
  }
  server.sin_port = htons(port);
  raiseDescriptorLimit();

  const std::string request =
      std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: " + argv[1] + "\r\nAccept: */*\r\n\r\n";
  Client client(server, request, count);
  if (!client.usable()) {
    std::perror("idle-connections: epoll_create1");
    return EXIT_FAILURE;
  }
  const bool done = client.answerAll();
  std::printf("ready answered %zu failed %zu%s\n", client.answered(), client.failed(),
              done ? "" : " (setup time ran out)");
  std::fflush(stdout);
  client.hold(Clock::now() + std::chrono::seconds(holdSeconds));
  std::printf("held closed_by_peer %zu\n", client.closedByPeer());
  return EXIT_SUCCESS;
}
