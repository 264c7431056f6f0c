/*
 * Turns devices' track points, stops and places into GPX, GeoJSON or KML text and hands it to an
 * already open file in chunks. The base writer checks the call order, drops positions outside the
 * valid range, decides where segments start and keeps the first error; a derived writer per format
 * supplies the markup. Calls run in this order: attach the file, add stops and places, then begin,
 * fill and end each device, then finish. GPX text is produced point by point, while GeoJSON and
 * KML spool a device's points and read them back once per array when the device ends. All of them
 * append to one shared buffer, which is written out when it grows large and again at the finish.
 */
#include "formats/maptrack.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <utility>

#include "formats/numformat.h"
#include "formats/xmlwriter.h"
#include "xlib/platform.h"
#include "zones/timezone.h"

namespace {

// Text is handed to the file in chunks of about this size.
constexpr std::size_t kFlushThreshold = 256 * 1024;

// Positions are integers in millionths of a degree, so 90000000 prints with six decimals as
// 90.000000.
constexpr std::int32_t kMaxLat = 90000000;
constexpr std::int32_t kMaxLng = 180000000;

// Both limits are inclusive, so the poles and both signs of 180 degrees pass. Only track points go
// through this check; stops and places are written as they are given.
bool InRange(const GpsRecord& r) {
  return r.lat >= -kMaxLat && r.lat <= kMaxLat && r.lng >= -kMaxLng && r.lng <= kMaxLng;
}

// Small fixed-size texts of one value.
struct Number {
  // The length is kept in size, so the text must be read through view() and not as a C string.
  char text[kFixedNumberMax];
  std::size_t size;
  std::string_view view() const { return {text, size}; }
};
// The value is an integer already scaled by the number of decimals: 4550 with two decimals gives
// 45.50.
Number Fixed(std::int64_t value, int decimals) {
  Number n;
  n.size = FormatFixed(value, decimals, n.text);
  return n;
}
struct Iso {
  char text[kUtcIsoLength];
  std::string_view view() const { return {text, kUtcIsoLength}; }
};
// The result carries its characters inside itself. A view of a temporary one therefore lasts only
// to the end of the full expression, which is enough for the append and element calls here.
Iso UtcText(std::int64_t utcSeconds) {
  Iso t;
  FormatUtcIso(utcSeconds, t.text);
  return t;
}

// Speed in m/s to the thousandth, from tenths of km/h: tenths / 36 m/s, rounded
// half up in integers. A thousandth of a m/s is finer than the stored step
// (0.028 m/s), so the stored value can always be recovered.
Number SpeedMetresPerSecond(std::uint32_t tenthsKmh) {
  // Adding 18, half the divisor, does the rounding. For 50.0 km/h the input is 500: (500000 + 18)
  // / 36 is 13889, printed as 13.889.
  return Fixed((static_cast<std::int64_t>(tenthsKmh) * 1000 + 18) / 36, 3);
}

// "A1, 600 s": what a stop's description says.
const char* StopKindText(const MapFileStop& stop) {
  // The lower-case word serves as the GPX type and the GeoJSON kind, and StopName builds its label
  // from it. A value outside the three kinds also ends up as "stop".
  switch (stop.kind) {
    case MapFileStop::kRefuel:
      return "refuel";
    case MapFileStop::kDrain:
      return "drain";
    case MapFileStop::kStop:
      break;
  }
  return "stop";
}

// "Stop 3", "Refuel 1".
std::string StopName(const MapFileStop& stop) {
  // Only the first letter is raised, by its distance from 'a', which works because the words are
  // plain lower-case ASCII: "refuel" with number 1 becomes "Refuel 1".
  const char* kind = StopKindText(stop);
  return std::string(1, static_cast<char>(kind[0] - 'a' + 'A')) + (kind + 1) + " " +
         std::to_string(stop.number);
}

// A plain stop gives "A1, 600 s"; a refuel or drain adds its amount, so 4550 hundredths gives "A1,
// 600 s, 45.50". The device number is not escaped here, so callers must pass the result through an
// escaping element call.
std::string StopDescription(std::string_view devIdno, const MapFileStop& stop) {
  std::string text = std::string(devIdno) + ", " + std::to_string(stop.durationSeconds) + " s";
  if (stop.kind != MapFileStop::kStop) {
    text += ", ";
    text += Fixed(stop.amountHundredths, 2).view();
  }
  return text;
}

std::string PlaceDescription(const MapFilePlace& place) {
  return std::to_string(place.visits) + (place.visits == 1 ? " visit" : " visits");
}

// Gives "out" for "out/a.gpx", "." for a bare file name and "/" for a file in the root, so the
// result is never empty. Only '/' counts as a separator.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ---------------------------------------------------------------------------
// GPX 1.1

constexpr std::string_view kGpxNamespace = "http://www.topografix.com/GPX/1/1";
constexpr std::string_view kTpxNamespace =
    "http://www.garmin.com/xmlschemas/TrackPointExtension/v2";
// Mileage, fuel and parking time have no place in GPX or in the Garmin
// extension; they go into elements of our own namespace.
constexpr std::string_view kOwnNamespace = "urn:tarnwick:track:1";

// Writes each point as it arrives and needs no spool, because GPX keeps all of a point's values
// together. The XML writer works on the base's buffer, which exists by then since a base is
// constructed before the members.
class GpxWriter final : public CMapTrackWriter {
 public:
  explicit GpxWriter(const MapWriterOptions& options)
      : CMapTrackWriter(MapFormat::kGpx, options), xml_(Out()) {}

