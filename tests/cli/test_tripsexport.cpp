// tarnwick-cli writing trips, stops, days and speeding episodes: the four
// files with their columns, the report's summary, the stops read back from
// the map files by GDAL and GPSBabel, every option changing the files it
// should, and the options' usage errors.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

namespace {

using Row = std::vector<std::string>;

// Splits at each comma and knows nothing of quotes, so it suits only files whose cells hold no
// comma. Quotes stay part of a cell, which the GPSBabel check below counts on when it compares
// names. The header line is returned as the first row, and callers drop it themselves.
std::vector<Row> Rows(const std::string& text) {
  std::vector<Row> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The lines end in CRLF and getline cuts only at the line feed; a carriage return left behind
    // would become part of the last cell.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Row cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
    // getline gives no field after a final comma: "a,b," would yield two cells. The empty third
    // one is added here, or a row with an empty last column would seem one cell short.
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    rows.push_back(cells);
  }
  return rows;
}

// Each test gets a fixture of its own, so the store is generated anew for each and no test sees
// files of another. The export folder is not a member: tests pass one to Cli, which lets them
// compare several runs over the same store.
class TripsCliTest : public testing::Test {
 protected:
  void SetUp() override {
    // Two devices over three days, the middle one missing from the store
    // (the vehicles drive on meanwhile): a fix a minute.
    StoreOptions options;
    options.folder = store_.path();
    options.year = 2020, options.month = 2, options.day = 3;
    options.days = 3, options.devices = 2, options.intervalSeconds = 60;
    // Days count from zero here, so 1 leaves out 2020-02-04, the date the daily rows are checked
    // for below.
    options.skipDays = {1};
    std::string error;
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a store
    // that was only half made.
    ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  }

  // The fixed arguments span the whole store, the missing day included, and both devices. The
  // test's own options come last, so a test can also repeat an option that it has already given.
  ProcessResult Cli(const TempDir& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--db-path",     store_.path(), "--start",       "2020-02-03",
                                     "--end",         "2020-02-05",  "--export-path", out.path(),
                                     "--all-devices", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(cli_, args);
  }

  ProcessResult Tool(const std::string& program, const std::vector<std::string>& args) {
    const std::string path = SystemProgram(program);
    if (path.empty()) {
      // A missing program fails the test rather than skipping it, so the read-back checks cannot
      // drop out unnoticed. The empty result lets the caller carry on to its own checks.
      ADD_FAILURE() << program << " is not installed: run scripts/setup.sh";
      return {};
    }
    return RunProgram(path, args);
  }

  std::string cli_ = ProgramForAnyUser(BuiltProgram("cli/tarnwick-cli"));
  TempDir store_;
  // Holds reports and converted files, apart from the export folder, so that they do not mix with
  // what the program writes there.
  TempDir scratch_;
};

