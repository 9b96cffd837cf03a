/*
 * Checks the exact JSON text produced: string escaping in both modes, then the commas and colons
 * that JsonWriter places in nested values. The expected strings include the surrounding quotes,
 * which appendJsonString adds itself.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

namespace qora {
namespace {

// Appends to an empty string, so the result is the output of one call alone.
std::string quoted(std::string_view in, JsonEscaping escaping) {
  std::string out;
  appendJsonString(out, in, escaping);
  return out;
}

struct EscapeCase {
  std::string in;
  std::string html;
  std::string plain;
};

TEST(JsonString, Escaping) {
  const EscapeCase cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      {"back\\slash", R"("back\\slash")", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {std::string("nul\0", 4), R"("nul\u0000")", R"("nul\u0000")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"个人与团队", "\"个人与团队\"", "\"个人与团队\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\"", "\"\xe2\x80\xaa\""},  // U+202A is ordinary
      {"a\xffz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xe4\xb8", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // cut short
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.in, JsonEscaping::kHtmlSafe), c.html) << c.in;
    EXPECT_EQ(quoted(c.in, JsonEscaping::kPlain), c.plain) << c.in;
  }
}

TEST(JsonWriter, CompactNesting) {
  std::string out;
  JsonWriter json(out);
  json.beginObject();
  json.key("data").beginArray();
  // The lowest 64-bit integer is written as a subtraction because 9223372036854775808 does not fit
  // a signed literal.
  json.beginObject().key("n").number(-9223372036854775807 - 1).key("x").null().endObject();
  json.beginObject().key("list").beginArray().string("a").string("b").endArray().endObject();
  json.endArray();
  json.endObject();
  EXPECT_EQ(out, R"({"data":[{"n":-9223372036854775808,"x":null},{"list":["a","b"]}]})");
}

}  // namespace
}  // namespace qora
