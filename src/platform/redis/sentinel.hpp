#pragma once

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/loop.hpp"
#include "platform/redis/address.hpp"
#include "platform/redis/options.hpp"
#include "platform/redis/sentinel_settings.hpp"

namespace qora::redis {

// The master's address as the first Sentinel that knows it tells. The Sentinels are asked in
// turn, each on a connection of its own with a short time limit, so that one that is down or
// cut off costs little.
Task<Result<Address>> findMaster(Context& ctx, Loop& loop, const SentinelSettings& sentinels,
                                 const Options& options);

}  // namespace qora::redis
