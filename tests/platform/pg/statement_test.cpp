/*
 * Runs single statements through the pool against a real server and checks what the caller gets
 * back: the first row, ErrNoRows, or an error text with its SQLSTATE. The fixture gives each test
 * a table holding one row, (42, 'answer'), and each test calls open() itself so that it can choose
 * the pool's parameters. Tests about the state of a connection limit the pool to one, so that
 * consecutive queries meet the same backend unless the pool has replaced it.
 */
#include "base/log.hpp"
#include "pg_fixture.hpp"

namespace qora::pg::support {
namespace {

class Statements : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    table_ = uniqueName("qora_test_items");
    // An ordinary table, not a temporary one: it is created in the admin's session and must be
    // visible to the pool's connections.
    AdminSession(url_).exec("CREATE TABLE " + table_ +
                            " (id bigint PRIMARY KEY, name text NOT NULL UNIQUE)");
    // The tests count on this row: its id is looked up, its name provokes the unique violation,
    // and it makes the row count 1.
    AdminSession(url_).exec("INSERT INTO " + table_ + " VALUES (42, 'answer')");
  }
  void TearDown() override {
    // The base fixture is taken down before the drop, because DROP TABLE needs an exclusive lock
    // and waits for any transaction still using the table.
    PgTest::TearDown();
    AdminSession(url_).exec("DROP TABLE IF EXISTS " + table_);
  }

  std::string table_;
};

TEST_F(Statements, NoRowIsExactlyErrNoRows) {
  open();
  const OwnedStatement none("none", "SELECT 1 WHERE false");
  const auto row = query(none.view());
  ASSERT_FALSE(row);
  // Equality and the exact text together show that nothing, such as the statement's name, is
  // wrapped around this error.
  EXPECT_EQ(row.error(), ErrNoRows());
  EXPECT_EQ(row.error().message(), "no rows in result set");

  // A command that returns no rows at all counts the same.
  const OwnedStatement update("update_none", "UPDATE " + table_ + " SET name = name WHERE id = -1");
  const auto updated = query(update.view());
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), ErrNoRows());
}

TEST_F(Statements, ParametersTakeTheTypeTheServerInfers) {
  open();
  const OwnedStatement plusOne("plus_one", "SELECT $1::bigint + 1");
  const auto sum = query(plusOne.view(), {"41"});
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(*sum->int64(0), 42);

  // A text parameter compared with a bigint column.
  const OwnedStatement byId("name_by_id", "SELECT name, id FROM " + table_ + " WHERE id = $1");
  // Were the parameter declared as text, the server would find no operator for bigint = text. Left
  // to infer, it takes the column's type and reads "42" as 42.
  const auto row = query(byId.view(), {"42"});
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(*row->text(0), "answer");
  EXPECT_EQ(*row->int64(1), 42);

  // Values are data, never SQL.
  const OwnedStatement byName("id_by_name", "SELECT id FROM " + table_ + " WHERE name = $1");
  // Spliced into the SQL, this value would end the literal and make the condition true for the
  // seeded row. As a parameter it is compared whole, and no name equals it.
  const auto injected = query(byName.view(), {"x' OR '1'='1"});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), ErrNoRows());

  // The explicit length matters: built from the literal alone, the string would stop at the NUL
  // and be just "a".
  const auto withNul = query(byName.view(), {std::string("a\0b", 3)});
  ASSERT_FALSE(withNul);
  EXPECT_EQ(withNul.error().message(), "parameter $1 contains a NUL byte");

  // Only the first row is read.
  const OwnedStatement many("many_rows", "SELECT g::int8 FROM generate_series(7, 1000) g");
  const auto first = query(many.view());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first->int64(0), 7);
}

