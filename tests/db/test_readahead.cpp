// Day files read in blocks of pages: the rows are those a plain connection
// reads, and a connection kept open sees what a writer changed between its
// transactions.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/sqlitedb.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs SQL on a plain connection (the platform's file system); fails the
// test on an error.
void RunSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Every row of a query as one text per row.
std::vector<std::string> Rows(const std::string& sql, sqlite3* plain, SQLiteDb* ours) {
  std::vector<std::string> rows;
  if (plain != nullptr) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(plain, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return {"error"};
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return rows;
  }
  auto stmt = ours->ExecQuery(sql);
  if (!stmt || !stmt->IsPrepared()) return {"error"};
  while (stmt->Step()) rows.push_back(stmt->GetColumnText(0));
  if (stmt->Failed()) rows.emplace_back("error");
  return rows;
}

// Rows in the table's order and in an index's, so that both trees' pages
// are read, blobs larger than a page included.
constexpr const char* kTableOrder = "select id || ':' || hex(b) from t";
constexpr const char* kIndexOrder = "select id || ':' || k from t indexed by tk order by k";

struct Shape {
  int pageSize;
  int rows;
};

class ReadAheadShapeTest : public testing::TestWithParam<Shape> {};

TEST_P(ReadAheadShapeTest, RowsAreThoseAPlainConnectionReads) {
  const Shape shape = GetParam();
  TempDir dir;
  const std::string path = dir.file("day.dat");
  // Blob sizes vary from nothing to a few pages, so rows end anywhere in a
  // block and the file's last block is a part one.
  RunSql(path, "PRAGMA page_size=" + std::to_string(shape.pageSize) +
                   "; create table t(id integer primary key, k text, b blob);"
                   "create index tk on t(k);"
                   "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                   std::to_string(shape.rows) +
                   ") insert into t(k, b) select printf('%08d', (i * 7919) % 100003), "
                   "randomblob((i * 37) % 9000) from n;");
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const std::vector<std::string> table = Rows(kTableOrder, plain, nullptr);
  const std::vector<std::string> index = Rows(kIndexOrder, plain, nullptr);
  sqlite3_close(plain);
  ASSERT_EQ(table.size(), static_cast<std::size_t>(shape.rows));

  for (const bool readOnly : {true, false}) {
    SQLiteDb db;
    ASSERT_TRUE(readOnly ? db.OpenReadOnly(path) : db.Open(path)) << db.GetOpenError();
    EXPECT_EQ(Rows(kTableOrder, nullptr, &db), table) << "read-only " << readOnly;
    EXPECT_EQ(Rows(kIndexOrder, nullptr, &db), index) << "read-only " << readOnly;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReadAheadShapeTest,
                         testing::Values(Shape{512, 1}, Shape{512, 3000}, Shape{4096, 1},
                                         Shape{4096, 2000}, Shape{65536, 500}),
                         [](const testing::TestParamInfo<Shape>& info) {
                           return "page" + std::to_string(info.param.pageSize) + "rows" +
                                  std::to_string(info.param.rows);
                         });

// A connection kept open across transactions: a writer changes rows in the
// database file itself in between (in a log-mode file, its change is
// checkpointed and the log emptied, so the pages are read from the file).
// The file is smaller than the blocks a connection keeps, so every block
// read before the change would still be there to be read again.
TEST(ReadAheadTest, AConnectionKeptOpenSeesChangesMadeBetweenItsTransactions) {
  for (const bool wal : {true, false}) {
    TempDir dir;
    const std::string path = dir.file("day.dat");
    RunSql(path,
           std::string(wal ? "PRAGMA journal_mode=WAL;" : "") +
               "create table t(id integer primary key, k text, b blob);"
               "create index tk on t(k);"
               "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000) "
               "insert into t(k, b) select printf('%08d', i), zeroblob(100) from n;");
    SQLiteDb db;
    // A log-mode file is opened as the export opens it; a rollback-journal
    // one read-only, since opening it read-write would switch it to a log.
    ASSERT_TRUE(wal ? db.Open(path) : db.OpenReadOnly(path)) << db.GetOpenError();
    const std::string sum = "select sum(length(b)) || '/' || count(*) from t";
    ASSERT_EQ(Rows(sum, nullptr, &db), std::vector<std::string>{"100000/1000"});

    RunSql(path, "update t set b = zeroblob(7) where id % 3 = 0; delete from t where id % 5 = 0;" +
                     std::string(wal ? "PRAGMA wal_checkpoint(TRUNCATE);" : ""));
    // 200 rows gone; of the 800 left, 267 hold 7 bytes, 533 hold 100.
    EXPECT_EQ(Rows(sum, nullptr, &db), std::vector<std::string>{"55169/800"})
        << (wal ? "log mode" : "rollback journal");
    EXPECT_EQ(Rows("select k from t where id = 999", nullptr, &db),
              std::vector<std::string>{"00000999"});
  }
}

}  // namespace
