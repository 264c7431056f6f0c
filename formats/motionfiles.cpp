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

void AppendVisitRow(std::string& out, std::string_view devIdno, std::string_view place,
                    std::int64_t number, const Visit& visit, bool excel) {
  PutStart(out, devIdno, excel);
  AppendCsvField(out, place, excel);
  out.push_back(',');
  PutInt(out, number);
  out.push_back(',');
  PutTime(out, PackedTimeOfSeconds(visit.arrival));
  out.push_back(',');
  PutTime(out, PackedTimeOfSeconds(visit.departure));
  out.push_back(',');
  PutInt(out, visit.DwellSeconds());
  out.push_back(',');
  PutInt(out, visit.stoppedSeconds);
  out.push_back(',');
  PutInt(out, visit.fixes);
  out.push_back(',');
  PutInt(out, visit.gaps);
  out.push_back(',');
  out.append(ClippedText(visit.clipped));
  out.append(kLineEnd);
}

void AppendPlaceCells(std::string& out, std::initializer_list<std::string_view> names, bool excel) {
  out.resize(out.size() - kLineEnd.size());
  for (std::string_view name : names) {
    out.push_back(',');
    AppendCsvField(out, name, excel);
  }
  out.append(kLineEnd);
}

std::string MotionFilePath(const std::string& exportFolder, std::string_view name) {
  return exportFolder + std::string(name);
}

namespace {

enum FileKind { kTrips, kStops, kDaily, kOverspeed, kVisits, kFileKinds };
constexpr const char* kFileNames[kFileKinds] = {"trips.csv", "stops.csv", "daily.csv",
                                                "overspeed.csv", "visits.csv"};
constexpr const char* kHeaders[kFileKinds] = {kTripsHeader, kStopsHeader, kDailyHeader,
                                              kOverspeedHeader, kVisitsHeader};

}  // namespace

// A device's place in the spool (a chain per file) and its rows' numbers.
struct MotionFiles::Device {
  std::size_t index = 0;
  std::int64_t trips = 0, stops = 0, episodes = 0, visits = 0;
  std::size_t Chain(int kind) const { return index * kFileKinds + static_cast<std::size_t>(kind); }
};

MotionFiles::MotionFiles(MotionFileSettings settings)
    : settings_(std::move(settings)), spool_(std::make_unique<RowSpool>()) {}

MotionFiles::~MotionFiles() = default;

std::vector<std::string> MotionFiles::FileNames() {
  return std::vector<std::string>(std::begin(kFileNames), std::end(kFileNames));
}

bool MotionFiles::TakeResults(const std::string& devIdno, const DeviceResults& settled) {
  auto found = devices_.find(devIdno);
  if (found == devices_.end()) {
    auto device = std::make_unique<Device>();
    device->index = devices_.size();
    found = devices_.emplace(devIdno, std::move(device)).first;
  }
  Device& device = *found->second;
  const MotionResults& results = settled.motion;
  const bool excel = settings_.excel;
  std::string rows;
  const auto spill = [&](int kind) {
    const bool ok = rows.empty() || spool_->Append(device.Chain(kind), rows);
    rows.clear();
    return ok;
  };
  const PlaceSet* places = settings_.places.get();
  if (settings_.trips) {
    for (std::size_t i = 0; i < results.trips.size(); ++i) {
      AppendTripRow(rows, devIdno, ++device.trips, results.trips[i], excel);
      if (places) {
        AppendPlaceCells(rows, {settled.tripStartPlaces[i], settled.tripEndPlaces[i]}, excel);
      }
    }
    if (!spill(kTrips)) return Failed();
    for (std::size_t i = 0; i < results.stops.size(); ++i) {
      AppendStopRow(rows, devIdno, ++device.stops, results.stops[i], excel);
      if (places) AppendPlaceCells(rows, {settled.stopPlaces[i]}, excel);
    }
    if (!spill(kStops)) return Failed();
  }
  if (places) {
    for (const Visit& visit : settled.visits) {
      AppendVisitRow(rows, devIdno, places->Name(visit.place), ++device.visits, visit, excel);
    }
    if (!spill(kVisits)) return Failed();
  }
  if (settings_.daily) {
    for (const DayRow& day : results.days) AppendDayRow(rows, devIdno, day, excel);
    if (!spill(kDaily)) return Failed();
  }
  if (settings_.overspeed) {
    for (const SpeedEpisode& episode : results.episodes) {
      AppendEpisodeRow(rows, devIdno, ++device.episodes, episode, excel);
    }
    if (!spill(kOverspeed)) return Failed();
  }
  return true;
}

