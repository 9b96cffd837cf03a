#pragma once

#include <string_view>

#include "base/error.hpp"

namespace qora::httpapi {

// Logs a failed store operation as one ERROR record naming the step, with the cause under
// "error". A request its client left is no failure of the store and leaves no record.
void logStoreFailure(std::string_view step, const Error& error);

}  // namespace qora::httpapi
