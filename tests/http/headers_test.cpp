/*
 * Pins how Headers matches names regardless of case, keeps fields in arrival order with the
 * spelling they came in, and survives being fed its own values.
 */
#include "http/headers.hpp"

#include <gtest/gtest.h>

namespace qora::http {
namespace {

std::string render(const Headers& headers) {
  std::string out;
  headers.forEachField(
      [&](const Headers::Field& f) { out.append(f.name).append("=").append(f.value).append(";"); });
  return out;
}

TEST(Headers, CaseInsensitiveNamesInArrivalOrder) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "text/plain");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.count("Set-Cookie"), 2u);
  EXPECT_EQ(h.get("Missing"), "");
  EXPECT_FALSE(h.contains("Missing"));
  // Setting replaces the old field under any spelling and appends the new one, so it moves from
  // the middle to the end and takes the new capitals.
  h.set("CONTENT-TYPE", "application/json");
  EXPECT_EQ(render(h), "Set-Cookie=a=1;set-cookie=b=2;CONTENT-TYPE=application/json;");
  h.erase("set-cookie");
  EXPECT_EQ(render(h), "CONTENT-TYPE=application/json;");
}

TEST(Headers, CopyingOwnValueIsSafe) {
  Headers h;
  h.add("Origin", std::string(100, 'o'));
  for (int i = 0; i < 50; ++i) {
    h.add("Echo", h.get("Origin"));  // the arena grows while the value points into it
  }
  EXPECT_EQ(h.get("Echo"), std::string(100, 'o'));
  EXPECT_EQ(h.count("echo"), 50u);
}

}  // namespace
}  // namespace qora::http
