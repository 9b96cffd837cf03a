// The store through a real PgBouncer in transaction mode, which hands each transaction to any
// of its server connections: with pool_statement_cache=off every statement goes unnamed and
// every answer is right, statements sent together included; with named statements the store
// fails loudly, never with a wrong row. Several callers' statements may share one client
// connection there too.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/dependencies.hpp"
#include "platform/session_key.hpp"
#include "support/backing_services.hpp"
#include "support/child_process.hpp"
#include "support/loop_runner.hpp"

namespace qora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;
namespace fs = std::filesystem;

// Probes the port with a blocking connect and closes the socket at once; a refused connection
// simply means not yet.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// A PgBouncer on a loopback port in front of the test database, for the length of a test.
class Pooler {
 public:
  Pooler() : dir_(makeDir()), port_(support::freePort()) {
    const std::string url = support::testEnv("QORA_TEST_DATABASE_URL");
    std::smatch parts;
    const std::regex form(R"(postgres://([^:]+):([^@]+)@([^:/]+):(\d+)/([^?]+).*)");
    EXPECT_TRUE(std::regex_match(url, parts, form)) << "unexpected test database URL";
    user_ = parts[1];
    std::ofstream(dir_ / "pgbouncer.ini")
        << "[databases]\n"
        << parts[5] << " = host=" << parts[3] << " port=" << parts[4] << " dbname=" << parts[5]
        << " user=" << parts[1] << " password=" << parts[2] << "\n"
        << "[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port_ << "\n"
        << "unix_socket_dir =\nauth_type = trust\nauth_file = " << (dir_ / "users.txt").string()
        << "\npool_mode = transaction\ndefault_pool_size = 2\n"
        << "ignore_startup_parameters = extra_float_digits\n";
    std::ofstream(dir_ / "users.txt") << '"' << user_ << "\" \"\"\n";
    database_ = parts[5];
    // PgBouncer refuses to run as root; it drops to the database's system user instead.
    std::vector<std::string> arguments;
    if (geteuid() == 0) {
      arguments = {"-u", "postgres"};
    }
    arguments.push_back((dir_ / "pgbouncer.ini").string());
    process_.emplace("/usr/sbin/pgbouncer", std::map<std::string, std::string>{}, arguments);
    waitUntilListening();
  }
  Pooler(const Pooler&) = delete;
  Pooler& operator=(const Pooler&) = delete;
  ~Pooler() {
    process_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string url(std::string_view extra) const {
    // The query already begins with sslmode, so extra must be empty or start with "&".
    return "postgres://" + user_ + "@127.0.0.1:" + std::to_string(port_) + "/" + database_ +
           "?sslmode=disable" + std::string(extra);
  }

 private:
  static fs::path makeDir() {
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "qora-pooler.XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    // mkdtemp gives access to the owner alone. When the test runs as root, PgBouncer runs as
    // another user and must be able to enter the directory and read its files.
    fs::permissions(pattern, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    return pattern;
  }

  void waitUntilListening() const {
    // 100 attempts with 50 ms between them allow about five seconds for startup.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (accepts(port_)) {
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "pgbouncer did not listen: " << process_->errors();
  }

  fs::path dir_;
  int port_;
  std::string user_;
  std::string database_;
  std::optional<support::ChildProcess> process_;
};

// What the client threads of a test found wrong.
class Problems {
 public:
  // Notes `problem` unless it is empty; from any thread.
  void note(std::string problem) {
    if (!problem.empty()) {
      const std::lock_guard lock(mutex_);
      list_.push_back(std::move(problem));
    }
  }
  std::vector<std::string> list() const {
    const std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
};

// Runs `queries` together on loop `on`, within 10 s.
std::vector<Result<pg::Row>> queryRowsOn(Loop& on, pg::Database& db,
                                         std::span<const pg::Query> queries) {
  return support::runOn(on, [&]() -> Task<std::vector<Result<pg::Row>>> {
    Context root(on.wheel());
    Context ctx(root, Clock::now() + 10s);
    auto answers = co_await db.queryRows(ctx, queries);
    co_return answers;
  });
}

// Notes each of `rows` that failed, or whose column `due[i].first` is not `due[i].second`.
template <std::size_t N>
void noteWrongAnswers(Problems& problems, const std::vector<Result<pg::Row>>& rows,
                      const std::array<std::pair<int, std::string>, N>& due) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string problem;
    if (!rows[i]) {
      problem = rows[i].error().message();
    } else if (std::to_string(*rows[i]->int64(due[i].first)) != due[i].second) {
      problem =
          "wrong answer " + std::to_string(*rows[i]->int64(due[i].first)) + " for " + due[i].second;
    }
    problems.note(std::move(problem));
  }
}

class PoolerTest : public ::testing::Test {
 protected:
  // Creates an account through `url` and reads it back on each loop in turn; every answer
  // that is not an error must be the right one. Returns the errors met.
  std::vector<std::string> roundTrips(const std::string& url) {
    support::RunningLoops loops(2);
    Result<std::unique_ptr<Dependencies>> store =
        Dependencies::Connect(loops.group(), url, support::testEnv("QORA_TEST_REDIS_ADDR"),
                              support::testEnv("QORA_TEST_REDIS_PASSWORD"));
    EXPECT_TRUE(store) << store.error().message();
    std::vector<std::string> errors;
    if (!store) {
      return errors;
    }
    for (int i = 0; i < 6; ++i) {
      const std::string email = support::unique("pooler") + "@example.com";
      Loop& on = loops[static_cast<unsigned>(i % 2)];
      const auto created = support::runOn(on, [&]() -> Task<Result<domain::Account>> {
        Context root(on.wheel());
        Context ctx(root, Clock::now() + 10s);
        Task<Result<domain::Account>> creating = (*store)->CreateAccount(ctx, email, "$2a$h");
        Result<domain::Account> account = co_await std::move(creating);
        co_return account;
      });
      if (!created) {
        errors.push_back(created.error().message());
        continue;
      }
      EXPECT_EQ(created->Email, email);
      Loop& other = loops[static_cast<unsigned>((i + 1) % 2)];
      const auto found = support::runOn(other, [&]() -> Task<Result<domain::LoginAccount>> {
        Context root(other.wheel());
        Context ctx(root, Clock::now() + 10s);
        Task<Result<domain::LoginAccount>> finding = (*store)->AccountForLogin(ctx, email);
        Result<domain::LoginAccount> account = co_await std::move(finding);
        co_return account;
      });
      if (!found) {
        errors.push_back(found.error().message());
        continue;
      }
      EXPECT_EQ(found->Account.ID, created->ID);
      EXPECT_EQ(found->Account.Email, email);
      EXPECT_EQ(found->PasswordHash, "$2a$h");
    }
    (*store)->Close();
    return errors;
  }

