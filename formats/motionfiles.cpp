#include "formats/motionfiles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

#include "formats/numformat.h"
#include "formats/runfiles.h"
#include "formats/trackfile.h"
#include "xlib/xcalendar.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";

void PutFixed(std::string& out, std::int64_t value, int decimals) {
  char text[kFixedNumberMax];
  out.append(text, FormatFixed(value, decimals, text));
}

// A value rounded to the given decimals; -0 never shows.
void PutRounded(std::string& out, double value, int decimals) {
  std::int64_t scaled = std::llround(value * std::pow(10.0, decimals));
  if (scaled == 0) scaled = 0;
  PutFixed(out, scaled, decimals);
}

void PutInt(std::string& out, std::int64_t value) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void PutTime(std::string& out, std::uint32_t packed) { out.append(PackedTimeText(packed)); }

void PutStart(std::string& out, std::string_view devIdno, bool excel) {
  AppendCsvField(out, devIdno, excel);
  out.push_back(',');
}

void PutSpanTimes(std::string& out, const MotionFix& start, const MotionFix& end) {
  PutTime(out, start.time);
  out.push_back(',');
  PutTime(out, end.time);
  out.push_back(',');
  PutInt(out, end.seconds - start.seconds);
  out.push_back(',');
}

void PutPosition(std::string& out, std::int32_t lat, std::int32_t lng) {
  PutFixed(out, lat, 6);
  out.push_back(',');
  PutFixed(out, lng, 6);
}

void PutOptionalKm(std::string& out, const std::optional<double>& km) {
  if (km) PutRounded(out, *km, 3);
}

}  // namespace

void AppendTripRow(std::string& out, std::string_view devIdno, std::int64_t number,
                   const Trip& trip, bool excel) {
  PutStart(out, devIdno, excel);
  PutInt(out, number);
  out.push_back(',');
  PutSpanTimes(out, trip.start, trip.end);
  PutPosition(out, trip.start.lat, trip.start.lng);
  out.push_back(',');
  PutPosition(out, trip.end.lat, trip.end.lng);
  out.push_back(',');
  PutRounded(out, trip.distanceGpsKm, 3);
  out.push_back(',');
  PutOptionalKm(out, trip.distanceOdometerKm);
  out.push_back(',');
  PutRounded(out, trip.maxSpeedKmh, 1);
  out.push_back(',');
  PutRounded(out, trip.AvgSpeedKmh(), 1);
  out.push_back(',');
  PutInt(out, trip.fixes);
  out.push_back(',');
  PutInt(out, trip.gaps);
  out.push_back(',');
  out.append(ClippedText(trip.clipped));
  out.append(kLineEnd);
}

void AppendStopRow(std::string& out, std::string_view devIdno, std::int64_t number,
                   const Stop& stop, bool excel) {
  PutStart(out, devIdno, excel);
  PutInt(out, number);
  out.push_back(',');
  PutSpanTimes(out, stop.start, stop.end);
  PutPosition(out, stop.lat, stop.lng);
  out.push_back(',');
  PutInt(out, stop.fixes);
  out.push_back(',');
  out.append(ClippedText(stop.clipped));
  out.append(kLineEnd);
}

void AppendDayRow(std::string& out, std::string_view devIdno, const DayRow& day, bool excel) {
  PutStart(out, devIdno, excel);
  AppendDate(out, day.year, day.month, day.day);
  out.push_back(',');
  if (day.firstFix) PutTime(out, *day.firstFix);
  out.push_back(',');
  if (day.lastFix) PutTime(out, *day.lastFix);
  out.push_back(',');
  PutInt(out, day.fixes);
  out.push_back(',');
  PutInt(out, day.trips);
  out.push_back(',');
  PutInt(out, day.stops);
  out.push_back(',');
  PutRounded(out, day.distanceGpsKm, 3);
  out.push_back(',');
  PutOptionalKm(out, day.distanceOdometerKm);
  out.push_back(',');
  PutInt(out, day.drivingSeconds);
  out.push_back(',');
  PutInt(out, day.stoppedSeconds);
  out.push_back(',');
  PutRounded(out, day.maxSpeedKmh, 1);
  out.push_back(',');
  PutRounded(out, day.AvgMovingSpeedKmh(), 1);
  out.append(kLineEnd);
}

