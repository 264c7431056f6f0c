// The export run over small stores: day lines, the query window, duplicates,
// failures, and the track file it leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/sqlitemanager.h"
#include "export/exportrun.h"
#include "tests/support/progress_lines.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

namespace {

// Sets a time of day that is not midnight, so a window built from the raw value would show up in
// the results: from 13:37:11 on, a run over 2020-02-24 alone would lose its 08:00:00 row.
SYSTEMTIME Date(int year, int month, int day) {
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(year);
  st.wMonth = static_cast<std::uint16_t>(month);
  st.wDay = static_cast<std::uint16_t>(day);
  // Pickers report the time of day they were opened at; the run must ignore it.
  st.wHour = 13;
  st.wMinute = 37;
  st.wSecond = 11;
  st.wMilliseconds = 250;
  return st;
}

// One stored fix as a test describes it. MakeDay writes time both to the row and into the blob, so
// the two agree. With nullBlob set, the row is stored without a blob and its parking value goes
// nowhere.
struct Row {
  std::string dev;
  std::string time;  // "yyyy-mm-dd hh:mm:ss"
  int parking = 0;   // tells rows apart in the CSV
  bool nullBlob = false;
};

// The CSV line a row with this time and parking value gives for its device.
std::string BlobFor(const std::string& time, int parking) {
  // The fixed position and speed come back in ExpectedLine: 22543210 prints as 22.5432, 114057912
  // as 114.058 and 655 as 65.5. Change a value here and the text there must follow.
  GpsBlobHeader header;
  header.lng = 114057912;
  header.lat = 22543210;
  header.speedWord = 655;
  // Cuts the fields by position, year at 0, month at 5, day at 8, hour at 11, minute at 14 and
  // second at 17, so the time must have exactly the form given at Row. std::stoi throws on a field
  // that does not start with a number.
  header.packedTime = PackGpsTime(std::stoi(time.substr(0, 4)), std::stoi(time.substr(5, 2)),
                                  std::stoi(time.substr(8, 2)), std::stoi(time.substr(11, 2)),
                                  std::stoi(time.substr(14, 2)), std::stoi(time.substr(17, 2)));
  // Parking is the one tagged value added, as four little-endian bytes. Mileage and fuel are left
  // out, which is why their columns are 0 in each expected line.
  return EncodeGpsBlob(header,
                       {{kBlobTagParking, LittleEndian32(static_cast<std::uint32_t>(parking))}});
}

// Builds a whole line, for example "1,A1,2020-02-24 08:00:00,22.5432,114.058,65.5,0,0,1" and CRLF.
// The device goes in as given, so a caller whose device needs CSV quoting must pass the quoted
// form.
std::string ExpectedLine(int no, const std::string& dev, const std::string& time, int parking) {
  return std::to_string(no) + "," + dev + "," + time + ",22.5432,114.058,65.5,0,0," +
         std::to_string(parking) + "\r\n";
}

const std::string kHeader = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";

// Every case runs on the calling thread alone and with days read ahead on
// other threads: the results must not differ.
class ExportRunTest : public testing::TestWithParam<int> {
 protected:
  // The test parameter is the number of reader threads, 0 meaning the calling thread alone.
  // GoogleTest builds a new fixture for each test, so neither connections nor folders carry over
  // from one test to the next.
  void SetUp() override {
    manager_.SetDBPath(store_.folder());
    handler_.SetWorkerThreads(GetParam());
  }

  // Writes a complete day file into the store. An ASSERT that fails in here returns from this
  // helper only: the test is marked as failed but its body goes on.
  void MakeDay(const std::string& name, const std::vector<Row>& rows, DayFileOptions options = {}) {
    std::string error;
    auto file = DayFile::Create(store_.file(name), options, &error);
    ASSERT_TRUE(file) << error;
    for (const Row& row : rows) {
      const std::string blob = BlobFor(row.time, row.parking);
      ASSERT_TRUE(file->AddRow(row.dev, row.time, row.nullBlob ? nullptr : &blob));
    }
    // Finish comes before the test starts its run, so the run reads a completed file and a failed
    // write is reported here and not as a wrong export.
    ASSERT_TRUE(file->Finish(&error)) << error;
  }

