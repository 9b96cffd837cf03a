#include "http/read_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qora::http {
namespace {

void put(std::span<char> room, std::string_view bytes) {
  ASSERT_GE(room.size(), bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
}

// A socket read into prepared room can finish after the reader has consumed everything before
// it: the bytes must land where the buffer then says they are.
TEST(ReadBuffer, ConsumingDuringAPendingReadKeepsThePreparedRoomInPlace) {
  ReadBuffer buffer(1 << 16);
  const std::span<char> first = buffer.prepare(4096);
  put(first, "header");
  buffer.commit(6);

  const std::span<char> pending = buffer.prepare(4096);
  buffer.consume(buffer.size());  // the reader takes what is there
  put(pending, "body bytes");     // the read completes afterwards
  buffer.commit(10);
  EXPECT_EQ(buffer.data(), "body bytes");
}

TEST(ReadBuffer, GrowsToTheLimitAndKeepsUnconsumedBytesInOrder) {
  ReadBuffer buffer(10000);
  std::string written;
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::span<char> room = buffer.prepare(4096);
    ASSERT_FALSE(room.empty());
    const std::string piece(std::min<std::size_t>(room.size(), 3000), c);
    put(room, piece);
    buffer.commit(piece.size());
    written += piece;
    ASSERT_EQ(buffer.data(), written);
    if (buffer.size() == 10000) {
      break;
    }
    buffer.consume(1000);
    written.erase(0, 1000);
  }
  EXPECT_EQ(buffer.size(), 10000U);
  EXPECT_TRUE(buffer.prepare(1).empty());
}

}  // namespace
}  // namespace qora::http
