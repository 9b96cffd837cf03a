#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qora::pg {

// One server to try, as an entry of libpq's host, hostaddr and port lists.
struct HostEntry {
  std::string host;      // name, numeric address or socket directory; may be empty
  std::string hostaddr;  // numeric address when the URL gave one
  std::string port;      // empty for libpq's default

  // A host name that must be looked up before libpq may connect to it.
  bool needsLookup() const;
};

// What a connection is opened with.
struct ConnectSettings {
  // libpq keywords and values, without host, hostaddr and port when `hosts` holds them.
  std::vector<std::pair<std::string, std::string>> params;
  // Empty when neither the URL nor the environment names a server: libpq's default socket.
  std::vector<HostEntry> hosts;
  // Bound on opening one connection; zero for none.
  std::chrono::seconds connectTimeout{0};
};

// Parses a libpq connection string (URL or keyword/value form) and checks the values that
// libpq itself would check only when connecting. Host, hostaddr and port missing from the
// text come from libpq's defaults (the PG* environment variables).
Result<ConnectSettings> parseConnectSettings(const std::string& conninfo);

}  // namespace qora::pg
