/*
 * Checks the map track writers for GPX, GeoJSON and KML from the bytes they leave in a file. Most
 * tests go through Write, which takes a writer through its required order: AttachFile, then
 * BeginDevice, AddPoint and EndDevice per device, then Finish, after which the caller closes the
 * file. ToPoint feeds it, turning short rows of local time and position into track points with
 * fixed mileage, fuel and parking time. Small tracks are compared as text or parsed JSON, long
 * ones by count and order. The remaining tests break the call order, the spool folder or the disk
 * and expect the writer to fail and say why.
 */
#include "formats/maptrack.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "xlib/platform.h"
#include "zones/timezone.h"

namespace {

const MapFormat kFormats[] = {MapFormat::kGpx, MapFormat::kGeoJson, MapFormat::kKml};

struct Fix {
  // A borrowed pointer: the text has to outlive the Fix, which matters for the times LongTrack
  // builds.
  const char* local;  // gpstime text, China Standard Time
  std::int32_t lat;
  std::int32_t lng;
  // In tenths of a km/h: 655 is 65.5 km/h, which GPX shows as 18.194 m/s.
  std::uint32_t speed;
  // Set by hand in the tables; no gap rule is applied to the times in these tests.
  bool newSegment;
};

struct Device {
  std::string devIdno;
  std::vector<Fix> fixes;
};

// The zone is set up once, on the first call, and shared by all later ones. It is a fixed UTC+8,
// so the expected UTC times are the local ones less 8 hours.
TrackPoint ToPoint(const Fix& f) {
  static const TimeZone zone = [] {
    TimeZone z;
    std::string error;
    z.OpenRule("CST-8", error);  // Asia/Shanghai, which has kept +8
    return z;
  }();
  TrackPoint p;
  p.record.lat = f.lat;
  p.record.lng = f.lng;
  p.record.speed = f.speed;
  // The same for every point, so the expected texts can repeat them: mileage 123456789 appears as
  // 123456.789 and fuel 4550 as 45.50.
  p.record.mileage = 123456789;
  p.record.fuel = 4550;
  p.record.parkingTime = 300;
  const UtcResult utc = zone.LocalTextToUtc(f.local);
  // A text that is no valid time still gives a point, marked as having no time; PointsWithoutTime
  // builds on this.
  p.hasTime = utc.ok;
  p.utcSeconds = utc.utcSeconds;
  p.newSegment = f.newSegment;
  return p;
}

// A new, empty file at path for a writer to write into.
xplat::File NewFile(const std::string& path) {
  std::string reason;
  xplat::File file = xplat::File::CreateForWriting(path, &reason);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // the file.
  EXPECT_TRUE(file.IsOpen()) << path << ": " << reason;
  return file;
}

// Writes the devices into a file of the format and returns its bytes.
std::string Write(MapFormat format, const std::vector<Device>& devices,
                  const MapWriterOptions& options = {}) {
  // The folder is local to the call, so the bytes are read before it goes out of scope.
  TempDir dir;
  const std::string path = dir.file("out");
  xplat::File file = NewFile(path);
  auto writer = CMapTrackWriter::Create(format, options);
  EXPECT_TRUE(writer->AttachFile(file, path)) << writer->Error();
  for (const Device& d : devices) {
    EXPECT_TRUE(writer->BeginDevice(d.devIdno));
    for (const Fix& f : d.fixes) EXPECT_TRUE(writer->AddPoint(ToPoint(f)));
    EXPECT_TRUE(writer->EndDevice());
  }
  EXPECT_TRUE(writer->Finish()) << writer->Error();
  std::string reason;
  // Closed before reading, so that what is compared is the complete file.
  EXPECT_TRUE(file.Close(&reason)) << reason;
  return ReadFileBytes(path);
}

// A writer of the format writing into file (at path) with device A1 begun;
// null, with the failure recorded, when either step fails.
std::unique_ptr<CMapTrackWriter> WriterOnA1(MapFormat format, xplat::File& file,
                                            const std::string& path,
                                            const MapWriterOptions& options = {}) {
  // The writer goes on writing through the caller's file object, so that object has to outlive it;
  // the tests declare the file before the writer for this reason.
  auto writer = CMapTrackWriter::Create(format, options);
  if (writer->AttachFile(file, path) && writer->BeginDevice("A1")) return writer;
  ADD_FAILURE() << "cannot write " << path << " and begin A1: " << writer->Error();
  return nullptr;
}

// Two fixes, a gap, one lone fix, a gap, two fixes.
const Device kA1 = {"A1",
                    {{"2020-02-25 07:15:32", 22543210, 114057912, 655, false},
                     {"2020-02-25 07:16:02", 22544210, 114056912, 0, false},
                     {"2020-02-25 09:00:00", -1, -5, 1, true},
                     {"2020-02-25 11:00:00", 22546210, 114054912, 16383, true},
                     {"2020-02-25 11:00:30", 22547210, 114053912, 36, false}}};
// A device without fixes, to show that each format still names it.
const Device kEmpty = {"C3", {}};

TEST(MapFormatTest, NamesAndExtensions) {
  const struct {
    MapFormat format;
    const char* name;
    const char* extension;
  } cases[] = {{MapFormat::kGpx, "gpx", ".gpx"},
               {MapFormat::kGeoJson, "geojson", ".geojson"},
               {MapFormat::kKml, "kml", ".kml"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MapFormatName(c.format), c.name);
    EXPECT_EQ(MapFormatExtension(c.format), c.extension);
    // Starts as kKml, so the first two rows show that ParseMapFormat really sets its result.
    MapFormat parsed = MapFormat::kKml;
    ASSERT_TRUE(ParseMapFormat(c.name, parsed));
    EXPECT_EQ(parsed, c.format);
  }
  MapFormat parsed;
  // Names match exactly: upper case, a trailing space, an empty text and related formats are
  // refused.
  for (const char* bad : {"", "csv", "GPX", "json", "kmz", "gpx "}) {
    EXPECT_FALSE(ParseMapFormat(bad, parsed)) << bad;
  }
}

TEST(GpxWriterTest, WholeFile) {
  // What stands before and after the speed is equal for all points, because ToPoint gives them the
  // same mileage, fuel and parking time. In the text below just the position, the time and the
  // speed change.
  const std::string pt = "<extensions><gpxtpx:TrackPointExtension><gpxtpx:speed>";
  const std::string tail =
      "</gpxtpx:speed></gpxtpx:TrackPointExtension><tw:mileage>123456.789</tw:mileage>"
      "<tw:fuel>45.50</tw:fuel><tw:parkingTime>300</tw:parkingTime></extensions></trkpt>\n";
  EXPECT_EQ(
      Write(MapFormat::kGpx, {kA1, kEmpty}),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"Tarnwick\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:gpxtpx=\"http://www.garmin.com/xmlschemas/TrackPointExtension/v2\" "
      "xmlns:tw=\"urn:tarnwick:track:1\" xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 "
      "http://www.topografix.com/GPX/1/1/gpx.xsd "
      "http://www.garmin.com/xmlschemas/TrackPointExtension/v2 "
      "https://www8.garmin.com/xmlschemas/TrackPointExtensionv2.xsd\">\n"
      "<trk><name>A1</name>\n"
      "<trkseg>\n"
      // Full precision; UTC (Shanghai is 8 hours ahead); 65.5 km/h is 18.194 m/s.
      "<trkpt lat=\"22.543210\" lon=\"114.057912\"><time>2020-02-24T23:15:32Z</time>" +
          pt + "18.194" + tail +
          "<trkpt lat=\"22.544210\" lon=\"114.056912\"><time>2020-02-24T23:16:02Z</time>" + pt +
          "0.000" + tail +
          "</trkseg>\n"
          "<trkseg>\n"
          "<trkpt lat=\"-0.000001\" lon=\"-0.000005\"><time>2020-02-25T01:00:00Z</time>" +
          pt + "0.028" + tail +
          "</trkseg>\n"
          "<trkseg>\n"
          // 1638.3 km/h is 455.083 m/s; 3.6 km/h exactly 1.
          "<trkpt lat=\"22.546210\" lon=\"114.054912\"><time>2020-02-25T03:00:00Z</time>" +
          pt + "455.083" + tail +
          "<trkpt lat=\"22.547210\" lon=\"114.053912\"><time>2020-02-25T03:00:30Z</time>" + pt +
          "1.000" + tail +
          "</trkseg>\n"
          "</trk>\n"
          "<trk><name>C3</name>\n"
          "</trk>\n"
          "</gpx>\n");
}

TEST(GeoJsonWriterTest, ArraysShareTheShapeOfTheLines) {
  // Part of the check is on the raw text, since parsing would hide the number of decimals:
  // 22.543210 and 22.54321 are the same JSON number.
  const std::string text = Write(MapFormat::kGeoJson, {kA1, kEmpty});
  // Exactly six decimals, as stored.
  EXPECT_NE(text.find("[[[114.057912,22.543210],[114.056912,22.544210]],"), std::string::npos);
  // The lone fix at -1, -5 is doubled, with longitude first and the zeros after the decimal point
  // kept.
  EXPECT_NE(text.find("[[-0.000005,-0.000001],[-0.000005,-0.000001]]"), std::string::npos);
  const nlohmann::json doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["type"], "FeatureCollection");
  ASSERT_EQ(doc["features"].size(), 2u);

