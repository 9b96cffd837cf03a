#include "platform/pg/connection.hpp"

#include <poll.h>

#include <algorithm>

#include "platform/pg/database.hpp"
#include "platform/pg/dial.hpp"
#include "platform/pg/one_line.hpp"

namespace qora::pg {

namespace {

// The database's own types (OIDs from 16384 on) whose binary form is plain text: enums, and
// types such as citext that reuse text's send function.
constexpr const char* kTextTypesSQL =
    "SELECT t.oid FROM pg_catalog.pg_type t JOIN pg_catalog.pg_proc p ON p.oid = t.typsend "
    "WHERE t.oid >= 16384 AND p.prosrc IN ('textsend', 'enum_send')";
constexpr int kBinary = 1;

Error serverError(const PGresult* result) {
  std::string message = oneLine(PQresultErrorMessage(result));
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (state == nullptr) {
    return Error::New(std::move(message));
  }
  message.append(" (SQLSTATE ").append(state).append(")");
  if (std::string_view(state).starts_with("22")) {
    return Error::New(std::move(message), ErrInvalidData());
  }
  return Error::New(std::move(message));
}

// SQLSTATEs after which the connection must not serve again: the server is shutting down or
// recovering (57P01 to 57P03), the connection itself failed (class 08), or the server no longer
// takes writes (25006: a demoted primary or a standby).
bool serverWentAway(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (state == nullptr) {
    return false;
  }
  const std::string_view code(state);
  return code == "57P01" || code == "57P02" || code == "57P03" || code.starts_with("08") ||
         code == "25006";
}

}  // namespace

Task<Result<std::unique_ptr<Connection>>> Connection::open(Context& ctx, asio::io_context& io,
                                                           const DatabaseSettings& settings,
                                                           CancelWorker& canceller) {
  auto dialed = co_await dial(ctx, io, settings);
  if (!dialed) {
    co_return dialed.error();
  }
  ConnHandle conn = std::move(*dialed);
  if (PQsetnonblocking(conn.get(), 1) != 0 || PQenterPipelineMode(conn.get()) != 1) {
    co_return Error::New(settings.secrets.apply(oneLine(PQerrorMessage(conn.get()))));
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_TERSE);
  auto socket = watchSocketOf(io, conn.get());
  if (!socket) {
    co_return socket.error();
  }
  auto opened =
      std::make_unique<Connection>(std::move(conn), std::move(*socket), settings, canceller);
  // A server that accepted the connection but stalls is given up like one that never answered.
  const auto bound = connectTimeoutOf(settings.connect, settings.connect.hosts.size());
  Context ready(ctx, std::min(ctx.deadline(), connectDeadline(bound)));
  const Error loaded = co_await opened->loadTextTypes(ready);
  if (loaded) {
    if (Error ended = ctx.err()) {
      co_return Error::Wrap("connect: ", ended);
    }
    co_return loaded.Is(ErrDeadlineExceeded()) ? Error::New("connect: timeout expired") : loaded;
  }
  co_return opened;
}

Connection::Connection(ConnHandle conn, Socket socket, const DatabaseSettings& settings,
                       CancelWorker& canceller)
    : conn_(std::move(conn)),
      socket_(std::move(socket)),
      settings_(settings),
      canceller_(canceller),
      cancel_(PQgetCancel(conn_.get())),
      server_(std::string(PQhost(conn_.get())) + ":" + PQport(conn_.get())) {}

bool Connection::reusable() const {
  return !broken_ && PQstatus(conn_.get()) == CONNECTION_OK &&
         PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

bool Connection::quietWhileIdle() const {
  pollfd entry{PQsocket(conn_.get()), POLLIN | POLLRDHUP, 0};
  return entry.fd >= 0 && poll(&entry, 1, 0) == 0;
}

Error Connection::failure() {
  broken_ = true;
  lostServer_ = true;
  inFlight_ = false;
  return Error::New(settings_.secrets.apply(oneLine(PQerrorMessage(conn_.get()))));
}

Error Connection::abandon(const Error& ended) {
  broken_ = true;
  if (inFlight_ && cancel_ && !canceller_.submit(std::move(cancel_))) {
    // The queue is full: the connection is dropped all the same, which ends the statement once
    // the server notices.
    cancel_.reset();
  }
  inFlight_ = false;
  return ended;
}

void Connection::sever(Error reason) {
  severed_ = std::move(reason);
  broken_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

Task<Error> Connection::awaitSocket(Context& ctx, WaitType what) {
  if (!severed_) {
    const Error waited = co_await waitSocket(ctx, socket_, what);
    if (!severed_) {
      co_return waited ? abandon(waited) : Error();
    }
  }
  inFlight_ = false;
  co_return severed_;
}

Error Connection::bindParams(std::span<const std::string_view> params) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].find('\0') != std::string_view::npos) {
      return Error::New("parameter $" + std::to_string(i + 1) + " contains a NUL byte");
    }
    size += params[i].size() + 1;
  }
  paramText_.clear();
  paramText_.reserve(size);
  for (const std::string_view param : params) {
    paramText_.append(param).push_back('\0');
  }
  paramValues_.clear();
  std::size_t offset = 0;
  for (const std::string_view param : params) {
    paramValues_.push_back(paramText_.data() + offset);
    offset += param.size() + 1;
  }
  return {};
}