 private:
  void WriteHead() override {
    xml_.Declaration();
    xml_.Start("gpx");
    xml_.AttributeRaw("version", "1.1");
    xml_.Attribute("creator", Options().creator);
    xml_.AttributeRaw("xmlns", kGpxNamespace);
    xml_.AttributeRaw("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    xml_.AttributeRaw("xmlns:gpxtpx", kTpxNamespace);
    xml_.AttributeRaw("xmlns:tw", kOwnNamespace);
    xml_.AttributeRaw("xsi:schemaLocation",
                      "http://www.topografix.com/GPX/1/1 "
                      "http://www.topografix.com/GPX/1/1/gpx.xsd "
                      "http://www.garmin.com/xmlschemas/TrackPointExtension/v2 "
                      "https://www8.garmin.com/xmlschemas/TrackPointExtensionv2.xsd");
    xml_.Newline();
  }

  // The schema fixes the order of a waypoint's children: time, name, desc, type. Without a known
  // time the time element is left out, and the duration in the description remains.
  void WriteStop(std::string_view devIdno, const MapFileStop& stop) override {
    xml_.Start("wpt");
    xml_.AttributeRaw("lat", Fixed(stop.lat, 6).view());
    xml_.AttributeRaw("lon", Fixed(stop.lng == kMaxLng ? -kMaxLng : stop.lng, 6).view());
    if (stop.hasTime) xml_.ElementRaw("time", UtcText(stop.startUtc).view());
    xml_.Element("name", StopName(stop));
    xml_.Element("desc", StopDescription(devIdno, stop));
    xml_.ElementRaw("type", StopKindText(stop));
    xml_.End();
    xml_.Newline();
  }

  void WritePlace(const MapFilePlace& place) override {
    xml_.Start("wpt");
    xml_.AttributeRaw("lat", Fixed(place.lat, 6).view());
    xml_.AttributeRaw("lon", Fixed(place.lng == kMaxLng ? -kMaxLng : place.lng, 6).view());
    xml_.Element("name", place.name);
    xml_.Element("desc", PlaceDescription(place));
    xml_.ElementRaw("type", "place");
    xml_.End();
    xml_.Newline();
  }

  void WriteDeviceStart(std::string_view devIdno) override {
    xml_.Start("trk");
    xml_.Element("name", devIdno);
    xml_.Newline();
    // The flag may still be set from the previous device, whose last segment WriteDeviceEnd
    // closed. Left set, it would make the first point close an element of the new track instead.
    inSegment_ = false;
  }

  bool WritePoint(const TrackPoint& p) override {
    // The base marks a device's first written point as a new segment, so a trkseg is open before
    // any trkpt is written.
    if (p.newSegment) {
      if (inSegment_) {
        xml_.End();  // trkseg
        xml_.Newline();
      }
      xml_.Start("trkseg");
      xml_.Newline();
      inSegment_ = true;
    }
    xml_.Start("trkpt");
    xml_.AttributeRaw("lat", Fixed(p.record.lat, 6).view());
    // The schema allows longitudes up to but not including 180; -180 is the
    // same meridian.
    xml_.AttributeRaw("lon", Fixed(p.record.lng == kMaxLng ? -kMaxLng : p.record.lng, 6).view());
    if (p.hasTime) xml_.ElementRaw("time", UtcText(p.utcSeconds).view());
    // Extensions must be the last child of a trkpt. Speed goes in the Garmin block in m/s; the
    // other values follow in their stored units.
    xml_.Start("extensions");
    xml_.Start("gpxtpx:TrackPointExtension");
    xml_.ElementRaw("gpxtpx:speed", SpeedMetresPerSecond(p.record.speed).view());
    xml_.End();
    xml_.ElementRaw("tw:mileage", Fixed(p.record.mileage, 3).view());
    xml_.ElementRaw("tw:fuel", Fixed(p.record.fuel, 2).view());
    xml_.ElementRaw("tw:parkingTime", Fixed(p.record.parkingTime, 0).view());
    xml_.End();  // extensions
    xml_.End();  // trkpt
    xml_.Newline();
    return true;
  }

  bool WriteDeviceEnd() override {
    // A device without any written point has no open segment, and its trk then holds only the
    // name.
    if (inSegment_) {
      xml_.End();
      xml_.Newline();
    }
    xml_.End();  // trk
    xml_.Newline();
    return true;
  }

  void WriteTail() override {
    xml_.EndAll();
    xml_.Newline();
  }

  XmlWriter xml_;
  bool inSegment_ = false;
};

// ---------------------------------------------------------------------------
// Shared by GeoJSON and KML: the open device's points, read back per array.

class SpoolingWriter : public CMapTrackWriter {
 protected:
  using CMapTrackWriter::CMapTrackWriter;

