/*
 * Turns host entries into a list in which names have been replaced by addresses, and writes such a
 * list as the comma-separated texts libpq reads. Entries are handled one after another, so the
 * order of servers survives, and a name with several addresses expands in place. The context is
 * checked around each lookup, so its end stops the whole pass instead of counting as one more
 * failed name.
 */
#include "platform/pg/host_lookup.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>

namespace qora::pg {

HostLists joinHosts(std::span<const HostEntry> entries) {
  HostLists lists;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // An empty field still takes its place between commas, since libpq matches the three lists by
    // position: ports "" and "5433" give ",5433".
    const char* separator = i == 0 ? "" : ",";
    lists.host.append(separator).append(entries[i].host);
    lists.hostaddr.append(separator).append(entries[i].hostaddr);
    lists.port.append(separator).append(entries[i].port);
  }
  return lists;
}

Task<Result<std::vector<HostEntry>>> lookUpHosts(Context& ctx, asio::io_context& io,
                                                 const std::vector<HostEntry>& entries) {
  std::vector<HostEntry> resolved;
  Error failure;
  for (const HostEntry& entry : entries) {
    if (!entry.needsLookup()) {
      resolved.push_back(entry);
      continue;
    }
    boost::system::error_code parseError;
    const auto numeric = asio::ip::make_address(entry.host, parseError);
    if (!parseError) {
      resolved.push_back({entry.host, numeric.to_string(), entry.port});
      continue;
    }

    if (Error ended = ctx.err()) {
      co_return Error::Wrap("look up host \"" + entry.host + "\": ", ended);
    }
    asio::ip::tcp::resolver resolver(io);
    // Declared after the resolver, so it is gone before the resolver it refers to.
    const Context::Watch watch(ctx, [&resolver] { resolver.cancel(); });
    const auto flags = asio::ip::resolver_base::numeric_service;
    auto outcome = co_await resolver.async_resolve(entry.host, entry.port, flags, kAwaitTuple);
    if (Error ended = ctx.err()) {
      co_return Error::Wrap("look up host \"" + entry.host + "\": ", ended);
    }
    const auto& [error, results] = outcome;
    if (error) {
      failure = Error::New("could not translate host name \"" + entry.host +
                           "\" to address: " + error.message());
      continue;
    }
    const std::size_t first = resolved.size();
    for (const auto& result : results) {
      HostEntry address{entry.host, result.endpoint().address().to_string(), entry.port};
      const bool seen =
          std::any_of(resolved.begin() + static_cast<std::ptrdiff_t>(first), resolved.end(),
                      [&](const HostEntry& e) { return e.hostaddr == address.hostaddr; });
      if (!seen) {
        resolved.push_back(std::move(address));
      }
    }
  }
  // The last failure counts only if nothing resolved; no entries at all give an empty list, not an
  // error.
  if (resolved.empty() && failure) {
    co_return failure;
  }
  co_return resolved;
}

}  // namespace qora::pg
