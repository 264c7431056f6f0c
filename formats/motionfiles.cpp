/*
 * Turns each device's analysis results into CSV rows as they arrive and assembles one file per
 * kind of row when the run ends. TakeResults formats the rows and parks them in spool_, while each
 * Device keeps the running row numbers. PrepareRun then writes every wanted file under a temporary
 * name, copying the chains in the order of devices_; AppendPendingFiles lists those files and
 * FinishRun commits them, so PrepareRun has to come first. The settings choose the columns twice,
 * for the header in PrepareRun and for the rows in TakeResults, and the two must agree.
 */
#include "formats/motionfiles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

#include "formats/fuelfiles.h"
#include "formats/numformat.h"
#include "formats/runfiles.h"
#include "formats/trackfile.h"
#include "xlib/xcalendar.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

std::string MotionFilePath(const std::string& exportFolder, std::string_view name) {
  return exportFolder + std::string(name);
}

namespace {

// The values index kFileNames, kHeaders and files_ and enter the chain number, so a new kind goes
// before kFileKinds, with its entry at the same position in both tables.
enum FileKind { kTrips, kStops, kDaily, kOverspeed, kFuel, kVisits, kFileKinds };
constexpr std::string_view kFileNames[kFileKinds] = {kTripsFileName, kStopsFileName,
                                                     kDailyFileName, kOverspeedFileName,
                                                     kFuelFileName,  kVisitsFileName};
constexpr const char* kHeaders[kFileKinds] = {kTripsHeader,     kStopsHeader, kDailyHeader,
                                              kOverspeedHeader, kFuelHeader,  kVisitsHeader};

// Fuel: the cells a trip or day row gains go before its line end.
void AppendFuelCells(std::string& rows, const SpanFuel& fuel, bool daily) {
  // Cuts two characters without looking at them, so the last row must still have its CRLF.
  if (rows.size() >= kLineEnd.size()) rows.resize(rows.size() - kLineEnd.size());
  AppendSpanFuelCells(rows, fuel, daily);
  rows.append(kLineEnd);
}

}  // namespace

// A device's place in the spool (a chain per file) and its rows' numbers.
struct MotionFiles::Device {
  std::size_t index = 0;
  std::int64_t trips = 0, stops = 0, episodes = 0, visits = 0;
  // With six kinds, index 2 and kFuel (4) give 2 * 6 + 4 = chain 16.
  std::size_t Chain(int kind) const { return index * kFileKinds + static_cast<std::size_t>(kind); }
};

MotionFiles::MotionFiles(MotionFileSettings settings)
    : settings_(std::move(settings)), spool_(std::make_unique<RowSpool>()) {}

MotionFiles::~MotionFiles() = default;

std::vector<std::string> MotionFiles::FileNames() {
  return std::vector<std::string>(std::begin(kFileNames), std::end(kFileNames));
}