  const nlohmann::json& a1 = doc["features"][0];
  EXPECT_EQ(a1["type"], "Feature");
  EXPECT_EQ(a1["properties"]["devIDNO"], "A1");
  EXPECT_EQ(a1["geometry"]["type"], "MultiLineString");
  const nlohmann::json& lines = a1["geometry"]["coordinates"];
  const nlohmann::json& props = a1["properties"]["coordinateProperties"];
  // A line needs two positions: the lone fix is there twice.
  const std::vector<std::size_t> shape = {2, 2, 2};
  // kA1 has segments of 2, 1 and 2 fixes; doubling the lone one makes 2, 2 and 2.
  ASSERT_EQ(lines.size(), shape.size());
  for (const char* name : {"times", "speed", "mileage", "fuel"}) {
    SCOPED_TRACE(name);
    // Every property array is nested like the lines, so the same [s][k] finds a position and its
    // values. Were the lone fix doubled in the lines alone, segment 1 would not match.
    ASSERT_EQ(props[name].size(), shape.size());
    for (std::size_t s = 0; s < shape.size(); ++s) {
      EXPECT_EQ(lines[s].size(), shape[s]);
      EXPECT_EQ(props[name][s].size(), shape[s]);
    }
  }
  EXPECT_EQ(lines[0][0], nlohmann::json::parse("[114.057912,22.54321]"));
  EXPECT_EQ(props["times"][0][0], "2020-02-24T23:15:32Z");
  // The second entry of the doubled fix repeats the time of the first: 09:00:00 in Shanghai is
  // 01:00:00 UTC.
  EXPECT_EQ(props["times"][1][1], "2020-02-25T01:00:00Z");
  EXPECT_EQ(props["times"][2][1], "2020-02-25T03:00:30Z");
  // Speed in the stored km/h here, mileage and fuel as the CSV has them.
  EXPECT_DOUBLE_EQ(props["speed"][0][0].get<double>(), 65.5);
  // 16383 tenths come out as 1638.3 km/h, while GPX converts the same value to 455.083 m/s.
  EXPECT_DOUBLE_EQ(props["speed"][2][0].get<double>(), 1638.3);
  EXPECT_DOUBLE_EQ(props["mileage"][0][0].get<double>(), 123456.789);
  EXPECT_DOUBLE_EQ(props["fuel"][0][0].get<double>(), 45.5);

