#include "formats/trackfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kHeaderLine = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";

// The record of the blob decoding example: 2020-02-25 07:15:32.
GpsRecord WorkedRecord() {
  GpsRecord r;
  r.time = 0x80f3e494;
  r.speed = 655;
  r.fuel = 4550;
  r.mileage = 123456789;
  r.lng = 114057912;
  r.lat = 22543210;
  r.parkingTime = 300;
  return r;
}
const std::string kWorkedTail = ",2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300\r\n";

// A different record per line, so a lost or repeated line shows.
GpsRecord NumberedRecord(int i) {
  GpsRecord r = WorkedRecord();
  r.lat = 22543210 + i * 7919;
  r.mileage = 123456789u + static_cast<std::uint32_t>(i);
  r.parkingTime = i;
  return r;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// One data line

struct LineCase {
  const char* name;
  std::int32_t recordNo;
  std::string devIdno;
  GpsRecord record;
  std::string line;
};

GpsRecord With(void (*change)(GpsRecord&)) {
  GpsRecord r = WorkedRecord();
  change(r);
  return r;
}

const std::vector<LineCase>& LineCases() {
  static const std::vector<LineCase> cases = {
      {"WorkedExample", 1, "A1", WorkedRecord(), std::string("1,A1") + kWorkedTail},
      {"AllZero", 1, "A1", GpsRecord{}, "1,A1,2000-00-00 00:00:00,0,0,0,0,0,0\r\n"},
      {"Negatives", 7, "A1", With([](GpsRecord& r) {
         r.lat = -22543210;
         r.lng = -114057912;
         r.parkingTime = -300;
       }),
       "7,A1,2020-02-25 07:15:32,-22.5432,-114.058,65.5,123457,45.5,-300\r\n"},
      {"FieldMaxima", 2147483647, "A1", With([](GpsRecord& r) {
         r.time = 0xFFFFFFFF;
         r.speed = 0x3FFF;
         r.fuel = 0x3FFFF;
         r.mileage = 0xFFFFFFFF;
         r.lat = INT32_MIN;
         r.lng = INT32_MAX;
         r.parkingTime = INT32_MIN;
       }),
       "2147483647,A1,2063-15-31 31:63:63,-2147.48,2147.48,1638.3,4.29497e+006,2621.43,"
       "-2147483648\r\n"},
      {"SmallestSteps", 1, "A1", With([](GpsRecord& r) {
         r.time = 0;
         r.lat = 1;
         r.lng = -1;
         r.speed = 1;
         r.mileage = 1;
         r.fuel = 1;
       }),
       "1,A1,2000-00-00 00:00:00,1e-006,-1e-006,0.1,0.001,0.01,300\r\n"},
      {"TimeFieldsApart", 1, "A1",
       // 2001-02-03 04:05:06 packed field by field.
       With(
           [](GpsRecord& r) { r.time = 1u | 2u << 6 | 3u << 10 | 4u << 15 | 5u << 20 | 6u << 26; }),
       "1,A1,2001-02-03 04:05:06,22.5432,114.058,65.5,123457,45.5,300\r\n"},
      {"EmptyDevice", 1, "", WorkedRecord(), "1," + kWorkedTail},
      {"Comma", 1, "A,1", WorkedRecord(), "1,\"A,1\"" + kWorkedTail},
      {"Quote", 1, "A\"1", WorkedRecord(), "1,\"A\"\"1\"" + kWorkedTail},
      {"OnlyQuotes", 1, "\"\"", WorkedRecord(), "1,\"\"\"\"\"\"" + kWorkedTail},
      {"CarriageReturn", 1, "A\r1", WorkedRecord(), "1,\"A\r1\"" + kWorkedTail},
      {"LineFeed", 1, "A\n1", WorkedRecord(), "1,\"A\n1\"" + kWorkedTail},
      {"SemicolonAndBlanksUnchanged", 1, " A;1 ", WorkedRecord(), "1, A;1 " + kWorkedTail},
      {"NonAsciiUnchanged", 1, "Wagen-\xc3\xbc\xff", WorkedRecord(),
       "1,Wagen-\xc3\xbc\xff" + kWorkedTail},
      {"NegativeRecordNo", -1, "A1", WorkedRecord(), "-1,A1" + kWorkedTail},
  };
  return cases;
}

TEST(AppendTrackLineTest, Table) {
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);
    // Lines are appended to what the buffer already holds.
    std::string out = "earlier\r\n";
    AppendTrackLine(out, c.recordNo, c.devIdno, c.record);
    EXPECT_EQ(out, "earlier\r\n" + c.line);
  }
}

