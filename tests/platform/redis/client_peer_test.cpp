// The client against a scripted peer: the exact commands it sends, and its answers to replies
// and failures that a healthy server does not produce on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands.hpp"
#include "platform/redis/client.hpp"
#include "scripted_server.hpp"
#include "support/loop_runner.hpp"

namespace qora::redis {
namespace {

using namespace std::chrono_literals;
using support::Answer;
using support::Args;
using support::call;
using support::Pending;
using support::Received;
using support::ScriptedServer;
using Clock = std::chrono::steady_clock;

// Answers the handshake and replies to "get" with `get`.
ScriptedServer::Script answeringGet(std::function<Answer(int count)> get) {
  // An atomic cannot be copied, so the closure holds it by pointer, and copies of the script count
  // together.
  auto count = std::make_shared<std::atomic<int>>(0);
  return [get = std::move(get), count](const Received& command) {
    if (command.args[0] == "get") {
      // The first get is number 1. The count belongs to the script and not to a connection, so a
      // get repeated after a hang-up arrives as number 2 on the new connection.
      return get(++*count);
    }
    return ScriptedServer::handshake(command);
  };
}

class ClientWithPeer : public ::testing::Test {
 protected:
  // Runs after the test body, when a server local to the test is already gone. Tests that closed
  // the client themselves come through here too, so close() has to bear being called again.
  ~ClientWithPeer() override {
    if (client) {
      client->close();
    }
  }

  // Assigning the new client destroys the previous one, which is why tests that connect in a loop
  // close it at the end of each round.
  void connect(const ScriptedServer& server, std::string password = "", Options options = {}) {
    client = Client::Create(loops.group(), server.address(), std::move(password), options);
  }

  // The default of 5 s is far above the delays scripted here, 600 ms at most, so a get meets its
  // own deadline only where a test passes a shorter one.
  Result<Reply> get(std::chrono::milliseconds timeout = 5000ms) {
    return call(loops[0], *client, {"get", "k"}, timeout);
  }

  // Declared before the client and therefore destroyed after it: the client works on these loops.
  qora::support::RunningLoops loops{1};
  std::unique_ptr<Client> client;
};

TEST_F(ClientWithPeer, HandshakeIsOneWriteBeforeTheFirstCommand) {
  struct Case {
    std::string password;
    Args hello;
  };
  // The spaces around and inside the password must reach the server unchanged, as one argument.
  const std::vector<Case> cases{
      {"", {"hello", "2"}},
      {" pass word ", {"hello", "2", "auth", "default", " pass word "}},
  };
  for (const auto& c : cases) {
    ScriptedServer server(answeringGet([](int) { return Answer::value("v"); }));
    connect(server, c.password);
    const auto reply = get();
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->text, "v");

    const auto got = server.received();
    // The hello, two setinfo commands and the get. Anything more would mean an extra round in the
    // handshake, and the indexing below needs all four.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].args, c.hello);
    EXPECT_EQ(got[1].args, (Args{"client", "setinfo", "lib-name", "qora-redis"}));
    ASSERT_EQ(got[2].args.size(), 4u);
    EXPECT_EQ(got[2].args[2], "lib-ver");
    // The version is only required to be present, so that a new one does not break the test.
    EXPECT_FALSE(got[2].args[3].empty());
    EXPECT_EQ(got[3].args, (Args{"get", "k"}));
    // Read 0 for all three shows that they went out together, without waiting for a reply in
    // between. The get, at index 3, is not held to this.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].read, 0) << "handshake command " << i << " came in a later read";
    }
    client->close();
  }
}