  const nlohmann::json& c3 = doc["features"][1];
  EXPECT_EQ(c3["properties"]["devIDNO"], "C3");
  // Without fixes the arrays are there but empty, so a reader finds the same keys for each device.
  EXPECT_TRUE(c3["geometry"]["coordinates"].empty());
  EXPECT_TRUE(c3["properties"]["coordinateProperties"]["times"].empty());
}

TEST(KmlWriterTest, PlacemarkWithTrackAndLines) {
  const std::string text = Write(MapFormat::kKml, {kA1, kEmpty});
  const std::string placemark = text.substr(text.find("<Placemark><name>A1</name>"));
  // Cuts out A1's Placemark with its closing tag, whose length is 12. In each track all times come
  // first, then all positions, then one array per value, so the writer cannot finish a track's
  // text fix by fix.
  EXPECT_EQ(placemark.substr(0, placemark.find("</Placemark>") + 12),
            "<Placemark><name>A1</name><MultiGeometry>\n"
            "<gx:MultiTrack><gx:interpolate>0</gx:interpolate>\n"
            "<gx:Track>\n"
            "<when>2020-02-24T23:15:32Z</when>\n"
            "<when>2020-02-24T23:16:02Z</when>\n"
            "<gx:coord>114.057912 22.543210</gx:coord>\n"
            "<gx:coord>114.056912 22.544210</gx:coord>\n"
            "<ExtendedData><SchemaData schemaUrl=\"#trackData\">\n"
            "<gx:SimpleArrayData name=\"speed\"><gx:value>65.5</gx:value><gx:value>0.0</gx:value>"
            "</gx:SimpleArrayData>\n"
            "<gx:SimpleArrayData name=\"mileage\"><gx:value>123456.789</gx:value>"
            "<gx:value>123456.789</gx:value></gx:SimpleArrayData>\n"
            "<gx:SimpleArrayData name=\"fuel\"><gx:value>45.50</gx:value><gx:value>45.50</gx:value>"
            "</gx:SimpleArrayData></SchemaData></ExtendedData>\n"
            "</gx:Track>\n"
            // A track of one fix is fine; only the line needs two positions.
            "<gx:Track>\n"
            "<when>2020-02-25T01:00:00Z</when>\n"
            "<gx:coord>-0.000005 -0.000001</gx:coord>\n"
            "<ExtendedData><SchemaData schemaUrl=\"#trackData\">\n"
            "<gx:SimpleArrayData name=\"speed\"><gx:value>0.1</gx:value></gx:SimpleArrayData>\n"
            "<gx:SimpleArrayData name=\"mileage\"><gx:value>123456.789</gx:value>"
            "</gx:SimpleArrayData>\n"
            "<gx:SimpleArrayData name=\"fuel\"><gx:value>45.50</gx:value></gx:SimpleArrayData>"
            "</SchemaData></ExtendedData>\n"
            "</gx:Track>\n"
            "<gx:Track>\n"
            "<when>2020-02-25T03:00:00Z</when>\n"
            "<when>2020-02-25T03:00:30Z</when>\n"
            "<gx:coord>114.054912 22.546210</gx:coord>\n"
            "<gx:coord>114.053912 22.547210</gx:coord>\n"
            "<ExtendedData><SchemaData schemaUrl=\"#trackData\">\n"
            "<gx:SimpleArrayData name=\"speed\"><gx:value>1638.3</gx:value><gx:value>3.6</gx:value>"
            "</gx:SimpleArrayData>\n"
            "<gx:SimpleArrayData name=\"mileage\"><gx:value>123456.789</gx:value>"
            "<gx:value>123456.789</gx:value></gx:SimpleArrayData>\n"
            "<gx:SimpleArrayData name=\"fuel\"><gx:value>45.50</gx:value><gx:value>45.50</gx:value>"
            "</gx:SimpleArrayData></SchemaData></ExtendedData>\n"
            "</gx:Track>\n"
            "</gx:MultiTrack>\n"
            "<MultiGeometry>\n"
            "<LineString><coordinates>114.057912,22.543210 114.056912,22.544210</coordinates>"
            "</LineString>\n"
            "<LineString><coordinates>-0.000005,-0.000001 -0.000005,-0.000001</coordinates>"
            "</LineString>\n"
            "<LineString><coordinates>114.054912,22.546210 114.053912,22.547210</coordinates>"
            "</LineString>\n"
            "</MultiGeometry>\n"
            "</MultiGeometry></Placemark>");
  // A device without fixes is a Placemark without geometry.
  EXPECT_NE(text.find("<Placemark><name>C3</name></Placemark>\n</Document></kml>\n"),
            std::string::npos);
  // "<Schema" also matches "<SchemaData", so equal positions mean that the definition of trackData
  // comes ahead of the first data that refers to it.
  EXPECT_EQ(text.find("<Schema id=\"trackData\" name=\"trackData\">"), text.find("<Schema"));
}

