#pragma once

#include <string_view>

#include "base/error.hpp"
#include "platform/pg/connect_settings.hpp"
#include "platform/pg/pool_settings.hpp"
#include "platform/pg/secret_mask.hpp"

namespace qora::pg {

// Everything a connection URL configures.
struct DatabaseSettings {
  PoolSettings pool;
  ConnectSettings connect;
  SecretMask secrets;
};

// Splits the pool parameters off the URL and hands the rest to libpq's parser. Errors never
// show the password.
Result<DatabaseSettings> parseDatabaseURL(std::string_view url, unsigned cpuCount);

}  // namespace qora::pg
