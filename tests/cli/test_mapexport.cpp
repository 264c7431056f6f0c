// tarnwick-cli writing map files: a fleet in GPX, GeoJSON and KML (one file
// per device and one with all of them) read back by GDAL, GPSBabel and
// xmllint against the CSV of the same run; the time zone's daylight-saving
// change in the points' times and the report; the options' usage errors;
// the CSV options' bytes; a failed run that leaves earlier map files alone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

namespace {

namespace fs = std::filesystem;

// A line of a --precision full CSV, with its time as UTC in Europe/Berlin
// of 2020 worked out here rather than by the code under test: before
// 2020-03-29 03:00 local the offset is +1 (the skipped hour 02:00-03:00
// moves forward by the gap, which is the same), from then on +2.
struct CsvPoint {
  std::string dev;
  double lat = 0, lng = 0;
  std::string utc;
};

std::string BerlinToUtc(const std::string& local) {
  std::tm tm{};
  std::istringstream in(local);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  const bool summer = local >= "2020-03-29 03:00:00" && local < "2020-10-25 02:00:00";
  const std::time_t utc = timegm(&tm) - (summer ? 2 : 1) * 3600;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&utc, &tm));
  return text;
}

std::vector<CsvPoint> ReadCsv(const std::string& path) {
  std::vector<CsvPoint> points;
  std::istringstream lines(ReadFileBytes(path));
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
    if (cells.size() < 5) continue;
    points.push_back({cells[1], std::stod(cells[3]), std::stod(cells[4]), BerlinToUtc(cells[2])});
  }
  return points;
}

class MapExportCliTest : public testing::Test {
 protected:
  void SetUp() override {
    // 2020-03-28, 29 (clocks go forward at 02:00) and 31: a fix every half
    // hour for A1, A2, A3, and a gap across the missing 30th.
    StoreOptions options;
    options.folder = store_.path();
    options.year = 2020, options.month = 3, options.day = 28;
    options.days = 4, options.devices = 3, options.intervalSeconds = 1800;
    options.skipDays = {2};
    std::string error;
    ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  }

