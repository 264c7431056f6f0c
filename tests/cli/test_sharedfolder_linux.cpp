// tarnwick-cli into folders other people write too: a team's sticky drop
// folder, a report's folder with other programs' files, a report path that
// is a stream. What another user leaves there never makes a run replace,
// remove or wait for good, and never makes it fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"
#include "xlib/platform.h"

namespace {

namespace fs = std::filesystem;

// The two users of the shared folder, when the tests run as root.
constexpr const char* kFirstUser = "daemon";
constexpr const char* kSecondUser = "nobody";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class SharedFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    // Two days of A1 to A3, a fix every 6 hours.
    StoreOptions options;
    options.folder = store_.path();
    options.year = 2020, options.month = 2, options.day = 24;
    options.days = 2, options.devices = 3, options.intervalSeconds = 6 * 3600;
    std::string error;
    ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
    // Every user may read the store and reach the folders.
    ::chmod(store_.path().c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(store_.path())) {
      ::chmod(entry.path().c_str(), 0644);
    }
  }
  std::vector<std::string> Args(const std::string& out, std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--db-path", store_.path(), "--export-path", out,
                                     "--start",   "2020-02-24",  "--end",         "2020-02-25"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  ProcessResult Export(const std::string& out, std::vector<std::string> extra,
                       const char* user = nullptr) {
    std::function<void()> drop;
    if (user != nullptr) {
      drop = [user] {
        if (!DropToUser(user)) ::_exit(99);
      };
    }
    return RunProgram(cli_, Args(out, std::move(extra)), drop);
  }
  // Root's tests of two users: the folder every user may write, where only
  // a file's owner may rename or remove it.
  bool TwoUsers() {
    unsigned uid = 0, gid = 0;
    if (::geteuid() != 0 || !LookUpUser(kFirstUser, &uid, &gid) ||
        !LookUpUser(kSecondUser, &uid, &gid)) {
      return false;
    }
    ::chmod(out_.path().c_str(), 01777);
    return true;
  }
  static void GiveTo(const std::string& path, const char* user, mode_t mode) {
    unsigned uid = 0, gid = 0;
    ASSERT_TRUE(LookUpUser(user, &uid, &gid)) << user;
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  std::string cli_ = ProgramForAnyUser(BuiltProgram("cli/tarnwick-cli"));
  TempDir store_;
  TempDir out_;
};

// A report path that exists and is no regular file is written to as a
// stream: standard output gets the report, and the path stays what it was.
TEST_F(SharedFolderTest, AReportPathThatIsAStreamIsWrittenToNeverReplaced) {
  for (const char* path : {"/dev/stdout", "-"}) {
    SCOPED_TRACE(path);
    const ProcessResult r = Export(out_.path(), {"--devidno", "A1", "--quiet", "--report", path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With --quiet the report comes first, written as the run ends; the
    // final line follows it, so it can tell whether the report was written.
    ASSERT_EQ(r.out.rfind("{\n", 0), 0u) << r.out;
    const std::size_t end = r.out.find("\n}\n");
    ASSERT_NE(end, std::string::npos) << r.out;
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out.substr(0, end + 3))["ok"], true);
    EXPECT_NE(r.out.substr(end + 3).find("Export Finished!"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
  }
  // A stream that cannot take the report: the run's files are in place, but
  // the last line says the run failed, as the status does.
  {
    const ProcessResult r = Export(out_.path(), {"--devidno", "A2", "--report", "/dev/full"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    ASSERT_FALSE(Lines(r.out).empty());
    EXPECT_NE(Lines(r.out).back().find(
                  "Export failed, cannot write the report /dev/full: No space left on device"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Export Finished!"), std::string::npos) << r.out;
    EXPECT_TRUE(xplat::PathIsFile(out_.file("gps_A2.csv")));
    ASSERT_FALSE(Lines(r.err).empty());
    EXPECT_EQ(Lines(r.err).back(),
              // A fix every 6 hours over two days: 8 records, 7 gaps between them.
              "tarnwick-cli: 1 device, 8 records; days: 2 exported, 0 missing, 0 failed; checks: "
              "7 gaps (longest 21600 s); failed, files written");
  }
  // A FIFO another program reads.
  const std::string fifo = out_.file("report.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  std::string read;
  std::thread reader([&] { read = ReadFileBytes(fifo); });
  const ProcessResult r = Export(out_.path(), {"--devidno", "A1", "--report", fifo});
  reader.join();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(read)["ok"], true) << read;
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The report's folder is tidied as an export folder is: files that only
// look like a run's temporary files are other programs' and stay, and so
// do another user's files of the run's own form.
TEST_F(SharedFolderTest, TheReportsFolderKeepsFilesThatOnlyLookLikeARunsLeftovers) {
  TempDir reports;
  const std::vector<std::string> others = {"orders.20240101.120000.tmp",
                                           "photo.jpg.20231231.235959.tmp",
                                           "gps_A1.csv.k1ll3d00.abc123.tmp"};
  const std::string ownLeftover = ".tarnwick-zzzzzzzz.abc123.x.tmp";
  WriteFileBytes(reports.file(ownLeftover), "left by a killed run");
  for (const std::string& name : others) WriteFileBytes(reports.file(name), "keep " + name);
  const bool root = TwoUsers();
  const std::string foreign = ".tarnwick-k1ll3d00.abc123.gps_A1.csv.tmp";
  if (root) {
    WriteFileBytes(reports.file(foreign), "keep");
    GiveTo(reports.file(foreign), kFirstUser, 0644);
  }
  const ProcessResult r =
      Export(out_.path(), {"--devidno", "A1", "--report", reports.file("run.json")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const std::string& name : others) {
    EXPECT_EQ(ReadFileBytes(reports.file(name)), "keep " + name) << name;
  }
  // Of this user's own, a file of the run's form whose run is gone goes.
  EXPECT_FALSE(fs::exists(reports.file(ownLeftover)));
  if (root) {
    EXPECT_EQ(ReadFileBytes(reports.file(foreign)), "keep");
  }
  EXPECT_EQ(nlohmann::ordered_json::parse(ReadFileBytes(reports.file("run.json")))["ok"], true);
}

// A run waiting for another run's switch is stopped by SIGTERM while the
// other still holds the folder: it ends as the signal ends it, every
// earlier file as it was, nothing of it left.
TEST_F(SharedFolderTest, ARunWaitingForTheFolderHonoursAStop) {
  for (const char* device : {"A1", "A2"}) {
    WriteFileBytes(out_.file(std::string("gps_") + device + ".csv"), "earlier");
  }
  std::string reason;
  xplat::File lock = xplat::LockFolder(out_.folder(), {}, &reason);
  ASSERT_TRUE(lock.IsOpen()) << reason;
  std::atomic<bool> released{false};
  RunningProgram run(cli_, Args(out_.path(), {"--devidno", "A1", "--devidno", "A2"}));
  // It waits before its first file, to finish what a killed run left.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  run.Signal(SIGTERM);
  // Should the run not stop, the lock goes after a while so the test ends.
  std::atomic<bool> finished{false};
  std::thread releaser([&] {
    for (int i = 0; i < 400 && !finished; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    released = true;
    xplat::UnlockFolder(std::move(lock), out_.folder());
  });
  const ProcessResult r = run.Finish();
  const bool stoppedWhileHeld = !released;
  finished = true;
  releaser.join();
  EXPECT_TRUE(stoppedWhileHeld);
  EXPECT_EQ(r.signal, SIGTERM) << r.out << r.err;
  ASSERT_FALSE(Lines(r.out).empty());
  EXPECT_NE(Lines(r.out).back().find("Export cancelled"), std::string::npos) << r.out;
  EXPECT_EQ(FilesIn(out_.path()), (std::vector<std::string>{"gps_A1.csv", "gps_A2.csv"}));
  EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")), "earlier");
}

// Two users exporting into one sticky folder: whatever the first leaves
// there (its lock, its switch under way, a killed run's note, a note
// planted to block the other) the second's run completes; and a file of
// the first's that the second may not replace there is found before
// anything is renamed.
TEST_F(SharedFolderTest, ASecondUserInAStickyFolderIsNeverStoppedByTheFirst) {
  if (!TwoUsers()) GTEST_SKIP() << "needs root and the users daemon and nobody";
  struct Case {
    const char* name;
    std::function<void()> leave;  // what the first user leaves
    const char* warning;          // a part of the second's standard error, or null
  };
  const Case cases[] = {
      {"a lock file of the first user's",
       [&] {
         WriteFileBytes(out_.file(".tarnwick-switch.lock"), "");
         GiveTo(out_.file(".tarnwick-switch.lock"), kFirstUser, 0644);
       },
       nullptr},
      {"a note at the fixed name of earlier runs, unreadable",
       [&] {
         WriteFileBytes(out_.file(".tarnwick-switch"), "tarnwick switch 1\n");
         GiveTo(out_.file(".tarnwick-switch"), kFirstUser, 0);
       },
       nullptr},
      {"a killed run's note of the first user's",
       [&] {
         const std::string temp = ".tarnwick-f1rstusr.abc123.gps_A3.csv.tmp";
         WriteFileBytes(out_.file(temp), "first user's A3");
         GiveTo(out_.file(temp), kFirstUser, 0644);
         WriteFileBytes(out_.file(".tarnwick-f1rstusr.switch"),
                        "tarnwick switch 2\n" + temp + "\tgps_A3.csv\n");
         GiveTo(out_.file(".tarnwick-f1rstusr.switch"), kFirstUser, 0);
       },
       "another user's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(out_.path())) fs::remove_all(entry.path());
    c.leave();
    const std::vector<std::string> before = FilesIn(out_.path());
    const ProcessResult r =
        Export(out_.path(), {"--devidno", "A1", "--devidno", "A2"}, kSecondUser);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(xplat::PathIsFile(out_.file("gps_A1.csv")));
    EXPECT_TRUE(xplat::PathIsFile(out_.file("gps_A2.csv")));
    if (c.warning != nullptr) {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
    // What the first user left is as it was.
    std::vector<std::string> after = FilesIn(out_.path());
    std::erase(after, "gps_A1.csv");
    std::erase(after, "gps_A2.csv");
    EXPECT_EQ(after, before);
  }

  // The first user's switch under way: the second waits for it, then
  // completes.
  for (const auto& entry : fs::directory_iterator(out_.path())) fs::remove_all(entry.path());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    ::close(ready[0]);
    std::string reason;
    if (!DropToUser(kFirstUser)) ::_exit(99);
    xplat::File lock = xplat::LockFolder(out_.folder(), {}, &reason);
    if (!lock.IsOpen()) ::_exit(98);
    (void)!::write(ready[1], "x", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = Export(out_.path(), {"--devidno", "A1"}, kSecondUser);
  const auto waited = std::chrono::steady_clock::now() - start;
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));  // it did wait for the first
  EXPECT_EQ(FilesIn(out_.path()), std::vector<std::string>{"gps_A1.csv"});

  // A track file of the first user's, which the second may write but not
  // rename over in this folder: refused before any day is read, every
  // earlier file as it was.
  for (const auto& entry : fs::directory_iterator(out_.path())) fs::remove_all(entry.path());
  WriteFileBytes(out_.file("gps_A1.csv"), "second's earlier A1");
  GiveTo(out_.file("gps_A1.csv"), kSecondUser, 0644);
  WriteFileBytes(out_.file("gps_A2.csv"), "first's A2");
  GiveTo(out_.file("gps_A2.csv"), kFirstUser, 0666);
  const ProcessResult refused =
      Export(out_.path(), {"--devidno", "A1", "--devidno", "A2"}, kSecondUser);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.out.find("cannot create track file " + out_.file("gps_A2.csv") +
                             ": Operation not permitted"),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("Start export"), std::string::npos) << refused.out;
  EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")), "second's earlier A1");
  EXPECT_EQ(ReadFileBytes(out_.file("gps_A2.csv")), "first's A2");
  EXPECT_EQ(FilesIn(out_.path()), (std::vector<std::string>{"gps_A1.csv", "gps_A2.csv"}));
}

}  // namespace