// A device seen before keeps its Device, so the numbers run on: after three trips in one call, the
// first trip of the next call is number 4.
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
  // Moves the gathered rows to the device's chain for that file and empties the buffer for the
  // next file's rows. Having no rows counts as success and leaves the spool alone.
  const auto spill = [&](int kind) {
    const bool ok = rows.empty() || spool_->Append(device.Chain(kind), rows);
    rows.clear();
    return ok;
  };
  const bool fuel = settings_.fuel;
  const PlaceSet* places = settings_.places.get();
  if (settings_.trips) {
    // The place and fuel lists in settled run parallel to the trips and are read by the same
    // index, so they need an entry for every trip; stops, days and fuel events rely on the same.
    for (std::size_t i = 0; i < results.trips.size(); ++i) {
      AppendTripRow(rows, devIdno, ++device.trips, results.trips[i], excel);
      // The place columns, then the fuel columns, as the header has them.
      if (places) {
        AppendPlaceCells(rows, {settled.tripStartPlaces[i], settled.tripEndPlaces[i]}, excel);
      }
      if (fuel) AppendFuelCells(rows, settled.tripFuel[i], false);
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
    for (std::size_t i = 0; i < results.days.size(); ++i) {
      AppendDayRow(rows, devIdno, results.days[i], excel);
      if (fuel) AppendFuelCells(rows, settled.dayFuel[i], true);
    }
    if (!spill(kDaily)) return Failed();
  }
  if (fuel) {
    for (std::size_t i = 0; i < settled.fuel.size(); ++i) {
      AppendFuelEventRow(rows, devIdno, settled.fuel[i], excel);
      if (places) AppendPlaceCells(rows, {settled.fuelPlaces[i]}, excel);
    }
    if (!spill(kFuel)) return Failed();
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
  // Copies the spool's error text at once, so this is called right after an append that failed.
  failure_ = "a temporary file of the motion files: " + spool_->Error();
  return false;
}

void MotionFiles::ForgetDevice(const std::string& devIdno) {
  const auto found = devices_.find(devIdno);
  if (found == devices_.end()) return;
  // The chain numbers come from the Device, so the chains are dropped before it is erased. Its
  // counters go with it: if the device returns, its rows count from 1 again.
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
    case kFuel:
      return settings_.fuel;
    case kVisits:
      return settings_.places != nullptr;
    // Stands for kOverspeed; a new kind without a case of its own would follow the overspeed
    // setting.
    default:
      return settings_.overspeed;
  }
}

bool MotionFiles::PrepareRun(std::string* failure) {
  std::string reason;
  // A mark the run already holds is shared; otherwise one is taken on the export folder before any
  // file is written, since the replacement files are written under it.
  if (!settings_.mark || !settings_.mark->IsHeld()) {
    settings_.mark = std::make_shared<xplat::RunMark>();
    if (!settings_.mark->Take(settings_.exportFolder, &reason)) {
      *failure = settings_.exportFolder + ": " + reason;
      return false;
    }
  }
  // The header gives the array's size as a plain 6, so this stops the build when a kind is added
  // without enlarging it.
  static_assert(sizeof(files_) / sizeof(files_[0]) == kFileKinds);
  for (int kind = 0; kind < kFileKinds; ++kind) {
    if (!Wanted(kind)) continue;
    PreparedFile& file = files_[kind];
    file.path = MotionFilePath(settings_.exportFolder, kFileNames[kind]);
    const auto write = [&](xplat::File& handle, const std::string& /*tempPath*/, std::string* why) {
      std::string text;
      if (settings_.excel) text.append(kUtf8ByteOrderMark);
      text.append(kHeaders[kind]);
      // Trips can gain both groups of columns: places first, then fuel, the order in which
      // TakeResults appends the cells.
      if (settings_.places && kind == kTrips) text.append(kTripPlacesColumns);
      if (settings_.fuel && kind == kTrips) text.append(kTripsFuelColumns);
      if (settings_.fuel && kind == kDaily) text.append(kDailyFuelColumns);
      if (settings_.places && (kind == kStops || kind == kFuel)) text.append(kStopPlacesColumns);
      text.append(kLineEnd);
      // Handed to the OS in large pieces, never held whole.
      const auto flush = [&](std::size_t atLeast) {
        // Below the threshold the text just keeps gathering. The loop passes 1 MiB (1048576
        // bytes), and a short write counts as a failure.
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
          // Read also ends with false when the flush inside it failed; the reason then came from
          // the file write and must not be replaced by the spool's.
          if (spool_->Failed()) *why = spool_->Error();
          return false;
        }
      }
      // A threshold of 0 writes whatever is left, so a file without any rows still gets its
      // header.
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
    // Kinds that were not wanted never got a temporary path, which is how they are passed over
    // here and in FinishRun.
    if (!file.tempPath.empty()) files.push_back({file.tempPath, file.path});
  }
}

bool MotionFiles::FinishRun(std::string* failure) {
  for (PreparedFile& file : files_) {
    if (file.tempPath.empty()) continue;
    std::string reason;
    // Stops at the first file that fails; those committed before it are not undone here.
    if (!file.Commit(&reason)) {
      *failure = reason.empty() ? file.path : file.path + ": " + reason;
      return false;
    }
  }
  return true;
}
