/*
 * Opens a PostgreSQL connection and runs statements over it in libpq's pipeline mode for several
 * coroutines at once. queryRows(), ping() and loadTextTypes() share one path: statement and sync
 * are queued, enqueue() adds a segment, and await() suspends until the caller is owed nothing. One
 * waiting caller is the reader; its readNext() takes results off the socket, and complete() hands
 * the finished answer to the front segment's caller. Segments must stay in the order sent, because
 * an answer is matched to its statement by position alone. The state has no lock, so it must be
 * touched on the connection's own loop, and segments point at callers living in coroutine frames.
 */
#include "platform/pg/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <array>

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

// SQLSTATE class 22 is PostgreSQL's "data exception", so 22P02, say, carries ErrInvalidData and
// callers can tell bad input from other failures. A result that libpq made up itself has no
// SQLSTATE and gets the bare message.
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
  // The two calls report success differently: PQsetnonblocking with 0, PQenterPipelineMode with 1.
  if (PQsetnonblocking(conn.get(), 1) != 0 || PQenterPipelineMode(conn.get()) != 1) {
    co_return Error::New(settings.secrets.apply(oneLine(PQerrorMessage(conn.get()))));
  }
  // Terse messages leave out the DETAIL, HINT and CONTEXT fields, and DETAIL can quote values from
  // rows.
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
    // Both deadlines surface as the same kind of error. If the caller's own context has ended,
    // that is reported; otherwise the connect bound ran out, which is worded as a connect timeout.
    if (Error ended = ctx.err()) {
      co_return Error::Wrap("connect: ", ended);
    }
    co_return loaded.Is(ErrDeadlineExceeded()) ? Error::New("connect: timeout expired") : loaded;
  }
  co_return opened;
}

// Members are initialised in the order they are declared, so conn_ already holds the connection
// when cancel_ and server_ are derived from it; the parameter is empty by then.
Connection::Connection(ConnHandle conn, Socket socket, const DatabaseSettings& settings,
                       CancelWorker& canceller)
    : conn_(std::move(conn)),
      socket_(std::move(socket)),
      settings_(settings),
      canceller_(canceller),
      cancel_(PQgetCancel(conn_.get())),
      server_(std::string(PQhost(conn_.get())) + ":" + PQport(conn_.get())) {}

