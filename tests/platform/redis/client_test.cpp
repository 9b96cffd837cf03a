// The client against the test Redis server named by QORA_TEST_REDIS_ADDR and
// QORA_TEST_REDIS_PASSWORD; QORA_TEST_SERVICES stops and starts that server.
#include "platform/redis/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "commands.hpp"
#include "support/loop_runner.hpp"

namespace qora::redis {
namespace {

using namespace std::chrono_literals;
using support::Args;
using support::call;
using support::callAll;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// An unset variable and an empty one come back alike, so callers need one empty() check, and no
// std::string is built from a null pointer.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The ids of the connections that `clientList` (the text of "client list") shows.
std::vector<std::string> connectionIds(const std::string& clientList) {
  std::vector<std::string> ids;
  // The first id opens the text and every later one follows a newline, so an "id=" in the middle
  // of a line is passed over. For example, "id=7 addr=x" and "id=9 addr=y" on two lines give "7"
  // and "9".
  for (std::size_t at = clientList.find("id="); at != std::string::npos;
       at = clientList.find("\nid=", at + 1)) {
    const std::size_t start = clientList.find('=', at) + 1;
    ids.push_back(clientList.substr(start, clientList.find(' ', start) - start));
  }
  return ids;
}

// Must run on a loop, as runOn makes it do, because Loop::current() is read when the coroutine
// runs. The context lives in the coroutine frame and so outlasts the awaited ping.
Task<Error> pingOnThisLoop(Client& client) {
  Context ctx(Loop::current()->wheel());
  auto pinged = co_await client.ping(ctx);
  co_return pinged;
}

class ClientOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = environment("QORA_TEST_REDIS_ADDR");
    password_ = environment("QORA_TEST_REDIS_PASSWORD");
    // A fatal failure here makes gtest skip the test body, but the destructor still runs, with
    // client null.
    ASSERT_FALSE(address_.empty() || password_.empty())
        << "QORA_TEST_REDIS_ADDR and QORA_TEST_REDIS_PASSWORD must name a password-protected "
           "Redis server for these tests";
    client = connect(password_);
  }

  ~ClientOnServer() override {
    if (client) {
      client->close();
    }
  }

  std::unique_ptr<Client> connect(std::string password, Options options = {}) {
    return Client::Create(loops.group(), address_, std::move(password), options);
  }

  // A key of this test alone.
  std::string key(std::string_view name) const {
    // The process id keeps simultaneous runs on one server apart, and the test name keeps tests
    // apart, as in "qora-redis-test:4242:SetGetDelRoundTrip:k".
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return "qora-redis-test:" + std::to_string(getpid()) + ":" + test->name() + ":" +
           std::string(name);
  }

  Result<Reply> run(Args args, unsigned loop = 0) {
    return call(loops[loop], *client, std::move(args));
  }

  // The server's id of the connection that a command on `loop` gets (the idle one, if any).
  std::string connectionId(unsigned loop = 0) {
    // The tests run commands one by one where they use this, so the connection that answers here
    // is idle again afterwards and the next command on the same loop can meet it. A failure is
    // recorded and gives "".
    const auto id = run({"client", "id"}, loop);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? std::to_string(id->integer) : "";
  }

