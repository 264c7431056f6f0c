// Reading exported track files back: against the engine's own writer, and
// against the ways a file can be damaged.
#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>
#include <string>
#include <vector>

#include "formats/trackcsv.h"
#include "formats/trackfile.h"
#include "tests/support/temp_dir.h"

namespace {

// The exact first line a track file must have, CRLF included; the damaged cases cut or replace it.
const std::string kHeader = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";

// Packs a time into 32 bits from the lowest up: 6 bits of years since 2000, 4 of month, 5 of day,
// 5 of hour, 6 of minute and 6 of second. The year must lie in 2000 to 2063, or it spills into the
// month. Seconds from 32 on reach the sign bit of int, and the cast to unsigned keeps the same
// bits.
std::uint32_t Packed(int y, int mo, int d, int h, int mi, int s) {
  return static_cast<std::uint32_t>((y - 2000) | mo << 6 | d << 10 | h << 15 | mi << 20 | s << 26);
}

// Takes raw units, as the expectations below show: lat and lng in millionths of a degree, speed in
// tenths of km/h, mileage in thousandths of a kilometre and fuel in hundredths. The mask keeps
// speed to 14 bits.
GpsRecord Record(std::uint32_t time, std::int32_t lat, std::int32_t lng, unsigned speed) {
  GpsRecord record;
  record.time = time;
  record.lat = lat;
  record.lng = lng;
  record.speed = speed & 0x3FFF;
  record.mileage = 123456789;
  record.fuel = 4550;
  record.parkingTime = 300;
  return record;
}

// Uses EXPECT because a fatal assertion needs a function that returns void. The parser it relies
// on is checked against fixed numbers in DatesAndTimes.
std::int64_t Seconds(const char* text) {
  std::int64_t seconds = 0;
  EXPECT_TRUE(ParseTrackDateTime(text, &seconds)) << text;
  return seconds;
}

}  // namespace

// What the writer writes, the reader reads: numbers to the writer's
// precision, devices with commas and quotes through their quoting.
TEST(TrackCsvTest, ReadsWhatTheTrackFileWriterWrote) {
  TempDir dir;
  // The device holds both a comma and quotes, so it survives only if writer and reader agree on
  // quoting. The coordinates cover positive, negative and zero values.
  const std::vector<std::pair<std::string, GpsRecord>> rows = {
      {"a,\"b\"", Record(Packed(2020, 2, 25, 7, 15, 32), 22543210, 114057912, 655)},
      {"a,\"b\"", Record(Packed(2020, 2, 25, 7, 16, 2), -33868800, -151209300, 0)},
      {"a,\"b\"", Record(Packed(2020, 2, 29, 23, 59, 59), 0, 0, 1200)},
  };
  CTrackFile writer;
  ASSERT_TRUE(writer.OpenTrackFile(dir.folder(), "dev"));
  for (const auto& [device, record] : rows) ASSERT_TRUE(writer.WriteTrackLine(device, record));
  // Closed before it is read, so that the reader meets a finished file.
  ASSERT_TRUE(writer.CloseTrackFile());

  TrackData track;
  std::string error;
  ASSERT_TRUE(ReadTrackFile(writer.Path(), &track, &error)) << error;
  EXPECT_EQ(track.device, "a,\"b\"");
  EXPECT_EQ(track.damagedRecords, 0);
  ASSERT_EQ(track.fixes.size(), 3u);
  const TrackFix& first = track.fixes[0];
  EXPECT_EQ(first.recordNo, 1);
  EXPECT_EQ(first.time, Seconds("2020-02-25 07:15:32"));
  EXPECT_DOUBLE_EQ(first.lat, 22.5432);  // six significant digits, as written
  // 114057912 is 114.057912 degrees, and six significant digits leave 114.058. The same rounding
  // turns a mileage of 123456.789 into 123457, so the raw values cannot be expected back.
  EXPECT_DOUBLE_EQ(first.lng, 114.058);
  EXPECT_DOUBLE_EQ(first.speedKmh, 65.5);
  EXPECT_DOUBLE_EQ(first.mileageKm, 123457);
  EXPECT_DOUBLE_EQ(first.fuel, 45.5);
  EXPECT_EQ(first.parkingSeconds, 300);
  EXPECT_DOUBLE_EQ(track.fixes[1].lat, -33.8688);
  EXPECT_DOUBLE_EQ(track.fixes[1].lng, -151.209);
  // From 07:15:32 to 07:16:02, so the difference is right only if the minute and the second are
  // both unpacked correctly.
  EXPECT_EQ(track.fixes[1].time - first.time, 30);
  EXPECT_EQ(track.fixes[2].recordNo, 3);
  EXPECT_EQ(track.fixes[2].time, Seconds("2020-02-29 23:59:59"));
  EXPECT_DOUBLE_EQ(track.fixes[2].speedKmh, 120);
}

