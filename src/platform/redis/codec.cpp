/*
 * Writes commands in the Redis wire format and parses the bytes that come back, with hiredis doing
 * the parsing. A caller feeds each chunk to the reader, then calls next(), which takes one reply
 * at a time. Replies are copied into the client's own type, so nothing from hiredis outlives the
 * call.
 */
#include "platform/redis/codec.hpp"

#include <hiredis/hiredis.h>

#include <charconv>
#include <new>

namespace qora::redis {

namespace {

void appendHeader(std::string& out, char type, std::size_t count) {
  // A 64-bit count has at most 20 digits, so the conversion cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), count).ptr;
  out.push_back(type);
  out.append(digits, end);
  out.append("\r\n");
}

Reply convert(const redisReply& raw) {
  Reply reply;
  switch (raw.type) {
    case REDIS_REPLY_STATUS:
      reply.kind = Reply::Kind::kStatus;
      reply.text.assign(raw.str, raw.len);
      break;
    case REDIS_REPLY_STRING:
      reply.kind = Reply::Kind::kString;
      reply.text.assign(raw.str, raw.len);
      break;
    case REDIS_REPLY_ERROR:
      reply.kind = Reply::Kind::kError;
      reply.text.assign(raw.str, raw.len);
      break;
    case REDIS_REPLY_INTEGER:
      reply.kind = Reply::Kind::kInteger;
      reply.integer = raw.integer;
      break;
    case REDIS_REPLY_ARRAY:
      reply.kind = Reply::Kind::kArray;
      reply.elements.reserve(raw.elements);
      for (std::size_t i = 0; i < raw.elements; ++i) {
        // Errors and nils inside an array stay as elements with their kind; only at the top level
        // does next() turn them into an Error.
        reply.elements.push_back(convert(*raw.element[i]));
      }
      break;
    default:
      // A nested nil lands here, and so does a reply type that has no case above.
      reply.kind = Reply::Kind::kNil;
      break;
  }
  return reply;
}

struct FreeReply {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

}  // namespace

// Lengths go before the data, so arguments may hold any bytes. For "get" and "k" the lines are *2,
// $3, get, $1, k, each ended by CRLF. Because it appends, several commands can share one buffer.
void appendCommand(std::string& out, std::span<const std::string_view> args) {
  appendHeader(out, '*', args.size());
  for (const std::string_view arg : args) {
    appendHeader(out, '$', arg.size());
    out.append(arg);
    out.append("\r\n");
  }
}

void ReplyReader::Free::operator()(redisReader* reader) const {
  redisReaderFree(reader);
}

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {
  if (!reader_) {
    throw std::bad_alloc();
  }
}

void ReplyReader::feed(const char* data, std::size_t size) {
  if (!broken_ && redisReaderFeed(reader_.get(), data, size) != REDIS_OK) {
    // The failure is not reported here; the next call of next() returns it.
    broken_ = true;
  }
}

std::optional<Result<Reply>> ReplyReader::next() {
  if (broken_) {
    return Error::New("redis: protocol error: the reply stream is broken");
  }
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
    broken_ = true;
    return Error::New(std::string("redis: protocol error: ") + reader_->errstr);
  }
  // Success without a reply means that the bytes so far end in the middle of one.
  if (raw == nullptr) {
    return std::nullopt;
  }
  const std::unique_ptr<redisReply, FreeReply> reply(static_cast<redisReply*>(raw));
  switch (reply->type) {
    case REDIS_REPLY_NIL:
      return ErrNil();
    case REDIS_REPLY_ERROR:
      return Error::New(std::string(reply->str, reply->len));
    default:
      return convert(*reply);
  }
}

}  // namespace qora::redis
