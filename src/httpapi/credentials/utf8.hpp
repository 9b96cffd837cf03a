#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qora::httpapi {

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes of its encoding
};

// The character that `text` starts with, or nullopt when `text` is empty or does not start with a
// well-formed UTF-8 sequence (overlong forms, surrogates and values past U+10FFFF are malformed).
std::optional<CodePoint> firstCodePoint(std::string_view text);

void appendUtf8(std::string& out, char32_t c);

}  // namespace qora::httpapi