TEST(AppendTrackLineTest, DefaultFormatWritesTheSameBytes) {
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendTrackLine(out, c.recordNo, c.devIdno, c.record, TrackLineFormat{});
    EXPECT_EQ(out, c.line);
  }
}

TEST(AppendTrackLineTest, FullPrecisionAndExcelForms) {
  const TrackLineFormat full{TrackPrecision::kFull, false};
  const TrackLineFormat excel{TrackPrecision::kCompact, true};
  const TrackLineFormat both{TrackPrecision::kFull, true};
  const std::string fullTail =
      ",2020-02-25 07:15:32,22.543210,114.057912,65.5,123456.789,45.50,300\r\n";
  const struct {
    const char* name;
    TrackLineFormat format;
    std::string devIdno;
    GpsRecord record;
    std::string line;
  } cases[] = {
      {"FullWorkedExample", full, "A1", WorkedRecord(), "1,A1" + fullTail},
      {"FullNegativesAndSmallest", full, "A1", With([](GpsRecord& r) {
         r.lat = -1;
         r.lng = -114057912;
         r.speed = 0;
         r.mileage = 1;
         r.fuel = 0;
       }),
       "1,A1,2020-02-25 07:15:32,-0.000001,-114.057912,0.0,0.001,0.00,300\r\n"},
      {"FullMaxima", full, "A1", With([](GpsRecord& r) {
         r.speed = 0x3FFF;
         r.fuel = 0x3FFFF;
         r.mileage = 0xFFFFFFFF;
         r.lat = INT32_MIN;
         r.lng = INT32_MAX;
       }),
       "1,A1,2020-02-25 07:15:32,-2147.483648,2147.483647,1638.3,4294967.295,2621.43,300\r\n"},
      {"FullQuotesLikeTheDefault", full, "A,1", WorkedRecord(), "1,\"A,1\"" + fullTail},
      // Spreadsheet form: cells a spreadsheet would run get a leading '.
      {"ExcelPlainDevice", excel, "A1", WorkedRecord(), "1,A1" + kWorkedTail},
      {"ExcelEquals", excel, "=1+2", WorkedRecord(), "1,'=1+2" + kWorkedTail},
      {"ExcelPlus", excel, "+49", WorkedRecord(), "1,'+49" + kWorkedTail},
      {"ExcelMinus", excel, "-A1", WorkedRecord(), "1,'-A1" + kWorkedTail},
      {"ExcelAt", excel, "@SUM(A1)", WorkedRecord(), "1,'@SUM(A1)" + kWorkedTail},
      {"ExcelTab", excel, "\t=1", WorkedRecord(), "1,'\t=1" + kWorkedTail},
      {"ExcelCarriageReturnIsQuotedToo", excel, "\r=1", WorkedRecord(),
       "1,\"'\r=1\"" + kWorkedTail},
      {"ExcelFormulaWithComma", excel, "=A1,B1", WorkedRecord(), "1,\"'=A1,B1\"" + kWorkedTail},
      {"ExcelOnlyTheFirstCharacterCounts", excel, "A=1", WorkedRecord(), "1,A=1" + kWorkedTail},
      // A ' of the device's own is guarded too, or '-1 and -1 would share a
      // cell.
      {"ExcelQuoteMark", excel, "'-1", WorkedRecord(), "1,''-1" + kWorkedTail},
      {"PlainQuoteMarkStays", TrackLineFormat{}, "'-1", WorkedRecord(), "1,'-1" + kWorkedTail},
      {"ExcelEmptyDevice", excel, "", WorkedRecord(), "1," + kWorkedTail},
      // Numbers are never touched: a negative coordinate stays a number.
      {"ExcelNegativeNumbersStay", both, "-1", With([](GpsRecord& r) { r.lat = -22543210; }),
       "1,'-1,2020-02-25 07:15:32,-22.543210,114.057912,65.5,123456.789,45.50,300\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "earlier\r\n";
    AppendTrackLine(out, 1, c.devIdno, c.record, c.format);
    EXPECT_EQ(out, "earlier\r\n" + c.line);
    // The body is the line without its number.
    std::string body;
    AppendTrackLineBody(body, c.devIdno, c.record, c.format);
    EXPECT_EQ("1," + body, c.line);
  }
}

// Lines made one after the other, values repeating as a parked vehicle's do
// and device texts changing, read as AppendTrackLineBody writes them, in
// every line form.
TEST(TrackLineMakerTest, SameLinesAsOneAtATime) {
  const std::vector<std::string> devices = {"A1", "A1", "x,\"y\"", "=cmd", "A1", "", "-7"};
  for (const TrackLineFormat format :
       {TrackLineFormat{}, TrackLineFormat{TrackPrecision::kFull, false},
        TrackLineFormat{TrackPrecision::kCompact, true},
        TrackLineFormat{TrackPrecision::kFull, true}}) {
    SCOPED_TRACE(testing::Message() << "full " << (format.precision == TrackPrecision::kFull)
                                    << " excel " << format.excel);
    std::mt19937 rng(7);
    TrackLineMaker maker(format);
    std::string made, expected;
    GpsRecord record = WorkedRecord();
    for (int i = 0; i < 3000; ++i) {
      // Each value changes now and then, to new or earlier ones.
      if (rng() % 3 == 0) record.lat = static_cast<std::int32_t>(rng() % 5) * 4999999 - 9000000;
      if (rng() % 3 == 0) record.lng = static_cast<std::int32_t>(rng());
      if (rng() % 4 == 0) record.speed = rng() % 3;
      if (rng() % 5 == 0) record.mileage = rng() % 2 == 0 ? 0u : static_cast<std::uint32_t>(rng());
      if (rng() % 6 == 0) record.fuel = rng() % 0x40000;
      // Now and then any packed time, its date and fields out of range too.
      record.time = rng() % 7 == 0 ? static_cast<std::uint32_t>(rng()) : record.time + (1u << 26);
      record.parkingTime = static_cast<std::int32_t>(rng() % 1000);
      const std::string& dev = devices[i / 500 % devices.size()];
      maker.AppendBody(made, dev, record);
      AppendTrackLineBody(expected, dev, record, format);
    }
    EXPECT_TRUE(made == expected);
  }
}

TEST(AppendTrackHeaderTest, ByteOrderMarkOnlyForSpreadsheets) {
  std::string plain;
  AppendTrackHeader(plain, TrackLineFormat{});
  EXPECT_EQ(plain, kHeaderLine);
  std::string full;
  AppendTrackHeader(full, TrackLineFormat{TrackPrecision::kFull, false});
  EXPECT_EQ(full, kHeaderLine);
  std::string excel;
  AppendTrackHeader(excel, TrackLineFormat{TrackPrecision::kCompact, true});
  EXPECT_EQ(excel, "\xEF\xBB\xBF" + kHeaderLine);
}

// ---------------------------------------------------------------------------
// File name

TEST(TrackFileNameTest, Table) {
  struct Case {
    const char* name;
    std::string devIdno;
    std::string fileName;
  };
  const Case cases[] = {
      {"Plain", "A1", "gps_A1.csv"},
      {"Empty", "", "gps_.csv"},
      {"ParentFolder", "../x", "gps_.._x.csv"},
      {"Backslash", "..\\x", "gps_.._x.csv"},
      {"EveryReservedCharacter", "\\/:*?\"<>|", "gps_" + std::string(9, '_') + ".csv"},
      {"ControlCharacters", std::string("a\x01\x1f\x7f\tb\r\n", 8) + std::string(1, '\0'),
       "gps_a____b___.csv"},
      {"BlanksCommaAndDotsKept", " a,b. ", "gps_ a,b. .csv"},
      {"NonAsciiKept", "Wagen-\xc3\xbc", "gps_Wagen-\xc3\xbc.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrackFileName("/exports/", c.devIdno), "/exports/" + c.fileName);
    // Files beside the track file are named the same way.
    const std::string stem = c.fileName.substr(0, c.fileName.size() - 4);
    EXPECT_EQ(TrackFileName("/exports/", c.devIdno, ".gpx"), "/exports/" + stem + ".gpx");
  }
}

// ---------------------------------------------------------------------------
// The file

class TrackFileTest : public testing::Test {
 protected:
  // Header plus lines 1..count of NumberedRecord, as the writer must leave them.
  static std::string Expected(const std::string& devIdno, int count) {
    std::string text = kHeaderLine;
    for (int i = 1; i <= count; ++i) AppendTrackLine(text, i, devIdno, NumberedRecord(i));
    return text;
  }
  // What the folder holds, sorted by name.
  std::vector<std::string> FolderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
};

TEST_F(TrackFileTest, RunWithoutRecordsLeavesHeaderOnly) {
  CTrackFile file;
  ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), "A1"));
  EXPECT_EQ(file.Path(), dir_.file("gps_A1.csv"));
  EXPECT_TRUE(file.CloseTrackFile());
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), kHeaderLine);
}

