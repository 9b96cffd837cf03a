#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qora::config {

// The comma-separated entries of `text`, each without surrounding white space, blank entries
// dropped, order and duplicates kept.
std::vector<std::string> splitCSV(std::string_view text);

}  // namespace qora::config
