// The map-format files as real programs read them: GDAL (ogr2ogr, with both of
// its KML drivers), GPSBabel and xmllint, which scripts/setup.sh installs.
// A missing program fails the test: the files are only known to open where
// they were opened.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "formats/maptrack.h"
#include "formats/trackfile.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "xlib/platform.h"
#include "zones/timezone.h"

namespace {

// The gap has to be exceeded: two fixes exactly 600 seconds apart stay in one segment.
constexpr std::int64_t kGapSeconds = 10 * 60;

struct Fix {
  const char* local;  // gpstime text, Europe/Berlin
  std::int32_t lat;
  std::int32_t lng;
};

struct Device {
  std::string devIdno;
  std::vector<Fix> fixes;
};

// Around both 2020 clock changes in Berlin, with gaps, a lone fix, negative
// coordinates, a device number full of markup and one device without fixes.
const std::vector<Device> kDevices = {
    {"A1",
     {{"2020-10-25 01:50:00", 52520008, 13404954},
      {"2020-10-25 02:10:00", 52521008, 13405954},  // occurs twice: the earlier
      {"2020-10-25 03:40:00", 52522008, 13406954},  // alone between two gaps
      {"2020-10-25 05:00:00", 52523008, 13407954},
      {"2020-10-25 05:00:30", 52524008, 13408954}}},
    {"B&<2\"\xC3\xBC",
     {{"2020-03-29 01:59:30", -33868820, -70646670},
      {"2020-03-29 02:30:00", -33869820, -70647670},  // missing hour: moved forward
      {"2020-03-29 03:35:00", -33870820, -70648670}}},
    {"C3", {}},
};

// One expected fix in the form the readers' output is compared with: position in millionths of a
// degree, time as ISO text, and the zero-based segment within its own device.
struct Point {
  std::int32_t lat;
  std::int32_t lng;
  std::string utc;
  int segment;
};

// What each device's track holds: UTC times and segments by the gap rule.
std::vector<std::vector<Point>> Expected() {
  // Local times go through the same TimeZone class as in WriteFile, so these tests check how the
  // files carry UTC times and not the zone rules themselves.
  TimeZone zone;
  std::string error;
  EXPECT_TRUE(zone.Open("Europe/Berlin", error)) << error;
  std::vector<std::vector<Point>> tracks;
  for (const Device& d : kDevices) {
    std::vector<Point> points;
    std::int64_t previous = 0;
    // Starts at -1 because the first fix of a device counts up too, which makes its segment 0.
    int segment = -1;
    for (const Fix& f : d.fixes) {
      const UtcResult utc = zone.LocalTextToUtc(f.local);
      EXPECT_TRUE(utc.ok);
      // A1 shows the rule on UTC times: 23:50, 00:10, 02:40, 04:00 and 04:00:30 give segments 0,
      // 1, 2, 3 and 3. The empty check comes first because previous means nothing before the first
      // fix.
      if (points.empty() || utc.utcSeconds - previous > kGapSeconds) ++segment;
      previous = utc.utcSeconds;
      char iso[kUtcIsoLength];
      // FormatUtcIso returns the length it wrote, which bounds the string, so the buffer needs no
      // terminator.
      points.push_back(
          {f.lat, f.lng, std::string(iso, FormatUtcIso(utc.utcSeconds, iso)), segment});
    }
    tracks.push_back(points);
  }
  return tracks;
}

// Writes one file per device and one of all devices for each format, as a
// fleet run does.
class MapReadersTest : public ::testing::Test {
 protected:
  // Leaves twelve files in files_: for each of the three formats one per device, then one with all
  // three devices. The device without fixes gets its own file as well, so readers also meet a file
  // with no points.
  void SetUp() override {
    expected_ = Expected();
    for (MapFormat format : {MapFormat::kGpx, MapFormat::kGeoJson, MapFormat::kKml}) {
      for (std::size_t i = 0; i < kDevices.size(); ++i) {
        WriteFile(format,
                  TrackFileName(dir_.folder(), kDevices[i].devIdno,
                                std::string(MapFormatExtension(format))),
                  {i});
      }
      // These are indexes into kDevices; a device added there has to be added here too, or the
      // joint files leave it out.
      WriteFile(format, dir_.file("tracks" + std::string(MapFormatExtension(format))), {0, 1, 2});
    }
  }