TEST_F(TrackFileTest, WorkedExampleIsTheFirstLine) {
  CTrackFile file;
  ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), "A1"));
  EXPECT_TRUE(file.WriteTrackLine("A1", WorkedRecord()));
  EXPECT_EQ(file.RecordNo(), 2);
  EXPECT_TRUE(file.CloseTrackFile());
  EXPECT_FALSE(file.Failed());
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")),
            kHeaderLine + "1,A1,2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300\r\n");
}

TEST_F(TrackFileTest, FileNameSanitizedButDeviceWrittenExactly) {
  CTrackFile file;
  ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), "../a,b"));
  EXPECT_TRUE(file.WriteTrackLine("../a,b", WorkedRecord()));
  EXPECT_TRUE(file.CloseTrackFile());
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_.._a,b.csv")), kHeaderLine + "1,\"../a,b\"" + kWorkedTail);
}

TEST_F(TrackFileTest, EmptyDeviceGivesBareName) {
  CTrackFile file;
  ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), ""));
  EXPECT_TRUE(file.CloseTrackFile());
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_.csv")), kHeaderLine);
}

TEST_F(TrackFileTest, ReopenTruncatesAndRestartsNumbering) {
  CTrackFile file;
  ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), "A1"));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(file.WriteTrackLine("A1", NumberedRecord(i)));
  ASSERT_TRUE(file.CloseTrackFile());
  ASSERT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), Expected("A1", 3));

  ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), "A1"));
  EXPECT_EQ(file.RecordNo(), 1);
  ASSERT_TRUE(file.WriteTrackLine("A1", NumberedRecord(1)));
  ASSERT_TRUE(file.CloseTrackFile());
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), Expected("A1", 1));
}

