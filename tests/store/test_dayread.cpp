// Day files of every shape a store may hold: the plan the reader recognises
// for each, and the rows each way of reading a day gives, which must be the
// single-device query's rows in the query's order whichever way is taken.
#include "store/dayread.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/xfilelog.h"
#include "store/dayfiles.h"
#include "store/queryplan.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"
#include "xlib/xstring.h"

namespace {

constexpr const char* kWindowStart = "2020-03-02 00:00:00";
constexpr const char* kWindowEnd = "2020-03-03 00:00:00";
constexpr const char* kTable =
    "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);";

// The order in which the single-device query gives a device's rows.
enum class Order {
  kTable,     // rowid order
  kTime,      // by time, then rowid
  kTimeDesc,  // by time descending, then rowid
};

struct Schema {
  const char* name;
  const char* sql;     // makes the table and its indexes
  const char* detail;  // the query plan's text, as SQLite 3.40.1 and 3.53.2 both write it
  DayPlan plan;        // what the reader makes of it
  Order order;
};

// clang-format off
const Schema kSchemas[] = {
    {"no index", kTable,
     "SCAN drivingroute",
     {true, false, false, false, ""}, Order::kTable},
    {"index on devIDNO, gpstime",
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);"
     "create index idx_drivingroute_dev_time on drivingroute (devIDNO, gpstime);",
     "SEARCH drivingroute USING INDEX idx_drivingroute_dev_time "
     "(devIDNO=? AND gpstime>? AND gpstime<?)",
     {true, true, false, true, "idx_drivingroute_dev_time"}, Order::kTime},
    {"index on devIDNO, gpstime descending",
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);"
     "create index byDevDesc on drivingroute (devIDNO, gpstime desc);",
     "SEARCH drivingroute USING INDEX byDevDesc (devIDNO=? AND gpstime>? AND gpstime<?)",
     {true, true, true, true, "byDevDesc"}, Order::kTimeDesc},
    {"index on gpstime alone",
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);"
     "create index idx_drivingroute_time on drivingroute (gpstime);",
     "SEARCH drivingroute USING INDEX idx_drivingroute_time (gpstime>? AND gpstime<?)",
     {true, true, false, false, "idx_drivingroute_time"}, Order::kTime},
    {"index on gpstime, devIDNO",
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);"
     "create index byTimeDev on drivingroute (gpstime, devIDNO);",
     "SEARCH drivingroute USING INDEX byTimeDev (gpstime>? AND gpstime<?)",
     {true, true, false, false, "byTimeDev"}, Order::kTime},
    {"index on devIDNO alone",
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);"
     "create index byDev on drivingroute (devIDNO);",
     "SEARCH drivingroute USING INDEX byDev (devIDNO=?)",
     {true, false, false, true, "byDev"}, Order::kTable},
    {"two indexes, the query takes one",
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);"
     "create index a on drivingroute (devIDNO, gpstime); create index b on drivingroute (gpstime);",
     "SEARCH drivingroute USING INDEX a (devIDNO=? AND gpstime>? AND gpstime<?)",
     {true, true, false, true, "a"}, Order::kTime},
    {"table and columns named in capitals",
     "create table DrivingRoute (DEVIDNO TEXT, GPSTIME TEXT, gps_data_struct BLOB);"
     "create index dt on DrivingRoute (DEVIDNO, GPSTIME);",
     "SEARCH drivingroute USING INDEX dt (DEVIDNO=? AND GPSTIME>? AND GPSTIME<?)",
     {true, true, false, true, "dt"}, Order::kTime},
    {"untyped columns", "create table drivingroute (devIDNO, gpstime, gps_data_struct);",
     "SCAN drivingroute",
     {true, false, false, false, ""}, Order::kTable},
    {"partial index the query cannot use",
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);"
     "create index partial on drivingroute (devIDNO, gpstime) where gpstime > '2021';",
     "SCAN drivingroute",
     {true, false, false, false, ""}, Order::kTable},
    // Index names the reader quotes into SQL text.
    {"index named with quotes, a bracket and blanks",
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);"
     "create index \"we\"\"ird 'x] y\" on drivingroute (devIDNO, gpstime);",
     "SEARCH drivingroute USING INDEX we\"ird 'x] y (devIDNO=? AND gpstime>? AND gpstime<?)",
     {true, true, false, true, "we\"ird 'x] y"}, Order::kTime},
    {"index named with a parenthesis",
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);"
     "create index \"a (b\" on drivingroute (devIDNO, gpstime);",
     "SEARCH drivingroute USING INDEX a (b (devIDNO=? AND gpstime>? AND gpstime<?)",
     {true, true, false, true, "a (b"}, Order::kTime},
    // Read with the query itself.
    {"other index: the record in its key",
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);"
     "create index cover on drivingroute (devIDNO, gpstime, gps_data_struct);",
     "SEARCH drivingroute USING COVERING INDEX cover (devIDNO=? AND gpstime>? AND gpstime<?)",
     {}, Order::kTime},
    {"other index: gpstime compared without case",
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);"
     "create index byDevNocase on drivingroute (devIDNO, gpstime collate nocase);",
     "SEARCH drivingroute USING INDEX byDevNocase (devIDNO=?)",
     {}, Order::kTime},
    {"other index: an expression",
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);"
     "create index byDevExpr on drivingroute (devIDNO, substr(gpstime, 1, 10));",
     "SEARCH drivingroute USING INDEX byDevExpr (devIDNO=?)",
     {}, Order::kTable},
    {"WITHOUT ROWID",
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB,"
     " primary key (devIDNO, gpstime, gps_data_struct)) without rowid;",
     "SEARCH drivingroute USING PRIMARY KEY (devIDNO=? AND gpstime>? AND gpstime<?)",
     {}, Order::kTime},
    {"device column with a collating sequence",
     "create table drivingroute (devIDNO TEXT COLLATE NOCASE, gpstime TEXT, gps_data_struct BLOB);",
     "SCAN drivingroute",
     {}, Order::kTable},
    {"integer device column",
     "create table drivingroute (devIDNO INTEGER, gpstime TEXT, gps_data_struct BLOB);",
     "SCAN drivingroute",
     {}, Order::kTable},
    {"UTF-16 file",
     "pragma encoding = 'UTF-16le';"
     "create table drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);",
     "SCAN drivingroute",
     {}, Order::kTable},
};
// clang-format on

