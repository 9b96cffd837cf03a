#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.hpp"

namespace qora::redis::support {

// A command as the server received it.
struct Received {
  int connection = 0;  // in order of acceptance, from 0
  int read = 0;        // which read of that connection brought it, from 0
  std::vector<std::string> args;
};

// What the server does about one command.
struct Answer {
  static Answer reply(std::string bytes, std::chrono::milliseconds delay = {}) {
    return {std::move(bytes), delay, false, false};
  }
  // A bulk string reply holding `text`.
  static Answer value(std::string_view text);
  static Answer hangUp() { return {{}, {}, true, false}; }
  static Answer silence() { return {{}, {}, false, true}; }

  std::string bytes;  // sent as the reply
  std::chrono::milliseconds delay{0};
  bool close = false;   // close the connection instead of answering
  bool silent = false;  // never answer
};

// A loopback peer on its own thread that answers commands from a script, to see exactly what the
// client sends and to answer the ways a real server only does in rare situations.
class ScriptedServer {
 public:
  using Script = std::function<Answer(const Received&)>;

  explicit ScriptedServer(Script script);
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer();

  std::string address() const;
  std::vector<Received> received() const;
  // The commands received whose first argument is `name`.
  std::vector<Received> received(std::string_view name) const;
  int accepted() const;
  // Connections that the client has closed.
  int closedByClient() const;

  // The answers of a server that takes the handshake and has nothing else to say.
  static Answer handshake(const Received& command);

 private:
  Task<void> accept();
  Task<void> serve(asio::ip::tcp::socket socket, int connection);

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  Script script_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  int accepted_ = 0;
  int closedByClient_ = 0;
  std::jthread thread_;
};

}  // namespace qora::redis::support