  // Whether the server still lists a connection with `id`, asked through a client of its own.
  bool serverLists(const std::string& id) {
    // A separate client keeps the question from using or opening a connection of the client under
    // test, and still works once that one is closed.
    auto observer = connect(password_);
    const auto list = call(loops[0], *observer, {"client", "list"});
    observer->close();
    EXPECT_TRUE(list.ok()) << list.error().message();
    const auto ids = connectionIds(list.ok() ? list->text : "");
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  // Waits up to two seconds for the server to notice that connection `id` is closed.
  bool serverDropped(const std::string& id) {
    // 40 rounds with 50 ms pauses make the two seconds; the time the queries take comes on top.
    for (int i = 0; i < 40; ++i) {
      if (!serverLists(id)) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string address_;
  std::string password_;
  // Members are destroyed in reverse order, so the client declared below goes before the loops it
  // runs on.
  qora::support::RunningLoops loops{2};
  std::unique_ptr<Client> client;
};

TEST_F(ClientOnServer, SetGetDelRoundTrip) {
  const std::string k = key("k");
  // The explicit length of 18 bytes is needed because a plain literal would end at the zero byte,
  // leaving "binary". The line ends and "$1" imitate protocol framing, so the value survives only
  // if replies are read by their length.
  const std::string value("binary\0value\r\n$1\r\n", 18);
  const auto set = run({"set", k, value});
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(set->kind, Reply::Kind::kStatus);
  EXPECT_EQ(set->text, "OK");

  const auto got = run({"get", k});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->kind, Reply::Kind::kString);
  EXPECT_EQ(got->text, value);

  const auto deleted = run({"del", k});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted->integer, 1);
  // A second get reports nil as an error, while a second del is an ordinary reply that counts 0
  // keys.
  EXPECT_EQ(run({"get", k}).error(), ErrNil());
  EXPECT_EQ(run({"del", k})->integer, 0);

  const auto ping = qora::support::runOn(loops[1], [this] { return pingOnThisLoop(*client); });
  EXPECT_FALSE(ping) << ping.message();
}

TEST_F(ClientOnServer, MissingKeyIsExactlyTheNilError) {
  const auto got = run({"get", key("never-set")});
  EXPECT_EQ(got.error(), ErrNil());
  EXPECT_EQ(got.error().message(), "redis: nil");
}

TEST_F(ClientOnServer, ErrorReplyCarriesTheServersText) {
  // The server rejects the argument count before it touches the key, so there is nothing to delete
  // afterwards.
  const auto reply = run({"incr", key("k"), "extra"});
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.error().message(), ::testing::StartsWith("ERR wrong number of arguments"));
}

TEST_F(ClientOnServer, ExpirySetWithTheValue) {
  const std::string k = key("session");
  ASSERT_TRUE(run({"set", k, "account-1", "ex", "2592000"}).ok());
  const auto ttl = run({"ttl", k});
  ASSERT_TRUE(ttl.ok());
  // The server counts down from 2592000 seconds, which is 30 days; up to five seconds may pass
  // between the two commands.
  EXPECT_LE(ttl->integer, 2592000);
  EXPECT_GE(ttl->integer, 2592000 - 5);
  EXPECT_TRUE(run({"del", k}).ok());
}

TEST_F(ClientOnServer, AuthenticationFailures) {
  struct Case {
    std::string name;
    std::string password;
    std::string errorStart;
  };
  // Redis answers WRONGPASS to bad credentials and NOAUTH to a connection that never
  // authenticated, so the start of the text tells the two cases apart.
  const std::vector<Case> cases{
      {"wrong password", password_ + "-wrong", "WRONGPASS"},
      {"no password", "", "NOAUTH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = connect(c.password);
    const auto start = Clock::now();
    const auto reply = call(loops[0], *refused, {"get", key("k")});
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error().message(), ::testing::StartsWith(c.errorStart));
    // Every string contains the empty one, so this check would fail for the case without a
    // password.
    if (!c.password.empty()) {
      EXPECT_THAT(reply.error().message(), ::testing::Not(HasSubstr(c.password)));
    }
    EXPECT_LT(Clock::now() - start, 1s) << "an authentication failure is not worth retrying";
    refused->close();
  }
}

TEST_F(ClientOnServer, HandshakeAsTheServerSeesIt) {
  const auto info = run({"client", "info"});
  ASSERT_TRUE(info.ok()) << info.error().message();
  // The spaces around the values below make them match whole: " db=0 " does not accept another
  // number that starts with 0.
  EXPECT_THAT(info->text, HasSubstr(" resp=2"));
  EXPECT_THAT(info->text, HasSubstr(" user=default "));
  EXPECT_THAT(info->text, HasSubstr(" db=0 "));

  // Servers before 7.2 do not know the library announcements; the handshake ignores their
  // refusal, and the scripted peer tests check what is sent.
  const auto server = run({"info", "server"});
  ASSERT_TRUE(server.ok());
  const auto at = server->text.find("redis_version:");
  ASSERT_NE(at, std::string::npos);
  int major = 0;
  int minor = 0;
  // Both numbers must parse, so "redis_version:7.2.4" gives 7 and 2. The library fields are then
  // expected from 7.2 and 8.0, but not from 7.0 or 6.2.
  ASSERT_EQ(std::sscanf(server->text.c_str() + at, "redis_version:%d.%d", &major, &minor), 2);
  if (major > 7 || (major == 7 && minor >= 2)) {
    EXPECT_THAT(info->text, HasSubstr(" lib-name=qora-redis "));
    EXPECT_THAT(info->text, HasSubstr(" lib-ver="));
  }
}

