#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <string>

#include "httpapi/credentials/email.hpp"
#include "httpapi/credentials/utf8.hpp"

namespace qora::httpapi {
namespace {

constexpr std::string_view kAtextSymbols = "!#$%&'*+-/=?^_`{|}~";

bool isAsciiAtext(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kAtextSymbols.find(c) != std::string_view::npos;
}

// Length of the atext character that `text` starts with, or 0 when it starts with none.
std::size_t atextLength(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  if (static_cast<unsigned char>(text.front()) < 0x80) {
    return isAsciiAtext(text.front()) ? 1 : 0;
  }
  // Outside ASCII every well-formed character is atext, spaces and controls included.
  const auto c = firstCodePoint(text);
  return c ? c->length : 0;
}

// Length of the dot-atom that `text` starts with: atext runs joined by single dots. 0 when it
// starts with none, or when a dot is not followed by another run.
std::size_t dotAtomLength(std::string_view text) {
  std::size_t end = 0;
  while (true) {
    const std::size_t runStart = end;
    while (const std::size_t length = atextLength(text.substr(end))) {
      end += length;
    }
    if (end == runStart) {
      return 0;
    }
    if (end == text.size() || text[end] != '.') {
      return end;
    }
    ++end;
  }
}

bool isDotAtom(std::string_view text) {
  return !text.empty() && dotAtomLength(text) == text.size();
}

// "[192.0.2.1]" or "[2001:db8::1]".
bool isAddressLiteral(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
    return false;
  }
  const std::string_view inner = text.substr(1, text.size() - 2);
  // inet_pton reads a C string; allowing only address characters keeps a NUL from cutting it short.
  if (inner.empty() ||
      inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
    return false;
  }
  const std::string address(inner);
  std::array<unsigned char, 16> bytes{};
  return inet_pton(AF_INET, address.c_str(), bytes.data()) == 1 ||
         inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1;
}

}  // namespace

bool isValidEmail(std::string_view normalized) {
  // The longest address a mail path can carry (RFC 5321: 256 bytes with its angle brackets);
  // a longer one could never be delivered to, nor indexed by the store.
  constexpr std::size_t kMaxAddressBytes = 254;
  if (normalized.size() > kMaxAddressBytes) {
    return false;
  }
  const std::size_t localLength = dotAtomLength(normalized);
  if (localLength == 0 || localLength == normalized.size() || normalized[localLength] != '@') {
    return false;
  }
  const std::string_view domain = normalized.substr(localLength + 1);
  return isDotAtom(domain) || isAddressLiteral(domain);
}

}  // namespace qora::httpapi
