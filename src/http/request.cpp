#include "http/request.hpp"

namespace qora::http {

Context& Request::replaceContext(Context& context) {
  Context& previous = *context_;
  context_ = &context;
  return previous;
}

const std::string& Request::remoteAddr() {
  if (remoteAddr_.empty() && peer_.lookup != nullptr) {
    remoteAddr_ = peer_.lookup(peer_.connection);
  }
  return remoteAddr_;
}

std::string Request::socketPeer() const {
  return peer_.lookup != nullptr ? peer_.lookup(peer_.connection) : std::string();
}

void Request::reset() {
  storage_.clear();
  method_ = target_ = path_ = {};
  version_ = 11;
  headers_.clear();
  context_ = nullptr;
  id_.clear();
  idInRecords_ = false;
  remoteAddr_.clear();
  peer_ = {};
}

}  // namespace qora::http