struct Row {
  const char* dev;
  const char* time;
  int parking;  // tells the rows apart; -1: an empty record
};

// In table order. A1's rows are out of time order, repeat a time (10:00)
// and hold an empty record (11:00) before a repeat of its time; two rows
// lie outside the window.
const Row kRows[] = {
    {"A1", "2020-03-02 10:00:00", 1}, {"B2", "2020-03-02 08:00:00", 2},
    {"A1", "2020-03-02 09:00:00", 3}, {"A1", "2020-03-02 10:00:00", 4},
    {"A1", "2020-03-01 23:59:59", 5}, {"A1", "2020-03-02 11:00:00", -1},
    {"B2", "2020-03-02 09:00:00", 7}, {"A1", "2020-03-02 08:00:00", 8},
    {"B2", "2020-03-03 00:00:00", 9}, {"A1", "2020-03-02 11:00:00", 10},
};

// Each device's lines by their parking values, worked out by hand from the
// rows above: a time gives a line when it differs from the row before it
// in the query's order and its record is not empty.
std::string ExpectedLines(Order order) {
  switch (order) {
    case Order::kTable:
      return "A1: 1 3 4 8 10; B2: 2 7; ";
    case Order::kTime:
      return "A1: 8 3 1; B2: 2 7; ";
    case Order::kTimeDesc:
      return "A1: 1 3 8; B2: 7 2; ";
  }
  return {};
}
// A listing: each device's count of lines, its first and its last.
std::string ExpectedListing(Order order) {
  switch (order) {
    case Order::kTable:
      return "A1: 5 lines, 1 to 10; B2: 2 lines, 2 to 7; ";
    case Order::kTime:
      return "A1: 3 lines, 8 to 1; B2: 2 lines, 2 to 7; ";
    case Order::kTimeDesc:
      return "A1: 3 lines, 1 to 8; B2: 2 lines, 7 to 2; ";
  }
  return {};
}

std::string Blob(const Row& row) {
  if (row.parking < 0) return {};
  GpsBlobHeader header;
  header.lat = 22543210;
  header.lng = 114057912;
  header.packedTime = PackGpsTime(2020, 3, 2, 0, 0, 0);
  return EncodeGpsBlob(
      header, {{kBlobTagParking, LittleEndian32(static_cast<std::uint32_t>(row.parking))}});
}

// The ways the reader may take through a day, by what is asked of it.
struct Strategy {
  const char* name;
  std::vector<std::string> named;  // empty: every device
  bool listing = false;
  std::size_t indexListingMinRows = 64;
  bool spill = false;  // lines are written as the day is read
};

const Strategy kStrategies[] = {
    {"one device: its own query", {"A1"}},
    {"two named devices", {"A1", "B2"}},
    {"five named devices", {"A1", "B2", "C3", "D4", "E5"}},
    {"every device", {}},
    {"every device, written as read", {}, false, 64, true},
    {"listing from an index", {}, true, 0},
    {"listing by the scan", {}, true, 1000000},
};

