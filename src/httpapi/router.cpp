/*
 * Collects handlers by path and method, then serves them from a fixed table. handle() and mount()
 * fill paths_, handler() copies it, and dispatch() searches that copy for each request.
 * Registration therefore has to be finished before handler() is called.
 */
#include "httpapi/router.hpp"

#include <algorithm>
#include <array>

#include "http/target.hpp"
#include "httpapi/respond.hpp"

namespace qora::httpapi {

namespace {

constexpr std::array<std::string_view, 9> kStandardMethods = {
    "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};

bool isStandardMethod(std::string_view method) {
  return std::find(kStandardMethods.begin(), kStandardMethods.end(), method) !=
         kStandardMethods.end();
}

}  // namespace

// Returns the position of the path in `routes`, or routes.size() for a malformed or unknown one:
// with two routes, 0 and 1 are known and 2 means no route.
std::size_t routeIndex(const std::vector<std::string>& routes, std::string_view rawPath) {
  // Must live as long as `path`, which may be a view into it.
  std::string scratch;
  const std::optional<std::string_view> path = http::routingPath(rawPath, scratch);
  if (!path) {
    return routes.size();
  }
  return static_cast<std::size_t>(std::find(routes.begin(), routes.end(), *path) - routes.begin());
}

void notFound(http::Response& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

void Router::handle(std::string_view method, std::string_view path, http::Handler handler) {
  auto found = std::find_if(paths_.begin(), paths_.end(),
                            [&](const Path& entry) { return entry.path == path; });
  if (found == paths_.end()) {
    paths_.push_back(Path{std::string(path), {}});
    found = std::prev(paths_.end());
  }
  // Duplicates are not rejected; dispatch() takes the first route registered for a method.
  found->routes.push_back(Route{std::string(method), std::move(handler)});
}

void Router::mount(std::string_view prefix, const Router& sub) {
  for (const Path& entry : sub.paths_) {
    for (const Route& route : entry.routes) {
      // The prefix is joined as plain text: "/api" and "/login" give "/api/login". Handlers are
      // copied, so routes added to `sub` later do not appear here.
      handle(route.method, std::string(prefix) + entry.path, route.handler);
    }
  }
}

std::vector<std::string> Router::paths() const {
  std::vector<std::string> paths;
  for (const Path& entry : paths_) {
    paths.push_back(entry.path);
  }
  return paths;
}

http::Handler Router::handler() const {
  // The shared table keeps the returned handler independent of this Router's lifetime.
  auto table = std::make_shared<const std::vector<Path>>(paths_);
  return [table](http::Response& w, http::Request& r) { return dispatch(*table, w, r); };
}

Task<void> Router::dispatch(const std::vector<Path>& table, http::Response& w, http::Request& r) {
  // Checked before the path, so an unknown method gets 405 without Allow even where the path does
  // not exist.
  if (!isStandardMethod(r.method())) {
    w.writeHeader(405);
    return answered();
  }
  std::string scratch;
  const std::optional<std::string_view> path = http::routingPath(r.path(), scratch);
  // A path that routingPath() rejects matches no entry and ends as 404.
  const auto entry = std::find_if(table.begin(), table.end(), [&](const Path& candidate) {
    return path && candidate.path == *path;
  });
  if (entry == table.end()) {
    notFound(w);
    return answered();
  }
  for (const Route& route : entry->routes) {
    if (route.method == r.method()) {
      return route.handler(w, r);
    }
  }
  // The path exists but not for this method: Allow names the registered ones, and must be added
  // before the status is sent.
  for (const Route& route : entry->routes) {
    w.header().add("Allow", route.method);
  }
  w.writeHeader(405);
  return answered();
}

}  // namespace qora::httpapi
