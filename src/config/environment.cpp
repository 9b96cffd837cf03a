#include "config/environment.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace qora::config {

Lookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string_view> {
    const std::string terminated(name);
    const char* value = std::getenv(terminated.c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string_view(value);
  };
}

std::string env(const Lookup& lookup, std::string_view name, std::string_view fallback) {
  const std::optional<std::string_view> value = lookup(name);
  const std::string_view trimmed = value ? trimSpace(*value) : std::string_view();
  return std::string(trimmed.empty() ? fallback : trimmed);
}

Result<bool> onOff(const Lookup& lookup, std::string_view name) {
  const std::string value = env(lookup, name, "off");
  if (value != "on" && value != "off") {
    return Error::New(std::string(name) + " must be on or off");
  }
  return value == "on";
}

}  // namespace qora::config
