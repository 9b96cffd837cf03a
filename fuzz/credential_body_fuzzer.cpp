// Credential body decoding. The first input byte picks the size of the pieces the rest arrives
// in, as a body arrives from a connection in reads of any size.
//
// Checked: the outcome does not depend on how the body was cut into pieces, and decoded fields
// are valid UTF-8.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "httpapi/credentials/credential_decoder.hpp"
#include "valid_utf8.hpp"

namespace {

using qora::httpapi::CredentialDecoder;
using qora::httpapi::CredentialRequest;

struct Outcome {
  CredentialDecoder::Status status;
  CredentialRequest fields;
};

Outcome decode(std::string_view body, std::size_t pieceSize) {
  CredentialDecoder decoder;
  CredentialDecoder::Status status = CredentialDecoder::Status::kNeedMore;
  while (!body.empty() && status == CredentialDecoder::Status::kNeedMore) {
    status = decoder.feed(body.substr(0, pieceSize));
    body.remove_prefix(std::min(pieceSize, body.size()));
  }
  if (status == CredentialDecoder::Status::kNeedMore) {
    status = decoder.finish();
  }
  return {status, decoder.take()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t pieceSize = 1 + data[0] % 32;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = decode(body, body.size() + 1);
  const Outcome pieces = decode(body, pieceSize);
  if (whole.status != pieces.status || whole.fields.email != pieces.fields.email ||
      whole.fields.password != pieces.fields.password) {
    std::abort();
  }
  if (!qora::fuzz::isValidUtf8(whole.fields.email) ||
      !qora::fuzz::isValidUtf8(whole.fields.password)) {
    std::abort();
  }
  return 0;
}
