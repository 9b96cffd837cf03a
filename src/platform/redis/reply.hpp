#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qora::redis {

// A decoded reply. At the top level a nil reply becomes ErrNil() and an error reply an Error with
// the server's text; inside an array both stay elements of their own kind.
struct Reply {
  enum class Kind : std::uint8_t { kStatus, kString, kInteger, kArray, kNil, kError };

  Kind kind = Kind::kNil;
  std::string text;  // status, string or error text
  std::int64_t integer = 0;
  std::vector<Reply> elements;
};

}  // namespace qora::redis