  // Drops the lines of the previous run first, so Messages speaks of the latest run alone.
  ExportSummary Run(const std::string& dev, SYSTEMTIME start, SYSTEMTIME end) {
    lines_.clear();
    return handler_.DoTraceValidQueryCmd(out_.folder(), dev, start, end);
  }

  // Puts the device into the file name unchanged, so it suits only devices whose characters the
  // export keeps. For others, such as "../A1", read summary.trackFilePath instead.
  std::string Csv(const std::string& dev = "A1") {
    return ReadFileBytes(out_.folder() + "gps_" + dev + ".csv");
  }

  // The message part of every progress line, after checking the stamp.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const ProgressLine& line : lines_) {
      const std::optional<std::string> message = ProgressMessage(line.text);
      EXPECT_TRUE(message.has_value()) << line.text;
      // A line without a valid stamp fails the test but is still added whole, so the indexes the
      // tests use keep matching lines_.
      messages.push_back(message.value_or(line.text));
    }
    return messages;
  }

  // Order matters from here down: handler_ is given manager_ and a sink that writes to lines_, so
  // both are declared before it, and are therefore built earlier and destroyed later.
  TempDir store_;
  TempDir out_;
  CSQLiteManager manager_;
  std::vector<ProgressLine> lines_;
  CTraceValidQueryHandler handler_{manager_,
                                   [this](const ProgressLine& l) { lines_.push_back(l); }};
};

// The missing day gets its two lines and the run goes on. Numbering continues across days, so the
// row of the 26th is number 2, and B2's row with parking 9 must not appear.
TEST_P(ExportRunTest, ThreeDaysWithTheMiddleFileMissing) {
  MakeDay("2020-02-24.dat", {{"A1", "2020-02-24 08:00:00", 1}, {"B2", "2020-02-24 08:00:00", 9}});
  MakeDay("2020-02-26.dat", {{"A1", "2020-02-26 09:30:00", 2}});

  ExportSummary summary = Run("A1", Date(2020, 2, 24), Date(2020, 2, 26));

  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "Start export 2020-02-24 gps",
                            "Export 2020-02-24 gps success",
                            "Start export 2020-02-25 gps",
                            "Export 2020-02-25 gps failed, not found this date gps",
                            "Start export 2020-02-26 gps",
                            "Export 2020-02-26 gps success",
                            "Export Finished!",
                        }));
  EXPECT_EQ(Csv(), kHeader + ExpectedLine(1, "A1", "2020-02-24 08:00:00", 1) +
                       ExpectedLine(2, "A1", "2020-02-26 09:30:00", 2));
  EXPECT_TRUE(summary.trackFileOk);
  EXPECT_EQ(summary.daysExported, 2);
  EXPECT_EQ(summary.daysMissing, 1);
  EXPECT_EQ(summary.daysFailed, 0);
  EXPECT_EQ(summary.records, 2);
}

// An empty range is no failure: no day is visited, yet the track file is still created with its
// header.
TEST_P(ExportRunTest, StartAfterEndWritesHeaderOnlyAndTheFinishedLine) {
  MakeDay("2020-02-24.dat", {{"A1", "2020-02-24 08:00:00", 1}});
  Run("A1", Date(2020, 2, 25), Date(2020, 2, 24));
  EXPECT_EQ(Messages(), std::vector<std::string>{"Export Finished!"});
  EXPECT_EQ(Csv(), kHeader);
}

TEST_P(ExportRunTest, WindowBoundsCoverTheWholeEndDayAndNothingOutside) {
  // Every day file is asked for the whole window, so one file holding rows of
  // several days shows all bounds.
  MakeDay("2020-02-24.dat", {{"A1", "2020-02-23 23:59:59", 1},
                             {"A1", "2020-02-24 00:00:00", 2},
                             {"A1", "2020-02-25 23:59:59", 3},
                             {"A1", "2020-02-26 00:00:00", 4}});
  Run("A1", Date(2020, 2, 24), Date(2020, 2, 25));
  EXPECT_EQ(Csv(), kHeader + ExpectedLine(1, "A1", "2020-02-24 00:00:00", 2) +
                       ExpectedLine(2, "A1", "2020-02-25 23:59:59", 3));
}