TEST(MapTrackWriterTest, DeviceNumbersOfAnyBytes) {
  // Mixes markup characters, a control character, a byte that is never valid in UTF-8, and a tab.
  const std::string devIdno = "B<&\"'\x01\xff\t>";
  const Device device = {devIdno, {{"2020-02-25 07:15:32", 1, 2, 3, false}}};
  // XML 1.0 has no way to write the character 0x01, so it becomes U+FFFD just like the invalid
  // byte 0xFF. The tab is kept as a character reference, and the apostrophe needs no escape in
  // element text.
  const std::string xmlName = "B&lt;&amp;&quot;'\xEF\xBF\xBD\xEF\xBF\xBD&#9;&gt;";
  EXPECT_NE(Write(MapFormat::kGpx, {device}).find("<name>" + xmlName + "</name>"),
            std::string::npos);
  EXPECT_NE(Write(MapFormat::kKml, {device}).find("<name>" + xmlName + "</name>"),
            std::string::npos);
  // JSON can carry control characters; invalid UTF-8 becomes U+FFFD.
  const nlohmann::json doc = nlohmann::json::parse(Write(MapFormat::kGeoJson, {device}));
  EXPECT_EQ(doc["features"][0]["properties"]["devIDNO"], "B<&\"'\x01\xEF\xBF\xBD\t>");
}

