// The fuel analysis against the ground truth of generated stores: finds,
// amounts, false events and daily consumption over several seeds, each
// figure printed with PASS or MISS against its target.
//
//   tarnwick_fuel_accuracy [--seeds N] [--days N] [--devices N] [--keep DIR]
//                          [--drain-moving] [--verbose]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fuel_truth.h"

namespace {

// Measures how well the fuel analysis recovers known events. For each seed the program generates a
// store, reads back its true events and daily use, and analyses each device with the shared
// limits. Events pairs true events with analysed ones, Days compares daily consumption, and both
// add into one Tally that runs across all seeds and devices. Only after the last seed are the
// totals turned into shares and judged by Verdict, whose results together decide the exit code.
bool verbose = false;
FuelLimits limits;

// Sums over every seed and device with a sensor. refuels and drains count only true events of at
// least 5 % of the tank; days counts only the days that could be compared, so it can be lower than
// vehicleDays.
struct Tally {
  int refuels = 0, refuelsFound = 0, refuelsAccurate = 0;
  int drains = 0, drainsFound = 0;
  int falseDrains = 0, falseRefuels = 0;
  int vehicleDays = 0;
  int days = 0, daysWithin = 0, daysNegative = 0;
  double worstRefuelError = 0;  // share of the tank
};

// The analysed event of that kind whose span meets the true one's, give or
// take the settle time; null when none.
const FuelEvent* Match(const std::vector<FuelEvent>& got, const fueltruth::TrueEvent& real,
                       std::vector<bool>& used) {
  // 600 s of slack on each side: a true drain from 10:00 to 10:10 accepts an analysed one that
  // ends at 09:50 or later and starts by 10:20.
  const std::int64_t start = fueltruth::Seconds(real.start) - 600;
  const std::int64_t end = fueltruth::Seconds(real.end) + 600;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool refuel = got[i].kind == FuelKind::kRefuel;
    if (used[i] || refuel != real.refuel) continue;
    const std::int64_t s = fueltruth::Seconds(fueltruth::TimeText(got[i].startTime));
    const std::int64_t e = fueltruth::Seconds(fueltruth::TimeText(got[i].endTime));
    if (e >= start && s <= end) {
      // Each analysed event is claimed once, by the first true event that meets it, so one long
      // event cannot count as two finds. What stays unclaimed is counted as false in Events.
      used[i] = true;
      return &got[i];
    }
  }
  return nullptr;
}

void Events(const fueltruth::TrueDevice& real, const fueltruth::Analysed& got, Tally& t) {
  std::vector<bool> used(got.events.size(), false);
  for (const fueltruth::TrueEvent& e : real.events) {
    // Matched before the size check on purpose: a true event below 5 % of the tank is not scored,
    // but an analysed event that meets it must still be claimed, or it would be counted as false.
    const FuelEvent* found = Match(got.events, e, used);
    if (e.amount < 0.05 * real.tank) continue;
    if (verbose && found == nullptr) {
      std::printf("missed %s %s-%s %.2f of %.0f\n", e.refuel ? "refuel" : "drain", e.start.c_str(),
                  e.end.c_str(), e.amount, real.tank);
    }
    if (e.refuel) {
      ++t.refuels;
      if (found == nullptr) continue;
      ++t.refuelsFound;
      // The error is a share of the tank, not of the refuel: 60 found for a true 55 in a tank of
      // 300 is 5 / 300, about 1.7 %, and counts as accurate.
      const double error = std::abs(found->Amount() - e.amount) / real.tank;
      t.worstRefuelError = std::max(t.worstRefuelError, error);
      if (error <= 0.02) ++t.refuelsAccurate;
    } else {
      ++t.drains;
      if (found != nullptr) ++t.drainsFound;
    }
  }
  for (std::size_t i = 0; i < got.events.size(); ++i) {
    if (used[i]) continue;
    if (verbose) {
      std::printf("false %s %s-%s %.2f -> %.2f\n", FuelKindText(got.events[i].kind),
                  fueltruth::TimeText(got.events[i].startTime).c_str(),
                  fueltruth::TimeText(got.events[i].endTime).c_str(), got.events[i].levelBefore,
                  got.events[i].levelAfter);
    }
    ++(got.events[i].kind == FuelKind::kDrain ? t.falseDrains : t.falseRefuels);
  }
}

void Days(const fueltruth::TrueDevice& real, const fueltruth::Analysed& got, Tally& t) {
  for (std::size_t i = 0; i < got.days.size(); ++i) {
    const DayRow& row = got.days[i];
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", row.year, row.month, row.day);
    const auto truth = real.usedByDay.find(date);
    // dayFuel runs parallel to days, by index. A day without a true figure or without an analysed
    // one is left out of the tally, neither within nor outside.
    if (truth == real.usedByDay.end() || !got.dayFuel[i].used) continue;
    // A drain smaller than the least event (5 % of the tank) cannot be
    // told from consumption: the day's true figure counts it as burnt.
    int events = 0;
    double trueUsed = truth->second;
    for (const fueltruth::TrueEvent& e : real.events) {
      // An event belongs to the day it ends on, so one that runs over midnight widens the
      // allowance of the second day only.
      if (e.end.compare(0, 10, date) != 0) continue;
      ++events;
      if (!e.refuel && e.amount < 0.05 * real.tank) trueUsed += e.amount;
    }
    // With 40 truly used, a tank of 300 and one event, the allowance is 1.2 + 6 = 7.2. Small
    // drains count as events here too.
    const double allowed = 0.03 * trueUsed + 0.02 * real.tank * events;
    ++t.days;
    if (std::abs(*got.dayFuel[i].used - trueUsed) <= allowed + 0.005) {
      ++t.daysWithin;
    } else if (verbose) {
      std::printf("day %s: %.2f, truly %.2f (%d events, tank %.0f)\n", date, *got.dayFuel[i].used,
                  trueUsed, events, real.tank);
    }
    if (*got.dayFuel[i].used < 0) ++t.daysNegative;
  }
}

