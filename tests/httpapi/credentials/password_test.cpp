/*
 * Pins the password rule as a pure length check: a table pairs each string with the expected
 * verdict, and lengths are counted in bytes, whatever those bytes hold.
 */
#include "httpapi/credentials/password.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qora::httpapi {
namespace {

TEST(IsValidPassword, CountsBytesFromTenToOneHundredTwentyEight) {
  struct Case {
    std::string password;
    bool valid;
  };
  // Three of these make 9 bytes and fail, four make 12 and pass; counting characters would refuse
  // both.
  const std::string euro = "\u20AC";  // three bytes
  const std::vector<Case> cases = {
      {"", false},
      {std::string(9, 'a'), false},
      {std::string(10, 'a'), true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {euro + euro + euro, false},
      {euro + euro + euro + euro, true},
      {" 12345678 ", true},  // blanks count
      {std::string("\0\0\0\0\0\0\0\0\0\0", 10), true},
      {std::string(42, '\xFF'), true},  // not UTF-8: still only the length counts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidPassword(c.password), c.valid) << c.password.size() << " bytes";
  }
}

}  // namespace
}  // namespace qora::httpapi