// The limits themselves are valid: latitude 90000000 and longitude 180000000 are written, while
// 90000001 and -180000001 are left out. The left-out fix at 08:00:00 asked for a new segment, and
// that request has to pass to the next fix written, the one at 08:01:00.
TEST(MapTrackWriterTest, PointsOutOfRangeAreLeftOutAndTheirSegmentKept) {
  for (MapFormat format : kFormats) {
    SCOPED_TRACE(std::string(MapFormatName(format)));
    TempDir dir;
    xplat::File file = NewFile(dir.file("out"));
    auto writer = WriterOnA1(format, file, dir.file("out"));
    ASSERT_NE(writer, nullptr);
    // The second fix would start a segment but has no position on Earth; the
    // third starts it instead.
    const Fix fixes[] = {{"2020-02-25 07:00:00", 10000000, 20000000, 0, false},
                         {"2020-02-25 07:00:30", 10000000, 20000000, 0, false},
                         {"2020-02-25 08:00:00", 90000001, 20000000, 0, true},
                         {"2020-02-25 08:00:30", 10000000, -180000001, 0, false},
                         {"2020-02-25 08:01:00", -90000000, 180000000, 0, false},
                         {"2020-02-25 08:01:30", 90000000, -180000000, 0, false}};
    for (const Fix& f : fixes) ASSERT_TRUE(writer->AddPoint(ToPoint(f)));
    // No EndDevice before it: Finish also ends the device still open.
    ASSERT_TRUE(writer->Finish());
    // Six fixes go in and AddPoint accepts them all; the two out of range show up just in the
    // second counter.
    EXPECT_EQ(writer->PointsWritten(), 4u);
    EXPECT_EQ(writer->PointsOutOfRange(), 2u);
    // The file is still open here, so Finish must already have handed its bytes on for this read
    // to see them.
    const std::string text = ReadFileBytes(dir.file("out"));
    // Rules out the bad values being written as they came; the second search finds the negative
    // longitude too, since the sign stands before the digits.
    EXPECT_EQ(text.find("90.000001"), std::string::npos);
    EXPECT_EQ(text.find("180.000001"), std::string::npos);
    if (format == MapFormat::kGpx) {
      // One segment closes and the next opens straight with the fix at 08:01:00, so the left-out
      // fixes leave no empty segment behind.
      EXPECT_NE(text.find("</trkseg>\n<trkseg>\n<trkpt lat=\"-90.000000\""), std::string::npos);
      // The schema's longitudes stop short of 180: the same meridian as -180.
      EXPECT_NE(text.find("lon=\"-180.000000\"><time>2020-02-25T00:01:00Z"), std::string::npos);
    } else if (format == MapFormat::kGeoJson) {
      // The positions at 180 and -180 keep their signs here, and the first two fixes remain a line
      // of their own.
      EXPECT_NE(text.find("\"coordinates\":[[[20.000000,10.000000],[20.000000,10.000000]],"
                          "[[180.000000,-90.000000],[-180.000000,90.000000]]]"),
                std::string::npos);
    } else {
      // KML keeps 180 as well, and the second line starts with the first valid fix after the
      // left-out ones.
      EXPECT_NE(text.find("<coordinates>180.000000,-90.000000 -180.000000,90.000000<"),
                std::string::npos);
    }
  }
}

TEST(MapTrackWriterTest, PointsWithoutTime) {
  const Device device = {"A1",
                         {{"2020-02-25 07:15:32", 1, 2, 3, false},
                          {"damaged text", 4, 5, 6, false},
                          {"2020-02-30 07:15:32", 7, 8, 9, false}}};
  // GPX leaves the time element out, so the extensions follow the position directly. The second
  // text is no time at all and the third names a day February does not have; both fixes keep their
  // positions.
  const std::string gpx = Write(MapFormat::kGpx, {device});
  EXPECT_NE(gpx.find("<trkpt lat=\"0.000004\" lon=\"0.000005\"><extensions>"), std::string::npos);
  const nlohmann::json geo = nlohmann::json::parse(Write(MapFormat::kGeoJson, {device}));
  // A null holds the place of a missing time, so times still line up with the coordinates.
  EXPECT_EQ(geo["features"][0]["properties"]["coordinateProperties"]["times"],
            nlohmann::json::parse("[[\"2020-02-24T23:15:32Z\",null,null]]"));
  const std::string kml = Write(MapFormat::kKml, {device});
  // An empty when element does the same for KML, where times and positions are matched by their
  // order within the track.
  EXPECT_NE(kml.find("<when>2020-02-24T23:15:32Z</when>\n<when/>\n<when/>\n<gx:coord>"),
            std::string::npos);
}

// A track long enough to go through the spool file several times over.
Device LongTrack(int count, int segmentLength) {
  // Keeps the texts alive after the return, because each Fix just points at its text. The next
  // call clears them, so the fixes of an earlier track must not be used after it.
  static std::vector<std::string> times;
  times.clear();
  for (int i = 0; i < count; ++i) {
    char text[32];
    // One fix per second from 2020-02-01 00:00:00 local time: i = 28000 gives 07:46:40.
    std::snprintf(text, sizeof text, "2020-02-%02d %02d:%02d:%02d", 1 + i / 86400, i / 3600 % 24,
                  i / 60 % 60, i % 60);
    times.emplace_back(text);
  }
  Device d{"LONG", {}};
  for (int i = 0; i < count; ++i) {
    // The pointers are taken in a second loop, when times has stopped growing, since growth could
    // move the strings. Latitude i and longitude -i make each fix recognisable by its position,
    // and a segment starts at 0, segmentLength, twice that and so on.
    d.fixes.push_back({times[static_cast<std::size_t>(i)].c_str(), i, -i,
                       static_cast<std::uint32_t>(i % 16384), i % segmentLength == 0});
  }
  return d;
}