  ProcessResult Cli(std::vector<std::string> extra,
                    const std::function<void()>& inChild = nullptr) {
    std::vector<std::string> args = {"--db-path",     store_.path(), "--start",
                                     "2020-03-28",    "--end",       "2020-03-31",
                                     "--export-path", out_.path(),   "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(cli_, args, inChild);
  }

  ProcessResult Tool(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
    const std::string path = SystemProgram(program);
    if (path.empty()) {
      ADD_FAILURE() << program << " is not installed: run scripts/setup.sh";
      return {};
    }
    return RunProgram(path, args, nullptr, env);
  }

  // A file as GDAL converts it to GeoJSON.
  nlohmann::json Ogr(const std::string& file, const std::vector<std::string>& layers = {},
                     const std::vector<std::string>& env = {}) {
    const std::string out = scratch_.file("ogr-" + std::to_string(ogrRuns_++) + ".json");
    std::vector<std::string> args = {"-f", "GeoJSON", out, file};
    args.insert(args.end(), layers.begin(), layers.end());
    const ProcessResult r = Tool("ogr2ogr", args, env);
    EXPECT_EQ(r.exitCode, 0) << file << "\n" << r.err;
    return nlohmann::json::parse(ReadFileBytes(out), nullptr, false);
  }

  static void ExpectPoint(const nlohmann::json& position, const CsvPoint& p) {
    ASSERT_TRUE(position.is_array() && position.size() >= 2) << position;
    EXPECT_NEAR(position[0].get<double>(), p.lng, 1e-6);
    EXPECT_NEAR(position[1].get<double>(), p.lat, 1e-6);
  }

  std::string cli_ = ProgramForAnyUser(BuiltProgram("cli/tarnwick-cli"));
  TempDir store_;
  TempDir out_;
  TempDir scratch_;
  int ogrRuns_ = 0;
};

const std::vector<std::string> kDevices = {"A1", "A2", "A3"};

TEST_F(MapExportCliTest, FleetMapFilesOpenInRealReadersWithTheCsvPoints) {
  const ProcessResult r = Cli({"--all-devices", "--format", "csv,gpx,geojson,kml", "--combined",
                               "--time-zone", "Europe/Berlin", "--precision", "full",
                               "--gap-minutes", "60", "--report", scratch_.file("report.json")});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::vector<CsvPoint> all;
  std::map<std::string, std::vector<CsvPoint>> byDevice;
  for (const std::string& dev : kDevices) {
    byDevice[dev] = ReadCsv(out_.file("gps_" + dev + ".csv"));
    ASSERT_EQ(byDevice[dev].size(), 3u * 48u) << dev;
    all.insert(all.end(), byDevice[dev].begin(), byDevice[dev].end());
  }

  // Every device's file and the combined one, with the devices each holds.
  struct File {
    std::string stem;
    std::vector<std::string> devices;
  };
  std::vector<File> files = {{"tracks", kDevices}};
  for (const std::string& dev : kDevices) files.push_back({"gps_" + dev, {dev}});

  for (const File& f : files) {
    SCOPED_TRACE(f.stem);
    std::vector<CsvPoint> expected;
    for (const std::string& dev : f.devices) {
      expected.insert(expected.end(), byDevice[dev].begin(), byDevice[dev].end());
    }
    const std::string gpx = out_.file(f.stem + ".gpx");
    const ProcessResult lint =
        Tool("xmllint", {"--noout", "--schema", TestDataFile("gpx-1.1.xsd"), gpx});
    EXPECT_EQ(lint.exitCode, 0) << lint.err;
    EXPECT_EQ(Tool("xmllint", {"--noout", out_.file(f.stem + ".kml")}).exitCode, 0);

    // GPX: a track per device, two segments (the missing day), every point
    // with the CSV's position and its UTC time.
    const nlohmann::json tracks = Ogr(gpx, {"tracks"});
    ASSERT_EQ(tracks["features"].size(), f.devices.size());
    for (std::size_t t = 0; t < f.devices.size(); ++t) {
      EXPECT_EQ(tracks["features"][t]["properties"]["name"], f.devices[t]);
      EXPECT_EQ(tracks["features"][t]["geometry"]["coordinates"].size(), 2u);
    }
    const nlohmann::json points = Ogr(gpx, {"track_points"});
    ASSERT_EQ(points["features"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(i));
      const nlohmann::json& feature = points["features"][i];
      ExpectPoint(feature["geometry"]["coordinates"], expected[i]);
      ASSERT_EQ(feature["properties"]["time"], expected[i].utc);
      EXPECT_EQ(feature["properties"]["track_seg_id"], i % 144 < 96 ? 0 : 1);
    }

    // GeoJSON: a Feature per device, its lines holding the same points, and
    // their times beside them.
    const nlohmann::json geo = Ogr(out_.file(f.stem + ".geojson"));
    ASSERT_EQ(geo["features"].size(), f.devices.size());
    std::size_t at = 0;
    for (const nlohmann::json& feature : geo["features"]) {
      ASSERT_EQ(feature["geometry"]["type"], "MultiLineString");
      for (const nlohmann::json& line : feature["geometry"]["coordinates"]) {
        for (const nlohmann::json& position : line) {
          ASSERT_LT(at, expected.size());
          ExpectPoint(position, expected[at++]);
        }
      }
    }
    EXPECT_EQ(at, expected.size());
    const nlohmann::json raw = nlohmann::json::parse(ReadFileBytes(out_.file(f.stem + ".geojson")));
    EXPECT_EQ(raw["features"][0]["properties"]["coordinateProperties"]["times"][0][0],
              expected[0].utc);

    // KML, as GDAL's own driver sees it (the LineStrings): a Placemark per
    // device with all its points.
    const nlohmann::json kml = Ogr(out_.file(f.stem + ".kml"), {}, {"GDAL_SKIP=LIBKML"});
    ASSERT_EQ(kml["features"].size(), f.devices.size());
    for (std::size_t t = 0; t < f.devices.size(); ++t) {
      EXPECT_EQ(kml["features"][t]["properties"]["Name"], f.devices[t]);
    }

    // GPSBabel reads the GPX and the KML back with the same times and
    // positions.
    for (const char* format : {"gpx", "kml"}) {
      SCOPED_TRACE(format);
      const ProcessResult babel =
          Tool("gpsbabel", {"-t", "-i", format, "-f", out_.file(f.stem + "." + format), "-x",
                            "transform,wpt=trk", "-o", "unicsv", "-F", "-"});
      ASSERT_EQ(babel.exitCode, 0) << babel.err;
      std::istringstream lines(babel.out);
      std::string line;
      std::getline(lines, line);
      std::size_t row = 0;
      while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
        ASSERT_GE(cells.size(), 5u) << line;
        ASSERT_LT(row, expected.size());
        std::string date = cells[3];
        for (char& c : date) c = c == '/' ? '-' : c;
        EXPECT_NEAR(std::stod(cells[1]), expected[row].lat, 1e-6);
        EXPECT_NEAR(std::stod(cells[2]), expected[row].lng, 1e-6);
        EXPECT_EQ(date + "T" + cells[4] + "Z", expected[row].utc);
        ++row;
      }
      EXPECT_EQ(row, expected.size());
    }
  }

