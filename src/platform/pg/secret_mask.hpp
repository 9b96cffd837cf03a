#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qora::pg {

// Hides secrets (a password in every spelling it was given in) from texts that are shown or
// logged, such as libpq's messages that quote the connection string.
class SecretMask {
 public:
  static constexpr std::string_view kMask = "xxxxx";

  void add(std::string secret);
  std::string apply(std::string_view text) const;
  Error apply(const Error& error) const;

 private:
  std::vector<std::string> secrets_;  // longest first, so no secret is half masked
};

}  // namespace qora::pg