TEST(MapTrackWriterTest, LongTracksComeBackWholeAndInOrder) {
  const int count = 30000;
  // 30000 fixes make four segments of 7000 and a last one of 2000, five in all.
  const int segmentLength = 7000;
  const Device track = LongTrack(count, segmentLength);
  {
    SCOPED_TRACE("geojson");
    const nlohmann::json doc = nlohmann::json::parse(Write(MapFormat::kGeoJson, {track}));
    const nlohmann::json& lines = doc["features"][0]["geometry"]["coordinates"];
    const nlohmann::json& times = doc["features"][0]["properties"]["coordinateProperties"]["times"];
    ASSERT_EQ(lines.size(), 5u);
    // Runs on across the segments, so a fix lost, repeated or out of place shifts all positions
    // after it.
    int i = 0;
    for (std::size_t s = 0; s < lines.size(); ++s) {
      ASSERT_EQ(times[s].size(), lines[s].size());
      for (std::size_t k = 0; k < lines[s].size(); ++k, ++i) {
        // Neighbouring fixes are a millionth apart, so a tolerance of a thousandth of that cannot
        // take one for another.
        ASSERT_NEAR(lines[s][k][1].get<double>(), i / 1e6, 1e-9) << i;
        ASSERT_NEAR(lines[s][k][0].get<double>(), -i / 1e6, 1e-9) << i;
      }
    }
    // Together with the checks above: as many positions as fixes, and no lone fix doubled.
    EXPECT_EQ(i, count);
    EXPECT_EQ(times[4].back(), "2020-02-01T00:19:59Z");  // 08:19:59 in Shanghai
  }
  {
    SCOPED_TRACE("kml");
    const std::string kml = Write(MapFormat::kKml, {track});
    std::size_t tracks = 0;
    std::size_t coords = 0;
    std::size_t values = 0;
    // find moves at to the next match and the increment steps past its first character, so each
    // occurrence counts once.
    for (std::size_t at = 0; (at = kml.find("<gx:Track>", at)) != std::string::npos; ++at) ++tracks;
    for (std::size_t at = 0; (at = kml.find("<gx:coord>", at)) != std::string::npos; ++at) ++coords;
    for (std::size_t at = 0; (at = kml.find("<gx:value>", at)) != std::string::npos; ++at) ++values;
    EXPECT_EQ(tracks, 5u);
    EXPECT_EQ(coords, static_cast<std::size_t>(count));
    // Each fix has three values, speed, mileage and fuel, which makes 90000.
    EXPECT_EQ(values, 3u * count);
    // The last track starts where the fifth segment starts.
    const std::size_t last = kml.rfind("<gx:Track>\n<when>");
    // Skips the 17 characters searched for and takes the 20 of the time. 28000 seconds are
    // 07:46:40 in Shanghai, which is still the evening before in UTC.
    EXPECT_EQ(kml.substr(last + 17, 20), "2020-01-31T23:46:40Z");  // fix 28000
  }
}

TEST(MapTrackWriterTest, SpoolFolderThatCannotBeUsedFailsTheFile) {
  TempDir dir;
  MapWriterOptions options;
  // A folder that was not created, so no spool file can be made in it.
  options.spoolFolder = dir.file("missing");
  const Device track = LongTrack(1000, 1000);
  for (MapFormat format : {MapFormat::kGeoJson, MapFormat::kKml}) {
    SCOPED_TRACE(std::string(MapFormatName(format)));
    xplat::File file = NewFile(dir.file("out"));
    auto writer = WriterOnA1(format, file, dir.file("out"), options);
    ASSERT_NE(writer, nullptr);
    bool ok = true;
    // AddPoint stands first so that it is called for every fix, even after a failure. The test
    // asks that some call fails, not which one, as that depends on when the writer turns to its
    // spool file.
    for (const Fix& f : track.fixes) ok = writer->AddPoint(ToPoint(f)) && ok;
    EXPECT_FALSE(ok);
    // Finish must not report success for a track whose points were lost on the way.
    EXPECT_FALSE(writer->Finish());
    EXPECT_TRUE(writer->Failed());
    // The message has to name the folder, because that is what the user can put right.
    EXPECT_NE(writer->Error().find(options.spoolFolder), std::string::npos) << writer->Error();
  }
}

