/*
 * Keeps the ids in a small unsorted list, searched from the front under a mutex.
 */
#include "platform/known_admins.hpp"

#include <algorithm>

namespace qora::platform {

bool KnownAdmins::contains(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

void KnownAdmins::saw(std::string_view id, bool admin) {
  const std::lock_guard lock(mutex_);
  const auto known = std::find(ids_.begin(), ids_.end(), id);
  // Losing the role removes the id and frees its place. When the list is full, a new id is not
  // added and no old one is evicted.
  if (!admin && known != ids_.end()) {
    ids_.erase(known);
  } else if (admin && known == ids_.end() && ids_.size() < kCapacity) {
    ids_.emplace_back(id);
  }
}

}  // namespace qora::platform
