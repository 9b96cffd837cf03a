#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace qora::http {

// The bytes read from a connection and not yet consumed, in one contiguous block that grows
// on demand up to a limit. Room handed out by prepare() stays where it is until the next
// prepare(), whatever is consumed meanwhile, so one reader may consume while a socket read into
// that room is still pending.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t limit) : limit_(limit) {}

  std::string_view data() const { return {storage_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  std::size_t size() const { return end_ - begin_; }
  void consume(std::size_t n);

  // Room for at least `want` more bytes (less when the limit stops growth; empty when full).
  std::span<char> prepare(std::size_t want);
  void commit(std::size_t n) { end_ += n; }

  std::size_t capacity() const { return capacity_; }
  // Shrinks the memory back when it grew large; not while a read into prepared room is pending.
  void shrinkTo(std::size_t capacity);

 private:
  std::unique_ptr<char[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t limit_;
};

}  // namespace qora::http