TEST(MapTrackWriterTest, CallsOutOfOrderAreRefused) {
  for (MapFormat format : kFormats) {
    SCOPED_TRACE(std::string(MapFormatName(format)));
    TempDir dir;
    {
      // No AttachFile before BeginDevice, so there is nothing to write to; the refusal also leaves
      // a message.
      auto writer = CMapTrackWriter::Create(format);
      EXPECT_FALSE(writer->BeginDevice("A1"));  // not open
      EXPECT_FALSE(writer->Error().empty());
    }
    {
      xplat::File file = NewFile(dir.file("a"));
      auto writer = CMapTrackWriter::Create(format);
      ASSERT_TRUE(writer->AttachFile(file, dir.file("a")));
      EXPECT_FALSE(writer->AddPoint(ToPoint(kA1.fixes[0])));  // outside a device
      // A failed writer stays failed.
      EXPECT_FALSE(writer->BeginDevice("A1"));
      // Both calls come in a permitted order here and are refused just because of the earlier
      // failure, so a caller may check the result late.
      EXPECT_FALSE(writer->Finish());
    }
    {
      xplat::File file = NewFile(dir.file("b"));
      auto writer = CMapTrackWriter::Create(format);
      ASSERT_TRUE(writer->AttachFile(file, dir.file("b")));
      ASSERT_TRUE(writer->BeginDevice("A1"));
      // Devices do not nest: EndDevice has to come before the next BeginDevice.
      EXPECT_FALSE(writer->BeginDevice("B2"));  // A1 still open
    }
    {
      xplat::File file = NewFile(dir.file("c"));
      auto writer = CMapTrackWriter::Create(format);
      ASSERT_TRUE(writer->AttachFile(file, dir.file("c")));
      // There is no device to end, even though the file is attached.
      EXPECT_FALSE(writer->EndDevice());
    }
    {
      // Stops go ahead of every track (GPX wants its waypoints first).
      xplat::File file = NewFile(dir.file("d"));
      auto writer = CMapTrackWriter::Create(format);
      ASSERT_TRUE(writer->AttachFile(file, dir.file("d")));
      ASSERT_TRUE(writer->AddStop("A1", MapFileStop{}));
      ASSERT_TRUE(writer->BeginDevice("A1"));
      ASSERT_TRUE(writer->EndDevice());
      // Ending the device does not reopen the way for stops: once a track has begun, they are
      // refused until the end of the file.
      EXPECT_FALSE(writer->AddStop("A1", MapFileStop{}));
      EXPECT_EQ(writer->Error(), "a stop came after the tracks");
    }
  }
}

