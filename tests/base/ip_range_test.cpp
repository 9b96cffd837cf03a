#include "base/ip_range.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qora {
namespace {

TEST(IpRange, ParsesAddressesAndPrefixes) {
  for (const std::string bad : {"", "10.0.0.1/", "10.0.0.1/33", "::1/129", "10.0.0.1/+8",
                                "10.0.0.1/8x", "10.0.0.256", "[::1]", "10.0.0.1:80", "host"}) {
    EXPECT_FALSE(IpRange::parse(bad)) << bad;
  }
  const struct {
    std::string range;
    std::vector<std::string> inside;
    std::vector<std::string> outside;
  } cases[] = {
      {"10.0.0.1", {"10.0.0.1", "::ffff:10.0.0.1"}, {"10.0.0.2", "::1"}},
      {"10.0.0.0/8", {"10.255.1.2", "10.0.0.0"}, {"11.0.0.0", "9.255.255.255"}},
      {"192.168.4.0/22", {"192.168.7.255", "192.168.4.0"}, {"192.168.8.0", "192.168.3.255"}},
      {"0.0.0.0/0", {"1.2.3.4"}, {"::2"}},
      {"2001:db8::/32", {"2001:db8:ffff::1"}, {"2001:db9::1", "10.0.0.1"}},
      {"fe80::/10", {"febf::1"}, {"fec0::1"}},
      {"::1", {"::1"}, {"::2", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    const std::optional<IpRange> range = IpRange::parse(c.range);
    ASSERT_TRUE(range) << c.range;
    for (const std::string& address : c.inside) {
      EXPECT_TRUE(range->contains(*parseIpAddress(address))) << c.range << " " << address;
    }
    for (const std::string& address : c.outside) {
      EXPECT_FALSE(range->contains(*parseIpAddress(address))) << c.range << " " << address;
    }
  }
}

}  // namespace
}  // namespace qora
