// The database manager: finding, opening, caching and closing day files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <thread>

#include "db/sqlitemanager.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"
#include "xlib/platform.h"

namespace {

void MakeDay(const std::string& path, bool wal = false, int rows = 1) {
  std::string error;
  DayFileOptions options;
  options.wal = wal;
  auto file = DayFile::Create(path, options, &error);
  ASSERT_TRUE(file) << error;
  const std::string blob(28, '\0');
  for (int i = 0; i < rows; ++i) {
    ASSERT_TRUE(file->AddRow("A1", FormatGpsTime({2020, 2, 24}, 0, 0, i), &blob));
  }
  ASSERT_TRUE(file->Finish(&error)) << error;
}

// The journal mode stored in the file, read through a separate connection.
std::string JournalMode(const std::string& path) {
  sqlite3* db = nullptr;
  std::string mode;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return mode;
}

int CountRows(SQLiteDb* db) {
  auto stmt = db->ExecQuery("select count(*) from drivingroute");
  if (!stmt || !stmt->Step()) return -1;
  return std::stoi(stmt->GetColumnText(0));
}

class ManagerTest : public testing::Test {
 protected:
  SQLiteDb* Get(const std::string& name, std::string* error = nullptr) {
    return manager_.GetSQLDb(store_.folder(), name, error);
  }
  TempDir store_;
  CSQLiteManager manager_;
};

TEST_F(ManagerTest, TheSameNameGivesTheSameOpenConnection) {
  MakeDay(store_.file("2020-02-24.dat"));
  SQLiteDb* first = Get("2020-02-24.dat");
  ASSERT_NE(first, nullptr);
  manager_.ReleaseSQLDb(first);
  SQLiteDb* second = Get("2020-02-24.dat");
  EXPECT_EQ(first, second);
  EXPECT_EQ(CountRows(second), 1);
  manager_.ReleaseSQLDb(second);
  EXPECT_EQ(manager_.OpenCount(), 1u);
}

TEST_F(ManagerTest, AMissingFileIsNotCachedAndIsFoundOnceItExists) {
  std::string error = "stale";
  EXPECT_EQ(Get("2020-02-24.dat", &error), nullptr);
  EXPECT_EQ(error, "");
  EXPECT_EQ(manager_.OpenCount(), 0u);
  // Nothing was created in the store by looking.
  EXPECT_FALSE(std::filesystem::exists(store_.file("2020-02-24.dat")));

  MakeDay(store_.file("2020-02-24.dat"));
  SQLiteDb* db = Get("2020-02-24.dat", &error);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(error, "");
}

TEST_F(ManagerTest, FilesThatCannotBeOpenedGiveTheirReasonAndAreRetried) {
  struct Case {
    const char* name;
    std::string content;
    const char* reason;
  };
  const Case cases[] = {
      {"text file", std::string(2048, 'x'), "file is not a database"},
      {"truncated header", std::string("SQLite format 3\0", 16) + std::string(20, '\x01'),
       "file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = store_.file("2020-02-24.dat");
    WriteFileBytes(path, c.content);
    std::string error;
    EXPECT_EQ(Get("2020-02-24.dat", &error), nullptr);
    EXPECT_EQ(error, c.reason);
    EXPECT_EQ(manager_.OpenCount(), 0u);
    // The file is left as it was.
    EXPECT_EQ(ReadFileBytes(path), c.content);

    // Repaired, the next request opens it.
    std::filesystem::remove(path);
    MakeDay(path);
    SQLiteDb* db = Get("2020-02-24.dat", &error);
    ASSERT_NE(db, nullptr);
    manager_.ReleaseSQLDb(db);
    manager_.CloseAll();
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
  }
}

TEST_F(ManagerTest, AFolderNamedLikeTheFileIsMissing) {
  std::filesystem::create_directory(store_.file("2020-02-24.dat"));
  std::string error;
  EXPECT_EQ(Get("2020-02-24.dat", &error), nullptr);
  EXPECT_EQ(error, "");
}

TEST_F(ManagerTest, OpeningSwitchesARollbackJournalFileToWal) {
  const std::string path = store_.file("2020-02-24.dat");
  MakeDay(path, /*wal=*/false);
  ASSERT_EQ(JournalMode(path), "delete");
  ASSERT_NE(Get("2020-02-24.dat"), nullptr);
  manager_.CloseAll();
  EXPECT_EQ(JournalMode(path), "wal");
}

// Another connection about to write the day (its write lock taken) makes the
// switch fail at once, without the library's wait: the switch waits for it
// like any statement would.
TEST_F(ManagerTest, TheSwitchWaitsForAnotherWritersLock) {
  const std::string path = store_.file("2020-02-24.dat");
  MakeDay(path, /*wal=*/false);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread commit([writer] {
    xplat::SleepMs(300);
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  });
  std::string error;
  SQLiteDb* db = Get("2020-02-24.dat", &error);
  commit.join();
  sqlite3_close(writer);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(CountRows(db), 1);
  manager_.CloseAll();
  EXPECT_EQ(JournalMode(path), "wal");
}

TEST_F(ManagerTest, ConnectionsAreKeyedByFullPath) {
  TempDir other;
  MakeDay(store_.file("2020-02-24.dat"), false, 1);
  MakeDay(other.file("2020-02-24.dat"), false, 3);

  // Two runs over two folders borrow the same day's name at once.
  SQLiteDb* first = manager_.GetSQLDb(store_.folder(), "2020-02-24.dat");
  SQLiteDb* second = manager_.GetSQLDb(other.folder(), "2020-02-24.dat");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(CountRows(first), 1);
  EXPECT_EQ(CountRows(second), 3);
  manager_.ReleaseSQLDb(first);
  manager_.ReleaseSQLDb(second);
  // The folder the dialog hands over is not what they read.
  manager_.SetDBPath(other.folder());
  first = manager_.GetSQLDb(store_.folder(), "2020-02-24.dat");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CountRows(first), 1);
  manager_.ReleaseSQLDb(first);
}

TEST_F(ManagerTest, BeyondTheLimitTheLeastRecentlyUsedIdleConnectionCloses) {
  for (int day = 1; day <= 4; ++day) MakeDay(store_.file(DayFileName({2020, 3, day})));
  manager_.SetMaxOpen(2);

  SQLiteDb* day1 = Get("2020-03-01.dat");
  ASSERT_NE(day1, nullptr);
  manager_.ReleaseSQLDb(day1);
  SQLiteDb* day2 = Get("2020-03-02.dat");
  manager_.ReleaseSQLDb(day2);
  // Using day 1 again makes day 2 the least recently used.
  ASSERT_EQ(Get("2020-03-01.dat"), day1);
  manager_.ReleaseSQLDb(day1);
  SQLiteDb* day3 = Get("2020-03-03.dat");
  ASSERT_NE(day3, nullptr);
  manager_.ReleaseSQLDb(day3);
  EXPECT_EQ(manager_.OpenCount(), 2u);
  EXPECT_EQ(Get("2020-03-01.dat"), day1);  // still cached
  manager_.ReleaseSQLDb(day1);

  // A borrowed connection is never closed under its user, even past the limit.
  SQLiteDb* held = Get("2020-03-03.dat");
  SQLiteDb* held2 = Get("2020-03-01.dat");
  SQLiteDb* day4 = Get("2020-03-04.dat");
  ASSERT_NE(day4, nullptr);
  EXPECT_EQ(CountRows(held), 1);
  EXPECT_EQ(CountRows(held2), 1);
  EXPECT_EQ(CountRows(day4), 1);
  EXPECT_EQ(manager_.OpenCount(), 3u);
  manager_.ReleaseSQLDb(held);
  manager_.ReleaseSQLDb(held2);
  manager_.ReleaseSQLDb(day4);
  EXPECT_EQ(manager_.OpenCount(), 2u);
}

// A day file with two tables made in the given order, so the table's root
// page depends on the order while the schema's version number does not.
void MakeTwoTableDay(const std::string& path, bool drivingrouteFirst, int rows) {
  std::string error;
  DayFileOptions options;
  options.createTable = false;
  options.wal = true;
  auto file = DayFile::Create(path, options, &error);
  ASSERT_TRUE(file) << error;
  const char* route = "create table drivingroute (devIDNO, gpstime, gps_data_struct);";
  const char* other = "create table other (x); insert into other values (1), (2), (3), (4), (5);";
  ASSERT_TRUE(file->Exec(std::string(drivingrouteFirst ? route : other) +
                         (drivingrouteFirst ? other : route)));
  const std::string blob(28, '\0');
  for (int i = 0; i < rows; ++i) {
    ASSERT_TRUE(file->AddRow("A1", FormatGpsTime({2020, 2, 24}, 0, 0, i), &blob));
  }
  ASSERT_TRUE(file->Finish(&error)) << error;
}

TEST_F(ManagerTest, ACachedConnectionWhoseFileWasOverwrittenIsOpenedAgain) {
  const std::string path = store_.file("2020-02-24.dat");
  MakeTwoTableDay(path, true, 1);
  SQLiteDb* first = Get("2020-02-24.dat");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CountRows(first), 1);
  manager_.ReleaseSQLDb(first);

