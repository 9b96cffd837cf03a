#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qora::pg {

// One way a message can quote a secret, and what it shows instead.
struct SecretQuote {
  std::string quoted;
  std::string masked;
};

// Hides a password where messages quote it (a connection URL, its user information, a quoted
// parameter value), and leaves every other word of the message as it was: a short password
// must not eat the letters of unrelated text.
class SecretMask {
 public:
  static constexpr std::string_view kMask = "xxxxx";

  void add(std::vector<SecretQuote> quotes);
  std::string apply(std::string_view text) const;
  Error apply(const Error& error) const;

 private:
  std::vector<SecretQuote> quotes_;  // longest first, so no quote is half masked
};

}  // namespace qora::pg
