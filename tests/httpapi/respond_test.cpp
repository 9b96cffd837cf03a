/*
 * Pins the exact bytes of JSON answers and the independence of catalog lists. Each JSON case
 * writes into its own http::Response and compares the whole body as text, so key order, null
 * against absent keys, escapes and the closing line feed all matter.
 */
#include "httpapi/respond.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "domain/catalog.hpp"

namespace qora::httpapi {
namespace {

TEST(WriteJSON, ReplacesContentTypeEscapesAndEndsWithOneLineFeed) {
  http::Response w;
  w.header().set("Content-Type", "text/html");
  writeError(w, 409, "<a&b> \xe2\x80\xa8 该邮箱已注册 \xff");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.sentHeaders().count("Content-Type"), 1u);
  EXPECT_EQ(w.body(), "{\"error\":\"\\u003ca\\u0026b\\u003e \\u2028 该邮箱已注册 \\ufffd\"}\n");
}

TEST(WriteJSON, RecordShapes) {
  // An unset optional is written as null, while the empty URL leaves out its key altogether.
  const domain::Subscription open{.Status = "active",
                                  .Plan = "Basic",
                                  .ExpiresAt = std::nullopt,
                                  .TrafficUsedBytes = 0,
                                  .TrafficLimitBytes = std::nullopt,
                                  .URL = ""};
  const struct {
    std::string name;
    std::string json;
    std::string expected;
  } cases[] = {
      {"account",
       [] {
         http::Response w;
         // The id 42 is part of the record but not of the JSON.
         writeJSON(w, 201, DataEnvelope<domain::Account>{{"42", "a@b.c", "user"}});
         return w.body();
       }(),
       R"({"data":{"email":"a@b.c","role":"user"}})"
       "\n"},
      {"overview without subscription",
       [] {
         http::Response w;
         writeJSON(w, 200, DataEnvelope<domain::AccountOverview>{{"a@b.c", "user", std::nullopt}});
         return w.body();
       }(),
       R"({"data":{"email":"a@b.c","role":"user","subscription":null}})"
       "\n"},
      {"subscription with nulls",
       [&] {
         http::Response w;
         writeJSON(w, 200, DataEnvelope<domain::AccountOverview>{{"a@b.c", "admin", open}});
         return w.body();
       }(),
       R"({"data":{"email":"a@b.c","role":"admin","subscription":{"status":"active","plan":"Basic","expires_at":null,"traffic_used_bytes":0,"traffic_limit_bytes":null}}})"
       "\n"},
      {"subscription with values",
       [] {
         http::Response w;
         // 1700000000 s falls at 22:13:20 UTC; the offset of 28800 s moves it to 06:13:20 the next
         // day, and 120000000 ns print as .12 without trailing zeros. The traffic limit is 2^53 +
         // 1, which a double would round, so it shows that integers are written exactly.
         const domain::Subscription full{
             .Status = "suspended",
             .Plan = "Pro",
             .ExpiresAt = Timestamp{1'700'000'000, 120'000'000, 28800},
             .TrafficUsedBytes = std::numeric_limits<std::int64_t>::max(),
             .TrafficLimitBytes = 9007199254740993,
             .URL = "https://sub"};
         writeJSON(w, 200, DataEnvelope<domain::AccountOverview>{{"x", "user", full}});
         return w.body();
       }(),
       R"({"data":{"email":"x","role":"user","subscription":{"status":"suspended","plan":"Pro","expires_at":"2023-11-15T06:13:20.12+08:00","traffic_used_bytes":9223372036854775807,"traffic_limit_bytes":9007199254740993,"url":"https://sub"}}})"
       "\n"},
      {"admin counters",
       [] {
         http::Response w;
         writeJSON(w, 200, DataEnvelope<domain::AdminOverview>{{9007199254740993, 0, 2, 3}});
         return w.body();
       }(),
       R"({"data":{"users":9007199254740993,"pending_orders":0,"active_vpn_accounts":2,"open_outbox_events":3}})"
       "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.json, c.expected) << c.name;
  }
}

TEST(PublicCatalog, EachCallIsANewList) {
  std::vector<domain::Product> first = domain::PublicCatalog();
  // The first list is renamed and emptied before the second call, which must still return its one
  // product unchanged.
  first[0].Name = "changed";
  first.clear();
  const std::vector<domain::Product> second = domain::PublicCatalog();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Name, "QORA VPN");
}

}  // namespace
}  // namespace qora::httpapi
