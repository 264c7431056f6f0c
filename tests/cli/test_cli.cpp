// tarnwick-cli end to end: the real program on stores made in temporary
// folders, checked by its exit status, its output and the files it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/progress_lines.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"
#include "xlib/platform.h"

namespace {

// Runs the exporter as a child process and compares its exit status, text and files with literal
// expectations. A typical test fills store_ through MakeDay, calls Export, which puts the common
// arguments in front of the test's own, and then reads the track file from out_. The fixture gives
// each test a fresh pair of folders, but cases looped inside one test share them, so a later run
// can meet an earlier run's track file. A callback given to RunProgram changes the user, current
// folder or descriptor limit for the child alone; the tests built on that are left out on Windows.
const std::string kHeader = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";
// Standard output is a text stream: on Windows every LF the program prints
// arrives as CR LF.
#ifdef _WIN32
const std::string kNewline = "\r\n";
#else
// Its length also serves as the platform test in the log test below: two characters mean that a CR
// is expected on each line of standard output.
const std::string kNewline = "\n";
#endif

// Every row gets the same blob, and the exported fields come from the blob, not from the row's
// time. A row added as "2020-02-24 10:00:00" is therefore exported as 2020-02-25 07:15:32. An
// ASSERT that fails in here ends only this function; the calling test is marked as failed but
// carries on.
void MakeDay(const std::string& path, const std::vector<std::pair<std::string, std::string>>& rows,
             bool wal = false) {
  std::string error;
  DayFileOptions options;
  options.wal = wal;
  auto file = DayFile::Create(path, options, &error);
  ASSERT_TRUE(file) << error;
  const std::string blob = WorkedExampleBlob();
  for (const auto& [dev, time] : rows) ASSERT_TRUE(file->AddRow(dev, time, &blob));
  ASSERT_TRUE(file->Finish(&error)) << error;
}

class CliTest : public testing::Test {
 protected:
  // The default dates span three days, both ends included, so a test that makes fewer day files
  // also exercises missing days. inChild, when given, is handed on to RunProgram.
  ProcessResult Export(const std::vector<std::string>& extra, const std::string& dev = "A1",
                       const std::string& start = "2020-02-24",
                       const std::string& end = "2020-02-26",
                       const std::function<void()>& inChild = nullptr) {
    std::vector<std::string> args = {
        "--db-path", store_.path(), "--export-path", out_.path(), "--devidno",
        dev,         "--start",     start,           "--end",     end};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(cli_, args, inChild);
  }
  // Several tests start the program as the user nobody, so this path has to be one that user can
  // reach and execute.
  std::string cli_ = ProgramForAnyUser(BuiltProgram("cli/tarnwick-cli"));
  TempDir store_;
  TempDir out_;
};

// Usage with folders a and b, device A1, the dates, then any extra arguments.
std::vector<std::string> Dated(const std::string& start, const std::string& end,
                               const std::vector<std::string>& extra = {}) {
  // The folders a and b are only placeholders and are not created here: these runs have to be
  // refused while the arguments are checked, before a folder matters.
  std::vector<std::string> args = {"--db-path", "a",       "--export-path", "b",     "--devidno",
                                   "A1",        "--start", start,           "--end", end};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST_F(CliTest, UsageErrorsExitWithTwoAndOneLineOnStderr) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says = "";  // part of the line on stderr
  };
  // Dated supplies both folders and both dates, so the cases that leave one out or empty one of
  // the first two spell out their arguments. "--db-path=" also covers the form with the value
  // joined to the option. 2020 is a leap year, so 2020-02-29 is a real date and the "start after
  // end" case gets as far as the order check.
  const Case cases[] = {
      {"no arguments", {}},
      {"unknown option", Dated("2020-02-24", "2020-02-24", {"--colour"})},
      {"missing end",
       {"--db-path", "a", "--export-path", "b", "--devidno", "A1", "--start", "2020-02-24"}},
      {"value missing", {"--db-path"}},
      {"30 February", Dated("2020-02-30", "2020-03-01")},
      {"29 February of a common year", Dated("2019-02-29", "2019-03-01")},
      {"not a date", Dated("24.02.2020", "2020-03-01")},
      // Earlier years would read another day's file, later ones have no day
      // file name.
      {"a year before the first an export can name", Dated("1850-01-01", "1850-01-01"),
       "date out of range for --start: 1850-01-01 (dates from 1899-01-01 to 9999-12-31)"},
      {"the day before the first", Dated("1898-12-31", "1899-01-01"),
       "(dates from 1899-01-01 to 9999-12-31)"},
      {"start after end", Dated("2020-03-01", "2020-02-29"),
       "--start 2020-03-01 is after --end 2020-02-29"},
      // An empty folder would become the file-system root.
      {"empty export folder",
       {"--db-path", "a", "--export-path", "", "--devidno", "A1", "--start", "2020-02-24", "--end",
        "2020-02-24"},
       "empty folder for --export-path"},
      {"empty database folder",
       {"--db-path=", "--export-path", "b", "--devidno", "A1", "--start", "2020-02-24", "--end",
        "2020-02-24"},
       "empty folder for --db-path"},
      {"empty log folder", Dated("2020-02-24", "2020-02-24", {"--log-dir", ""}),
       "empty folder for --log-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    ProcessResult r = RunProgram(cli_, c.args);
#else
    // As nobody: a faulty program cannot write where an empty folder leads.
    ProcessResult r = RunProgram(cli_, c.args, [] {
      // Status 99 cannot be mistaken for the expected 2, so a failed change of user fails the
      // test. _exit leaves at once, without running exit handlers or flushing output buffers
      // inherited from the test process.
      if (!DropToNobody()) _exit(99);
    });
#endif
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // regex_match has to cover the whole text, so a second line or a missing final newline fails.
    // On Windows the CR before the LF still fits the [^\n]+ part.
    EXPECT_TRUE(std::regex_match(r.err, std::regex("tarnwick-cli: [^\n]+\n"))) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, HelpAndVersionSucceed) {
  ProcessResult help = RunProgram(cli_, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--db-path"), std::string::npos);
  ProcessResult version = RunProgram(cli_, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // The whole output is compared, so a new version number has to be entered here as well.
  EXPECT_EQ(version.out, "tarnwick-cli 1.0.0.1" + kNewline);
}

// Covers three outcomes in one run: the 24th has a file without rows for A1 and still counts as a
// success, the 25th has no file, and the 26th holds one row for A1. A missing day is reported as
// failed in its progress line but leaves the exit status at 0.
TEST_F(CliTest, ExportsTheWorkedExampleWithTheMiddleDayMissing) {
  MakeDay(store_.file("2020-02-24.dat"), {{"B7", "2020-02-24 10:00:00"}});
  // The rows are stamped the day before the one in the file name, and A1's is still expected in
  // the track file. B7's row must be left out.
  MakeDay(store_.file("2020-02-26.dat"),
          {{"A1", "2020-02-25 07:15:32"}, {"B7", "2020-02-25 07:15:32"}});

  ProcessResult r = Export({});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ProgressMessages(r.out), (std::vector<std::string>{
                                         "Start export 2020-02-24 gps",
                                         "Export 2020-02-24 gps success",
                                         "Start export 2020-02-25 gps",
                                         "Export 2020-02-25 gps failed, not found this date gps",
                                         "Start export 2020-02-26 gps",
                                         "Export 2020-02-26 gps success",
                                         "Export Finished!",
                                     }));
  EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")),
            kHeader + "1,A1,2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300\r\n");
}

// A broken day file gives exit status 1, unlike a missing one. The 26th has no file at all, yet no
// line for it is expected: with --quiet a missing day goes unmentioned, and only the unreadable
// 25th is named before the last line.
TEST_F(CliTest, QuietPrintsOnlyFailuresAndTheLastLine) {
  MakeDay(store_.file("2020-02-24.dat"), {{"A1", "2020-02-24 10:00:00"}});
  WriteFileBytes(store_.file("2020-02-25.dat"), "not a database at all, just text............");
  ProcessResult r = Export({"--quiet"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(ProgressMessages(r.out), (std::vector<std::string>{
                                         "Export 2020-02-25 gps failed, file is not a database",
                                         "Export Finished!",
                                     }));
  // The days around the broken one are still exported.
  EXPECT_NE(ReadFileBytes(out_.file("gps_A1.csv")).find(",A1,"), std::string::npos);
}

TEST_F(CliTest, AnExportFolderThatDoesNotExistFailsWithOneLine) {
  MakeDay(store_.file("2020-02-24.dat"), {{"A1", "2020-02-24 10:00:00"}});
  const std::string missing = out_.file("missing");
  ProcessResult r =
      RunProgram(cli_, {"--db-path", store_.path(), "--export-path", missing, "--devidno", "A1",
                        "--start", "2020-02-24", "--end", "2020-02-24"});
  EXPECT_EQ(r.exitCode, 1);
  // This is the only message, with no "Start export" line ahead of it and no "Export Finished!"
  // after it: the run ends at the track file, before the first day is announced.
  EXPECT_EQ(ProgressMessages(r.out),
            std::vector<std::string>{"Export failed, cannot create track file " + missing +
                                     xplat::kPathSep + "gps_A1.csv: No such file or directory"});
  // The program must not create the export folder on its own.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(CliTest, ADeviceNumberCannotNameAFileOutsideTheExportFolder) {
  MakeDay(store_.file("2020-02-24.dat"), {{"../../x", "2020-02-24 10:00:00"}});
  ProcessResult r = Export({}, "../../x", "2020-02-24", "2020-02-24");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Each slash of the device number becomes an underscore in the file name while the dots stay, so
  // "../../x" gives gps_.._.._x.csv. The devIDNO field inside the file keeps the number unchanged,
  // and the rows are looked up by that unchanged number.
  const std::string csv = ReadFileBytes(out_.file("gps_.._.._x.csv"));
  EXPECT_EQ(csv,
            kHeader + "1,../../x,2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300\r\n");
  // Only the one file was written, inside the export folder.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(out_.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(CliTest, TheFirstAndLastDaysAnExportCanNameAreExportedWhole) {
  // The last fix of each day, stamped a second before midnight.
  MakeDay(store_.file("1899-01-01.dat"), {{"A1", "1899-01-01 23:59:59"}});
  // With a row at 23:59:59, a query that stopped short of the end of the day would lose it. On the
  // last day the end also has to be worked out without needing a date in the year 10000.
  MakeDay(store_.file("9999-12-31.dat"), {{"A1", "9999-12-31 23:59:59"}});
  for (const char* day : {"1899-01-01", "9999-12-31"}) {
    SCOPED_TRACE(day);
    ProcessResult r = Export({}, "A1", day, day);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ProgressMessages(r.out),
              (std::vector<std::string>{std::string("Start export ") + day + " gps",
                                        std::string("Export ") + day + " gps success",
                                        "Export Finished!"}));
    // The second day's run finds the first one's gps_A1.csv in the same folder. One header and one
    // row numbered 1 show that the file was replaced, not appended to.
    EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")),
              kHeader + "1,A1,2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300\r\n");
  }
}

#ifndef _WIN32  // a current folder of the child's own, and nobody; Windows: test_cli_win32.cpp
TEST_F(CliTest, RelativeFoldersAreTakenFromTheCurrentFolder) {
  TempDir cwd;
  std::filesystem::create_directory(cwd.file("store"));
  std::filesystem::create_directory(cwd.file("out"));
  MakeDay(cwd.file("store/2020-02-24.dat"), {{"A1", "2020-02-24 10:00:00"}});
  // The lambda takes its own copy of this path and changes folder in the child only, so the test
  // process stays where it is.
  const std::string folder = cwd.path();
  ProcessResult r =
      RunProgram(cli_,
                 {"--db-path", "store", "--export-path", "./out", "--log-dir", "logs", "--devidno",
                  "A1", "--start", "2020-02-24", "--end", "2020-02-24", "--report", "run.json"},
                 [folder] {
                   // Status 98 marks a failed preparation step, apart from the 99 used when the
                   // change of user fails.
                   if (chdir(folder.c_str()) != 0) _exit(98);
                 });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(ProgressMessages(r.out)[1], "Export 2020-02-24 gps success");
  EXPECT_NE(ReadFileBytes(cwd.file("out/gps_A1.csv")).find(",A1,"), std::string::npos);
  // Reported by its full name, in a report written to the current folder.
  const std::string report = ReadFileBytes(cwd.file("run.json"));
  // The "./" survives in the reported name: the current folder is put in front of the path as it
  // was given, without tidying it.
  EXPECT_NE(report.find("\"trackFile\": \"" + cwd.file("./out/gps_A1.csv") + "\""),
            std::string::npos)
      << report;
  // The log went to the current folder too, not beside the program.
  EXPECT_TRUE(std::filesystem::is_directory(cwd.file("logs")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(cli_).parent_path() / "logs"));
}

TEST_F(CliTest, ADatabaseFolderThatCannotBeUsedFailsBeforeAnythingIsWritten) {
  WriteFileBytes(store_.file("a-file"), "not a folder");
  std::filesystem::create_directory(store_.file("locked"));
  // The day file is made while the folder is still open; the modes are set afterwards. The folder
  // thus holds a usable day, and only the missing permission can stop the run.
  MakeDay(store_.file("locked/2020-02-24.dat"), {{"A1", "2020-02-24 10:00:00"}});
  // nobody may enter it (and the run is made as nobody, so permissions bind).
  chmod(store_.file("locked").c_str(), 0700);
  chmod(store_.path().c_str(), 0755);
  // The user nobody can create files in out_, so the check below that the folder holds a single
  // entry would catch a stray or half-written file.
  chmod(out_.path().c_str(), 0777);
  struct Case {
    const char* name;
    std::string folder;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", store_.file("missing"), "No such file or directory"},
      {"a file", store_.file("a-file"), "Not a directory"},
      {"no search permission", store_.file("locked"), "Permission denied"},
  };
  const std::string earlier = "an earlier export\r\n";
  // This stands for a track file from a former run. It has to survive byte for byte, which means
  // that the database folder is checked before the track file is replaced.
  WriteFileBytes(out_.file("gps_A1.csv"), earlier);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = RunProgram(cli_,
                                 {"--db-path", c.folder, "--export-path", out_.path(), "--devidno",
                                  "A1", "--start", "2020-02-24", "--end", "2020-02-24"},
                                 [] {
                                   if (!DropToNobody()) _exit(99);
                                 });
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The folder is named with a slash added at its end, although the argument had none. No "Start
    // export" line may come before this message.
    EXPECT_EQ(ProgressMessages(r.out),
              std::vector<std::string>{"Export failed, cannot open database folder " + c.folder +
                                       "/: " + c.reason});
    EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")), earlier);
    // A default-constructed directory_iterator is the end position, so the distance is the number
    // of entries: 1 for the earlier export alone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}
#endif  // _WIN32

TEST_F(CliTest, WithALogTheProgressLinesStillHaveStandardOutputToThemselves) {
  MakeDay(store_.file("2020-02-24.dat"), {{"A1", "2020-02-24 10:00:00"}});
  TempDir logs;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"quiet", {"--quiet"}, {"Export Finished!"}},
      {"every line",
       {},
       {"Start export 2020-02-24 gps", "Export 2020-02-24 gps success", "Export Finished!"}},
  };
  // Both cases log to the same folder, and both expect the log's echo on standard error: --quiet
  // thins out the progress lines but does not silence the log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"--log-dir", logs.path()};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    ProcessResult r = Export(extra, "A1", "2020-02-24", "2020-02-24");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Nothing but the progress lines: every line of standard output is one.
    EXPECT_EQ(ProgressMessages(r.out), c.messages) << r.out;
    // Comparing the raw line count as well catches a line that is not a progress line. The "every
    // line" case expects 3 lines, and hence 3 CRs on Windows and none elsewhere.
    EXPECT_EQ(LineCount(r.out), c.messages.size()) << r.out;
    // No log line (those end in CR LF) among them; on Windows every line of
    // the text output gets its one CR there.
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\r')),
              kNewline.size() == 2 ? LineCount(r.out) : 0u);
    // The log's echo went to standard error instead.
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(R"(\]\[\d{5,}\] CSQLiteManager::GetSQLDb Open 2020-02-24\.dat\r\n)")))
        << r.err;
  }
}