  // Takes a writer through its whole life for the devices in which, in that order. A failed ASSERT
  // leaves just this function, so SetUp goes on with the next file, but GoogleTest then skips the
  // test body.
  void WriteFile(MapFormat format, const std::string& path, const std::vector<std::size_t>& which) {
    TimeZone zone;
    std::string error;
    ASSERT_TRUE(zone.Open("Europe/Berlin", error));
    std::string reason;
    xplat::File file = xplat::File::CreateForWriting(path, &reason);
    ASSERT_TRUE(file.IsOpen()) << path << ": " << reason;
    auto writer = CMapTrackWriter::Create(format);
    ASSERT_TRUE(writer->AttachFile(file, path)) << writer->Error();
    for (std::size_t i : which) {
      ASSERT_TRUE(writer->BeginDevice(kDevices[i].devIdno));
      std::int64_t previous = 0;
      bool first = true;
      for (const Fix& f : kDevices[i].fixes) {
        // Fields not set here keep their defaults; the GPX test later counts on a parkingTime of
        // 0.
        TrackPoint p;
        p.record.lat = f.lat;
        p.record.lng = f.lng;
        const UtcResult utc = zone.LocalTextToUtc(f.local);
        p.hasTime = utc.ok;
        p.utcSeconds = utc.utcSeconds;
        // The first fix is exempt because previous is still 0, and the distance from 1970 would
        // pass for a gap. The rule is written out here a second time and must stay equal to the
        // one in Expected.
        p.newSegment = !first && utc.utcSeconds - previous > kGapSeconds;
        previous = utc.utcSeconds;
        first = false;
        ASSERT_TRUE(writer->AddPoint(p));
      }
      ASSERT_TRUE(writer->EndDevice());
    }
    // Finish completes the document and Close releases the file, and both have to happen before
    // another program opens it by path. The file is listed in files_ after that, so the list holds
    // completed files.
    ASSERT_TRUE(writer->Finish()) << writer->Error();
    ASSERT_TRUE(file.Close(&reason)) << reason;
    files_.push_back({format, path, which});
  }

  // Runs an installed program; fails the test when it is not installed.
  ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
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
    // The running number gives every conversion in a test its own output file, so a later one
    // neither meets nor reads an earlier result.
    const std::string out = dir_.file("ogr-" + std::to_string(ogrRuns_++) + ".json");
    std::vector<std::string> args = {"-f", "GeoJSON", out, file};
    // ogr2ogr takes layer names after the source file; with none given it converts all layers.
    args.insert(args.end(), layers.begin(), layers.end());
    const ProcessResult r = Run("ogr2ogr", args, env);
    EXPECT_EQ(r.exitCode, 0) << file << "\n" << r.err;
    const std::string text = ReadFileBytes(out);
    // With exceptions turned off, text that is not JSON comes back as a discarded value instead of
    // throwing here.
    return nlohmann::json::parse(text, nullptr, false);
  }

  struct Row {
    double lat;
    double lng;
    std::string utc;
  };
  // The track points of a file as GPSBabel reads them.
  std::vector<Row> Babel(const std::string& format, const std::string& file) {
    // The transform filter turns track points into waypoints, which unicsv writes as one row each.
    // The output name "-" means standard output, which is why the rows are taken from r.out.
    const ProcessResult r = Run("gpsbabel", {"-t", "-i", format, "-f", file, "-x",
                                             "transform,wpt=trk", "-o", "unicsv", "-F", "-"});
    EXPECT_EQ(r.exitCode, 0) << file << "\n" << r.err;
    std::vector<Row> rows;
    std::istringstream lines(r.out);
    std::string line;
    std::getline(lines, line);
    // The columns are read by position below, so the start of the header is checked first: number,
    // latitude, longitude, then date and time.
    EXPECT_EQ(line.substr(0, 21), "No,Latitude,Longitude") << file;
    while (std::getline(lines, line)) {
      // getline removes the line feed alone; without this a carriage return would stay on the last
      // cell.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::vector<std::string> cells;
      std::istringstream fields(line);
      // A plain split that knows nothing of quotes. It serves for the leading cells used here,
      // which are numbers, a date and a time.
      for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
      // A short row is reported and passed over, so that cells[3] and cells[4] below exist.
      if (cells.size() < 5) {
        ADD_FAILURE() << "row " << line;
        continue;
      }
      // Date 2020/10/24, time 23:50:00, both UTC.
      std::string date = cells[3];
      for (char& c : date) c = c == '/' ? '-' : c;
      // Puts 2020/10/24 and 23:50:00 together as 2020-10-24T23:50:00Z, the form Point::utc has, so
      // times can be compared as text.
      rows.push_back({std::stod(cells[1]), std::stod(cells[2]), date + "T" + cells[4] + "Z"});
    }
    return rows;
  }