TEST_F(TrackFileTest, AnotherOpenAbandonsAnUnclosedFile) {
  CTrackFile file;
  ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), "A1"));
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(file.WriteTrackLine("A1", NumberedRecord(i)));
  ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), "B2"));
  ASSERT_TRUE(file.WriteTrackLine("B2", NumberedRecord(1)));
  ASSERT_TRUE(file.CloseTrackFile());
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"gps_B2.csv"});
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_B2.csv")), Expected("B2", 1));
}

TEST_F(TrackFileTest, DroppedWithoutCloseLeavesTheEarlierFile) {
  WriteFileBytes(dir_.file("gps_A1.csv"), "earlier export\r\n");
  {
    CTrackFile file;
    ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), "A1"));
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(file.WriteTrackLine("A1", NumberedRecord(i)));
    ASSERT_TRUE(file.Flush());
  }
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"gps_A1.csv"});
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), "earlier export\r\n");

  CTrackFile abandoned;
  ASSERT_TRUE(abandoned.OpenTrackFile(dir_.folder(), "A1"));
  ASSERT_TRUE(abandoned.WriteTrackLine("A1", NumberedRecord(1)));
  abandoned.AbandonTrackFile();
  EXPECT_FALSE(abandoned.IsOpen());
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"gps_A1.csv"});
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), "earlier export\r\n");
}

