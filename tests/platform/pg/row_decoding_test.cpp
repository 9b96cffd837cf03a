/*
 * Checks what the typed getters of a row return for text, integers, enums and timestamps, and
 * which reads must fail. A case pairs a SELECT with the getter to call and the expected result; a
 * value, a NULL and an error all fold into one variant, so a single loop can compare them. The
 * table of cases runs twice, under the server's own time zone and under another zone and date
 * style, with the same expectations both times. The process's TZ is shared state that shapes the
 * expected timestamps, so it stays fixed until both runs are over.
 */
#include <cstdlib>
#include <ctime>
#include <variant>

#include "pg_fixture.hpp"

namespace qora::pg::support {
namespace {

// Sets TZ for the test's length, and back.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      // Copied into a string before setenv, which may invalidate the pointer getenv returned.
      saved_ = old;
    }
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ; not every local time function rereads the variable
    // by itself.
    tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // An unset TZ and an empty one can mean different zones, so a variable that was not there is
      // removed again.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

enum class Read { kText, kInt64, kOptionalInt64, kOptionalTimestamp };

// A NULL read through an optional getter. A type of its own keeps it apart from an empty text or a
// zero.
struct Absent {};
// In a case this holds a fragment of the message; in a value from readColumn it holds the whole
// message.
struct Fails {
  std::string messagePart;
};
using Expected = std::variant<std::string, std::int64_t, Absent, Fails>;

struct Case {
  std::string select;
  Read read;
  // Must hold the alternative that readColumn yields for `read`: timestamps are expected as RFC
  // 3339 text, so they use the string.
  Expected expected;
};

// The value read, in the same terms as Expected, or the error.
Expected readColumn(const Row& row, Read read) {
  const auto failed = [](const Error& error) { return Expected(Fails{error.message()}); };
  switch (read) {
    case Read::kText: {
      const auto value = row.text(0);
      return value ? Expected(*value) : failed(value.error());
    }
    case Read::kInt64: {
      const auto value = row.int64(0);
      return value ? Expected(*value) : failed(value.error());
    }
    case Read::kOptionalInt64: {
      const auto value = row.optionalInt64(0);
      // There are two layers here: the outer result tells whether the read worked, the inner
      // optional whether the column was NULL.
      if (!value) {
        return failed(value.error());
      }
      return value->has_value() ? Expected(**value) : Expected(Absent{});
    }
    case Read::kOptionalTimestamp: {
      const auto value = row.optionalTimestamp(0);
      if (!value) {
        return failed(value.error());
      }
      // Comparing the formatted text checks the offset too, so the right instant in the wrong zone
      // still fails.
      return value->has_value() ? Expected(formatRFC3339(**value)) : Expected(Absent{});
    }
  }
  return Fails{"unknown read"};
}

// Both sides are compared in this form, so Absent and Fails need no equality of their own. The
// quotes keep the text "5" apart from the number 5, and the text "absent" apart from a NULL.
std::string describe(const Expected& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return "\"" + *text + "\"";
  }
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    return std::to_string(*number);
  }
  if (const auto* failure = std::get_if<Fails>(&value)) {
    return "error: " + failure->messagePart;
  }
  return "absent";
}

class RowDecoding : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // The server assigns an enum's type OID at creation, so unlike the built-in types it has no
    // fixed number to be recognized by.
    enumType_ = uniqueName("qora_test_mood");
    AdminSession(url_).exec("CREATE TYPE " + enumType_ + " AS ENUM ('happy', 'sad')");
  }
  void TearDown() override {
    PgTest::TearDown();
    // IF EXISTS lets the drop pass when CREATE TYPE did not succeed.
    AdminSession(url_).exec("DROP TYPE IF EXISTS " + enumType_);
  }

  // Runs every case through a pool opened with `params`, whose sessions run with
  // `sessionZone`, and compares.
  void expectCases(const std::vector<Case>& cases, std::string_view params,
                   const std::string& sessionZone) {
    open(params);
    const OwnedStatement zone("session_zone", "SELECT current_setting('TimeZone')");
    const auto shown = query(zone.view());
    ASSERT_TRUE(shown) << shown.error().message();
    // Proves that `params` took effect; otherwise the second run could pass while still in the
    // server's own zone.
    ASSERT_EQ(*shown->text(0), sessionZone);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      // A prepared statement's name stands for one text within a session, so each case gets its
      // own.
      const OwnedStatement statement("decode_" + std::to_string(i), c.select);
      const auto row = query(statement.view());
      // The statement has to succeed even where a failure is expected: the error must come from
      // reading the column.
      ASSERT_TRUE(row) << c.select << ": " << row.error().message();
      const Expected got = readColumn(*row, c.read);
      if (const auto* part = std::get_if<Fails>(&c.expected)) {
        const auto* failure = std::get_if<Fails>(&got);
        ASSERT_NE(failure, nullptr) << c.select << " gave " << describe(got);
        EXPECT_NE(failure->messagePart.find(part->messagePart), std::string::npos)
            << c.select << " failed with: " << failure->messagePart;
      } else {
        // An unexpected error reads "error: ..." here, which equals no quoted text, number or
        // "absent", so it fails and shows its message.
        EXPECT_EQ(describe(got), describe(c.expected)) << c.select;
      }
    }
    close();
  }

  std::string enumType_;
};