  // The expected points of the devices a file holds, one after the other.
  std::vector<Point> PointsOf(const std::vector<std::size_t>& which) const {
    // Keeps the order in which WriteFile wrote the devices, because the readers' points are
    // compared by index.
    std::vector<Point> all;
    for (std::size_t i : which) all.insert(all.end(), expected_[i].begin(), expected_[i].end());
    return all;
  }

  // Lines of a device as [segment][point] positions; with lone points twice
  // when the format needs two positions per line.
  std::vector<std::vector<Point>> Lines(std::size_t device, bool lonePointTwice) const {
    // A1 gives lines of 1, 1, 1 and 2 points, or four lines of 2 when lone points are doubled; a
    // device without fixes gives no lines.
    std::vector<std::vector<Point>> lines;
    for (const Point& p : expected_[device]) {
      // Segments count up from 0 without holes, so a new line is due exactly when the point's
      // segment is not yet covered by lines.
      if (static_cast<int>(lines.size()) <= p.segment) lines.emplace_back();
      lines.back().push_back(p);
    }
    if (lonePointTwice) {
      for (auto& line : lines) {
        // push_back may be given an element of the same vector, even when it has to reallocate.
        if (line.size() == 1) line.push_back(line.front());
      }
    }
    return lines;
  }

  static void ExpectPosition(const nlohmann::json& position, const Point& p) {
    // Longitude comes first, as in GeoJSON. More than two values are accepted, so an added
    // altitude does no harm.
    ASSERT_TRUE(position.is_array() && position.size() >= 2) << position;
    // Half a millionth: any rounding of the stored value would show.
    EXPECT_NEAR(position[0].get<double>(), p.lng / 1e6, 5e-7);
    EXPECT_NEAR(position[1].get<double>(), p.lat / 1e6, 5e-7);
  }

  // Compares segment by segment and point by point. The sizes are asserted before anything is
  // indexed; a failed ASSERT ends this helper while the calling test carries on.
  static void ExpectLines(const nlohmann::json& multiLine,
                          const std::vector<std::vector<Point>>& lines) {
    ASSERT_EQ(multiLine["type"], "MultiLineString") << multiLine;
    const nlohmann::json& coordinates = multiLine["coordinates"];
    ASSERT_EQ(coordinates.size(), lines.size()) << multiLine;
    for (std::size_t s = 0; s < lines.size(); ++s) {
      ASSERT_EQ(coordinates[s].size(), lines[s].size()) << "segment " << s;
      for (std::size_t k = 0; k < lines[s].size(); ++k)
        ExpectPosition(coordinates[s][k], lines[s][k]);
    }
  }

  void ExpectRows(const std::vector<Row>& rows, const std::vector<Point>& points) {
    // Equal sizes come first: they show that no point was lost or doubled, and they keep the loop
    // inside both vectors.
    ASSERT_EQ(rows.size(), points.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(i));
      EXPECT_NEAR(rows[i].lat, points[i].lat / 1e6, 5e-7);
      EXPECT_NEAR(rows[i].lng, points[i].lng / 1e6, 5e-7);
      EXPECT_EQ(rows[i].utc, points[i].utc);
    }
  }

  // A finished file with what is needed to check it; devices holds indexes into kDevices in the
  // order they were written.
  struct File {
    MapFormat format;
    std::string path;
    std::vector<std::size_t> devices;
  };
  // Returns the format's files in the order SetUp wrote them: one for each device, then the joint
  // one.
  std::vector<File> FilesOf(MapFormat format) const {
    std::vector<File> files;
    for (const File& f : files_) {
      if (f.format == format) files.push_back(f);
    }
    return files;
  }

  TempDir dir_;
  std::vector<std::vector<Point>> expected_;
  std::vector<File> files_;
  int ogrRuns_ = 0;
};

