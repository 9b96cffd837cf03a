#include "config/secret_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qora::config {

namespace {

constexpr std::string_view kSecretSettings[] = {
    "QORA_DATABASE_URL",
    "QORA_REDIS_PASSWORD",
    "QORA_REDIS_SENTINEL_PASSWORD",
};

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

Result<std::string> readSecret(const std::string& path) {
  const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return Error::New(std::string(std::strerror(errno)));
  }
  std::string secret;
  char chunk[4096];
  std::size_t length = 0;
  while ((length = std::fread(chunk, 1, sizeof(chunk), file.get())) > 0) {
    secret.append(chunk, length);
  }
  if (std::ferror(file.get()) != 0) {
    return Error::New(std::string(std::strerror(errno)));
  }
  if (secret.ends_with('\n')) {
    secret.pop_back();  // `echo secret > file` adds one
  }
  return secret;
}

}  // namespace

SecretFiles::SecretFiles(const Lookup& lookup) : environment_(lookup) {
  for (const std::string_view setting : kSecretSettings) {
    const std::string fileSetting = std::string(setting) + "_FILE";
    const std::string path = env(lookup, fileSetting, "");
    if (path.empty()) {
      continue;
    }
    if (!env(lookup, setting, "").empty()) {
      if (!error_) {
        error_ = Error::New(std::string(setting) + " and " + fileSetting + " are both set");
      }
      continue;
    }
    Result<std::string> secret = readSecret(path);
    if (!secret) {
      if (!error_) {
        error_ = Error::New(fileSetting + " cannot be read: " + secret.error().message());
      }
      continue;
    }
    secrets_.emplace_back(setting, std::move(*secret));
  }
}

Lookup SecretFiles::lookup() const {
  return [this](std::string_view name) -> std::optional<std::string_view> {
    for (const auto& [setting, value] : secrets_) {
      if (setting == name) {
        return std::string_view(value);
      }
    }
    return environment_(name);
  };
}

}  // namespace qora::config
