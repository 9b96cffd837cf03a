#include "metrics/scrape_text.hpp"

#include <limits>
#include <sstream>

namespace qora::support {

ScrapeText::ScrapeText(std::string text) : raw_(std::move(text)) {
  std::istringstream lines(raw_);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#')) {
      continue;
    }
    // Label values here never hold a space, so the value follows the last one.
    const std::size_t space = line.rfind(' ');
    if (space != std::string::npos) {
      series_[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
  }
}

double ScrapeText::value(const std::string& series) const {
  const auto found = series_.find(series);
  return found == series_.end() ? std::numeric_limits<double>::quiet_NaN() : found->second;
}

}  // namespace qora::support