TEST_F(ClientWithPeer, HandshakeRefusals) {
  const std::string password = "hunter2-secret";
  // This is the reply as it goes over the wire: the '-' marks an error and CRLF ends it. Neither
  // belongs in the error text that the caller sees.
  const std::string wrongpass =
      "-WRONGPASS invalid username-password pair or user is disabled.\r\n";
  struct Case {
    std::string name;
    std::string password;
    std::string helloReply;
    std::string setinfoReply;
    std::string authReply;
    // Whether the client follows a failed hello with a separate auth command.
    bool sendsAuth;
    std::string error;  // empty: the command succeeds
  };
  // An error reply to setinfo never fails the command, not even NOAUTH. A hello that fails while a
  // password is set leads to one separate auth, whose answer decides: +OK lets the get through,
  // WRONGPASS becomes the caller's error.
  const std::vector<Case> cases{
      {"library announcement unknown", password, "*0\r\n",
       "-ERR unknown subcommand 'setinfo'. Try CLIENT HELP.\r\n", "", false, ""},
      {"hello unknown, password accepted", password, "-ERR unknown command 'hello'\r\n",
       "-NOAUTH Authentication required.\r\n", "+OK\r\n", true, ""},
      {"hello unknown, no password", "", "-ERR unknown command 'hello'\r\n", "+OK\r\n", "", false,
       ""},
      {"password refused", password, wrongpass, "+OK\r\n", wrongpass, true,
       "WRONGPASS invalid username-password pair or user is disabled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the case by reference is sound because the table outlives the server, which ends
    // with each round.
    ScriptedServer server([&c](const Received& command) -> Answer {
      const std::string& name = command.args[0];
      if (name == "hello") {
        return Answer::reply(c.helloReply);
      }
      if (name == "client") {
        return Answer::reply(c.setinfoReply);
      }
      if (name == "auth") {
        return Answer::reply(c.authReply);
      }
      return Answer::value("v");
    });
    connect(server, c.password);
    const auto reply = get();
    const auto auths = server.received("auth");
    EXPECT_EQ(auths.size(), c.sendsAuth ? 1u : 0u);
    // The count above is only an EXPECT, so the test runs on after a mismatch, and indexing an
    // empty list must be avoided.
    if (c.sendsAuth && !auths.empty()) {
      EXPECT_EQ(auths[0].args, (Args{"auth", c.password}));
    }
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(reply->text, "v");
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().message(), c.error);
      EXPECT_THAT(reply.error().message(), ::testing::Not(::testing::HasSubstr(c.password)));
      // A refused password is final: no command sent, no second connection.
      EXPECT_TRUE(server.received("get").empty());
      EXPECT_EQ(server.accepted(), 1);
    }
    client->close();
  }
}

TEST_F(ClientWithPeer, RetriesNetworkFailuresAndTransientRepliesOnly) {
  const auto eof = [](int) { return Answer::hangUp(); };
  struct Case {
    std::string name;
    std::function<Answer(int)> answer;
    // Three is the most the client tries: the first attempt and two retries.
    int gets;         // commands the server sees
    int connections;  // connections it accepts
    std::string error;
  };
  // An error reply leaves the connection usable, so "loading" takes 3 gets on 1 connection, while
  // each hang-up costs a connection: 3 gets on 3. The error's whole first word must match, so
  // LOADINGX is not retried. Nil is an answer, not a failure, and is asked for once.
  const std::vector<Case> cases{
      {"loading", [](int) { return Answer::reply("-LOADING Redis is loading\r\n"); }, 3, 1,
       "LOADING Redis is loading"},
      {"replica", [](int) { return Answer::reply("-READONLY You can't write\r\n"); }, 3, 1,
       "READONLY You can't write"},
      {"ordinary error", [](int) { return Answer::reply("-ERR syntax error\r\n"); }, 1, 1,
       "ERR syntax error"},
      {"error that merely starts like a transient one",
       [](int) { return Answer::reply("-LOADINGX nope\r\n"); }, 1, 1, "LOADINGX nope"},
      {"nil", [](int) { return Answer::reply("$-1\r\n"); }, 1, 1, "redis: nil"},
      {"connection closed every time", eof, 3, 3, "redis: read: End of file"},
      {"connection closed once",
       [](int n) { return n == 1 ? Answer::hangUp() : Answer::value("v"); }, 2, 2, ""},
      {"loading once",
       [](int n) { return n == 1 ? Answer::reply("-LOADING wait\r\n") : Answer::value("v"); }, 2, 1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(answeringGet(c.answer));
    connect(server);
    const auto reply = get();
    EXPECT_EQ(static_cast<int>(server.received("get").size()), c.gets);
    EXPECT_EQ(server.accepted(), c.connections);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(reply->text, "v");
    } else {
      EXPECT_EQ(reply.error().message(), c.error);
    }
    if (c.error == "redis: nil") {
      // Callers tell a missing key from a failure by this value, so the same text alone would not
      // do.
      EXPECT_EQ(reply.error(), ErrNil());
    }
    client->close();
  }
}