TEST_F(ClientOnServer, ManyConcurrentCommands) {
  constexpr int kPerLoop = 300;
  std::vector<Args> sets[2];
  std::vector<Args> gets[2];
  for (unsigned loop = 0; loop < 2; ++loop) {
    for (int i = 0; i < kPerLoop; ++i) {
      const std::string k = key(std::to_string(loop) + ":" + std::to_string(i));
      // Each value names its loop and index, such as "value-0-17", so a reply handed to the wrong
      // command shows up as a wrong text.
      sets[loop].push_back({"set", k, "value-" + std::to_string(loop) + "-" + std::to_string(i)});
      gets[loop].push_back({"get", k});
    }
  }
  // One loop alone: far more commands than connections.
  for (const auto& reply : callAll(loops[0], *client, sets[0])) {
    EXPECT_TRUE(reply.ok()) << reply.error().message();
  }
  // Both loops at once.
  std::vector<support::Pending> pending;
  // Sets on loop 1 take the even places and gets on loop 0 the odd ones. So pending[7] is the get
  // for i = 3 and must return "value-0-3". Those keys exist already, because callAll above waited
  // for all of its sets.
  for (int i = 0; i < kPerLoop; ++i) {
    pending.emplace_back(loops[1], *client, sets[1][i]);
    pending.emplace_back(loops[0], *client, gets[0][i]);
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const auto reply = pending[i].get();
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    if (i % 2 == 1) {
      EXPECT_EQ(reply->text, sets[0][i / 2][2]);
    }
  }
  const auto results = callAll(loops[1], *client, gets[1]);
  for (int i = 0; i < kPerLoop; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().message();
    EXPECT_EQ(results[i]->text, sets[1][i][2]);
  }
  // Loop 0 deletes the keys of both loops, since keys belong to the server and not to a loop.
  for (unsigned loop = 0; loop < 2; ++loop) {
    for (const auto& get : gets[loop]) {
      EXPECT_TRUE(run({"del", get[1]}).ok());
    }
  }
}

TEST_F(ClientOnServer, ContextDeadlineCutsOffABlockedCommand) {
  const std::string before = connectionId();
  const auto start = Clock::now();
  // The server would hold this command for five seconds on the missing list, so an end after about
  // 200 ms can only come from the context.
  const auto blocked = call(loops[0], *client, {"blpop", key("list"), "5"}, 200ms);
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(blocked.error(), ErrDeadlineExceeded()) << blocked.error().message();
  EXPECT_GE(elapsed, 190ms);
  EXPECT_LT(elapsed, 1s);
  // Its reply could still arrive on that connection: it must never serve another command.
  EXPECT_NE(connectionId(), before);
  EXPECT_TRUE(serverDropped(before));
}

