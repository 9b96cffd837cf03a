/*
 * Runs the HTTP server on real sockets and checks what comes back byte for byte: status, headers,
 * body, and whether the connection stays open. A test gives a handler coroutine to a server, sends
 * hand-written requests through raw clients, and reads the answers on its own thread. Handlers run
 * on the server's threads, so whatever they share with the test goes through atomics, promises or
 * a mutex. That shared state is declared before the server, so it is destroyed after it. Where the
 * order of events matters, the tests wait for a signal from the handler or sleep longer than the
 * setting under test.
 */
#include "http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "base/log.hpp"
#include "support/raw_http.hpp"

namespace qora::http {
namespace {

using namespace std::chrono_literals;
using support::RawClient;
using support::TestServer;

// Answers with the method and the path; the query is not part of `path()`, so "/some/path?q=1"
// gives "GET /some/path". Nothing is awaited here, so the `co_return` is what makes this function
// a coroutine.
Task<void> echoPath(Response& w, Request& r) {
  w.header().set("Content-Type", "text/plain");
  w.writeHeader(200);
  w.write(std::string(r.method()) + " " + std::string(r.path()));
  co_return;
}

// Keeps a handler running until `released`.
Task<void> holdUntil(const std::atomic<bool>& released) {
  // The timer runs on the handler's own executor, so waiting suspends this coroutine and leaves
  // the loop's thread free for other connections. Sleeping the thread here would stall every
  // request on that loop.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // `released` is set from the test's thread and polled here, so the handler goes on up to about 5
  // ms after the flag changes.
  while (!released) {
    pause.expires_after(5ms);
    co_await pause.async_wait(kAwaitTuple);
  }
}

// Reads the whole body and answers with its size and bytes.
Task<void> readAll(Response& w, Request& r) {
  std::string body;
  // Smaller than many of the bodies sent, so a large body takes many reads: 3 MiB needs more than
  // three thousand.
  char chunk[1000];
  for (;;) {
    const Result<std::size_t> n = co_await r.body().read(chunk);
    // A failed read becomes a 400 that carries the error's text, and the bytes gathered so far are
    // dropped.
    if (!n) {
      w.writeHeader(400);
      w.write(n.error().message());
      co_return;
    }
    // A successful read of zero bytes marks the end of the body, for sized and chunked bodies
    // alike.
    if (*n == 0) {
      break;
    }
    body.append(chunk, *n);
  }
  // The size covers the whole body but only the first 32 bytes are echoed: "hello world" gives
  // "11:hello world". No status is written, so the answer goes out as 200.
  w.write(std::to_string(body.size()) + ":" + body.substr(0, 32));
}

TEST(HttpServer, AnswersWithDateAndLengthAndKeepsAlive) {
  TestServer server(echoPath);
  RawClient client(server.port());
  // All three requests use one connection, so the second and third succeed only if the server kept
  // it open after the answer before.
  for (int i = 0; i < 3; ++i) {
    const auto response = client.roundTrip(support::get("/some/path?q=1"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(response->body, "GET /some/path");
    // "GET " is 4 bytes and "/some/path" is 10, which makes 14.
    EXPECT_EQ(response->header("Content-Length"), "14");
    // Checks the shape of the date, not its value, so the test does not depend on the clock.
    EXPECT_TRUE(std::regex_match(
        *response->header("Date"),
        std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")));
    // HTTP/1.1 connections persist by default, so staying open needs no header.
    EXPECT_FALSE(response->header("Connection"));
  }
}

// HTTP/1.0 closes after the answer unless the client asks for keep-alive, and HTTP/1.1 stays open
// unless the client asks for close. A choice that departs from the version's default is echoed in
// the Connection header; the plain 1.0 close is not announced.
TEST(HttpServer, ConnectionRules) {
  TestServer server(echoPath);
  {
    RawClient client(server.port());
    const auto response = client.roundTrip("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->header("Connection"));
    EXPECT_TRUE(client.closedByServer());
  }
  {
    RawClient client(server.port());
    const auto first = client.roundTrip("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header("Connection"), "keep-alive");
    // A second answer on the same connection shows that the keep-alive header was acted on, not
    // merely echoed.
    EXPECT_TRUE(client.roundTrip("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  }
  {
    RawClient client(server.port());
    const auto response = client.roundTrip(support::get("/", "Connection: close\r\n"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_TRUE(client.closedByServer());
  }
}

// A client that opens many connections at once (a proxy, a load generator) has them queued
// together; they are spread over the loops rather than served by the one woken first.
TEST(HttpServer, BurstOfConnectionsIsSpreadOverTheLoops) {
  constexpr unsigned kLoops = 4;
  constexpr int kConnections = 64;
  std::mutex mutex;
  std::map<std::thread::id, int> servedBy;
  TestServer server(
      [&](Response& w, Request&) -> Task<void> {
        {
          // The handler runs on four loop threads at once, and the map is not safe to change
          // concurrently.
          const std::lock_guard lock(mutex);
          // Each connection sends a single request, so counting requests per thread also counts
          // connections per loop.
          ++servedBy[std::this_thread::get_id()];
        }
        w.write("ok");
        co_return;
      },
      {}, kLoops);
  // All 64 connections are opened before any request is sent and are held until the test ends.
  // Closing one early would change how many each loop holds and so distort the spread.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
  }
  for (auto& client : clients) {
    client->send(support::get("/"));
  }
  for (auto& client : clients) {
    ASSERT_TRUE(client->read());
  }
  const std::lock_guard lock(mutex);
  // One entry per thread, so a loop that served nothing would leave the map short of four.
  EXPECT_EQ(servedBy.size(), kLoops);
  for (const auto& [thread, count] : servedBy) {
    // Each loop takes no more than its share of what the server holds, and one over it.
    EXPECT_LE(count, kConnections / kLoops + 2);
  }
}

TEST(HttpServer, PipelinedRequestsAnswerInOrder) {
  TestServer server(echoPath);
  RawClient client(server.port());
  // The three requests go out in one send, so the later ones are already waiting while the first
  // is handled. Responses carry no request number, so their order is all that pairs them with the
  // requests.
  client.send(support::get("/one") + support::get("/two") + support::get("/three"));
  for (const char* path : {"GET /one", "GET /two", "GET /three"}) {
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, path);
  }
}

TEST(HttpServer, RejectsMalformedRequestsWithPlainText400AndCloses) {
  TestServer server(echoPath);
  const char* requests[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",                            // no Host
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",      // two Hosts
      "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n",             // bad escape
      "GET nopath HTTP/1.1\r\nHost: a\r\n\r\n",            // not a request target
      "GET / HTTP/2.0\r\nHost: a\r\n\r\n",                 // version
      "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",  // field name
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
  };
  for (const char* request : requests) {
    // Each case needs its own connection, because a rejected request ends the one it came on.
    RawClient client(server.port());
    const auto response = client.roundTrip(request);
    ASSERT_TRUE(response) << request;
    EXPECT_EQ(response->status, 400) << request;
    EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response->header("Connection"), "close");
    // Only the start is compared, since a detail may follow the reason phrase.
    EXPECT_THAT(response->body, ::testing::StartsWith("400 Bad Request"));
    EXPECT_TRUE(client.closedByServer()) << request;
  }
  RawClient client(server.port());  // and it keeps serving
  EXPECT_TRUE(client.roundTrip(support::get("/")));
}

// Framing that a proxy in front could read differently: refused with 400 before any handler
// runs, and the connection closes, so the bytes after it are never served as a request.
TEST(HttpServer, RefusesAmbiguousFramingAndBadHostsWithoutServingWhatFollows) {
  // Counts handler calls over all the refused cases, so a single request that slips through any of
  // them shows up at the end.
  std::atomic<int> handled{0};
  TestServer server([&handled](Response& w, Request& r) -> Task<void> {
    ++handled;
    co_await readAll(w, r);
  });
  // Sent right behind each bad request. If the server took the wrong length and carried on, these
  // bytes would be parsed as a request of their own and raise `handled`.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  const struct {
    std::string request;
    // Text expected after "400 Bad Request: "; when it is empty, the body must be the bare "400
    // Bad Request".
    std::string detail;
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported Transfer-Encoding"},
      {"POST /v1/auth/login HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "unsupported Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       "unsupported Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       "unsupported Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;x=1\r\n\r\n0\r\n\r\n",
       "unsupported Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \r\n\r\n",
       "unsupported Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       "unsupported Transfer-Encoding"},
      // Both framings at once: the parser refuses these whatever the order.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "0\r\n\r\n",
       ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       ""},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "Transfer-Encoding in an HTTP/1.0 request"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "invalid Host header"},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "invalid Host header"},
      {"GET / HTTP/1.1\r\nHost: a:80x\r\n\r\n", "invalid Host header"},
      {"GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", "invalid Host header"},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "invalid Host header"},
      {"GET / HTTP/1.1\r\nHost: [zz]:80\r\n\r\n", "invalid Host header"},
      {"GET / HTTP/1.1\r\nHost: a%4\r\n\r\n", "invalid Host header"},
      {"GET / HTTP/1.0\r\nHost: a b\r\n\r\n", "invalid Host header"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "too many Host headers"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    // Both go in one send, so the trailing request may already be in the server's buffer when it
    // decides to refuse the first.
    client.send(c.request + smuggled);
    const auto response = client.read();
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->status, 400) << c.request;
    EXPECT_EQ(response->header("Connection"), "close") << c.request;
    // For a bad Host this expects "400 Bad Request: invalid Host header". The comparison is exact,
    // so a refusal for some other reason fails the case.
    EXPECT_EQ(response->body, "400 Bad Request" + (c.detail.empty() ? "" : ": " + c.detail))
        << c.request;
    EXPECT_TRUE(client.closedByServer()) << c.request;
  }
  // Must come before the accepted requests below, which go through the same handler and raise the
  // count.
  EXPECT_EQ(handled.load(), 0);

  // What stays served, on a connection that stays open.
  const char* served[] = {
      "GET / HTTP/1.1\r\nHost: \r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a.example:8080\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: [v7.a:b]\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a%41!$&'()*+,;=-._~\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ,chunked ,\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
  };
  for (const char* request : served) {
    RawClient client(server.port());
    const auto response = client.roundTrip(request);
    ASSERT_TRUE(response) << request;
    EXPECT_EQ(response->status, 200) << request;
    // A missing Connection header passes as well, since an absent value does not equal "close".
    EXPECT_NE(response->header("Connection"), "close") << request;
  }
}

TEST(HttpServer, HeaderOverOneMebibyteIs431) {
  TestServer server(echoPath);
  RawClient client(server.port());
  // The one field value is already 1 MiB, so the header as a whole is over the limit.
  const std::string huge = support::get("/", "X-Big: " + std::string(1 << 20, 'a') + "\r\n");
  // Sending has its own thread because a blocking send of this size can fill the socket buffers
  // and wait for the server, while the answer has to be read here.
  std::thread sender([&] { client.send(huge); });
  const auto response = client.read();
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  sender.join();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 431);
  EXPECT_EQ(response->body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(client.closedByServer());

  // A header of exactly the limit passes, one byte more does not, however it is split.
  const std::string start = "GET / HTTP/1.1\r\nHost: test\r\n";
  std::string fields;
  // Each line adds 9 + 99 + 2 = 110 bytes, and the 2 stands for the blank line that ends the
  // header. The loop stops while room is left for one last, shorter field: after the 28 bytes of
  // `start`, 9532 lines fit and 26 bytes remain.
  while (start.size() + fields.size() + 2 + 110 < (1 << 20)) {
    fields += "X-Field: " + std::string(99, 'b') + "\r\n";
  }
  // Fills what is left to the byte. "X-Last: " and its line end take 10 of the remaining 26 bytes,
  // so the value is 16 long. The subtraction is unsigned, so changing `start` or the field length
  // must still leave at least 10 bytes here.
  fields +=
      "X-Last: " + std::string((1 << 20) - start.size() - fields.size() - 2 - 10, 'c') + "\r\n";
  const std::string exact = start + fields + "\r\n";
  // Guards the arithmetic above: if the padding were off, the two checks that follow would no
  // longer test the limit.
  ASSERT_EQ(exact.size(), 1u << 20);
  RawClient atLimit(server.port());
  std::thread exactSender([&] { atLimit.send(exact); });
  const auto fine = atLimit.read();
  exactSender.join();
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);

  const std::string over = start + "X-One: 1\r\n" + fields + "\r\n";
  RawClient overLimit(server.port());
  std::thread overSender([&] { overLimit.send(over); });
  const auto refused = overLimit.read();
  overSender.join();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
}

TEST(HttpServer, StreamsBodiesToHandlers) {
  TestServer server(readAll);
  RawClient client(server.port());
  const auto sized =
      client.roundTrip("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->body, "11:hello world");

  // Three chunks of 5, 1 and 5 bytes make the same 11 bytes as the sized request. The middle one
  // carries a chunk extension, which must not reach the body.
  const auto chunked = client.roundTrip(
      "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "11:hello world");

  // 3 MiB is far more than the handler's 1000-byte chunk, so the body is passed on in pieces while
  // the client is still sending.
  const std::string big(3 << 20, 'z');
  std::thread sender([&] {
    client.send("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(big.size()) +
                "\r\n\r\n" + big);
  });
  const auto large = client.read();
  sender.join();
  ASSERT_TRUE(large);
  EXPECT_EQ(large->body, std::to_string(big.size()) + ":" + big.substr(0, 32));
}

TEST(HttpServer, ExpectContinueOnlyWhenTheHandlerReads) {
  TestServer server([](Response& w, Request& r) -> Task<void> {
    if (r.path() == "/read") {
      co_await readAll(w, r);
    } else {
      w.write("ignored");
    }
  });
  RawClient reader(server.port());
  // Sends the header alone and holds the body back, as a client does that waits for permission to
  // send it.
  reader.send(
      "POST /read HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer is read as a response of its own; the final one follows on the same
  // connection after the body is sent.
  const auto interim = reader.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  reader.send("abc");
  const auto final = reader.read();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->body, "3:abc");

  RawClient ignorer(server.port());
  // The handler answers without reading, so the first thing to arrive must be the 200 itself and
  // not a 100.
  const auto answer = ignorer.roundTrip(
      "POST /other HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("Connection"), "close");  // the body was never asked for
}

TEST(HttpServer, UnreadBodiesAreDrainedUpToABound) {
  TestServer server(echoPath);
  RawClient client(server.port());
  // The echo handler does not read bodies, so the server has to discard these five bytes to find
  // the start of the next request.
  const auto small =
      client.roundTrip("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->header("Connection"));
  const auto next = client.roundTrip(support::get("/b"));  // the body did not leak into this
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /b");

  // 2 MiB is past what the server will discard to save a connection, so it answers and announces
  // the close instead.
  const std::string big(2 << 20, 'x');
  std::thread sender([&] {
    client.send("POST /c HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(big.size()) +
                "\r\n\r\n" + big);
  });
  const auto answered = client.read();
  sender.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->header("Connection"), "close");
}

TEST(HttpServer, NoLengthOnNoContentAndNoBodyForHead) {
  TestServer server([](Response& w, Request& r) -> Task<void> {
    if (r.path() == "/empty") {
      w.writeHeader(204);
      // A 204 has no body by definition, so the write must not put bytes on the wire. The next
      // answer on this connection would otherwise start with them.
      w.write("dropped");
    } else {
      w.write("body");
    }
    co_return;
  });
  RawClient client(server.port());
  const auto empty = client.roundTrip(support::get("/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_FALSE(empty->header("Content-Length"));
  client.send("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n");
  // The answer to HEAD states the length a GET would have, 4, but no body follows. The argument
  // differs from other reads for that reason: waiting for four bytes would hang or swallow the
  // next answer.
  const auto head = client.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "4");
  const auto after = client.roundTrip(support::get("/x"));  // no stray body bytes before this
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "body");
}

TEST(HttpServer, HandlerWithoutStatusAnswers200Empty) {
  TestServer server([](Response&, Request&) -> Task<void> { co_return; });
  RawClient client(server.port());
  const auto response = client.roundTrip(support::get("/"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // An explicit zero tells the client where the answer ends on a connection that stays open.
  EXPECT_EQ(response->header("Content-Length"), "0");
}

TEST(HttpServer, TimeoutsCloseSlowAndIdleConnections) {
  // The three limits are kept well apart, so that each check below can tell which of them acted.
  ServerSettings settings;
  settings.headerTimeout = 200ms;
  settings.idleTimeout = 400ms;
  settings.parkAfter = 50ms;
  TestServer server(echoPath, settings);

  RawClient silent(server.port());  // first request: counted from accept
  EXPECT_TRUE(silent.closedByServer());

  RawClient slow(server.port());
  // Stops in the middle of a field name, so the header never completes and the header timeout has
  // to end it.
  slow.send("GET / HTTP/1.1\r\nHo");
  EXPECT_TRUE(slow.closedByServer());

  RawClient idle(server.port());
  ASSERT_TRUE(idle.roundTrip(support::get("/")));
  // 150 ms is past the 50 ms for parking and short of the 400 ms idle limit.
  std::this_thread::sleep_for(150ms);  // parked by now, still within the idle limit
  ASSERT_TRUE(idle.roundTrip(support::get("/again")));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedByServer());
  // The idle limit is 400 ms, but the clock here starts only after the client has read the answer,
  // a little later than the server's own wait. 300 ms allows for that and is still above the 200
  // ms header timeout, so a close by the wrong timer fails.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

// Quiet connections hand their request state back and busy ones take it over: nothing of one
// connection's request may show in another's.
TEST(HttpServer, QuietConnectionsTakeTurnsWithoutSharingRequests) {
  ServerSettings settings;
  // Much shorter than the 60 ms sleeps below, so each connection has gone quiet before the other
  // one sends.
  settings.parkAfter = 10ms;
  TestServer server(
      [](Response& w, Request& r) -> Task<void> {
        int fields = 0;
        // Counting the fields catches leftovers that a lookup by name would miss.
        r.headers().forEachField([&fields](const auto&) { ++fields; });
        w.write(std::string(r.path()) + "|" + std::string(r.headers().get("X-Who")) + "|" +
                std::to_string(fields));
        co_return;
      },
      settings);
  RawClient first(server.port());
  RawClient second(server.port());
  for (int turn = 0; turn < 4; ++turn) {
    // Sends four fields, against one from the other connection. A field left over from here would
    // show there as a count above 1 or as a value for X-Who.
    const auto a = first.roundTrip(
        "GET /first HTTP/1.1\r\nHost: a\r\nX-Who: first\r\n"
        "X-Extra: 1\r\nX-More: 2\r\n\r\n");
    std::this_thread::sleep_for(60ms);  // parked, its state free for the other
    const auto b = second.roundTrip(support::get("/second"));
    std::this_thread::sleep_for(60ms);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "/first|first|4");
    EXPECT_EQ(b->body, "/second||1");
  }
}

// With many requests in progress, a connection that has answered gives its state back at
// once and waits without it: its next request, pipelined or sent later, is still answered,
// and an answer larger than the socket takes at once arrives whole.
TEST(HttpServer, AnsweredConnectionsWaitWithoutStateWhileManyRequestsRun) {
  constexpr int kSlowRequests = 80;  // more than a loop keeps for quiet connections
  // 4 MiB of letters that repeat every 23 bytes. 23 shares no factor with the usual power-of-two
  // buffer sizes, so a block that is lost, repeated or out of place changes the text.
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 23);
  }
  std::atomic<int> slowStarted{0};
  std::atomic<bool> released{false};
  TestServer server([&](Response& w, Request& r) -> Task<void> {
    if (r.path() == "/big") {
      w.write(big);
      co_return;
    }
    if (r.path() == "/slow") {
      ++slowStarted;
      co_await holdUntil(released);
    }
    w.write(r.path());
  });
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlowRequests; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.port()));
    slow.back()->send(support::get("/slow"));
  }
  // Waits up to 400 × 5 ms = 2 s for every slow handler to be running, since the behaviour under
  // test depends on all 80 being in progress.
  for (int wait = 0; wait < 400 && slowStarted < kSlowRequests; ++wait) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(slowStarted, kSlowRequests);

  RawClient client(server.port());
  const auto first = client.roundTrip(support::get("/first"));
  // Both requests are sent together, so the second is already there when the first has been
  // answered and the connection would give up its state.
  client.send(support::get("/piped-1") + support::get("/piped-2"));
  const auto piped1 = client.read();
  const auto piped2 = client.read();
  std::this_thread::sleep_for(30ms);  // waiting without its state by now
  const auto later = client.roundTrip(support::get("/later"));
  client.send(support::get("/big"));
  std::this_thread::sleep_for(30ms);  // the socket fills before anything is read
  const auto large = client.read();
  const auto afterLarge = client.roundTrip(support::get("/after-big"));
  // Set after all the exchanges above, so they happened while the slow requests were running, and
  // before the first check on them, so a failure there does not leave 80 handlers waiting.
  released = true;
  ASSERT_TRUE(first && piped1 && piped2 && later && large && afterLarge);
  EXPECT_EQ(first->body, "/first");
  EXPECT_EQ(piped1->body, "/piped-1");
  EXPECT_EQ(piped2->body, "/piped-2");
  EXPECT_EQ(later->body, "/later");
  // Compared inside EXPECT_TRUE so that a mismatch reports the size and does not print both 4 MiB
  // strings.
  EXPECT_TRUE(large->body == big) << "a body of " << large->body.size() << " bytes";
  EXPECT_EQ(afterLarge->body, "/after-big");
  for (const auto& c : slow) {
    const auto answer = c->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "/slow");
  }
}

TEST(HttpServer, ParkedConnectionsTakeInWhateverArrivesNext) {
  // A parked connection learns of input only from a readiness edge: each case is input that
  // one edge announces but one read may not finish, or that comes with the end of input.
  struct Case {
    std::string name;
    std::vector<std::string> parts;  // sent 20 ms apart; the end of input right after the last
    bool endInput = false;
    // Expected bodies in order; empty when the connection should close without an answer.
    std::vector<std::string> answers;
  };
  // At 40000 bytes, the header is meant to outlast a single read, so the server must go on reading
  // without another edge to wake it.
  const std::string filler = "X-Fill: " + std::string(40000, 'f') + "\r\n";
  const std::vector<Case> cases = {
      {"one request", {support::get("/a")}, false, {"/a"}},
      {"a request in two parts",
       {"GET /split HTTP/1.1\r\nHo", "st: example.com\r\n\r\n"},
       false,
       {"/split"}},
      {"a request larger than one read", {support::get("/large", filler)}, false, {"/large"}},
      {"two requests at once", {support::get("/b") + support::get("/c")}, false, {"/b", "/c"}},
      {"a request and the end of input", {support::get("/last")}, true, {"/last"}},
      {"the end of input alone", {}, true, {}},
  };
  TestServer server([](Response& w, Request& r) -> Task<void> {
    w.write(r.path());
    co_return;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    // A first exchange is needed because the cases are about a connection that has been answered
    // and then gone quiet.
    ASSERT_TRUE(client.roundTrip(support::get("/first")));
    std::this_thread::sleep_for(30ms);  // parked by now
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      if (i > 0) {
        std::this_thread::sleep_for(20ms);
      }
      client.send(c.parts[i]);
    }
    if (c.endInput) {
      // Closes only the sending side, so the client can still read the answer to its last request.
      client.shutdownWrite();
    }
    for (const std::string& expected : c.answers) {
      const auto answer = client.read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, expected);
    }
    if (c.endInput) {
      EXPECT_TRUE(client.closedByServer());
    }
  }
}

TEST(HttpServer, ClientThatGoesAwayCancelsTheRequestContext) {
  std::promise<Context::Cause> seen;
  std::atomic<int> calls{0};
  TestServer server([&seen, &calls](Response& w, Request& r) -> Task<void> {
    // Only the first call goes past this point, which also keeps the promise from being set twice,
    // an error that throws.
    if (calls++ > 0) {
      co_return;  // the pipelined request must not be served once the client is gone
    }
    // Longer than the 5 s the test waits for the cause, so the test passes only if the watch ends
    // this wait early.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(10));
    // Declared after the timer and so destroyed before it: the callback refers to `wait` and must
    // not outlive it.
    Context::Watch watch(r.context(), [&wait] { wait.cancel(); });
    co_await wait.async_wait(kAwaitTuple);
    seen.set_value(r.context().cause());
    w.write("late");
  });
  {
    RawClient client(server.port());
    // The second request leaves unread bytes ahead of the end of input, so the server has to
    // notice the close with a request still queued.
    client.send(support::get("/") + "GET /pipelined HTTP/1.1\r\nHost: a\r\n\r\n");
    // Gives the handler time to start before the client's destructor closes the connection.
    std::this_thread::sleep_for(100ms);
  }
  auto cause = seen.get_future();
  ASSERT_EQ(cause.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cause.get(), Context::Cause::kCanceled);
  // Leaves time for the pipelined request to reach the handler if it were going to, so that the
  // count below means something.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
}

// The first watch of a request's context starts reading ahead in a turn of its own. A handler
// that answers before that turn comes, on a connection that closes after the answer, leaves
// the turn nothing to read: the connection goes only once the turn has passed.
TEST(HttpServer, ConnectionClosedBeforeItsReadAheadTurnComes) {
  TestServer server([](Response& w, Request& r) -> Task<void> {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer settle(executor, 30ms);  // the client's next bytes arrive meanwhile
    co_await settle.async_wait(kAwaitTuple);
    const auto unused = [] {};
    // Held in an optional so that the posted function can create the watch and the handler can end
    // it at a chosen moment.
    std::optional<Context::Watch<decltype(unused)>> watch;
    // The watch begins in a turn queued before the handler's own next turn.
    asio::post(executor, [&] { watch.emplace(r.context(), unused); });
    // Queues the handler's return behind the function posted above, so the watch exists by the
    // time this resumes. The handler then ends it and answers at once.
    co_await asio::post(executor, asio::use_awaitable);
    watch.reset();
    w.write("done");
  });
  for (int i = 0; i < 10; ++i) {
    RawClient client(server.port());
    client.send(support::get("/", "Connection: close\r\n"));
    std::this_thread::sleep_for(5ms);
    // Sent 5 ms in, while the handler is still in its 30 ms wait, so there is input for the
    // read-ahead to find. It must go unanswered, because the first request asked for the
    // connection to close.
    client.send(support::get("/next"));
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "done");
    EXPECT_TRUE(client.closedByServer());
  }
}

TEST(HttpServer, SuperfluousStatusIsLoggedAsInfo) {
  std::vector<std::string> lines;
  std::mutex mutex;
  // The sink may be called from the server's thread, so the lines are gathered under the mutex.
  log::setSink([&](std::string_view line) {
    const std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  {
    // The inner scope ends the server before the sink is taken away and before `lines` is read
    // without the lock.
    TestServer server([](Response& w, Request&) -> Task<void> {
      w.writeHeader(200);
      // The first status stands; this one changes nothing but the log.
      w.writeHeader(504);
      co_return;
    });
    RawClient client(server.port());
    const auto response = client.roundTrip(support::get("/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
  // The sink refers to locals of this test, so it is removed before any ASSERT can return and
  // destroy them.
  log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  // Matches from the level onward, so whatever the line starts with does not matter.
  EXPECT_THAT(lines[0],
              ::testing::EndsWith(
                  R"("level":"INFO","msg":"http: superfluous response status 504 after 200"})"
                  "\n"));
}

TEST(HttpServer, SecondServerOnTheSameAddressFails) {
  TestServer first(echoPath);
  support::RunningLoops loops;
  Server second(loops.group(), echoPath);
  // The first server still holds its port, so binding the same address has to fail with an error
  // that names it.
  const Error failed = second.listen("127.0.0.1:" + std::to_string(first.port()));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                  ": bind: address already in use");
}

TEST(HttpServer, PortsOutsideTheDecimalRangeFailToListen) {
  support::RunningLoops loops;
  // The largest port is 65535. The other forms are a sign, a hexadecimal prefix and trailing
  // letters, which a lenient number parser might accept in part.
  for (const std::string port : {"99999", "65536", "-1", "0x50", "+80", "80a"}) {
    Server server(loops.group(), echoPath);
    const Error failed = server.listen("127.0.0.1:" + port);
    ASSERT_TRUE(failed) << port;
    EXPECT_EQ(failed.message(), "listen tcp 127.0.0.1:" + port + ": invalid port " + port);
  }
  for (const std::string address : {"127.0.0.1:0", "127.0.0.1:00000", "127.0.0.1:http"}) {
    Server server(loops.group(), echoPath);
    // Listening may succeed here, so only the text is checked and not whether there was an error.
    // "00000" counts as port 0, which lets the system choose a port.
    const Error failed = server.listen(address);
    // A known service name may be refused for its privileged port, but never for its form.
    EXPECT_THAT(failed.message(), ::testing::Not(::testing::HasSubstr("invalid port"))) << address;
  }
}

TEST(HttpServer, ShutdownClosesIdleAndLetsRunningRequestsFinish) {
  std::promise<void> started;
  TestServer server([&started](Response& w, Request& r) -> Task<void> {
    if (r.path() == "/slow") {
      // Set for "/slow" alone: the idle client's request also comes through here, and a promise
      // can be set only once.
      started.set_value();
      asio::steady_timer wait(co_await asio::this_coro::executor, 300ms);
      co_await wait.async_wait(kAwaitTuple);
    }
    w.write("done");
  });
  RawClient idle(server.port());
  ASSERT_TRUE(idle.roundTrip(support::get("/")));
  RawClient busy(server.port());
  busy.send(support::get("/slow"));
  // Shutdown must find the request already in its handler; without this wait it could begin before
  // the request was even read.
  started.get_future().wait();

  // The 5 s window is far longer than the handler's 300 ms, so shutdown should end without an
  // error once the handler is done.
  const Error result = server.server().shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_FALSE(result);
  EXPECT_TRUE(idle.closedByServer());
  const auto answer = busy.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done");
  // The answer to a request that was running at shutdown tells the client not to reuse the
  // connection.
  EXPECT_EQ(answer->header("Connection"), "close");
}

TEST(HttpServer, ShutdownWindowEndsWithDeadlineError) {
  std::promise<void> started;
  TestServer server([&started](Response& w, Request& r) -> Task<void> {
    started.set_value();
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(30));
    // Lets the handler end as soon as its context does; without it the coroutine would sit out the
    // full 30 s.
    Context::Watch watch(r.context(), [&wait] { wait.cancel(); });
    co_await wait.async_wait(kAwaitTuple);
    w.write("cut short");
  });
  RawClient busy(server.port());
  busy.send(support::get("/"));
  started.get_future().wait();
  // 200 ms is far less than the handler's wait, so the window runs out with the request still in
  // progress.
  const Error result = server.server().shutdown(std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(result, ErrDeadlineExceeded());
  // Ends what the expired window left running, after which the client must see its connection
  // close.
  server.server().abort();
  EXPECT_TRUE(busy.closedByServer());
}

TEST(HttpServer, ServesAcrossTwoLoops) {
  TestServer server(echoPath, {}, 2);
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      RawClient client(server.port());
      for (int i = 0; i < 50; ++i) {
        const auto response = client.roundTrip(support::get("/p"));
        // Successes are counted rather than asserted, since a failing ASSERT inside a thread would
        // leave only this lambda and not the test.
        if (response && response->body == "GET /p") {
          ++ok;
        }
      }
    });
  }
  for (auto& c : clients) {
    c.join();
  }
  // 8 clients × 50 requests each.
  EXPECT_EQ(ok.load(), 400);
}

TEST(HttpServer, AtTheConnectionLimitTheLongestWaitingMakesRoomElseTheNewOneIsTold503) {
  std::atomic<bool> released{false};
  std::atomic<int> slowStarted{0};
  ServerSettings settings;
  // Small enough that the test can fill the server with idle connections first and with busy ones
  // later.
  settings.maxConnections = 3;
  TestServer server(
      [&](Response& w, Request& r) -> Task<void> {
        if (r.path() == "/slow") {
          ++slowStarted;
          co_await holdUntil(released);
        }
        w.write(r.path());
      },
      settings);
  // Three kept-alive connections, the first the longest waiting.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port(), 2s));
    ASSERT_TRUE(idle.back()->roundTrip(support::get("/hello")));
    // Spaces the connections out, so that it is clear which has waited longest.
    std::this_thread::sleep_for(20ms);
  }
  RawClient newcomer(server.port());
  const auto served = newcomer.roundTrip(support::get("/new"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  // Only the longest-waiting connection gives way: one newcomer needs one place, and the latest of
  // the three is still served below.
  EXPECT_TRUE(idle[0]->closedByServer());
  EXPECT_TRUE(idle[2]->roundTrip(support::get("/still")));

  // Every connection busy: a new one is answered at once, not left waiting.
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<RawClient>(server.port()));
  }
  // The earlier clients let go, so the three slow requests can hold all the places.
  idle.clear();
  newcomer.shutdownWrite();
  for (auto& client : busy) {
    client->send(support::get("/slow"));
  }
  // The limit is put to the test only once all three handlers are running; a connection still idle
  // could be closed to make room.
  for (int wait = 0; wait < 400 && slowStarted < 3; ++wait) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(slowStarted, 3);
  // This client sends nothing: the 503 comes on connecting and the server then closes.
  RawClient refused(server.port());
  EXPECT_THAT(refused.readUntilClose(),
              ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  released = true;
  for (auto& client : busy) {
    const auto answer = client->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "/slow");
  }
}

TEST(HttpServer, UnfinishedHeadersTogetherStayWithinTheLoopsBudget) {
  ServerSettings settings;
  // 256 KiB, the room of four 64 KiB values.
  settings.maxUnfinishedHeaderBytes = 256 << 10;
  TestServer server(echoPath, settings);
  // Eight headers of 64 KiB each that never end: twice the budget.
  const std::string unfinished =
      "GET / HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(64 << 10, 'a');
  std::vector<std::unique_ptr<RawClient>> senders;
  for (int i = 0; i < 8; ++i) {
    senders.push_back(std::make_unique<RawClient>(server.port(), 1s));
    senders.back()->send(unfinished);
  }
  int refused = 0;
  for (auto& sender : senders) {
    const auto answer = sender->read();
    // A sender whose header is still being waited for gets no answer and counts as 0.
    refused += answer && answer->status == 431 ? 1 : 0;
  }
  // Those past the budget were refused; the ones within it still wait for their header's end.
  EXPECT_GE(refused, 4);
  // Four values alone fill the budget, so at least four of the eight must be refused. Refusing all
  // eight would mean that headers within the budget were turned away too.
  EXPECT_LT(refused, 8);
  RawClient other(server.port());
  // A complete header is still accepted while unfinished ones take up the budget.
  const auto served = other.roundTrip(support::get("/fine"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

}  // namespace
}  // namespace qora::http
