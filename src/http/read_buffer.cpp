/*
 * Keeps the unread bytes between begin_ and end_ of one block and makes room behind them for the
 * next read. Consumed space is reclaimed only in prepare(), by sliding or growing, and in
 * shrinkTo(), so views from data() hold until one of these moves the bytes.
 */
#include "http/read_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace qora::http {

namespace {
constexpr std::size_t kInitialCapacity = 4096;
}

void ReadBuffer::consume(std::size_t n) {
  // Only moves the start: a read into room prepared earlier may still be in flight.
  begin_ += n;
}

std::span<char> ReadBuffer::prepare(std::size_t want) {
  if (capacity_ - end_ >= want) {
    return {storage_.get() + end_, capacity_ - end_};
  }
  const std::size_t pending = end_ - begin_;
  if (begin_ > 0 && capacity_ - pending >= want) {
    std::memmove(storage_.get(), storage_.get() + begin_, pending);
  } else {
    std::size_t grown = std::max(capacity_, kInitialCapacity);
    // With 8192 unread bytes filling the block, a want of 4096 and a limit of 12288, doubling
    // gives 16384 and the limit then cuts it to 12288.
    while (grown < pending + want && grown < limit_) {
      grown *= 2;
    }
    grown = std::min(grown, limit_);
    if (grown > capacity_) {
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (pending > 0) {
        std::memcpy(bigger.get(), storage_.get() + begin_, pending);
      }
      storage_ = std::move(bigger);
      capacity_ = grown;
    } else if (begin_ > 0) {
      // Already at the limit: sliding gives less room than wanted, but all there is.
      std::memmove(storage_.get(), storage_.get() + begin_, pending);
    }
  }
  begin_ = 0;
  end_ = pending;
  return {storage_.get() + end_, capacity_ - end_};
}

void ReadBuffer::shrinkTo(std::size_t capacity) {
  const std::size_t pending = size();
  // Unread bytes that would not fit keep the larger block, so none are dropped.
  if (capacity_ <= capacity || pending > capacity) {
    return;
  }
  auto smaller = std::make_unique_for_overwrite<char[]>(capacity);
  if (pending > 0) {
    std::memcpy(smaller.get(), storage_.get() + begin_, pending);
  }
  storage_ = std::move(smaller);
  capacity_ = capacity;
  begin_ = 0;
  end_ = pending;
}

}  // namespace qora::http
