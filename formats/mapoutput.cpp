#include "formats/mapoutput.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "formats/pointspool.h"
#include "formats/rowspool.h"
#include "formats/trackfile.h"
#include "track/trackchecks.h"
#include "xlib/cpucount.h"
#include "xlib/platform.h"

std::string CombinedTrackFileName(const std::string& exportFolder, MapFormat format) {
  return exportFolder + "tracks" + std::string(MapFormatExtension(format));
}

namespace {

// Stops wait in the spool as their bytes.
static_assert(std::is_trivially_copyable_v<MapFileStop>);

struct DevicePoints {
  std::string devIdno;
  std::size_t chain = 0;
  LocalTimeCounts counts;
  bool prepared = false;
  bool dropped = false;  // its output went before the run was prepared
  std::int64_t stops = 0;
  std::map<std::uint32_t, std::int64_t> visits;  // by place: bounded by the places
  PreparedFile* file = nullptr;                  // its output's, while the output lives
  std::string failure;                           // why its file could not be written
};

// Device files written side by side: each is a file of its own, read from
// the spools, so the most a writer holds is its own buffers.
constexpr int kMostWritingThreads = 8;
// Files written ahead of the one asked for, per thread: a stop between
// devices still ends the run soon.
constexpr std::size_t kFilesAheadPerThread = 4;

// Local fields of a valid packed fix time to UTC.
bool PackedToUtc(const TimeZone& zone, std::uint32_t time, TrackPoint& point,
                 LocalTimeCounts& counts) {
  const GpsTimeFields local = UnpackGpsTime(time);
  const UtcResult utc =
      zone.LocalToUtc(local.year, local.month, local.day, local.hour, local.minute, local.second);
  if (!utc.ok) return false;
  counts.Add(utc.kind);
  point.utcSeconds = utc.utcSeconds;
  return true;
}

}  // namespace

struct MapTrackOutputFormat::State {
  MapOutputSettings settings;

  MapFileStop MakeMapFileStop(std::int64_t number, const Stop& stop) const {
    MapFileStop out;
    out.number = number;
    out.lat = stop.lat;
    out.lng = stop.lng;
    out.durationSeconds = stop.DurationSeconds();
    TrackPoint start, end;
    LocalTimeCounts ignored;  // the track's own points count them
    out.hasTime = PackedToUtc(settings.zone, stop.start.time, start, ignored) &&
                  PackedToUtc(settings.zone, stop.end.time, end, ignored);
    out.startUtc = start.utcSeconds;
    out.endUtc = end.utcSeconds;
    return out;
  }
  // A refuel or drain as a point where the vehicle stood.
  MapFileStop MakeMapFileEvent(const FuelEvent& event) const {
    MapFileStop out;
    out.number = event.number;
    out.kind = event.kind == FuelKind::kRefuel ? MapFileStop::kRefuel : MapFileStop::kDrain;
    out.amountHundredths = std::llround(event.Amount() * 100);
    out.lat = event.lat;
    out.lng = event.lng;
    out.durationSeconds = event.endSeconds - event.startSeconds;
    TrackPoint start, end;
    LocalTimeCounts ignored;
    out.hasTime = PackedToUtc(settings.zone, event.startTime, start, ignored) &&
                  PackedToUtc(settings.zone, event.endTime, end, ignored);
    out.startUtc = start.utcSeconds;
    out.endUtc = end.utcSeconds;
    return out;
  }
  PointSpool spool;
  RowSpool stopSpool;                 // each device's MapFileStops, by its index
  std::vector<DevicePoints> devices;  // in the order they were made
  std::map<std::string, std::size_t, std::less<>> byName;
  std::string exportFolder;
  // The run's mark, or one of its own when the run gave none; outlives
  // every file written under it.
  std::shared_ptr<xplat::RunMark> mark;
  PreparedFile combined;

  // The places the devices visited, in file order, with their visits.
  void WritePlaces(CMapTrackWriter& writer, const std::vector<const DevicePoints*>& which) const {
    if (!settings.places) return;
    std::map<std::uint32_t, std::int64_t> visits;
    for (const DevicePoints* device : which) {
      for (const auto& [place, count] : device->visits) visits[place] += count;
    }
    for (const auto& [place, count] : visits) {
      const LngLat centre = settings.places->Centre(place);
      MapFilePlace out;
      out.name = settings.places->Name(place);
      out.lat = static_cast<std::int32_t>(std::lround(centre.lat * 1e6));
      out.lng = static_cast<std::int32_t>(std::lround(centre.lng * 1e6));
      out.visits = count;
      writer.AddPlace(out);
    }
  }

  // The device's stops as waypoints; false when the spool failed.
  bool WriteStops(CMapTrackWriter& writer, const DevicePoints& device) const {
    std::string pending;
    return stopSpool.Read(device.chain, [&](std::string_view piece) {
      pending.append(piece);
      std::size_t at = 0;
      for (; pending.size() - at >= sizeof(MapFileStop); at += sizeof(MapFileStop)) {
        MapFileStop stop;
        std::memcpy(&stop, pending.data() + at, sizeof stop);
        writer.AddStop(device.devIdno, stop);
      }
      pending.erase(0, at);
      return true;
    });
  }