TEST_F(CliTest, LogDirectoryReceivesTheManagersLines) {
  MakeDay(store_.file("2020-02-24.dat"), {{"A1", "2020-02-24 10:00:00"}});
  TempDir logs;
  ProcessResult r = Export({"--log-dir", logs.path()}, "A1", "2020-02-24", "2020-02-24");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string logText;
  // The search goes through subfolders and joins the files it finds, so the test does not depend
  // on how the log files are named or arranged.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.path())) {
    if (entry.is_regular_file()) logText += ReadFileBytes(entry.path().string());
  }
  EXPECT_TRUE(std::regex_search(
      logText, std::regex(R"(\]\[\d{5,}\] CSQLiteManager::GetSQLDb Open 2020-02-24\.dat\r\n)")))
      << logText;
}

// A device listing reads a day through the index the track query would
// walk, naming it in its SQL; the name comes from the day file. Whatever it
// holds, the listing and an export read the day as they read it without
// the index.
TEST_F(CliTest, IndexNamesWithQuotesAreReadThroughEndToEnd) {
  // Each entry is SQL text with its quoting, pasted as it is into the create index statement.
  // Between double quotes, a doubled quote stands for one; square brackets are the other way to
  // quote a name. The names hold the characters that would end or break a carelessly quoted one.
  const char* const names[] = {
      "\"we\"\"ird 'x] y\"",  // we"ird 'x] y
      "\"\"\"\"",             // "
      "[']",
      "\"]\"",
      "\"a (b\"",
      "\"  \"",  // two blanks
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    {
      // A1 has 70 fixes a minute apart from 08:00, enough for the listing
      // to read from the index; B2 one.
      DayFileOptions options;
      // The test makes its own table so that the index exists, under the chosen name, before any
      // row is added.
      options.createTable = false;
      std::string error;
      // All the names use the same path, so Create has to begin with an empty database each time,
      // or the create table below would fail.
      auto file = DayFile::Create(store_.file("2020-02-25.dat"), options, &error);
      ASSERT_TRUE(file) << error;
      ASSERT_TRUE(
          file->Exec("create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);"
                     "create index " +
                     std::string(name) + " on drivingroute (devIDNO, gpstime)"));
      for (int i = 0; i < 70; ++i) {
        GpsFix fix;
        // Minutes run over into the next hour: i = 69 gives hour 8 + 1 and minute 9, the 09:09:00
        // expected as A1's last time. The blob carries the same time as its row, so the listing
        // and the export can be checked against either.
        fix.year = 2020, fix.month = 2, fix.day = 25, fix.hour = 8 + i / 60, fix.minute = i % 60;
        const std::string blob = EncodeGpsFix(fix);
        ASSERT_TRUE(
            file->AddRow("A1", FormatGpsTime({2020, 2, 25}, fix.hour, fix.minute, 0), &blob));
      }
      GpsFix fix;
      fix.year = 2020, fix.month = 2, fix.day = 25, fix.hour = 12;
      const std::string blob = EncodeGpsFix(fix);
      ASSERT_TRUE(file->AddRow("B2", "2020-02-25 12:00:00", &blob));
      // The block ends after this, so the DayFile object is gone before the program opens the same
      // file.
      ASSERT_TRUE(file->Finish(&error)) << error;
    }
    const ProcessResult listing =
        RunProgram(cli_, {"--db-path", store_.path(), "--list-devices", "--start", "2020-02-25",
                          "--end", "2020-02-25"});
    EXPECT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_EQ(listing.out,
              "devIDNO,records,first,last\r\n"
              "A1,70,2020-02-25 08:00:00,2020-02-25 09:09:00\r\n"
              "B2,1,2020-02-25 12:00:00,2020-02-25 12:00:00\r\n");
    const ProcessResult run =
        RunProgram(cli_, {"--db-path", store_.path(), "--export-path", out_.path(), "--all-devices",
                          "--start", "2020-02-25", "--end", "2020-02-25"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string csv = ReadFileBytes(out_.file("gps_A1.csv"));
    // One header line and 70 rows. The check after it finds row 70 with the last time, so the rows
    // are also in order at the end.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 70);
    EXPECT_NE(csv.find("\r\n70,A1,2020-02-25 09:09:00,"), std::string::npos) << csv;
  }
}

#ifndef _WIN32  // descriptor limits and permission bits: Linux
TEST_F(CliTest, MoreDayFilesThanTheDescriptorLimitAllowsAreAllExported) {
  // 3 descriptors per kept connection would exhaust a limit of 32 after about
  // ten days; every one of the 40 days must still be read.
  const int kDays = 40;
  for (int d = 0; d < kDays; ++d) {
    const CivilDate date = AddDays(CivilDate{2020, 1, 1}, d);
    // In WAL mode SQLite keeps a -wal and a -shm file open beside the database, which makes the
    // three descriptors per connection.
    MakeDay(store_.file(DayFileName(date)), {{"A1", FormatGpsTime(date, 12, 0, 0)}}, /*wal=*/true);
  }
  // The 40 days from 1 January 2020 end on 9 February, the end date given here. One and two
  // threads have to give the same messages in the same order.
  for (const char* threads : {"1", "2"}) {
    SCOPED_TRACE(threads);
    ProcessResult r = Export({"--threads", threads}, "A1", "2020-01-01", "2020-02-09", [] {
      struct rlimit limit {
        32, 32
      };
      // Both the soft and the hard limit are lowered, so the program cannot raise its limit again
      // unless it is privileged. Only the child is affected.
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(98);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::vector<std::string> messages = ProgressMessages(r.out);
    ASSERT_EQ(messages.size(), 2u * kDays + 1);
    for (int d = 0; d < kDays; ++d) {
      const CivilDate date = AddDays(CivilDate{2020, 1, 1}, d);
      char expected[64];
      std::snprintf(expected, sizeof expected, "Export %04d-%02d-%02d gps success", date.year,
                    date.month, date.day);
      // Each day gives two messages, so day d has its start line at 2 * d and its result at 2 * d
      // + 1. For d = 39 that is index 79, and index 80, the last of 81, is "Export Finished!".
      EXPECT_EQ(messages[2 * d + 1], expected);
    }
    const std::string csv = ReadFileBytes(out_.file("gps_A1.csv"));
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), kDays + 1);
  }
}

// Permission bits do not bind root, so these run the program as nobody.
class ReadOnlyStoreTest : public CliTest {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      // nobody must reach the folders made by root.
      chmod(store_.path().c_str(), 0755);
      chmod(out_.path().c_str(), 0777);
    }
  }
};