  // Another day's file copied over it in place, as cp does: the same file
  // with new bytes, written past the database's locks. Its schema has the
  // same version number, so a connection kept from before would not reread
  // it and would count the other table's rows.
  TempDir other;
  MakeTwoTableDay(other.file("day.dat"), false, 3);
  WriteFileBytes(path, ReadFileBytes(other.file("day.dat")));
  SQLiteDb* second = Get("2020-02-24.dat");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(CountRows(second), 3);
  manager_.ReleaseSQLDb(second);
  EXPECT_EQ(manager_.OpenCount(), 1u);
}

TEST_F(ManagerTest, ADiscardedConnectionClosesWhenItsLastBorrowerReturnsIt) {
  MakeDay(store_.file("2020-02-24.dat"));
  SQLiteDb* db = Get("2020-02-24.dat");
  ASSERT_EQ(Get("2020-02-24.dat"), db);  // borrowed twice
  manager_.ReleaseSQLDb(db, /*discard=*/true);
  EXPECT_EQ(manager_.OpenCount(), 1u);  // still in use
  EXPECT_EQ(CountRows(db), 1);
  manager_.ReleaseSQLDb(db);
  EXPECT_EQ(manager_.OpenCount(), 0u);
  SQLiteDb* again = Get("2020-02-24.dat");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(CountRows(again), 1);
  manager_.ReleaseSQLDb(again);
}

TEST_F(ManagerTest, CloseAllOnAnEmptyCacheAndTwiceIsHarmless) {
  manager_.CloseAll();
  MakeDay(store_.file("2020-02-24.dat"));
  ASSERT_NE(Get("2020-02-24.dat"), nullptr);
  manager_.CloseAll();
  manager_.CloseAll();
  EXPECT_EQ(manager_.OpenCount(), 0u);
}

TEST(ManagerThread, AStopRequestEndsTheWorkerLongBeforeItsMinute) {
  CSQLiteManager manager;
  manager.Start();
  const std::uint64_t before = GetUpTimeMs();
  manager.RequestStop();
  manager.WaitForExit(INFINITE);
  EXPECT_LT(GetUpTimeMs() - before, 10000u);
  EXPECT_TRUE(manager.IsStopped());
  EXPECT_EQ(manager.ThreadId(), 0u);
}

}  // namespace
