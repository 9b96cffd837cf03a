#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpapi/credentials/email.hpp"

namespace qora::httpapi {
namespace {

const std::vector<std::string> kSpaces = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

TEST(NormalizeEmail, TrimsEachWhiteSpaceAtEitherEnd) {
  for (const std::string& space : kSpaces) {
    SCOPED_TRACE(::testing::PrintToString(space));
    EXPECT_EQ(normalizeEmail(space + "a@b.c"), "a@b.c");
    EXPECT_EQ(normalizeEmail("a@b.c" + space), "a@b.c");
    EXPECT_EQ(normalizeEmail(space + space + "A@B.C" + space), "a@b.c");
    // Inside, white space stays, for the address rule to refuse.
    EXPECT_EQ(normalizeEmail("a" + space + "@b.c"), "a" + space + "@b.c");
  }
  EXPECT_EQ(normalizeEmail(""), "");
  EXPECT_EQ(normalizeEmail(" \t\u3000\u00A0 "), "");
}

TEST(NormalizeEmail, MapsEachCharacterToItsSimpleLowerCase) {
  struct Case {
    std::string typed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Alice.Smith@Example.COM", "alice.smith@example.com"},
      {"already.lower+tag@example.org", "already.lower+tag@example.org"},
      {"0123!#$%&'*+-/=?^_`{|}~@[192.0.2.1]", "0123!#$%&'*+-/=?^_`{|}~@[192.0.2.1]"},
      {"\u00C4\u00D6\u00DC@\u00C9T\u00C9.DE", "\u00E4\u00F6\u00FC@\u00E9t\u00E9.de"},
      {"\u00DF@x", "\u00DF@x"},  // no single-character upper or lower form to change to
      // Greek: capital sigma maps to the plain small sigma, never the final form.
      {"\u0391\u0392\u0393\u03A3@\u03A3\u03A7\u039F\u039B\u0395\u0399\u039F.GR",
       "\u03B1\u03B2\u03B3\u03C3@\u03C3\u03C7\u03BF\u03BB\u03B5\u03B9\u03BF.gr"},
      // Cyrillic.
      {"\u0418\u0412\u0410\u041D@\u041F\u041E\u0427\u0422\u0410.\u0420\u0424",
       "\u0438\u0432\u0430\u043D@\u043F\u043E\u0447\u0442\u0430.\u0440\u0444"},
      // U+0130 has the simple mapping "i" (the full mapping would add U+0307).
      {"\u0130STANBUL@X", "istanbul@x"},
      {"\u1E9E@x", "\u00DF@x"},          // capital sharp s
      {"\u01C5@x", "\u01C6@x"},          // title case DZ with caron
      {"\u212A@x", "k@x"},               // Kelvin sign
      {"\U00010400@x", "\U00010428@x"},  // Deseret, four bytes each
      {"\u4F8B\u3048@\u4F8B.JP", "\u4F8B\u3048@\u4F8B.jp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeEmail(c.typed), c.want) << c.typed;
  }
}

TEST(NormalizeEmail, KeepsBytesThatAreNotUTF8) {
  struct Case {
    std::string typed;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},
      {"\x80Z", "\x80z"},
      {"Z\xC3", "z\xC3"},                          // truncated two-byte character
      {"\xE2\x82Z", "\xE2\x82z"},                  // truncated three-byte character
      {"\xC1\x81", "\xC1\x81"},                    // overlong "A": kept, not lowered
      {"\xED\xA0\x80Q", "\xED\xA0\x80q"},          // encoded surrogate
      {"\xF4\x90\x80\x80Q", "\xF4\x90\x80\x80q"},  // past U+10FFFF
      {" \xFF\xC3\x84 ", "\xFF\xC3\xA4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeEmail(c.typed), c.want) << ::testing::PrintToString(c.typed);
  }
}

}  // namespace
}  // namespace qora::httpapi