TEST_F(Statements, ServerErrorsCarryMessageAndStateAndKeepTheConnection) {
  open("pool_max_conns=1");
  const OwnedStatement insert("insert_item",
                              "INSERT INTO " + table_ + " (id, name) VALUES ($1, $2) RETURNING id");
  // The first use on the connection fails after the prepare succeeded.
  const auto duplicate = query(insert.view(), {"43", "answer"});
  ASSERT_FALSE(duplicate);
  // Id 43 is free but 'answer' is taken, so the unique index on name refuses the row. PostgreSQL
  // names that index table_column_key by default, hence the table's name in the text.
  EXPECT_EQ(duplicate.error().message(),
            "ERROR:  duplicate key value violates unique constraint \"" + table_ +
                "_name_key\" (SQLSTATE 23505)");

  const auto invalid = query(insert.view(), {"not a number", "x"});
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().message().find("invalid input syntax for type bigint"),
            std::string::npos)
      << invalid.error().message();
  EXPECT_NE(invalid.error().message().find("(SQLSTATE 22P02)"), std::string::npos);

  const OwnedStatement broken("broken_sql", "SELEC 1");
  // Here the prepare itself fails, unlike the two failures above, which came from a statement that
  // had parsed.
  const auto syntax = query(broken.view());
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message().find("(SQLSTATE 42601)"), std::string::npos)
      << syntax.error().message();

  // The same single connection still serves, with the statement prepared before.
  const auto inserted = query(insert.view(), {"44", "other"});
  ASSERT_TRUE(inserted) << inserted.error().message();
  EXPECT_EQ(*inserted->int64(0), 44);
}

TEST_F(Statements, ServerNoticesGoToTheLog) {
  std::vector<std::string> lines;  // the logger calls its sink under its own lock
  log::setSink([&](std::string_view line) { lines.emplace_back(line); });
  open();
  const OwnedStatement notice("notice", "DO $$ BEGIN RAISE NOTICE 'careful: %', 42; END $$");
  // A DO block returns no rows, so ErrNoRows is what success looks like here.
  EXPECT_EQ(query(notice.view()).error(), ErrNoRows());
  // The pool is closed and the sink detached before the lines are read, since the sink writes to
  // this local vector by reference.
  close();
  log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(R"("level":"WARN","msg":"database notice","notice":"NOTICE:  careful: 42")"),
      std::string::npos)
      << lines[0];
}

TEST_F(Statements, PreparedOncePerConnectionAndReused) {
  open("pool_max_conns=1");
  const OwnedStatement counted(uniqueName("counted"), "SELECT count(*) FROM " + table_);
  for (int i = 0; i < 5; ++i) {
    const auto row = query(counted.view());
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(*row->int64(0), 1);
  }
  // Asked on the same (only) connection: one prepared statement, run five times.
  const OwnedStatement inspect("inspect_prepared",
                               "SELECT count(*), sum(generic_plans + custom_plans)::int8 "
                               "FROM pg_prepared_statements WHERE name = $1");
  const auto row = query(inspect.view(), {counted.name});
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(*row->int64(0), 1);
  // Each execution adds one to either generic_plans or custom_plans, whichever kind the server
  // chose, so only their sum is sure to be 5.
  EXPECT_EQ(*row->int64(1), 5);
}

TEST_F(Statements, ConnectionLeftInATransactionIsNotReused) {
  open("pool_max_conns=1");
  const OwnedStatement pid("backend_pid", "SELECT pg_backend_pid()");
  const auto before = query(pid.view());
  ASSERT_TRUE(before) << before.error().message();
  const OwnedStatement begin("begin_only", "BEGIN");
  // BEGIN succeeds but has no rows to give, so the caller sees ErrNoRows while the backend stays
  // inside a transaction.
  EXPECT_EQ(query(begin.view()).error(), ErrNoRows());
  // Nobody else may inherit the open transaction: the next caller gets a new connection.
  const auto after = query(pid.view());
  ASSERT_TRUE(after) << after.error().message();
  // Every connection has a backend process of its own, so a different pid proves that the old
  // connection was given up, even though the pool may hold only one.
  EXPECT_NE(*after->int64(0), *before->int64(0));
}

}  // namespace
}  // namespace qora::pg::support