// Prints one result line and returns whether it passed. The target itself passes in both
// directions, so a count with an upper target of 0 passes only at 0.
bool Verdict(const char* what, double measured, double target, bool atLeast, const char* unit) {
  const bool ok = atLeast ? measured >= target : measured <= target;
  std::printf("  %-4s %-58s %8.2f %s (target %s %.2f)\n", ok ? "PASS" : "MISS", what, measured,
              unit, atLeast ? ">=" : "<=", target);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int seeds = 4, days = 14, devices = 25;
  std::string keep;
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--verbose" || arg == "--drain-moving") {
      (arg == "--verbose" ? verbose : limits.drainMoving) = true;
      // These flags take no value: stepping back one makes the loop's step of two land on the next
      // argument.
      --i;
      continue;
    }
    if (i + 1 >= argc) break;
    if (arg == "--seeds") seeds = std::atoi(argv[i + 1]);
    if (arg == "--days") days = std::atoi(argv[i + 1]);
    if (arg == "--devices") devices = std::atoi(argv[i + 1]);
    if (arg == "--keep") keep = argv[i + 1];
  }
  const std::filesystem::path folder =
      keep.empty() ? std::filesystem::temp_directory_path() / "tarnwick-fuel-accuracy"
                   : std::filesystem::path(keep);
  Tally t;
  for (int seed = 1; seed <= seeds; ++seed) {
    StoreOptions options;
    options.folder = (folder / ("seed" + std::to_string(seed))).string();
    options.days = days;
    options.devices = devices;
    options.seed = static_cast<std::uint32_t>(seed);
    options.fuel = true;
    std::string error;
    if (!GenerateStore(options, &error, nullptr)) {
      std::fprintf(stderr, "fuel_accuracy: %s\n", error.c_str());
      return 1;
    }
    const auto truth = fueltruth::ReadTruth(options.folder);
    for (int device = 0; device < devices; ++device) {
      const fueltruth::TrueDevice& real = truth.at(DeviceName(device));
      const fueltruth::Analysed got = fueltruth::Analyse(options, device, limits);
      // The sensor check comes before vehicleDays is raised, so devices without a sensor do not
      // dilute the false drain rate.
      if (verbose) std::printf("-- seed %d %s\n", seed, DeviceName(device).c_str());
      // Without a sensor nothing can be found; that it says so is a test's.
      if (!real.sensor) continue;
      t.vehicleDays += days;
      Events(real, got, t);
      Days(real, got, t);
    }
  }
  // Only the default temporary folder is deleted; a folder given with --keep stays, with one
  // subfolder per seed.
  if (keep.empty()) std::filesystem::remove_all(folder);
  std::printf(
      "Fuel accuracy: %d seeds x %d devices x %d days at 30 s (%d vehicle-days with a sensor)\n",
      seeds, devices, days, t.vehicleDays);
  // An empty whole gives 100, so a run with nothing to find passes its "at least" targets instead
  // of dividing by zero.
  auto share = [](int part, int whole) { return whole > 0 ? 100.0 * part / whole : 100.0; };
  bool ok = true;
  char what[128];
  std::snprintf(what, sizeof what, "refuels >= 5 %% of the tank found (%d of %d)", t.refuelsFound,
                t.refuels);
  // &= rather than && keeps every Verdict call running, so a miss does not hide the figures after
  // it.
  ok &= Verdict(what, share(t.refuelsFound, t.refuels), 95, true, "%");
  std::snprintf(what, sizeof what, "  their amount within 2 %% of the tank (%d of %d)",
                t.refuelsAccurate, t.refuelsFound);
  // Measured against the refuels found, not all true ones: a missed refuel lowers only the share
  // above.
  ok &= Verdict(what, share(t.refuelsAccurate, t.refuelsFound), 95, true, "%");
  std::snprintf(what, sizeof what, "stationary drains >= 5 %% found (%d of %d)", t.drainsFound,
                t.drains);
  ok &= Verdict(what, share(t.drainsFound, t.drains), 90, true, "%");
  std::snprintf(what, sizeof what, "false drains per 100 vehicle-days (%d)", t.falseDrains);
  // 3 false drains in 1400 vehicle-days give 0.21. The floor of 1 avoids a division by zero when
  // no device has a sensor.
  ok &= Verdict(what, 100.0 * t.falseDrains / std::max(1, t.vehicleDays), 1, false, "");
  std::snprintf(what, sizeof what, "false refuels (%d)", t.falseRefuels);
  ok &= Verdict(what, t.falseRefuels, 0, false, "");
  std::snprintf(what, sizeof what, "days within 3 %% (+2 %% of the tank an event) (%d of %d)",
                t.daysWithin, t.days);
  ok &= Verdict(what, share(t.daysWithin, t.days), 100, true, "%");
  ok &= Verdict("negative days", t.daysNegative, 0, false, "");
  std::printf("  (worst refuel amount error %.2f %% of the tank)\n", 100 * t.worstRefuelError);
  // 3 means a target was missed; 1 is kept for a store that could not be generated.
  return ok ? 0 : 3;
}