TEST_F(ReadOnlyStoreTest, AReadOnlyDayFileIsReadWithoutTouchingIt) {
  struct Case {
    const char* name;
    bool wal;
    bool readOnlyFolder;
  };
  // The WAL case is the hardest: SQLite normally needs its -wal and -shm files beside the
  // database, and in a read-only folder they cannot be created.
  const Case cases[] = {
      {"rollback file, writable folder", false, false},
      {"rollback file, read-only folder", false, true},
      {"wal file, read-only folder", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = store_.file("2020-02-24.dat");
    // The case before may have left the folder read-only. Removing a file needs write permission
    // on its folder, not on the file, so this has to come first and the old file's 0444 is no
    // obstacle.
    chmod(store_.path().c_str(), 0755);
    std::filesystem::remove(path);
    MakeDay(path, {{"A1", "2020-02-24 10:00:00"}}, c.wal);
    chmod(path.c_str(), 0444);
    // This comes last because MakeDay needs a writable folder.
    if (c.readOnlyFolder) chmod(store_.path().c_str(), 0555);
    const std::string before = ReadFileBytes(path);

    ProcessResult r = Export({}, "A1", "2020-02-24", "2020-02-24", [] {
      if (!DropToNobody()) _exit(99);
    });
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(ProgressMessages(r.out)[1], "Export 2020-02-24 gps success");
    EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")),
              kHeader + "1,A1,2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300\r\n");
    // Comparing all the bytes would also reveal a small change, such as a switch of journal mode
    // recorded in the database header.
    EXPECT_EQ(ReadFileBytes(path), before);
  }
}
#endif  // _WIN32

}  // namespace
