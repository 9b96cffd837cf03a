/*
 * Checks a PostgreSQL connection string without connecting and splits it into hosts, a timeout and
 * the remaining parameters. libpq parses the text first; the code then validates option values
 * itself and expands the comma-separated host lists, with libpq's defaults filled in. Once hosts
 * are found, host, hostaddr and port leave the parameter list, so the host entries alone carry
 * them. A problem ends the parse with an error.
 */
#include "platform/pg/connect_settings.hpp"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string_view>

#include "platform/pg/libpq_handles.hpp"

namespace qora::pg {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Null means the keyword was not given, which differs from given but empty. The pointer leads into
// params and lasts only while they stay unchanged.
const std::string* find(const Params& params, std::string_view keyword) {
  for (const auto& [name, value] : params) {
    if (name == keyword) {
      return &value;
    }
  }
  return nullptr;
}

Error invalidValue(std::string_view keyword, std::string_view value) {
  return Error::New("invalid " + std::string(keyword) + " value: \"" + std::string(value) + "\"");
}

// An absent keyword passes. A given one must match exactly, case included, so an empty value is
// refused.
Error checkOneOf(const Params& params, std::string_view keyword,
                 std::initializer_list<std::string_view> allowed) {
  const std::string* value = find(params, keyword);
  if (value != nullptr && std::find(allowed.begin(), allowed.end(), *value) == allowed.end()) {
    return invalidValue(keyword, *value);
  }
  return {};
}

// The TLS version's rank, 0 for "no bound", -1 when unknown; case does not matter.
int tlsVersionRank(std::string_view version) {
  if (version.empty()) {
    return 0;
  }
  constexpr std::string_view kVersions[] = {"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"};
  for (std::size_t i = 0; i < std::size(kVersions); ++i) {
    // Without the length test a mere prefix such as "TLS" would match TLSv1, since only
    // version.size() characters are compared.
    if (version.size() == kVersions[i].size() &&
        strncasecmp(version.data(), kVersions[i].data(), version.size()) == 0) {
      return static_cast<int>(i) + 1;
    }
  }
  return -1;
}

Error checkTLSVersions(const Params& params) {
  int ranks[2] = {0, 0};
  const std::string_view keywords[2] = {"ssl_min_protocol_version", "ssl_max_protocol_version"};
  for (int i = 0; i < 2; ++i) {
    if (const std::string* value = find(params, keywords[i])) {
      ranks[i] = tlsVersionRank(*value);
      if (ranks[i] < 0) {
        return invalidValue(keywords[i], *value);
      }
    }
  }
  // Rank 0 on either side leaves the range open. A minimum of TLSv1.3 (rank 4) with a maximum of
  // TLSv1.2 (rank 3) is refused.
  if (ranks[0] > 0 && ranks[1] > 0 && ranks[0] > ranks[1]) {
    return Error::New("invalid SSL protocol version range");
  }
  return {};
}

Result<int> parseInteger(std::string_view keyword, std::string_view text) {
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no leading plus, so the plus is dropped first.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed: "5s" fails, as do an empty text, a lone "+" and a number too
  // large for int.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Error::New("invalid integer value \"" + std::string(text) +
                      "\" for connection option \"" + std::string(keyword) + "\"");
  }
  return value;
}

// Empty items are kept so that positions line up across lists: "a,,b" gives three items, and an
// empty text gives one empty item, so the result has at least one.
std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> items;
  while (true) {
    const std::size_t comma = list.find(',');
    items.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) {
      return items;
    }
    list.remove_prefix(comma + 1);
  }
}

// The value from the text, else libpq's default (environment), else empty.
std::string effective(const Params& params, const PQconninfoOption* defaults,
                      std::string_view keyword) {
  // A value given as empty still counts as given and hides the default.
  if (const std::string* value = find(params, keyword)) {
    return *value;
  }
  for (const PQconninfoOption* option = defaults; option != nullptr && option->keyword != nullptr;
       ++option) {
    if (option->keyword == keyword && option->val != nullptr) {
      return option->val;
    }
  }
  return {};
}