// The accepted form is strict: two digits for month and day, one space in the middle and nothing
// after the seconds. The valid dates reach from before 1970, which gives negative seconds, to the
// year 9999, which needs more than 32 bits.
TEST(TrackCsvTest, DatesAndTimes) {
  struct Case {
    const char* text;
    bool valid;
    std::int64_t seconds;
  } const cases[] = {
      {"1970-01-01 00:00:00", true, 0},
      {"0000-01-01 00:00:00", true, -62167219200},  // year 0, a leap year, is read too
      {"9999-12-31 23:59:59", true, 253402300799},
      {"1900-02-29 00:00:00", false, 0},  // no leap day in 1900
      {"2020-02-25 07:15:32", true, 1582614932},
      {"2020-02-29 00:00:00", true, 1582934400},  // a leap day
      {"2019-02-29 00:00:00", false, 0},
      {"2100-02-29 00:00:00", false, 0},  // no leap day in 2100
      {"2000-02-29 12:00:00", true, 951825600},
      {"2020-13-01 00:00:00", false, 0},
      {"2020-04-31 00:00:00", false, 0},
      {"2020-02-25 24:00:00", false, 0},
      {"2020-02-25 23:60:00", false, 0},
      {"2020-02-25 23:59:60", false, 0},
      {"2020-2-25 07:15:32", false, 0},
      {"2020-02-25T07:15:32", false, 0},
      {"2020-02-25 07:15:32 ", false, 0},
      {"2020-02-25 07:1a:32", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at -1, which no valid case expects. Starting at 0 would let the 1970 case pass even
    // if the parser stored nothing.
    std::int64_t seconds = -1;
    EXPECT_EQ(ParseTrackDateTime(c.text, &seconds), c.valid) << c.text;
    // For a refused text only the result is checked, not what the parser leaves in seconds.
    if (c.valid) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
}

// Files that are not track files fail; damaged records in a track file are
// skipped, counted and the first one described.
TEST(TrackCsvTest, DamagedInput) {
  // Two sound records to put around a damaged one, which shows that reading goes on after the
  // damage.
  const std::string good1 = "1,A1,2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300\r\n";
  const std::string good2 = "2,A1,2020-02-25 07:16:02,22.5433,114.059,0,123457,45.5,0\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::size_t fixes;
    std::int64_t damaged;
    std::string firstDamageOrError;  // a part of it
  } const cases[] = {
      {"empty file", "", false, 0, 0, "empty"},
      {"another header", "No,devIDNO,datetime\r\n" + good1, false, 0, 0, "not a track file"},
      {"data without header", good1 + good2, false, 0, 0, "not a track file"},
      {"header only", kHeader, true, 0, 0, ""},
      {"header without line end", kHeader.substr(0, kHeader.size() - 2), true, 0, 0, ""},
      {"byte-order mark", "\xEF\xBB\xBF" + kHeader + good1, true, 1, 0, ""},
      {"LF line ends",
       "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\n"
       "1,A1,2020-02-25 07:15:32,22.5,114,65.5,1,1,0\n",
       true, 1, 0, ""},
      {"last line without line end", kHeader + good1 + good2.substr(0, good2.size() - 2), true, 2,
       0, ""},
      {"blank lines say nothing", kHeader + "\r\n" + good1 + "\r\n\r\n" + good2, true, 2, 0, ""},
      {"a field short", kHeader + good1 + "2,A1,2020-02-25 07:16:02,22.5,114,0,1,1\r\n" + good2,
       true, 2, 1, "line 3: 9 fields expected, 8 found"},
      {"a field over", kHeader + "1,A1,2020-02-25 07:15:32,22.5,114,0,1,1,0,9\r\n" + good2, true, 1,
       1, "line 2: 9 fields expected, 10 found"},
      {"unquoted comma in the device", kHeader + "1,a,b,2020-02-25 07:15:32,22.5,114,0,1,1,0\r\n",
       true, 0, 1, "10 found"},
      {"no date", kHeader + "1,A1,2020-02-30 07:15:32,22.5,114,0,1,1,0\r\n" + good2, true, 1, 1,
       "line 2: column datetime"},
      {"no number", kHeader + good1 + "2,A1,2020-02-25 07:16:02,north,114,0,1,1,0\r\n", true, 1, 1,
       "line 3: column Lat"},
      {"a locale's decimal comma", kHeader + "1,A1,2020-02-25 07:15:32,\"22,5\",114,0,1,1,0\r\n",
       true, 0, 1, "column Lat"},
      {"text after a closing quote",
       kHeader + "1,\"A1\"x,2020-02-25 07:15:32,22,114,0,1,1,0\r\n" + good2, true, 1, 1,
       "line 2: broken quoting"},
      {"quote never closed", kHeader + good1 + "2,\"A1,2020-02-25 07:16:02,22,114,0,1,1,0\r\n",
       true, 1, 1, "line 3: broken quoting"},
      // A line end inside quotes belongs to the field; lines are still
      // counted for the next message.
      {"line end in a quoted device",
       kHeader + "1,\"A\r\n1\",2020-02-25 07:15:32,22,114,0,1,1,0\r\n" +
           "2,A1,2020-02-25,22,114,0,1,1,0\r\n",
       true, 1, 1, "line 4: column datetime"},
      {"exponent forms",
       kHeader + "1,A1,2020-02-25 07:15:32,1e-005,1.5e+002,0,1.23457e+006,0,0\r\n", true, 1, 0, ""},
      {"not a number", kHeader + "1,A1,2020-02-25 07:15:32,nan,114,0,1,1,0\r\n", true, 0, 1,
       "column Lat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackData track;
    std::string error;
    EXPECT_EQ(ParseTrackCsv(c.bytes, &track, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.firstDamageOrError), std::string::npos) << error;
      // A refused file is judged by its error alone; the counts in its row are not looked at.
      continue;
    }
    EXPECT_EQ(track.fixes.size(), c.fixes);
    EXPECT_EQ(track.damagedRecords, c.damaged);
    EXPECT_NE(track.firstDamage.find(c.firstDamageOrError), std::string::npos) << track.firstDamage;
  }
}

// Records cut by the ends of the blocks a file is read in are put together
// again, a quoted field with a line end in it included.
TEST(TrackCsvTest, FileReadInBlocksEqualsTheWholeRead) {
  // Starts with a byte-order mark, so the reading in blocks has to skip it as well.
  std::string bytes = "\xEF\xBB\xBF" + kHeader;
  int records = 0;
  // Runs to just over 3 MiB, so the file holds many thousands of records of changing length and
  // cuts can fall at many different places in them.
  while (bytes.size() < 3 * (1 << 20) + 4096) {
    ++records;
    // Every third device has a comma, doubled quotes and a line end inside its quotes. A cut there
    // is the hardest to mend, because the line end looks like the end of a record.
    const std::string device = records % 3 == 0 ? "\"dev,\"\"q\"\"\r\nx\"" : "A1";
    // The record number also serves as the longitude, so a lost, repeated or swapped record
    // changes a value. It soon passes 180, and the test still expects no damaged record.
    bytes += std::to_string(records) + "," + device + ",2020-02-25 07:15:32,22.5432," +
             std::to_string(records) + ",65.5,123457,45.5,300\r\n";
  }
  TempDir dir;
  const std::string path = dir.file("gps_A1.csv");
  WriteFileBytes(path, bytes);

  TrackData whole, blocks;
  std::string error;
  ASSERT_TRUE(ParseTrackCsv(bytes, &whole, &error)) << error;
  ASSERT_TRUE(ReadTrackFile(path, &blocks, &error)) << error;
  EXPECT_EQ(whole.damagedRecords, 0) << whole.firstDamage;
  EXPECT_EQ(blocks.damagedRecords, 0) << blocks.firstDamage;
  // Checked against the number of records written, as two readers that lose the same record would
  // still agree with each other.
  ASSERT_EQ(blocks.fixes.size(), static_cast<std::size_t>(records));
  ASSERT_EQ(whole.fixes.size(), blocks.fixes.size());
  for (std::size_t i = 0; i < whole.fixes.size(); ++i) {
    // Asserted so that one slip early on does not print a failure for each record after it.
    ASSERT_EQ(blocks.fixes[i].recordNo, static_cast<std::int64_t>(i + 1));
    ASSERT_EQ(blocks.fixes[i].lng, whole.fixes[i].lng);
  }
  EXPECT_EQ(blocks.device, "A1");
}

TEST(TrackCsvTest, MissingFileAndStoppedRead) {
  TempDir dir;
  TrackData track;
  std::string error;
  EXPECT_FALSE(ReadTrackFile(dir.file("gps_none.csv"), &track, &error));
  EXPECT_NE(error.find("gps_none.csv"), std::string::npos) << error;

  std::string bytes = kHeader;
  for (int i = 1; i <= 10000; ++i) {
    bytes += std::to_string(i) + ",A1,2020-02-25 07:15:32,22.5,114,0,1,1,0\r\n";
  }
  std::stop_source stop;
  // The stop is asked for before the parse starts, so the result does not depend on timing.
  stop.request_stop();
  EXPECT_FALSE(ParseTrackCsv(bytes, &track, &error, stop.get_token()));
  EXPECT_EQ(error, "stopped");
  // Some records may have been read before the stop is noticed; the test only demands that the
  // parse did not run to the end.
  EXPECT_LT(track.fixes.size(), 10000u);
  // The same track is passed in again, and exactly 10000 fixes show that those of the stopped run
  // were not kept. This token's source is gone without a request, so it can never ask for a stop.
  EXPECT_TRUE(ParseTrackCsv(bytes, &track, &error, std::stop_source().get_token()));
  EXPECT_EQ(track.fixes.size(), 10000u);
}

// A record the data ends inside is incomplete until the end is known.
TEST(TrackCsvTest, RecordsCutShort) {
  // Each text is split twice, once as a piece that may go on and once as the end of the data.
  // After a closing quote another quote could still follow, and after a CR an LF could, so neither
  // is complete until the end is known. An open quote at the end is malformed, and "a," ends with
  // an empty second field.
  struct Case {
    const char* data;
    CsvRecordResult more;   // more data may follow
    CsvRecordResult atEnd;  // nothing follows
    std::size_t fields;     // at the end
  } const cases[] = {
      {"a,b", CsvRecordResult::kIncomplete, CsvRecordResult::kComplete, 2},
      {"a,b\r", CsvRecordResult::kIncomplete, CsvRecordResult::kComplete, 2},
      {"a,\"b", CsvRecordResult::kIncomplete, CsvRecordResult::kMalformed, 1},
      {"a,\"b\"", CsvRecordResult::kIncomplete, CsvRecordResult::kComplete, 2},
      {"a,\"b\"\r", CsvRecordResult::kIncomplete, CsvRecordResult::kComplete, 2},
      {"a,\"b\"\"", CsvRecordResult::kIncomplete, CsvRecordResult::kMalformed, 1},
      {"a,b\r\n", CsvRecordResult::kComplete, CsvRecordResult::kComplete, 2},
      {"a,", CsvRecordResult::kIncomplete, CsvRecordResult::kComplete, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> fields;
    std::size_t consumed = 0;
    int lines = 0;
    EXPECT_EQ(SplitCsvRecord(c.data, false, &fields, &consumed, &lines), c.more) << c.data;
    // The second call gets the vector the first one may have filled. "a,b\r\n" is complete both
    // times and must still give 2 fields, not 4, so the splitter has to start the vector afresh.
    EXPECT_EQ(SplitCsvRecord(c.data, true, &fields, &consumed, &lines), c.atEnd) << c.data;
    if (c.atEnd == CsvRecordResult::kComplete) {
      EXPECT_EQ(fields.size(), c.fields) << c.data;
      // The line end counts as consumed, 5 bytes for "a,b\r\n", so a caller can go on right at the
      // next record.
      EXPECT_EQ(consumed, std::string_view(c.data).size()) << c.data;
    }
  }
}
