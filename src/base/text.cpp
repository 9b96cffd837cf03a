#include "base/text.hpp"

#include <charconv>
#include <cstddef>
#include <initializer_list>

namespace qora {
namespace {

constexpr bool isAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the encoded non-ASCII white space character that `text` starts with, or 0.
// Only the exact (shortest) encodings match, so malformed or overlong bytes never count.
std::size_t multiByteSpaceLength(std::string_view text) {
  const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.size() >= 2 && byte(0) == 0xC2) {
    return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  }
  if (text.size() < 3) {
    return 0;
  }
  const unsigned char b0 = byte(0);
  const unsigned char b1 = byte(1);
  const unsigned char b2 = byte(2);
  const bool space =
      (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||                                // U+1680
      (b0 == 0xE2 && b1 == 0x80 && b2 >= 0x80 && b2 <= 0x8A) ||                  // U+2000..U+200A
      (b0 == 0xE2 && b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||  // U+2028/9, U+202F
      (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) ||                                // U+205F
      (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);                                  // U+3000
  return space ? 3 : 0;
}

std::size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const auto first = static_cast<unsigned char>(text.front());
  if (first < 0x80) {
    return isAsciiSpace(first) ? 1 : 0;
  }
  return multiByteSpaceLength(text);
}

// UTF-8 is self-synchronising: a complete white space encoding at the end is a character of its
// own whatever precedes it, so matching the last two or three bytes is enough.
std::size_t trailingSpaceLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const auto last = static_cast<unsigned char>(text.back());
  if (last < 0x80) {
    return isAsciiSpace(last) ? 1 : 0;
  }
  for (const std::size_t length : {std::size_t{2}, std::size_t{3}}) {
    if (text.size() >= length &&
        multiByteSpaceLength(text.substr(text.size() - length)) == length) {
      return length;
    }
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (const std::size_t length = leadingSpaceLength(text)) {
    text.remove_prefix(length);
  }
  while (const std::size_t length = trailingSpaceLength(text)) {
    text.remove_suffix(length);
  }
  return text;
}

std::string_view trimAny(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void appendHex(std::string& out, std::span<const unsigned char> bytes) {
  for (const unsigned char byte : bytes) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0xF]);
  }
}

std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  const std::optional<std::uint64_t> port = parseDecimal(text, 65535);
  if (!port) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(*port);
}

}  // namespace qora