// Rows are chosen by the window and not by the date in the file's name. The row dated the 25th in
// the file of the 24th comes out once, ahead of the rows from the next file.
TEST_P(ExportRunTest, RowsOfAnotherDayInADayFileAreExportedWithThatDayToo) {
  MakeDay("2020-02-24.dat", {{"A1", "2020-02-25 10:00:00", 7}});
  MakeDay("2020-02-25.dat", {{"A1", "2020-02-25 11:00:00", 8}});
  Run("A1", Date(2020, 2, 24), Date(2020, 2, 25));
  EXPECT_EQ(Csv(), kHeader + ExpectedLine(1, "A1", "2020-02-25 10:00:00", 7) +
                       ExpectedLine(2, "A1", "2020-02-25 11:00:00", 8));
}

TEST_P(ExportRunTest, ConsecutiveDuplicateTimesGiveOneLineFromTheFirstRow) {
  MakeDay("2020-02-24.dat", {{"A1", "2020-02-24 08:00:00", 1},
                             {"A1", "2020-02-24 08:00:00", 2},
                             {"A1", "2020-02-24 08:00:30", 3},
                             {"A1", "2020-02-24 08:00:00", 4}});
  Run("A1", Date(2020, 2, 24), Date(2020, 2, 24));
  EXPECT_EQ(Csv(), kHeader + ExpectedLine(1, "A1", "2020-02-24 08:00:00", 1) +
                       ExpectedLine(2, "A1", "2020-02-24 08:00:30", 3) +
                       ExpectedLine(3, "A1", "2020-02-24 08:00:00", 4));
}

TEST_P(ExportRunTest, EmptyBlobsGiveNoLineAndUseNoNumber) {
  MakeDay("2020-02-24.dat",
          {{"A1", "2020-02-24 08:00:00", 1, true}, {"A1", "2020-02-24 08:00:30", 2}});
  ExportSummary summary = Run("A1", Date(2020, 2, 24), Date(2020, 2, 24));
  EXPECT_EQ(Csv(), kHeader + ExpectedLine(1, "A1", "2020-02-24 08:00:30", 2));
  EXPECT_EQ(summary.records, 1);
}

// Each device is checked in three places: the query, the file name and the CSV field. The file
// name turns a slash or a double quote into an underscore, so "../A1" stays inside the export
// folder. The CSV keeps the real text, quoting a field with a comma or a double quote and doubling
// the quote.
TEST_P(ExportRunTest, DeviceNumbersAreMatchedExactlyWhateverTheyHold) {
  struct Case {
    const char* name;
    std::string dev;
    std::string fileDev;  // as it appears in the file name
    std::string csvDev;   // as it appears in the CSV
  };
  const Case cases[] = {
      {"quote", "O'Brien", "O'Brien", "O'Brien"},
      {"sql injection", "x' or '1'='1", "x' or '1'='1", "x' or '1'='1"},
      {"comma", "A,1", "A,1", "\"A,1\""},
      {"double quote", "A\"1", "A_1", "\"A\"\"1\""},
      {"slash", "../A1", ".._A1", "../A1"},
      {"non-ascii", "京A·12345", "京A·12345", "京A·12345"},
  };
  std::vector<Row> rows;
  int parking = 100;
  // Each case gets its own parking value, from 100 up, so a row of the wrong device is recognised.
  // The second loop restarts at 100 and must go through the cases in the same order.
  for (const Case& c : cases) rows.push_back({c.dev, "2020-02-24 08:00:00", parking++});
  // A row no case asks for. A query that pasted "x' or '1'='1" into its text would match this row
  // and all the others, and the file would hold more than one line.
  rows.push_back({"other", "2020-02-24 08:00:00", 99});
  MakeDay("2020-02-24.dat", rows);

  parking = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExportSummary summary = Run(c.dev, Date(2020, 2, 24), Date(2020, 2, 24));
    EXPECT_EQ(summary.trackFilePath, out_.folder() + "gps_" + c.fileDev + ".csv");
    EXPECT_EQ(ReadFileBytes(summary.trackFilePath),
              kHeader + ExpectedLine(1, c.csvDev, "2020-02-24 08:00:00", parking++));
  }
}

