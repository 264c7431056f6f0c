// tarnwick-cli in a store it shares with the recorder that writes it and with
// other exporters: run as another user, side by side with other runs. Each
// case checks that the store is left as it was found and that the recorder
// can still write it.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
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
    EXPECT_EQ(ProgressMessages(r.out), Lines({DayLines(kDay1, "success"), {"Export Finished!"}}));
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
    EXPECT_EQ(ProgressMessages(r.out), Lines({DayLines(kDay1, "success"), {"Export Finished!"}}));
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
      EXPECT_EQ(ProgressMessages(r.out), expected);
    }
    EXPECT_EQ(ReadFileBytes(outA.file("gps_A1.csv")), TrackOf(all));
    EXPECT_EQ(ReadFileBytes(outB.file("gps_A1.csv")), TrackOf(all));
    ExpectStoreUnchanged(before, store_.path());
  }
}

// ----------------------------------------------------- runs that end early

// A run over a long range (the pipe fills with its progress lines, so it
// waits for the test) of a store whose first days are write-ahead-log files
// the exporter may write: open connections keep a log and an index beside
// each of them until they are closed.
class StoppedRunTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const CivilDate& d : {kDay1, kDay2, kDay3}) {
      WriteDay(store_.file(DayFileName(d)), FixesOf(d, 50, 600), /*wal=*/true);
    }
    WriteFileBytes(out_.file("gps_A1.csv"), earlier_);
  }
  std::vector<std::string> Args(const CivilDate& end) const {
    return {"--db-path", store_.path(), "--export-path", out_.path(), "--devidno",
            "A1",        "--start",     DateText(kDay1), "--end",     DateText(end)};
  }
  // The export folder's files other than the track file.
  std::vector<std::string> LeftBeside() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out_.path())) {
      if (entry.path().filename() != "gps_A1.csv") names.push_back(entry.path().filename());
    }
    return names;
  }
  std::vector<Fix> AllFixes() const {
    return Concat({FixesOf(kDay1, 50, 600), FixesOf(kDay2, 50, 600), FixesOf(kDay3, 50, 600)});
  }

  const CivilDate farEnd_ = AddDays(kDay1, 1500);
  const std::string earlier_ = "an earlier export of A1\r\n";
  std::string cli_ = BuiltProgram("cli/tarnwick-cli");
  TempDir store_;
  TempDir out_;
};

TEST_F(StoppedRunTest, StoppedBySignalOrAClosedOutputItLeavesStoreAndTrackFileAsFound) {
  struct Case {
    const char* name;
    int signal;  // 0: the test closes its end of the output instead
  };
  const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"closed output", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Snapshot(store_.path());
    RunningProgram run(cli_, Args(farEnd_));
    ASSERT_TRUE(run.Started());
    // The first day is written and its connection is open.
    ASSERT_TRUE(run.WaitForLine("Export " + DateText(kDay1) + " gps success"));
    if (c.signal != 0) {
      run.Signal(c.signal);
    } else {
      run.CloseOutput();
    }
    const ProcessResult r = run.Finish();

    if (c.signal != 0) {
      // Ended the way the signal ends a program, once it had cleaned up.
      EXPECT_EQ(r.signal, c.signal) << r.err;
      EXPECT_EQ(ProgressMessages(r.out).back(), "Export cancelled");
    } else {
      EXPECT_EQ(r.exitCode, 1);
      // Said once, before the summary that ends every run.
      EXPECT_EQ(r.err.rfind("tarnwick-cli: standard output closed, export stopped\n", 0), 0u)
          << r.err;
      EXPECT_NE(r.err.find("\ntarnwick-cli: 1 device, "), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
    EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")), earlier_);
    EXPECT_EQ(LeftBeside(), std::vector<std::string>{});
    ExpectStoreUnchanged(before, store_.path());
  }
}

TEST_F(StoppedRunTest, AKilledRunLeavesTheEarlierFileAndTheNextRunClearsWhatItLeft) {
  RunningProgram run(cli_, Args(farEnd_));
  ASSERT_TRUE(run.WaitForLine("Export " + DateText(kDay1) + " gps success"));
  run.Signal(SIGKILL);
  const ProcessResult killed = run.Finish();
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")), earlier_);
  // At most the killed run's own file and its mark, named for what they
  // are.
  const std::vector<std::string> left = LeftBeside();
  ASSERT_LE(left.size(), 2u);
  for (const std::string& name : left) {
    EXPECT_TRUE(std::regex_match(
        name, std::regex(R"(\.tarnwick-[a-z0-9]{8}\.([a-z0-9]{6}\.gps_A1\.csv\.tmp|run))")))
        << name;
  }

  const ProcessResult next = RunProgram(cli_, Args(kDay3));
  EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
  EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")), TrackOf(AllFixes()));
  EXPECT_EQ(LeftBeside(), std::vector<std::string>{});
}

// Two runs for one device into one folder at once: the one that finishes
// last leaves its whole file, the other's is gone; never a mix of both.
TEST_F(StoppedRunTest, TwoRunsWritingOneTrackFileLeaveTheWholeFileOfTheLastToFinish) {
  RunningProgram longer(cli_, Args(farEnd_));
  // Its file is started and holds a day; it waits for the test to read on.
  ASSERT_TRUE(longer.WaitForLine("Export " + DateText(kDay1) + " gps success"));

  std::vector<std::string> dayTwoOnly = Args(kDay2);
  dayTwoOnly[7] = DateText(kDay2);
  const ProcessResult shorter = RunProgram(cli_, dayTwoOnly);
  EXPECT_EQ(shorter.exitCode, 0) << shorter.out << shorter.err;
  EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")), TrackOf(FixesOf(kDay2, 50, 600)));

  const ProcessResult last = longer.Finish();
  EXPECT_EQ(last.exitCode, 0) << last.err;
  EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")), TrackOf(AllFixes()));
  EXPECT_EQ(LeftBeside(), std::vector<std::string>{});
}

// Many reader threads and few descriptors: the readers must not open more
// days than the descriptors allow, or opens fail part-way, fail their days
// and leave logs beside them.
TEST(DescriptorLimitTest, SixtyFourThreadsUnderALowLimitExportEveryDayAndLeaveTheStoreAsFound) {
  const int kDays = 30;
  std::vector<Fix> all;
  TempDir store;
  for (int d = 0; d < kDays; ++d) {
    const std::vector<Fix> fixes = FixesOf(AddDays(kDay1, d), 2, 3600);
    WriteDay(store.file(DayFileName(AddDays(kDay1, d))), fixes);
    all.insert(all.end(), fixes.begin(), fixes.end());
  }
  const auto before = Snapshot(store.path());
  for (const rlim_t limit : {24, 32}) {
    SCOPED_TRACE(limit);
    TempDir out, copy;
    // Each run starts from the store as it was, in rollback-journal mode.
    for (const auto& [name, bytes] : before) WriteFileBytes(copy.file(name), bytes);
    const ProcessResult r =
        RunProgram(BuiltProgram("cli/tarnwick-cli"),
                   {"--db-path", copy.path(), "--export-path", out.path(), "--devidno", "A1",
                    "--start", DateText(kDay1), "--end", DateText(AddDays(kDay1, kDays - 1)),
                    "--threads", "64", "--quiet"},
                   [limit] {
                     const rlimit files{limit, limit};
                     if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(98);
                   });
    EXPECT_EQ(r.exitCode, 0) << r.out.substr(0, 500) << r.err;
    EXPECT_EQ(ReadFileBytes(out.file("gps_A1.csv")), TrackOf(all));
    ExpectStoreUnchanged(before, copy.path());
  }
}

}  // namespace