TEST_F(MapReadersTest, XmllintFindsGpxValidAndKmlWellFormed) {
  for (const File& f : FilesOf(MapFormat::kGpx)) {
    SCOPED_TRACE(f.path);
    // xmllint reports "validates" on standard error even on success. Looking for that word as well
    // as the exit code shows that the schema was really applied.
    const ProcessResult r =
        Run("xmllint", {"--noout", "--schema", TestDataFile("gpx-1.1.xsd"), f.path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("validates"), std::string::npos) << r.err;
  }
  for (const File& f : FilesOf(MapFormat::kKml)) {
    SCOPED_TRACE(f.path);
    // KML is checked without a schema, so this shows well-formed XML and no more.
    const ProcessResult r = Run("xmllint", {"--noout", f.path});
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

TEST_F(MapReadersTest, GdalReadsGpxPointsTimesAndSegments) {
  for (const File& f : FilesOf(MapFormat::kGpx)) {
    SCOPED_TRACE(f.path);
    // GDAL offers one GPX file as several layers: "tracks" has a feature per trk with its segments
    // as lines, "track_points" a feature per fix with its time.
    const nlohmann::json tracks = Ogr(f.path, {"tracks"});
    ASSERT_EQ(tracks["features"].size(), f.devices.size());
    for (std::size_t t = 0; t < f.devices.size(); ++t) {
      const std::size_t device = f.devices[t];
      EXPECT_EQ(tracks["features"][t]["properties"]["name"], kDevices[device].devIdno);
      // Lone fixes are expected once, since a GPX segment may hold a single point. For C3 this
      // asks for a MultiLineString without lines.
      ExpectLines(tracks["features"][t]["geometry"], Lines(device, false));
    }
    const nlohmann::json points = Ogr(f.path, {"track_points"});
    const std::vector<Point> expected = PointsOf(f.devices);
    ASSERT_EQ(points["features"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(i));
      const nlohmann::json& feature = points["features"][i];
      ExpectPosition(feature["geometry"]["coordinates"], expected[i]);
      EXPECT_EQ(feature["properties"]["time"], expected[i].utc);
      // The segment number starts again at 0 with each track, just as Point::segment does for each
      // device.
      EXPECT_EQ(feature["properties"]["track_seg_id"], expected[i].segment);
      // Our own extension elements come through as fields.
      EXPECT_EQ(feature["properties"]["tw_parkingTime"], 0);
    }
  }
}

TEST_F(MapReadersTest, GdalReadsGeoJsonLinesAndTimes) {
  for (const File& f : FilesOf(MapFormat::kGeoJson)) {
    SCOPED_TRACE(f.path);
    const nlohmann::json doc = Ogr(f.path);
    ASSERT_EQ(doc["features"].size(), f.devices.size());
    for (std::size_t t = 0; t < f.devices.size(); ++t) {
      const std::size_t device = f.devices[t];
      SCOPED_TRACE(kDevices[device].devIdno);
      const nlohmann::json& feature = doc["features"][t];
      EXPECT_EQ(feature["properties"]["devIDNO"], kDevices[device].devIdno);
      // In GeoJSON the writer doubles a lone fix, because a line needs two positions; its time is
      // then expected twice as well.
      const auto lines = Lines(device, true);
      if (lines.empty()) {
        // GDAL reads an empty MultiLineString as one.
        EXPECT_TRUE(feature["geometry"]["coordinates"].empty()) << feature;
        continue;
      }
      ExpectLines(feature["geometry"], lines);
      const nlohmann::json& times = feature["properties"]["coordinateProperties"]["times"];
      // The times must keep the nesting of the coordinates: times[s][k] belongs to position k of
      // segment s.
      ASSERT_EQ(times.size(), lines.size());
      for (std::size_t s = 0; s < lines.size(); ++s) {
        ASSERT_EQ(times[s].size(), lines[s].size());
        for (std::size_t k = 0; k < lines[s].size(); ++k) EXPECT_EQ(times[s][k], lines[s][k].utc);
      }
    }
  }
}

TEST_F(MapReadersTest, GdalReadsKmlWithEitherDriver) {
  for (const File& f : FilesOf(MapFormat::kKml)) {
    SCOPED_TRACE(f.path);
    {
      // libkml reads the gx:MultiTrack (one line per segment) and the
      // LineStrings (lone fixes doubled) of the one Placemark.
      SCOPED_TRACE("LIBKML");
      const nlohmann::json doc = Ogr(f.path);
      ASSERT_EQ(doc["features"].size(), f.devices.size());
      for (std::size_t t = 0; t < f.devices.size(); ++t) {
        const std::size_t device = f.devices[t];
        const nlohmann::json& feature = doc["features"][t];
        EXPECT_EQ(feature["properties"]["Name"], kDevices[device].devIdno);
        // Without fixes the Placemark carries a name and no geometry, which this driver reports as
        // a null geometry.
        if (expected_[device].empty()) {
          EXPECT_TRUE(feature["geometry"].is_null()) << feature;
          continue;
        }
        const nlohmann::json& parts = feature["geometry"]["geometries"];
        // The two parts come in the order written: the tracks, with a lone fix once, then the
        // lines, with it twice.
        ASSERT_EQ(parts.size(), 2u) << feature;
        ExpectLines(parts[0], Lines(device, false));
        ExpectLines(parts[1], Lines(device, true));
      }
    }
    {
      // GDAL's own KML driver drops gx: elements and every Placemark
      // without a geometry: it sees the LineStrings only.
      SCOPED_TRACE("KML");
      // GDAL_SKIP takes the LIBKML driver out for this one run, so GDAL falls back on its built-in
      // KML driver.
      const nlohmann::json doc = Ogr(f.path, {}, {"GDAL_SKIP=LIBKML"});
      // Counts features apart from devices, because a device without fixes has no feature here and
      // would shift the index.
      std::size_t t = 0;
      for (std::size_t device : f.devices) {
        if (expected_[device].empty()) continue;
        ASSERT_LT(t, doc["features"].size());
        const nlohmann::json& feature = doc["features"][t++];
        EXPECT_EQ(feature["properties"]["Name"], kDevices[device].devIdno);
        // With the gx: part dropped, the nested MultiGeometry of lines is the first and outermost
        // thing left, hence index 0.
        const nlohmann::json& inner = feature["geometry"]["geometries"][0]["geometries"];
        const auto lines = Lines(device, true);
        ASSERT_EQ(inner.size(), lines.size()) << feature;
        for (std::size_t s = 0; s < lines.size(); ++s) {
          EXPECT_EQ(inner[s]["type"], "LineString");
          ASSERT_EQ(inner[s]["coordinates"].size(), lines[s].size());
          for (std::size_t k = 0; k < lines[s].size(); ++k) {
            ExpectPosition(inner[s]["coordinates"][k], lines[s][k]);
          }
        }
      }
      // Catches surplus features; for the file of C3 alone it asks for none at all.
      EXPECT_EQ(doc["features"].size(), t);
    }
  }
}

TEST_F(MapReadersTest, GpsBabelReadsGpxAndKmlTimesAndPositions) {
  for (MapFormat format : {MapFormat::kGpx, MapFormat::kKml}) {
    for (const File& f : FilesOf(format)) {
      SCOPED_TRACE(f.path);
      // GPSBabel reads the gx:Track of each Placemark and skips the nested
      // LineStrings, so every fix comes once, with its time.
      ExpectRows(Babel(std::string(MapFormatName(format)), f.path), PointsOf(f.devices));
    }
  }
}

TEST_F(MapReadersTest, EveryByteOfADeviceNumberStaysWellFormed) {
  std::string all;
  // Bytes 1 to 255, so control characters, markup and bytes that are not valid UTF-8 all land in
  // one device number.
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (MapFormat format : {MapFormat::kGpx, MapFormat::kGeoJson, MapFormat::kKml}) {
    SCOPED_TRACE(std::string(MapFormatName(format)));
    const std::string path = dir_.file("bytes" + std::string(MapFormatExtension(format)));
    std::string reason;
    xplat::File file = xplat::File::CreateForWriting(path, &reason);
    ASSERT_TRUE(file.IsOpen()) << path << ": " << reason;
    auto writer = CMapTrackWriter::Create(format);
    ASSERT_TRUE(writer->AttachFile(file, path));
    ASSERT_TRUE(writer->BeginDevice(all));
    TrackPoint p;
    ASSERT_TRUE(writer->AddPoint(p));
    ASSERT_TRUE(writer->EndDevice());
    ASSERT_TRUE(writer->Finish());
    ASSERT_TRUE(file.Close(&reason)) << reason;
    if (format == MapFormat::kGeoJson) {
      EXPECT_FALSE(nlohmann::json::parse(ReadFileBytes(path), nullptr, false).is_discarded());
    } else {
      // A schema is at hand for GPX; KML is checked for being well formed.
      const std::vector<std::string> args =
          format == MapFormat::kGpx
              ? std::vector<std::string>{"--noout", "--schema", TestDataFile("gpx-1.1.xsd"), path}
              : std::vector<std::string>{"--noout", path};
      const ProcessResult r = Run("xmllint", args);
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    // Every printable ASCII character reads back as it was.
    const nlohmann::json doc =
        Ogr(path, format == MapFormat::kGpx ? std::vector<std::string>{"tracks"}
                                            : std::vector<std::string>{});
    // GDAL gives the device number under a different property in each format: the GPX and KML
    // names, or the GeoJSON property as written.
    const char* key = format == MapFormat::kGpx       ? "name"
                      : format == MapFormat::kGeoJson ? "devIDNO"
                                                      : "Name";
    const std::string name = doc["features"][0]["properties"][key].get<std::string>();
    EXPECT_NE(name.find(all.substr(0x20, 0x7F - 0x20)), std::string::npos) << name;
  }
}

}  // namespace
