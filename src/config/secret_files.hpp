#pragma once

#include "base/error.hpp"
#include "config/environment.hpp"

namespace qora::config {

// The settings holding a secret may instead name a file that holds it: QORA_DATABASE_URL_FILE,
// QORA_REDIS_PASSWORD_FILE and QORA_REDIS_SENTINEL_PASSWORD_FILE (a service manager's
// credentials, say). The file's content, less one final line end, stands for the setting.
class SecretFiles {
 public:
  // Reads the files named in `lookup`, which must outlive this object.
  explicit SecretFiles(const Lookup& lookup);

  // `lookup` with the secrets read from files in place of their settings.
  Lookup lookup() const;
  // A file that could not be read, or a secret given both ways; empty when all is well.
  const Error& error() const { return error_; }

 private:
  const Lookup& environment_;
  std::vector<std::pair<std::string, std::string>> secrets_;  // setting, value
  Error error_;
};

}  // namespace qora::config
