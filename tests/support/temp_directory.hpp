#pragma once

#include <filesystem>
#include <string_view>

namespace qora::support {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDirectory {
 public:
  // `prefix` starts the folder's name.
  explicit TempDirectory(std::string_view prefix);
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace qora::support