// A stop in each format: where it is, when, for how long; a stop whose
// times could not be converted has none.
TEST(MapTrackWriterTest, StopsOfEachFormat) {
  MapFileStop stop;
  stop.number = 2;
  stop.lat = 22543210;
  stop.lng = -5;
  stop.hasTime = true;
  stop.startUtc = 1582614932;  // 2020-02-25T07:15:32Z
  // 600 seconds after the start, so 07:25:32, in line with durationSeconds.
  stop.endUtc = 1582615532;
  stop.durationSeconds = 600;
  MapFileStop untimed = stop;
  // The start and end values stay set, so the expected texts show that hasTime alone decides
  // whether they are written.
  untimed.hasTime = false;
  struct Case {
    MapFormat format;
    const MapFileStop& stop;
    // A piece to be found in the file, not the whole of it. The ampersand in the device number has
    // to come out escaped in the two XML formats and plain in JSON.
    std::string expected;
  };
  const Case cases[] = {
      {MapFormat::kGpx, stop,
       "<wpt lat=\"22.543210\" lon=\"-0.000005\"><time>2020-02-25T07:15:32Z</time>"
       "<name>Stop 2</name><desc>A&amp;1, 600 s</desc><type>stop</type></wpt>\n"},
      {MapFormat::kGpx, untimed,
       "<wpt lat=\"22.543210\" lon=\"-0.000005\"><name>Stop 2</name><desc>A&amp;1, 600 s</desc>"
       "<type>stop</type></wpt>\n"},
      {MapFormat::kGeoJson, stop,
       "{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[-0.000005,"
       "22.543210]},\"properties\":{\"devIDNO\":\"A&1\",\"kind\":\"stop\",\"name\":\"Stop 2\","
       "\"start\":\"2020-02-25T07:15:32Z\",\"end\":\"2020-02-25T07:25:32Z\","
       "\"durationSeconds\":600}}"},
      {MapFormat::kGeoJson, untimed, "\"start\":null,\"end\":null,\"durationSeconds\":600}}"},
      {MapFormat::kKml, stop,
       "<Placemark><name>Stop 2</name><description>A&amp;1, 600 s</description><TimeSpan>"
       "<begin>2020-02-25T07:15:32Z</begin><end>2020-02-25T07:25:32Z</end></TimeSpan><Point>"
       "<coordinates>-0.000005,22.543210</coordinates></Point></Placemark>\n"},
      {MapFormat::kKml, untimed,
       "<Placemark><name>Stop 2</name><description>A&amp;1, 600 s</description><Point>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(MapFormatName(c.format)) + (c.stop.hasTime ? "" : " untimed"));
    TempDir dir;
    const std::string path = dir.file("out");
    xplat::File file = NewFile(path);
    auto writer = CMapTrackWriter::Create(c.format);
    ASSERT_TRUE(writer->AttachFile(file, path));
    // A stop brings its own device number and needs no BeginDevice, and a file with stops and no
    // tracks can be finished.
    ASSERT_TRUE(writer->AddStop("A&1", c.stop));
    ASSERT_TRUE(writer->Finish()) << writer->Error();
    ASSERT_TRUE(file.Close(nullptr));
    const std::string bytes = ReadFileBytes(path);
    EXPECT_NE(bytes.find(c.expected), std::string::npos) << bytes;
  }
}

TEST(MapTrackWriterTest, FinishEndsAnOpenDevice) {
  for (MapFormat format : kFormats) {
    SCOPED_TRACE(std::string(MapFormatName(format)));
    TempDir dir;
    xplat::File file = NewFile(dir.file("out"));
    auto writer = WriterOnA1(format, file, dir.file("out"));
    ASSERT_NE(writer, nullptr);
    for (const Fix& f : kA1.fixes) ASSERT_TRUE(writer->AddPoint(ToPoint(f)));
    ASSERT_TRUE(writer->Finish());
    // Write calls EndDevice itself, so equal bytes show that Finish does the same work for a
    // device left open.
    EXPECT_EQ(ReadFileBytes(dir.file("out")), Write(format, {kA1}));
    EXPECT_FALSE(writer->Finish());  // once only
  }
}

// The replacement file a run writes a map file into is held by one handle
// (Windows lets no second one write to it): the writer writes through it and
// leaves flushing and closing it to the caller.
TEST(MapTrackWriterTest, FileOfTheCallerGetsTheSameBytesAndStaysOpen) {
  TempDir dir;
  for (MapFormat format : kFormats) {
    SCOPED_TRACE(std::string(MapFormatName(format)));
    const std::string path = dir.file("held" + std::string(MapFormatExtension(format)));
    std::string tempPath, reason;
    xplat::RunMark mark;
    ASSERT_TRUE(mark.Take(dir.folder(), &reason)) << reason;
    // The file opened is the one at tempPath, under which the bytes are read and later removed;
    // this test never puts it in place of path.
    xplat::File file = xplat::CreateReplacementFile(path, mark, &tempPath, &reason);
    ASSERT_TRUE(file.IsOpen()) << reason;
    auto writer = CMapTrackWriter::Create(format);
    ASSERT_TRUE(writer->AttachFile(file, tempPath));
    ASSERT_TRUE(writer->BeginDevice(kA1.devIdno));
    for (const Fix& f : kA1.fixes) ASSERT_TRUE(writer->AddPoint(ToPoint(f)));
    ASSERT_TRUE(writer->Finish());
    // Writing through the same handle works just if the writer left it open. The text must land
    // right behind the writer's last byte, so nothing may still be held back at this point.
    EXPECT_EQ(file.Write("after", 5, &reason), 5u) << reason;
    EXPECT_TRUE(file.FlushToDisk(&reason)) << reason;
    ASSERT_TRUE(file.Close(&reason)) << reason;
    EXPECT_EQ(ReadFileBytes(tempPath), Write(format, {kA1}) + "after");
    // Nothing renames the temporary file here, so it is removed by hand before the next format's
    // turn.
    xplat::RemoveFile(tempPath);
  }
}

TEST(MapTrackWriterTest, FilesThatCannotBeWrittenFail) {
  TempDir dir;
  for (MapFormat format : kFormats) {
    SCOPED_TRACE(std::string(MapFormatName(format)));
    {
      // A File that was never opened: AttachFile refuses it, and Finish then fails as well.
      xplat::File none;
      auto writer = CMapTrackWriter::Create(format);
      EXPECT_FALSE(writer->AttachFile(none, dir.file("out")));
      EXPECT_EQ(writer->Error(), "no file to write to");
      EXPECT_FALSE(writer->Finish());
    }
    {
      // A full disk shows at the latest when the file is finished: with
      // the OS's reason, for the caller to name the file.
      xplat::File full = NewFile("/dev/full");
      // On Linux every write to /dev/full fails with ENOSPC.
      auto writer = CMapTrackWriter::Create(format);
      bool ok = writer->AttachFile(full, "/dev/full") && writer->BeginDevice("A1");
      // The temporary Device lives as long as the loop, because the range is bound to one of its
      // members. After the first failure ok stays false and no further points are added.
      for (const Fix& f : LongTrack(20000, 20000).fixes) ok = ok && writer->AddPoint(ToPoint(f));
      ok = ok && writer->EndDevice();
      // Passes whether an earlier call failed or Finish did, since buffering decides when the full
      // disk is noticed.
      EXPECT_FALSE(ok && writer->Finish());
      EXPECT_TRUE(writer->Failed());
      EXPECT_EQ(writer->Error(), "cannot write: " + std::string(std::strerror(ENOSPC)));
    }
    {
      xplat::File full = NewFile("/dev/full");
      auto writer = WriterOnA1(format, full, "/dev/full");
      ASSERT_NE(writer, nullptr);
      // So little was written that attaching and beginning A1 still succeed; the failure has to
      // come out of Finish, or the loss would go unseen.
      EXPECT_FALSE(writer->Finish());
      EXPECT_EQ(writer->Error(), "cannot write: " + std::string(std::strerror(ENOSPC)));
    }
  }
}

}  // namespace