// Lines are buffered, but a long run does not hold the whole file in memory:
// before the end, the new file already holds a whole-line prefix of its
// content, while the earlier track file is untouched and any reader of it
// goes on reading it whole, even after the new one took its place.
TEST_F(TrackFileTest, TheEarlierFileStaysWholeUntilTheNewOneTakesItsPlace) {
  constexpr int kLines = 20000;  // about 1.3 MB
  const std::string earlier = Expected("A1", 3);
  WriteFileBytes(dir_.file("gps_A1.csv"), earlier);
#ifndef _WIN32  // a file open elsewhere cannot be replaced on Windows: test_trackfile_win32.cpp
  std::ifstream reader(dir_.file("gps_A1.csv"), std::ios::binary);
#endif
  const std::string expected = Expected("A1", kLines);
  CTrackFile file;
  ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), "A1"));
  const std::string pending = file.PendingPath();
  EXPECT_EQ(pending.rfind(dir_.file("gps_A1.csv."), 0), 0u) << pending;
  for (int i = 1; i <= kLines; ++i) ASSERT_TRUE(file.WriteTrackLine("A1", NumberedRecord(i)));

  const std::string partial = ReadFileBytes(pending);
  EXPECT_GT(partial.size(), expected.size() / 2);
  EXPECT_LT(partial.size(), expected.size());
  EXPECT_EQ(partial, expected.substr(0, partial.size()));
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), earlier);

  ASSERT_TRUE(file.Flush());
  EXPECT_EQ(ReadFileBytes(pending), expected);
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), earlier);
  ASSERT_TRUE(file.CloseTrackFile());
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), expected);
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"gps_A1.csv"});
#ifndef _WIN32
  const std::string readerSaw((std::istreambuf_iterator<char>(reader)),
                              std::istreambuf_iterator<char>());
  EXPECT_EQ(readerSaw, earlier);
#endif
}

// Two runs for the same device into the same folder at once: each writes its
// own file, and the one that closes last wins whole.
TEST_F(TrackFileTest, TwoWritersOfOneTrackFileNeverMix) {
  CTrackFile longer, shorter;
  ASSERT_TRUE(longer.OpenTrackFile(dir_.folder(), "A1"));
  ASSERT_TRUE(shorter.OpenTrackFile(dir_.folder(), "A1"));
  EXPECT_NE(longer.PendingPath(), shorter.PendingPath());
  for (int i = 1; i <= 3000; ++i) {
    ASSERT_TRUE(longer.WriteTrackLine("A1", NumberedRecord(i)));
    if (i <= 10) {
      ASSERT_TRUE(shorter.WriteTrackLine("A1", NumberedRecord(i)));
    }
  }
  ASSERT_TRUE(shorter.CloseTrackFile());
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), Expected("A1", 10));
  ASSERT_TRUE(longer.CloseTrackFile());
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), Expected("A1", 3000));
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"gps_A1.csv"});
}

// Runs with more files than descriptors give a file's descriptor up between
// days: its lines go on where they were, in the same new file, and it is put
// in place as any other; the two-step close of many files gives the same.
TEST_F(TrackFileTest, AFileThatGaveUpItsDescriptorGoesOnWhereItWas) {
  WriteFileBytes(dir_.file("gps_A1.csv"), "earlier\r\n");
  CTrackFile file;
  ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), "A1"));
  const std::string pending = file.PendingPath();
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(file.WriteTrackLine("A1", NumberedRecord(i)));
    if (i % 2 == 0) {
      ASSERT_TRUE(file.ReleaseDescriptor());
    }
  }
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.PendingPath(), pending);
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), "earlier\r\n");
  ASSERT_TRUE(file.FlushToDisk());
  ASSERT_TRUE(file.ReleaseDescriptor());
  ASSERT_TRUE(file.PutInPlace(false));
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), Expected("A1", 6));
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"gps_A1.csv"});

  // Given up, the new file is still its run's: another run's clean-up of
  // killed runs' files leaves it, and it goes on where it was.
  CTrackFile released;
  ASSERT_TRUE(released.OpenTrackFile(dir_.folder(), "A1"));
  ASSERT_TRUE(released.WriteTrackLine("A1", NumberedRecord(1)));
  ASSERT_TRUE(released.ReleaseDescriptor());
  CTrackFile other;
  ASSERT_TRUE(other.OpenTrackFile(dir_.folder(), "A1"));
  xplat::RemoveAbandonedFiles(dir_.folder());
  EXPECT_TRUE(PathExists(released.PendingPath()));
  EXPECT_TRUE(released.WriteTrackLine("A1", NumberedRecord(2)) && released.Flush());
  other.AbandonTrackFile();
  EXPECT_TRUE(released.CloseTrackFile());
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), Expected("A1", 2));
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"gps_A1.csv"});
}

