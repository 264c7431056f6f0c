// tarnwick-cli with a places file: visits.csv, the place columns of
// trips.csv and stops.csv and the report's summary from a scripted track,
// each option changing the rows it should, and bad places files refused
// with exit 2 before anything is written.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

namespace {

constexpr double kMetresPerDegree = 6371008.8 * 3.14159265358979323846 / 180;
constexpr double kLat = 22.5, kLng = 114.0;

double LngAt(double eastM) {
  return kLng + eastM / (kMetresPerDegree * std::cos(kLat * 3.14159265358979323846 / 180));
}
double LatAt(double northM) { return kLat + northM / kMetresPerDegree; }

// Truck T7 on 2020-02-25 from 07:00:00, in metres east and north of the
// depot's centre: in from 1 km west at 20 m/s, five minutes at the depot,
// out to x = -300 for two and a half minutes, back for five minutes, east
// to x = 1015 (15 m inside the kiosk's yard) for ten minutes, then south.
std::vector<std::pair<int, std::pair<double, double>>> Script() {
  std::vector<std::pair<int, std::pair<double, double>>> fixes;
  auto put = [&](int t, double x, double y) { fixes.push_back({t, {x, y}}); };
  put(0, -1000, 0);
  for (int t = 10; t <= 50; t += 10) put(t, -1000 + 20 * t, 0);
  for (int t = 80; t <= 350; t += 30) put(t, 0, 0);
  for (int t = 360; t <= 380; t += 10) put(t, -(t - 350) * 10, 0);
  for (int t = 410; t <= 500; t += 30) put(t, -300, 0);
  for (int t = 510; t <= 530; t += 10) put(t, -300 + (t - 500) * 10, 0);
  for (int t = 560; t <= 830; t += 30) put(t, 0, 0);
  for (int t = 840; t <= 880; t += 10) put(t, (t - 830) * 19.8, 0);
  for (int t = 910; t <= 1480; t += 30) put(t, 1015, 0);
  for (int t = 1490; t <= 1530; t += 10) put(t, 1015, -(t - 1480) * 20);
  return fixes;
}

const char kPlaces[] = R"({"type": "FeatureCollection", "features": [
  {"type": "Feature", "properties": {"name": "Depot", "radius": 160},
   "geometry": {"type": "Point", "coordinates": [114.0, 22.5]}},
  {"type": "Feature", "properties": {"name": "Kiosk, yard", "radius": 200},
   "geometry": {"type": "Point", "coordinates": [LNG, 22.5]}}]})";

class PlacesCliTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto day = DayFile::Create(store_.file("2020-02-25.dat"), {}, &error);
    ASSERT_TRUE(day) << error;
    for (const auto& [t, at] : Script()) {
      GpsFix fix;
      fix.year = 2020, fix.month = 2, fix.day = 25;
      fix.hour = 7, fix.minute = t / 60, fix.second = t % 60;
      fix.lng = LngAt(at.first), fix.lat = LatAt(at.second);
      const std::string blob = EncodeGpsFix(fix);
      ASSERT_TRUE(day->AddRow("T7", FormatGpsTime({2020, 2, 25}, 7, t / 60, t % 60), &blob));
    }
    ASSERT_TRUE(day->Finish(&error)) << error;
    std::string places = kPlaces;
    char lng[32];
    std::snprintf(lng, sizeof lng, "%.7f", LngAt(1200));
    places.replace(places.find("LNG"), 3, lng);
    WriteFileBytes(scratch_.file("places.geojson"), places);
  }

  ProcessResult Cli(const TempDir& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--db-path", store_.path(), "--start",       "2020-02-25",
                                     "--end",     "2020-02-25",  "--export-path", out.path(),
                                     "--devidno", "T7",          "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(cli_, args);
  }
  std::string Places() { return scratch_.file("places.geojson"); }

  std::string cli_ = ProgramForAnyUser(BuiltProgram("cli/tarnwick-cli"));
  TempDir store_;
  TempDir scratch_;
};

constexpr char kHeader[] =
    "devIDNO,place,visit,arrival,departure,dwellSeconds,stoppedSeconds,fixes,gaps,clipped\r\n";