bool Connection::reusable() const {
  return healthy() && segments_.empty() && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

bool Connection::healthy() const {
  return !broken_ && PQstatus(conn_.get()) == CONNECTION_OK;
}

// With a patience of 50 ms, a front statement waiting 30 ms lets more in and one waiting exactly
// 50 ms does not. The clock restarts when a segment reaches the front, so it measures the server's
// progress, not a statement's whole wait.
bool Connection::takesMore(Clock::time_point now, Clock::duration patience) const {
  return healthy() && abandoned_ == 0 && (segments_.empty() || now - headSince_ < patience);
}

// A zero timeout makes poll() return at once. The descriptor is checked first because poll() skips
// negative ones and would report a closed connection as quiet. Errors and hang-ups are reported
// unasked, and a failing poll() returns -1, so these also count as not quiet.
bool Connection::quietWhileIdle() const {
  pollfd entry{PQsocket(conn_.get()), POLLIN | POLLRDHUP, 0};
  return entry.fd >= 0 && poll(&entry, 1, 0) == 0;
}

// Marks the connection but leaves the segments alone: where statements may be on the wire,
// giveUp() must follow, or their callers would go on waiting.
Error Connection::failure() {
  broken_ = true;
  lostServer_ = true;
  return Error::New(settings_.secrets.apply(oneLine(PQerrorMessage(conn_.get()))));
}

// Drops the segments without answering anyone, so it may run only when none of them still has a
// caller. The cancel handle is moved out, so a connection sends at most one cancel request.
void Connection::abandon() {
  broken_ = true;
  if (!segments_.empty() && cancel_ && !canceller_.submit(std::move(cancel_))) {
    // The queue is full: the connection is dropped all the same, which ends the statement once
    // the server notices.
    cancel_.reset();
  }
  segments_.clear();
  abandoned_ = 0;
  reader_ = nullptr;
  cursor_ = {};
}

// The reason is stored before the socket wait is cancelled, so the reader that wakes finds it in
// awaitSocket() instead of a plain cancellation. By then giveUp() has settled what each caller is
// owed, and await() simply ends.
void Connection::sever(Error reason) {
  severed_ = std::move(reason);
  broken_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  giveUp(Exchange{{}, severed_, -1, true}, severed_);
}

// Cancelling a timer only schedules its waiter, so no caller's frame goes away while the loop
// runs. The first segment gets an exchange of its own because part of its answer, such as a server
// error, may already have been read.
void Connection::giveUp(Exchange first, const Error& rest) {
  const auto end = [](const Segment& segment, Exchange exchange) {
    if (segment.caller != nullptr) {
      Caller& caller = *segment.caller;
      caller.answers[segment.answer] = std::move(exchange);
      --caller.owed;
      caller.wake.cancel();
    }
  };
  if (!segments_.empty()) {
    end(segments_.front(), std::move(first));
  }
  for (std::size_t i = 1; i < segments_.size(); ++i) {
    end(segments_[i], Exchange{{}, rest, -1, true});
  }
  segments_.clear();
  abandoned_ = 0;
  reader_ = nullptr;
  cursor_ = {};
}

// Looks at severed_ on both sides of the wait, since sever() can run while this coroutine is
// suspended; its reason then replaces the outcome of the wait.
Task<Error> Connection::awaitSocket(Context& ctx, WaitType what) {
  if (!severed_) {
    const Error waited = co_await waitSocket(ctx, socket_, what);
    if (!severed_) {
      co_return waited;
    }
  }
  co_return severed_;
}

// Text parameters end at a NUL, so one with a NUL inside would be cut short and is refused.
// Pointers are taken only once the buffer is complete, as growth could move it. For "ab" and "c"
// the size is 5, and the pointers stand at offsets 0 and 3.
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

// Bit i is set when column i has one of the loaded types: columns 0 and 2 give 5. Columns past the
// 64th get no bit, as the mask has no room and a shift by 64 would be undefined.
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

// An error means one of two things, told apart by broken_: if it is unset, the statement was
// refused before anything was queued and the connection goes on; if set, libpq failed and the
// caller must give up what is on the wire.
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
    // Adding the name may have moved the vector's storage, so the iterator is taken anew.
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

void Connection::enqueue(Caller& caller, std::size_t answer, std::string prepare) {
  if (segments_.empty()) {
    headSince_ = Clock::now();
  }
  segments_.push_back(Segment{&caller, answer, std::move(prepare)});
  ++caller.owed;
  if (reader_ == nullptr) {
    // Nobody reads: what is ahead, if anything, is owed to callers who left.
    reader_ = &caller;
  }
}

Connection::Caller* Connection::firstWaiting() const {
  for (const Segment& segment : segments_) {
    if (segment.caller != nullptr) {
      return segment.caller;
    }
  }
  return nullptr;
}

// The loop tests its conditions afresh after each wake, because the timer tells only that
// something changed: answers arrived, this caller became the reader, or its context ended.
Task<void> Connection::await(Context& ctx, Caller& caller) {
  while (caller.owed > 0) {
    if (reader_ == &caller) {
      const Error stopped = co_await readNext(ctx);
      // A failed connection has already answered this caller through giveUp(), leaving nothing
      // owed. Answers are still owed when the wait itself stopped early, and then the caller has
      // to leave.
      if (stopped && caller.owed > 0) {
        leave(caller, stopped);
      }
      continue;
    }
    {
      const Context::Watch ended(ctx, [&caller] { caller.wake.cancel(); });
      const auto woken = co_await caller.wake.async_wait(kAwaitTuple);
      static_cast<void>(woken);
    }
    // A caller made reader in the meantime goes round again, and readNext() deals with its ended
    // context.
    if (caller.owed > 0 && reader_ != &caller) {
      if (Error ended = ctx.err()) {
        leave(caller, ended);
      }
    }
  }
}

// The segments stay in line without a caller, because the server still answers them and later
// answers would otherwise be mismatched. If A leaves two segments ahead of B's one, abandoned_
// becomes 2 and B, now the reader, reads past both to reach its own.
void Connection::leave(Caller& caller, const Error& ended) {
  for (Segment& segment : segments_) {
    if (segment.caller == &caller) {
      caller.answers[segment.answer] = Exchange{{}, ended, -1, true};
      segment.caller = nullptr;
      ++abandoned_;
    }
  }
  caller.owed = 0;
  if (reader_ == &caller) {
    reader_ = nullptr;
  }
  Caller* const next = firstWaiting();
  if (next == nullptr) {
    // Alone on the connection: a cancel request can hit no one else's statement.
    abandon();
  } else if (reader_ == nullptr) {
    // cursor_ is kept: a half-read answer belongs to the front segment, not to the reader, so the
    // next reader resumes where this one stopped.
    reader_ = next;
    next->wake.cancel();
  }
}

void Connection::complete() {
  Segment first = std::move(segments_.front());
  segments_.pop_front();
  headSince_ = Clock::now();
  unread_ = unread_ && !segments_.empty();
  Exchange exchange = std::move(cursor_.exchange);
  cursor_ = {};
  // Command 0 is the prepare when one was sent. If the execution fails instead, failedCommand is 1
  // and the name stays, since the server does hold the statement.
  if (!first.prepare.empty() && exchange.failedCommand == 0) {
    // The prepare itself failed: the server holds no statement under that name.
    std::erase(prepared_, first.prepare);
  }
  // Copied because the exchange may be moved to its caller before the error is needed again below.
  const Error failed = exchange.error;
  if (first.caller == nullptr) {
    --abandoned_;
  } else {
    Caller& caller = *first.caller;
    caller.answers[first.answer] = std::move(exchange);
    if (--caller.owed == 0) {
      caller.wake.cancel();
      if (reader_ == &caller) {
        // The reader has all its answers and will return, so the role passes on. Its successor may
        // be asleep on its timer and must be woken, or nobody would read the remaining answers.
        reader_ = firstWaiting();
        if (reader_ != nullptr) {
          reader_->wake.cancel();
        }
      }
    }
  }
  if (broken_ && !segments_.empty()) {
    // The server went away: whatever else arrives is not read.
    const Error rest = failed ? failed : Error::New("connection given up");
    giveUp(Exchange{{}, rest, -1, true}, rest);
  }
}

// The local caller owns no segment; it only holds the reader's role, so that enqueue() appoints
// nobody else meanwhile. giveUp() clears that role, which ends the loop too, and the pointer must
// not outlive this frame.
Task<void> Connection::drain(Context& ctx) {
  Caller self(socket_.get_executor(), 0);
  reader_ = &self;
  while (!segments_.empty() && reader_ == &self) {
    const Error stopped = co_await readNext(ctx);
    if (stopped && !segments_.empty()) {
      abandon();
    }
  }
  if (reader_ == &self) {
    reader_ = nullptr;
  }
}

Task<Result<Row>> Connection::queryRow(Context& ctx, const Statement& statement,
                                       std::span<const std::string_view> params) {
  const std::array<Query, 1> one{{{&statement, params}}};
  std::vector<Result<Row>> rows = co_await queryRows(ctx, one);
  co_return std::move(rows.front());
}

Task<std::vector<Result<Row>>> Connection::queryRows(Context& ctx, std::span<const Query> queries) {
  std::vector<Result<Row>> rows;
  rows.reserve(queries.size());
  if (Error ended = ctx.err()) {
    rows = failedRows(queries.size(), ended);
    co_return rows;
  }
  // Segments point at this object in the coroutine's frame. That holds because await() returns
  // only once nothing is owed, when no segment refers to it any more.
  Caller caller(socket_.get_executor(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const Statement& statement = *queries[i].statement;
    bool preparing = false;
    Error refused = send(statement, queries[i].params, preparing);
    if (refused && broken_) {
      // libpq could not queue it: nothing sent before it will be answered either.
      giveUp(Exchange{{}, refused, -1, true}, refused);
      rows = failedRows(queries.size(), refused);
      co_return rows;
    }
    if (refused) {
      // Not sent (a parameter it cannot carry, say): its answer is the refusal.
      caller.answers[i].error = std::move(refused);
      continue;
    }
    enqueue(caller, i, preparing ? std::string(statement.name) : std::string());
  }
  co_await await(ctx, caller);
  // Answers are placed by index, not arrival: if the second of three queries was refused, slots 0
  // and 2 come from the wire and slot 1 holds the refusal.
  for (std::size_t i = 0; i < queries.size(); ++i) {
    rows.push_back(rowOf(*queries[i].statement, std::move(caller.answers[i])));
  }
  co_return rows;
}

// Interrupted exchanges are checked first because their error says nothing of the statement, so
// its name is put in front; other errors pass unchanged.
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
  // Computed before the result's ownership moves into the row.
  const std::uint64_t textColumns = textColumnsOf(result);
  return Row(std::move(exchange.result), textColumns);
}

Task<Error> Connection::ping(Context& ctx) {
  if (Error ended = ctx.err()) {
    co_return ended;
  }
  if (PQsendQueryParams(conn_.get(), "", 0, nullptr, nullptr, nullptr, nullptr, kBinary) == 0 ||
      PQpipelineSync(conn_.get()) == 0) {
    const Error failed = failure();
    giveUp(Exchange{{}, failed, -1, true}, failed);
    co_return failed;
  }
  Caller caller(socket_.get_executor(), 1);
  enqueue(caller, 0, {});
  co_await await(ctx, caller);
  const Exchange& exchange = caller.answers.front();
  co_return exchange.interrupted ? Error::Wrap("ping: ", exchange.error) : exchange.error;
}

Task<Error> Connection::loadTextTypes(Context& ctx) {
  if (PQsendQueryParams(conn_.get(), kTextTypesSQL, 0, nullptr, nullptr, nullptr, nullptr,
                        kBinary) == 0 ||
      PQpipelineSync(conn_.get()) == 0) {
    co_return failure();
  }
  Caller caller(socket_.get_executor(), 1);
  enqueue(caller, 0, {});
  co_await await(ctx, caller);
  const Exchange& exchange = caller.answers.front();
  if (exchange.error) {
    co_return exchange.error;
  }
  const PGresult* result = exchange.result.get();
  for (int i = 0; i < PQntuples(result); ++i) {
    // A binary oid is four bytes, highest first: 00 00 40 01 gives 16385.
    if (PQgetlength(result, i, 0) == 4) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(PQgetvalue(result, i, 0));
      textTypes_.push_back(Oid{bytes[0]} << 24 | Oid{bytes[1]} << 16 | Oid{bytes[2]} << 8 |
                           Oid{bytes[3]});
    }
  }
  // textColumnsOf() searches this list by bisection, which needs it sorted.
  std::sort(textTypes_.begin(), textTypes_.end());
  co_return Error();
}

