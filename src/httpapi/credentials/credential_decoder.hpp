#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qora::httpapi {

struct CredentialRequest {
  std::string email;
  std::string password;
};

// Decodes the one JSON value of a credential body that arrives in pieces. The value must be an
// object or null; its members "email" and "password" (names matched without regard to letter
// case, the last occurrence winning) must be strings or null, other members are skipped whatever
// they hold. Reading stops at the end of the first value: what follows is never looked at.
// Strings holding malformed UTF-8 or unpaired surrogate escapes make the body invalid.
class CredentialDecoder {
 public:
  enum class Status { kNeedMore, kDone, kInvalid };

  CredentialDecoder();
  ~CredentialDecoder();
  CredentialDecoder(CredentialDecoder&&) noexcept;
  CredentialDecoder& operator=(CredentialDecoder&&) noexcept;

  // Once kDone or kInvalid, later calls return the same status without reading.
  Status feed(std::string_view piece);
  // The body ended: kDone or kInvalid.
  Status finish();
  // The decoded fields after kDone (null leaves them empty); empty fields in any other state.
  CredentialRequest take();

 private:
  class Parser;
  Status write(std::string_view input);

  std::unique_ptr<Parser> parser_;
  std::string held_;  // input not yet handed to the parser (see feed)
  Status status_ = Status::kNeedMore;
};

}  // namespace qora::httpapi
