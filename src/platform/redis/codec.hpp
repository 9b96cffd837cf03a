#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/redis/errors.hpp"
#include "platform/redis/reply.hpp"

struct redisReader;

namespace qora::redis {

// Appends one command to `out` as an array of bulk strings. Arguments are binary-safe.
void appendCommand(std::string& out, std::span<const std::string_view> args);

// Turns the bytes read from a connection into replies; a reply may arrive in any number of reads.
class ReplyReader {
 public:
  ReplyReader();

  void feed(const char* data, std::size_t size);

  // The next complete reply, or nothing while more bytes are needed. A reply that the server sent
  // as an error becomes an Error with its text, a nil reply ErrNil(). Malformed input gives an
  // error and leaves the reader broken(): the stream can no longer be trusted.
  std::optional<Result<Reply>> next();
  bool broken() const { return broken_; }

 private:
  struct Free {
    void operator()(redisReader* reader) const;
  };

  std::unique_ptr<redisReader, Free> reader_;
  bool broken_ = false;
};

}  // namespace qora::redis
