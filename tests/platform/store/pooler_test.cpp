// The store through a real PgBouncer in transaction mode, which hands each transaction to any
// of its server connections: with pool_statement_cache=off every statement goes unnamed and
// every answer is right; with named statements the store fails loudly, never with a wrong row.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/dependencies.hpp"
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
  Pooler() : dir_(makeDir()), port_(testing::freePort()) {
    const std::string url = testing::testEnv("QORA_TEST_DATABASE_URL");
    std::smatch parts;
    const std::regex form(R"(postgres://([^:]+):([^@]+)@([^:/]+):(\d+)/([^?]+).*)");
    EXPECT_TRUE(std::regex_match(url, parts, form)) << "unexpected test database URL";
    user_ = parts[1];
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the process reads it. The database line carries the real login, which is why clients
    // of the pooler need no password. Two server connections per pool are enough for a statement
    // prepared on one to be missing on the other. PgBouncer rejects startup parameters it does not
    // know, hence the last setting.
    std::ofstream(dir_ / "pgbouncer.ini")
        << "[databases]\n"
        << parts[5] << " = host=" << parts[3] << " port=" << parts[4] << " dbname=" << parts[5]
        << " user=" << parts[1] << " password=" << parts[2] << "\n"
        << "[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port_ << "\n"
        << "unix_socket_dir =\nauth_type = trust\nauth_file = " << (dir_ / "users.txt").string()
        << "\npool_mode = transaction\ndefault_pool_size = 2\n"
        << "ignore_startup_parameters = extra_float_digits\n";
    // Even without password checks PgBouncer looks the user up in this file, so the name is listed
    // with an empty password.
    std::ofstream(dir_ / "users.txt") << '"' << user_ << "\" \"\"\n";
    database_ = parts[5];
    // PgBouncer refuses to run as root; it drops to the database's system user instead.
    std::vector<std::string> arguments;
    if (geteuid() == 0) {
      arguments = {"-u", "postgres"};
    }
    arguments.push_back((dir_ / "pgbouncer.ini").string());
    // Starts only now because the configuration has to be on disk first; the optional member
    // allows the delay.
    process_.emplace("/usr/sbin/pgbouncer", std::map<std::string, std::string>{}, arguments);
    waitUntilListening();
  }
  Pooler(const Pooler&) = delete;
  Pooler& operator=(const Pooler&) = delete;
  ~Pooler() {
    // The process goes before the directory that holds its configuration.
    process_.reset();
    // With an error code, a failed removal is reported there instead of thrown from the
    // destructor.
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
  std::optional<testing::ChildProcess> process_;
};

class PoolerTest : public ::testing::Test {
 protected:
  // Creates an account through `url` and reads it back on each loop in turn; every answer
  // that is not an error must be the right one. Returns the errors met.
  std::vector<std::string> roundTrips(const std::string& url) {
    testing::RunningLoops loops(2);
    Result<std::unique_ptr<Dependencies>> store =
        Dependencies::Connect(loops.group(), url, testing::testEnv("QORA_TEST_REDIS_ADDR"),
                              testing::testEnv("QORA_TEST_REDIS_PASSWORD"));
    EXPECT_TRUE(store) << store.error().message();
    std::vector<std::string> errors;
    // EXPECT_TRUE records the failure but does not stop, so this guards the uses of store below.
    if (!store) {
      return errors;
    }
    // Round 0 creates on loop 0 and reads on loop 1, round 1 the other way round, so the six
    // rounds cover both directions three times.
    for (int i = 0; i < 6; ++i) {
      // A fresh address per round keeps accounts from colliding with each other or with earlier
      // runs.
      const std::string email = testing::unique("pooler") + "@example.com";
      Loop& on = loops[static_cast<unsigned>(i % 2)];
      // The captures by reference hold because runOn hands back the finished result before this
      // frame moves on.
      const auto created = testing::runOn(on, [&]() -> Task<Result<domain::Account>> {
        Context root(on.wheel());
        Context ctx(root, Clock::now() + 10s);
        Task<Result<domain::Account>> creating = (*store)->CreateAccount(ctx, email, "$2a$h");
        Result<domain::Account> account = co_await std::move(creating);
        co_return account;
      });
      if (!created) {
        errors.push_back(created.error().message());
        // Without an account there is nothing to read back; the error is kept and the next round
        // still runs.
        continue;
      }
      EXPECT_EQ(created->Email, email);
      Loop& other = loops[static_cast<unsigned>((i + 1) % 2)];
      const auto found = testing::runOn(other, [&]() -> Task<Result<domain::LoginAccount>> {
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
      // Comparing with the account just created catches a row that belongs to another statement or
      // another round.
      EXPECT_EQ(found->Account.ID, created->ID);
      EXPECT_EQ(found->Account.Email, email);
      EXPECT_EQ(found->PasswordHash, "$2a$h");
    }
    (*store)->Close();
    return errors;
  }

  Pooler pooler_;
};

TEST_F(PoolerTest, UnnamedStatementsWorkInTransactionMode) {
  // An empty list means that all twelve calls succeeded; wrong rows would already have failed
  // inside roundTrips.
  EXPECT_THAT(roundTrips(pooler_.url("&pool_statement_cache=off")), ::testing::IsEmpty());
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
