#include "platform/pg/secret_mask.hpp"

#include <algorithm>

namespace qora::pg {

void SecretMask::add(std::string secret) {
  if (secret.empty() || std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) {
    return;
  }
  const auto at = std::find_if(secrets_.begin(), secrets_.end(), [&](const std::string& known) {
    return known.size() < secret.size();
  });
  secrets_.insert(at, std::move(secret));
}

std::string SecretMask::apply(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kMask.size())) {
      out.replace(at, secret.size(), kMask);
    }
  }
  return out;
}

Error SecretMask::apply(const Error& error) const {
  if (!error) {
    return error;
  }
  std::string masked = apply(error.message());
  if (masked == error.message()) {
    return error;
  }
  // The masked text replaces the message; the original stays out of reach on purpose.
  return Error::New(std::move(masked));
}

}  // namespace qora::pg