TEST_F(ClientOnServer, RetriesNeverRunPastTheDeadline) {
  // Each read gives up after 150 ms. Three full reads would take 450 ms, which is the limit
  // checked below, so a third try has to be cut short by the 400 ms context.
  auto impatient = connect(password_, Options{.readTimeout = 150ms});
  const auto start = Clock::now();
  const auto blocked = call(loops[0], *impatient, {"blpop", key("list"), "2"}, 400ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(blocked.ok());
  // Either text is right, depending on whether the read timeout or the context ends the last try.
  EXPECT_THAT(blocked.error().message(),
              ::testing::AnyOf("redis: read: i/o timeout", "context deadline exceeded"));
  EXPECT_LT(elapsed, 400ms + 50ms);
  impatient->close();
}

TEST_F(ClientOnServer, CloseWithIdleConnections) {
  // One finished command on each loop leaves an idle connection there for close() to end.
  const std::string ids[2] = {connectionId(0), connectionId(1)};
  client->close();
  EXPECT_EQ(run({"get", key("k")}).error(), ErrClosed());
  EXPECT_EQ(run({"get", key("k")}, 1).error(), ErrClosed());
  // close() has to be repeatable: this is the second call, and the fixture's destructor makes a
  // third.
  client->close();
  for (const auto& id : ids) {
    EXPECT_TRUE(serverDropped(id)) << "connection " << id;
  }
}

TEST_F(ClientOnServer, DestroyedAfterTheLoopsStopped) {
  // The group is separate from the fixture's, whose loops must keep running for its own client.
  LoopGroup group(2);
  group.start();
  auto own = Client::Create(group, address_, password_);
  for (unsigned i = 0; i < 2; ++i) {
    const auto reply = call(group[i], *own, {"ping"});
    EXPECT_TRUE(reply.ok()) << reply.error().message();
  }
  group.stop();
  group.join();
  // There is no close() before this, so the destructor alone has to dispose of the idle
  // connections while no loop runs any more.
  own.reset();
}

class ClientAcrossRestarts : public ClientOnServer {
 protected:
  void SetUp() override {
    // A failed assertion in the base only leaves that function, so the lines below still run;
    // gtest skips the test body all the same.
    ClientOnServer::SetUp();
    services_ = environment("QORA_TEST_SERVICES");
    ASSERT_FALSE(services_.empty())
        << "QORA_TEST_SERVICES must name the command that stops and starts the test servers";
  }

  void services(const std::string& action) {
    // std::system blocks until the command exits, so the next step of a test begins only after the
    // stop or start has returned.
    const std::string command = services_ + " " + action + " redis";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Opens several connections on each loop, so that the pools hold idle ones.
  void fillPools() {
    for (unsigned loop = 0; loop < 2; ++loop) {
      // All 20 commands write one key, because only their overlap matters: it makes the client
      // open more than one connection.
      std::vector<Args> commands(20, Args{"set", key("warm"), "1"});
      for (const auto& reply : callAll(loops[loop], *client, commands)) {
        ASSERT_TRUE(reply.ok()) << reply.error().message();
      }
    }
  }

  std::string services_;
};

TEST_F(ClientAcrossRestarts, PooledConnectionsFromBeforeARestartAreReplaced) {
  fillPools();
  services("stop");
  services("start");
  // The first command on each loop can meet a connection that died with the old server. It must
  // succeed without the test trying again.
  for (unsigned loop = 0; loop < 2; ++loop) {
    const auto reply = run({"set", key("after"), "1"}, loop);
    EXPECT_TRUE(reply.ok()) << "loop " << loop << ": " << reply.error().message();
  }
  EXPECT_TRUE(run({"del", key("after")}).ok());
}

TEST_F(ClientAcrossRestarts, CommandsFailWhileTheServerIsDownAndWorkOnceItIsBack) {
  fillPools();
  services("stop");
  const auto start = Clock::now();
  const auto down = run({"get", key("k")});
  EXPECT_FALSE(down.ok());
  EXPECT_NE(down.error(), ErrDeadlineExceeded())
      << "an ordinary error, not a wait for the deadline";
  // run() allows five seconds, so ending within two shows that the failure did not come from
  // waiting out the context.
  EXPECT_LT(Clock::now() - start, 2s);

  services("start");
  // Starting with an error lets the loop below begin. It makes up to 50 tries with 100 ms pauses,
  // so the server has about five seconds to accept commands again.
  Result<Reply> back = Error::New("not tried");
  for (int i = 0; i < 50 && !back.ok(); ++i) {
    back = run({"set", key("back"), "1"});
    if (!back.ok()) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(back.ok()) << back.error().message();
  // Loop 1 has sent nothing since before the stop, so this is its first command to the restarted
  // server.
  for (unsigned loop = 0; loop < 2; ++loop) {
    const auto reply = run({"get", key("back")}, loop);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->text, "1");
  }
  EXPECT_TRUE(run({"del", key("back")}).ok());
}

}  // namespace
}  // namespace qora::redis
