#pragma once

#include <functional>

#include "base/asio.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace qora::http {

// Turns a request into a response. An exception escaping a handler is a panic.
using Handler = std::function<Task<void>(Response&, Request&)>;

// Wraps the next handler.
using Middleware = std::function<Handler(Handler next)>;

}  // namespace qora::http
