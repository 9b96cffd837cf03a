#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qora::config {

// Reads one environment variable by its case-sensitive name; nullopt when it is unset.
// The returned text must stay valid until the next call. Tests substitute their own table.
using Lookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// The process environment.
Lookup processEnvironment();

// The variable's value without surrounding white space, or `fallback` when that leaves nothing
// (unset, empty or blank).
std::string env(const Lookup& lookup, std::string_view name, std::string_view fallback);

// A switch: "on" or "off", off when unset, empty or blank; anything else fails with
// "<name> must be on or off".
Result<bool> onOff(const Lookup& lookup, std::string_view name);

}  // namespace qora::config