class DayReadTest : public testing::Test {
 protected:
  // The day 2020-03-02 in a table of this shape, holding kRows.
  void MakeDay(const char* sql) {
    DayFileOptions options;
    options.createTable = false;
    std::string error;
    auto file = DayFile::Create(store_.file(DayFileName(2020, 3, 2)), options, &error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->Exec(sql)) << sql;
    for (const Row& row : kRows) {
      const std::string blob = Blob(row);
      ASSERT_TRUE(file->AddRow(row.dev, row.time, &blob));
    }
    ASSERT_TRUE(file->Finish(&error)) << error;
  }

  // Reads the day as asked and gives each device's lines, in slot order.
  std::string Read(const Strategy& strategy) {
    DeviceSet devices = strategy.named.empty() ? DeviceSet() : DeviceSet(strategy.named);
    DayReadSetup setup;
    setup.manager = &manager_;
    setup.dbFolder = store_.folder();
    setup.devices = &devices;
    setup.windowStart = kWindowStart;
    setup.windowEnd = kWindowEnd;
    setup.listing = strategy.listing;
    setup.indexListingMinRows = strategy.indexListingMinRows;
    setup.keepRecords = true;
    if (strategy.spill) setup.spill = [](std::uint32_t, DeviceDay&) { return true; };
    DayChunk chunk;
    chunk.Reset(2020, 3, 2, setup.limits);
    DayReaderScratch scratch;
    ReadDay(setup, chunk, scratch, StopSignal{}, {});
    EXPECT_EQ(chunk.outcome, DayOutcome::kRead) << chunk.error;
    // By device number: the slots of an open set follow the order the
    // devices are met in, which is the reader's own business.
    std::map<std::string, std::string> byDevice;
    for (std::uint32_t slot = 0; slot < chunk.devices.size(); ++slot) {
      const DeviceDay& day = chunk.devices[slot];
      if (!day.touched) continue;
      std::string& text = byDevice[devices.All() ? devices.Name(slot) : devices.Named()[slot]];
      if (strategy.listing) {
        text.append(": ").append(std::to_string(day.lines)).append(" lines, ");
        text.append(std::to_string(day.first.parkingTime)).append(" to ");
        text.append(std::to_string(day.last.parkingTime)).append("; ");
        continue;
      }
      EXPECT_EQ(day.records.size(), day.ends.size());  // a record for each line
      text += ":";
      for (const GpsRecord& record : day.records) {
        text.append(" ").append(std::to_string(record.parkingTime));
      }
      text += "; ";
    }
    std::string text;
    for (const auto& [device, lines] : byDevice) text += device + lines;
    return text;
  }

  DayPlan Plan(std::string* detail) {
    SQLiteDb db;
    EXPECT_TRUE(db.Open(store_.file(DayFileName(2020, 3, 2))));
    std::vector<std::vector<std::string>> rows;
    const std::string explain = std::string("explain query plan ") + kTrackQuery;
    EXPECT_TRUE(QueryTexts(db, explain.c_str(), {"A1", kWindowStart, kWindowEnd}, 4, &rows));
    for (const auto& row : rows) *detail += row[3];
    return ExaminePlan(db, "A1", kWindowStart, kWindowEnd);
  }

  std::string SQLiteVersion() {
    SQLiteDb db;
    std::vector<std::vector<std::string>> rows;
    if (!db.Open(store_.file(DayFileName(2020, 3, 2))) ||
        !QueryTexts(db, "select sqlite_version()", {}, 1, &rows) || rows.size() != 1) {
      return "unknown";
    }
    return rows[0][0];
  }

  TempDir store_;
  CSQLiteManager manager_;
};

// The plan's text is SQLite's wording, not a stable interface: these are the
// texts of the versions we build with (Debian's system SQLite, and the
// amalgamation of the Windows build). A new version that words a plan
// otherwise fails here; the reader then reads such files with the query
// itself (see UnrecognisedPlansAreLoggedAndReadByTheQuery).
TEST_F(DayReadTest, SchemasGiveThePlansRecognised) {
  for (const Schema& schema : kSchemas) {
    SCOPED_TRACE(schema.name);
    ASSERT_NO_FATAL_FAILURE(MakeDay(schema.sql));
    SCOPED_TRACE("SQLite " + SQLiteVersion());
    std::string detail;
    const DayPlan plan = Plan(&detail);
    EXPECT_EQ(detail, schema.detail);
    EXPECT_EQ(plan.scanMatches, schema.plan.scanMatches);
    EXPECT_EQ(plan.byTime, schema.plan.byTime);
    EXPECT_EQ(plan.descending, schema.plan.descending);
    EXPECT_EQ(plan.deviceIndex, schema.plan.deviceIndex);
    EXPECT_EQ(plan.index, schema.plan.index);
  }
}

