#pragma once

#include <string>

#include "base/unique_fd.hpp"

namespace qora::support {

// An unnamed temporary file, gone with its descriptor: where a child process or a redirected
// stream writes while the test reads what came so far.
class ScratchFile {
 public:
  ScratchFile();

  int fd() const { return fd_.get(); }
  // Everything written to it so far.
  std::string contents() const;

 private:
  UniqueFd fd_;
};

}  // namespace qora::support