  // Nothing reaches the output yet: the points wait in the spool's stream 0 until WriteDeviceEnd
  // reads them, so a failure to write them may show only then.
  bool WritePoint(const TrackPoint& p) override {
    if (!Spool().Append(0, p)) return Fail(Spool().Error());
    return true;
  }

  // Asking for the count does not create the spool, so a device without points costs no temporary
  // file here.
  std::uint64_t Count() const { return spool_ ? spool_->Count(0) : 0; }
  PointSpool::Cursor Points() { return Spool().Begin(0); }
  void ForgetPoints() {
    if (spool_) spool_->Clear();
  }
  // After a pass: false with the spool's read error, if any.
  bool ReadOk() { return !spool_ || !spool_->Failed() || Fail(spool_->Error()); }

  // Writes one value per point from cursor as nested arrays, one per
  // segment: "[a,b],[c,d,e]". A line needs two positions, so a segment of one
  // point repeats it. emit(point) appends one value.
  template <class Emit>
  bool WriteSegmentArrays(std::string_view open, std::string_view separator, std::string_view close,
                          std::string_view between, Emit emit) {
    // Segments of one point a and of two points b and c come out, with GeoJSON's marks, as
    // "[a,a],[b,c]". Since every array of a device takes this path, the repeat happens in all of
    // them and the value arrays stay parallel to the coordinates. Without points nothing is
    // written, which leaves the caller's enclosing array empty.
    PointSpool::Cursor cursor = Points();
    TrackPoint p;
    TrackPoint last;
    std::uint64_t inSegment = 0;
    bool first = true;
    while (cursor.Next(p)) {
      // The very first point also carries the new-segment mark, but there is no array to close
      // before it.
      if (p.newSegment && !first) {
        if (inSegment == 1) {
          Out().append(separator);
          emit(last);
        }
        Out().append(close).append(between);
        inSegment = 0;
      }
      if (inSegment == 0) {
        Out().append(open);
      } else {
        Out().append(separator);
      }
      emit(p);
      last = p;
      ++inSegment;
      first = false;
      if (!FlushIfLarge()) return false;
    }
    if (!first) {
      if (inSegment == 1) {
        Out().append(separator);
        emit(last);
      }
      Out().append(close);
    }
    // The loop ends in the same way on the last point and on a read error, so the spool has to be
    // asked which it was.
    return ReadOk();
  }

