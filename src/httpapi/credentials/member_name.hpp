#pragma once

#include <string_view>

namespace qora::httpapi {

// True when `name` (valid UTF-8) equals `lowerAscii` under simple case folding, character by
// character: "EMAIL" and "eMaIl" match "email", and so does "U+017F" (long s) for an "s". A
// character whose folding takes several characters, such as U+0130 ("i" plus a dot), matches none.
bool memberNameMatches(std::string_view name, std::string_view lowerAscii);

}  // namespace qora::httpapi
