// Statements sent together on one connection: each ends as it would alone, and a caller that
// leaves half way never leaves the connection out of step.

#include <gmock/gmock.h>

#include "freezable_relay.hpp"
#include "pg_fixture.hpp"
#include "platform/pg/shard.hpp"

namespace qora::pg::support {
namespace {

// What one answer of a pipeline must be: the first column as a number, or an error.
struct Expected {
  std::int64_t value = 0;
  std::string error;  // a part of the error's message; empty for a row
  bool noRows = false;
  bool invalidData = false;
};

Expected answer(std::int64_t value) {
  return {value, "", false, false};
}
Expected failure(std::string part, bool invalidData = false) {
  return {0, std::move(part), false, invalidData};
}
Expected noRow() {
  return {0, "", true, false};
}

void expectAnswer(const Result<Row>& row, const Expected& expected, const std::string& where) {
  SCOPED_TRACE(where);
  if (expected.error.empty() && !expected.noRows) {
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(*row->int64(0), expected.value);
    return;
  }
  ASSERT_FALSE(row) << "a row where an error was due";
  EXPECT_EQ(row.error() == ErrNoRows(), expected.noRows) << row.error().message();
  EXPECT_EQ(row.error().Is(ErrInvalidData()), expected.invalidData) << row.error().message();
  EXPECT_THAT(row.error().message(), ::testing::HasSubstr(expected.error));
}

class Pipeline : public PgTest {
 protected:
  const OwnedStatement twice_{"twice", "SELECT $1::int8 * 2"};
  const OwnedStatement asUuid_{"as_uuid", "SELECT length($1::uuid::text)::int8"};
  const OwnedStatement missing_{"missing_table", "SELECT count(*) FROM no_such_table_here"};
  const OwnedStatement none_{"none", "SELECT 1::int8 WHERE false"};
  const OwnedStatement asText_{"as_text", "SELECT length($1::text)::int8"};
};

TEST_F(Pipeline, EachStatementEndsAsItWouldAlone) {
  struct Case {
    std::string name;
    std::vector<Piped> queries;
    std::vector<Expected> answers;
  };
  const std::vector<Case> cases{
      {"all answer, in order",
       {{twice_.view(), {"1"}}, {twice_.view(), {"2"}}, {twice_.view(), {"3"}}},
       {answer(2), answer(4), answer(6)}},
      {"the first refuses its parameter, the others run",
       {{asUuid_.view(), {"not-a-uuid"}}, {twice_.view(), {"5"}}, {asUuid_.view(), {"x"}}},
       {failure("(SQLSTATE 22P02)", true), answer(10), failure("(SQLSTATE 22P02)", true)}},
      {"a prepare fails in the middle",
       {{twice_.view(), {"1"}}, {missing_.view(), {}}, {twice_.view(), {"4"}}},
       {answer(2), failure("(SQLSTATE 42P01)"), answer(8)}},
      {"no row is no failure of the others",
       {{none_.view(), {}}, {twice_.view(), {"21"}}},
       {noRow(), answer(42)}},
      {"a parameter that cannot be sent stays home",
       {{asText_.view(), {std::string("a\0b", 3)}}, {asText_.view(), {"abc"}}},
       {failure("parameter $1 contains a NUL byte"), answer(3)}},
  };
  for (const std::string_view settings :
       {"pool_max_conns=1", "pool_max_conns=1&pool_statement_cache=off"}) {
    open(settings);
    for (const Case& c : cases) {
      const std::string where = std::string(settings) + ": " + c.name;
      const std::vector<Result<Row>> rows = queryTogether(c.queries);
      ASSERT_EQ(rows.size(), c.answers.size()) << where;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        expectAnswer(rows[i], c.answers[i], where + ", answer " + std::to_string(i));
      }
      // The one connection is still in step: the next statement gets its own answer.
      const auto after = query(twice_.view(), {"50"});
      ASSERT_TRUE(after) << where << ": " << after.error().message();
      EXPECT_EQ(*after->int64(0), 100) << where;
    }
    // A prepare that failed left no name behind that the server does not know.
    const std::vector<Result<Row>> again = queryTogether({{missing_.view(), {}}});
    EXPECT_THAT(again[0].error().message(), ::testing::HasSubstr("(SQLSTATE 42P01)")) << settings;
    close();
  }
}

TEST_F(Pipeline, ACallerLeavingHalfWayCancelsTheRestAndDropsTheConnection) {
  open("pool_max_conns=1");
  const std::string marker = uniqueName("piped_sleeper");
  const OwnedStatement sleep("piped_sleep", "SELECT pg_sleep(5)::text /* " + marker + " */");
  const Clock::time_point started = Clock::now();
  const std::vector<Result<Row>> rows =
      queryTogether({{twice_.view(), {"1"}}, {sleep.view(), {}}, {twice_.view(), {"3"}}}, 300ms);
  EXPECT_LT(Clock::now() - started, 2s);
  ASSERT_EQ(rows.size(), 3u);
  expectAnswer(rows[0], answer(2), "answered before the deadline");
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_FALSE(rows[i]) << i;
    EXPECT_TRUE(rows[i].error().Is(ErrDeadlineExceeded())) << rows[i].error().message();
  }
  EXPECT_EQ(rows[1].error().message(), "run statement piped_sleep: context deadline exceeded");
  EXPECT_EQ(rows[2].error().message(), "run statement twice: context deadline exceeded");

  // The sleeping statement was cancelled on the server, not left to run out.
  AdminSession admin(url_);
  EXPECT_EQ(admin.waitFor(runningWith(marker), "0", 2s), "0");
  // The pool's only slot serves again, with the answer to its own statement rather than the
  // one still owed to the pipeline.
  const auto next = query(twice_.view(), {"21"});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next->int64(0), 42);
}

TEST_F(Pipeline, AFrozenServerEndsEveryStatementOfThePipeline) {
  AdminSession admin(url_);
  FreezableRelay relay(
      static_cast<std::uint16_t>(std::stoi(admin.exec("SELECT current_setting('port')"))));
  open("pool_max_conns=2&port=" + std::to_string(relay.port()));
  ASSERT_TRUE(query(twice_.view(), {"1"}));
  relay.freeze();
  const Clock::time_point frozen = Clock::now();
  const std::vector<Result<Row>> rows =
      queryTogether({{twice_.view(), {"1"}}, {twice_.view(), {"2"}}}, 20s);
  EXPECT_LT(Clock::now() - frozen, 6s);
  for (const Result<Row>& row : rows) {
    ASSERT_FALSE(row);
    EXPECT_TRUE(row.error().Is(ErrNotAnswering())) << row.error().message();
  }
  relay.thaw();
}

}  // namespace
}  // namespace qora::pg::support
