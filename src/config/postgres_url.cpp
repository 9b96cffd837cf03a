#include "config/postgres_url.hpp"

#include <algorithm>
#include <boost/url/authority_view.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qora::config {
namespace {

constexpr std::string_view kNotPostgresURL = "QORA_DATABASE_URL must be a PostgreSQL URL";
constexpr std::string_view kIncompleteURL =
    "QORA_DATABASE_URL must include PostgreSQL host, user and database";
constexpr std::string_view kMissingPassword =
    "QORA_DATABASE_URL must include a PostgreSQL password in production";

bool isPostgresScheme(std::string_view scheme) {
  using boost::urls::grammar::ci_is_equal;
  return ci_is_equal(scheme, std::string_view("postgres")) ||
         ci_is_equal(scheme, std::string_view("postgresql"));
}

// Generic syntax allows only an empty or absolute path after an authority. Boost.URL 1.81 lets
// other text through as the path ("host:port/db", "a@b@host/db"), so check it here.
bool pathFollowsAuthority(const boost::urls::url_view& url) {
  const std::string_view path = url.encoded_path();
  return !url.has_authority() || path.empty() || path.front() == '/';
}

// The path without its leading and trailing slashes.
std::string_view databaseName(std::string_view path) {
  const std::size_t first = path.find_first_not_of('/');
  if (first == std::string_view::npos) {
    return {};
  }
  return path.substr(first, path.find_last_not_of('/') - first + 1);
}

// One entry of a host list: a host name or address (IPv6 in brackets), optionally with a port,
// and nothing else.
bool isHostEntry(std::string_view entry) {
  const auto parsed = boost::urls::parse_authority(entry);
  return !entry.empty() && parsed && !parsed->has_userinfo();
}

// libpq takes several servers as "host1:port1,host2:port2" where the URL syntax has one host.
// Returns the URL with the list cut down to its first entry, so that the URL syntax checks
// apply to the rest as before; nullopt when an entry of the list is empty or malformed. A URL
// without a list comes back unchanged.
std::optional<std::string> withFirstHostOnly(std::string_view url) {
  const std::size_t authority = url.find("://");
  if (authority == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t start = authority + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  const std::size_t hosts = at == std::string_view::npos ? start : start + at + 1;
  const std::string_view list = url.substr(hosts, end - hosts);
  if (list.find(',') == std::string_view::npos) {
    return std::string(url);
  }
  for (std::string_view rest = list;;) {
    const std::size_t comma = rest.find(',');
    if (!isHostEntry(rest.substr(0, comma))) {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  return std::string(url.substr(0, hosts))
      .append(list.substr(0, list.find(',')))
      .append(url.substr(end));
}

}  // namespace

Error validatePostgresURL(std::string_view url, bool production) {
  const std::optional<std::string> checked = withFirstHostOnly(url);
  if (!checked) {
    return Error::New(std::string(kNotPostgresURL));
  }
  const auto parsed = boost::urls::parse_uri(*checked);
  if (!parsed || !pathFollowsAuthority(*parsed) || !isPostgresScheme(parsed->scheme())) {
    return Error::New(std::string(kNotPostgresURL));
  }
  const std::string path = parsed->path();
  if (parsed->encoded_host_and_port().empty() || !parsed->has_userinfo() ||
      databaseName(path).empty()) {
    return Error::New(std::string(kIncompleteURL));
  }
  if (production && (!parsed->has_password() || parsed->encoded_password().empty())) {
    return Error::New(std::string(kMissingPassword));
  }
  return {};
}

}  // namespace qora::config
