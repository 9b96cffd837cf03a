#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "fake_environment.hpp"

namespace qora::config {
namespace {

// A folder of secret files, removed with the fixture.
class SecretFilesTest : public ::testing::Test {
 protected:
  SecretFilesTest()
      : folder_(std::filesystem::temp_directory_path() /
                ("qora-secrets-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(folder_);
  }
  ~SecretFilesTest() override { std::filesystem::remove_all(folder_); }

  std::string file(const std::string& name, const std::string& content) const {
    const std::filesystem::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  static FakeEnvironment production() {
    return {
        {"QORA_ENV", "production"},
        {"QORA_PUBLIC_URL", "https://qora.example"},
    };
  }

 private:
  std::filesystem::path folder_;
};

TEST_F(SecretFilesTest, EachSecretReadFromItsFileLessOneLineEnd) {
  FakeEnvironment environment = production();
  environment.set("QORA_DATABASE_URL_FILE",
                  file("database-url", "postgres://api:from-file@db.internal/qora\n"));
  environment.set("QORA_REDIS_PASSWORD_FILE", file("redis-password", " spaced\tword \n\n"));
  environment.set("QORA_REDIS_SENTINEL_PASSWORD_FILE", file("sentinel-password", "no-newline"));
  const Result<Config> loaded = Load(environment.lookup());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->DatabaseURL, "postgres://api:from-file@db.internal/qora");
  EXPECT_EQ(loaded->RedisPassword, " spaced\tword \n");
  EXPECT_EQ(loaded->RedisSentinelPassword, "no-newline");
}

// The file's secret meets the rules the setting itself would.
TEST_F(SecretFilesTest, SecretsFromFilesPassTheSettingsRules) {
  const struct {
    std::string setting;
    std::string content;
    std::string message;
  } cases[] = {
      {"QORA_REDIS_PASSWORD_FILE", " \n", "QORA_REDIS_PASSWORD is required in production"},
      {"QORA_DATABASE_URL_FILE", "mysql://db/qora\n", "QORA_DATABASE_URL must be a PostgreSQL URL"},
  };
  for (const auto& c : cases) {
    FakeEnvironment environment = production();
    environment.set("QORA_DATABASE_URL", "postgres://api:secret@db.internal/qora");
    environment.set("QORA_REDIS_PASSWORD", "redis-secret");
    environment.set(c.setting, file("secret", c.content));
    environment.set(c.setting.substr(0, c.setting.size() - 5), "");
    EXPECT_EQ(Load(environment.lookup()).error().message(), c.message) << c.setting;
  }
}

TEST_F(SecretFilesTest, UnreadableOrTwiceGivenSecretsAreRefusedAfterEveryOtherRule) {
  const std::string missing = file("gone", "x");
  std::filesystem::remove(missing);
  const struct {
    std::string name;
    FakeEnvironment environment;
    std::string message;
  } cases[] = {
      {"missing file",
       {{"QORA_REDIS_SENTINEL_PASSWORD_FILE", missing}},
       "QORA_REDIS_SENTINEL_PASSWORD_FILE cannot be read: No such file or directory"},
      {"a folder",
       {{"QORA_REDIS_PASSWORD_FILE", std::filesystem::temp_directory_path().string()}},
       "QORA_REDIS_PASSWORD_FILE cannot be read: Is a directory"},
      {"both ways",
       {{"QORA_REDIS_PASSWORD", "one"}, {"QORA_REDIS_PASSWORD_FILE", file("two", "two")}},
       "QORA_REDIS_PASSWORD and QORA_REDIS_PASSWORD_FILE are both set"},
      {"an older rule first",
       {{"QORA_REDIS_PASSWORD_FILE", missing}, {"QORA_METRICS_ADDR", "nowhere"}},
       "QORA_METRICS_ADDR must be host:port"},
  };
  for (const auto& c : cases) {
    const Result<Config> loaded = Load(c.environment.lookup());
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().message(), c.message) << c.name;
  }
}

TEST(AccessLog, OnOffOrEmptyAndNothingElseCheckedLast) {
  const struct {
    std::optional<std::string> value;
    std::optional<bool> accessLog;  // nullopt: refused
  } cases[] = {
      {std::nullopt, false}, {"", false}, {" off ", false}, {"on", true},
      {"\ton\n", true},      {"ON", {}},  {"yes", {}},      {"1", {}},
      {"true", {}},          {"of", {}},  {"on,off", {}},
  };
  for (const auto& c : cases) {
    FakeEnvironment environment;
    if (c.value) {
      environment.set("QORA_ACCESS_LOG", *c.value);
    }
    const Result<Config> loaded = Load(environment.lookup());
    if (c.accessLog) {
      ASSERT_TRUE(loaded.ok()) << *c.value;
      EXPECT_EQ(loaded->AccessLog, *c.accessLog) << c.value.value_or("(unset)");
      continue;
    }
    ASSERT_FALSE(loaded.ok()) << *c.value;
    EXPECT_EQ(loaded.error().message(), "QORA_ACCESS_LOG must be on or off") << *c.value;
    environment.set("QORA_METRICS_ADDR", "nowhere");
    EXPECT_EQ(Load(environment.lookup()).error().message(), "QORA_METRICS_ADDR must be host:port");
  }
}

}  // namespace
}  // namespace qora::config
