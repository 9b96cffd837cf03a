/*
 * Runs bcrypt on a worker pool and refuses work that is not expected to finish before its
 * request's deadline. hash() and compare() first ask admits(), then give a closure to run(), which
 * queues it in the client's line and times it. The measured time feeds hashNanos_, from which
 * later admissions are estimated. A stored text that is no bcrypt hash is sent to a decoy
 * comparison instead. The bcrypt functions share no state but one scratch buffer per thread.
 */
#include "httpapi/password_hasher.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace qora::httpapi {

namespace {

// Applies to new hashes and the decoy; a comparison follows the cost written in the stored hash.
// The starting value of hashNanos_ belongs to this cost, so change them together.
constexpr int kCost = 10;
constexpr int kLowestNice = 19;

const Error& errHashingSkipped() {
  static const Error error = Error::New("password work skipped: the request ended first");
  return error;
}

const Error& errHashingFailed() {
  static const Error error = Error::New("password hashing failed");
  return error;
}

bool isBcryptAlphabet(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

// crypt_rn's scratch space is large; one per worker thread.
crypt_data& scratch() {
  // make_unique zeroes the structure, as the library expects before its first use. Results point
  // into this buffer, so the next call on the same thread overwrites them.
  thread_local auto data = std::make_unique<crypt_data>();
  return *data;
}

}  // namespace

namespace bcrypt {

bool isHash(std::string_view text) {
  // The length is tested first, so the fixed positions read below exist.
  if (text.size() != 60 || text[0] != '$' || text[1] != '2' || text[3] != '$' || text[6] != '$') {
    return false;
  }
  if (text[2] != 'a' && text[2] != 'b' && text[2] != 'y') {
    return false;
  }
  if (text[4] < '0' || text[4] > '9' || text[5] < '0' || text[5] > '9') {
    return false;
  }
  // The digits '1' and '0' give 1 * 10 + 0 = 10.
  const int cost = (text[4] - '0') * 10 + (text[5] - '0');
  if (cost < 4 || cost > 31) {
    return false;
  }
  return std::all_of(text.begin() + 7, text.end(), isBcryptAlphabet);
}

std::optional<std::string> hash(std::string_view password, int cost) {
  // The library reads the password up to a NUL byte: one inside would hash a prefix.
  if (password.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // A fresh salt makes equal passwords hash differently; without random bytes no hash is made.
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof(salt)) != 1) {
    return std::nullopt;
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), reinterpret_cast<char*>(salt),
                       sizeof(salt), setting, sizeof(setting)) == nullptr) {
    return std::nullopt;
  }
  const std::string phrase(password);
  crypt_data& data = scratch();
  const char* hashed = crypt_rn(phrase.c_str(), setting, &data, sizeof(data));
  // The library may report failure as a string starting with '*', which must not be taken for a
  // hash.
  if (hashed == nullptr || hashed[0] == '*') {
    return std::nullopt;
  }
  return std::string(hashed);
}

// Hashes `password` again with the stored hash as the setting, from which the library takes
// variant, cost and salt. The right password therefore reproduces the whole stored text.
bool matches(std::string_view password, std::string_view stored) {
  if (!isHash(stored) || password.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string phrase(password);
  const std::string setting(stored);
  crypt_data& data = scratch();
  const char* hashed = crypt_rn(phrase.c_str(), setting.c_str(), &data, sizeof(data));
  // The comparison below reads stored.size() bytes of both texts, so the lengths must agree first.
  // A short failure string ends here too.
  if (hashed == nullptr || std::strlen(hashed) != stored.size()) {
    return false;
  }
  // Takes the same time wherever the first difference lies, unlike an ordinary string comparison.
  return CRYPTO_memcmp(hashed, stored.data(), stored.size()) == 0;
}

}  // namespace bcrypt

Task<Result<PasswordHasher::Match>> PasswordHasher::compareWithDecoy(Context& ctx,
                                                                     std::string client,
                                                                     std::string password) {
  // The empty stored text fails bcrypt::isHash(), which makes compare() take the decoy branch.
  Result<Match> compared =
      co_await compare(ctx, std::move(client), std::move(password), std::string());
  co_return compared;
}

bool PasswordHasher::againstDecoy(Decoy& decoy, std::string_view password) {
  // Workers that arrive while the decoy is being made wait for it; afterwards it is only read.
  std::call_once(decoy.made, [&decoy] {
    unsigned char secret[16] = {};
    RAND_bytes(secret, sizeof secret);
    std::string phrase;
    for (const unsigned char byte : secret) {
      // Letters only, because bcrypt::hash() refuses a phrase with a NUL byte inside. A byte of 27
      // gives 27 % 26 = 1, so 'b'.
      phrase.push_back(static_cast<char>('a' + byte % 26));
    }
    decoy.hash = bcrypt::hash(phrase, kCost).value_or(std::string());
  });
  // The result is dropped: the call is made for the time it takes, and even a chance hit must not
  // log anyone in.
  bcrypt::matches(password, decoy.hash);
  return false;
}