void AppendEpisodeRow(std::string& out, std::string_view devIdno, std::int64_t number,
                      const SpeedEpisode& episode, bool excel) {
  PutStart(out, devIdno, excel);
  PutInt(out, number);
  out.push_back(',');
  PutSpanTimes(out, episode.start, episode.end);
  PutRounded(out, episode.maxSpeedKmh, 1);
  out.push_back(',');
  PutRounded(out, episode.AvgSpeedKmh(), 1);
  out.push_back(',');
  PutRounded(out, episode.distanceGpsKm, 3);
  out.push_back(',');
  PutPosition(out, episode.start.lat, episode.start.lng);
  out.append(kLineEnd);
}

std::string MotionFilePath(const std::string& exportFolder, std::string_view name) {
  return exportFolder + std::string(name);
}

namespace {

// One device: its analyser and the text of its rows, by file.
struct DeviceMotion {
  std::string devIdno;
  MotionAnalyser analyser;
  std::string trips, stops, daily, overspeed;
  std::int64_t tripCount = 0, stopCount = 0, episodeCount = 0;
  std::vector<Stop> stopList;  // for the map files
  bool finished = false;
};

enum FileKind { kTrips, kStops, kDaily, kOverspeed, kFileKinds };
constexpr std::string_view kFileNames[kFileKinds] = {kTripsFileName, kStopsFileName, kDailyFileName,
                                                     kOverspeedFileName};
constexpr const char* kHeaders[kFileKinds] = {kTripsHeader, kStopsHeader, kDailyHeader,
                                              kOverspeedHeader};

}  // namespace

struct MotionOutputFormat::State {
  MotionFileSettings settings;
  std::vector<std::unique_ptr<DeviceMotion>> devices;
  std::map<std::string, DeviceMotion*, std::less<>> byName;
  std::shared_ptr<xplat::RunMark> mark;
  PreparedFile files[kFileKinds];

  bool Wanted(int kind) const {
    switch (kind) {
      case kTrips:
      case kStops:
        return settings.trips;
      case kDaily:
        return settings.daily;
      default:
        return settings.limits.speedLimitKmh > 0;
    }
  }

  // Turns the rows the analyser has settled into text; the analyser keeps
  // nothing of them.
  void Drain(DeviceMotion& device) {
    MotionResults& results = device.analyser.Results();
    const bool excel = settings.excel;
    if (settings.trips) {
      for (const Trip& trip : results.trips) {
        AppendTripRow(device.trips, device.devIdno, ++device.tripCount, trip, excel);
      }
      for (const Stop& stop : results.stops) {
        AppendStopRow(device.stops, device.devIdno, ++device.stopCount, stop, excel);
        device.stopList.push_back(stop);
      }
    }
    if (settings.daily) {
      for (const DayRow& day : results.days) AppendDayRow(device.daily, device.devIdno, day, excel);
    }
    for (const SpeedEpisode& episode : results.episodes) {
      AppendEpisodeRow(device.overspeed, device.devIdno, ++device.episodeCount, episode, excel);
    }
    results.Clear();
  }
};

namespace {

class MotionOutput : public TrackOutput {
 public:
  MotionOutput(std::shared_ptr<MotionOutputFormat::State> state, DeviceMotion& device)
      : state_(std::move(state)), device_(device) {}

  bool Write(const ExportPoint& point) override {
    device_.analyser.Add(point.record);
    return true;
  }
  bool WriteRecords(std::span<const GpsRecord> records) override {
    for (const GpsRecord& record : records) device_.analyser.Add(record);
    return true;
  }
  bool EndDay(bool /*releaseDescriptor*/) override {
    state_->Drain(device_);
    return true;
  }
  bool Prepare() override {
    if (!device_.finished) {
      device_.analyser.Finish();
      state_->Drain(device_);
      device_.finished = true;
    }
    return true;
  }
  bool Finish() override { return Prepare(); }
  std::optional<MotionSummary> Motion() const override {
    if (!device_.finished) return std::nullopt;
    return device_.analyser.Summary();
  }

