// Statements: preparation failures, stepping, column reads.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "db/sqlitedb.h"
#include "tests/support/temp_dir.h"

namespace {

class StatementTest : public testing::Test {
 protected:
  void SetUp() override {
    // Opening never creates a database; an empty file becomes one.
    WriteFileBytes(dir_.file("t.dat"), "");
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
  // Why goes to the log (tests/cli checks it there), never to standard
  // output, which tarnwick-cli keeps for its progress lines.
  EXPECT_EQ(printed, "");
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

TEST(SQLiteDbTest, OpeningAPathWithoutAFileFailsAndCreatesNothing) {
  TempDir dir;
  SQLiteDb db;
  EXPECT_FALSE(db.Open(dir.file("2020-02-24.dat")));
  EXPECT_EQ(db.GetOpenError(), "unable to open database file");
  EXPECT_FALSE(db.IsOpen());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Another connection holds the file's write lock (a rollback-journal file, so
// readers must wait for it) for `holdMs`, then commits.
class LockHolder {
 public:
  LockHolder(const std::string& path, int holdMs) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    locked_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE; insert into t values (2)", nullptr, nullptr,
                           nullptr) == SQLITE_OK;
    release_ = std::thread([this, holdMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    });
  }
  ~LockHolder() {
    release_.join();
    sqlite3_close(db_);
  }
  bool locked() const { return locked_; }

 private:
  sqlite3* db_ = nullptr;
  bool locked_ = false;
  std::thread release_;
};

TEST(SQLiteDbTest, AReaderWaitsOutABriefLock) {
  TempDir dir;
  const std::string path = dir.file("t.dat");
  {
    sqlite3* setup = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &setup), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(setup, "create table t (x); insert into t values (1)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(setup);
  }
  SQLiteDb db;
  ASSERT_TRUE(db.Open(path));
  // Opening switched the file to write-ahead logging, where readers never
  // wait; back to a rollback journal, where they must.
  ASSERT_TRUE(db.Exec("PRAGMA journal_mode=DELETE"));

  // A commit that takes a moment: the query waits for it and sees its row.
  LockHolder holder(dir.file("t.dat"), 300);
  ASSERT_TRUE(holder.locked());
  auto stmt = db.ExecQuery("select count(*) from t");
  ASSERT_TRUE(stmt->Step()) << db.GetErrorMsg();
  EXPECT_EQ(stmt->GetColumnText(0), "2");
  // A lock held beyond the wait fails the day: tests/cli/test_badstores.cpp.
}

}  // namespace
