#pragma once

#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace qora::http {

// What a handler writes. The status and the header fields are fixed by the first writeHeader
// (or write); the connection sends everything once the handler chain has returned.
class Response {
 public:
  // The header fields to send. Once the status is sent, changes no longer reach the client:
  // they go to a copy.
  Headers& header();
  // Sends the status line. A second call is superfluous: it changes nothing and is logged.
  void writeHeader(int status);
  // Appends body bytes, sending status 200 first if no status was sent.
  void write(std::string_view data);

  bool statusSent() const { return status_ != 0; }
  int status() const { return status_; }
  const Headers& sentHeaders() const { return headers_; }
  const std::string& body() const { return body_; }

  // Asks the connection to close after this response ("Connection: close").
  void closeAfterReply() { closeAfterReply_ = true; }
  bool closesAfterReply() const { return closeAfterReply_; }

  void reset();

 private:
  Headers headers_;
  Headers afterSend_;
  bool afterSendCopied_ = false;
  int status_ = 0;
  bool closeAfterReply_ = false;
  std::string body_;
};

// Whether a response with this status may carry a body (and a Content-Length).
bool bodyAllowedForStatus(int status);

}  // namespace qora::http