// Lines come one at a time or as a day's bodies, with lines still buffered
// or none, into an open file or one that gave up its descriptor, in days
// smaller and larger than a write: the file holds every line once, numbered
// in order.
TEST_F(TrackFileTest, DaysOfLinesJoinSingleLinesInOrder) {
  CTrackFile file;
  ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), "A1"));
  int next = 1;
  const auto day = [&](int count) {
    std::string bodies;
    std::vector<std::uint32_t> ends;
    for (int i = 0; i < count; ++i) {
      AppendTrackLineBody(bodies, "A1", NumberedRecord(next++));
      ends.push_back(static_cast<std::uint32_t>(bodies.size()));
    }
    return file.WriteTrackBodies(bodies, ends);
  };
  const auto line = [&] { return file.WriteTrackLine("A1", NumberedRecord(next++)); };
  ASSERT_TRUE(line() && line());  // buffered: the day joins them
  ASSERT_TRUE(day(3));
  ASSERT_TRUE(file.Flush());
  ASSERT_TRUE(day(5));      // nothing buffered
  ASSERT_TRUE(day(20000));  // more than one write's worth
  ASSERT_TRUE(line());
  ASSERT_TRUE(file.ReleaseDescriptor());
  ASSERT_TRUE(day(4));  // given up: the day waits in the file's buffer
  ASSERT_TRUE(file.ReleaseDescriptor());
  ASSERT_TRUE(day(0));
  ASSERT_TRUE(file.CloseTrackFile());
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), Expected("A1", next - 1));
}

#ifndef _WIN32  // permission bits and symbolic links: Linux
TEST_F(TrackFileTest, TheReplacedFilesPermissionsAreKeptAndALinkIsReplacedNotFollowed) {
  WriteFileBytes(dir_.file("gps_A1.csv"), "earlier\r\n");
  ASSERT_EQ(::chmod(dir_.file("gps_A1.csv").c_str(), 0640), 0);
  WriteFileBytes(dir_.file("target.txt"), "somebody else's file");
  ASSERT_EQ(::symlink("target.txt", dir_.file("gps_B2.csv").c_str()), 0);

  for (const char* dev : {"A1", "B2"}) {
    CTrackFile file;
    ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), dev));
    ASSERT_TRUE(file.CloseTrackFile());
    EXPECT_EQ(ReadFileBytes(file.Path()), kHeaderLine);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.file("gps_A1.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::lstat(dir_.file("gps_B2.csv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFileBytes(dir_.file("target.txt")), "somebody else's file");
}
#endif  // _WIN32

TEST_F(TrackFileTest, UnwritableTargetsRefuseEverything) {
  WriteFileBytes(dir_.file("plain.txt"), "keep");
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("taken")));
  ASSERT_TRUE(std::filesystem::create_directory(dir_.file("taken/gps_A1.csv")));
  struct Case {
    const char* name;
    std::string folder;
    std::string mustNotExist;
    const char* reason;
  };
  // A path through a regular file: Linux calls it no folder; the wide file
  // calls of Windows call it a path that is not there.
#ifdef _WIN32
  const char* const kThroughAFile = "No such file or directory";
#else
  const char* const kThroughAFile = "Not a directory";
