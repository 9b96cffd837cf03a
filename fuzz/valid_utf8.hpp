/*
 * Strips one decoded code point after another; the first failure makes the text invalid, and empty
 * text is valid.
 */
#pragma once

#include <string_view>

#include "httpapi/credentials/utf8.hpp"

namespace qora::fuzz {

inline bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const auto c = httpapi::firstCodePoint(text);
    if (!c) {
      return false;
    }
    text.remove_prefix(c->length);
  }
  return true;
}

}  // namespace qora::fuzz