 private:
  // Made on first use: its folder is known once the file is open.
  PointSpool& Spool() {
    if (!spool_) spool_ = std::make_unique<PointSpool>(SpoolFolder());
    return *spool_;
  }

  std::unique_ptr<PointSpool> spool_;
};

// ---------------------------------------------------------------------------
// GeoJSON

class GeoJsonWriter final : public SpoolingWriter {
 public:
  explicit GeoJsonWriter(const MapWriterOptions& options)
      : SpoolingWriter(MapFormat::kGeoJson, options) {}

 private:
  void WriteHead() override { Out().append("{\"type\":\"FeatureCollection\",\"features\":[\n"); }

  void WriteDeviceStart(std::string_view devIdno) override {
    // Kept as finished JSON text with its quotes, so WriteFeature appends it without adding any.
    device_ = JsonText(devIdno);
    ForgetPoints();
  }

  // Strings from the store go through the JSON library: invalid UTF-8
  // becomes U+FFFD instead of an exception or a broken file.
  static std::string JsonText(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  void WriteStop(std::string_view devIdno, const MapFileStop& stop) override {
    if (features_++ > 0) Out().append(",\n");
    Out().append("{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[");
    Out().append(Fixed(stop.lng, 6).view());
    Out().push_back(',');
    Out().append(Fixed(stop.lat, 6).view());
    Out().append("]},\"properties\":{\"devIDNO\":");
    Out().append(JsonText(devIdno));
    Out().append(",\"kind\":\"");
    Out().append(StopKindText(stop));
    Out().append("\",\"name\":\"");
    // Stop names consist of fixed ASCII words and a number, so they can stand between plain quotes
    // without going through JsonText.
    Out().append(StopName(stop));
    Out().append("\",\"start\":");
    const auto time = [this, &stop](std::int64_t utc) {
      // Without a known time both start and end become null, so the keys are present in every
      // stop; the duration is written either way.
      if (!stop.hasTime) {
        Out().append("null");
        return;
      }
      Out().push_back('"');
      Out().append(UtcText(utc).view());
      Out().push_back('"');
    };
    time(stop.startUtc);
    Out().append(",\"end\":");
    time(stop.endUtc);
    Out().append(",\"durationSeconds\":");
    Out().append(std::to_string(stop.durationSeconds));
    if (stop.kind != MapFileStop::kStop) {
      Out().append(",\"amount\":");
      Out().append(Fixed(stop.amountHundredths, 2).view());
    }
    Out().append("}}");
  }

  void WritePlace(const MapFilePlace& place) override {
    if (features_++ > 0) Out().append(",\n");
    Out().append("{\"type\":\"Feature\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[");
    Out().append(Fixed(place.lng, 6).view());
    Out().push_back(',');
    Out().append(Fixed(place.lat, 6).view());
    Out().append("]},\"properties\":{\"kind\":\"place\",\"name\":");
    Out().append(JsonText(place.name));
    Out().append(",\"visits\":");
    Out().append(std::to_string(place.visits));
    Out().append("}}");
  }

  bool WriteDeviceEnd() override {
    const bool ok = WriteFeature();
    ForgetPoints();
    return ok;
  }

  // Coordinates and every coordinate property have the same shape: one
  // array per segment.
  bool WriteFeature() {
    // Reads the spool five times, for coordinates, times, speed, mileage and fuel. GeoJSON puts
    // longitude before latitude.
    if (features_++ > 0) Out().append(",\n");
    Out().append(
        "{\"type\":\"Feature\",\"geometry\":{\"type\":\"MultiLineString\",\"coordinates\":[");
    if (!WriteArrays([this](const TrackPoint& p) {
          Out().push_back('[');
          Out().append(Fixed(p.record.lng, 6).view());
          Out().push_back(',');
          Out().append(Fixed(p.record.lat, 6).view());
          Out().push_back(']');
        })) {
      return false;
    }
    Out().append("]},\"properties\":{\"devIDNO\":");
    Out().append(device_);
    Out().append(",\"coordinateProperties\":{\"times\":[");
    if (!WriteArrays([this](const TrackPoint& p) {
          if (!p.hasTime) {
            Out().append("null");
            return;
          }
          Out().push_back('"');
          Out().append(UtcText(p.utcSeconds).view());
          Out().push_back('"');
        })) {
      return false;
    }
    Out().append("],\"speed\":[");
    // The stored tenths of km/h are printed directly, so 500 becomes 50.0; only GPX converts speed
    // to m/s.
    if (!WriteArrays(
            [this](const TrackPoint& p) { Out().append(Fixed(p.record.speed, 1).view()); })) {
      return false;
    }
    Out().append("],\"mileage\":[");
    if (!WriteArrays(
            [this](const TrackPoint& p) { Out().append(Fixed(p.record.mileage, 3).view()); })) {
      return false;
    }
    Out().append("],\"fuel\":[");
    if (!WriteArrays(
            [this](const TrackPoint& p) { Out().append(Fixed(p.record.fuel, 2).view()); })) {
      return false;
    }
    Out().append("]}}}");
    return true;
  }

  template <class Emit>
  bool WriteArrays(Emit emit) {
    return WriteSegmentArrays("[", ",", "]", ",", emit);
  }

  void WriteTail() override { Out().append("\n]}\n"); }

  std::string device_;
  // Counts places, stops and devices together, since they share one array: each feature but the
  // first puts a comma before itself.
  std::uint64_t features_ = 0;
};

// ---------------------------------------------------------------------------
// KML 2.2

constexpr std::string_view kKmlNamespace = "http://www.opengis.net/kml/2.2";
constexpr std::string_view kGxNamespace = "http://www.google.com/kml/ext/2.2";
// WriteTracks refers to this id as "#trackData"; the two must change together or the value arrays
// lose their schema.
constexpr std::string_view kSchemaId = "trackData";

class KmlWriter final : public SpoolingWriter {
 public:
  explicit KmlWriter(const MapWriterOptions& options)
      : SpoolingWriter(MapFormat::kKml, options), xml_(Out()) {}

