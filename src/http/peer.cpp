/*
 * Makes the address text on the first call and keeps it.
 */
#include "http/peer.hpp"

#include "base/endpoint.hpp"

namespace qora::http {

const std::string& Peer::text() const {
  if (text_.empty() && address_) {
    text_ = endpointText(*address_);
  }
  return text_;
}

}  // namespace qora::http
