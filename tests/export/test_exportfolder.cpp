// Runs that share an export folder: a run's finished files waiting for
// their final names are never taken for a killed run's leftovers, not by
// another run and not by another device of the same run; a run killed while
// it puts its files in place has the rest put in place by the next run.
#include "formats/exportfolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "export/exportengine.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"
#include "xlib/platform.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

bool PathExists(const std::string& path) { return std::filesystem::exists(path); }

#ifndef _WIN32
// The switch notes a folder holds.
std::size_t NotesIn(const std::string& folder) {
  const std::vector<std::string> names = FilesIn(folder);
  return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [](const auto& name) {
    return name.rfind(".tarnwick-", 0) == 0 && name.size() > 7 &&
           name.compare(name.size() - 7, 7, ".switch") == 0;
  }));
}
#endif

SYSTEMTIME Date(int year, int month, int day) {
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(year);
  st.wMonth = static_cast<std::uint16_t>(month);
  st.wDay = static_cast<std::uint16_t>(day);
  return st;
}

class ExportFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    // Two days of three devices, A1 to A3, a fix every 6 hours.
    StoreOptions options;
    options.folder = store_.path();
    options.year = 2020, options.month = 2, options.day = 24;
    options.days = 2, options.devices = 3, options.intervalSeconds = 6 * 3600;
    std::string error;
    ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  }

  // A run of devices into out with a CSV and a GPX file each (and with
  // combined, tracks.gpx).
  ExportRequest Request(const std::string& out, const std::vector<std::string>& devices,
                        bool combined = false) const {
    ExportRequest request;
    request.dbFolder = store_.folder();
    request.exportFolder = out;
    request.devices = devices;
    request.start = Date(2020, 2, 24);
    request.end = Date(2020, 2, 25);
    request.mapFormats = {MapFormat::kGpx};
    request.timeZone = "UTC0";
    request.combined = combined;
    return request;
  }
  static ExportReport Run(const ExportRequest& request) {
    CSQLiteManager manager;
    return RunExport(manager, request, {});
  }
  // The files each device gets from a run of its own, by name.
  std::vector<std::pair<std::string, std::string>> Expected(const std::vector<std::string>& devices,
                                                            bool combined = false) const {
    TempDir alone;
    EXPECT_TRUE(Run(Request(alone.folder(), devices, combined)).Ok());
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : FilesIn(alone.path())) {
      files.emplace_back(name, ReadFileBytes(alone.file(name)));
    }
    return files;
  }
  static std::vector<std::string> Names(
      const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.first);
    return names;
  }

  const std::vector<std::string> devices_ = {"A1", "A2", "A3"};
  TempDir store_;
  TempDir out_;
};

// Two identical runs: the second starts and finishes while the first has
// every file written and waiting for its final name. Neither takes the
// other's files; the first, finishing last, wins.
TEST_F(ExportFolderTest, ARunStartedWhileAnotherWaitsToSwitchLeavesItsFilesAlone) {
  const auto expected = Expected(devices_);
  ExportRequest first = Request(out_.folder(), devices_);
  ExportReport second;
  first.switchObserver = [&](std::size_t renamed) {
    if (renamed == 0) second = Run(Request(out_.folder(), devices_));
  };
  const ExportReport report = Run(first);
  EXPECT_TRUE(report.Ok()) << report.error;
  EXPECT_TRUE(second.Ok()) << second.error;
  EXPECT_EQ(FilesIn(out_.path()), Names(expected));
  for (const auto& [name, bytes] : expected) EXPECT_EQ(ReadFileBytes(out_.file(name)), bytes);
}