// Flushes first, as the server cannot answer what it has not received. When a wait ends early,
// segments and cursor_ stay as they are, so another reader can carry on.
Task<Error> Connection::readNext(Context& ctx) {
  while (true) {
    const int flushed = PQflush(conn_.get());
    if (flushed == 0) {
      break;
    }
    if (flushed < 0) {
      const Error broken = failure();
      giveUp(Exchange{{}, broken, -1, false}, broken);
      co_return broken;
    }
    if (Error waited = co_await awaitSocket(ctx, Socket::wait_write)) {
      co_return waited;
    }
  }

  // Results come command by command, each closed by a null result, up to the sync point.
  const int wantedCommand = segments_.front().prepare.empty() ? 0 : 1;
  // On a statement's first use the sequence is the prepare's result, null, the execution's result,
  // null, then the sync; the nulls raise command from 0 to 1, so wantedCommand 1 keeps the
  // execution's result. Without a prepare the execution is command 0.
  while (true) {
    while (PQisBusy(conn_.get()) == 0) {
      PGresult* raw = PQgetResult(conn_.get());
      if (raw == nullptr) {
        if (cursor_.afterNull || PQstatus(conn_.get()) == CONNECTION_BAD) {
          // Nothing more will come: the connection broke or lost its step.
          const Error broken = failure();
          Exchange first = std::move(cursor_.exchange);
          first.error = first.error ? first.error : broken;
          giveUp(std::move(first), broken);
          co_return broken;
        }
        cursor_.afterNull = true;
        ++cursor_.command;
        continue;
      }
      cursor_.afterNull = false;
      // Owned from here on, so each branch that does not keep the result frees it.
      Row::ResultHandle result(raw);
      Exchange& exchange = cursor_.exchange;
      switch (PQresultStatus(raw)) {
        case PGRES_PIPELINE_SYNC:
          complete();
          co_return Error();
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          if (cursor_.command == wantedCommand) {
            exchange.result = std::move(result);
          }
          break;
        case PGRES_PIPELINE_ABORTED:
          break;
        case PGRES_FATAL_ERROR:
          if (!exchange.error) {
            exchange.error = serverError(raw);
            exchange.failedCommand = cursor_.command;
          }
          // Only marks the connection: the answer is still read to its sync, where complete() ends
          // the statements behind it.
          if (serverWentAway(raw)) {
            broken_ = true;
            lostServer_ = true;
          }
          break;
        default: {
          // COPY and the like have no place here; the protocol state is unknown.
          broken_ = true;
          const Error unexpected = Error::New("unexpected result status " +
                                              std::string(PQresStatus(PQresultStatus(raw))));
          giveUp(Exchange{{}, unexpected, -1, false}, unexpected);
          co_return unexpected;
        }
      }
    }
    if (unread_) {
      // The loop is told of input only as it arrives: what came after the last read while nobody
      // waited (a later caller's answer, read once its turn comes) is read before waiting.
      unread_ = false;
    } else {
      if (Error waited = co_await awaitSocket(ctx, Socket::wait_read)) {
        co_return waited;
      }
      // Stays set if the answer completes with others still in line, so the next readNext() tries
      // the socket before waiting for an event that may already have passed.
      unread_ = true;
    }
    if (PQconsumeInput(conn_.get()) == 0) {
      const Error broken = failure();
      // An error the server managed to send before the connection broke is kept, as it tells more
      // than the loss itself.
      Exchange first = std::move(cursor_.exchange);
      first.error = first.error ? first.error : broken;
      giveUp(std::move(first), broken);
      co_return broken;
    }
  }
}

}  // namespace qora::pg