 private:
  void WriteHead() override {
    xml_.Declaration();
    xml_.Start("kml");
    xml_.AttributeRaw("xmlns", kKmlNamespace);
    xml_.AttributeRaw("xmlns:gx", kGxNamespace);
    xml_.Newline();
    xml_.Start("Document");
    xml_.Newline();
    // The arrays each gx:Track carries beside its times and positions, in
    // the stored units.
    xml_.Start("Schema");
    xml_.AttributeRaw("id", kSchemaId);
    xml_.AttributeRaw("name", kSchemaId);
    const struct {
      const char* name;
      const char* type;
      const char* display;
    } fields[] = {{"speed", "float", "Speed (km/h)"},
                  {"mileage", "double", "Mileage (km)"},
                  {"fuel", "float", "Fuel"}};
    // The names must equal those WriteTracks passes to Array, as that is how a reader matches
    // values to fields.
    for (const auto& f : fields) {
      xml_.Newline();
      xml_.Start("gx:SimpleArrayField");
      xml_.AttributeRaw("name", f.name);
      xml_.AttributeRaw("type", f.type);
      xml_.Element("displayName", f.display);
      xml_.End();
    }
    xml_.Newline();
    xml_.End();
    xml_.Newline();
  }

  void WriteDeviceStart(std::string_view devIdno) override {
    device_.assign(devIdno);
    ForgetPoints();
  }

  void WriteStop(std::string_view devIdno, const MapFileStop& stop) override {
    xml_.Start("Placemark");
    xml_.Element("name", StopName(stop));
    xml_.Element("description", StopDescription(devIdno, stop));
    if (stop.hasTime) {
      xml_.Start("TimeSpan");
      xml_.ElementRaw("begin", UtcText(stop.startUtc).view());
      xml_.ElementRaw("end", UtcText(stop.endUtc).view());
      xml_.End();
    }
    xml_.Start("Point");
    // Room for two numbers and the comma between them. A longitude of 8500000 and a latitude of
    // 47250000 give "8.500000,47.250000".
    char text[2 * kFixedNumberMax + 1];
    const std::size_t lng = FormatFixed(stop.lng, 6, text);
    text[lng] = ',';
    const std::size_t lat = FormatFixed(stop.lat, 6, text + lng + 1);
    xml_.ElementRaw("coordinates", std::string_view(text, lng + 1 + lat));
    xml_.End();  // Point
    xml_.End();  // Placemark
    xml_.Newline();
  }