TEST_F(ClientWithPeer, NoRetryStartsPastTheDeadline) {
  ScriptedServer server(answeringGet([](int) { return Answer::hangUp(); }));
  // The backoff doubles: 200 ms, then 400 ms. A third try would begin at about 600 ms, well past
  // the 300 ms deadline given below.
  connect(server, "", Options{.minBackoff = 200ms});
  const auto start = Clock::now();
  const auto reply = get(300ms);
  const auto elapsed = Clock::now() - start;
  // The second try starts after 200 ms; a third would have to wait 400 ms more.
  EXPECT_EQ(reply.error().message(), "redis: read: End of file");
  EXPECT_EQ(server.received("get").size(), 2u);
  // The client gives up as soon as the second try fails, at about 200 ms, instead of sleeping
  // until the deadline, and it reports that failure rather than the deadline.
  EXPECT_LT(elapsed, 300ms);
}

TEST_F(ClientWithPeer, AServerThatRunsOutTheReadTimeIsSilentUntilItAnswersAgain) {
  // Silent for the first two gets, then answering.
  ScriptedServer server(answeringGet(
      [](int count) { return count <= 2 ? Answer::silence() : Answer::value("back"); }));
  // Much shorter than the 5 s deadline of get(), so it is the read time that runs out first.
  connect(server, "", Options{.readTimeout = 100ms});
  const auto timedOut = get();
  EXPECT_EQ(timedOut.error().message(), "redis: read: i/o timeout");
  EXPECT_TRUE(timedOut.error().Is(ErrTimeout()));
  // No second try: it would only wait as long.
  EXPECT_EQ(server.received("get").size(), 1u);

  // While silent, one command at a time asks the server; the others fail at once.
  std::vector<Pending> pending;
  // All three are started before any result is awaited, so they meet the silent server together.
  for (const std::string key : {"a", "b", "c"}) {
    pending.emplace_back(loops[0], *client, Args{"get", key});
  }
  int refused = 0;
  for (auto& one : pending) {
    const auto reply = one.get();
    ASSERT_FALSE(reply.ok());
    refused += reply.error() == ErrNotAnswering() ? 1 : 0;
  }
  // The third command did reach the server, as its get number 2, which the script also leaves
  // unanswered. It therefore fails as well, but not with ErrNotAnswering.
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(server.received("get").size(), 2u);

  // The next one to ask gets an answer, and the silence is over for all.
  const auto answered = get();
  // This is get number 3, the first that the script answers.
  ASSERT_TRUE(answered.ok()) << answered.error().message();
  EXPECT_EQ(answered->text, "back");
  const auto after = get();
  EXPECT_TRUE(after.ok()) << after.error().message();
}

