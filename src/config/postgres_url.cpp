#include "config/postgres_url.hpp"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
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

}  // namespace

Error validatePostgresURL(std::string_view url, bool production) {
  const auto parsed = boost::urls::parse_uri(url);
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
