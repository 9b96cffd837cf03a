#pragma once

#include <string>
#include <string_view>

namespace qora::httpapi {

// The form of an e-mail address that is stored and looked up: Unicode white space removed from
// both ends, then every character mapped to its simple lower-case form. Bytes that are not valid
// UTF-8 are kept as they are.
std::string normalizeEmail(std::string_view typed);

// True when `normalized` is one bare address: a dot-atom local part, "@", and a domain that is a
// dot-atom or an IPv4 or IPv6 address in square brackets ("[192.0.2.1]", "[2001:db8::1]"; the
// "IPv6:" tag is not accepted). Atoms hold ASCII atext and any well-formed non-ASCII character;
// malformed UTF-8 is refused. Display names, angle brackets, comments, quoted local parts, ASCII
// white space and group syntax never pass, and neither does an address over 254 bytes.
bool isValidEmail(std::string_view normalized);

}  // namespace qora::httpapi