  void WritePlace(const MapFilePlace& place) override {
    xml_.Start("Placemark");
    xml_.Element("name", place.name);
    xml_.Element("description", PlaceDescription(place));
    xml_.Start("Point");
    char text[2 * kFixedNumberMax + 1];
    const std::size_t lng = FormatFixed(place.lng, 6, text);
    text[lng] = ',';
    const std::size_t lat = FormatFixed(place.lat, 6, text + lng + 1);
    xml_.ElementRaw("coordinates", std::string_view(text, lng + 1 + lat));
    xml_.End();  // Point
    xml_.End();  // Placemark
    xml_.Newline();
  }

  bool WriteDeviceEnd() override {
    xml_.Start("Placemark");
    xml_.Element("name", device_);
    bool ok = true;
    // A device without points still gets a Placemark with its name, but no empty geometry.
    if (Count() > 0) {
      // Google Earth plays the gx:Track (its time slider); GIS readers that
      // drop gx: elements draw the LineStrings. Both sit in one
      // MultiGeometry so the device stays one Placemark; the LineStrings are
      // nested one level deeper because some readers take every geometry
      // they find at the first level (and would read the track twice).
      xml_.Start("MultiGeometry");
      xml_.Newline();
      xml_.Start("gx:MultiTrack");
      // Zero tells the viewer not to draw a connection across the gap between two tracks.
      xml_.ElementRaw("gx:interpolate", "0");
      xml_.Newline();
      // On failure the elements are still closed in order, but the error has been recorded by then
      // and the base writes nothing further to the file.
      ok = WriteTracks();
      xml_.End();  // gx:MultiTrack
      xml_.Newline();
      xml_.Start("MultiGeometry");
      xml_.Newline();
      ok = ok && WriteLines();
      xml_.End();
      xml_.Newline();
      xml_.End();  // MultiGeometry
    }
    xml_.End();  // Placemark
    xml_.Newline();
    ForgetPoints();
    return ok;
  }

  // One gx:Track per segment: all its times, then all its positions, then
  // its value arrays, as the gx:Track schema orders them.
  bool WriteTracks() {
    PointSpool::Cursor cursor = Points();
    TrackPoint p;
    while (cursor.Remaining() > 0) {
      // A copy of the cursor remembers where the segment starts, so that the positions and each
      // value array can be read again from there.
      const PointSpool::Cursor start = cursor;
      xml_.Start("gx:Track");
      xml_.Newline();
      std::uint64_t count = 0;
      // Peeking leaves the next segment's first point unread for the next round, and the count
      // test lets this segment's own first point through. New-segment marks of 1, 0, 0, 1 give a
      // track of three points and a track of one.
      while (cursor.Peek(p) && (count == 0 || !p.newSegment)) {
        cursor.Next(p);
        if (p.hasTime) {
          xml_.ElementRaw("when", UtcText(p.utcSeconds).view());
        } else {
          // Times and positions are paired by their place in the list, so a point without a time
          // needs an empty element; skipping it would shift all later times.
          xml_.Start("when");
          xml_.End();
        }
        xml_.Newline();
        ++count;
        if (!FlushIfLarge()) return false;
      }
      // The inner loop also stops when nothing can be read, so a spool failure has to end the
      // outer loop here.
      if (!ReadOk()) return false;
      if (!Pass(start, count, [this](const TrackPoint& q) {
            char text[2 * kFixedNumberMax + 1];
            const std::size_t lng = FormatFixed(q.record.lng, 6, text);
            // gx:coord separates its numbers by spaces, unlike the commas in a coordinates
            // element.
            text[lng] = ' ';
            const std::size_t lat = FormatFixed(q.record.lat, 6, text + lng + 1);
            xml_.ElementRaw("gx:coord", std::string_view(text, lng + 1 + lat));
            xml_.Newline();
          })) {
        return false;
      }
      xml_.Start("ExtendedData");
      xml_.Start("SchemaData");
      xml_.AttributeRaw("schemaUrl", "#trackData");
      if (!Array(start, count, "speed", [](const GpsRecord& r) { return Fixed(r.speed, 1); }) ||
          !Array(start, count, "mileage", [](const GpsRecord& r) { return Fixed(r.mileage, 3); }) ||
          !Array(start, count, "fuel", [](const GpsRecord& r) { return Fixed(r.fuel, 2); })) {
        return false;
      }
      xml_.End();  // SchemaData
      xml_.End();  // ExtendedData
      xml_.Newline();
      xml_.End();  // gx:Track
      xml_.Newline();
    }
    return ReadOk();
  }

