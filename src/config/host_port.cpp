#include "config/host_port.hpp"

#include <boost/url/authority_view.hpp>
#include <charconv>

namespace qora::config {

bool isHostPort(std::string_view text) {
  const auto parsed = boost::urls::parse_authority(text);
  if (!parsed || parsed->has_userinfo() || parsed->encoded_host().empty() || !parsed->has_port()) {
    return false;
  }
  const std::string_view port = parsed->port();
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  return ec == std::errc() && end == port.data() + port.size() && number >= 1 && number <= 65535;
}

}  // namespace qora::config