std::uint64_t Connection::textColumnsOf(const PGresult* result) const {
  std::uint64_t columns = 0;
  if (textTypes_.empty()) {
    return columns;
  }
  const int count = std::min(PQnfields(result), 64);
  for (int i = 0; i < count; ++i) {
    if (std::binary_search(textTypes_.begin(), textTypes_.end(), PQftype(result, i))) {
      columns |= std::uint64_t{1} << i;
    }
  }
  return columns;
}

Error Connection::send(const Statement& statement, std::span<const std::string_view> params,
                       bool& preparing) {
  preparing = false;
  if (statement.name.empty()) {
    return Error::New("statement name must not be empty");
  }
  if (Error bad = bindParams(params)) {
    return bad;
  }
  const int count = static_cast<int>(params.size());
  if (!settings_.pool.statementCache) {
    const std::string sql(statement.sql);
    if (PQsendQueryParams(conn_.get(), sql.c_str(), count, nullptr, paramValues_.data(), nullptr,
                          nullptr, kBinary) == 0 ||
        PQpipelineSync(conn_.get()) == 0) {
      return failure();
    }
    return {};
  }
  auto cached = std::find(prepared_.begin(), prepared_.end(), statement.name);
  preparing = cached == prepared_.end();
  if (preparing) {
    prepared_.emplace_back(statement.name);
    cached = prepared_.end() - 1;
    const std::string sql(statement.sql);
    if (PQsendPrepare(conn_.get(), cached->c_str(), sql.c_str(), count, nullptr) == 0) {
      return failure();
    }
  }
  if (PQsendQueryPrepared(conn_.get(), cached->c_str(), count, paramValues_.data(), nullptr,
                          nullptr, kBinary) == 0 ||
      PQpipelineSync(conn_.get()) == 0) {
    return failure();
  }
  return {};
}

Result<Row> Connection::received(const Statement& statement, bool preparing, Exchange exchange) {
  if (preparing && exchange.failedCommand == 0) {
    // The prepare itself failed: the server holds no statement under that name.
    std::erase(prepared_, statement.name);
  }
  return rowOf(statement, std::move(exchange));
}

Task<Result<Row>> Connection::queryRow(Context& ctx, const Statement& statement,
                                       std::span<const std::string_view> params) {
  if (Error ended = ctx.err()) {
    co_return ended;
  }
  bool preparing = false;
  if (Error unsent = send(statement, params, preparing)) {
    co_return unsent;
  }
  Exchange exchange = co_await roundTrip(ctx, preparing ? 1 : 0);
  co_return received(statement, preparing, std::move(exchange));
}

Task<std::vector<Result<Row>>> Connection::queryRows(Context& ctx, std::span<const Query> queries) {
  std::vector<Result<Row>> rows;
  rows.reserve(queries.size());
  if (Error ended = ctx.err()) {
    rows = failedRows(queries.size(), ended);
    co_return rows;
  }
  struct Sent {
    Error refused;  // the query was not sent: a parameter it cannot carry, say
    bool preparing = false;
  };
  std::vector<Sent> sent(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    sent[i].refused = send(*queries[i].statement, queries[i].params, sent[i].preparing);
    if (sent[i].refused && broken_) {
      // libpq could not queue it: nothing sent before it will be answered either.
      rows = failedRows(queries.size(), sent[i].refused);
      co_return rows;
    }
  }
  Error givenUp;  // why the answers still to come will not be read
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const Statement& statement = *queries[i].statement;
    if (sent[i].refused) {
      rows.emplace_back(sent[i].refused);
    } else if (givenUp) {
      rows.emplace_back(
          Error::Wrap("run statement " + std::string(statement.name) + ": ", givenUp));
    } else {
      Exchange exchange = co_await roundTrip(ctx, sent[i].preparing ? 1 : 0);
      const Error failed = exchange.error;
      rows.push_back(received(statement, sent[i].preparing, std::move(exchange)));
      if (broken_) {
        // The connection failed or its caller left: whatever else arrives is not read.
        givenUp = failed ? failed : Error::New("connection given up");
      }
    }
  }
  co_return rows;
}

