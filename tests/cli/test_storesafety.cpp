// tarnwick-cli in a store it shares with the recorder that writes it and with
// other exporters: run as another user, side by side with other runs. Each
// case checks that the store is left as it was found and that the recorder
// can still write it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/cli/store_fixtures.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

namespace {

// The user who owns the day files and records into them in these tests; the
// export runs as nobody.
constexpr const char* kRecorder = "daemon";

// Runs `body` in a child process as `user`; its result is the child's exit
// status (-1 when it could not run).
int RunAs(const std::string& user, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(DropToUser(user) ? body() : 99);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Inserts one row into a day file as its recorder would; 0 on success,
// otherwise 1 with the library's reason on stderr.
int RecordOneRow(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_exec(db, "insert into drivingroute values ('A1', '2020-02-24 23:00:00', x'00')",
                      nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) std::fprintf(stderr, "recorder: %s\n", sqlite3_errmsg(db));
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}

class SharedStoreTest : public testing::Test {
 protected:
  ProcessResult Export(const CivilDate& start, const CivilDate& end, bool asNobody,
                       const std::string& outFolder, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--db-path", store_.path(), "--export-path", outFolder,
                                     "--devidno", "A1",          "--start",       DateText(start),
                                     "--end",     DateText(end)};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(cli_, args, asNobody ? std::function<void()>(DropOrDie) : nullptr);
  }
  // Gives a file to a user of the system.
  static void GiveTo(const std::string& path, const std::string& user, mode_t mode) {
    unsigned uid = 0, gid = 0;
    ASSERT_TRUE(LookUpUser(user, &uid, &gid)) << user;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    chmod(out_.path().c_str(), 0777);
  }

  std::string cli_ = ProgramForAnyUser(BuiltProgram("cli/tarnwick-cli"));
  TempDir store_;
  TempDir out_;
};

// A folder both the recorder and the exporter may write, as shared folders
// are, and day files only the recorder may write.
TEST_F(SharedStoreTest, AReaderThatMayNotWriteTheDaysLeavesNothingThatStopsTheirRecorder) {
  struct Case {
    const char* name;
    bool wal;
    bool recorderOpen;  // the recorder has the day open, with rows in its log
  };
  const Case cases[] = {
      {"rollback journal", false, false},
      {"write-ahead log, closed", true, false},
      {"write-ahead log, recorder writing", true, true},
  };
  const std::vector<Fix> fixes = FixesOf(kDay1, 3, 3600);
  const Fix logged{kDay1, 4 * 3600};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store_.path());
    std::filesystem::create_directory(store_.path());
    chmod(store_.path().c_str(), 0777);
    const std::string day = store_.file(DayFileName(kDay1));
    WriteDay(day, fixes, c.wal);
    GiveTo(day, kRecorder, 0644);

    // The recorder's connection: its log and index belong to the day's owner.
    sqlite3* recorder = nullptr;
    std::vector<Fix> expected = fixes;
    if (c.recorderOpen) {
      ASSERT_EQ(sqlite3_open_v2(day.c_str(), &recorder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      const std::string insert =
          "PRAGMA wal_autocheckpoint=0; insert into drivingroute values ('A1', '" + logged.Time() +
          "', x'" +
          [&] {
            std::string hex;
            for (unsigned char ch : logged.Blob()) {
              hex += "0123456789abcdef"[ch >> 4];
              hex += "0123456789abcdef"[ch & 15];
            }
            return hex;
          }() +
          "')";
      ASSERT_EQ(sqlite3_exec(recorder, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      expected.push_back(logged);
    }
    const auto before = Snapshot(store_.path());

    const ProcessResult r = Export(kDay1, kDay1, true, out_.path());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Messages(r.out), Lines({DayLines(kDay1, "success"), {"Export Finished!"}}));
    EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")), TrackOf(expected));
    // Not a file added, not a byte changed.
    EXPECT_TRUE(Snapshot(store_.path()) == before);

    sqlite3_close(recorder);
    // The recorder goes on recording.
    EXPECT_EQ(RunAs(kRecorder, [&] { return RecordOneRow(day); }), 0);
  }
}

// Day files the exporter may write, in a folder it may not: the switch to
// write-ahead logging cannot make its files there, so the day is read as it
// is.
TEST_F(SharedStoreTest, DaysTheExporterOwnsInAFolderItMayNotWriteAreReadAsTheyAre) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    chmod(store_.path().c_str(), 0755);
    for (const auto& entry : std::filesystem::directory_iterator(store_.path()))
      std::filesystem::remove(entry);
    const std::vector<Fix> fixes = FixesOf(kDay1, 3, 3600);
    const std::string day = store_.file(DayFileName(kDay1));
    WriteDay(day, fixes, wal);
    GiveTo(day, "nobody", 0644);
    const auto before = Snapshot(store_.path());

    const ProcessResult r = Export(kDay1, kDay1, true, out_.path());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Messages(r.out), Lines({DayLines(kDay1, "success"), {"Export Finished!"}}));
    EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")), TrackOf(fixes));
    EXPECT_TRUE(Snapshot(store_.path()) == before);
  }
}

// Two exports of one rollback-journal store at the same moment: each switches
// the days to write-ahead logging, which takes the write lock for an instant,
// while the other reads them. Neither may lose a day to that.
TEST_F(SharedStoreTest, TwoExportsAtOnceNeverFailADay) {
  constexpr int kDays = 12;
  constexpr int kRounds = 3;
  const CivilDate first{2020, 3, 1};
  const CivilDate last = AddDays(first, kDays - 1);
  std::vector<Fix> all;
  for (int d = 0; d < kDays; ++d) {
    const std::vector<Fix> fixes = FixesOf(AddDays(first, d), 200, 300);
    all.insert(all.end(), fixes.begin(), fixes.end());
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (int d = 0; d < kDays; ++d) {
      WriteDay(store_.file(DayFileName(AddDays(first, d))), FixesOf(AddDays(first, d), 200, 300));
    }
    const auto before = Snapshot(store_.path());
    TempDir outA, outB;
    auto a = std::async(std::launch::async, [&] {
      return Export(first, last, false, outA.path(), {"--threads", "2"});
    });
    auto b = std::async(std::launch::async, [&] {
      return Export(first, last, false, outB.path(), {"--threads", "2"});
    });
    for (const ProcessResult& r : {a.get(), b.get()}) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      std::vector<std::string> expected;
      for (int d = 0; d < kDays; ++d) {
        const auto lines = DayLines(AddDays(first, d), "success");
        expected.insert(expected.end(), lines.begin(), lines.end());
      }
      expected.push_back("Export Finished!");
      EXPECT_EQ(Messages(r.out), expected);
    }
    EXPECT_EQ(ReadFileBytes(outA.file("gps_A1.csv")), TrackOf(all));
    EXPECT_EQ(ReadFileBytes(outB.file("gps_A1.csv")), TrackOf(all));
    ExpectStoreUnchanged(before, store_.path());
  }
}

}  // namespace
