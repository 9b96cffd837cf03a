#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/loop.hpp"
#include "platform/redis/client.hpp"

namespace qora::redis::support {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// Runs one command on `loop` with a context that ends after `timeout`, and waits for its result.
Result<Reply> call(Loop& loop, Client& client, Args args,
                   std::chrono::milliseconds timeout = 5000ms);

// Runs all `commands` at once on `loop`, each with its own context, and waits for every result.
std::vector<Result<Reply>> callAll(Loop& loop, Client& client, std::vector<Args> commands,
                                   std::chrono::milliseconds timeout = 5000ms);

// One command started on `loop`; its result is awaited later.
class Pending {
 public:
  Pending(Loop& loop, Client& client, Args args, std::chrono::milliseconds timeout = 5000ms);
  // Waits for the result.
  Result<Reply> get();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qora::redis::support