TEST_P(ExportRunTest, ADayWithoutTheTableFailsWithTheDatabaseErrorAndTheRunGoesOn) {
  std::string error;
  DayFileOptions noTable;
  noTable.createTable = false;
  auto file = DayFile::Create(store_.file("2020-02-24.dat"), noTable, &error);
  ASSERT_TRUE(file) << error;
  // The other table makes this a real database that merely lacks the expected one, so the failure
  // comes from the query and not from opening the file.
  ASSERT_TRUE(file->Exec("create table other (x)"));
  ASSERT_TRUE(file->Finish(&error)) << error;
  MakeDay("2020-02-25.dat", {{"A1", "2020-02-25 08:00:00", 5}});

  // Capture covers the run alone and ends before the first check, because GoogleTest prints its
  // own failure messages to standard output.
  testing::internal::CaptureStdout();
  ExportSummary summary = Run("A1", Date(2020, 2, 24), Date(2020, 2, 25));
  const std::string printed = testing::internal::GetCapturedStdout();

  const std::vector<std::string> messages = Messages();
  // Two lines for each of the two days and the closing one. Index 1 is the outcome of the first
  // day, index 3 that of the second.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1], "Export 2020-02-24 gps failed, no such table: drivingroute");
  EXPECT_TRUE(lines_[1].failure);
  EXPECT_EQ(messages[3], "Export 2020-02-25 gps success");
  EXPECT_EQ(summary.daysFailed, 1);
  EXPECT_EQ(Csv(), kHeader + ExpectedLine(1, "A1", "2020-02-25 08:00:00", 5));
  // The library's words go to the log, never to standard output, which
  // tarnwick-cli keeps for its progress lines (tests/cli reads them in the
  // log).
  EXPECT_EQ(printed, "");
}

TEST_P(ExportRunTest, AFileThatIsNotADatabaseFailsWithItsReason) {
  // The file exists but lacks the SQLite header, so the day counts as failed and not as missing.
  // The run still leaves a track file with just the header.
  WriteFileBytes(store_.file("2020-02-24.dat"), std::string(4096, 'x'));
  ExportSummary summary = Run("A1", Date(2020, 2, 24), Date(2020, 2, 24));
  const std::vector<std::string> messages = Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], "Export 2020-02-24 gps failed, file is not a database");
  EXPECT_EQ(summary.daysFailed, 1);
  EXPECT_EQ(Csv(), kHeader);
}

// Existence alone is not enough for a day: a directory of that name is reported like an absent
// file, not as a database error.
TEST_P(ExportRunTest, AFolderNamedLikeADayFileIsAMissingDay) {
  std::filesystem::create_directory(store_.file("2020-02-24.dat"));
  ExportSummary summary = Run("A1", Date(2020, 2, 24), Date(2020, 2, 24));
  EXPECT_EQ(Messages()[1], "Export 2020-02-24 gps failed, not found this date gps");
  EXPECT_EQ(summary.daysMissing, 1);
}

