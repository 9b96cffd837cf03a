#include "config/host_port.hpp"

#include <boost/url/authority_view.hpp>

#include "base/text.hpp"

namespace qora::config {

namespace {

bool isAuthorityWithPort(std::string_view text, bool hostRequired) {
  const auto parsed = boost::urls::parse_authority(text);
  if (!parsed || parsed->has_userinfo() || !parsed->has_port() ||
      (hostRequired && parsed->encoded_host().empty())) {
    return false;
  }
  const std::optional<std::uint16_t> port = parsePort(parsed->port());
  return port && *port != 0;
}

}  // namespace

bool isHostPort(std::string_view text) {
  return isAuthorityWithPort(text, true);
}

bool isListenAddress(std::string_view text) {
  return isAuthorityWithPort(text, false);
}

}  // namespace qora::config
