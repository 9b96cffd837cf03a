#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace qora::pg {

// A statement the pool prepares once per connection under `name` and reuses afterwards. Names
// must be unique per SQL text and not empty.
struct Statement {
  std::string_view name;
  std::string_view sql;
  // It cannot wait on a lock or run long (a read of a row or two by key): other callers'
  // statements may be sent behind it on the same connection, and it may be sent behind theirs.
  bool quick = false;
};

// One statement of several sent together, with its text parameters.
struct Query {
  const Statement* statement;
  std::span<const std::string_view> params;
};

inline bool allQuick(std::span<const Query> queries) {
  return std::all_of(queries.begin(), queries.end(),
                     [](const Query& query) { return query.statement->quick; });
}

}  // namespace qora::pg