Result<Row> Connection::rowOf(const Statement& statement, Exchange exchange) const {
  if (exchange.interrupted) {
    return Error::Wrap("run statement " + std::string(statement.name) + ": ", exchange.error);
  }
  if (exchange.error) {
    return exchange.error;
  }
  const PGresult* result = exchange.result.get();
  if (result == nullptr) {
    return Error::New("statement " + std::string(statement.name) + " returned no result");
  }
  if (PQntuples(result) == 0) {
    return ErrNoRows();
  }
  const std::uint64_t textColumns = textColumnsOf(result);
  return Row(std::move(exchange.result), textColumns);
}

Task<Error> Connection::ping(Context& ctx) {
  if (Error ended = ctx.err()) {
    co_return ended;
  }
  if (PQsendQueryParams(conn_.get(), "", 0, nullptr, nullptr, nullptr, nullptr, kBinary) == 0 ||
      PQpipelineSync(conn_.get()) == 0) {
    co_return failure();
  }
  Exchange exchange = co_await roundTrip(ctx, 0);
  co_return exchange.interrupted ? Error::Wrap("ping: ", exchange.error) : exchange.error;
}

Task<Error> Connection::loadTextTypes(Context& ctx) {
  if (PQsendQueryParams(conn_.get(), kTextTypesSQL, 0, nullptr, nullptr, nullptr, nullptr,
                        kBinary) == 0 ||
      PQpipelineSync(conn_.get()) == 0) {
    co_return failure();
  }
  Exchange exchange = co_await roundTrip(ctx, 0);
  if (exchange.error) {
    co_return exchange.error;
  }
  const PGresult* result = exchange.result.get();
  for (int i = 0; i < PQntuples(result); ++i) {
    if (PQgetlength(result, i, 0) == 4) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result, i, 0));
      textTypes_.push_back(Oid{bytes[0]} << 24 | Oid{bytes[1]} << 16 | Oid{bytes[2]} << 8 |
                           Oid{bytes[3]});
    }
  }
  std::sort(textTypes_.begin(), textTypes_.end());
  co_return Error();
}

Task<Connection::Exchange> Connection::roundTrip(Context& ctx, int wantedCommand) {
  inFlight_ = true;
  inFlightSince_ = Context::Clock::now();
  Exchange exchange;
  while (true) {
    const int flushed = PQflush(conn_.get());
    if (flushed == 0) {
      break;
    }
    if (flushed < 0) {
      exchange.error = failure();
      co_return exchange;
    }
    const Error waited = co_await awaitSocket(ctx, Socket::wait_write);
    if (waited) {
      exchange.error = waited;
      exchange.interrupted = true;
      co_return exchange;
    }
  }

  // Results come command by command, each closed by a null result, up to the sync point.
  int command = 0;
  bool afterNull = false;
  while (true) {
    while (PQisBusy(conn_.get()) == 0) {
      PGresult* raw = PQgetResult(conn_.get());
      if (raw == nullptr) {
        if (afterNull || PQstatus(conn_.get()) == CONNECTION_BAD) {
          // Nothing more will come: the connection broke or lost its step.
          const Error broken = failure();
          exchange.error = exchange.error ? exchange.error : broken;
          co_return exchange;
        }
        afterNull = true;
        ++command;
        continue;
      }
      afterNull = false;
      Row::ResultHandle result(raw);
      switch (PQresultStatus(raw)) {
        case PGRES_PIPELINE_SYNC:
          inFlight_ = false;
          co_return exchange;
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          if (command == wantedCommand) {
            exchange.result = std::move(result);
          }
          break;
        case PGRES_PIPELINE_ABORTED:
          break;
        case PGRES_FATAL_ERROR:
          if (!exchange.error) {
            exchange.error = serverError(raw);
            exchange.failedCommand = command;
          }
          if (serverWentAway(raw)) {
            broken_ = true;
            lostServer_ = true;
          }
          break;
        default:
          // COPY and the like have no place here; the protocol state is unknown.
          broken_ = true;
          inFlight_ = false;
          exchange.error = Error::New("unexpected result status " +
                                      std::string(PQresStatus(PQresultStatus(raw))));
          co_return exchange;
      }
    }
    const Error waited = co_await awaitSocket(ctx, Socket::wait_read);
    if (waited) {
      exchange.error = waited;
      exchange.interrupted = true;
      co_return exchange;
    }
    if (PQconsumeInput(conn_.get()) == 0) {
      const Error broken = failure();
      exchange.error = exchange.error ? exchange.error : broken;
      co_return exchange;
    }
  }
}

}  // namespace qora::pg