  // The run's mark, taken when the run gave none; false when it cannot be.
  bool HoldMark(std::string* reason) {
    if (mark && mark->IsHeld()) return true;
    mark = std::make_shared<xplat::RunMark>();
    return mark->Take(exportFolder, reason);
  }

  // Writes the files of the device at index and of the devices after it
  // not yet written, several at a time. Every device's stops, visits and
  // fuel events are known by now: the run finishes its analyses before it
  // prepares any file.
  void PrepareFrom(std::size_t index) {
    std::string reason;
    if (!HoldMark(&reason)) {
      devices[index].failure = reason;
      return;
    }
    const auto threads =
        static_cast<std::size_t>(std::clamp(xplat::UsableCpuCount(), 1, kMostWritingThreads));
    std::vector<DevicePoints*> batch;
    for (std::size_t i = index; i < devices.size() && batch.size() < threads * kFilesAheadPerThread;
         ++i) {
      DevicePoints& device = devices[i];
      if (!device.prepared && !device.dropped && device.failure.empty() && device.file) {
        batch.push_back(&device);
      }
    }
    std::atomic<std::size_t> next{0};
    const auto run = [&] {
      for (std::size_t i = next++; i < batch.size(); i = next++) {
        DevicePoints& device = *batch[i];
        std::string why;
        if (WriteFile(*device.file, {&device}, &why)) {
          device.prepared = true;
        } else {
          device.failure = why.empty() ? device.file->path : device.file->path + ": " + why;
        }
      }
    };
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < std::min(threads, batch.size()); ++t) helpers.emplace_back(run);
    run();
  }

  // Writes the points of the given devices, in that order, into one file
  // under its temporary name.
  // Safe on several threads at once once the mark is held: each has a file
  // and cursors of its own, and the spools are only read.
  bool WriteFile(PreparedFile& file, const std::vector<const DevicePoints*>& which,
                 std::string* reason) {
    if (!HoldMark(reason)) return false;
    return WriteReplacementFile(
        file.path, *mark,
        [&](xplat::File& handle, const std::string& tempPath, std::string* why) {
          auto writer = CMapTrackWriter::Create(settings.format);
          writer->AttachFile(handle, tempPath);
          WritePlaces(*writer, which);
          for (const DevicePoints* device : which) {
            if (!WriteStops(*writer, *device)) {
              *why = stopSpool.Error();
              return false;
            }
          }
          for (const DevicePoints* device : which) {
            writer->BeginDevice(device->devIdno);
            PointSpool::Cursor cursor = spool.Begin(device->chain);
            TrackPoint point;
            while (cursor.Next(point)) {
              if (!writer->AddPoint(point)) break;
            }
            writer->EndDevice();
          }
          writer->Finish();
          if (spool.Failed()) {
            *why = spool.Error();
            return false;
          }
          if (writer->Failed()) {
            *why = writer->Error();
            return false;
          }
          return true;
        },
        &file.tempPath, reason);
  }
};

namespace {

class MapTrackOutput : public TrackOutput {
 public:
  MapTrackOutput(std::shared_ptr<MapTrackOutputFormat::State> state, std::size_t index,
                 std::string path)
      : state_(std::move(state)), index_(index) {
    file_.path = std::move(path);
    state_->devices[index_].file = &file_;
  }
  // A device dropped from the run (skipped) before the combined file is
  // written has no part in it.
  ~MapTrackOutput() override {
    state_->devices[index_].dropped = true;
    state_->devices[index_].file = nullptr;
  }

  bool Write(const ExportPoint& point) override {
    DevicePoints& device = state_->devices[index_];
    TrackPoint out;
    out.record = point.record;
    std::int64_t seconds = 0;
    const bool timeValid = PackedTimeSeconds(point.record.time, &seconds);
    out.hasTime =
        timeValid && PackedToUtc(state_->settings.zone, point.record.time, out, device.counts);
    // The gap check's rule on the same fix times, so the segments match
    // the gaps the report counts.
    out.newSegment = first_ || (timeValid && lastValid_ && IsGap(lastSeconds_, seconds, gapRule_));
    first_ = false;
    lastValid_ = timeValid;
    lastSeconds_ = seconds;
    if (state_->spool.Append(device.chain, out)) return true;
    failure_ = file_.path + ": " + state_->spool.Error();
    return false;
  }

  bool EndDay(bool /*releaseDescriptor*/) override {
    if (!state_->spool.Failed()) return true;
    failure_ = file_.path + ": " + state_->spool.Error();
    return false;
  }

  bool Prepare() override {
    DevicePoints& device = state_->devices[index_];
    if (!device.prepared && device.failure.empty()) state_->PrepareFrom(index_);
    if (device.prepared) return true;
    failure_ = device.failure.empty() ? file_.path : device.failure;
    return false;
  }

