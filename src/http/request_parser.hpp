#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <span>
#include <string_view>

#include "http/request.hpp"

namespace qora::http {

// Parses one request into a Request: the header in one go, then the body piece by piece into
// whatever room the current reader offers (or nowhere, when draining).
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& request, std::uint32_t headerLimit);

  // Where decoded body bytes go next; an empty span with `discard` drops them.
  void setBodySink(std::span<char> sink, bool discard);
  std::size_t bodyBytes() const { return bodyBytes_; }

 private:
  using error_code = boost::beast::error_code;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;
  using string_view = boost::beast::string_view;

  void on_request_impl(verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  std::size_t deliver(std::string_view body);

  Request& request_;
  std::span<char> sink_;
  bool discard_ = false;
  std::size_t bodyBytes_ = 0;  // delivered into the sink since it was set
};

}  // namespace qora::http
