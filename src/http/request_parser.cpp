/*
 * Copies what Beast's parser reports into a Request and passes body bytes to the current sink.
 * Each setBodySink call restarts the count, so bodyBytes tells how much the latest sink received.
 */
#include "http/request_parser.hpp"

#include <algorithm>
#include <cstring>

namespace qora::http {

RequestParser::RequestParser(Request& request, std::uint32_t headerLimit) : request_(request) {
  header_limit(headerLimit);
  body_limit(boost::none);  // bodies are streamed; readers apply their own limits
  // Without eager parsing the parser stops after the header, which leaves time to choose a sink
  // before body bytes arrive.
  eager(false);
}

void RequestParser::setBodySink(std::span<char> sink, bool discard) {
  sink_ = sink;
  discard_ = discard;
  bodyBytes_ = 0;
}

void RequestParser::on_request_impl(verb, string_view methodText, string_view target, int version,
                                    error_code&) {
  request_.storage_.reserve(methodText.size() + target.size());
  request_.storage_.assign(methodText.data(), methodText.size())
      .append(target.data(), target.size());
  // The views are taken only once the storage is complete, since growing it could move the text.
  // "GET" and "/a" are stored as "GET/a" and split at 3.
  request_.method_ = std::string_view(request_.storage_).substr(0, methodText.size());
  request_.target_ = std::string_view(request_.storage_).substr(methodText.size());
  request_.version_ = version;
}

void RequestParser::on_field_impl(field, string_view nameText, string_view value, error_code&) {
  request_.headers_.add(std::string_view(nameText), std::string_view(value));
}

std::size_t RequestParser::deliver(std::string_view body) {
  if (discard_) {
    bodyBytes_ += body.size();
    return body.size();
  }
  // A full sink takes less than offered, and the parser keeps the rest as unconsumed: with room
  // for 10, 8 filled and 5 offered, n is 2.
  const std::size_t n = std::min(body.size(), sink_.size() - bodyBytes_);
  std::memcpy(sink_.data() + bodyBytes_, body.data(), n);
  bodyBytes_ += n;
  return n;
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  return deliver(std::string_view(body));
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  return deliver(std::string_view(body));
}

}  // namespace qora::http
