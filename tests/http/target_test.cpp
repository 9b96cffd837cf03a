/*
 * Checks three functions on request targets: one takes the path out of a raw target, one turns
 * that path into the form used for routing, and one escapes a decoded path.
 */
#include "http/target.hpp"

#include <gtest/gtest.h>

namespace qora::http {
namespace {

TEST(TargetPath, Forms) {
  const struct {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> path;
  } cases[] = {
      {"GET", "/healthz", "/healthz"},
      {"GET", "/v1/products?x=1&y", "/v1/products"},
      {"GET", "/a#frag", "/a#frag"},
      {"GET", "http://example.com/v1/products?q", "/v1/products"},
      {"GET", "http://example.com", ""},
      {"OPTIONS", "*", "*"},
      {"CONNECT", "example.com:443", ""},
      {"GET", "example.com:443", std::string_view()},  // scheme "example.com", opaque part
      {"GET", "healthz", std::nullopt},
      {"GET", "", std::nullopt},
      {"GET", "/a\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(targetPath(c.method, c.target), c.path) << c.method << " " << c.target;
  }
}

TEST(RoutingPath, DecodedUnlessEscapesAreUnusual) {
  const struct {
    std::string_view raw;
    std::optional<std::string_view> routed;
  } cases[] = {
      {"/healthz", "/healthz"},
      {"", "/"},
      {"/v1/%70roducts", "/v1/%70roducts"},  // a letter escaped: matches nothing
      {"/a%20b", "/a b"},                    // the standard encoding of a blank
      {"/a%2fb", "/a%2fb"},                  // an escaped slash stays escaped
      {"/a%2Fb", "/a%2Fb"},
      {"/caf%C3%A9", "/caf\xc3\xa9"},
      {"/a%2", std::nullopt},
      {"/a%zz", std::nullopt},
      {"/a%", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh buffer, which lives until the comparison is done in case the result
    // points into it.
    std::string scratch;
    const auto routed = routingPath(c.raw, scratch);
    EXPECT_EQ(routed.has_value(), c.routed.has_value()) << c.raw;
    // Both must hold a value before either is read; a mismatch has already been reported above.
    if (routed && c.routed) {
      EXPECT_EQ(*routed, *c.routed) << c.raw;
    }
  }
}

TEST(EscapePath, KeepsOnlyPathCharacters) {
  EXPECT_EQ(escapePath("/a b/$&+,:;=@-_.~?!*'()"), "/a%20b/$&+,:;=@-_.~%3F%21%2A%27%28%29");
  // Escaping works byte by byte, so one two-byte UTF-8 character gives two escapes with upper-case
  // digits.
  EXPECT_EQ(escapePath("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace qora::http
