#include "config/host_port.hpp"

#include <boost/url/authority_view.hpp>

#include "base/text.hpp"

namespace qora::config {

bool isHostPort(std::string_view text) {
  const auto parsed = boost::urls::parse_authority(text);
  if (!parsed || parsed->has_userinfo() || parsed->encoded_host().empty() || !parsed->has_port()) {
    return false;
  }
  const std::optional<std::uint16_t> port = parsePort(parsed->port());
  return port && *port != 0;
}

}  // namespace qora::config
