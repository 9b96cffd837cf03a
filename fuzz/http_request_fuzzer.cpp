// A whole request stream as raw bytes into a real server on a loopback port: the connection
// code, the request parser, the middleware chain, the router and the account handlers, with the
// accounts in memory. The first input byte picks when the client ends its sending side: at once
// (the server sees the end of input while it answers), or once the server has been quiet for
// 3 ms, 30 ms or 250 ms (long enough for a login or a registration to finish hashing).
//
// Checked for every input: the server closes the connection after the client has stopped
// sending, what it sent is well-formed HTTP/1.1, and every log line is one JSON object.

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "http/server.hpp"
#include "httpapi/password_hasher.hpp"
#include "httpapi/server.hpp"
#include "loopback_exchange.hpp"
#include "response_stream_check.hpp"
#include "support/loop_runner.hpp"
#include "support/memory_store.hpp"

namespace qora::fuzz {
namespace {

using namespace std::chrono_literals;

// Every wait of the server ends within the 2 s of its settings and request deadline below, so
// a server that says nothing for this long without closing is stuck.
constexpr auto kSilenceLimit = 10s;
constexpr std::chrono::milliseconds kQuietBeforeHalfClose[] = {0ms, 3ms, 30ms, 250ms};

// Sessions the seed corpus presents: one of a user, one of an administrator.
struct Session {
  std::string_view token;
  std::string_view email;
  std::string_view role;
};
constexpr Session kSessions[] = {
    {"fuzz-user-session", "user@example.com", "user"},
    {"fuzz-admin-session", "admin@example.com", "admin"},
};
// The password of both accounts (bcrypt cost 4, so that logins stay quick).
constexpr std::string_view kPassword = "correct horse";

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "http_request_fuzzer: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void checkLogLine(std::string_view line) {
  boost::json::error_code ec;
  const boost::json::value record = boost::json::parse(line, ec);
  if (ec || !record.is_object() || !line.ends_with('\n') || line.find('\n') != line.size() - 1) {
    fail("log line that is not one JSON object", line);
  }
}

http::ServerSettings quickSettings() {
  http::ServerSettings settings;
  settings.headerTimeout = 1s;
  settings.readTimeout = 2s;
  settings.writeTimeout = 2s;
  settings.idleTimeout = 2s;
  settings.lingerTimeout = 200ms;
  return settings;
}

class Fixture {
 public:
  Fixture()
      : server_(loops_.group(),
                httpapi::newServer(
                    httpapi::Options{
                        .CORSOrigins = {"https://app.example", "http://localhost:3000"},
                        .Readiness = [](Context&) -> Task<Error> { co_return Error(); },
                        .Accounts = &store_,
                        .SecureCookie = false,
                    },
                    2s)
                    .Handler(),
                quickSettings()) {
    log::setSink(checkLogLine);
    const std::string hash = *httpapi::bcrypt::hash(kPassword, 4);
    for (const Session& session : kSessions) {
      store_.addAccount({.id = "",
                         .email = std::string(session.email),
                         .role = std::string(session.role),
                         .passwordHash = hash,
                         .status = "active"});
    }
    if (const Error failed = server_.listen("127.0.0.1:0")) {
      fail("listen failed", failed.message());
    }
    server_.serve();
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;
  ~Fixture() {
    if (server_.shutdown(std::chrono::steady_clock::now() + 2s)) {
      server_.abort();
    }
  }

  std::uint16_t port() const { return server_.port(); }

  // Logging out in one input must not change what the next one sees.
  void restoreSessions() {
    for (const Session& session : kSessions) {
      if (store_.sessionAccount(std::string(session.token))) {
        continue;
      }
      const std::string id = store_.account(std::string(session.email))->id;
      const Error failed = support::runOn(loops_[0], [&]() -> Task<Error> {
        Context ctx(Loop::current()->wheel());
        co_return co_await store_.CreateSession(ctx, session.token, id, 24h);
      });
      if (failed) {
        fail("creating a session failed", failed.message());
      }
    }
  }

 private:
  support::MemoryStore store_;
  support::RunningLoops loops_{1};
  http::Server server_;
};

}  // namespace
}  // namespace qora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qora::fuzz;
  static Fixture fixture;
  if (size == 0) {
    return 0;
  }
  fixture.restoreSessions();
  const std::chrono::milliseconds quiet = kQuietBeforeHalfClose[data[0] % 4];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Exchange result = exchange(fixture.port(), input,
                                   {.quietBeforeHalfClose = quiet, .silenceLimit = kSilenceLimit});
  if (!result.closed) {
    fail("the server fell silent without closing after the end of input", result.received);
  }
  const bool headRequests = input.find("HEAD") != std::string_view::npos;
  if (const std::string fault = responseStreamFault(result.received, headRequests);
      !fault.empty()) {
    fail(fault, result.received);
  }
  return 0;
}