  // Each /me reads a session's account and overview with three statements sent together, each
  // with its own sync; PgBouncer may hand the server connection on at any sync. Returns the
  // failures and wrong answers met by `clients` clients at once, each asking `rounds` times.
  std::vector<std::string> sessionReads(const std::string& url, int clients, int rounds) {
    support::RunningLoops loops(2);
    Result<std::unique_ptr<Dependencies>> store =
        Dependencies::Connect(loops.group(), url, support::testEnv("QORA_TEST_REDIS_ADDR"),
                              support::testEnv("QORA_TEST_REDIS_PASSWORD"));
    EXPECT_TRUE(store) << store.error().message();
    if (!store) {
      return {"no store"};
    }
    support::SqlSession sql;
    support::RedisSession redis;
    struct Session {
      std::string email;
      std::string token;
    };
    std::vector<Session> sessions;
    for (int i = 0; i < clients; ++i) {
      const std::string email = support::unique("pooler-reads") + "@example.com";
      const std::string id = sql.exec(
          "INSERT INTO users (email, password_hash, status) VALUES ($1, 'h', 'active') "
          "RETURNING id::text",
          {email});
      const std::string token = support::unique("pooler-token-");
      redis.command({"set", sessionKey(token), id, "ex", "60"});
      sessions.push_back({email, token});
    }
    Problems problems;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        const Session& mine = sessions[static_cast<std::size_t>(c)];
        for (int round = 0; round < rounds; ++round) {
          Loop& on = loops[static_cast<unsigned>((c + round) % 2)];
          using Read = httpapi::SessionRead<domain::AccountOverview>;
          const Read read = support::runOn(on, [&]() -> Task<Read> {
            Context root(on.wheel());
            Context ctx(root, Clock::now() + 10s);
            Task<Read> reading = (*store)->OverviewBySession(ctx, mine.token);
            Read answer = co_await std::move(reading);
            co_return answer;
          });
          std::string problem;
          if (!read.account) {
            problem = read.account.error().message();
          } else if (!read.data) {
            problem = read.data.error().message();
          } else if (read.account->Email != mine.email || read.data->Email != mine.email) {
            problem = "wrong answer: " + read.account->Email + " / " + read.data->Email + " for " +
                      mine.email;
          }
          problems.note(std::move(problem));
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    (*store)->Close();
    return problems.list();
  }

  Pooler pooler_;
};

TEST_F(PoolerTest, UnnamedStatementsWorkInTransactionMode) {
  // An empty list means that all twelve calls succeeded; wrong rows would already have failed
  // inside roundTrips.
  EXPECT_THAT(roundTrips(pooler_.url("&pool_statement_cache=off")), ::testing::IsEmpty());
}

TEST_F(PoolerTest, StatementsSentTogetherGetTheirOwnAnswersInTransactionMode) {
  EXPECT_THAT(sessionReads(pooler_.url("&pool_statement_cache=off"), 8, 25), ::testing::IsEmpty());
}

TEST_F(PoolerTest, ASlowStatementInThePipelineKeepsItsServerConnection) {
  // While the second statement sleeps, the first one's sync has come back: a pooler that hands
  // the server on there would give the later answers to someone else, or drop them.
  support::RunningLoops loops(2);
  auto db = pg::Database::Open(loops.group(), pooler_.url("&pool_statement_cache=off"));
  ASSERT_TRUE(db) << db.error().message();
  const pg::Statement value{"value", "SELECT $1::int8"};
  const pg::Statement slow{"slow", "SELECT pg_sleep(0.2)::text, $1::int8"};
  std::vector<std::thread> clients;
  Problems problems;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      Loop& on = loops[static_cast<unsigned>(c % 2)];
      for (int round = 0; round < 4; ++round) {
        const std::string first = std::to_string(c * 100 + round);
        const std::string second = std::to_string(c * 100 + round + 50);
        const std::array<std::string_view, 1> firstParams{first};
        const std::array<std::string_view, 1> secondParams{second};
        const std::array<pg::Query, 3> queries{
            {{&value, firstParams}, {&slow, secondParams}, {&value, secondParams}}};
        const auto rows = queryRowsOn(on, **db, queries);
        noteWrongAnswers(
            problems, rows,
            std::array<std::pair<int, std::string>, 3>{{{0, first}, {1, second}, {0, second}}});
      }
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  (*db)->close();
  EXPECT_THAT(problems.list(), ::testing::IsEmpty());
}

TEST_F(PoolerTest, SeveralCallersOnOneClientConnectionGetTheirOwnAnswersInTransactionMode) {
  // One client connection that up to eight callers share: their statements interleave on it,
  // each with its own sync, which PgBouncer may pass to either of its server connections.
  support::RunningLoops loops(1);
  auto db = pg::Database::Open(
      loops.group(),
      pooler_.url("&pool_statement_cache=off&pool_max_conns=1&pool_pipeline_depth=8"));
  ASSERT_TRUE(db) << db.error().message();
  const pg::Statement value{.name = "value", .sql = "SELECT $1::int8", .quick = true};
  // Quick as far as the pool knows: it holds the connection long enough for others to join.
  const pg::Statement slow{
      .name = "slow", .sql = "SELECT pg_sleep(0.02)::text, $1::int8", .quick = true};
  std::vector<std::thread> clients;
  Problems problems;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      Loop& on = loops[0];
      for (int round = 0; round < 20; ++round) {
        const std::string first = std::to_string(c * 1000 + round);
        const std::string second = std::to_string(c * 1000 + round + 500);
        const std::array<std::string_view, 1> firstParams{first};
        const std::array<std::string_view, 1> secondParams{second};
        const pg::Statement& head = round % 4 == 0 ? slow : value;
        const std::array<pg::Query, 2> queries{{{&head, firstParams}, {&value, secondParams}}};
        const auto rows = queryRowsOn(on, **db, queries);
        noteWrongAnswers(problems, rows,
                         std::array<std::pair<int, std::string>, 2>{
                             {{&head == &slow ? 1 : 0, first}, {0, second}}});
      }
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  (*db)->close();
  EXPECT_THAT(problems.list(), ::testing::IsEmpty());
}

TEST_F(PoolerTest, NamedStatementsFailWithAClearErrorNotAWrongAnswer) {
  // Without the option the store uses named statements, which live on one server connection, while
  // the pooler may send the next transaction to the other.
  const std::vector<std::string> errors = roundTrips(pooler_.url(""));
  // Which connection a transaction meets is up to the pooler, so a run without errors is possible
  // in principle; the message tells this apart from a wrong error.
  ASSERT_FALSE(errors.empty()) << "named statements happened to meet their own server each time";
  for (const std::string& error : errors) {
    EXPECT_THAT(error, ::testing::HasSubstr("prepared statement")) << error;
  }
}

}  // namespace
}  // namespace qora::platform
