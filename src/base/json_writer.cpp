/*
 * Appends JSON text straight to the caller's string, without a tree or a nesting stack. A call
 * that starts a key or value first places a comma if one is due, and every call records whether
 * the next needs one. Keys and strings pass through appendJsonString(), which checks UTF-8 as it
 * copies. Balancing begin and end calls is up to the caller.
 */
#include "base/json_writer.hpp"

#include <array>
#include <charconv>

#include "base/text.hpp"

namespace qora {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte starts none.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could start only overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;  // no overlong forms
    } else if (lead == 0xED) {
      high = 0x9F;  // no surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;  // nothing above U+10FFFF
    }
  } else {
    return 0;
  }
  // The size check comes first, so a sequence cut off by the end of the input is refused before
  // its missing bytes are read.
  if (i + length > s.size() || byte(i + 1) < low || byte(i + 1) > high) {
    return 0;
  }
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
      return 0;
    }
  }
  return length;
}

bool needsEscape(unsigned char c, JsonEscaping escaping) {
  // Bytes from 0x80 up are included to send them to the UTF-8 check, not because each gets
  // escaped.
  if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
    return true;
  }
  return escaping == JsonEscaping::kHtmlSafe && (c == '<' || c == '>' || c == '&');
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char escaped[6] = {'\\',
                           'u',
                           kHexDigits[(code >> 12) & 0xF],
                           kHexDigits[(code >> 8) & 0xF],
                           kHexDigits[(code >> 4) & 0xF],
                           kHexDigits[code & 0xF]};
  out.append(escaped, sizeof(escaped));
}

}  // namespace

void appendJsonString(std::string& out, std::string_view value, JsonEscaping escaping) {
  out.push_back('"');
  // Input before plainFrom is already written; plainFrom up to i is a run waiting to be copied in
  // one piece.
  std::size_t plainFrom = 0;
  std::size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (!needsEscape(c, escaping)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = utf8SequenceLength(value, i);
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; the 0xFE mask drops the one bit that differs.
      const bool lineSeparator = length == 3 && c == 0xE2 &&
                                 static_cast<unsigned char>(value[i + 1]) == 0x80 &&
                                 (static_cast<unsigned char>(value[i + 2]) & 0xFE) == 0xA8;
      if (length != 0 && !lineSeparator) {
        i += length;
        continue;
      }
      out.append(value.substr(plainFrom, i - plainFrom));
      if (lineSeparator) {
        appendUnicodeEscape(out,
                            static_cast<unsigned char>(value[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
      } else {
        appendUnicodeEscape(out, 0xFFFD);
        ++i;
      }
      plainFrom = i;
      continue;
    }
    out.append(value.substr(plainFrom, i - plainFrom));
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
      case '\f':
        if (escaping == JsonEscaping::kHtmlSafe) {
          out.append(c == '\b' ? "\\b" : "\\f");
          break;
        }
        [[fallthrough]];
      default:
        appendUnicodeEscape(out, c);
        break;
    }
    ++i;
    plainFrom = i;
  }
  out.append(value.substr(plainFrom));
  out.push_back('"');
}

// One flag serves any depth, because a closed container is a finished value in its parent: in
// [[1],2] the inner ] sets the flag, so 2 gets its comma.
void JsonWriter::separate() {
  if (needComma_) {
    out_.push_back(',');
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name, escaping_);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  separate();
  appendJsonString(out_, value, escaping_);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t value) {
  separate();
  // The longest value, the int64 minimum, takes 20 characters, so to_chars cannot run out of room.
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out_.append(digits.data(), end);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  needComma_ = true;
  return *this;
}

// The text is not checked; anything but one complete value breaks the output.
JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  needComma_ = true;
  return *this;
}

}  // namespace qora
