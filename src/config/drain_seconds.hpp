#pragma once

#include <chrono>
#include <string_view>

#include "base/error.hpp"

namespace qora::config {

// The longest drain an operator may ask for.
inline constexpr std::chrono::seconds kMaxDrain{300};

// QORA_DRAIN_SECONDS, already trimmed: a whole number of seconds from 0 to kMaxDrain, in
// decimal digits only (no sign, no unit).
Result<std::chrono::seconds> parseDrainSeconds(std::string_view text);

}  // namespace qora::config
