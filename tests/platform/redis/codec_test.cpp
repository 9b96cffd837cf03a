/*
 * Checks both directions of the wire codec, then the address parser. Commands are built with
 * appendCommand and compared with literal bytes and with the output of hiredis, so an error shared
 * by code and expectation would still show. Complete single replies go through decode, which feeds
 * a fresh ReplyReader and expects nothing after the first reply. The split, pipelined and
 * malformed cases drive a reader by hand: feed bytes, then call next until it comes back empty.
 */
#include "platform/redis/codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>
#include <vector>

#include "platform/redis/address.hpp"

namespace qora::redis {
namespace {

using Kind = Reply::Kind;

std::string format(const std::vector<std::string>& args) {
  // The views borrow the bytes of args, which belongs to the caller and outlives this call.
  const std::vector<std::string_view> views(args.begin(), args.end());
  std::string out;
  appendCommand(out, views);
  return out;
}

// The library's own formatter, as the reference for the wire form.
std::string referenceFormat(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& arg : args) {
    // A pointer alone would end at the first zero byte, so the length travels beside it.
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  // The library allocates the buffer and returns its length. The copy below goes by that length
  // because arguments may hold zero bytes, and the buffer goes back through the library's own
  // release call.
  const int size = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()), argv.data(),
                                          lengths.data());
  std::string out(formatted, static_cast<std::size_t>(size));
  redisFreeCommand(formatted);
  return out;
}

TEST(FormatCommand, WritesAnArrayOfBulkStrings) {
  // Five arguments give *5, and each $ line counts bytes: 2592000 has seven digits, hence $7.
  EXPECT_EQ(format({"set", "k", "v", "ex", "2592000"}),
            "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n$7\r\n2592000\r\n");
}

TEST(FormatCommand, MatchesTheReferenceFormatterForAnyBytes) {
  // These inputs strain the length prefixes: an empty argument, a zero byte (the explicit 3 keeps
  // the literal from ending at it), text that looks like protocol, a six-digit length, twelve
  // arguments for a two-digit count, and bytes beyond ASCII, where the last word is five bytes
  // long but four characters.
  const std::vector<std::vector<std::string>> cases{
      {"ping"},
      {"get", ""},
      {"set", std::string("a\0b", 3), std::string("\r\n$3\r\n*1\r\n")},
      {"set", "key", std::string(100000, 'x')},
      {"mset", "k1", "v1", "k2", "v2", "k3", "v3", "k4", "v4", "k5", "v5", "k6"},
      {"set", "\xff\xfe", "caf\xc3\xa9"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(format(args), referenceFormat(args)) << "first argument: " << args[0];
  }
}

TEST(FormatCommand, AppendsAfterWhatIsThere) {
  std::string out;
  const std::array<std::string_view, 1> ping{"ping"};
  appendCommand(out, ping);
  // The second call must extend the buffer, not replace it; this is what lets several commands
  // share one write.
  appendCommand(out, ping);
  EXPECT_EQ(out, "*1\r\n$4\r\nping\r\n*1\r\n$4\r\nping\r\n");
}

// Feeds `bytes` in one piece and returns the one reply they hold.
Result<Reply> decode(std::string_view bytes) {
  ReplyReader reader;
  reader.feed(bytes.data(), bytes.size());
  // An empty optional means that more bytes are needed, while a decoded reply or an error fills
  // it. The early return below keeps callers from reading a reply that is not there.
  auto reply = reader.next();
  if (!reply) {
    ADD_FAILURE() << "incomplete reply: " << bytes;
    return Error::New("incomplete");
  }
  // A second reply in the same bytes would be lost without notice, so the reader must have nothing
  // more to give.
  EXPECT_FALSE(reader.next().has_value()) << "bytes left over: " << bytes;
  return std::move(*reply);
}

TEST(ReplyReader, DecodesScalarReplies) {
  struct Case {
    std::string bytes;
    Kind kind;
    std::string text;
    std::int64_t integer;
  };
  // The fourth case holds a zero byte and a line break inside its text: 4 bytes of header, 5 of
  // payload and 2 of ending make 11. It passes only if the reader goes by the announced length.
  // Fields that a kind does not use are expected to keep their defaults.
  const std::vector<Case> cases{
      {"+OK\r\n", Kind::kStatus, "OK", 0},
      {"$3\r\nfoo\r\n", Kind::kString, "foo", 0},
      {"$0\r\n\r\n", Kind::kString, "", 0},
      {std::string("$5\r\na\0\r\nb\r\n", 11), Kind::kString, std::string("a\0\r\nb", 5), 0},
      {":2592000\r\n", Kind::kInteger, "", 2592000},
      {":-2\r\n", Kind::kInteger, "", -2},
  };
  for (const auto& c : cases) {
    const auto reply = decode(c.bytes);
    ASSERT_TRUE(reply.ok()) << c.bytes;
    EXPECT_EQ(reply->kind, c.kind) << c.bytes;
    EXPECT_EQ(reply->text, c.text) << c.bytes;
    EXPECT_EQ(reply->integer, c.integer) << c.bytes;
  }
}

TEST(ReplyReader, NilRepliesAreTheNilError) {
  // RESP2 has two null forms, the null string and the null array, and both must come out as the
  // same error.
  for (const std::string_view bytes : {"$-1\r\n", "*-1\r\n"}) {
    const auto reply = decode(bytes);
    EXPECT_EQ(reply.error(), ErrNil()) << bytes;
    EXPECT_EQ(reply.error().message(), "redis: nil");
  }
}

TEST(ReplyReader, ErrorRepliesCarryTheServersText) {
  const auto reply = decode("-WRONGPASS invalid username-password pair or user is disabled.\r\n");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(),
            "WRONGPASS invalid username-password pair or user is disabled.");
  // A missing value and a refusal by the server must stay distinguishable to callers that compare
  // with ErrNil.
  EXPECT_NE(reply.error(), ErrNil());
}