#endif
  const Case cases[] = {
      {"MissingFolder", dir_.folder() + "missing/", dir_.file("missing"),
       "No such file or directory"},
      {"MissingNestedFolder", dir_.folder() + "a/b/", dir_.file("a"), "No such file or directory"},
      {"FolderIsARegularFile", dir_.file("plain.txt") + "/", "", kThroughAFile},
      {"FileNameTakenByAFolder", dir_.folder() + "taken/", "", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTrackFile file;
    EXPECT_FALSE(file.OpenTrackFile(c.folder, "A1"));
    EXPECT_EQ(file.Reason(), c.reason);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(file.Failed());
    EXPECT_FALSE(file.WriteTrackLine("A1", WorkedRecord()));
    EXPECT_FALSE(file.Flush());
    EXPECT_FALSE(file.CloseTrackFile());
    if (!c.mustNotExist.empty()) {
      EXPECT_FALSE(PathExists(c.mustNotExist));
    }

    // A later open of a good target works as if nothing had happened.
    ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), "A1"));
    EXPECT_FALSE(file.Failed());
    EXPECT_TRUE(file.WriteTrackLine("A1", WorkedRecord()));
    EXPECT_TRUE(file.CloseTrackFile());
    EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")), kHeaderLine + "1,A1" + kWorkedTail);
  }
  EXPECT_EQ(ReadFileBytes(dir_.file("plain.txt")), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.file("taken/gps_A1.csv")));
}

#ifndef _WIN32  // a name limit per folder; on Windows the whole path stops at 259 characters
TEST_F(TrackFileTest, TheLongestNameThatFitsGetsAShorterPendingName) {
  const long nameMax = ::pathconf(dir_.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(nameMax, 8);
  const std::string dev(static_cast<std::size_t>(nameMax) - std::string("gps_.csv").size(), 'L');
  CTrackFile file;
  ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), dev)) << file.Reason();
  const std::string pendingName = file.PendingPath().substr(dir_.folder().size());
  EXPECT_LE(pendingName.size(), static_cast<std::size_t>(nameMax));
  EXPECT_EQ(pendingName.substr(pendingName.size() - 4), ".tmp");
  ASSERT_TRUE(file.CloseTrackFile());
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"gps_" + dev + ".csv"});
}
#endif  // _WIN32

TEST(TrackFileUnopenedTest, RefusesWrites) {
  CTrackFile file;
  EXPECT_FALSE(file.WriteTrackLine("A1", WorkedRecord()));
  EXPECT_FALSE(file.Flush());
  EXPECT_FALSE(file.CloseTrackFile());
}

#ifndef _WIN32  // Windows has no file-size limit a process can set on itself
// ---------------------------------------------------------------------------
// Write failures: a child process with a file-size limit writes the file
// (SIGXFSZ ignored, so writes past the limit fail with EFBIG), and the parent
// checks that the earlier track file is left exactly as it was, with nothing
// else beside it.