TEST_F(RowDecoding, BinaryValuesWhateverTheSessionSettings) {
  const LocalZone zone("Asia/Kolkata");  // +05:30 all year
  // With the zone at +05:30, 12:34:56.789012 UTC becomes 18:04:56.789012, while a timestamp
  // without zone keeps its digits and ends in Z. PostgreSQL counts binary timestamps in
  // microseconds from 2000-01-01, so the 1999 case is the negative count -500000. The last UTC
  // hour of 9999 lands at 04:30 on 10000-01-01 and must fail. The literals with \xB8 are split
  // before "d" because d is a hex digit and would be read as part of the escape.
  const std::vector<Case> cases = {
      {"SELECT 'x'::text", Read::kText, std::string("x")},
      {"SELECT ''::text", Read::kText, std::string("")},
      {"SELECT 'ab'::char(4)", Read::kText, std::string("ab  ")},
      {"SELECT 'v'::varchar(5)", Read::kText, std::string("v")},
      {"SELECT 'n'::name", Read::kText, std::string("n")},
      {"SELECT 'happy'::" + enumType_, Read::kText, std::string("happy")},
      {"SELECT 'sm\xC3\xB8rrebr\xC3\xB8"
       "d'::text",
       Read::kText,
       std::string("sm\xC3\xB8rrebr\xC3\xB8"
                   "d")},
      {"SELECT NULL::text", Read::kText, Fails{"column 0: NULL cannot be read as text"}},
      {"SELECT 5::int4", Read::kText, Fails{"cannot read type OID 23 as text"}},
      {"SELECT 5::int2", Read::kInt64, std::int64_t{5}},
      {"SELECT (-32768)::int2", Read::kInt64, std::int64_t{-32768}},
      {"SELECT (-2147483648)::int4", Read::kInt64, std::int64_t{-2147483648LL}},
      {"SELECT '-9223372036854775808'::int8", Read::kInt64, INT64_MIN},
      {"SELECT 9223372036854775807::int8", Read::kInt64, INT64_MAX},
      {"SELECT NULL::int8", Read::kInt64, Fails{"column 0: NULL cannot be read as int64"}},
      {"SELECT NULL::int8", Read::kOptionalInt64, Absent{}},
      {"SELECT 7::int8", Read::kOptionalInt64, std::int64_t{7}},
      {"SELECT '7'::text", Read::kInt64, Fails{"cannot read type OID 25 as int64"}},
      {"SELECT 1.5::numeric", Read::kOptionalInt64, Fails{"cannot read type OID 1700 as int64"}},
      {"SELECT '2024-03-10 12:34:56.789012+00'::timestamptz", Read::kOptionalTimestamp,
       std::string("2024-03-10T18:04:56.789012+05:30")},
      {"SELECT '1999-12-31 23:59:59.5+00'::timestamptz", Read::kOptionalTimestamp,
       std::string("2000-01-01T05:29:59.5+05:30")},
      {"SELECT '2024-03-10 12:34:56.5'::timestamp", Read::kOptionalTimestamp,
       std::string("2024-03-10T12:34:56.5Z")},
      {"SELECT '0001-01-01 00:00:00'::timestamp", Read::kOptionalTimestamp,
       std::string("0001-01-01T00:00:00Z")},
      {"SELECT NULL::timestamptz", Read::kOptionalTimestamp, Absent{}},
      {"SELECT 'infinity'::timestamptz", Read::kOptionalTimestamp, Fails{"infinite"}},
      {"SELECT '-infinity'::timestamp", Read::kOptionalTimestamp, Fails{"infinite"}},
      {"SELECT '10000-01-01 00:00:00'::timestamp", Read::kOptionalTimestamp,
       Fails{"year 10000 is out of range"}},
      // In range in UTC, past 9999 in the process's zone.
      {"SELECT '9999-12-31 23:00:00+00'::timestamptz", Read::kOptionalTimestamp,
       Fails{"year 10000 is out of range"}},
      {"SELECT now()::date", Read::kOptionalTimestamp, Fails{"cannot read type OID 1082"}},
  };
  // The server's own time zone and date style must not matter.
  const std::string serverZone = AdminSession(url_).exec("SELECT current_setting('TimeZone')");
  expectCases(cases, "", serverZone);
  expectCases(cases, "options=-c%20TimeZone%3DAmerica%2FNew_York%20-c%20DateStyle%3DGerman",
              "America/New_York");
}

TEST_F(RowDecoding, ColumnsOutOfRangeAreErrors) {
  open();
  const OwnedStatement statement("two_columns", "SELECT 1::int8, 'b'::text");
  const auto row = query(statement.view());
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->columns(), 2);
  EXPECT_EQ(*row->text(1), "b");
  // The row has columns 0 and 1, so these are the nearest indexes outside it on either side.
  for (const int column : {-1, 2}) {
    const auto value = row->int64(column);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(),
              "column " + std::to_string(column) + ": out of range, the row has 2");
  }
}

}  // namespace
}  // namespace qora::pg::support
