#pragma once

#include <string>

namespace qora::support {

// What curl prints for `arguments` (a shell word list, its -w format included), its errors
// folded in; silent and given at most 10 s.
std::string curl(const std::string& arguments);

}  // namespace qora::support
