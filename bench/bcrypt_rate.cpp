// Counts bcrypt ($2a$, cost 10) password checks per second with one thread per available core,
// the most logins per second the machine could ever answer.
//
// usage: qora-bcrypt-rate SECONDS
// prints: hashes_per_second <rate> threads <n>

#include <crypt.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The same kind of stored hash a login compares against.
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr unsigned long kCost = 10;

unsigned availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) {
    return std::max(1U, std::thread::hardware_concurrency());
  }
  return static_cast<unsigned>(CPU_COUNT(&set));
}

bool makeSetting(char (&setting)[CRYPT_GENSALT_OUTPUT_SIZE]) {
  constexpr char kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return crypt_gensalt_rn("$2a$", kCost, kSalt, sizeof(kSalt), setting, sizeof(setting)) != nullptr;
}

// Hashes until `stop` and adds the number of completed hashes to `total`.
void hashUntilStopped(const char* setting, const std::atomic<bool>& stop,
                      std::atomic<std::uint64_t>& total, std::atomic<bool>& failed) {
  const std::string phrase(kPassword);
  const auto scratch = std::make_unique<crypt_data>();
  std::uint64_t count = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    const char* hashed = crypt_rn(phrase.c_str(), setting, scratch.get(), sizeof(crypt_data));
    if (hashed == nullptr || hashed[0] == '*') {
      failed = true;
      break;
    }
    ++count;
  }
  total += count;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  if (argc != 2 ||
      std::from_chars(argv[1], argv[1] + std::string_view(argv[1]).size(), seconds).ec !=
          std::errc() ||
      seconds <= 0) {
    std::fprintf(stderr, "usage: qora-bcrypt-rate SECONDS\n");
    return EXIT_FAILURE;
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!makeSetting(setting)) {
    std::fprintf(stderr, "bcrypt-rate: the library refused a $2a$ setting\n");
    return EXIT_FAILURE;
  }

  const unsigned threads = availableCores();
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> total{0};
  const Clock::time_point start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < threads; ++i) {
      workers.emplace_back(hashUntilStopped, setting, std::cref(stop), std::ref(total),
                           std::ref(failed));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
  }
  // Hashes finished after the stop count too, so the time runs until the last one ended.
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  if (failed) {
    std::fprintf(stderr, "bcrypt-rate: hashing failed\n");
    return EXIT_FAILURE;
  }
  std::printf("hashes_per_second %.1f threads %u\n", static_cast<double>(total) / elapsed.count(),
              threads);
  return EXIT_SUCCESS;
}