// One run writes all four files. Their form is checked first, then the rows are kept and checked
// against each other and against the report, so a figure that appears in two places has to agree
// in both.
TEST_F(TripsCliTest, WritesTheFourFilesWithTheirColumnsAndTheSummary) {
  TempDir out;
  const ProcessResult r = Cli(
      out, {"--trips", "--daily", "--speed-limit", "80", "--report", scratch_.file("report.json")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct File {
    const char* name;
    const char* header;
    // The number of columns in the header. The value 13 also marks daily.csv further down, so
    // another file with 13 columns would need a different way to tell them apart.
    std::size_t cells;
  };
  const File files[] = {
      {"trips.csv",
       "devIDNO,trip,start,end,durationSeconds,startLat,startLng,endLat,endLng,distanceGpsKm,"
       "distanceOdometerKm,maxSpeedKmh,avgSpeedKmh,fixes,gaps,clipped",
       16},
      {"stops.csv", "devIDNO,stop,start,end,durationSeconds,lat,lng,fixes,clipped", 9},
      {"daily.csv",
       "devIDNO,date,firstFix,lastFix,fixes,trips,stops,distanceGpsKm,distanceOdometerKm,"
       "drivingSeconds,stoppedSeconds,maxSpeedKmh,avgMovingSpeedKmh",
       13},
      {"overspeed.csv",
       "devIDNO,episode,start,end,durationSeconds,maxSpeedKmh,avgSpeedKmh,distanceGpsKm,lat,lng",
       10},
  };
  std::map<std::string, std::vector<Row>> byFile;
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const std::string text = ReadFileBytes(out.file(f.name));
    // The text up to the first CRLF must be the header exactly. This also fails on a byte order
    // mark in front of it or on lines that end in a bare line feed.
    ASSERT_EQ(text.substr(0, text.find("\r\n")), f.header);
    std::vector<Row> rows = Rows(text);
    rows.erase(rows.begin());
    ASSERT_FALSE(rows.empty());
    for (const Row& row : rows) EXPECT_EQ(row.size(), f.cells) << row[0];
    // By device in byte order, then by time (the start, or the date).
    for (std::size_t i = 1; i < rows.size(); ++i) {
      // In daily.csv the date is the second column; in the other files that place holds a running
      // number and the start is the third. Comparing as text gives time order because dates and
      // times are written year first with fixed widths.
      EXPECT_LE(std::tie(rows[i - 1][0], rows[i - 1][f.cells == 13 ? 1 : 2]),
                std::tie(rows[i][0], rows[i][f.cells == 13 ? 1 : 2]));
    }
    byFile[f.name] = rows;
  }
  // A row per device and day; the day the store misses has no fix, but a
  // span covers it, so it has a row without fixes for the days to add up.
  ASSERT_EQ(byFile["daily.csv"].size(), 6u);
  for (const Row& row : byFile["daily.csv"]) {
    SCOPED_TRACE(row[0] + " " + row[1]);
    const bool missing = row[1] == "2020-02-04";
    // The third column is firstFix and the fifth is fixes: both must show the day as empty on the
    // missing date, and neither may on the other two.
    EXPECT_EQ(row[2].empty(), missing);
    EXPECT_EQ(row[4] == "0", missing);
    // Spans run on to the next fix, across midnight; the last day ends at
    // its last fix, 23:59:00.
    EXPECT_EQ(std::stoll(row[9]) + std::stoll(row[10]), row[1] == "2020-02-05" ? 86340 : 86400);
  }
  // The vehicles drive on while the store misses a day: the trip across it
  // counts the gap.
  std::int64_t gaps = 0;
  // Column 14 is gaps. Each of the two devices has one trip across the missing day, which makes 2
  // in all.
  for (const Row& row : byFile["trips.csv"]) gaps += std::stoll(row[14]);
  EXPECT_EQ(gaps, 2);

  const nlohmann::json report =
      nlohmann::json::parse(ReadFileBytes(scratch_.file("report.json")), nullptr, false);
  ASSERT_EQ(report["devices"].size(), 2u);
  for (const nlohmann::json& device : report["devices"]) {
    const std::string dev = device["devIDNO"];
    SCOPED_TRACE(dev);
    const nlohmann::json& summary = device["summary"];
    std::int64_t trips = 0, stops = 0, episodes = 0, driving = 0;
    for (const Row& row : byFile["trips.csv"]) {
      if (row[0] != dev) continue;
      ++trips;
      // Column 4 is durationSeconds, so the report's driving time must be the sum of the device's
      // trips.
      driving += std::stoll(row[4]);
    }
    // The comparison counts as 0 or 1, so this adds up the rows that belong to the device.
    for (const Row& row : byFile["stops.csv"]) stops += row[0] == dev;
    for (const Row& row : byFile["overspeed.csv"]) episodes += row[0] == dev;
    EXPECT_EQ(summary["trips"], trips);
    EXPECT_EQ(summary["stops"], stops);
    EXPECT_EQ(summary["overspeedEpisodes"], episodes);
    EXPECT_EQ(summary["drivingSeconds"], driving);
    // Only the presence of this check is tested here, not its value.
    EXPECT_TRUE(device["checks"].contains("distanceDisagreement"));
  }
}

// GDAL, GPSBabel and xmllint, which read the stops back, are Linux
// programs.
#ifndef _WIN32
TEST_F(TripsCliTest, StopsReadBackFromTheMapFiles) {
  // The run uses UTC so that the times in stops.csv and those in the map files are on the same
  // clock; below they differ only in how they are written.
  TempDir out;
  const ProcessResult r =
      Cli(out, {"--trips", "--format", "gpx,geojson,kml", "--combined", "--time-zone", "UTC"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<Row> stops = Rows(ReadFileBytes(out.file("stops.csv")));
  stops.erase(stops.begin());
  std::vector<Row> a1;
  for (const Row& row : stops) {
    if (row[0] == "A1") a1.push_back(row);
  }
  // At least two stops, so that the comparisons by index below also test the order and not just a
  // single entry.
  ASSERT_GE(a1.size(), 2u);

  // Waypoints go ahead of the tracks, as the schema wants them; the combined
  // file holds every device's.
  for (const std::string& gpx : {out.file("gps_A1.gpx"), out.file("tracks.gpx")}) {
    const ProcessResult valid =
        Tool("xmllint", {"--noout", "--schema", TestDataFile("gpx-1.1.xsd"), gpx});
    EXPECT_EQ(valid.exitCode, 0) << valid.err;
  }
  const std::string all = ReadFileBytes(out.file("tracks.gpx"));
  std::size_t wpts = 0;
  // The space after wpt matches opening tags with attributes and not the closing ones. Moving on
  // by one after each hit keeps the search from finding the same tag again.
  for (std::size_t at = 0; (at = all.find("<wpt ", at)) != std::string::npos; ++at) ++wpts;
  EXPECT_EQ(wpts, stops.size());
  // If the last waypoint comes before the first track, then all waypoints come before all tracks.
  EXPECT_LT(all.rfind("<wpt "), all.find("<trk>"));

  // GDAL: the waypoints layer, one point per stop with its name and time.
  const std::string ogrOut = scratch_.file("waypoints.json");
  const ProcessResult ogr =
      Tool("ogr2ogr", {"-f", "GeoJSON", ogrOut, out.file("gps_A1.gpx"), "waypoints"});
  ASSERT_EQ(ogr.exitCode, 0) << ogr.err;
  const nlohmann::json waypoints = nlohmann::json::parse(ReadFileBytes(ogrOut), nullptr, false);
  ASSERT_EQ(waypoints["features"].size(), a1.size());
  for (std::size_t i = 0; i < a1.size(); ++i) {
    const nlohmann::json& f = waypoints["features"][i];
    EXPECT_EQ(f["properties"]["name"], "Stop " + a1[i][1]);
    EXPECT_EQ(f["properties"]["desc"], "A1, " + a1[i][4] + " s");
    std::string time = a1[i][2];
    // Character 10 is the space between date and time: "2020-02-03 08:00:00" becomes
    // "2020-02-03T08:00:00", and the Z is added in the comparison.
    time[10] = 'T';
    EXPECT_EQ(f["properties"]["time"], time + "Z");
    // GeoJSON puts longitude first, while stops.csv has lat in column 5 and lng in column 6, so
    // the indexes cross over.
    EXPECT_NEAR(f["geometry"]["coordinates"][0].get<double>(), std::stod(a1[i][6]), 1e-6);
    EXPECT_NEAR(f["geometry"]["coordinates"][1].get<double>(), std::stod(a1[i][5]), 1e-6);
  }

  // GPSBabel: the same waypoints.
  const std::string babelOut = scratch_.file("waypoints.csv");
  const ProcessResult babel =
      Tool("gpsbabel", {"-i", "gpx", "-f", out.file("gps_A1.gpx"), "-o", "unicsv", "-F", babelOut});
  ASSERT_EQ(babel.exitCode, 0) << babel.err;
  std::vector<Row> points = Rows(ReadFileBytes(babelOut));
  ASSERT_EQ(points.size(), a1.size() + 1) << "a header and a line per stop";
  EXPECT_EQ(points[0][1], "Latitude");
  EXPECT_EQ(points[0][3], "Name");
  for (std::size_t i = 0; i < a1.size(); ++i) {
    // Compared as text, unlike the GDAL values above, so GPSBabel must give back the same digits
    // as stops.csv.
    EXPECT_EQ(points[i + 1][1], a1[i][5]);
    EXPECT_EQ(points[i + 1][2], a1[i][6]);
    EXPECT_EQ(points[i + 1][3], "\"Stop " + a1[i][1] + "\"");
  }

  // GeoJSON: a Point Feature of kind stop per stop; KML: a Placemark with a
  // TimeSpan per stop.
  const nlohmann::json geo =
      nlohmann::json::parse(ReadFileBytes(out.file("gps_A1.geojson")), nullptr, false);
  std::vector<nlohmann::json> points2;
  for (const nlohmann::json& f : geo["features"]) {
    // The file has other features besides stops; the default "" passes over those that have no
    // kind.
    if (f["properties"].value("kind", "") == "stop") points2.push_back(f);
  }
  ASSERT_EQ(points2.size(), a1.size());
  for (std::size_t i = 0; i < a1.size(); ++i) {
    EXPECT_EQ(points2[i]["geometry"]["type"], "Point");
    EXPECT_EQ(points2[i]["properties"]["durationSeconds"], std::stoll(a1[i][4]));
    std::string start = a1[i][2];
    start[10] = 'T';
    EXPECT_EQ(points2[i]["properties"]["start"], start + "Z");
  }
  const std::string kml = ReadFileBytes(out.file("gps_A1.kml"));
  std::size_t spans = 0;
  for (std::size_t at = 0; (at = kml.find("<TimeSpan>", at)) != std::string::npos; ++at) ++spans;
  EXPECT_EQ(spans, a1.size());

  // Without --trips the map files have no stops.
  TempDir plain;
  // The same store without --trips, so the option alone accounts for the waypoints found above.
  ASSERT_EQ(Cli(plain, {"--format", "gpx"}).exitCode, 0);
  EXPECT_EQ(ReadFileBytes(plain.file("gps_A1.gpx")).find("<wpt"), std::string::npos);
}
#endif

// A reference run is compared byte for byte with runs that add one option each. A case lists files
// that must differ and files that must not; a file in neither list is not compared, such as
// daily.csv for the smaller stop radius.
TEST_F(TripsCliTest, EachOptionChangesTheFilesItShould) {
  const std::vector<std::string> base = {"--trips", "--daily", "--speed-limit", "80"};
  TempDir reference;
  ASSERT_EQ(Cli(reference, base).exitCode, 0);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::string> changed;  // files whose bytes differ
    std::vector<std::string> same;     // files whose bytes stay
  };
  // The gap rule of 100000 minutes is about 69 days, longer than the three days of the store, so
  // the missing day no longer counts as a gap. The speed limit case gives --speed-limit a second
  // time, after the 80 of the base, and expects the later value to take effect.
  const Case cases[] = {
      {"a smaller stop radius",
       {"--stop-radius-m", "10"},
       {"stops.csv", "trips.csv"},
       {"overspeed.csv"}},
      {"longer stops",
       {"--stop-minutes", "60"},
       {"stops.csv", "trips.csv", "daily.csv"},
       {"overspeed.csv"}},
      {"a longer gap rule", {"--gap-minutes", "100000"}, {"trips.csv"}, {"stops.csv"}},
      {"a lower spike speed", {"--max-speed-kmh", "20"}, {"trips.csv"}, {}},
      {"a higher speed limit", {"--speed-limit", "100"}, {"overspeed.csv"}, {"trips.csv"}},
      {"short episodes dropped", {"--speed-min-seconds", "300"}, {"overspeed.csv"}, {"trips.csv"}},
      {"the excel form", {"--excel"}, {"trips.csv", "stops.csv", "daily.csv", "overspeed.csv"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so a file left by an earlier case cannot be taken for this
    // one's.
    TempDir out;
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult r = Cli(out, args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const std::string& file : c.changed) {
      EXPECT_NE(ReadFileBytes(out.file(file)), ReadFileBytes(reference.file(file))) << file;
    }
    for (const std::string& file : c.same) {
      EXPECT_EQ(ReadFileBytes(out.file(file)), ReadFileBytes(reference.file(file))) << file;
    }
  }
  // Each file only when asked for.
  TempDir daily;
  ASSERT_EQ(Cli(daily, {"--daily"}).exitCode, 0);
  // daily.csv has columns for trips and stops, yet must come out the same without --trips, and the
  // list below shows that trips.csv and stops.csv are then not written.
  EXPECT_EQ(ReadFileBytes(daily.file("daily.csv")), ReadFileBytes(reference.file("daily.csv")));
  EXPECT_EQ(FilesIn(daily.path()),
            (std::vector<std::string>{"daily.csv", "gps_A1.csv", "gps_A2.csv"}));
  TempDir none;
  ASSERT_EQ(Cli(none, {}).exitCode, 0);
  EXPECT_EQ(FilesIn(none.path()), (std::vector<std::string>{"gps_A1.csv", "gps_A2.csv"}));
}

TEST_F(TripsCliTest, WholeAndOtherNumbersTakeAPlusSignAlike) {
  // The two runs differ only in the plus signs. The trailing underscore is there because signed is
  // a keyword.
  TempDir plain, signed_;
  ASSERT_EQ(Cli(plain, {"--trips", "--daily", "--speed-limit", "80", "--stop-minutes", "10",
                        "--stop-radius-m", "50"})
                .exitCode,
            0);
  const ProcessResult r = Cli(signed_, {"--trips", "--daily", "--speed-limit", "+80",
                                        "--stop-minutes", "+10", "--stop-radius-m", "+50"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* file : {"trips.csv", "stops.csv", "daily.csv", "overspeed.csv"}) {
    EXPECT_EQ(ReadFileBytes(signed_.file(file)), ReadFileBytes(plain.file(file))) << file;
  }
}

TEST_F(TripsCliTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The message repeats the argument as given. For " 5" there are therefore two spaces after the
  // colon, one from the message and one from the argument.
  const Case cases[] = {
      {{"--stop-radius-m", "50"}, "--stop-radius-m needs --trips, --daily or --workbook"},
      {{"--stop-minutes", "10"}, "--stop-minutes needs --trips, --daily or --workbook"},
      {{"--trips", "--speed-min-seconds", "5"}, "--speed-min-seconds needs --speed-limit"},
      {{"--speed-limit", "0"}, "invalid --speed-limit: 0"},
      {{"--trips", "--stop-minutes", "0"}, "invalid --stop-minutes: 0"},
      {{"--trips", "--stop-radius-m", "x"}, "invalid --stop-radius-m: x"},
      // A sign is taken once, and only a plus; nothing else around a number.
      {{"--speed-limit", "+-80"}, "invalid --speed-limit: +-80"},
      {{"--trips", "--stop-minutes", "+-5"}, "invalid --stop-minutes: +-5"},
      {{"--trips", "--stop-minutes", " 5"}, "invalid --stop-minutes:  5"},
      {{"--trips", "--stop-radius-m", "++50"}, "invalid --stop-radius-m: ++50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir out;
    const ProcessResult r = Cli(out, c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The folder must stay empty: the options are refused before any file is written.
    EXPECT_TRUE(FilesIn(out.path()).empty());
  }
  // Runs the program directly, since Cli would add --all-devices and an export folder to a run
  // that should only list devices.
  const ProcessResult listing =
      RunProgram(cli_, {"--list-devices", "--db-path", store_.path(), "--start", "2020-02-03",
                        "--end", "2020-02-05", "--trips"});
  EXPECT_EQ(listing.exitCode, 2);
  EXPECT_NE(listing.err.find("--trips"), std::string::npos) << listing.err;
}

}  // namespace
