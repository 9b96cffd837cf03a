#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace qora::httpapi {

// Routes by exact, case-sensitive path and method. A path with routes but not for the method
// answers 405 with one Allow line per method; an unknown path answers the plain-text 404; a
// method outside the nine standard ones answers 405 without Allow.
class Router {
 public:
  void handle(std::string_view method, std::string_view path, http::Handler handler);
  // Adds every route of `sub` under `prefix`.
  void mount(std::string_view prefix, const Router& sub);

  // The path of every route, in the order they were added.
  std::vector<std::string> paths() const;

  // A handler that dispatches to the routes as they are now.
  http::Handler handler() const;

 private:
  struct Route {
    std::string method;
    http::Handler handler;
  };
  struct Path {
    std::string path;
    std::vector<Route> routes;
  };

  static Task<void> dispatch(const std::vector<Path>& table, http::Response& w, http::Request& r);

  std::vector<Path> paths_;
};

void notFound(http::Response& w);

// The index in `routes` of the route a raw (percent-encoded) path reaches; routes.size() when
// it reaches none.
std::size_t routeIndex(const std::vector<std::string>& routes, std::string_view rawPath);

}  // namespace qora::httpapi