// Depot: in across x = -160 at 07:00:42, out at 07:06:06 (x = -160 on the
// leg from -100 to -200), back at 07:08:34, out east at 07:13:58 (x = 160
// on the leg from 0 to 198). The motion analysis makes one stop of both
// stands (the hop between is short), 07:00:50 to 07:13:50: each visit
// holds 316 s of it.
constexpr char kDepot1[] = "T7,Depot,1,2020-02-25 07:00:42,2020-02-25 07:06:06,324,316,12,0,\r\n";
constexpr char kDepot2[] = "T7,Depot,2,2020-02-25 07:08:34,2020-02-25 07:13:58,324,316,12,0,\r\n";
// Joined over the 148 s outside: the whole stop, and every fix between.
constexpr char kDepotJoined[] =
    "T7,Depot,1,2020-02-25 07:00:42,2020-02-25 07:13:58,796,780,31,0,\r\n";
// The kiosk's yard with a 10 m margin: x = 1000 at 07:14:52 on the leg from
// 990 to 1015, out 3.8 s into the drive south; its stop starts at the fix
// at x = 990 (07:14:40) and ends at 07:24:40.
constexpr char kKiosk[] =
    "T7,\"Kiosk, yard\",3,2020-02-25 07:14:52,2020-02-25 07:24:44,592,588,20,0,\r\n";

