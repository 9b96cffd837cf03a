#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/timestamp.hpp"

struct pg_result;  // libpq's PGresult

namespace qora::pg {

// Returned, never wrapped, when a statement yields no row; of the kind ErrNotFound().
const Error& ErrNoRows();

// The first row of a statement's result, in libpq's binary format. Each reader checks the
// column's type: reading never depends on the session's DateStyle or TimeZone.
class Row {
 public:
  struct ResultDeleter {
    void operator()(pg_result* result) const;
  };
  using ResultHandle = std::unique_ptr<pg_result, ResultDeleter>;

  // `result` holds at least one row; columns whose bit is set in `textColumns` have a type
  // of the database's own (an enum, say) that is sent as plain text.
  Row(ResultHandle result, std::uint64_t textColumns);

  int columns() const;

  // Text-like types (text, varchar, char(n), name, enums and the like); NULL is an error.
  Result<std::string> text(int column) const;
  // smallint, integer and bigint; NULL is an error.
  Result<std::int64_t> int64(int column) const;
  Result<std::optional<std::int64_t>> optionalInt64(int column) const;
  // timestamptz becomes the instant in the process's local zone, timestamp (without time zone)
  // a UTC wall clock. Infinities and years outside 0..9999 are errors.
  Result<std::optional<Timestamp>> optionalTimestamp(int column) const;

 private:
  Error checkColumn(int column) const;
  bool isNull(int column) const;

  ResultHandle result_;
  std::uint64_t textColumns_;
};

// `count` answers that are all `error`.
std::vector<Result<Row>> failedRows(std::size_t count, const Error& error);

}  // namespace qora::pg