TEST_P(ExportRunTest, ATrackFileThatCannotBeCreatedEndsTheRunAtOnce) {
  MakeDay("2020-02-24.dat", {{"A1", "2020-02-24 08:00:00", 1}});
  lines_.clear();
  // The run does not create the export folder. It ends before the first day, so the failure is its
  // single line, with no "Start export" and no "Export Finished!".
  const std::string missing = out_.folder() + "no-such-folder/";
  ExportSummary summary =
      handler_.DoTraceValidQueryCmd(missing, "A1", Date(2020, 2, 24), Date(2020, 2, 24));
  EXPECT_FALSE(summary.trackFileOk);
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"Export failed, cannot create track file " + missing +
                                     "gps_A1.csv: No such file or directory"});
  EXPECT_TRUE(lines_[0].failure);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_P(ExportRunTest, ASecondRunReplacesTheFileAndNumbersFromOne) {
  MakeDay("2020-02-24.dat", {{"A1", "2020-02-24 08:00:00", 1}, {"A1", "2020-02-24 08:00:30", 2}});
  Run("A1", Date(2020, 2, 24), Date(2020, 2, 24));
  Run("A1", Date(2020, 2, 24), Date(2020, 2, 24));
  EXPECT_EQ(Csv(), kHeader + ExpectedLine(1, "A1", "2020-02-24 08:00:00", 1) +
                       ExpectedLine(2, "A1", "2020-02-24 08:00:30", 2));
  // Connections are kept for the second run.
  EXPECT_EQ(manager_.OpenCount(), 1u);
}

// Both folders hold a file of the same name, and the manager still has the first one's connection
// from the earlier run. A connection looked up by day alone would give 08:00:00 with parking 1
// again instead of 09:00:00 with 42.
TEST_P(ExportRunTest, AnotherDbFolderIsReadFromItsOwnFiles) {
  MakeDay("2020-02-24.dat", {{"A1", "2020-02-24 08:00:00", 1}});
  Run("A1", Date(2020, 2, 24), Date(2020, 2, 24));

  TempDir other;
  {
    std::string error;
    auto file = DayFile::Create(other.file("2020-02-24.dat"), {}, &error);
    ASSERT_TRUE(file) << error;
    const std::string blob = BlobFor("2020-02-24 09:00:00", 42);
    ASSERT_TRUE(file->AddRow("A1", "2020-02-24 09:00:00", &blob));
    ASSERT_TRUE(file->Finish(&error)) << error;
  }
  manager_.SetDBPath(other.folder());
  Run("A1", Date(2020, 2, 24), Date(2020, 2, 24));
  EXPECT_EQ(Csv(), kHeader + ExpectedLine(1, "A1", "2020-02-24 09:00:00", 42));
}

TEST_P(ExportRunTest, ALongRangeCrossesMonthsAndYears) {
  MakeDay("2019-12-31.dat", {{"A1", "2019-12-31 23:00:00", 1}});
  MakeDay("2020-01-01.dat", {{"A1", "2020-01-01 01:00:00", 2}});
  MakeDay("2020-02-29.dat", {{"A1", "2020-02-29 12:00:00", 3}});
  ExportSummary summary = Run("A1", Date(2019, 12, 30), Date(2020, 3, 1));
  EXPECT_EQ(summary.daysExported, 3);
  // The days of January, of February in a leap year, 1 March and the last two of December make 63.
  // Less the 3 exported, 60 are missing.
  EXPECT_EQ(summary.daysMissing, 31 + 29 + 1 + 2 - 3);
  EXPECT_EQ(Csv(), kHeader + ExpectedLine(1, "A1", "2019-12-31 23:00:00", 1) +
                       ExpectedLine(2, "A1", "2020-01-01 01:00:00", 2) +
                       ExpectedLine(3, "A1", "2020-02-29 12:00:00", 3));
  const std::vector<std::string> messages = Messages();
  EXPECT_EQ(messages.front(), "Start export 2019-12-30 gps");
  // The last three messages are the start of the final day, its outcome and "Export Finished!", so
  // the start stands third from the end.
  EXPECT_EQ(messages[messages.size() - 3], "Start export 2020-03-01 gps");
}

