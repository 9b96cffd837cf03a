#include "platform/login_counters.hpp"

#include <array>
#include <string>

#include "platform/session_key.hpp"

namespace qora::platform {

namespace {

// KEYS: address[, account, pair]. ARGV: the address rule's count and window, the pair rule's,
// the account rule's free failures and first wait, the longest wait, the account memory.
// Replies {0, 0} when counted, or {rule, seconds to wait}: 1 address, 2 account, 3 pair.
constexpr std::string_view kAdmit = R"lua(
local function left(key)
  return math.max(redis.call('TTL', key), 1)
end
if tonumber(redis.call('GET', KEYS[1]) or '0') >= tonumber(ARGV[1]) then
  return {1, left(KEYS[1])}
end
if #KEYS == 3 then
  local time = redis.call('TIME')
  local now = tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
  local account = redis.call('HMGET', KEYS[2], 'failures', 'last')
  local failures = tonumber(account[1] or '0')
  local free = tonumber(ARGV[5])
  if failures >= free then
    local wait = math.min(tonumber(ARGV[6]) * 2 ^ (failures - free), tonumber(ARGV[7]))
    local remaining = tonumber(account[2] or '0') + wait * 1000 - now
    if remaining > 0 then
      return {2, math.ceil(remaining / 1000)}
    end
  end
  if tonumber(redis.call('GET', KEYS[3]) or '0') >= tonumber(ARGV[3]) then
    return {3, left(KEYS[3])}
  end
  redis.call('HINCRBY', KEYS[2], 'failures', 1)
  redis.call('HSET', KEYS[2], 'last', now)
  redis.call('EXPIRE', KEYS[2], ARGV[8])
  redis.call('INCR', KEYS[3])
  redis.call('EXPIRE', KEYS[3], ARGV[4], 'NX')
end
redis.call('INCR', KEYS[1])
redis.call('EXPIRE', KEYS[1], ARGV[2], 'NX')
return {0, 0}
)lua";

// KEYS: account, pair. ARGV: "success" or "void". Takes back the failure admit counted; a
// success also clears the pair's failures.
constexpr std::string_view kSettle = R"lua(
if tonumber(redis.call('HGET', KEYS[1], 'failures') or '0') > 0 then
  redis.call('HINCRBY', KEYS[1], 'failures', -1)
end
if ARGV[1] == 'success' then
  redis.call('DEL', KEYS[2])
elseif tonumber(redis.call('GET', KEYS[2]) or '0') > 0 then
  redis.call('DECR', KEYS[2])
end
return 0
)lua";

struct Keys {
  std::string address;
  std::string account;
  std::string pair;
};

Keys keysOf(httpapi::ThrottleCounters::Attempt attempt) {
  Keys keys;
  keys.address = "qora:throttle:address:" + std::string(attempt.address);
  if (!attempt.email.empty()) {
    const std::string email = sha256Hex(attempt.email);
    keys.account = "qora:throttle:account:" + email;
    keys.pair = "qora:throttle:pair:" + email + ":" + std::string(attempt.address);
  }
  return keys;
}

std::string seconds(std::chrono::seconds value) {
  return std::to_string(value.count());
}

}  // namespace

// The client repeats a command after a network failure: a repeated admit counts an attempt
// twice, which errs on the side of the limit.
Task<Result<httpapi::ThrottleCounters::Verdict>> LoginCounters::admit(
    Context& ctx, Attempt attempt, const httpapi::ThrottleLimits& limits) {
  const Keys keys = keysOf(attempt);
  const std::string arguments[] = {
      std::to_string(limits.perAddress.count), seconds(limits.perAddress.window),
      std::to_string(limits.perPair.count),    seconds(limits.perPair.window),
      std::to_string(limits.perAccount.count), seconds(limits.perAccount.window),
      seconds(httpapi::kLongestAccountWait),   seconds(httpapi::kAccountMemory),
  };
  const bool login = !keys.account.empty();
  std::vector<std::string_view> command{"eval", kAdmit, login ? "3" : "1", keys.address};
  if (login) {
    command.insert(command.end(), {keys.account, keys.pair});
  }
  command.insert(command.end(), std::begin(arguments), std::end(arguments));
  const Result<redis::Reply> reply = co_await redis_.command(ctx, command);
  if (!reply) {
    co_return Error::Wrap("count login attempt: ", reply.error());
  }
  if (reply->kind != redis::Reply::Kind::kArray || reply->elements.size() != 2) {
    co_return Error::New("count login attempt: unexpected reply");
  }
  const std::int64_t rule = reply->elements[0].integer;
  if (rule < 1 || rule > 3) {
    co_return Verdict{};
  }
  co_return Verdict{.refused = true,
                    .rule = static_cast<httpapi::ThrottleRule>(rule - 1),
                    .retryAfter = std::chrono::seconds(reply->elements[1].integer)};
}

Task<Error> LoginCounters::settle(Context& ctx, Attempt attempt, bool succeeded) {
  const Keys keys = keysOf(attempt);
  const std::array<std::string_view, 6> command{
      "eval", kSettle, "2", keys.account, keys.pair, succeeded ? "success" : "void"};
  const Result<redis::Reply> reply = co_await redis_.command(ctx, command);
  if (!reply) {
    co_return Error::Wrap("settle login attempt: ", reply.error());
  }
  co_return Error();
}

}  // namespace qora::platform
