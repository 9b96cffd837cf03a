/*
 * Pins the form of a session's Redis key: a fixed prefix, then the lower-case hex SHA-256 of the
 * token exactly as given.
 */
#include "platform/session_key.hpp"

#include <gtest/gtest.h>

namespace qora::platform {
namespace {

TEST(SessionKey, PrefixAndLowerCaseHexOfTheTokensDigest) {
  EXPECT_EQ(sessionKey(""),
            "qora:session:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sessionKey("abc"),
            "qora:session:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Nothing is trimmed or normalised.
  EXPECT_NE(sessionKey("abc "), sessionKey("abc"));
  // The prefix has 13 characters and the digest 64, so 77 whatever the token's length.
  EXPECT_EQ(sessionKey(std::string(43, 'x')).size(), 77u);
}

}  // namespace
}  // namespace qora::platform
