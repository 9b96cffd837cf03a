/*
 * Decodes columns of a result's first row from libpq's binary format into strings, integers and
 * timestamps. The readers pass the same gates in the same order: column in range, type OID
 * acceptable, value not NULL and, for the fixed-size types, the exact byte length; only then are
 * the bytes read. A failed gate comes back as an Error naming the column. The row owns its result,
 * and the values it returns are copies that may outlive it.
 */
#include "platform/pg/row.hpp"

#include <libpq-fe.h>

#include <limits>

namespace qora::pg {

namespace {

// Built-in type OIDs (pg_type.dat).
constexpr Oid kName = 19;
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kUnknown = 705;
constexpr Oid kBpchar = 1042;
constexpr Oid kVarchar = 1043;
constexpr Oid kTimestamp = 1114;
constexpr Oid kTimestamptz = 1184;

// Seconds from the Unix epoch to PostgreSQL's, 2000-01-01.
constexpr std::int64_t kPostgresEpoch = 946'684'800;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Reads `length` bytes, most significant first; there must be at least one. The bytes FF FE give
// -1 from the first, then -256 | 254 = -2.
std::int64_t bigEndian(const char* bytes, int length) {
  // Sign-extend from the first byte, then shift in the rest.
  // NOLINTNEXTLINE(bugprone-signed-char-misuse): the sign extension is the point.
  std::int64_t value = static_cast<signed char>(bytes[0]);
  for (int i = 1; i < length; ++i) {
    // The shift goes through the unsigned type, where bits pushed past the top simply drop: over
    // eight bytes that is all of the sign extension.
    value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << 8) |
            static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

// Rounds toward negative infinity, where / rounds toward zero: -1 over 1,000,000 is 0 with
// remainder -1, corrected to -1. `b` must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

Error columnError(int column, const std::string& what) {
  return Error::New("column " + std::to_string(column) + ": " + what);
}

Error typeError(int column, Oid type, std::string_view destination) {
  return columnError(
      column, "cannot read type OID " + std::to_string(type) + " as " + std::string(destination));
}

}  // namespace

const Error& ErrNoRows() {
  static const Error error = Error::New("no rows in result set", ErrNotFound());
  return error;
}

std::vector<Result<Row>> failedRows(std::size_t count, const Error& error) {
  std::vector<Result<Row>> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    rows.emplace_back(error);
  }
  return rows;
}

void Row::ResultDeleter::operator()(pg_result* result) const {
  PQclear(result);
}

Row::Row(ResultHandle result, std::uint64_t textColumns)
    : result_(std::move(result)), textColumns_(textColumns) {}

int Row::columns() const {
  return PQnfields(result_.get());
}

Error Row::checkColumn(int column) const {
  if (column < 0 || column >= columns()) {
    return columnError(column, "out of range, the row has " + std::to_string(columns()));
  }
  return {};
}

bool Row::isNull(int column) const {
  return PQgetisnull(result_.get(), 0, column) != 0;
}

Result<std::string> Row::text(int column) const {
  if (Error error = checkColumn(column)) {
    return error;
  }
  const Oid type = PQftype(result_.get(), column);
  // The shift count must stay below 64, so a type of the database's own is readable as text only
  // in the first 64 columns. A mask of 5 marks columns 0 and 2.
  const bool textLike = type == kText || type == kVarchar || type == kBpchar || type == kName ||
                        type == kUnknown || (column < 64 && (textColumns_ >> column & 1) != 0);
  // Tested before NULL, so that reading a column as the wrong type fails even when its value
  // happens to be NULL.
  if (!textLike) {
    return typeError(column, type, "text");
  }
  if (isNull(column)) {
    return columnError(column, "NULL cannot be read as text");
  }
  return std::string(PQgetvalue(result_.get(), 0, column),
                     static_cast<std::size_t>(PQgetlength(result_.get(), 0, column)));
}

Result<std::int64_t> Row::int64(int column) const {
  auto value = optionalInt64(column);
  if (!value) {
    return value.error();
  }
  if (!value->has_value()) {
    return columnError(column, "NULL cannot be read as int64");
  }
  return **value;
}

Result<std::optional<std::int64_t>> Row::optionalInt64(int column) const {
  if (Error error = checkColumn(column)) {
    return error;
  }
  const Oid type = PQftype(result_.get(), column);
  // The size a value of this type must have on the wire; 0 marks a type that is not an integer.
  const int size = type == kInt2 ? 2 : type == kInt4 ? 4 : type == kInt8 ? 8 : 0;
  if (size == 0) {
    return typeError(column, type, "int64");
  }
  if (isNull(column)) {
    return std::optional<std::int64_t>();
  }
  if (PQgetlength(result_.get(), 0, column) != size) {
    return columnError(column, "malformed integer");
  }
  return std::optional(bigEndian(PQgetvalue(result_.get(), 0, column), size));
}

Result<std::optional<Timestamp>> Row::optionalTimestamp(int column) const {
  if (Error error = checkColumn(column)) {
    return error;
  }
  const Oid type = PQftype(result_.get(), column);
  if (type != kTimestamp && type != kTimestamptz) {
    return typeError(column, type, "timestamp");
  }
  if (isNull(column)) {
    return std::optional<Timestamp>();
  }
  if (PQgetlength(result_.get(), 0, column) != 8) {
    return columnError(column, "malformed timestamp");
  }
  const std::int64_t micros = bigEndian(PQgetvalue(result_.get(), 0, column), 8);
  if (micros == std::numeric_limits<std::int64_t>::max() ||
      micros == std::numeric_limits<std::int64_t>::min()) {
    return columnError(column, "an infinite timestamp has no instant");
  }
  // Floored, so that the fraction is not negative for instants before 2000: micros of -1 give
  // second -1 and 999,999,000 nanoseconds, which still fits 32 bits.
  const std::int64_t seconds = floorDiv(micros, kMicrosPerSecond);
  const auto nanos = static_cast<std::int32_t>((micros - seconds * kMicrosPerSecond) * 1000);
  const Timestamp instant = type == kTimestamptz ? Timestamp::local(seconds + kPostgresEpoch, nanos)
                                                 : Timestamp::utc(seconds + kPostgresEpoch, nanos);
  if (instant.year() < 0 || instant.year() > 9999) {
    return columnError(column, "year " + std::to_string(instant.year()) + " is out of range");
  }
  return std::optional(instant);
}

}  // namespace qora::pg
