#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/worker_pool.hpp"
#include "httpapi/api_metrics.hpp"

namespace qora::httpapi {

// bcrypt ("$2a$", cost 10) on worker threads, so that logins never stall an event loop. Work
// waits in a line per client (the address the request came from): the workers serve the
// lines in turn, so that a client that floods the workers waits behind itself, not others.
class PasswordHasher {
 public:
  enum class Match : std::uint8_t { kYes, kNo };

  explicit PasswordHasher(unsigned threads, PasswordHashMetrics metrics = {});

  // Work refused at once because the line before it would not be through by the request's
  // deadline: the workers are swamped.
  static const Error& ErrOverloaded();
  // How long new work of `client` would wait now: the work the workers would take before it,
  // at their recent pace.
  std::chrono::nanoseconds expectedWait(std::string_view client) const;

  // A fresh-salted hash of `password`. Fails when the request ended before the work started or
  // the library refused.
  Task<Result<std::string>> hash(Context& ctx, std::string client, std::string password);
  // Whether `password` matches `stored`. A stored text that is not a bcrypt hash never matches
  // (and is not handed to the library, which compares against the decoy instead). Fails when
  // the request ended before the work started.
  Task<Result<Match>> compare(Context& ctx, std::string client, std::string password,
                              std::string stored);
  // The comparison of a login that has no hash to compare with (no such account): against a
  // decoy of the real cost, never a match, so that it takes as long as a wrong password.
  Task<Result<Match>> compareWithDecoy(Context& ctx, std::string client, std::string password);

 private:
  // Made by the first comparison that needs it, on a worker.
  struct Decoy {
    std::once_flag made;
    std::string hash;
  };

  // On a worker: compares with the decoy, never a match. Returns false.
  static bool againstDecoy(Decoy& decoy, std::string_view password);
  // Whether work of `client` asked for now would be done before `ctx`'s deadline.
  bool admits(const Context& ctx, std::string_view client) const;
  // Runs `work` on a worker in `client`'s line, counting its wait and its time.
  template <class R>
  Task<std::optional<R>> run(Context& ctx, std::string client, std::function<R()> work);

  const PasswordHashMetrics metrics_;  // before workers_: they use it until they end
  const std::shared_ptr<Decoy> decoy_ = std::make_shared<Decoy>();
  const unsigned threads_;
  // A moving average of one hash's time, in nanoseconds; a cost-10 hash's until measured.
  std::atomic<std::int64_t> hashNanos_{60'000'000};
  WorkerPool workers_;
};

// The pure parts, for the workers and for tests.
namespace bcrypt {
// "$2a$", "$2b$" or "$2y$", two cost digits 04..31, "$", 53 characters of bcrypt's alphabet.
bool isHash(std::string_view text);
std::optional<std::string> hash(std::string_view password, int cost);
bool matches(std::string_view password, std::string_view stored);
}  // namespace bcrypt

}  // namespace qora::httpapi
