#include <utf8proc.h>

#include "base/text.hpp"
#include "httpapi/credentials/email.hpp"
#include "httpapi/credentials/utf8.hpp"

namespace qora::httpapi {

std::string normalizeEmail(std::string_view typed) {
  std::string_view rest = trimSpace(typed);
  std::string normalized;
  normalized.reserve(rest.size());
  while (!rest.empty()) {
    const auto c = firstCodePoint(rest);
    if (!c) {
      // Not a character: keep the byte so that the address is refused later, not altered.
      normalized += rest.front();
      rest.remove_prefix(1);
      continue;
    }
    appendUtf8(normalized,
               static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c->value))));
    rest.remove_prefix(c->length);
  }
  return normalized;
}

}  // namespace qora::httpapi
