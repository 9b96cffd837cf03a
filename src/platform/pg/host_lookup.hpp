#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "platform/pg/connect_settings.hpp"

namespace qora::pg {

// libpq's host, hostaddr and port lists, one entry per address to try.
struct HostLists {
  std::string host;
  std::string hostaddr;
  std::string port;
};

// The lists libpq takes for `entries`, in their order.
HostLists joinHosts(std::span<const HostEntry> entries);

// Looks up every host name among `entries` without blocking the loop (Asio runs getaddrinfo
// on a thread of its own) and gives one entry per address, its name beside it, so that libpq
// connects without looking anything up while TLS and messages still see the name. Names that
// do not resolve are skipped as libpq skips them; it is an error only when nothing is left.
Task<Result<std::vector<HostEntry>>> lookUpHosts(Context& ctx, asio::io_context& io,
                                                 const std::vector<HostEntry>& entries);

}  // namespace qora::pg