TEST_F(PlacesCliTest, EachOptionChangesTheVisitsWritten) {
  struct {
    const char* name;
    std::vector<std::string> options;
    std::string visits;
  } cases[] = {
      {"the defaults", {}, std::string(kHeader) + kDepot1 + kDepot2},
      {"a 3-minute visit gap joins the depot's two",
       {"--visit-gap-minutes", "3"},
       std::string(kHeader) + kDepotJoined},
      {"a 10 m margin lets the kiosk's yard in",
       {"--place-margin-m", "10"},
       std::string(kHeader) + kDepot1 + kDepot2 + kKiosk},
      {"6-minute visits at least", {"--visit-minutes", "6"}, std::string(kHeader)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::vector<std::string> args = {"--places", Places()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult r = Cli(out, args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFileBytes(out.file("visits.csv")), c.visits);
    // No trips asked: no motion files.
    EXPECT_FALSE(std::filesystem::exists(out.file("stops.csv")));
  }
}

TEST_F(PlacesCliTest, TripsAndStopsNameTheirPlacesAndTheReportCountsVisits) {
  TempDir out;
  const ProcessResult r = Cli(out, {"--places", Places(), "--trips", "--place-margin-m", "10",
                                    "--report", scratch_.file("report.json")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string stops = ReadFileBytes(out.file("stops.csv"));
  EXPECT_EQ(stops.substr(0, stops.find("\r\n")),
            "devIDNO,stop,start,end,durationSeconds,lat,lng,fixes,clipped,place");
  EXPECT_NE(stops.find(",780,22.500000,113.999341,31,,Depot\r\n"), std::string::npos) << stops;
  EXPECT_NE(stops.find(",,\"Kiosk, yard\"\r\n"), std::string::npos) << stops;
  const std::string trips = ReadFileBytes(out.file("trips.csv"));
  EXPECT_EQ(trips.substr(0, trips.find("\r\n")),
            "devIDNO,trip,start,end,durationSeconds,startLat,startLng,endLat,endLng,"
            "distanceGpsKm,distanceOdometerKm,maxSpeedKmh,avgSpeedKmh,fixes,gaps,clipped,"
            "startPlace,endPlace");
  // The first trip starts outside every place and ends at the depot; the
  // second ends 10 m short of the kiosk's yard; the last leaves it.
  EXPECT_NE(trips.find(",start,,Depot\r\n"), std::string::npos) << trips;
  EXPECT_NE(trips.find(",,Depot,\r\n"), std::string::npos) << trips;
  EXPECT_NE(trips.find(",end,\"Kiosk, yard\",\r\n"), std::string::npos) << trips;
  const auto report = nlohmann::json::parse(ReadFileBytes(scratch_.file("report.json")));
  const auto& summary = report["devices"][0]["summary"];
  EXPECT_EQ(summary["visits"], 3);
  EXPECT_EQ(summary["placesVisited"], 2);
}

TEST_F(PlacesCliTest, TheMapFilesShowThePlacesVisitedAtTheirCentres) {
  TempDir out;
  const ProcessResult r =
      Cli(out, {"--places", Places(), "--format", "gpx,geojson,kml", "--combined"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The depot, twice; the kiosk's yard was not visited with the default
  // margin, so it is not there.
  struct {
    const char* file;
    std::string place;
  } files[] = {
      {"gps_T7.gpx",
       "<wpt lat=\"22.500000\" lon=\"114.000000\"><name>Depot</name><desc>2 visits</desc>"
       "<type>place</type></wpt>"},
      {"tracks.gpx", "<name>Depot</name><desc>2 visits</desc>"},
      {"gps_T7.geojson",
       "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[114.000000,"
       "22.500000]},\"properties\":{\"kind\":\"place\",\"name\":\"Depot\",\"visits\":2}}"},
      {"gps_T7.kml",
       "<Placemark><name>Depot</name><description>2 visits</description><Point><coordinates>"
       "114.000000,22.500000</coordinates></Point></Placemark>"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const std::string text = ReadFileBytes(out.file(f.file));
    EXPECT_NE(text.find(f.place), std::string::npos) << text.substr(0, 1500);
    EXPECT_EQ(text.find("Kiosk"), std::string::npos);
  }
#ifndef _WIN32  // xmllint is a Linux program
  const std::string xmllint = SystemProgram("xmllint");
  ASSERT_FALSE(xmllint.empty()) << "xmllint is not installed: run scripts/setup.sh";
  const ProcessResult lint = RunProgram(
      xmllint, {"--noout", "--schema", TestDataFile("gpx-1.1.xsd"), out.file("gps_T7.gpx")});
  EXPECT_EQ(lint.exitCode, 0) << lint.err;
#endif
}

TEST_F(PlacesCliTest, BadPlacesFilesAndOptionsAreUsageErrorsBeforeAnythingIsWritten) {
  WriteFileBytes(scratch_.file("bad.csv"), "name,lat,lng,radiusM\nDepot,22.5,114,-3\n");
  WriteFileBytes(scratch_.file("twice.geojson"),
                 R"({"type": "FeatureCollection", "features": [
                   {"type": "Feature", "properties": {"name": "A", "radius": 5},
                    "geometry": {"type": "Point", "coordinates": [1, 1]}},
                   {"type": "Feature", "properties": {"name": "A", "radius": 5},
                    "geometry": {"type": "Point", "coordinates": [2, 2]}}]})");
  struct {
    const char* name;
    std::vector<std::string> options;
    std::string error;
  } cases[] = {
      {"a negative radius",
       {"--places", scratch_.file("bad.csv")},
       scratch_.file("bad.csv") + ": row 1 (\"Depot\"): the radius must be above zero metres"},
      {"two places of one name",
       {"--places", scratch_.file("twice.geojson")},
       scratch_.file("twice.geojson") + ": feature 2 (\"A\"): the same name as feature 1"},
      {"no such file",
       {"--places", scratch_.file("none.geojson")},
       scratch_.file("none.geojson") + ": cannot be read"},
      {"a margin without places", {"--place-margin-m", "10"}, "--place-margin-m needs --places"},
      {"a visit gap without places",
       {"--visit-gap-minutes", "3"},
       "--visit-gap-minutes needs --places"},
      {"a bad minimum",
       {"--places", Places(), "--visit-minutes", "-1"},
       "invalid --visit-minutes: -1 (expected whole minutes, 0 to 10080)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    const ProcessResult r = Cli(out, c.options);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
  }
}

// The run never writes over the places file it reads.
TEST_F(PlacesCliTest, APlacesFileTheRunWouldReplaceIsRefused) {
  TempDir out;
  const std::string csv = "name,lat,lng,radiusM\nDepot,22.5,114,160\n";
  struct {
    const char* name;
    std::string places;
    std::vector<std::string> more;
  } cases[] = {
      {"visits.csv of the export folder", out.file("visits.csv"), {}},
      {"a track file of the export folder", out.file("gps_T7.csv"), {}},
      {"the report", scratch_.file("places.csv"), {"--report", scratch_.file("places.csv")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(c.places, csv);
    std::vector<std::string> args = {"--places", c.places};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const ProcessResult r = Cli(out, args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("the places file " + c.places +
                         " would be replaced by a file of the run; nothing written"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFileBytes(c.places), csv);
    std::filesystem::remove(c.places);
  }
}

}  // namespace
