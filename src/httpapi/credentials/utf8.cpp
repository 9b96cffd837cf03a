/*
 * Converts between UTF-8 bytes and code points one character at a time, leaving the decoding rules
 * to utf8proc.
 */
#include "httpapi/credentials/utf8.hpp"

#include <utf8proc.h>

namespace qora::httpapi {

std::optional<CodePoint> firstCodePoint(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  utf8proc_int32_t value = 0;
  const utf8proc_ssize_t length =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                       static_cast<utf8proc_ssize_t>(text.size()), &value);
  // Malformed input gives a negative length; the bytes C3 A9 give length 2 and value U+00E9.
  if (length <= 0) {
    return std::nullopt;
  }
  return CodePoint{static_cast<char32_t>(value), static_cast<std::size_t>(length)};
}

void appendUtf8(std::string& out, char32_t c) {
  // Four bytes hold the longest UTF-8 sequence.
  utf8proc_uint8_t encoded[4];
  const utf8proc_ssize_t length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), encoded);
  out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

}  // namespace qora::httpapi
