#pragma once

#include <string>
#include <string_view>

namespace qora::pg {

// libpq's messages on one line: line breaks and tabs become single blanks, no trailing blank.
std::string oneLine(std::string_view text);

}  // namespace qora::pg
