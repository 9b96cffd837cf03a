#include "support/raw_http.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "http/headers.hpp"
#include "support/loopback_connection.hpp"

namespace qora::support {

TestServer::TestServer(http::Handler handler, http::ServerSettings settings, unsigned loopCount)
    : loops_(loopCount),
      server_(
          std::make_unique<http::Server>(loops_.group(), std::move(handler), std::move(settings))) {
  const Error failed = server_->listen("127.0.0.1:0");
  if (failed) {
    throw std::runtime_error(failed.message());
  }
  server_->serve();
}

TestServer::~TestServer() {
  if (server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2))) {
    server_->abort();
  }
}

std::optional<std::string> ParsedResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (http::Headers::equalsIgnoringCase(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> ParsedResponse::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (http::Headers::equalsIgnoringCase(key, name)) {
      values.push_back(value);
    }
  }
  return values;
}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : fd_(connectToLoopback(port)), recorder_(port) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

void RawClient::send(std::string_view bytes) {
  // Noted before they go: another thread may read the answer before this one sees send return.
  recorder_.sent(bytes);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return;  // the server may have closed; reads will tell
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawClient::shutdownWrite() {
  ::shutdown(fd_.get(), SHUT_WR);
}

bool RawClient::fill() {
  for (;;) {
    const ssize_t n = receiveRecorded(fd_.get(), buffered_, recorder_);
    if (n > 0) {
      return true;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

std::optional<ParsedResponse> RawClient::read(bool headRequest) {
  std::size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      return std::nullopt;
    }
  }
  ParsedResponse response;
  std::string_view head(buffered_.data(), end);
  const std::size_t lineEnd = head.find("\r\n");
  response.statusLine = std::string(head.substr(0, lineEnd));
  if (response.statusLine.size() < 12) {
    return std::nullopt;
  }
  std::from_chars(response.statusLine.data() + 9, response.statusLine.data() + 12, response.status);
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const std::size_t next = rest.find("\r\n");
    const std::string_view line = rest.substr(0, next);
    const std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    rest = next == std::string_view::npos ? "" : rest.substr(next + 2);
  }
  buffered_.erase(0, end + 4);
  std::size_t length = 0;
  const bool noBody =
      headRequest || response.status / 100 == 1 || response.status == 204 || response.status == 304;
  if (const auto declared = response.header("Content-Length"); declared && !noBody) {
    std::from_chars(declared->data(), declared->data() + declared->size(), length);
  }
  while (buffered_.size() < length) {
    if (!fill()) {
      return std::nullopt;
    }
  }
  response.body = buffered_.substr(0, length);
  buffered_.erase(0, length);
  return response;
}

std::optional<ParsedResponse> RawClient::roundTrip(std::string_view request) {
  send(request);
  return read();
}

bool RawClient::closedByServer() {
  char byte;
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), &byte, 1, 0);
    if (n == 0) {
      return true;
    }
    if (n < 0) {
      return errno == ECONNRESET;
    }
    buffered_.push_back(byte);
    recorder_.received(std::string_view(&byte, 1));
    return false;
  }
}

std::string RawClient::readUntilClose() {
  while (fill()) {
  }
  return std::exchange(buffered_, {});
}

std::string get(std::string_view path, std::string_view extraHeaders) {
  std::string request = "GET ";
  request.append(path).append(" HTTP/1.1\r\nHost: test\r\n").append(extraHeaders).append("\r\n");
  return request;
}

std::string post(std::string_view path, std::string_view body, std::string_view extraHeaders) {
  std::string request = "POST ";
  request.append(path)
      .append(" HTTP/1.1\r\nHost: test\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\n")
      .append(extraHeaders)
      .append("\r\n")
      .append(body);
  return request;
}

}  // namespace qora::support
