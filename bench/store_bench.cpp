// The store's half of an account overview request: the session lookup with the account
// overview, as GET /v1/me asks for them. Configured like the server: QORA_DATABASE_URL,
// QORA_REDIS_ADDR and QORA_REDIS_PASSWORD.
//
// usage: qora-store-bench describe SESSION_TOKEN
//   prints what one sequence touches, for baselines that replay it: "session_key <key>",
//   "account_id <id>", then "statement <sql>" for each statement in the order it runs
// usage: qora-store-bench run SESSION_TOKEN SECONDS CONCURRENCY
//   runs CONCURRENCY sequences at a time, spread over one loop per core, and prints
//   "sequences_per_second <rate> failed <n>"

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/loop.hpp"
#include "platform/dependencies.hpp"
#include "platform/session_key.hpp"
#include "platform/statements.hpp"

namespace {

using namespace qora;
using Clock = std::chrono::steady_clock;

constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kSequenceDeadline = std::chrono::seconds(5);

// What the workers share: the counters and the first failure, kept for the report.
struct Tally {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> failed{0};
  std::mutex firstErrorMutex;
  std::string firstError;

  void fail(const Error& error) {
    failed.fetch_add(1, std::memory_order_relaxed);
    const std::scoped_lock lock(firstErrorMutex);
    if (firstError.empty()) {
      firstError = error.message();
    }
  }
};

Task<void> runSequences(Loop& loop, platform::Dependencies& store, const std::string& token,
                        Tally& tally, std::latch& finished) {
  Context root(loop.wheel());
  while (!tally.stop.load(std::memory_order_relaxed)) {
    Context ctx(root, Clock::now() + kSequenceDeadline);
    const httpapi::SessionRead<domain::AccountOverview> read =
        co_await store.OverviewBySession(ctx, token);
    if (!read.account || !read.data) {
      tally.fail(read.account ? read.data.error() : read.account.error());
      continue;
    }
    tally.completed.fetch_add(1, std::memory_order_relaxed);
  }
  finished.count_down();
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// What one sequence runs on PostgreSQL, in order: the session's account, then the overview.
constexpr std::array<const pg::Statement*, 3> kSequenceStatements{
    &platform::statements::kSessionAccount, &platform::statements::kOverviewAccount,
    &platform::statements::kOverviewSubscription};

int describe(LoopGroup& loops, platform::Dependencies& store, const std::string& token) {
  std::promise<Result<domain::Account>> found;
  Loop& loop = loops[0];
  asio::co_spawn(
      loop.io(),
      [&]() -> Task<void> {
        Context root(loop.wheel());
        Context ctx(root, Clock::now() + kSequenceDeadline);
        found.set_value(co_await store.AccountBySession(ctx, token));
      },
      asio::detached);
  const Result<domain::Account> account = found.get_future().get();
  if (!account) {
    std::fprintf(stderr, "store-bench: session lookup: %s\n", account.error().message().c_str());
    return EXIT_FAILURE;
  }
  std::printf("session_key %s\naccount_id %s\n", platform::sessionKey(token).c_str(),
              account->ID.c_str());
  for (const pg::Statement* statement : kSequenceStatements) {
    std::printf("statement %.*s\n", static_cast<int>(statement->sql.size()), statement->sql.data());
  }
  return EXIT_SUCCESS;
}

int run(LoopGroup& loops, platform::Dependencies& store, const std::string& token, double seconds,
        unsigned concurrency) {
  Tally tally;
  std::latch finished(concurrency);
  for (unsigned i = 0; i < concurrency; ++i) {
    Loop& loop = loops[i % loops.size()];
    asio::co_spawn(loop.io(), runSequences(loop, store, token, tally, finished), asio::detached);
  }
  // The pools open their connections during the warm-up; only the steady state is counted.
  std::this_thread::sleep_for(kWarmUp);
  const std::uint64_t before = tally.completed.load();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t after = tally.completed.load();
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  tally.stop = true;
  finished.wait();

  if (!tally.firstError.empty()) {
    std::fprintf(stderr, "store-bench: first failure: %s\n", tally.firstError.c_str());
  }
  std::printf("sequences_per_second %.1f failed %llu\n",
              static_cast<double>(after - before) / elapsed.count(),
              static_cast<unsigned long long>(tally.failed.load()));
  return after == before ? EXIT_FAILURE : EXIT_SUCCESS;
}

template <class T>
bool parseNumber(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc >= 2 ? argv[1] : "";
  double seconds = 0;
  unsigned concurrency = 0;
  const bool describing = command == "describe" && argc == 3;
  const bool running = command == "run" && argc == 5 && parseNumber(argv[3], seconds) &&
                       seconds > 0 && parseNumber(argv[4], concurrency) && concurrency > 0;
  if (!describing && !running) {
    std::fprintf(stderr,
                 "usage: qora-store-bench describe SESSION_TOKEN\n"
                 "       qora-store-bench run SESSION_TOKEN SECONDS CONCURRENCY\n");
    return EXIT_FAILURE;
  }
  const std::string token = argv[2];

  LoopGroup loops(LoopGroup::defaultSize());
  Result<std::unique_ptr<platform::Dependencies>> connected = platform::Dependencies::Connect(
      loops, environment("QORA_DATABASE_URL"), environment("QORA_REDIS_ADDR"),
      environment("QORA_REDIS_PASSWORD"));
  if (!connected) {
    std::fprintf(stderr, "store-bench: %s\n", connected.error().message().c_str());
    return EXIT_FAILURE;
  }
  platform::Dependencies& store = **connected;
  loops.start();
  const int status =
      describing ? describe(loops, store, token) : run(loops, store, token, seconds, concurrency);
  store.Close();
  loops.stop();
  loops.join();
  return status;
}
