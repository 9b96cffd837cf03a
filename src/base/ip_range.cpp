/*
 * Parses addresses and ranges and tests membership by comparing leading bits in network byte
 * order. IPv4-mapped addresses are reduced to IPv4 both when a range is parsed and when a
 * candidate is tested, so the two forms match each other.
 */
#include "base/ip_range.hpp"

#include <charconv>
#include <string>

namespace qora {

namespace {

// Whether the first `bits` bits of two byte strings of the same length agree.
template <class Bytes>
bool samePrefix(const Bytes& a, const Bytes& b, unsigned bits) {
  std::size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a[i] != b[i]) {
      return false;
    }
  }
  // A full-width match leaves `i` one past the last byte, so this must return before a[i] is read.
  if (bits == 0) {
    return true;
  }
  // For a /12, one whole byte is compared and 4 bits remain: 0xFF00 >> 4 is 0xFF0, cut to 0xF0.
  const auto mask = static_cast<unsigned char>(0xFF00U >> bits);
  return (a[i] & mask) == (b[i] & mask);
}

}  // namespace

asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::optional<asio::ip::address> parseIpAddress(std::string_view text) {
  boost::system::error_code failed;
  const asio::ip::address address = asio::ip::make_address(std::string(text), failed);
  if (failed) {
    return std::nullopt;
  }
  return unmapped(address);
}

std::optional<IpRange> IpRange::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::optional<asio::ip::address> network = parseIpAddress(text.substr(0, slash));
  if (!network) {
    return std::nullopt;
  }
  const unsigned widest = network->is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) {
    return IpRange(*network, widest);
  }
  const std::string_view digits = text.substr(slash + 1);
  unsigned bits = 0;
  const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // from_chars stops at the first non-digit, so the end check is what refuses "8x".
  if (digits.empty() || failed != std::errc() || end != digits.data() + digits.size() ||
      bits > widest) {
    return std::nullopt;
  }
  return IpRange(*network, bits);
}

bool IpRange::contains(const asio::ip::address& address) const {
  const asio::ip::address candidate = unmapped(address);
  if (candidate.is_v4() != network_.is_v4()) {
    return false;
  }
  if (candidate.is_v4()) {
    return samePrefix(candidate.to_v4().to_bytes(), network_.to_v4().to_bytes(), bits_);
  }
  return samePrefix(candidate.to_v6().to_bytes(), network_.to_v6().to_bytes(), bits_);
}

}  // namespace qora
