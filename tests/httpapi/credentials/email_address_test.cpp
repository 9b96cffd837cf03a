#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpapi/credentials/email.hpp"

namespace qora::httpapi {
namespace {

TEST(IsValidEmail, AcceptsBareDotAtomAddresses) {
  const std::vector<std::string> accepted = {
      "a@b.c", "user@localhost", "1@2", "first.last@example.com", "a.b.c@d.e.f",
      "user+tag@example.com", "!#$%&'*+-/=?^_`{|}~@example.com", "a@-",
      "a@192.0.2.1",  // a dot-atom domain, not a literal
      "\u00FCser@ex\u00E4mple.de", "\u7528\u6237@\u4F8B\u5B50.\u5E7F\u544A",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one address over two lines.
      "\u03B4\u03BF\u03BA\u03B9\u03BC\u03AE@\u03C0\u03B1\u03C1\u03AC\u03B4\u03B5\u03B9\u03B3\u03BC"
      "\u03B1.\u03B4\u03BF\u03BA\u03B9\u03BC\u03AE",
      "\U0001F600.x@\U0001F600",
      // Any character outside ASCII is atext, even a space or a control character there.
      "a\u00A0b@c.d", "a@b\u3000c", "a\u2028@b", "a\u0085b@c.d", "a\u009F@b.c",
      std::string(250, 'b') + "@c.d",  // 254 bytes, the longest
  };
  for (const std::string& address : accepted) {
    EXPECT_TRUE(isValidEmail(address)) << address.substr(0, 80);
  }
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

TEST(IsValidEmail, RefusesAddressesLongerThan254Bytes) {
  EXPECT_TRUE(isValidEmail(repeated("\u00FC", 125) + "@c.d"));  // 254 bytes
  for (const std::string& address :
       {std::string(251, 'b') + "@c.d", "a." + std::string(20'000, 'b') + "@c",
        // Bytes count, not characters: 127 of two bytes each and "@c.d" make 258.
        repeated("\u00FC", 127) + "@c.d"}) {
    EXPECT_FALSE(isValidEmail(address)) << address.size() << " bytes";
  }
}

TEST(IsValidEmail, AcceptsIPAddressLiterals) {
  const std::vector<std::string> accepted = {
      "a@[192.0.2.1]",   "a@[0.0.0.0]", "a@[255.255.255.255]",  "a@[2001:db8::1]",
      "a@[2001:DB8::1]", "a@[::1]",     "a@[::ffff:192.0.2.1]", "a@[1:2:3:4:5:6:7:8]",
  };
  for (const std::string& address : accepted) {
    EXPECT_TRUE(isValidEmail(address)) << address;
  }
}

TEST(IsValidEmail, RefusesWhatIsNotOneBareAddress) {
  const std::vector<std::string> refused = {
      // Parts missing or doubled.
      "",
      "a",
      "@",
      "a@",
      "@b.c",
      "a@@b.c",
      "a@b@c",
      // Dots in the wrong place, on either side.
      ".a@b.c",
      "a.@b.c",
      "a..b@c.d",
      ".@b",
      "a@.b.c",
      "a@b.c.",
      "a@b..c",
      "a@.",
      // Display names, angle brackets, comments, quoted local parts, groups, lists.
      "Bob <a@b.c>",
      "\"Bob\" <a@b.c>",
      "<a@b.c>",
      "a@b.c>",
      "<a>@b.c",
      "a@b.c (x)",
      "(x)a@b.c",
      "a(x)@b.c",
      "a@(x)b.c",
      "a@b.c(x)",
      "\"a b\"@c.d",
      "\"a\"@c.d",
      "g: a@b.c;",
      "g:a@b.c;",
      "g:;",
      "a@b.c, d@e.f",
      "a@b.c,d@e.f",
      // Specials and backslashes inside an atom.
      "a\\b@c.d",
      "a[b]@c.d",
      "a;b@c.d",
      "a:b@c.d",
      "a,b@c.d",
      "a@b\\.c",
      // White space anywhere, ASCII or not.
      " a@b.c",
      "a@b.c ",
      "a @b.c",
      "a@ b.c",
      "a b@c.d",
      "a\t@b.c",
      "a\r\n@b.c",
      // ASCII control characters.
      "a\x01@b.c",
      "a@b\x7F",
      std::string("a\0@b.c", 6),
      // Malformed UTF-8.
      "a\xFF@b.c",
      "a@b\xC3",
      "\xC1\x81@b.c",
      "\xED\xA0\x80@b.c",
      "a@\xF4\x90\x80\x80",
  };
  for (const std::string& address : refused) {
    EXPECT_FALSE(isValidEmail(address)) << ::testing::PrintToString(address);
  }
}

TEST(IsValidEmail, RefusesBracketsThatHoldNoIPAddress) {
  const std::vector<std::string> refused = {
      "a@[]",
      "a@[192.0.2]",
      "a@[256.0.0.1]",
      "a@[192.0.2.1.5]",
      "a@[01.2.3.4]",
      "a@[2001:db8:::1]",
      "a@[1:2:3:4:5:6:7:8:9]",
      "a@[ipv6:2001:db8::1]",  // the tagged form is not an address
      "a@[IPv6:2001:db8::1]",
      "a@[fe80::1%eth0]",
      "a@[example.com]",
      "a@[ 192.0.2.1]",
      "a@[192.0.2.1 ]",
      "a@[192.0.2.1",
      "a@192.0.2.1]",
      "a@[192.0.2.1]x",
      "a@x[192.0.2.1]",
      "a@[[192.0.2.1]]",
      "a@[192.0.2.1].c",
      "[192.0.2.1]@b.c",
      std::string("a@[192.0.2.1\0]", 14),
      std::string("a@[192.0.2.1\0x]", 15),
  };
  for (const std::string& address : refused) {
    EXPECT_FALSE(isValidEmail(address)) << ::testing::PrintToString(address);
  }
}

}  // namespace
}  // namespace qora::httpapi