TEST_F(DayReadTest, EveryWayOfReadingGivesTheQuerysRows) {
  for (const Schema& schema : kSchemas) {
    SCOPED_TRACE(schema.name);
    ASSERT_NO_FATAL_FAILURE(MakeDay(schema.sql));
    for (const Strategy& strategy : kStrategies) {
      SCOPED_TRACE(strategy.name);
      manager_.CloseAll();  // the day file is made again for each schema
      std::string expected =
          strategy.listing ? ExpectedListing(schema.order) : ExpectedLines(schema.order);
      // Named devices are read alone: B2 is not asked for with A1 alone.
      if (strategy.named.size() == 1) expected = expected.substr(0, expected.find("B2"));
      EXPECT_EQ(Read(strategy), expected);
    }
  }
}

TEST(PlanTextTest, OnlyTheWordingsOfAScanAndAnIndexSearchAreRecognised) {
  using Kind = PlanStep::Kind;
  const struct Case {
    const char* detail;
    Kind kind;
    const char* index;
  } cases[] = {
      {"SCAN drivingroute", Kind::kScan, ""},
      {"SCAN DrivingRoute", Kind::kScan, ""},  // names compare without case
      {"SEARCH drivingroute USING INDEX i (devIDNO=?)", Kind::kIndex, "i"},
      {"SEARCH drivingroute USING COVERING INDEX c (devIDNO=? AND gpstime>? AND gpstime<?)",
       Kind::kIndex, "c"},
      {"SEARCH drivingroute USING INDEX a (b (devIDNO=?)", Kind::kIndex, "a (b"},
      {"search drivingroute using index lower (devIDNO=?)", Kind::kIndex, "lower"},
      // Wordings of other versions and other plans: read by the query.
      {"SCAN TABLE drivingroute", Kind::kOther, ""},  // before 3.36
      {"SEARCH TABLE drivingroute USING INDEX i (devIDNO=?)", Kind::kOther, ""},
      {"SCAN drivingroute USING INDEX i", Kind::kOther, ""},
      {"SCAN drivingroute USING COVERING INDEX i", Kind::kOther, ""},
      {"SEARCH drivingroute USING PRIMARY KEY (devIDNO=?)", Kind::kOther, ""},
      {"SEARCH drivingroute USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)", Kind::kOther, ""},
      {"SEARCH drivingroute USING AUTOMATIC COVERING INDEX (devIDNO=?)", Kind::kOther, ""},
      {"SEARCH drivingroute USING INDEX i", Kind::kOther, ""},             // no terms
      {"SEARCH drivingroute USING INDEX  (devIDNO=?)", Kind::kOther, ""},  // no name
      {"SEARCH drivingroute USING INDEX i (devIDNO=?) extra", Kind::kOther, ""},
      {"SEARCH other USING INDEX i (devIDNO=?)", Kind::kOther, ""},
      {"SCAN drivingroutes", Kind::kOther, ""},
      {"MULTI-INDEX OR", Kind::kOther, ""},
      {"", Kind::kOther, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    const PlanStep step = RecognisePlanText(c.detail, "drivingroute");
    EXPECT_EQ(step.kind, c.kind);
    EXPECT_EQ(step.index, c.index);
  }
}

TEST_F(DayReadTest, UnrecognisedPlansAreLoggedAndReadByTheQuery) {
  // Times as the table's integer key: the query searches the table by its
  // rowid, a plan the reader has no way to mimic.
  DayFileOptions options;
  options.createTable = false;
  std::string error;
  auto file = DayFile::Create(store_.file(DayFileName(2020, 3, 2)), options, &error);
  ASSERT_TRUE(file) << error;
  ASSERT_TRUE(
      file->Exec("create table drivingroute (devIDNO TEXT, gpstime INTEGER PRIMARY KEY, "
                 "gps_data_struct BLOB)"));
  ASSERT_TRUE(file->Finish(&error)) << error;

  // The process's log, opened here and closed again afterwards (an open
  // that fails closes it).
  TempDir logs;
  xFileLog& log = xFileLog::Instance();
  log.SetEchoStream(nullptr);
  ASSERT_TRUE(log.Open(NarrowToWide(logs.folder()), "store", L"test"));
  std::string detail;
  const DayPlan plan = Plan(&detail);
  const std::string logged = ReadFileBytes(WideToNarrow(log.CurrentFilePath()));
  WriteFileBytes(logs.file("file"), "");
  EXPECT_FALSE(log.Open(NarrowToWide(logs.file("file") + xplat::kPathSep), "store", L"test"));
  log.SetEchoStream(stdout);

  EXPECT_EQ(detail, "SEARCH drivingroute USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)");
  EXPECT_FALSE(plan.scanMatches);
  EXPECT_NE(logged.find("plan not recognised, read by the query: "
                        "SEARCH drivingroute USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"),
            std::string::npos)
      << logged;
  // Every way of reading it ends as a read, not a failure.
  for (const Strategy& strategy : kStrategies) {
    SCOPED_TRACE(strategy.name);
    EXPECT_EQ(Read(strategy), "");
  }
}

}  // namespace
