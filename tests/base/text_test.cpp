#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qora {
namespace {

// Encodes in one to three bytes, which covers code points up to U+FFFF; a higher one would come
// out wrong. U+00A0 gives C2 A0: 0xA0 >> 6 is 2, and the low six bits are 0x20.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Holds characters of one, two and three bytes, so trimming from the end has to step back by
// different lengths.
const std::vector<char32_t> kSpaces = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// Neighbours of the white space characters, and look-alikes that are not white space.
const std::vector<char32_t> kNotSpaces = {
    0x0008, 0x000E, 0x001F, 0x0021, 0x0084, 0x0086, 0x009F, 0x00A1, 0x1681, 0x180E,
    0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001,
};

TEST(TrimSpace, RemovesEachWhiteSpaceCharacterAtEitherEnd) {
  for (const char32_t c : kSpaces) {
    const std::string space = utf8(c);
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<unsigned>(c));
    EXPECT_EQ(trimSpace(space + "a b"), "a b");
    EXPECT_EQ(trimSpace("a b" + space), "a b");
    EXPECT_EQ(trimSpace(space + space + "é" + space + "é" + space), "é" + space + "é");
  }
}

TEST(TrimSpace, KeepsCharactersThatAreNotWhiteSpace) {
  for (const char32_t c : kNotSpaces) {
    const std::string other = utf8(c);
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<unsigned>(c));
    EXPECT_EQ(trimSpace(" " + other + "a" + other + " "), other + "a" + other);
  }
}

TEST(TrimSpace, BlankOrEmptyGivesEmpty) {
  std::string allSpaces;
  for (const char32_t c : kSpaces) {
    allSpaces += utf8(c);
  }
  EXPECT_EQ(trimSpace(allSpaces), "");
  // Trimming from one end uses up the whole text, leaving nothing for the other end.
  EXPECT_EQ(trimSpace(allSpaces + allSpaces), "");
  EXPECT_EQ(trimSpace(" "), "");
  EXPECT_EQ(trimSpace(""), "");
}

TEST(TrimSpace, InvalidUTF8IsNotWhiteSpace) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\xFF", "\xFF"},
      {" \xFF ", "\xFF"},
      {" \x80\xC2\xA0", "\x80"},  // stray continuation byte stops the front
      {"\xC2", "\xC2"},           // truncated U+00A0
      {"a\xC2", "a\xC2"},
      {"\xE3\x80 ", "\xE3\x80"},  // truncated U+3000
      {" \xE2\x80", "\xE2\x80"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong U+0020
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},          // overlong U+0020, three bytes
      {"\xE0\x82\xA0x", "\xE0\x82\xA0x"},          // overlong U+00A0
      {"x\xE2\xC2\xA0", "x\xE2"},                  // a complete space after a broken sequence
      {"x\x80\xE3\x80\x80", "x\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.input), c.want) << ::testing::PrintToString(c.input);
  }
}

TEST(TrimSpace, ReturnsViewIntoInput) {
  const std::string text = "\t\xE3\x80\x80value\r\n";
  const std::string_view trimmed = trimSpace(text);
  EXPECT_EQ(trimmed, "value");
  // The tab is one byte and U+3000 three, so the view must start at offset 4 of the same buffer,
  // not in a copy.
  EXPECT_EQ(trimmed.data(), text.data() + 4);
}

TEST(TrimAny, RemovesOnlyTheGivenBytesAtEitherEnd) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\tgzip, chunked \t", "gzip, chunked"},
      {"a", "a"},
      {" a b ", "a b"},
      {"\r\na\n", "\r\na\n"},
      {"\xc2\xa0"
       "a",
       "\xc2\xa0"
       "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimAny(c.text, " \t"), c.trimmed) << c.text;
  }
}

TEST(AppendHex, TwoLowerCaseDigitsPerByte) {
  std::string out = "x";
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  appendHex(out, bytes);
  EXPECT_EQ(out, "x000fa5ff");
}

}  // namespace
}  // namespace qora
