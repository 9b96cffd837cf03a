#pragma once

#include <string_view>

namespace qora::httpapi {

// A password is used byte for byte; only its length in bytes is checked: 10 to 128 inclusive.
bool isValidPassword(std::string_view password);

}  // namespace qora::httpapi
