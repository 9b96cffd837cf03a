/*
 * Cuts the text at each comma in one pass and trims a piece before testing it for emptiness, so "
 * a,, b " gives "a" and "b".
 */
#include "config/split_csv.hpp"

#include "base/text.hpp"

namespace qora::config {

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> entries;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = trimSpace(text.substr(0, comma));
    if (!entry.empty()) {
      entries.emplace_back(entry);
    }
    if (comma == std::string_view::npos) {
      return entries;
    }
    text.remove_prefix(comma + 1);
  }
}

}  // namespace qora::config
