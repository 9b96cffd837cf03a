/*
 * Opens one listening socket and runs a LoopServer on each loop of the group, all working from the
 * shared core_. Calls on a LoopServer are posted to its own loop, and the calling thread blocks
 * until they have run. The order is listen, serve, then shutdown or abort, and destruction while
 * the loops still run. Ending follows one path: set a flag in core_, run a task on each loop, then
 * wait on closed_ until the counts in core_ reach zero.
 */
#include "http/server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>

#include "base/host_port.hpp"
#include "base/text.hpp"

namespace qora::http {

namespace {

// Fits system messages into the middle of an error line: "Address already in use" becomes "address
// already in use".
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// A port that starts like a number must be a decimal number in range: the resolver would take
// "99999", "-1" or "0x50" and quietly cut it to 16 bits. Names such as "http" are left to it.
bool isBadNumericPort(std::string_view port) {
  const bool numberLike =
      !port.empty() && (std::isdigit(static_cast<unsigned char>(port.front())) ||
                        port.front() == '-' || port.front() == '+');
  return numberLike && !parsePort(port);
}

}  // namespace

Server::Server(LoopGroup& loops, Handler handler, ServerSettings settings, ServerMetrics metrics)
    : loops_(loops) {
  core_.handler = std::move(handler);
  core_.settings = std::move(settings);
  core_.metrics = metrics;
  // Taking mutex_ before notifying keeps a wake-up from being lost: a waiter holds it from testing
  // the counts until it sleeps, so the notice cannot fall in between. The counts must be changed
  // before this is called.
  core_.somethingEnded = [this] {
    const std::lock_guard lock(mutex_);
    closed_.notify_all();
  };
  for (unsigned i = 0; i < loops_.size(); ++i) {
    perLoop_.push_back(std::make_unique<LoopServer>(loops_[i], core_));
    // Plain pointers beside the owning perLoop_, in the same order, so index i belongs to
    // loops_[i] in both.
    core_.loopServers.push_back(perLoop_.back().get());
  }
}

Server::~Server() {
  core_.shuttingDown.store(true);
  onEveryLoop([](LoopServer& server) { server.abort(); });
  // No time limit here, and accept loops count too: the listening socket and the loop servers may
  // go only when nothing uses them any more.
  waitUntilEnded(std::chrono::steady_clock::time_point::max(), true);
  listener_.reset();
  // Each part is destroyed on its own loop, where its sockets live.
  for (auto& loopServer : perLoop_) {
    std::packaged_task<void()> destroy([&loopServer] { loopServer.reset(); });
    auto done = destroy.get_future();
    asio::post(loopServer->loop().io(), std::move(destroy));
    done.get();
  }
}

Error Server::listen(std::string_view address) {
  // Reads like "listen tcp :80: bind: permission denied"; with an empty step the reason follows
  // the address directly.
  const auto failure = [&](std::string_view step, std::string_view reason) {
    return Error::New("listen tcp " + std::string(address) + ": " + std::string(step) +
                      (step.empty() ? "" : ": ") + lowerFirst(std::string(reason)));
  };
  const Result<HostPort> split = splitHostPort(address);
  if (!split) {
    return failure("", "missing port in address");
  }
  const std::string host(split->host);
  const std::string port(split->port);
  if (isBadNumericPort(port)) {
    return failure("", "invalid port " + port);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // For an empty host, IPv6 is asked for first because one IPv6 wildcard socket can also take IPv4
  // connections once IPV6_V6ONLY is off.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;  // no IPv6 on this machine
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &found);
  }
  if (rc != 0) {
    return failure("lookup", gai_strerror(rc));
  }
  const std::unique_ptr<addrinfo, AddrInfoDeleter> results(found);

  // Held in a local until every step has succeeded, so a failed listen leaves listener_ as it was.
  UniqueFd socket(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int fd = socket.get();
  if (!socket) {
    return failure("socket", std::strerror(errno));
  }
  const int on = 1;
  const int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (found->ai_family == AF_INET6 && host.empty()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off,
                 sizeof(off));  // every interface, both families
  }
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    return failure("bind", std::strerror(errno));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    return failure("listen", std::strerror(errno));
  }
  // Asks the socket for its real address, since port 0 lets the system choose; port() then reports
  // the chosen one.
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  local_.resize(boundLength);
  std::memcpy(local_.data(), &bound, boundLength);
  listener_ = std::move(socket);
  return {};
}

// Must not be called from a loop's thread, which would wait for a task that only it can run. The
// tasks hold f by reference, so the futures are waited for before returning. An exception thrown
// by f comes out of get().
template <class F>
void Server::onEveryLoop(F f) {
  std::vector<std::future<void>> done;
  for (auto& loopServer : perLoop_) {
    auto task =
        std::make_shared<std::packaged_task<void()>>([&f, &server = *loopServer] { f(server); });
    done.push_back(task->get_future());
    asio::post(loopServer->loop().io(), [task] { (*task)(); });
  }
  for (auto& d : done) {
    d.get();
  }
}

void Server::serve() {
  // The loops get the bare descriptor; listener_ goes on owning it.
  onEveryLoop([this](LoopServer& server) { server.serve(local_, listener_.get()); });
}

void Server::drain() {
  // Only sets a flag, so it returns at once.
  core_.draining.store(true);
}

bool Server::waitUntilEnded(std::chrono::steady_clock::time_point deadline, bool acceptors) {
  std::unique_lock lock(mutex_);
  const auto ended = [this, acceptors] {
    return core_.connections.load(std::memory_order_acquire) == 0 &&
           (!acceptors || core_.acceptLoops.load(std::memory_order_acquire) == 0);
  };
  // max() stands for no deadline. A plain wait avoids passing it to wait_until, where converting
  // it to another clock could overflow.
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    closed_.wait(lock, ended);
    return true;
  }
  // Returns the condition's value at the end, so a last connection that ends just at the deadline
  // still counts as success.
  return closed_.wait_until(lock, deadline, ended);
}

Error Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  core_.shuttingDown.store(true);
  onEveryLoop([](LoopServer& server) { server.shutdown(); });
  listener_.reset();
  // On a timeout the remaining connections are left open; abort() or the destructor closes them.
  if (!waitUntilEnded(deadline, false)) {
    return ErrDeadlineExceeded();
  }
  return {};
}

void Server::abort() {
  core_.shuttingDown.store(true);
  onEveryLoop([](LoopServer& server) { server.abort(); });
  // The result is ignored, so connections may still be open after the two seconds. The destructor
  // waits for those without a limit.
  waitUntilEnded(std::chrono::steady_clock::now() + std::chrono::seconds(2), false);
}

}  // namespace qora::http
