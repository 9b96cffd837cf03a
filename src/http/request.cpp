/*
 * Swaps the request's context, finds its peer on demand and empties it for reuse.
 */
#include "http/request.hpp"

namespace qora::http {

Context& Request::replaceContext(Context& context) {
  Context& previous = *context_;
  context_ = &context;
  return previous;
}

namespace {
// Stands in when there is no lookup. It has no address, so text() never writes its cached string
// and threads can share it.
const Peer kUnknownPeer;
}  // namespace

const std::string& Request::remoteAddr() {
  // An address given to setRemoteAddr wins over the socket's.
  if (remoteAddr_.empty()) {
    remoteAddr_ = socketPeer().text();
  }
  return remoteAddr_;
}

const Peer& Request::socketPeer() const {
  return peer_.lookup != nullptr ? peer_.lookup(peer_.connection) : kUnknownPeer;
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
