// E-mail normalisation and the address rule on arbitrary bytes.
//
// Checked: normalising twice changes nothing (stored addresses are looked up in this form),
// and an address the rule accepts is valid UTF-8 with one "@", no ASCII control character or
// space and none of the characters the rule keeps out (quotes, brackets outside the domain
// literal, parentheses, commas, semicolons, backslashes).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpapi/credentials/email.hpp"
#include "valid_utf8.hpp"

namespace {

bool hasForbiddenByte(std::string_view address) {
  const std::size_t at = address.find('@');
  const std::string_view local = address.substr(0, at);
  if (local.find_first_of("[]:") != std::string_view::npos) {
    return true;
  }
  for (const char c : address) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f ||
        std::string_view("\"(),;<>\\").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qora::httpapi;
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  const std::string normalized = normalizeEmail(typed);
  if (normalizeEmail(normalized) != normalized) {
    std::abort();
  }
  for (const std::string_view candidate : {typed, std::string_view(normalized)}) {
    if (!isValidEmail(candidate)) {
      continue;
    }
    const std::size_t at = candidate.find('@');
    if (!qora::fuzz::isValidUtf8(candidate) || at == std::string_view::npos ||
        candidate.find('@', at + 1) != std::string_view::npos || hasForbiddenByte(candidate)) {
      std::abort();
    }
  }
  return 0;
}