// Pairs the host, hostaddr and port lists by position. With neither host nor hostaddr the result
// is empty, which is not an error.
Result<std::vector<HostEntry>> hostEntries(const Params& params) {
  // PQconndefaults returns null when memory runs out; effective() then finds no default.
  const ConninfoHandle defaults(PQconndefaults());
  const std::string host = effective(params, defaults.get(), "host");
  const std::string hostaddr = effective(params, defaults.get(), "hostaddr");
  const std::string port = effective(params, defaults.get(), "port");
  if (host.empty() && hostaddr.empty()) {
    return std::vector<HostEntry>{};
  }
  const std::vector<std::string> hosts = splitList(host);
  const std::vector<std::string> hostaddrs = splitList(hostaddr);
  const std::vector<std::string> ports = splitList(port);
  // The host list sets the count when there is one; a hostaddr list beside it must have the same
  // length.
  const std::size_t count = host.empty() ? hostaddrs.size() : hosts.size();
  if (!host.empty() && !hostaddr.empty() && hostaddrs.size() != count) {
    return Error::New("could not match " + std::to_string(hosts.size()) + " host names to " +
                      std::to_string(hostaddrs.size()) + " hostaddr values");
  }
  // One port serves all hosts: "a,b" with port 5432 gives two entries on 5432, while three ports
  // for two hosts are refused. An unset port splits into one empty item and passes.
  if (ports.size() != 1 && ports.size() != count) {
    return Error::New("could not match " + std::to_string(ports.size()) + " port numbers to " +
                      std::to_string(count) + " hosts");
  }
  std::vector<HostEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    HostEntry entry{host.empty() ? std::string() : hosts[i],
                    hostaddr.empty() ? std::string() : hostaddrs[i],
                    ports.size() == 1 ? ports[0] : ports[i]};
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

// A hostaddr is already numeric, and a leading '/' or '@' marks a Unix socket, so none of these
// needs name resolution.
bool HostEntry::needsLookup() const {
  return hostaddr.empty() && !host.empty() && host.front() != '/' && host.front() != '@';
}

Result<ConnectSettings> parseConnectSettings(const std::string& conninfo) {
  char* rawMessage = nullptr;
  const ConninfoHandle options(PQconninfoParse(conninfo.c_str(), &rawMessage));
  const LibpqText message(rawMessage);
  if (!options) {
    // libpq leaves the message null when it had no memory to build one.
    std::string text = message ? message.get() : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
    }
    return Error::New(std::move(text));
  }

  ConnectSettings settings;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    // Options that were not given have a null value. Skipping them lets find() tell absent from
    // empty.
    if (option->val != nullptr) {
      settings.params.emplace_back(option->keyword, option->val);
    }
  }
  const Params& params = settings.params;
  // PQconninfoParse does not look a service up, so the host and port it names would be absent from
  // the entries built below.
  if (find(params, "service") != nullptr) {
    return Error::New("the service parameter is not supported: give host and port instead");
  }
  // The checks all run while this list is built; the first error in list order is the one
  // returned.
  for (const Error& error : {
           checkOneOf(params, "sslmode",
                      {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}),
           checkOneOf(params, "gssencmode", {"disable", "prefer", "require"}),
           checkOneOf(params, "channel_binding", {"disable", "prefer", "require"}),
           checkOneOf(params, "target_session_attrs",
                      {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"}),
           checkTLSVersions(params),
       }) {
    if (error) {
      return error;
    }
  }
  if (const std::string* ports = find(params, "port")) {
    for (const std::string& port : splitList(*ports)) {
      // An empty item, as in "5432,,5433", is legal in libpq and stands for the default port.
      if (port.empty()) {
        continue;
      }
      const auto number = parseInteger("port", port);
      if (!number || *number < 1 || *number > 65535) {
        return Error::New("invalid port number: \"" + port + "\"");
      }
    }
  }
  if (const std::string* timeout = find(params, "connect_timeout")) {
    // For example, 1 becomes 2 s, 10 stays 10 s, and -5 becomes 0, meaning no bound.
    const auto seconds = parseInteger("connect_timeout", *timeout);
    if (!seconds) {
      return seconds.error();
    }
    // As libpq: no bound unless positive, and never less than two seconds.
    settings.connectTimeout = std::chrono::seconds(*seconds <= 0 ? 0 : std::max(*seconds, 2));
  }

  auto hosts = hostEntries(params);
  if (!hosts) {
    return hosts.error();
  }
  settings.hosts = std::move(*hosts);
  // This edits the vector that params refers to, so it has to follow the last lookup. Without
  // hosts, a given port stays in the list.
  if (!settings.hosts.empty()) {
    std::erase_if(settings.params, [](const auto& param) {
      return param.first == "host" || param.first == "hostaddr" || param.first == "port";
    });
  }
  return settings;
}

}  // namespace qora::pg
