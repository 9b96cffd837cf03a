#include "http/request.hpp"

#include "base/endpoint.hpp"

namespace qora::http {

Context& Request::replaceContext(Context& context) {
  Context& previous = *context_;
  context_ = &context;
  return previous;
}

const std::string& Request::remoteAddr() {
  if (remoteAddr_.empty()) {
    if (const std::optional<asio::ip::tcp::endpoint> peer = socketPeer()) {
      remoteAddr_ = endpointText(*peer);
    }
  }
  return remoteAddr_;
}

std::optional<asio::ip::tcp::endpoint> Request::socketPeer() const {
  return peer_.lookup != nullptr ? peer_.lookup(peer_.connection) : std::nullopt;
}

void Request::reset() {
  storage_.clear();
  method_ = target_ = path_ = {};
  version_ = 11;
  headers_.clear();
  context_ = nullptr;
  id_.clear();
  idInRecords_ = false;
  route_.reset();
  remoteAddr_.clear();
  peer_ = {};
}

}  // namespace qora::http