  // The two fixes of the skipped hour (02:00, 02:30 on the 29th) of each
  // device are counted; no hour occurred twice.
  const nlohmann::json report = nlohmann::json::parse(ReadFileBytes(scratch_.file("report.json")));
  ASSERT_EQ(report["devices"].size(), 3u);
  for (const nlohmann::json& device : report["devices"]) {
    EXPECT_EQ(device["checks"]["nonexistentTimes"], 2) << device;
    EXPECT_EQ(device["checks"]["ambiguousTimes"], 0) << device;
    EXPECT_EQ(device["checks"]["gaps"]["count"], 1) << device;
  }
}

// --combined over a window without any device still writes the combined
// files, as empty collections, so an earlier run's tracks.* never stays
// beside this run's result looking like it.
TEST_F(MapExportCliTest, CombinedWithoutDevicesWritesEmptyCollections) {
  for (const std::string name : {"tracks.gpx", "tracks.geojson", "tracks.kml"}) {
    WriteFileBytes(out_.file(name), "an earlier run's " + name);
  }
  std::vector<std::string> args = {"--db-path",     store_.path(), "--start",  "2020-03-30",
                                   "--end",         "2020-03-30",  "--quiet",  "--all-devices",
                                   "--export-path", out_.path(),   "--format", "gpx,geojson,kml",
                                   "--combined",    "--time-zone", "UTC"};
  const ProcessResult r = RunProgram(cli_, args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FilesIn(out_.path()),
            (std::vector<std::string>{"tracks.geojson", "tracks.gpx", "tracks.kml"}));
  const ProcessResult lint = Tool(
      "xmllint", {"--noout", "--schema", TestDataFile("gpx-1.1.xsd"), out_.file("tracks.gpx")});
  EXPECT_EQ(lint.exitCode, 0) << lint.err;
  EXPECT_EQ(ReadFileBytes(out_.file("tracks.gpx")).find("<trk>"), std::string::npos);
  EXPECT_EQ(Tool("xmllint", {"--noout", out_.file("tracks.kml")}).exitCode, 0);
  const nlohmann::json geojson =
      nlohmann::json::parse(ReadFileBytes(out_.file("tracks.geojson")), nullptr, false);
  ASSERT_FALSE(geojson.is_discarded());
  EXPECT_EQ(geojson["type"], "FeatureCollection");
  EXPECT_EQ(geojson["features"], nlohmann::json::array());
}

