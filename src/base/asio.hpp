#pragma once

// One place for the Asio spelling used across the project.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qora {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// Completion token for awaited operations: errors come back as values, never as exceptions.
inline constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace qora