TEST(ReplyReader, ArraysKeepNilAndErrorElements) {
  // At top level a nil or an error turns the whole result into an error; inside an array it stays
  // an element, so the outer reply is still ok and its neighbours can be read.
  const auto reply = decode("*4\r\n$1\r\na\r\n$-1\r\n-ERR no\r\n*2\r\n:1\r\n+x\r\n");
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->kind, Kind::kArray);
  ASSERT_EQ(reply->elements.size(), 4u);
  EXPECT_EQ(reply->elements[0].kind, Kind::kString);
  EXPECT_EQ(reply->elements[0].text, "a");
  EXPECT_EQ(reply->elements[1].kind, Kind::kNil);
  EXPECT_EQ(reply->elements[2].kind, Kind::kError);
  EXPECT_EQ(reply->elements[2].text, "ERR no");
  ASSERT_EQ(reply->elements[3].elements.size(), 2u);
  EXPECT_EQ(reply->elements[3].elements[0].integer, 1);
  EXPECT_EQ(reply->elements[3].elements[1].kind, Kind::kStatus);
}

TEST(ReplyReader, RepliesSplitAcrossReadsAndSharingOne) {
  // Four replies in a row: a string, an array with a nil inside, an error and a status.
  const std::string stream = "$11\r\nhello world\r\n*2\r\n:7\r\n$-1\r\n-ERR late\r\n+PONG\r\n";
  ReplyReader reader;
  std::vector<Result<Reply>> replies;
  // One byte per read: every split point inside a reply must wait for the rest.
  for (const char byte : stream) {
    reader.feed(&byte, 1);
    for (auto reply = reader.next(); reply; reply = reader.next()) {
      replies.push_back(std::move(*reply));
    }
  }
  // The indexing below relies on this count, so a mismatch has to stop the test here.
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0]->text, "hello world");
  EXPECT_EQ(replies[1]->elements[0].integer, 7);
  EXPECT_EQ(replies[1]->elements[1].kind, Kind::kNil);
  EXPECT_EQ(replies[2].error().message(), "ERR late");
  EXPECT_EQ(replies[3]->text, "PONG");

  // All at once: the replies come out one by one.
  ReplyReader whole;
  whole.feed(stream.data(), stream.size());
  int count = 0;
  while (whole.next()) {
    ++count;
  }
  EXPECT_EQ(count, 4);
}

TEST(ReplyReader, MalformedInputBreaksTheReader) {
  ReplyReader reader;
  const std::string_view bytes = "?what\r\n";
  reader.feed(bytes.data(), bytes.size());
  const auto reply = reader.next();
  // A protocol error fills the optional, unlike an incomplete reply, so a caller does not wait for
  // bytes that cannot help.
  ASSERT_TRUE(reply.has_value());
  EXPECT_THAT(reply->error().message(), ::testing::StartsWith("redis: protocol error"));
  EXPECT_TRUE(reader.broken());
  // Nothing after it can be trusted.
  reader.feed("+OK\r\n", 5);
  // These bytes are a valid reply on their own, yet the reader still reports an error: being
  // broken is permanent, because the start of the next reply is unknown.
  const auto after = reader.next();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->ok());
}

TEST(ParseAddress, SplitsHostAndPort) {
  struct Case {
    std::string_view text;
    std::string host;
    std::uint16_t port;
  };
  // Brackets mark where an IPv6 host ends and are not part of the host returned.
  for (const Case& c :
       {Case{"127.0.0.1:6379", "127.0.0.1", 6379}, Case{"localhost:56379", "localhost", 56379},
        Case{"[::1]:6380", "::1", 6380}}) {
    const auto address = parseAddress(c.text);
    ASSERT_TRUE(address.ok()) << c.text << ": " << address.error().message();
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

TEST(ParseAddress, RejectsMalformedAddresses) {
  // In order: no port, empty port, empty host, port zero, one above the 16-bit maximum of 65535, a
  // trailing letter, and an IPv6 host without brackets, where the port's colon cannot be told from
  // the host's.
  for (const std::string_view text :
       {"localhost", "localhost:", ":6379", "host:0", "host:65536", "host:63x", "::1:6379"}) {
    const auto address = parseAddress(text);
    ASSERT_FALSE(address.ok()) << text;
    EXPECT_THAT(address.error().message(), ::testing::StartsWith("redis: invalid address"));
  }
}

}  // namespace
}  // namespace qora::redis
