#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "http/body.hpp"
#include "http/headers.hpp"
#include "http/peer.hpp"

namespace qora::http {

// One request as handlers see it. Method, target and header fields are views into storage the
// request owns; the connection fills it and keeps it alive until the response is written.
class Request {
 public:
  std::string_view method() const { return method_; }
  // The request-target exactly as sent.
  std::string_view target() const { return target_; }
  // The path of the target, still percent-encoded ("" for a bare authority).
  std::string_view path() const { return path_; }
  // HTTP version times ten: 10 or 11.
  int version() const { return version_; }
  const Headers& headers() const { return headers_; }

  Context& context() { return *context_; }
  // Hands the request a (child) context for the rest of the call chain; returns the old one.
  Context& replaceContext(Context& context);

  Body& body() { return *body_; }

  // Set by the request-ID middleware and read through it only.
  std::string& idSlot() { return id_; }
  // The request's ID as records name it: set by the request-ID middleware when records carry
  // it (the access log is on), else empty.
  std::string_view recordId() const {
    return idInRecords_ ? std::string_view(id_) : std::string_view();
  }
  void showIdInRecords() { idInRecords_ = true; }
  // The route the request reaches, as its index among the router's paths: set by the first
  // part of the chain that works it out (the request metrics), so the later ones (the access
  // log) need not again.
  std::optional<std::size_t> route() const { return route_; }
  void setRoute(std::size_t route) { route_ = route; }
  // The peer as "ip:port", or the bare address a client-address header named. Looked up only
  // when asked for.
  const std::string& remoteAddr();
  void setRemoteAddr(std::string_view address) { remoteAddr_.assign(address); }
  // The socket's peer, whatever a client-address header says.
  const Peer& socketPeer() const;

  // How the connection finds its peer.
  struct PeerLookup {
    const Peer& (*lookup)(const void* connection) = nullptr;
    const void* connection = nullptr;
  };

 private:
  friend class RequestParser;
  friend class Connection;

  void reset();

  std::string storage_;  // method and target
  std::string_view method_;
  std::string_view target_;
  std::string_view path_;
  int version_ = 11;
  Headers headers_;
  Context* context_ = nullptr;
  Body* body_ = nullptr;
  std::string id_;
  bool idInRecords_ = false;
  std::optional<std::size_t> route_;
  std::string remoteAddr_;
  PeerLookup peer_;
};

}  // namespace qora::http
