#pragma once

#include <map>
#include <string>

namespace qora::support {

// A scrape in the text format, read back: each sample line as series ("name{labels}") and value.
class ScrapeText {
 public:
  explicit ScrapeText(std::string text);

  // The value of `series` exactly as written; NaN when the scrape has no such line.
  double value(const std::string& series) const;
  const std::map<std::string, double>& series() const { return series_; }
  const std::string& raw() const { return raw_; }

 private:
  std::string raw_;
  std::map<std::string, double> series_;
};

}  // namespace qora::support
