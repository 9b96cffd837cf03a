#include "platform/pg/database_settings.hpp"

namespace qora::pg {

Result<DatabaseSettings> parseDatabaseURL(std::string_view url, unsigned cpuCount) {
  SecretMask secrets;
  secrets.add(passwordQuotes(url));
  auto split = takeQueryParams(url, isPoolParam);
  if (!split) {
    return secrets.apply(split.error());
  }
  // libpq quotes the URL it was given: the one without the pool parameters.
  secrets.add(passwordQuotes(split->rest));
  auto pool = parsePoolSettings(split->taken, cpuCount);
  if (!pool) {
    return secrets.apply(pool.error());
  }
  auto connect = parseConnectSettings(split->rest);
  if (!connect) {
    return secrets.apply(connect.error());
  }
  return DatabaseSettings{*pool, std::move(*connect), std::move(secrets)};
}

}  // namespace qora::pg