struct LimitCase {
  const char* name;
  rlim_t limit;
  int lines;
  bool openOk;      // the header fits
  bool writeFails;  // a write reports the failure (buffer flush)
  int perCall = 0;  // lines handed over at once as a day's bodies; 0: one at a time
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

const LimitCase kLimitCases[] = {
    {"HeaderDoesNotFit", 20, 10, false, true},
    {"LimitHitWhileWriting", 100000, 20000, true, true},
    {"LimitHitAtClose", 5000, 1000, true, false},
    // As a run writes: a day's lines at a time, each day written out.
    {"DaysHeaderDoesNotFit", 20, 10, false, true, 5},
    {"DaysLimitHitWhileWriting", 100000, 20000, true, true, 500},
    {"DaysLimitHitInTheFirstDay", 5000, 1000, true, true, 1000},
};

// Exit codes of the child: 0 when it saw what the case expects.
enum ChildResult {
  kChildOk = 0,
  kChildSetupFailed = 10,
  kChildOpenMismatch,
  kChildWriteMismatch,
  kChildWroteAfterFailure,
  kChildCloseSucceeded,
  kChildNotMarkedFailed,
  kChildNoReason,
};

int RunLimitedWriter(const std::string& folder, const LimitCase& c) {
  if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return kChildSetupFailed;
  const rlimit limit{c.limit, c.limit};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return kChildSetupFailed;

  CTrackFile file;
  if (file.OpenTrackFile(folder, "A1") != c.openOk) return kChildOpenMismatch;
  bool failed = !c.openOk;
  bool sawWriteFailure = false;
  for (int i = 1; i <= c.lines; i += std::max(c.perCall, 1)) {
    bool ok = false;
    if (c.perCall == 0) {
      ok = file.WriteTrackLine("A1", NumberedRecord(i));
    } else {
      std::string bodies;
      std::vector<std::uint32_t> ends;
      for (int j = i; j < i + c.perCall; ++j) {
        AppendTrackLineBody(bodies, "A1", NumberedRecord(j));
        ends.push_back(static_cast<std::uint32_t>(bodies.size()));
      }
      ok = file.WriteTrackBodies(bodies, ends) && file.Flush();
    }
    if (ok && failed) return kChildWroteAfterFailure;
    if (!ok) failed = sawWriteFailure = true;
  }
  if (c.openOk && sawWriteFailure != c.writeFails) return kChildWriteMismatch;
  if (file.CloseTrackFile()) return kChildCloseSucceeded;
  if (!file.Failed()) return kChildNotMarkedFailed;
  if (file.Reason() != "File too large") return kChildNoReason;
  return kChildOk;
}

class TrackFileLimitTest : public testing::TestWithParam<LimitCase> {
 protected:
  TempDir dir_;
};

TEST_P(TrackFileLimitTest, LeavesTheEarlierFileAsItWas) {
  const LimitCase& c = GetParam();
  const std::string earlier = "an earlier export\r\n";
  const std::string path = dir_.file("gps_A1.csv");
  WriteFileBytes(path, earlier);
  std::fflush(nullptr);  // nothing buffered may be written twice
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(RunLimitedWriter(dir_.folder(), c));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), kChildOk);

  EXPECT_EQ(ReadFileBytes(path), earlier);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"gps_A1.csv"});
}

INSTANTIATE_TEST_SUITE_P(Limits, TrackFileLimitTest, testing::ValuesIn(kLimitCases),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                           return std::string(info.param.name);
                         });
#endif  // _WIN32

// ---------------------------------------------------------------------------
// A process whose numeric locale writes decimal commas still writes periods.

class ScopedLocale {
 public:
  ScopedLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {}
  ~ScopedLocale() {
    std::setlocale(LC_ALL, saved_.c_str());
    if (setLocPath_) UnsetEnvVar("LOCPATH");
  }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

  // The installed German locale (by its Linux or its Windows name), or else
  // one compiled into folder when the system has the locale sources.
  bool UseGerman(const std::string& folder) {
    for (const char* name : {"de_DE.UTF-8", "German_Germany.1252"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) return true;
    }
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    SetEnvVar("LOCPATH", folder);
    setLocPath_ = true;
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }

 private:
  std::string saved_;
  bool setLocPath_ = false;
};

TEST_F(TrackFileTest, SameBytesUnderDecimalCommaLocale) {
  ScopedLocale locale;
  TempDir localeDir;
  if (!locale.UseGerman(localeDir.path())) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  char probe[16];
  std::snprintf(probe, sizeof probe, "%g", 65.5);
  ASSERT_STREQ(probe, "65,5") << "the locale does not use a decimal comma";

  CTrackFile file;
  ASSERT_TRUE(file.OpenTrackFile(dir_.folder(), "A1"));
  ASSERT_TRUE(file.WriteTrackLine("A1", WorkedRecord()));
  ASSERT_TRUE(file.WriteTrackLine("A1", With([](GpsRecord& r) { r.mileage = 4294967295u; })));
  ASSERT_TRUE(file.CloseTrackFile());
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")),
            kHeaderLine + "1,A1" + kWorkedTail +
                "2,A1,2020-02-25 07:15:32,22.5432,114.058,65.5,4.29497e+006,45.5,300\r\n");
}

}  // namespace
