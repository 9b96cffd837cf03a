#include "httpapi/credentials/member_name.hpp"

#include <utf8proc.h>

#include "httpapi/credentials/utf8.hpp"

namespace qora::httpapi {
namespace {

// The case folding of `c` when that is one character. A character that folds to several (U+00DF,
// U+0130) comes back unchanged: its simple folding, where it has one, is never an ASCII letter.
char32_t foldToOne(char32_t c) {
  utf8proc_int32_t folded[4];
  int boundClass = 0;
  const utf8proc_ssize_t length = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), folded,
                                                          4, UTF8PROC_CASEFOLD, &boundClass);
  return length == 1 ? static_cast<char32_t>(folded[0]) : c;
}

}  // namespace

bool memberNameMatches(std::string_view name, std::string_view lowerAscii) {
  for (const char want : lowerAscii) {
    const auto c = firstCodePoint(name);
    if (!c || foldToOne(c->value) != static_cast<char32_t>(want)) {
      return false;
    }
    name.remove_prefix(c->length);
  }
  return name.empty();
}

}  // namespace qora::httpapi