  template <class Emit>
  bool Pass(const PointSpool::Cursor& start, std::uint64_t count, Emit emit) {
    // Works on a copy, so the same start serves for the positions and then for each value array.
    PointSpool::Cursor cursor = start;
    TrackPoint p;
    for (std::uint64_t i = 0; i < count && cursor.Next(p); ++i) {
      emit(p);
      if (!FlushIfLarge()) return false;
    }
    return ReadOk();
  }

  template <class Value>
  bool Array(const PointSpool::Cursor& start, std::uint64_t count, const char* name, Value value) {
    xml_.Newline();
    xml_.Start("gx:SimpleArrayData");
    xml_.AttributeRaw("name", name);
    const bool ok = Pass(start, count, [this, &value](const TrackPoint& q) {
      // value returns its text by value; the temporary lives until the call ends, which keeps the
      // view valid.
      xml_.ElementRaw("gx:value", value(q.record).view());
    });
    xml_.End();
    return ok;
  }

  bool WriteLines() {
    // Positions are digits, signs and points, nothing to escape: they go
    // straight into the text, after the open start tag is closed.
    xml_.Raw({});
    // Goes past the XML writer straight into the shared buffer, which works because each piece
    // closes the tags it opens. A segment reads "lng,lat lng,lat", and one of a single point
    // repeats it.
    const bool ok =
        WriteSegmentArrays("<LineString><coordinates>", " ", "</coordinates></LineString>", "\n",
                           [this](const TrackPoint& p) {
                             Out().append(Fixed(p.record.lng, 6).view());
                             Out().push_back(',');
                             Out().append(Fixed(p.record.lat, 6).view());
                           });
    xml_.Newline();
    return ok;
  }

  void WriteTail() override {
    xml_.EndAll();
    xml_.Newline();
  }

