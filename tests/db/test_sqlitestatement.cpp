// Statements: preparation failures, stepping, column reads.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "db/sqlitedb.h"
#include "tests/support/temp_dir.h"

namespace {

class StatementTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.Open(dir_.file("t.dat")));
    ASSERT_TRUE(db_.Exec("create table t (txt, data)"));
    ASSERT_TRUE(db_.Exec("insert into t values (NULL, NULL), ('abc', x''), ('', x'00ff10')"));
  }
  TempDir dir_;
  SQLiteDb db_;
};

TEST_F(StatementTest, ColumnsReadAsTextAndBytesWithNullsEmpty) {
  auto stmt = db_.ExecQuery("select txt, data from t order by rowid");
  ASSERT_TRUE(stmt && stmt->IsPrepared());
  struct Expect {
    std::string text;
    std::string bytes;
  };
  const Expect rows[] = {{"", ""}, {"abc", ""}, {"", std::string("\x00\xff\x10", 3)}};
  for (const Expect& row : rows) {
    ASSERT_TRUE(stmt->Step());
    EXPECT_EQ(stmt->GetColumnText(0), row.text);
    EXPECT_EQ(stmt->GetColumnTextView(0), row.text);
    int length = -1;
    const void* data = stmt->GetColumnBlob(1, length);
    EXPECT_EQ(length, static_cast<int>(row.bytes.size()));
    EXPECT_EQ(std::string(static_cast<const char*>(data), length > 0 ? length : 0), row.bytes);
  }
  EXPECT_FALSE(stmt->Step());
  EXPECT_FALSE(stmt->Failed());
}

TEST_F(StatementTest, AQueryThatCannotBePreparedYieldsNoRowAndSaysWhy) {
  testing::internal::CaptureStdout();
  auto stmt = db_.ExecQuery("select * from missing");
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(stmt);
  EXPECT_FALSE(stmt->IsPrepared());
  EXPECT_FALSE(stmt->Step());
  EXPECT_TRUE(stmt->Failed());
  EXPECT_EQ(db_.GetErrorMsg(), "no such table: missing");
  EXPECT_TRUE(std::regex_match(
      printed, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[\d{5,}\] )"
                          R"(SQLiteStatement::SQLiteStatement ,error=no such table: missing\n)")))
      << printed;
}

TEST_F(StatementTest, EmptySqlIsNotAFailureAndPrintsNothing) {
  for (const char* sql : {"", "   ", "-- just a comment"}) {
    SCOPED_TRACE(sql);
    testing::internal::CaptureStdout();
    auto stmt = db_.ExecQuery(sql);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(stmt);
    EXPECT_FALSE(stmt->Step());
    EXPECT_FALSE(stmt->Failed());
  }
}

TEST_F(StatementTest, BoundTextIsMatchedLiterally) {
  ASSERT_TRUE(db_.Exec("insert into t values ('x'' or ''1''=''1', NULL)"));
  auto stmt = db_.ExecQuery("select count(*) from t where txt = ?1");
  ASSERT_TRUE(stmt->BindText(1, "x' or '1'='1"));
  ASSERT_TRUE(stmt->Step());
  EXPECT_EQ(stmt->GetColumnText(0), "1");
}

TEST_F(StatementTest, FinalizeTwiceFinalizesOnce) {
  auto stmt = db_.ExecQuery("select 1");
  ASSERT_TRUE(stmt->Step());
  stmt->Finalize();
  stmt->Finalize();
  EXPECT_FALSE(stmt->IsPrepared());
  EXPECT_FALSE(stmt->Step());
  // The connection closes cleanly: nothing is left unfinalized.
  EXPECT_TRUE(db_.Close());
}

TEST(SQLiteDbTest, CloseWithoutOpenSucceedsAndErrorsNeedNoHandle) {
  SQLiteDb db;
  EXPECT_TRUE(db.Close());
  EXPECT_FALSE(db.Exec("select 1"));
  EXPECT_FALSE(db.GetErrorMsg().empty());
}

}  // namespace
