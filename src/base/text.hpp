#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qora {

// `text` without leading and trailing white space, read as UTF-8: the ASCII spaces
// U+0009..U+000D and U+0020, and U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000. A byte that is not part of valid UTF-8 is not white space.
std::string_view trimSpace(std::string_view text);

// `text` without the leading and trailing bytes that are in `blanks` (" \t" for HTTP's optional
// white space).
std::string_view trimAny(std::string_view text, std::string_view blanks);

inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Appends `bytes` as lower-case hex, two digits a byte.
void appendHex(std::string& out, std::span<const unsigned char> bytes);

// A whole number written as decimal digits only (no sign, no blanks), 0 to `max`; nullopt for
// any other text.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max);

// A TCP port: parseDecimal up to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace qora
