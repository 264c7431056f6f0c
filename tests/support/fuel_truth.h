// A fuel store's ground truth and the fuel analysis of its devices, for the
// properties the tests check and the accuracy the benchmark measures.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/storegen.h"
#include "track/analysis.h"
#include "track/gpsrecord.h"
#include "xlib/platform.h"
#include "xlib/xcalendar.h"

namespace fueltruth {

struct TrueEvent {
  bool refuel = true;
  std::string start, end;  // "yyyy-mm-dd hh:mm:ss"
  double amount = 0;
};

struct TrueDevice {
  double tank = 0;
  bool sensor = false;
  std::vector<TrueEvent> events;
  std::map<std::string, double> usedByDay;  // "yyyy-mm-dd"
};

// The truth file of a store folder, by device; empty when unreadable.
inline std::map<std::string, TrueDevice> ReadTruth(const std::string& folder) {
  std::map<std::string, TrueDevice> devices;
  // The platform's path: a folder named in any script opens on Windows too.
  std::ifstream file(xplat::FileSystemPath(folder + xplat::kPathSep + kFuelTruthFile));
  std::string line;
  if (!std::getline(file, line)) return devices;
  while (std::getline(file, line)) {
    std::vector<std::string> cells;
    std::istringstream stream(line);
    for (std::string cell; std::getline(stream, cell, ',');) cells.push_back(cell);
    if (cells.size() != 7) continue;
    TrueDevice& device = devices[cells[0]];
    device.tank = std::stod(cells[5]);
    device.sensor = cells[6] == "1";
    if (cells[1] == "day") {
      device.usedByDay[cells[2].substr(0, 10)] = std::stod(cells[4]);
    } else {
      device.events.push_back({cells[1] == "refuel", cells[2], cells[3], std::stod(cells[4])});
    }
  }
  return devices;
}

// What the analysis made of one device over the whole store.
struct Analysed {
  std::vector<FuelEvent> events;
  std::vector<DayRow> days;
  std::vector<SpanFuel> dayFuel;
  std::vector<SpanFuel> tripFuel;
  DeviceSummary summary;
};

inline GpsRecord RecordOf(const GpsFix& fix) {
  const GpsFixRaw raw = RawFromFix(fix);
  GpsRecord record;
  record.time = raw.packedTime;
  record.speed = raw.speed;
  record.fuel = raw.fuel;
  record.mileage = raw.mileage;
  record.lng = raw.lng;
  record.lat = raw.lat;
  record.parkingTime = raw.parkingTime;
  return record;
}

// Fed day by day, the rows taken after each day, as the run does.
inline Analysed Analyse(const StoreOptions& options, int device, const FuelLimits& limits = {}) {
  AnalysisSettings settings;
  settings.motion = true;
  settings.fuel = true;
  settings.fuelLimits = limits;
  DeviceAnalyser analyser(settings);
  Analysed out;
  auto take = [&] {
    DeviceResults& r = analyser.Settled();
    out.events.insert(out.events.end(), r.fuel.begin(), r.fuel.end());
    out.days.insert(out.days.end(), r.motion.days.begin(), r.motion.days.end());
    out.dayFuel.insert(out.dayFuel.end(), r.dayFuel.begin(), r.dayFuel.end());
    out.tripFuel.insert(out.tripFuel.end(), r.tripFuel.begin(), r.tripFuel.end());
    r.Clear();
  };
  for (int day = 0; day < options.days; ++day) {
    std::vector<GpsRecord> records;
    for (const GpsFix& fix : GenerateDeviceDay(options, device, day)) {
      records.push_back(RecordOf(fix));
    }
    analyser.Add(records);
    take();
  }
  analyser.Finish();
  take();
  out.summary = analyser.Summary();
  return out;
}

// "yyyy-mm-dd hh:mm:ss" of a packed time.
inline std::string TimeText(std::uint32_t packed) {
  const GpsTimeFields f = UnpackGpsTime(packed);
  return FormatGpsTime({f.year, f.month, f.day}, f.hour, f.minute, f.second);
}

// Seconds since 1970 of "yyyy-mm-dd hh:mm:ss".
inline std::int64_t Seconds(const std::string& text) {
  CivilDate date;
  ParseIsoDate(text.substr(0, 10), &date);
  return DaysFromCivil(date) * 86400 + std::stoi(text.substr(11, 2)) * 3600 +
         std::stoi(text.substr(14, 2)) * 60 + std::stoi(text.substr(17, 2));
}

}  // namespace fueltruth
