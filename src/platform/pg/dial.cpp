#include "platform/pg/dial.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "platform/pg/host_lookup.hpp"
#include "platform/pg/one_line.hpp"
#include "platform/pg/socket_wait.hpp"

namespace qora::pg {

namespace {

using Clock = Context::Clock;

// A server that stops answering without closing the connection (a lost network, a host that
// went down hard) is noticed by the kernel within seconds instead of hours. The URL's own
// values win.
constexpr std::pair<std::string_view, std::string_view> kTCPDefaults[] = {
    {"keepalives", "1"},       {"keepalives_idle", "5"},      {"keepalives_interval", "2"},
    {"keepalives_count", "3"}, {"tcp_user_timeout", "10000"},  // milliseconds that sent data may
                                                               // stay unacknowledged
};

// Server notices and warnings go to the process log, not to libpq's default of stderr.
void logNotice(void* /*unused*/, const char* message) {
  const std::string notice = oneLine(message);
  log::warn("database notice", {{"notice", notice}});
}

// The keywords and values for PQconnectStartParams, null-terminated; they point into
// `settings` and `lists`.
class ConnectParams {
 public:
  ConnectParams(const ConnectSettings& settings, const HostLists* lists) {
    for (const auto& [keyword, value] : settings.params) {
      add(keyword.c_str(), value.c_str());
    }
    for (const auto& [keyword, value] : kTCPDefaults) {
      const bool given =
          std::any_of(settings.params.begin(), settings.params.end(),
                      [key = keyword](const auto& param) { return param.first == key; });
      if (!given) {
        add(keyword.data(), value.data());
      }
    }
    if (lists != nullptr) {
      add("host", lists->host.c_str());
      add("hostaddr", lists->hostaddr.c_str());
      add("port", lists->port.c_str());
    }
    add(nullptr, nullptr);
  }

  const char* const* keywords() const { return keywords_.data(); }
  const char* const* values() const { return values_.data(); }

 private:
  void add(const char* keyword, const char* value) {
    keywords_.push_back(keyword);
    values_.push_back(value);
  }

  std::vector<const char*> keywords_;
  std::vector<const char*> values_;
};

// Which server libpq is connecting to right now, as far as its accessors tell.
struct ServerInProgress {
  std::string host;
  std::string hostaddr;
  std::string port;

  static ServerInProgress of(PGconn* conn) {
    return {PQhost(conn), PQhostaddr(conn), PQport(conn)};
  }
  bool operator==(const ServerInProgress&) const = default;

  bool is(const HostEntry& entry) const {
    return (entry.port.empty() || port == entry.port) &&
           (entry.hostaddr.empty() ? host == entry.host : hostaddr == entry.hostaddr);
  }
};

// The index of the server libpq is on, searched from `from` on (libpq only moves forward);
// `from` itself when nothing matches.
std::size_t serverIndex(const ServerInProgress& server, std::span<const HostEntry> entries,
                        std::size_t from) {
  for (std::size_t i = from; i < entries.size(); ++i) {
    if (server.is(entries[i])) {
      return i;
    }
  }
  return from;
}

// One PQconnectStartParams over entries[from..]. Ends with the connection, with a failure, or
// with the index of a server that did not answer in time.
struct Outcome {
  ConnHandle conn;
  Error error;
  std::optional<std::size_t> timedOut;
};

Task<Outcome> connectFrom(Context& ctx, asio::io_context& io, const DatabaseSettings& settings,
                          std::span<const HostEntry> entries, std::size_t from) {
  const auto perServer = connectTimeoutOf(settings.connect, entries.size());
  const HostLists lists = joinHosts(entries.subspan(from));
  const ConnectParams params(settings.connect, entries.empty() ? nullptr : &lists);
  ConnHandle conn(PQconnectStartParams(params.keywords(), params.values(), 0));
  if (!conn) {
    co_return Outcome{nullptr, Error::New("connect: out of memory"), std::nullopt};
  }
  PQsetNoticeProcessor(conn.get(), logNotice, nullptr);

  ServerInProgress server = ServerInProgress::of(conn.get());
  Clock::time_point serverDeadline = connectDeadline(perServer);
  // libpq asks to start as if the last poll had asked for writing.
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  while (polled != PGRES_POLLING_OK) {
    if (polled == PGRES_POLLING_FAILED || PQstatus(conn.get()) == CONNECTION_BAD) {
      co_return Outcome{nullptr,
                        Error::New(settings.secrets.apply(oneLine(PQerrorMessage(conn.get())))),
                        std::nullopt};
    }
    // libpq may have moved on to another server, or closed one socket and opened another
    // under the same number: watch the socket anew at every step.
    const ServerInProgress now = ServerInProgress::of(conn.get());
    if (!(now == server)) {
      server = now;
      serverDeadline = connectDeadline(perServer);
    }
    auto socket = watchSocketOf(io, conn.get());
    if (!socket) {
      co_return Outcome{nullptr, socket.error(), std::nullopt};
    }
    Context step(ctx, std::min(ctx.deadline(), serverDeadline));
    const WaitType what = polled == PGRES_POLLING_READING ? Socket::wait_read : Socket::wait_write;
    const Error waited = co_await waitSocket(step, *socket, what);
    if (waited) {
      if (ctx.done() || !waited.Is(ErrDeadlineExceeded())) {
        co_return Outcome{nullptr, waited, std::nullopt};
      }
      co_return Outcome{nullptr, Error(), from + serverIndex(server, entries.subspan(from), 0)};
    }
    polled = PQconnectPoll(conn.get());
  }
  co_return Outcome{std::move(conn), Error(), std::nullopt};
}

}  // namespace

std::chrono::nanoseconds connectTimeoutOf(const ConnectSettings& settings, std::size_t servers) {
  if (settings.connectTimeout.count() > 0) {
    return settings.connectTimeout;
  }
  return servers > 1 ? std::chrono::nanoseconds(kDefaultConnectTimeout)
                     : std::chrono::nanoseconds::max();
}

Clock::time_point connectDeadline(std::chrono::nanoseconds timeout) {
  return timeout == std::chrono::nanoseconds::max() ? Clock::time_point::max()
                                                    : Clock::now() + timeout;
}

Task<Result<ConnHandle>> dial(Context& ctx, asio::io_context& io,
                              const DatabaseSettings& settings) {
  const auto explain = [&ctx](const Error& error) {
    if (Error ended = ctx.err()) {
      return Error::Wrap("connect: ", ended);
    }
    return error;
  };
  const ConnectSettings& connect = settings.connect;
  Context lookup(ctx, std::min(ctx.deadline(),
                               connectDeadline(connectTimeoutOf(connect, connect.hosts.size()))));
  auto entries = co_await lookUpHosts(lookup, io, connect.hosts);
  if (!entries) {
    co_return explain(entries.error().Is(ErrDeadlineExceeded())
                          ? Error::New("connect: timeout expired")
                          : entries.error());
  }
  std::size_t from = 0;
  while (true) {
    Outcome outcome = co_await connectFrom(ctx, io, settings, *entries, from);
    if (outcome.conn) {
      co_return std::move(outcome.conn);
    }
    if (!outcome.timedOut) {
      co_return explain(outcome.error);
    }
    const std::size_t slow = *outcome.timedOut;
    if (slow + 1 >= entries->size()) {
      co_return Error::New("connect: timeout expired");
    }
    log::warn("database server did not answer in time",
              {{"host", (*entries)[slow].host}, {"port", (*entries)[slow].port}});
    from = slow + 1;
  }
}

}  // namespace qora::pg
