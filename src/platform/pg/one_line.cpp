/*
 * Copies the text in one pass, holding back the blank for a run of breaks until more text follows,
 * so no run adds a leading or second blank.
 */
#include "platform/pg/one_line.hpp"

namespace qora::pg {

std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (const char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      gap = true;
      continue;
    }
    if (gap && !out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
    gap = false;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

}  // namespace qora::pg
