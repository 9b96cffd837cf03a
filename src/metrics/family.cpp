/*
 * Numbers the series of a family by treating the label value indexes as digits of a mixed-radix
 * number, the last label varying fastest.
 */
#include "metrics/family.hpp"

namespace qora::metrics {

std::size_t FamilyDefinition::seriesCount() const {
  std::size_t count = 1;
  for (const Label& label : labels) {
    count *= label.values.size();
  }
  return count;
}

std::size_t FamilyDefinition::series(const std::size_t* valueIndexes) const {
  std::size_t index = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // With labels of 2 and 3 values, indexes 1 and 2 give 1 * 3 + 2 = 5, the last of six series.
    index = index * labels[i].values.size() + valueIndexes[i];
  }
  return index;
}

}  // namespace qora::metrics
