// Finding the master through Sentinels, against scripted Sentinels and servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "commands.hpp"
#include "platform/redis/client.hpp"
#include "scripted_server.hpp"
#include "support/loop_runner.hpp"

namespace qora::redis {
namespace {

using namespace std::chrono_literals;
using support::Answer;
using support::Args;
using support::ScriptedServer;

// The reply of a master to "role": its kind, a replication offset of 0 and an empty list of
// replicas.
constexpr const char* kMasterRole = "*3\r\n$6\r\nmaster\r\n:0\r\n*0\r\n";
// A replica's reply has five parts instead: its kind, the master's host and port, the link state
// and the offset.
constexpr const char* kReplicaRole =
    "*5\r\n$5\r\nslave\r\n$9\r\n127.0.0.1\r\n:6379\r\n$9\r\nconnected\r\n:0\r\n";

// A Redis server that answers "role" with `role` and "get" with `get`.
ScriptedServer::Script dataServer(std::string role, Answer get) {
  // Anything but "role" and "get" falls through to the handshake answers, so the client can finish
  // connecting.
  return [role = std::move(role), get = std::move(get)](const support::Received& command) {
    if (command.args[0] == "role") {
      return Answer::reply(role);
    }
    return command.args[0] == "get" ? get : ScriptedServer::handshake(command);
  };
}

// A Sentinel that names, on its n-th question (from 1), what `named` returns: "host:port", or ""
// for a master it does not know.
ScriptedServer::Script sentinel(std::function<std::string(int n)> named) {
  // std::function needs a copyable callable and an atomic is not one. The shared pointer solves
  // that and lets every copy of the script count together.
  auto asked = std::make_shared<std::atomic<int>>(0);
  return [named = std::move(named), asked](const support::Received& command) {
    if (command.args[0] != "sentinel") {
      return ScriptedServer::handshake(command);
    }
    const std::string address = named(++*asked);
    if (address.empty()) {
      return Answer::reply("*-1\r\n");
    }
    const std::string host = address.substr(0, address.rfind(':'));
    const std::string port = address.substr(address.rfind(':') + 1);
    return Answer::reply("*2\r\n$" + std::to_string(host.size()) + "\r\n" + host + "\r\n$" +
                         std::to_string(port.size()) + "\r\n" + port + "\r\n");
  };
}

// Nothing listens there.
std::string closedAddress() {
  asio::io_context io;
  // Port 0 makes the system pick a free port, which is released again when the acceptor is
  // destroyed on return.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

class Sentinels : public ::testing::Test {
 protected:
  ~Sentinels() override {
    if (client) {
      client->close();
    }
  }

  void connect(std::vector<std::string> sentinels) {
    // The client's direct address is a closed one, so a successful reply proves that it went to a
    // server named by a Sentinel.
    client = Client::Create(loops.group(), closedAddress(), "data-pass", {},
                            SentinelSettings{std::move(sentinels), "qora", "sentinel-pass"});
  }

  Result<Reply> get() { return support::call(loops[0], *client, {"get", "k"}, 3000ms); }

  qora::support::RunningLoops loops{1};
  std::unique_ptr<Client> client;
};

TEST_F(Sentinels, FirstSentinelThatKnowsTheMasterNamesIt) {
  // The master is declared before the Sentinel whose script refers to it, so it is destroyed after
  // that Sentinel's thread has ended. The other tests keep the same order.
  ScriptedServer master(dataServer(kMasterRole, Answer::value("v")));
  ScriptedServer unaware(sentinel([](int) { return std::string(); }));
  ScriptedServer aware(sentinel([&](int) { return master.address(); }));
  // The client has to get past a refused connection and a Sentinel that answers nil before it
  // reaches the one that knows.
  connect({closedAddress(), unaware.address(), aware.address()});

  const auto reply = get();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "v");
  // Each Sentinel with its own password; the master with the data password, then its role.
  for (const ScriptedServer* asked : {&unaware, &aware}) {
    ASSERT_FALSE(asked->received("hello").empty());
    EXPECT_EQ(asked->received("hello")[0].args,
              (Args{"hello", "2", "auth", "default", "sentinel-pass"}));
    ASSERT_EQ(asked->received("sentinel").size(), 1u);
    EXPECT_EQ(asked->received("sentinel")[0].args,
              (Args{"sentinel", "get-master-addr-by-name", "qora"}));
  }
  EXPECT_EQ(master.received("hello")[0].args, (Args{"hello", "2", "auth", "default", "data-pass"}));
  EXPECT_EQ(master.received("role").size(), 1u);
}

TEST_F(Sentinels, ServerThatIsNotMasterIsNeverUsed) {
  // This server would answer "get" with "stale", so a client that skipped the role check would
  // show up both in the reply and in the log.
  ScriptedServer replica(dataServer(kReplicaRole, Answer::value("stale")));
  ScriptedServer named(sentinel([&](int) { return replica.address(); }));
  connect({named.address()});

  const auto reply = get();
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(), ::testing::HasSubstr("is not the master"));
  EXPECT_TRUE(replica.received("get").empty());
  // Each try asked the Sentinel again.
  EXPECT_GE(named.received("sentinel").size(), 2u);
}

TEST_F(Sentinels, ReadOnlyAnswerSendsTheClientBackToTheSentinels) {
  // This server still calls itself master when asked for its role, so only the READONLY reply to
  // the command reveals the change.
  ScriptedServer demoted(
      dataServer(kMasterRole, Answer::reply("-READONLY You can't write against a replica.\r\n")));
  ScriptedServer promoted(dataServer(kMasterRole, Answer::value("v")));
  // The first question leads to the demoted server and every later one to the promoted server, so
  // success depends on asking again.
  ScriptedServer named(
      sentinel([&](int n) { return n == 1 ? demoted.address() : promoted.address(); }));
  connect({named.address()});

  const auto reply = get();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->text, "v");
  // The command reached the demoted server once and was then repeated on the promoted one, after
  // exactly one more question to the Sentinel.
  EXPECT_EQ(demoted.received("get").size(), 1u);
  EXPECT_EQ(named.received("sentinel").size(), 2u);
  // The client must drop this connection itself, since the server keeps it open; otherwise a later
  // command could be sent to the demoted server.
  EXPECT_EQ(demoted.closedByClient(), 1);
}

}  // namespace
}  // namespace qora::redis
