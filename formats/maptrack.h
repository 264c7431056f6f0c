// Track files for map programs: GPX 1.1, GeoJSON (RFC 7946) and KML 2.2,
// written as a stream, one device or many per file.
//
// Calls, in this order: AttachFile; for every device BeginDevice, its
// points in track order with AddPoint, EndDevice; then Finish. Every call
// returns false once anything failed (Error() says what) and the file is then
// incomplete. The file holds one track (trk, Feature, Placemark) per device in
// the order the devices were begun.
//
// What every format does alike:
// - a point whose latitude lies outside +-90 or longitude outside +-180
//   degrees is left out and counted (PointsOutOfRange); a new segment it
//   would have started starts at the next point written;
// - the first point of a device always starts a segment;
// - coordinates are the stored millionths with exactly six decimals;
// - times are UTC with a Z; a point without a time gets none (GPX), null
//   (GeoJSON) or an empty <when/> (KML).
// GPX is written as the points come. GeoJSON and KML write the points of a
// device several times (coordinates, times and each value array run
// parallel), so they keep the open device's points in a PointSpool and write
// the device at EndDevice: memory stays a few blocks, whatever the length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "formats/pointspool.h"
#include "xlib/platform.h"

enum class MapFormat { kGpx, kGeoJson, kKml };

// "gpx", "geojson", "kml".
std::string_view MapFormatName(MapFormat format);
// ".gpx", ".geojson", ".kml".
std::string_view MapFormatExtension(MapFormat format);
// The format a name stands for; false for any other name.
bool ParseMapFormat(std::string_view name, MapFormat& format);

// A stop of a device as the map files show it: a GPX waypoint, a GeoJSON
// Point Feature of kind "stop", a KML Placemark with a TimeSpan.
struct MapFileStop {
  std::int64_t number = 0;  // "Stop N", counted per device from 1
  std::int32_t lat = 0, lng = 0;
  bool hasTime = false;  // false when a time could not be converted to UTC
  std::int64_t startUtc = 0, endUtc = 0;
  std::int64_t durationSeconds = 0;
  // A refuel or drain of the fuel analysis instead ("Refuel N", kind
  // "refuel"), with its amount in hundredths of the device's unit.
  enum Kind : std::uint8_t { kStop, kRefuel, kDrain };
  Kind kind = kStop;
  std::int64_t amountHundredths = 0;
};

// A place the file's devices visited, at its centre: a GPX waypoint of type
// "place", a GeoJSON Point Feature of kind "place", a KML Placemark.
struct MapFilePlace {
  std::string name;
  std::int32_t lat = 0, lng = 0;  // millionths of a degree
  std::int64_t visits = 0;        // of the file's devices
};

struct MapWriterOptions {
  // The creator the GPX file names.
  std::string creator = "Tarnwick";
  // Where GeoJSON and KML keep the open device's points when they are many;
  // empty: the folder of the file written.
  std::string spoolFolder;
};

class CMapTrackWriter {
 public:
  static std::unique_ptr<CMapTrackWriter> Create(MapFormat format,
                                                 const MapWriterOptions& options = {});
  virtual ~CMapTrackWriter();
  CMapTrackWriter(const CMapTrackWriter&) = delete;
  CMapTrackWriter& operator=(const CMapTrackWriter&) = delete;

  // Writes the document into file, which stays the caller's: Finish hands
  // the last bytes to it but leaves it open, so the caller flushes it to
  // disk and closes it (a run's replacement file takes its final name only
  // then). path is where the file is, for the spool's folder.
  bool AttachFile(xplat::File& file, const std::string& path);

  // A device's stop; only before the first device is begun, so GPX has its
  // waypoints ahead of its tracks as the schema orders them.
  bool AddStop(std::string_view devIdno, const MapFileStop& stop);
  // A place, likewise before the first device.
  bool AddPlace(const MapFilePlace& place);
  // Starts the track of a device; the device number may hold any bytes.
  bool BeginDevice(std::string_view devIdno);
  bool AddPoint(const TrackPoint& point);
  bool EndDevice();
  // Ends an open device, closes the document and hands it all to the file.
  bool Finish();

  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }
  MapFormat Format() const { return format_; }
  std::uint64_t PointsWritten() const { return pointsWritten_; }
  std::uint64_t PointsOutOfRange() const { return pointsOutOfRange_; }

 protected:
  CMapTrackWriter(MapFormat format, const MapWriterOptions& options);

  virtual void WriteHead() = 0;
  virtual void WriteStop(std::string_view devIdno, const MapFileStop& stop) = 0;
  virtual void WritePlace(const MapFilePlace& place) = 0;
  virtual void WriteDeviceStart(std::string_view devIdno) = 0;
  // The point's newSegment is set where a segment starts.
  virtual bool WritePoint(const TrackPoint& point) = 0;
  virtual bool WriteDeviceEnd() = 0;
  virtual void WriteTail() = 0;

  // The text not yet handed to the file.
  std::string& Out() { return out_; }
  // Hands the text to the file once enough has gathered; false on a write error.
  bool FlushIfLarge();
  bool Fail(std::string what);
  const MapWriterOptions& Options() const { return options_; }
  const std::string& SpoolFolder() const { return spoolFolder_; }

 private:
  bool Start();
  bool WriteOut();

  MapFormat format_;
  MapWriterOptions options_;
  std::string spoolFolder_;
  xplat::File* file_ = nullptr;  // the caller's
  std::string out_;
  bool started_ = false;
  bool finished_ = false;
  bool inDevice_ = false;
  bool devicesBegun_ = false;
  bool pendingSegment_ = false;  // the next point written starts a segment
  bool failed_ = false;
  std::string error_;
  std::uint64_t pointsWritten_ = 0;
  std::uint64_t pointsOutOfRange_ = 0;
};
