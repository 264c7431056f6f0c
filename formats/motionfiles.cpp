#include "formats/motionfiles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

#include "formats/numformat.h"
#include "formats/trackfile.h"
#include "xlib/xcalendar.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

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
constexpr const char* kFileNames[kFileKinds] = {"trips.csv", "stops.csv", "daily.csv",
                                                "overspeed.csv"};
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
