#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "support/raw_http.hpp"

namespace qora::support {

// An answer that Boost.Beast parsed, in the form the tests look at.
ParsedResponse parsedFrom(
    const boost::beast::http::response<boost::beast::http::string_body>& message);

}  // namespace qora::support