// A stop asked for once the last day is read, in the phase that flushes
// and writes the map files and then puts every file in place. Until the
// first file takes its final name the run is cancelled, and every earlier
// file stays as it was with nothing of the run left beside it; from the
// first rename on the run completes, and its outcome and last line say so.
TEST_F(ExportFolderTest, AStopAfterTheLastDayIsHonouredUntilTheFirstRename) {
  const auto expected = Expected(devices_, true);
  ASSERT_EQ(expected.size(), 7u);  // three CSV and GPX files, tracks.gpx
  const int kFinalPhase = -1;
  struct Case {
    const char* name;
    int stopAt;  // kFinalPhase, or after this many renames
    bool completes;
  } cases[] = {
      {"as the final phase starts", kFinalPhase, false},
      {"with every file written, before the first rename", 0, false},
      {"after the first rename", 1, true},
      {"before the last rename", 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    for (const auto& file : expected) WriteFileBytes(out.file(file.first), "earlier " + file.first);
    std::stop_source stop;
    ExportRequest request = Request(out.folder(), devices_, true);
    if (c.stopAt == kFinalPhase) {
      request.finishObserver = [&] { stop.request_stop(); };
    } else {
      request.switchObserver = [&, at = static_cast<std::size_t>(c.stopAt)](std::size_t renamed) {
        if (renamed == at) stop.request_stop();
      };
    }
    std::vector<ProgressLine> lines;
    ExportObserver observer;
    observer.onLine = [&](const ProgressLine& line) { lines.push_back(line); };
    CSQLiteManager manager;
    const ExportReport report = RunExport(manager, request, observer, stop.get_token());

    ASSERT_TRUE(stop.stop_requested());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(FilesIn(out.path()), Names(expected));
    EXPECT_EQ(report.Ok(), c.completes) << report.error;
    EXPECT_EQ(lines.back().failure, !c.completes);
    if (c.completes) {
      EXPECT_NE(lines.back().text.find("Export Finished!"), std::string::npos) << lines.back().text;
      for (const auto& [name, bytes] : expected) EXPECT_EQ(ReadFileBytes(out.file(name)), bytes);
    } else {
      EXPECT_EQ(report.outcome, ExportOutcome::kCancelled);
      EXPECT_NE(lines.back().text.find("Export cancelled"), std::string::npos) << lines.back().text;
      for (const auto& [name, bytes] : expected) {
        EXPECT_EQ(ReadFileBytes(out.file(name)), "earlier " + name);
      }
    }
  }
}

#ifndef _WIN32  // a name limit per folder; on Windows the whole path stops at 259 characters
// Device numbers too long for their temporary names to hold whole: the
// names of two devices sharing their first 240 bytes shorten alike, and a
// device's clean-up must not take the other's finished file.
TEST_F(ExportFolderTest, DevicesWhoseTemporaryNamesShortenAlikeKeepTheirOwnFiles) {
  if (::pathconf(out_.path().c_str(), _PC_NAME_MAX) < 255) GTEST_SKIP() << "short names";
  const std::string prefix(240, 'L');
  const std::vector<std::string> devices = {prefix + "A", prefix + "B"};
  TempDir store;
  std::string error;
  auto day = DayFile::Create(store.file("2020-02-24.dat"), {}, &error);
  ASSERT_TRUE(day) << error;
  const std::string blob = WorkedExampleBlob();
  for (const std::string& dev : devices)
    ASSERT_TRUE(day->AddRow(dev, "2020-02-24 07:15:32", &blob));
  ASSERT_TRUE(day->Finish(&error)) << error;

  ExportRequest request = Request(out_.folder(), devices);
  request.dbFolder = store.folder();
  const ExportReport report = Run(request);
  ASSERT_TRUE(report.Ok()) << report.error;
  std::vector<std::string> expected;
  for (const std::string& dev : devices) {
    expected.push_back("gps_" + dev + ".csv");
    expected.push_back("gps_" + dev + ".gpx");
  }
  EXPECT_EQ(FilesIn(out_.path()), expected);
  for (const std::string& dev : devices) {
    EXPECT_NE(ReadFileBytes(out_.file("gps_" + dev + ".gpx")).find(dev), std::string::npos);
  }
}

// A run killed after some of its files took their final names: until the
// next run, devices may have new files and earlier ones side by side (and a
// new CSV beside an earlier GPX) and the run's note says what is left; the
// next run into the folder, whatever its devices, puts the rest in place
// first, so every device ends with the killed run's files and nothing of
// it is left.
TEST_F(ExportFolderTest, ARunKilledWhileSwitchingIsCompletedByTheNextRun) {
  const auto expected = Expected(devices_);
  ASSERT_EQ(expected.size(), 6u);
  for (std::size_t killAt = 1; killAt < expected.size(); ++killAt) {
    SCOPED_TRACE(testing::Message() << "killed after " << killAt << " renames");
    TempDir out;
    for (const auto& file : expected) WriteFileBytes(out.file(file.first), "earlier " + file.first);

    ExportRequest request = Request(out.folder(), devices_);
    request.switchObserver = [killAt](std::size_t renamed) {
      if (renamed == killAt) std::raise(SIGKILL);
    };
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Run(request);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // What the kill left: each file earlier or new, exactly killAt of them
    // new, and the note.
    std::size_t replaced = 0;
    for (const auto& [name, bytes] : expected) {
      const std::string now = ReadFileBytes(out.file(name));
      EXPECT_TRUE(now == bytes || now == "earlier " + name) << name;
      if (now == bytes) ++replaced;
    }
    EXPECT_EQ(replaced, killAt);
    EXPECT_EQ(NotesIn(out.path()), 1u);

    // The next run, for another device.
    const ExportReport next = Run(Request(out.folder(), {"Z9"}));
    ASSERT_TRUE(next.Ok()) << next.error;
    std::vector<std::string> names = Names(expected);
    names.insert(names.end(), {"gps_Z9.csv", "gps_Z9.gpx"});
    EXPECT_EQ(FilesIn(out.path()), names);
    for (const auto& [name, bytes] : expected) EXPECT_EQ(ReadFileBytes(out.file(name)), bytes);
  }
}
#endif  // _WIN32

#ifndef _WIN32  // links, FIFOs and owners as Linux has them
// Notes planted in a folder others may write, as the next run into it finds
// them: none makes it rename, replace or remove a file, or wait, and each
// is named in the run's warnings. The run itself completes.
TEST_F(ExportFolderTest, APlantedNoteMakesTheNextRunRenameNothing) {
  const std::string kNoteName = ".tarnwick-h0st1le0.switch";
  const std::string kHeader = "tarnwick switch 2\n";
  // A temporary name of this program's form and of the note's run.
  const std::string kOwnTemp = ".tarnwick-h0st1le0.abc123.gps_A1.csv.tmp";
  const bool root = ::geteuid() == 0;
  unsigned otherUid = 0, otherGid = 0;
  const bool haveOther = root && LookUpUser("daemon", &otherUid, &otherGid);
  struct Case {
    const char* name;
    std::function<bool(const TempDir& out)> plant;  // false: cannot be made here
    const char* warning;                            // a part of the run's warning; null: none
  };
  const auto note = [&](const std::string& text) {
    return [&, text](const TempDir& out) {
      WriteFileBytes(out.file(kOwnTemp), "planted");
      WriteFileBytes(out.file(kNoteName), text);
      return true;
    };
  };
  const auto legacy = [&](const std::function<bool(const std::string& path)>& make) {
    return [&, make](const TempDir& out) {
      WriteFileBytes(out.file("draft.tmp"), "planted");
      return make(out.file(".tarnwick-switch"));
    };
  };
  const Case cases[] = {
      // The one fixed name every run read: now nobody's note.
      {"the fixed name, a pair of names no run makes", legacy([&](const std::string& path) {
         WriteFileBytes(path, "tarnwick switch 1\ndraft.tmp\tnotes.txt\n");
         return true;
       }),
       nullptr},
      {"the fixed name, a FIFO",
       legacy([](const std::string& path) { return ::mkfifo(path.c_str(), 0666) == 0; }), nullptr},
      {"the fixed name, sparse 64 GiB", legacy([&](const std::string& path) {
         WriteFileBytes(path, "tarnwick switch 1\ndraft.tmp\tgps_A1.csv\n");
         return ::truncate(path.c_str(), std::int64_t{64} << 30) == 0;
       }),
       nullptr},
      {"a pair of names no run makes", note(kHeader + "draft.tmp\tnotes.txt\n"),
       "draft.tmp\\x09notes.txt"},
      {"its own temporary file onto an unrelated name", note(kHeader + kOwnTemp + "\tnotes.txt\n"),
       "\\x09notes.txt"},
      {"a target outside the folder", note(kHeader + kOwnTemp + "\t../gps_A1.csv\n"),
       "\\x09../gps_A1.csv"},
      {"a temporary file outside the folder", note(kHeader + "../" + kOwnTemp + "\tgps_A1.csv\n"),
       "ignored in"},
      {"another run's temporary file",
       note(kHeader + ".tarnwick-0ther000.abc123.gps_A1.csv.tmp\tgps_A1.csv\n"), "0ther000"},
      {"a temporary name that is a link",
       [&](const TempDir& out) {
         WriteFileBytes(out.file("planted.txt"), "planted");
         std::filesystem::create_symlink(out.file("planted.txt"), out.file(kOwnTemp));
         WriteFileBytes(out.file(kNoteName), kHeader + kOwnTemp + "\tgps_A1.csv\n");
         return true;
       },
       "a symbolic link"},
      {"a note that is a link",
       [&](const TempDir& out) {
         WriteFileBytes(out.file(kOwnTemp), "planted");
         WriteFileBytes(out.file("elsewhere"), kHeader + kOwnTemp + "\tgps_A1.csv\n");
         std::filesystem::create_symlink(out.file("elsewhere"), out.file(kNoteName));
         return true;
       },
       "a symbolic link"},
      {"a FIFO at the note's name",
       [&](const TempDir& out) { return ::mkfifo(out.file(kNoteName).c_str(), 0666) == 0; },
       "not a regular file"},
      {"a folder at the note's name",
       [&](const TempDir& out) { return std::filesystem::create_directory(out.file(kNoteName)); },
       "not a regular file"},
      {"binary lines", note(kHeader + std::string("\0\xff\t\x01\n", 5) + kOwnTemp + "\t\n"),
       "\\x00\\xff\\x09\\x01"},
      {"binary from the start",
       note(std::string("\x7f"
                        "ELF\0\0\t\n",
                        8)),
       "not a note of this program"},
      {"a sparse note of 64 GiB",
       [&](const TempDir& out) {
         WriteFileBytes(out.file(kOwnTemp), "planted");
         WriteFileBytes(out.file(kNoteName), kHeader + kOwnTemp + "\tgps_A1.csv\n");
         return ::truncate(out.file(kNoteName).c_str(), std::int64_t{64} << 30) == 0;
       },
       "larger than a note of a run can be"},
      {"another user's note",
       [&](const TempDir& out) {
         note(kHeader + kOwnTemp + "\tgps_A1.csv\n")(out);
         return haveOther && ::chown(out.file(kNoteName).c_str(), otherUid, otherGid) == 0 &&
                ::chown(out.file(kOwnTemp).c_str(), otherUid, otherGid) == 0;
       },
       "another user's"},
      {"another user's temporary file in one's own note",
       [&](const TempDir& out) {
         note(kHeader + kOwnTemp + "\tgps_A1.csv\n")(out);
         return haveOther && ::chown(out.file(kOwnTemp).c_str(), otherUid, otherGid) == 0;
       },
       "another user's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    WriteFileBytes(out.file("gps_A1.csv"), "earlier A1");
    WriteFileBytes(out.file("notes.txt"), "the owner's notes");
    if (!c.plant(out)) {
      std::cout << "[ SKIPPED  ] " << c.name << ": needs root and the user daemon\n";
      continue;
    }
    // A run that waited for ever would end the test here instead.
    ::alarm(60);
    const ExportReport report = Run(Request(out.folder(), {"Z9"}));
    ::alarm(0);
    EXPECT_TRUE(report.Ok()) << report.error;
    EXPECT_EQ(ReadFileBytes(out.file("gps_A1.csv")), "earlier A1");
    EXPECT_EQ(ReadFileBytes(out.file("notes.txt")), "the owner's notes");
    EXPECT_TRUE(xplat::PathIsFile(out.file("gps_Z9.csv")));
    std::string warnings;
    for (const std::string& warning : report.warnings) warnings += warning + "\n";
    if (c.warning == nullptr) {
      EXPECT_EQ(warnings, "");
    } else {
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    }
  }
}

// A run killed while switching, and then a run into another folder whose
// report goes into the killed run's: the report's tidying completes the
// killed run's switch instead of removing what its note names.
TEST_F(ExportFolderTest, AReportIntoAFolderWithALeftSwitchCompletesIt) {
  const auto expected = Expected(devices_);
  TempDir out;
  for (const auto& file : expected) WriteFileBytes(out.file(file.first), "earlier " + file.first);
  ExportRequest request = Request(out.folder(), devices_);
  request.switchObserver = [](std::size_t renamed) {
    if (renamed == 1) std::raise(SIGKILL);
  };
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Run(request);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_EQ(NotesIn(out.path()), 1u);

  TempDir elsewhere;
  ExportRequest next = Request(elsewhere.folder(), {"Z9"});
  next.reportPath = out.file("run.json");
  next.reportText = [](const ExportReport& report) {
    return std::string(report.Ok() ? "ok\n" : "failed\n");
  };
  const ExportReport report = Run(next);
  ASSERT_TRUE(report.Ok()) << report.error;
  std::vector<std::string> names = Names(expected);
  names.push_back("run.json");
  EXPECT_EQ(FilesIn(out.path()), names);
  for (const auto& [name, bytes] : expected) EXPECT_EQ(ReadFileBytes(out.file(name)), bytes);
  EXPECT_EQ(ReadFileBytes(out.file("run.json")), "ok\n");
}
#endif  // _WIN32

// The one pass over the folder a run makes before its first file: only
// files whose run is gone go, whatever their names say.
TEST(RemoveAbandonedFilesTest, TakesOnlyFilesOfRunsThatAreGone) {
  TempDir dir;
  // A run that is alive: one file open, one closed and waiting.
  xplat::RunMark alive;
  std::string reason;
  ASSERT_TRUE(alive.Take(dir.folder(), &reason)) << reason;
  std::string openPath, waitingPath;
  xplat::File open =
      xplat::CreateReplacementFile(dir.file("gps_A1.csv"), alive, &openPath, &reason);
  ASSERT_TRUE(open.IsOpen()) << reason;
  xplat::File waiting =
      xplat::CreateReplacementFile(dir.file("gps_A1.gpx"), alive, &waitingPath, &reason);
  ASSERT_TRUE(waiting.IsOpen()) << reason;
  ASSERT_TRUE(waiting.Close(&reason)) << reason;
  EXPECT_EQ(waitingPath.rfind(dir.file(".tarnwick-" + alive.Tag() + "."), 0), 0u) << waitingPath;
  EXPECT_EQ(waitingPath.substr(waitingPath.size() - 15), ".gps_A1.gpx.tmp") << waitingPath;

  // A run that is gone: files of its tag, with its mark left (a killed
  // run) or without one.
  const std::vector<std::string> gone = {
      ".tarnwick-k1ll3d00.abc123.gps_A1.csv.tmp", ".tarnwick-k1ll3d00.zzzzzz.gps_B2.gpx.tmp",
      ".tarnwick-k1ll3d00.run", ".tarnwick-n0mark00.abc123.gps_A1.csv.tmp"};
  // Names that only look alike stay: other programs' files of a tag-like
  // form, and the earlier form of this program's, which no run makes now.
  const std::vector<std::string> others = {"gps_A1.csv.notes.tmp",
#ifndef _WIN32  // the same name as a gone one where case does not count
                                           ".tarnwick-K1LL3D00.abc123.gps_A1.csv.tmp",
#endif
                                           ".tarnwick-k1ll3d00.abc12.gps_A1.csv.tmp",
                                           ".tarnwick-k1ll3d00.abc123..tmp",
                                           "gps_A1.csv.k1ll3d00.abc123.tmp",
                                           "orders.20240101.120000.tmp",
                                           "photo.jpg.20231231.235959.tmp",
                                           "gps_A1.csv.bak",
                                           ".tarnwick-k1ll3d0.run"};
  for (const std::string& name : gone) WriteFileBytes(dir.file(name), "left");
  for (const std::string& name : others) WriteFileBytes(dir.file(name), "keep");

  xplat::RemoveAbandonedFiles(dir.folder());
  for (const std::string& name : gone) EXPECT_FALSE(PathExists(dir.file(name))) << name;
  for (const std::string& name : others) EXPECT_EQ(ReadFileBytes(dir.file(name)), "keep") << name;
  EXPECT_TRUE(PathExists(openPath));
  EXPECT_TRUE(PathExists(waitingPath));
  ASSERT_TRUE(open.Close(&reason)) << reason;

  // Once its run is gone (the mark released without the files removed, as
  // a kill leaves them) they go too, with the mark.
  alive.Release();
  xplat::RemoveAbandonedFiles(dir.folder());
  EXPECT_FALSE(PathExists(openPath));
  EXPECT_FALSE(PathExists(waitingPath));
  std::vector<std::string> left = others;
  std::sort(left.begin(), left.end());
  EXPECT_EQ(FilesIn(dir.path()), left);
}

}  // namespace
