#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "base/asio.hpp"

namespace qora::http {

// A connection's peer as its socket names it: the address, asked of the socket once, and the
// "ip:port" text that records show, made the first time it is asked for. Used on the loop's
// thread only.
class Peer {
 public:
  Peer() = default;  // unknown
  explicit Peer(const std::optional<asio::ip::tcp::endpoint>& address) : address_(address) {}

  // nullopt when unknown.
  const std::optional<asio::ip::tcp::endpoint>& address() const { return address_; }
  // "host:port", the host of an IPv6 address in brackets; empty when unknown.
  const std::string& text() const;

 private:
  std::optional<asio::ip::tcp::endpoint> address_;
  mutable std::string text_;  // made from address_ when first asked for
};

}  // namespace qora::http