  bool Finish() override {
    if (!Prepare()) return false;
    std::string reason;
    if (!file_.Commit(&reason)) return Failed(file_.path, reason);
    return true;
  }

  void AppendPendingFiles(std::vector<PendingFile>& files) const override {
    if (!file_.tempPath.empty()) files.push_back({file_.tempPath, file_.path});
  }

  std::optional<LocalTimeCounts> LocalTimes() const override {
    return state_->devices[index_].counts;
  }

  std::string Failure() const override { return failure_; }

 private:
  std::shared_ptr<MapTrackOutputFormat::State> state_;
  std::size_t index_;
  PreparedFile file_;
  bool Failed(const std::string& path, const std::string& reason) {
    failure_ = reason.empty() ? path : path + ": " + reason;
    return false;
  }

  std::string failure_;
  TrackCheckLimits gapRule_{state_->settings.gapSeconds};
  bool first_ = true;
  bool lastValid_ = false;
  std::int64_t lastSeconds_ = 0;
};

}  // namespace

MapTrackOutputFormat::MapTrackOutputFormat(MapOutputSettings settings)
    : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->mark = state_->settings.mark;
  state_->exportFolder = state_->settings.exportFolder;
}

MapTrackOutputFormat::~MapTrackOutputFormat() = default;

std::string MapTrackOutputFormat::FilePath(const std::string& exportFolder,
                                           const std::string& devIdno) const {
  return TrackFileName(exportFolder, devIdno, MapFormatExtension(state_->settings.format));
}

std::unique_ptr<TrackOutput> MapTrackOutputFormat::Create(const std::string& exportFolder,
                                                          const std::string& devIdno,
                                                          std::string* error) {
  if (!state_->settings.zone.IsOpen()) {
    if (error) *error = "no time zone";
    return nullptr;
  }
  if (state_->spool.Failed()) {
    if (error) *error = state_->spool.Error();
    return nullptr;
  }
  if (state_->exportFolder.empty()) state_->exportFolder = exportFolder;
  const std::size_t index = state_->devices.size();
  DevicePoints& device = state_->devices.emplace_back();
  device.devIdno = devIdno;
  device.chain = index;
  state_->byName[devIdno] = index;
  return std::make_unique<MapTrackOutput>(state_, index, FilePath(exportFolder, devIdno));
}

bool MapTrackOutputFormat::PrepareRun(std::string* failure) {
  if (!state_->settings.combined) return true;
  std::vector<const DevicePoints*> all;
  for (const DevicePoints& each : state_->devices) {
    if (!each.dropped) all.push_back(&each);
  }
  std::sort(all.begin(), all.end(),
            [](const DevicePoints* a, const DevicePoints* b) { return a->devIdno < b->devIdno; });
  state_->combined.path = CombinedTrackFileName(state_->exportFolder, state_->settings.format);
  std::string reason;
  if (state_->WriteFile(state_->combined, all, &reason)) return true;
  *failure = reason.empty() ? state_->combined.path : state_->combined.path + ": " + reason;
  return false;
}

void MapTrackOutputFormat::AppendPendingFiles(std::vector<PendingFile>& files) const {
  if (!state_->combined.tempPath.empty()) {
    files.push_back({state_->combined.tempPath, state_->combined.path});
  }
}

bool MapTrackOutputFormat::FinishRun(std::string* failure) {
  if (!state_->settings.combined) return true;
  std::string reason;
  if (state_->combined.Commit(&reason)) return true;
  *failure = reason.empty() ? state_->combined.path : state_->combined.path + ": " + reason;
  return false;
}

bool MapTrackOutputFormat::TakeResults(const std::string& devIdno, const DeviceResults& settled) {
  const auto found = state_->byName.find(devIdno);
  // A device that has no file of this format (it was skipped) shows none.
  if (found == state_->byName.end()) return true;
  DevicePoints& device = state_->devices[found->second];
  if (device.dropped) return true;
  if (state_->settings.places) {
    for (const Visit& visit : settled.visits) ++device.visits[visit.place];
  }
  const bool stops = state_->settings.stops && !settled.motion.stops.empty();
  const bool fuel = state_->settings.fuel && !settled.fuel.empty();
  if (!stops && !fuel) return true;
  std::string bytes;
  if (stops) {
    for (const Stop& stop : settled.motion.stops) {
      const MapFileStop made = state_->MakeMapFileStop(++device.stops, stop);
      bytes.append(reinterpret_cast<const char*>(&made), sizeof made);
    }
  }
  if (fuel) {
    for (const FuelEvent& event : settled.fuel) {
      const MapFileStop made = state_->MakeMapFileEvent(event);
      bytes.append(reinterpret_cast<const char*>(&made), sizeof made);
    }
  }
  return state_->stopSpool.Append(device.chain, bytes);
}

std::string MapTrackOutputFormat::Failure() const {
  return state_->stopSpool.Failed()
             ? "a temporary file of the map files: " + state_->stopSpool.Error()
             : std::string();
}

MapFormat MapTrackOutputFormat::Format() const { return state_->settings.format; }
