/*
 * Asks the configured Sentinels in turn for the master's address and returns the first usable
 * answer. findMaster builds the settings for one address and awaits askSentinel, which opens a
 * connection, sends one command and has masterAddress check the reply. A failure at any of these
 * steps moves the loop on to the next address, and the error of the latest one is kept.
 */
#include "platform/redis/sentinel.hpp"

#include <array>

#include "base/text.hpp"
#include "platform/redis/connection.hpp"

namespace qora::redis {

namespace {

// Each Sentinel gets this long to connect, and to answer each command.
constexpr std::chrono::milliseconds kSentinelTimeout{1000};

// Only lowers limits: a dial timeout of 5000 ms becomes 1000, one of 200 ms stays. The copy leaves
// the caller's options as they were.
Options sentinelOptions(Options options) {
  options.dialTimeout = std::min(options.dialTimeout, kSentinelTimeout);
  options.readTimeout = std::min(options.readTimeout, kSentinelTimeout);
  options.writeTimeout = std::min(options.writeTimeout, kSentinelTimeout);
  return options;
}

// The reply to "sentinel get-master-addr-by-name": the host and the port as two strings.
Result<Address> masterAddress(const Reply& reply) {
  // The size is tested before the elements are indexed, so a short array is an error and not an
  // out-of-range read.
  if (reply.kind != Reply::Kind::kArray || reply.elements.size() != 2 ||
      reply.elements[0].kind != Reply::Kind::kString ||
      reply.elements[1].kind != Reply::Kind::kString) {
    return Error::New("unexpected reply to sentinel get-master-addr-by-name");
  }
  const std::string& host = reply.elements[0].text;
  const std::optional<std::uint16_t> port = parsePort(reply.elements[1].text);
  if (host.empty() || !port || *port == 0) {
    return Error::New("sentinel named an invalid master address");
  }
  return Address{host, *port};
}

Task<Result<Address>> askSentinel(Context& ctx, Loop& loop, const Settings& sentinel,
                                  const std::string& masterName) {
  Connection connection(loop, sentinel);
  const Error opened = co_await connection.open(ctx);
  if (opened) {
    co_return opened;
  }
  const std::array<std::string_view, 3> ask{"sentinel", "get-master-addr-by-name", masterName};
  auto reply = co_await connection.roundTrip(ctx, ask);
  // A nil reply arrives as ErrNil(), which alone would not say which name was unknown.
  if (!reply) {
    co_return reply.error() == ErrNil()
        ? Error::New("redis: sentinel does not know master \"" + masterName + "\"")
        : reply.error();
  }
  co_return masterAddress(*reply);
}

}  // namespace

Task<Result<Address>> findMaster(Context& ctx, Loop& loop, const SentinelSettings& sentinels,
                                 const Options& options) {
  // Reported, wrapped, when the address list is empty.
  Error last = Error::New("redis: no sentinel configured");
  for (const std::string& address : sentinels.addresses) {
    // Checked before each Sentinel, so an ended context is returned unwrapped and no further
    // connection is tried.
    if (Error ended = ctx.err()) {
      co_return ended;
    }
    const Settings sentinel{
        parseAddress(address), sentinels.password, sentinelOptions(options), std::nullopt, {}};
    auto found = co_await askSentinel(ctx, loop, sentinel, sentinels.masterName);
    if (found) {
      co_return found;
    }
    last = found.error();
  }
  co_return Error::Wrap("redis: find master \"" + sentinels.masterName + "\": ", last);
}

}  // namespace qora::redis