TEST_F(ClientWithPeer, WaitersAreServedInOrderOnTheSameConnection) {
  ScriptedServer server([](const Received& command) {
    if (command.args[0] == "get") {
      // The delay keeps the only connection busy while the later commands queue up behind the
      // first.
      return Answer::reply(Answer::value(command.args[1]).bytes, 30ms);
    }
    return ScriptedServer::handshake(command);
  });
  connect(server, "", Options{.poolSize = 1});
  std::vector<Pending> pending;
  for (const std::string key : {"a", "b", "c", "d"}) {
    pending.emplace_back(loops[0], *client, Args{"get", key});
  }
  for (auto& one : pending) {
    EXPECT_TRUE(one.get().ok());
  }
  Args order;
  // The order is taken from what the server received: collecting the results in order says nothing
  // about when each command was served.
  for (const auto& command : server.received("get")) {
    order.push_back(command.args[1]);
  }
  EXPECT_EQ(order, (Args{"a", "b", "c", "d"}));
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(ClientWithPeer, WaitingForAConnectionIsBounded) {
  struct Case {
    std::string name;
    // The command's own deadline, against the pool's limit on waiting for a connection. The
    // shorter one decides the error: 100 ms against 4000 ms gives ErrDeadlineExceeded, 5000 ms
    // against 100 ms gives ErrPoolTimeout.
    std::chrono::milliseconds waiterTimeout;
    std::chrono::milliseconds poolTimeout;
    Error expected;
  };
  const std::vector<Case> cases{
      {"context ends", 100ms, 4000ms, ErrDeadlineExceeded()},
      {"pool timeout", 5000ms, 100ms, ErrPoolTimeout()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 600 ms reply holds the only connection well beyond the 100 ms limit of either case.
    ScriptedServer server(answeringGet([](int) { return Answer::reply("+OK\r\n", 600ms); }));
    connect(server, "", Options{.poolSize = 1, .maxWaiters = 1, .poolTimeout = c.poolTimeout});
    // The order matters: this command takes the connection, the next one the single place in the
    // queue, and the third finds both taken.
    Pending busy(loops[0], *client, {"get", "busy"});
    Pending waiting(loops[0], *client, {"get", "waiting"}, c.waiterTimeout);
    const auto start = Clock::now();
    const auto full = call(loops[0], *client, {"get", "full"});
    EXPECT_EQ(full.error(), ErrPoolQueueFull());
    EXPECT_LT(Clock::now() - start, 100ms) << "a full queue must fail at once";
    const auto waited = waiting.get();
    EXPECT_EQ(waited.error(), c.expected) << waited.error().message();
    // Less than the 600 ms of the busy command, so the waiter was ended by its limit and not by
    // the connection coming free.
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_TRUE(busy.get().ok());
    // The waiter that gave up took nothing with it: the connection serves the next command.
    const auto after = call(loops[0], *client, {"get", "after"});
    EXPECT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(server.accepted(), 1);
    client->close();
  }
}

TEST_F(ClientWithPeer, CloseFailsWaitersAndClosesConnectionsWhenTheyComeBack) {
  ScriptedServer server(answeringGet([](int) { return Answer::reply("+OK\r\n", 300ms); }));
  connect(server, "", Options{.poolSize = 1});
  Pending busy(loops[0], *client, {"get", "busy"});
  Pending waiting(loops[0], *client, {"get", "waiting"});
  // Let both reach the pool before closing.
  std::this_thread::sleep_for(100ms);
  // About 100 ms in, the busy command still has some 200 ms to wait for its reply. Closing fails
  // the waiter but lets the busy command finish.
  client->close();
  EXPECT_EQ(waiting.get().error(), ErrClosed());
  EXPECT_TRUE(busy.get().ok());
  // The peer notices the closed socket a little after the busy command has its reply, so this
  // polls for up to about a second (100 times 10 ms).
  for (int i = 0; i < 100 && server.closedByClient() == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.closedByClient(), 1);
  EXPECT_EQ(get().error(), ErrClosed());
  // Closing twice must do no harm.
  client->close();
  // Only the busy get was sent: neither the waiter nor the command issued after closing reached
  // the server.
  EXPECT_EQ(server.received("get").size(), 1u);
}

TEST_F(ClientWithPeer, ResolvesHostNames) {
  ScriptedServer server(answeringGet([](int) { return Answer::value("v"); }));
  const std::string address = server.address();
  // The peer listens on 127.0.0.1 only; "localhost" may name ::1 first, which must be skipped.
  client = Client::Create(loops.group(), "localhost" + address.substr(address.find(':')), "");
  const auto reply = get();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->text, "v");
}

TEST_F(ClientWithPeer, MalformedAddressFailsTheFirstCommand) {
  // Create returns just the client, with no error beside it, so a bad address shows up in the
  // result of the first command.
  client = Client::Create(loops.group(), "localhost", "");
  const auto reply = get();
  EXPECT_EQ(reply.error().message(), "redis: invalid address \"localhost\": missing port");
}

}  // namespace
}  // namespace qora::redis