// threads_ is at least 1 because expectedWait() divides by it.
PasswordHasher::PasswordHasher(unsigned threads, PasswordHashMetrics metrics)
    : metrics_(metrics), threads_(std::max(threads, 1U)), workers_(threads, kLowestNice) {}

const Error& PasswordHasher::ErrOverloaded() {
  static const Error error = Error::New("password work refused: the workers are swamped");
  return error;
}

std::chrono::nanoseconds PasswordHasher::expectedWait(std::string_view client) const {
  // Until a worker is free (the running work takes up to one hash), then the work ahead,
  // spread over the workers.
  const std::int64_t hash = hashNanos_.load(std::memory_order_relaxed);
  const auto ahead = static_cast<std::int64_t>(workers_.aheadOf(client));
  // With a 60 ms hash, 4 pieces of work ahead and 2 workers, this is 60 + 4 * 60 / 2 = 180 ms.
  return std::chrono::nanoseconds(hash + ahead * hash / static_cast<std::int64_t>(threads_));
}

bool PasswordHasher::admits(const Context& ctx, std::string_view client) const {
  // Started in time is not enough: the work must be done by the deadline.
  const auto hash = std::chrono::nanoseconds(hashNanos_.load(std::memory_order_relaxed));
  // A deadline of time_point::max() means there is none. In the 180 ms example, more than 180 + 60
  // = 240 ms must remain.
  return ctx.deadline() == Context::Clock::time_point::max() ||
         Context::Clock::now() + expectedWait(client) + hash < ctx.deadline();
}

// Yields nullopt when the work never ran. queueLength rises once here and falls once: on the
// worker when the work starts, or after the wait when `started` is still false.
template <class R>
Task<std::optional<R>> PasswordHasher::run(Context& ctx, std::string client,
                                           std::function<R()> work) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point queued = Clock::now();
  // Written by the worker before it resumes us, or never.
  bool started = false;
  metrics_.queueLength.increment();
  std::function<R()> measured = [this, &started, queued, work = std::move(work)] {
    const Clock::time_point begin = Clock::now();
    started = true;
    metrics_.queueLength.decrement();
    metrics_.waitTime.observe(begin - queued);
    R result = work();
    const Clock::duration took = Clock::now() - begin;
    metrics_.hashTime.observe(took);
    // An eighth of the newest, the rest of the average before: a few outliers move it little.
    const std::int64_t before = hashNanos_.load(std::memory_order_relaxed);
    // From an average of 60 ms, a hash that took 100 ms moves it to 60 + 40 / 8 = 65 ms.
    hashNanos_.store(before + (std::chrono::nanoseconds(took).count() - before) / 8,
                     std::memory_order_relaxed);
    return result;
  };
  std::optional<R> done = co_await workers_.run<R>(ctx, std::move(client), std::move(measured));
  if (!started) {
    metrics_.queueLength.decrement();  // skipped: the request ended first
  }
  co_return done;
}

Task<Result<std::string>> PasswordHasher::hash(Context& ctx, std::string client,
                                               std::string password) {
  // Asked before anything is queued, so a refusal costs no worker time, and before `client` is
  // moved away.
  if (!admits(ctx, client)) {
    co_return ErrOverloaded();
  }
  std::function<std::optional<std::string>()> work = [password = std::move(password)] {
    return bcrypt::hash(password, kCost);
  };
  // The outer optional is empty when the work never started, the inner one when bcrypt::hash()
  // failed; each becomes its own error.
  const std::optional<std::optional<std::string>> done =
      co_await run<std::optional<std::string>>(ctx, std::move(client), std::move(work));
  if (!done) {
    co_return errHashingSkipped();
  }
  if (!*done) {
    co_return errHashingFailed();
  }
  co_return **done;
}

Task<Result<PasswordHasher::Match>> PasswordHasher::compare(Context& ctx, std::string client,
                                                            std::string password,
                                                            std::string stored) {
  if (!admits(ctx, client)) {
    co_return ErrOverloaded();
  }
  // The closure owns both strings and a share of the decoy, so the worker does not rely on this
  // object to keep the decoy alive.
  std::function<bool()> work = [password = std::move(password), stored = std::move(stored),
                                decoy = decoy_] {
    return bcrypt::isHash(stored) ? bcrypt::matches(password, stored)
                                  : againstDecoy(*decoy, password);
  };
  const std::optional<bool> done = co_await run<bool>(ctx, std::move(client), std::move(work));
  if (!done) {
    co_return errHashingSkipped();
  }
  co_return *done ? Match::kYes : Match::kNo;
}

}  // namespace qora::httpapi
