#pragma once

#include <string_view>

namespace qora {

// What `qora-api --help` prints: how to run it and every setting with its default.
std::string_view usage();

}  // namespace qora
