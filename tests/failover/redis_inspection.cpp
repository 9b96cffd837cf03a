/*
 * Short-lived connections ask a Sentinel for the master, while a CommandLog keeps one connection
 * in MONITOR mode for its whole life. Its constructor starts the stream, and takeLines sends a
 * marker over a second connection, then reads the stream until the marker appears. Failed
 * connections come back as null, so callers test them before use.
 */
#include "failover/redis_inspection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace qora::support {

namespace {

using Reply = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

// The result is null when the connection fails, so callers check it before reading its type.
template <class... Args>
Reply command(redisContext* context, const char* format, Args... args) {
  return Reply(static_cast<redisReply*>(redisCommand(context, format, args...)), &freeReplyObject);
}

}  // namespace

RedisConnection connectRedis(const std::string& address, const std::string& password) {
  const std::string host = address.substr(0, address.rfind(':'));
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  const timeval timeout{1, 0};
  RedisConnection context(redisConnectWithTimeout(host.c_str(), port, timeout), &redisFree);
  if (!context || context->err != 0) {
    return {nullptr, &redisFree};
  }
  // The timeout given above covers only connecting; this one bounds the later reads and writes,
  // including the wait for the next MONITOR line.
  redisSetTimeout(context.get(), timeout);
  if (!password.empty()) {
    const Reply authenticated = command(context.get(), "AUTH %s", password.c_str());
    if (!authenticated || authenticated->type == REDIS_REPLY_ERROR) {
      return {nullptr, &redisFree};
    }
  }
  return context;
}

std::string masterNamedBy(const std::string& address, const std::string& password) {
  const RedisConnection context = connectRedis(address, password);
  if (!context) {
    return {};
  }
  const Reply reply = command(context.get(), "SENTINEL get-master-addr-by-name qora");
  // A Sentinel that does not know the name answers nil, not an array, and that also yields "".
  if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
    return {};
  }
  return std::string(reply->element[0]->str) + ":" + reply->element[1]->str;
}

CommandLog::CommandLog(const std::string& address, const std::string& password)
    : address_(address), password_(password), monitor_(connectRedis(address, password)) {
  EXPECT_TRUE(monitor_) << "no connection to " << address;
  if (monitor_) {
    const Reply started = command(monitor_.get(), "MONITOR");
    EXPECT_TRUE(started && started->type == REDIS_REPLY_STATUS) << "MONITOR refused";
  }
}

std::vector<std::string> CommandLog::takeLines() {
  static std::atomic<int> counter{0};
  const std::string marker =
      "log-marker-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
      "-" + std::to_string(++counter);
  std::vector<std::string> lines;
  const RedisConnection sender = connectRedis(address_, password_);
  if (!monitor_ || !sender) {
    ADD_FAILURE() << "no connection to " << address_;
    return lines;
  }
  command(sender.get(), "ECHO %s", marker.c_str());
  while (true) {
    void* raw = nullptr;
    if (redisGetReply(monitor_.get(), &raw) != REDIS_OK) {
      ADD_FAILURE() << "MONITOR stopped before the marker: " << monitor_->errstr;
      return lines;
    }
    const Reply line(static_cast<redisReply*>(raw), &freeReplyObject);
    const std::string text(line->str, line->len);
    // The quotes make the whole argument match, so a marker ending in -1 is not found in one
    // ending in -12. The marker's own line is left out of the result.
    if (text.find("\"" + marker + "\"") != std::string::npos) {
      return lines;
    }
    lines.push_back(text);
  }
}

}  // namespace qora::support
