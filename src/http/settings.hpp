#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace qora::http {

class Request;
class Response;

// One answer, once the socket has taken all of it.
struct Answered {
  const Request& request;
  const Response& response;
  std::size_t bytesOut;                      // status line, header fields and body
  std::chrono::steady_clock::duration took;  // from the request's first byte
};
using AnswerObserver = std::function<void(const Answered&)>;

struct ServerSettings {
  // To read a request header: from accept for the first request, from its first byte after.
  std::chrono::milliseconds headerTimeout{5'000};
  // To read a whole request, body included.
  std::chrono::milliseconds readTimeout{30'000};
  // To write a response, counted from the end of the request header.
  std::chrono::milliseconds writeTimeout{30'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout{60'000};
  std::size_t maxHeaderBytes = 1 << 20;
  // What the unfinished request headers of one loop's connections may hold together. Past it,
  // a connection whose header holds more than its share is answered 431 and closed.
  std::size_t maxUnfinishedHeaderBytes = 16 << 20;
  // A quiet kept-alive connection gives back its buffers after this long: soon, so that a
  // crowd of idle connections holds little memory; busy ones answer well within it.
  std::chrono::milliseconds parkAfter{10};
  // Unread body a connection reads past after the handler before it gives up and closes.
  std::size_t maxDrainBytes = 256 << 10;
  // How much unread input a connection buffers while its handler runs.
  std::size_t maxBufferedWhileHandling = 64 << 10;
  // After answering a connection that is closing with unread input, how long to keep reading.
  std::chrono::milliseconds lingerTimeout{500};
  // Connections open at once. One more takes the place of the one that has waited longest for
  // a request, or is answered 503 and closed when every one is busy. Zero: no limit.
  std::size_t maxConnections = 0;
  // Told of every answer sent, on the connection's loop; none when empty.
  AnswerObserver answered;
};

}  // namespace qora::http
