#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qora::platform {

// The account ids this process has seen holding the admin role. The admin overview counts
// rows across whole tables; it runs beside the session's lookup only for these, so that no
// other signed-in caller can make the server count. Safe for concurrent use; holds at most
// kCapacity ids, and an id past that is checked first every time.
class KnownAdmins {
 public:
  static constexpr std::size_t kCapacity = 64;

  bool contains(std::string_view id) const;
  // What the session's lookup found of `id`'s role.
  void saw(std::string_view id, bool admin);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ids_;
};

}  // namespace qora::platform