  XmlWriter xml_;
  std::string device_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string_view MapFormatName(MapFormat format) {
  switch (format) {
    case MapFormat::kGpx:
      return "gpx";
    case MapFormat::kGeoJson:
      return "geojson";
    case MapFormat::kKml:
      return "kml";
  }
  // Reached only by a value outside the enumerators; the name is then empty.
  return {};
}

std::string_view MapFormatExtension(MapFormat format) {
  switch (format) {
    case MapFormat::kGpx:
      return ".gpx";
    case MapFormat::kGeoJson:
      return ".geojson";
    case MapFormat::kKml:
      return ".kml";
  }
  return {};
}

bool ParseMapFormat(std::string_view name, MapFormat& format) {
  // Names must match exactly, so "GPX" is refused. On failure the caller's format keeps its value.
  for (MapFormat f : {MapFormat::kGpx, MapFormat::kGeoJson, MapFormat::kKml}) {
    if (name == MapFormatName(f)) {
      format = f;
      return true;
    }
  }
  return false;
}

std::unique_ptr<CMapTrackWriter> CMapTrackWriter::Create(MapFormat format,
                                                         const MapWriterOptions& options) {
  switch (format) {
    case MapFormat::kGpx:
      return std::make_unique<GpxWriter>(options);
    case MapFormat::kGeoJson:
      return std::make_unique<GeoJsonWriter>(options);
    case MapFormat::kKml:
      return std::make_unique<KmlWriter>(options);
  }
  // Only a value outside the enumerators yields null.
  return nullptr;
}

CMapTrackWriter::CMapTrackWriter(MapFormat format, const MapWriterOptions& options)
    : format_(format), options_(options) {}

// Writes nothing: text still in the buffer is dropped unless Finish was called.
CMapTrackWriter::~CMapTrackWriter() = default;

// Only a pointer to the file is kept, so the caller must keep it alive and open until Finish
// returns. The path is used just to choose the spool folder when the options name none. A writer
// takes one file in its life, and a refused call leaves it failed for good.
bool CMapTrackWriter::AttachFile(xplat::File& file, const std::string& path) {
  if (started_) return Fail("the writer was opened already");
  if (!file.IsOpen()) return Fail("no file to write to");
  file_ = &file;
  spoolFolder_ = options_.spoolFolder.empty() ? FolderOf(path) : options_.spoolFolder;
  return Start();
}

bool CMapTrackWriter::Start() {
  started_ = true;
  WriteHead();
  return FlushIfLarge();
}

bool CMapTrackWriter::AddStop(std::string_view devIdno, const MapFileStop& stop) {
  if (failed_) return false;
  // devicesBegun_ stays set after a device ends, so stops and places must all come before the
  // first device, as GPX requires of waypoints. Among themselves they may come in any order.
  if (!started_ || finished_ || devicesBegun_) return Fail("a stop came after the tracks");
  WriteStop(devIdno, stop);
  return FlushIfLarge();
}

bool CMapTrackWriter::AddPlace(const MapFilePlace& place) {
  if (failed_) return false;
  if (!started_ || finished_ || devicesBegun_) return Fail("a place came after the tracks");
  WritePlace(place);
  return FlushIfLarge();
}

bool CMapTrackWriter::BeginDevice(std::string_view devIdno) {
  if (failed_) return false;
  if (!started_ || finished_ || inDevice_) return Fail("a device was begun out of order");
  inDevice_ = true;
  devicesBegun_ = true;
  // Makes the first point that is written start a segment, whatever mark it arrives with.
  pendingSegment_ = true;
  WriteDeviceStart(devIdno);
  return FlushIfLarge();
}

bool CMapTrackWriter::AddPoint(const TrackPoint& point) {
  if (failed_) return false;
  if (!inDevice_) return Fail("a point came outside a device");
  if (!InRange(point.record)) {
    ++pointsOutOfRange_;
    // A dropped point must not take its gap with it. If A is followed by an out-of-range B marked
    // as a new segment, the next good point C starts the segment instead. The drop is counted but
    // is not an error.
    pendingSegment_ = pendingSegment_ || point.newSegment;
    return true;
  }
  TrackPoint p = point;
  p.newSegment = pendingSegment_ || point.newSegment;
  pendingSegment_ = false;
  if (!WritePoint(p)) return false;
  ++pointsWritten_;
  return FlushIfLarge();
}

bool CMapTrackWriter::EndDevice() {
  if (failed_) return false;
  if (!inDevice_) return Fail("a device was ended that was not begun");
  inDevice_ = false;
  if (!WriteDeviceEnd()) return false;
  return FlushIfLarge();
}

bool CMapTrackWriter::Finish() {
  if (failed_) return false;
  if (!started_ || finished_) return Fail("the writer was not open");
  // A device still open is ended first, so its spooled points get into the file. If that fails,
  // the error is already recorded and the second call returns false at once.
  if (inDevice_ && !EndDevice()) return Finish();
  finished_ = true;
  WriteTail();
  // Writes whatever is left regardless of its size. Closing the file is left to its owner.
  return WriteOut();
}

bool CMapTrackWriter::FlushIfLarge() {
  if (failed_) return false;
  // True also means that the text may still be waiting in memory. The spool passes call this after
  // each point, so a long track does not pile up in the buffer.
  return out_.size() < kFlushThreshold || WriteOut();
}

bool CMapTrackWriter::WriteOut() {
  if (failed_) return false;
  if (out_.empty()) return true;
  std::string reason;
  // A short write counts as a failure, because the file would then end in the middle of the text.
  if (file_->Write(out_.data(), out_.size(), &reason) != out_.size()) {
    return Fail("cannot write: " + reason);
  }
  out_.clear();
  return true;
}

bool CMapTrackWriter::Fail(std::string what) {
  // Keeps the first reason, since later errors are usually its consequences. The failed state is
  // never reset, and every later call returns false; returning false here lets callers fail in one
  // statement.
  if (!failed_) {
    failed_ = true;
    error_ = std::move(what);
  }
  return false;
}