TEST_F(MapExportCliTest, UsageErrorsNameWhatIsWrongAndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--devidno", "A1", "--format", "gpx", "--time-zone", "Europe/Nowhere"}, "Europe/Nowhere"},
      {{"--devidno", "A1", "--time-zone", "Mars/Base"}, "Mars/Base"},
      {{"--devidno", "A1", "--format", "gpx,shp"}, "\"shp\""},
      {{"--devidno", "A1", "--format", "gpx,"}, "unknown format"},
      {{"--devidno", "A1", "--combined"}, "--combined"},
      {{"--devidno", "A1", "--format", "csv", "--combined"}, "--combined"},
      {{"--devidno", "A1", "--precision", "exact"},
       "invalid --precision: exact (expected compact or full)"},
      // An earlier name of compact, which no released version took.
      {{"--devidno", "A1", "--precision", "spec"},
       "invalid --precision: spec (expected compact or full)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProcessResult r = Cli(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(out_.path()));
  }
}

TEST_F(MapExportCliTest, CsvOptionsChangeOnlyWhatTheySay) {
  ASSERT_EQ(Cli({"--devidno", "A1"}).exitCode, 0);
  const std::string plain = ReadFileBytes(out_.file("gps_A1.csv"));
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string before;  // bytes in front of the plain CSV
  };
  const Case cases[] = {
      {"map formats", {"--format", "gpx,kml", "--time-zone", "Asia/Shanghai"}, ""},
      {"excel", {"--excel"}, "\xEF\xBB\xBF"},
      {"compact precision, the default", {"--precision", "compact"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--devidno", "A1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult r = Cli(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")), c.before + plain);
  }

  ASSERT_EQ(Cli({"--devidno", "A1", "--precision", "full"}).exitCode, 0);
  const std::string full = ReadFileBytes(out_.file("gps_A1.csv"));
  EXPECT_NE(full, plain);
  EXPECT_EQ(full.substr(0, full.find('\n')), plain.substr(0, plain.find('\n')));
  // Same lines, same dates; positions with six decimals.
  const std::vector<CsvPoint> a = ReadCsv(out_.file("gps_A1.csv"));
  ASSERT_EQ(a.size(), 3u * 48u);
  const std::string second = full.substr(full.find('\n') + 1);
  const std::string cells = second.substr(0, second.find('\r'));
  std::vector<std::string> parts;
  std::istringstream fields(cells);
  for (std::string cell; std::getline(fields, cell, ',');) parts.push_back(cell);
  ASSERT_GE(parts.size(), 5u);
  for (int i : {3, 4}) {
    ASSERT_NE(parts[i].find('.'), std::string::npos) << parts[i];
    EXPECT_EQ(parts[i].size() - parts[i].find('.') - 1, 6u) << parts[i];
  }
  EXPECT_EQ(parts[2], "2020-03-28 00:00:00");
}

TEST_F(MapExportCliTest, FailedRunLeavesEarlierMapFilesAsTheyWere) {
  std::map<std::string, std::string> earlier;
  for (const std::string name : {"gps_A1.csv", "gps_A1.gpx", "gps_A1.geojson", "gps_A1.kml",
                                 "tracks.gpx", "tracks.geojson", "tracks.kml"}) {
    earlier[name] = "earlier " + name;
    WriteFileBytes(out_.file(name), earlier[name]);
  }
  // A file-size limit in the child above the day files, the CSVs and each
  // device's map files, below the combined KML (about 150 kB): the last file
  // written fails (the program ignores the signal that would otherwise end
  // it), after every other file of the run was written in full.
  const ProcessResult r = Cli({"--devidno", "A1", "--devidno", "A2", "--format", "gpx,geojson,kml",
                               "--combined", "--time-zone", "Europe/Berlin"},
                              [] {
                                const rlimit fileSize{100000, 100000};
                                if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) _exit(98);
                              });
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // The line names the file that could not be written and the OS's reason;
  // the combined file is the run's, no one device's.
  EXPECT_NE(r.out.find("Export failed, cannot write " + out_.file("tracks.kml") + ": "),
            std::string::npos)
      << r.out;
  std::map<std::string, std::string> now;
  for (const auto& entry : fs::directory_iterator(out_.path())) {
    now[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
  }
  EXPECT_EQ(now, earlier);
}

}  // namespace