TEST_P(ExportRunTest, ACancelledRunStopsAtTheNextDayAndKeepsTheEarlierFile) {
  MakeDay("2020-02-24.dat", {{"A1", "2020-02-24 08:00:00", 1}});
  MakeDay("2020-02-25.dat", {{"A1", "2020-02-25 08:00:00", 2}});
  WriteFileBytes(out_.file("gps_A1.csv"), "an earlier export\r\n");
  std::atomic<bool> stop{false};
  // A handler of its own, because the sink has to raise the flag in the middle of the run. It does
  // so on the success line of the 24th, so the run must stop before announcing the 25th, although
  // that day has a file.
  CTraceValidQueryHandler handler(manager_, [&](const ProgressLine& line) {
    lines_.push_back(line);
    if (line.text.find("Export 2020-02-24 gps success") != std::string::npos) stop = true;
  });
  handler.SetWorkerThreads(GetParam());
  handler.SetCancelFlag(&stop);
  const ExportSummary summary =
      handler.DoTraceValidQueryCmd(out_.folder(), "A1", Date(2020, 2, 24), Date(2020, 2, 28));
  EXPECT_TRUE(summary.cancelled);
  EXPECT_FALSE(summary.trackFileOk);
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Start export 2020-02-24 gps",
                                      "Export 2020-02-24 gps success", "Export cancelled"}));
  EXPECT_TRUE(lines_.back().failure);
  EXPECT_EQ(Csv(), "an earlier export\r\n");
  // One entry in the folder is the earlier export itself, so the cancelled run has left no
  // temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out_.path()),
                          std::filesystem::directory_iterator()),
            1);

  // Cleared, the flag lets the next run through.
  stop = false;
  handler.SetCancelFlag(nullptr);
  lines_.clear();
  EXPECT_TRUE(
      handler.DoTraceValidQueryCmd(out_.folder(), "A1", Date(2020, 2, 24), Date(2020, 2, 25))
          .trackFileOk);
  EXPECT_EQ(Csv(), kHeader + ExpectedLine(1, "A1", "2020-02-24 08:00:00", 1) +
                       ExpectedLine(2, "A1", "2020-02-25 08:00:00", 2));
}

// Uses a fixed two readers and needs no parameter, since without reader threads there would be
// nobody to release.
TEST(ExportRunThreads, ASinkThatThrowsDoesNotLeaveReadersWaiting) {
  // Many days and few slots: readers are waiting for room when the writer
  // leaves through the exception, and must be released to be joined.
  TempDir store, out;
  for (int d = 1; d <= 20; ++d) {
    std::string error;
    auto file = DayFile::Create(store.file(DayFileName({2020, 3, d})), {}, &error);
    ASSERT_TRUE(file) << error;
    const std::string time = FormatGpsTime({2020, 3, d}, 8, 0, 0);
    const std::string blob = BlobFor(time, d);
    ASSERT_TRUE(file->AddRow("A1", time, &blob));
    ASSERT_TRUE(file->Finish(&error)) << error;
  }
  CSQLiteManager manager;
  manager.SetDBPath(store.folder());
  int lines = 0;
  CTraceValidQueryHandler handler(manager, [&](const ProgressLine&) {
    // The third line is the start of the second day: the first day has already given its start and
    // its outcome. The count is still 3 after the throw, so the sink is not called again while the
    // run unwinds.
    if (++lines == 3) throw std::runtime_error("sink failed");
  });
  handler.SetWorkerThreads(2);
  EXPECT_THROW(
      handler.DoTraceValidQueryCmd(out.folder(), "A1", Date(2020, 3, 1), Date(2020, 3, 20)),
      std::runtime_error);
  EXPECT_EQ(lines, 3);
  // The handler is usable again afterwards.
  lines = -1000;
  ExportSummary summary =
      handler.DoTraceValidQueryCmd(out.folder(), "A1", Date(2020, 3, 1), Date(2020, 3, 20));
  EXPECT_TRUE(summary.trackFileOk);
  EXPECT_EQ(summary.records, 20);
}

// GoogleTest accepts only letters, digits and underscores in these suffixes and they must be
// unique, hence "CallingThread", "1Readers" and "3Readers".
INSTANTIATE_TEST_SUITE_P(Threads, ExportRunTest, testing::Values(0, 1, 3),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("CallingThread")
                                                  : std::to_string(info.param) + "Readers";
                         });

}  // namespace