bool MotionFiles::Failed() {
  failure_ = "a temporary file of the motion files: " + spool_->Error();
  return false;
}

void MotionFiles::ForgetDevice(const std::string& devIdno) {
  const auto found = devices_.find(devIdno);
  if (found == devices_.end()) return;
  for (int kind = 0; kind < kFileKinds; ++kind) spool_->Drop(found->second->Chain(kind));
  devices_.erase(found);
}

bool MotionFiles::Wanted(int kind) const {
  switch (kind) {
    case kTrips:
    case kStops:
      return settings_.trips;
    case kDaily:
      return settings_.daily;
    case kVisits:
      return settings_.places != nullptr;
    default:
      return settings_.overspeed;
  }
}

bool MotionFiles::PrepareRun(std::string* failure) {
  std::string reason;
  if (!settings_.mark || !settings_.mark->IsHeld()) {
    settings_.mark = std::make_shared<xplat::RunMark>();
    if (!settings_.mark->Take(settings_.exportFolder, &reason)) {
      *failure = settings_.exportFolder + ": " + reason;
      return false;
    }
  }
  static_assert(sizeof(files_) / sizeof(files_[0]) == kFileKinds);
  for (int kind = 0; kind < kFileKinds; ++kind) {
    if (!Wanted(kind)) continue;
    PreparedFile& file = files_[kind];
    file.path = MotionFilePath(settings_.exportFolder, kFileNames[kind]);
    const auto write = [&](xplat::File& handle, const std::string& /*tempPath*/, std::string* why) {
      std::string text;
      if (settings_.excel) text.append(kUtf8ByteOrderMark);
      text.append(kHeaders[kind]);
      if (settings_.places && kind == kTrips) text.append(kTripPlacesColumns);
      if (settings_.places && kind == kStops) text.append(kStopPlacesColumns);
      text.append(kLineEnd);
      // Handed to the OS in large pieces, never held whole.
      const auto flush = [&](std::size_t atLeast) {
        if (text.size() < atLeast) return true;
        const bool ok = handle.Write(text.data(), text.size(), why) == text.size();
        text.clear();
        return ok;
      };
      for (const auto& [devIdno, device] : devices_) {
        const bool read = spool_->Read(device->Chain(kind), [&](std::string_view piece) {
          text.append(piece);
          return flush(std::size_t{1} << 20);
        });
        if (!read) {
          if (spool_->Failed()) *why = spool_->Error();
          return false;
        }
      }
      return flush(0);
    };
    if (!WriteReplacementFile(file.path, *settings_.mark, write, &file.tempPath, &reason)) {
      *failure = reason.empty() ? file.path : file.path + ": " + reason;
      return false;
    }
  }
  return true;
}

void MotionFiles::AppendPendingFiles(std::vector<PendingFile>& files) const {
  for (const PreparedFile& file : files_) {
    if (!file.tempPath.empty()) files.push_back({file.tempPath, file.path});
  }
}

bool MotionFiles::FinishRun(std::string* failure) {
  for (PreparedFile& file : files_) {
    if (file.tempPath.empty()) continue;
    std::string reason;
    if (!file.Commit(&reason)) {
      *failure = reason.empty() ? file.path : file.path + ": " + reason;
      return false;
    }
  }
  return true;
}