 private:
  std::shared_ptr<MotionOutputFormat::State> state_;
  DeviceMotion& device_;
};

}  // namespace

MotionOutputFormat::MotionOutputFormat(MotionFileSettings settings)
    : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->mark = state_->settings.mark;
}

MotionOutputFormat::~MotionOutputFormat() = default;

std::string MotionOutputFormat::FilePath(const std::string& /*exportFolder*/,
                                         const std::string& /*devIdno*/) const {
  return {};
}

std::unique_ptr<TrackOutput> MotionOutputFormat::Create(const std::string& exportFolder,
                                                        const std::string& devIdno,
                                                        std::string* /*error*/) {
  if (state_->settings.exportFolder.empty()) state_->settings.exportFolder = exportFolder;
  auto device = std::make_unique<DeviceMotion>();
  device->devIdno = devIdno;
  device->analyser = MotionAnalyser(state_->settings.limits);
  DeviceMotion& made = *device;
  state_->byName[devIdno] = &made;
  state_->devices.push_back(std::move(device));
  return std::make_unique<MotionOutput>(state_, made);
}

bool MotionOutputFormat::PrepareRun(std::string* failure) {
  State& state = *state_;
  std::vector<DeviceMotion*> sorted;
  for (auto& device : state.devices) {
    if (!device->finished) {
      device->analyser.Finish();
      state.Drain(*device);
      device->finished = true;
    }
    sorted.push_back(device.get());
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const DeviceMotion* a, const DeviceMotion* b) { return a->devIdno < b->devIdno; });
  std::string reason;
  if (!state.mark || !state.mark->IsHeld()) {
    state.mark = std::make_shared<xplat::RunMark>();
    if (!state.mark->Take(state.settings.exportFolder, &reason)) {
      *failure = state.settings.exportFolder + ": " + reason;
      return false;
    }
  }
  for (int kind = 0; kind < kFileKinds; ++kind) {
    if (!state.Wanted(kind)) continue;
    PreparedFile& file = state.files[kind];
    file.path = MotionFilePath(state.settings.exportFolder, kFileNames[kind]);
    const auto write = [&](xplat::File& handle, const std::string& /*tempPath*/, std::string* why) {
      std::string text;
      if (state.settings.excel) text.append(kUtf8ByteOrderMark);
      text.append(kHeaders[kind]).append(kLineEnd);
      for (DeviceMotion* device : sorted) {
        const std::string& rows = kind == kTrips   ? device->trips
                                  : kind == kStops ? device->stops
                                  : kind == kDaily ? device->daily
                                                   : device->overspeed;
        text.append(rows);
        // Handed to the OS in large pieces, not held whole.
        if (text.size() >= (1u << 20)) {
          if (handle.Write(text.data(), text.size(), why) != text.size()) return false;
          text.clear();
        }
      }
      return handle.Write(text.data(), text.size(), why) == text.size();
    };
    if (!WriteReplacementFile(file.path, *state.mark, write, &file.tempPath, &reason)) {
      *failure = reason.empty() ? file.path : file.path + ": " + reason;
      return false;
    }
  }
  return true;
}

void MotionOutputFormat::AppendPendingFiles(std::vector<PendingFile>& files) const {
  for (const PreparedFile& file : state_->files) {
    if (!file.tempPath.empty()) files.push_back({file.tempPath, file.path});
  }
}

bool MotionOutputFormat::FinishRun(std::string* failure) {
  for (PreparedFile& file : state_->files) {
    if (file.tempPath.empty()) continue;
    std::string reason;
    if (!file.Commit(&reason)) {
      *failure = reason.empty() ? file.path : file.path + ": " + reason;
      return false;
    }
  }
  return true;
}

const std::vector<Stop>* MotionOutputFormat::StopsOf(const std::string& devIdno) const {
  const auto found = state_->byName.find(devIdno);
  if (found == state_->byName.end() || !found->second->finished) return nullptr;
  return &found->second->stopList;
}
