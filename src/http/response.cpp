/*
 * Collects a handler's answer in memory; a non-zero status_ marks the moment from which header()
 * no longer hands out the fields to send.
 */
#include "http/response.hpp"

#include <string>

#include "base/log.hpp"

namespace qora::http {

bool bodyAllowedForStatus(int status) {
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

Headers& Response::header() {
  if (!statusSent()) {
    return headers_;
  }
  // Copied only once, so that later changes build on each other instead of starting again from
  // headers_.
  if (!afterSendCopied_) {
    afterSend_ = headers_;
    afterSendCopied_ = true;
  }
  return afterSend_;
}

void Response::writeHeader(int status) {
  if (statusSent()) {
    log::info("http: superfluous response status " + std::to_string(status) + " after " +
              std::to_string(status_));
    return;
  }
  status_ = status;
}

void Response::write(std::string_view data) {
  if (!statusSent()) {
    writeHeader(200);
  }
  // For 204, 304 and 1xx the bytes are dropped without a log line.
  if (bodyAllowedForStatus(status_)) {
    body_.append(data);
  }
}

void Response::reset() {
  headers_.clear();
  afterSend_.clear();
  afterSendCopied_ = false;
  status_ = 0;
  closeAfterReply_ = false;
  body_.clear();
}

}  // namespace qora::http
