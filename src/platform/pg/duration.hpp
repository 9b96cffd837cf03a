#pragma once

#include <chrono>
#include <string_view>

#include "base/error.hpp"

namespace qora::pg {

// Parses a duration such as "1h30m", "500ms", "1.5s" or "0": a sequence of decimal numbers,
// each with an optional fraction and a unit (ns, us, µs, ms, s, m, h). A sign is allowed;
// whether a negative value makes sense is the caller's decision.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace qora::pg
