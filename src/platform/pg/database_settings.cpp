#include "platform/pg/database_settings.hpp"

namespace qora::pg {

namespace {

Result<DatabaseSettings> parseUnmasked(std::string_view url, unsigned cpuCount) {
  auto split = takeQueryParams(url, isPoolParam);
  if (!split) {
    return split.error();
  }
  auto pool = parsePoolSettings(split->taken, cpuCount);
  if (!pool) {
    return pool.error();
  }
  auto connect = parseConnectSettings(split->rest);
  if (!connect) {
    return connect.error();
  }
  return DatabaseSettings{*pool, std::move(*connect), {}};
}

}  // namespace

Result<DatabaseSettings> parseDatabaseURL(std::string_view url, unsigned cpuCount) {
  SecretMask secrets;
  for (std::string& password : passwordsIn(url)) {
    secrets.add(std::move(password));
  }
  auto settings = parseUnmasked(url, cpuCount);
  if (!settings) {
    return secrets.apply(settings.error());
  }
  secrets.add(settings->connect.password);
  settings->secrets = std::move(secrets);
  return settings;
}

}  // namespace qora::pg
