// Accuracy of the motion analysis against labelled tracks: vehicles are
// simulated second by second (they accelerate, cruise, halt at lights, pass
// tunnels, park and drift), so the truth is physical — the second a vehicle
// came to rest and the second it moved off — not the analysis' own rules.
// Their fixes, sampled every 10, 30 and 60 s with position noise, parked
// drift, speed noise, spikes of 1-5 km, reporting silences, vehicles
// without odometer and odometer resets, go through the analysis the export
// runs, and the report compares what it found with the truth.
//
//   tarnwick_accuracy_bench [--vehicles N] [--days N] [--seed N] [--out DIR] [--explain]
//
// --explain prints each miss (a phantom trip, a split stop, a trip boundary
// more than one fix interval off) with the fixes around it.
//
// --out DIR also writes, per interval, the day files of the store
// (DIR/every-30s/YYYY-MM-DD.dat) and the truth beside them (truth.csv: one
// row per true trip and stop, in UTC seconds and text), for a look with
// tarnwick-cli.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tools/storegen.h"
#include "track/motion.h"
#include "track/trackchecks.h"
#include "xlib/xcalendar.h"

namespace {

constexpr std::int64_t kStart = 18262LL * 86400;                       // 2020-01-01 00:00:00 UTC
constexpr double kKmPerDegree = 6371.0088 * std::numbers::pi / 180.0;  // the mean radius
constexpr double kDegToRad = std::numbers::pi / 180.0;

// A true span: the vehicle moving (halts at lights included) or at rest for
// at least the stop time.
struct TrueSpan {
  std::int64_t start = 0, end = 0;
  bool trip = false;
};

// The vehicle's state at one second.
struct State {
  double lat = 0, lng = 0;  // degrees, true position
  double speedKmh = 0;
  double odometerKm = 0;
  bool parked = false;
};

struct Fix {
  std::int64_t t = 0;
  double lat = 0, lng = 0;  // true position at t
  GpsRecord record;         // what the device reported
  bool spike = false;
};

struct Vehicle {
  std::vector<TrueSpan> spans;
  std::vector<State> states;  // one per second from kStart
  std::vector<Fix> fixes;
};

std::uint32_t Pack(std::int64_t seconds) {
  const CivilDate date = CivilFromDays(seconds / 86400);
  const std::int64_t clock = seconds % 86400;
  return static_cast<std::uint32_t>(date.year - 2000) |
         static_cast<std::uint32_t>(date.month) << 6 | static_cast<std::uint32_t>(date.day) << 10 |
         static_cast<std::uint32_t>(clock / 3600) << 15 |
         static_cast<std::uint32_t>(clock / 60 % 60) << 20 |
         static_cast<std::uint32_t>(clock % 60) << 26;
}

// Second-by-second life of one vehicle over `days`: parked overnight, four
// to seven trips a day with stops of 8 to 120 minutes between them, halts
// of 10 to 150 s at lights, now and then a trip across midnight.
class Simulator {
 public:
  Simulator(int index, int days, std::uint64_t seed)
      : rng_(seed * 1000003u + static_cast<std::uint64_t>(index)), days_(days) {
    state_.lat = 22.3 + Uniform(0, 0.3);
    state_.lng = 113.9 + Uniform(0, 0.4);
    state_.parked = true;
    heading_ = Uniform(0, 360);
  }

  Vehicle Run() {
    Vehicle v;
    const std::int64_t total = static_cast<std::int64_t>(days_) * 86400;
    v.states.reserve(static_cast<std::size_t>(total));
    std::int64_t t = 0;
    // Parked from the start until the first morning departure.
    std::int64_t spanStart = 0;
    std::int64_t nextDeparture = static_cast<std::int64_t>(Uniform(6, 8) * 3600);
    while (t < total) {
      if (state_.parked) {
        while (t < nextDeparture && t < total) Record(v, t++);
        if (t >= total) break;
        v.spans.push_back({kStart + spanStart, kStart + t - 1, false});
        spanStart = t - 1;  // the last second at rest
        state_.parked = false;
        tripLeft_ = tripLength_ = Uniform(8, 60) * 60;
        cruise_ = Uniform(30, 90);
      }
      const std::int64_t rest = Drive(v, t, total);
      if (t >= total) break;
      // The trip ended when the vehicle came to rest for good, which may be
      // a halt that ran into the parking.
      v.spans.push_back({kStart + spanStart, kStart + rest, true});
      spanStart = rest;
      state_.parked = true;
      nextDeparture = t + StopSeconds(t);
    }
    v.spans.push_back({kStart + spanStart, kStart + total - 1, !state_.parked});
    return v;
  }

  double Uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
  double Normal(double sd) { return std::normal_distribution<double>(0, sd)(rng_); }
  bool Chance(double p) { return Uniform(0, 1) < p; }
  std::mt19937_64& Rng() { return rng_; }

 private:
  std::int64_t StopSeconds(std::int64_t t) {
    const std::int64_t clock = t % 86400;
    // Late in the evening: parked until the next morning, unless this is
    // one of the nights with a trip across midnight.
    if (clock >= 20 * 3600) {
      if (Chance(0.25) && clock < 23 * 3600) {
        return 23 * 3600 + static_cast<std::int64_t>(Uniform(30, 55) * 60) - clock;
      }
      return 86400 - clock + static_cast<std::int64_t>(Uniform(6, 8) * 3600);
    }
    if (clock < 5 * 3600) return 5 * 3600 - clock + static_cast<std::int64_t>(Uniform(1, 3) * 3600);
    return static_cast<std::int64_t>(Uniform(8, 120) * 60);
  }

  // Drives until the trip's time is up and the vehicle has come to rest;
  // returns the second it last came to rest.
  std::int64_t Drive(Vehicle& v, std::int64_t& t, std::int64_t total) {
    double haltLeft = 0;
    bool ending = false;
    std::int64_t rest = t;
    while (t < total) {
      tripLeft_ -= 1;
      double target = cruise_;
      if (haltLeft > 0) {
        target = 0;
        if (state_.speedKmh == 0) haltLeft -= 1;
      } else if (tripLeft_ <= 0) {
        target = 0;
        ending = true;
      } else {
        if (Chance(1.0 / 300)) cruise_ = Uniform(25, 100);
        // Halts at lights: not in the first or the last minutes of a trip,
        // where a halt would run into the parking.
        if (Chance(1.0 / 400) && tripLeft_ > 300 && tripLeft_ < tripLength_ - 120) {
          haltLeft = Uniform(10, 150);
        }
      }
      // About 1.5 m/s² up, 2.5 m/s² down.
      const double step = target > state_.speedKmh ? 5.4 : -9.0;
      const double before = state_.speedKmh;
      state_.speedKmh =
          target > before ? std::min(target, before + step) : std::max(target, before + step);
      const double km = (before + state_.speedKmh) / 2 / 3600.0;
      if (km > 0) {
        heading_ += Normal(2.0);
        state_.lat += km * std::cos(heading_ * kDegToRad) / kKmPerDegree;
        state_.lng +=
            km * std::sin(heading_ * kDegToRad) / (kKmPerDegree * std::cos(state_.lat * kDegToRad));
        state_.odometerKm += km;
      }
      if (state_.speedKmh == 0 && before > 0) rest = t;
      Record(v, t++);
      if (ending && state_.speedKmh == 0) return rest;
    }
    return rest;
  }

  void Record(Vehicle& v, std::int64_t) { v.states.push_back(state_); }

  std::mt19937_64 rng_;
  int days_;
  State state_;
  double heading_ = 0, cruise_ = 50, tripLeft_ = 0, tripLength_ = 0;
};

// What a vehicle's device reports: a fix every `interval` seconds with
// position noise, parked drift, speed noise, spikes, silences and tunnels.
struct Device {
  bool odometer = true;
  bool speedNoise = false;
  double driftM = 15;
  std::int64_t resetAt = -1;  // seconds from kStart the odometer restarts from 0
};

void Sample(Simulator& sim, Vehicle& v, const Device& device, int interval, int* spikes,
            int* silences) {
  const std::int64_t total = static_cast<std::int64_t>(v.states.size());
  const std::int64_t phase = static_cast<std::int64_t>(sim.Uniform(0, interval));
  double driftN = 0, driftE = 0;
  std::int64_t silentUntil = -1;
  bool silentParked = false;
  int spikeLeft = 0;
  double spikeN = 0, spikeE = 0;
  for (std::int64_t t = phase; t < total; t += interval) {
    const State& s = v.states[static_cast<std::size_t>(t)];
    // A device asleep while parked wakes when the vehicle moves off; one in
    // a tunnel reports again once the vehicle has parked.
    if (t < silentUntil && s.parked == silentParked) continue;
    silentUntil = -1;
    // A tunnel while driving (2-5 minutes), a silence while parked (10 to
    // 60 minutes): a few a day each.
    if (!s.parked && s.speedKmh > 20 && sim.Chance(interval / 9000.0)) {
      silentUntil = t + static_cast<std::int64_t>(sim.Uniform(120, 300));
      silentParked = false;
      spikeLeft = 0;
      ++*silences;
      continue;
    }
    if (s.parked && sim.Chance(interval / 40000.0)) {
      silentUntil = t + static_cast<std::int64_t>(sim.Uniform(600, 3600));
      silentParked = true;
      spikeLeft = 0;
      ++*silences;
      continue;
    }
    Fix fix;
    fix.t = kStart + t;
    fix.lat = s.lat;
    fix.lng = s.lng;
    double north = sim.Normal(4), east = sim.Normal(4);
    if (s.parked) {
      // Drift: a slow wander around the spot, pulled back towards it over
      // a few minutes, its spread driftM whatever the interval.
      const double keep = std::exp(-interval / 300.0);
      const double step = device.driftM * std::sqrt(1 - keep * keep);
      driftN = keep * driftN + sim.Normal(step);
      driftE = keep * driftE + sim.Normal(step);
      north += std::clamp(driftN, -2 * device.driftM, 2 * device.driftM);
      east += std::clamp(driftE, -2 * device.driftM, 2 * device.driftM);
    } else {
      driftN = driftE = 0;
    }
    if (spikeLeft == 0 && sim.Chance(interval / 86400.0 * 1.5)) {
      const double r = sim.Uniform(1000, 5000), a = sim.Uniform(0, 2 * std::numbers::pi);
      spikeN = r * std::cos(a);
      spikeE = r * std::sin(a);
      const double pick = sim.Uniform(0, 1);
      spikeLeft = pick < 0.6 ? 1 : pick < 0.9 ? 2 : 3;
    }
    if (spikeLeft > 0) {
      north += spikeN + sim.Normal(50);
      east += spikeE + sim.Normal(50);
      fix.spike = true;
      --spikeLeft;
      ++*spikes;
    }
    const double lat = s.lat + north / 1000 / kKmPerDegree;
    const double lng = s.lng + east / 1000 / (kKmPerDegree * std::cos(s.lat * kDegToRad));
    GpsRecord& r = fix.record;
    r.time = Pack(fix.t);
    r.lat = static_cast<std::int32_t>(std::lround(lat * 1e6));
    r.lng = static_cast<std::int32_t>(std::lround(lng * 1e6));
    double speed = s.speedKmh * (1 + sim.Normal(0.02));
    if (s.speedKmh == 0) speed = device.speedNoise ? sim.Uniform(0, 4) : 0;
    r.speed = static_cast<std::uint32_t>(std::lround(std::max(0.0, speed) * 10));
    double odometer = 0;
    if (device.odometer) {
      odometer = 5000 + s.odometerKm;
      if (device.resetAt >= 0 && t >= device.resetAt) {
        odometer = s.odometerKm - v.states[static_cast<std::size_t>(device.resetAt)].odometerKm + 1;
      }
    }
    r.mileage = static_cast<std::uint32_t>(std::lround(odometer * 1000));
    v.fixes.push_back(fix);
  }
}

struct Figures {
  int trueTrips = 0, detected = 0, phantom = 0, phantomInStops = 0, missed = 0, merges = 0,
      splits = 0, splitStops = 0, trueStops = 0, spikes = 0, silences = 0;
  std::vector<double> startErr, endErr, distErr;
  int boundaries = 0, withinOne = 0;
  int stableChecked = 0, stable = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(
      v.size() - 1, static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())) - 1));
  return v[i];
}

bool gExplain = false;  // --explain: each miss with the fixes around it

void ShowFixes(const Vehicle& v, std::int64_t from, std::int64_t to) {
  for (const Fix& x : v.fixes) {
    if (x.t < from || x.t > to) continue;
    const State& st = v.states[static_cast<std::size_t>(x.t - kStart)];
    std::printf("   %lld true %.1f km/h%s, reported %.1f km/h%s, mileage %u, at %d %d\n",
                static_cast<long long>(x.t - kStart), st.speedKmh, st.parked ? " parked" : "",
                x.record.speed / 10.0, x.spike ? " SPIKE" : "", x.record.mileage, x.record.lat,
                x.record.lng);
  }
}

MotionResults Analyse(const std::vector<Fix>& fixes, std::size_t from) {
  MotionAnalyser analyser;
  MotionResults all;
  for (std::size_t i = from; i < fixes.size(); ++i) analyser.Add(fixes[i].record);
  analyser.Finish();
  return analyser.Results();
}

// The length of the path through the true positions at the fix times within
// a true trip, from where it started to where it ended.
double TruePathKm(const Vehicle& v, const TrueSpan& trip) {
  const auto at = [&](std::int64_t t) { return v.states[static_cast<std::size_t>(t - kStart)]; };
  auto lat = [](double d) { return static_cast<std::int32_t>(std::lround(d * 1e6)); };
  State before = at(trip.start);
  double km = 0;
  for (const Fix& f : v.fixes) {
    if (f.t <= trip.start || f.t >= trip.end) continue;
    km += GreatCircleKm(lat(before.lat), lat(before.lng), lat(f.lat), lat(f.lng));
    before = at(f.t);
  }
  const State end = at(trip.end);
  return km + GreatCircleKm(lat(before.lat), lat(before.lng), lat(end.lat), lat(end.lng));
}

using Spans = std::vector<const TrueSpan*>;

// Matches each detected trip to the true trips it overlaps; counts phantoms
// and merges, and returns how many detected trips each true trip got.
std::vector<int> MatchTrips(const Vehicle& v, const MotionResults& found, const Spans& trips,
                            const Spans& stops, int interval, Figures& f) {
  std::vector<int> hits(trips.size(), 0);
  for (const Trip& d : found.trips) {
    // A trip at the week's edge is judged with the spans there: not at all.
    if (d.clipped != Clipped::kNone) continue;
    int overlaps = 0;
    for (std::size_t i = 0; i < trips.size(); ++i) {
      if (d.start.seconds < trips[i]->end && d.end.seconds > trips[i]->start) {
        ++overlaps;
        ++hits[i];
      }
    }
    if (overlaps == 0) {
      ++f.phantom;
      if (gExplain) {
        std::printf("phantom trip %lld-%lld\n", static_cast<long long>(d.start.seconds - kStart),
                    static_cast<long long>(d.end.seconds - kStart));
        ShowFixes(v, d.start.seconds - 3 * interval, d.end.seconds + 3 * interval);
      }
      for (const TrueSpan* s : stops) {
        if (d.start.seconds >= s->start && d.end.seconds <= s->end) ++f.phantomInStops;
      }
    }
    if (overlaps > 1) ++f.merges;
  }
  return hits;
}

void CountSplitStops(const MotionResults& found, const Spans& stops, std::int64_t first,
                     std::int64_t last, Figures& f) {
  for (const TrueSpan* s : stops) {
    if (s->start <= first || s->end >= last) continue;
    ++f.trueStops;
    int inside = 0;
    for (const Stop& d : found.stops) {
      if (d.start.seconds < s->end && d.end.seconds > s->start) ++inside;
    }
    if (inside > 1) {
      ++f.splitStops;
      if (gExplain) {
        std::printf("split stop %lld-%lld\n", static_cast<long long>(s->start - kStart),
                    static_cast<long long>(s->end - kStart));
      }
    }
  }
}

void MeasureBoundaries(const Vehicle& v, const MotionResults& found, const Spans& trips,
                       const std::vector<int>& hits, std::int64_t first, std::int64_t last,
                       int interval, Figures& f) {
  for (std::size_t i = 0; i < trips.size(); ++i) {
    const TrueSpan& t = *trips[i];
    if (t.start <= first || t.end >= last) continue;
    ++f.trueTrips;
    if (hits[i] == 0) ++f.missed;
    if (hits[i] > 1) ++f.splits;
    if (hits[i] != 1) continue;
    for (const Trip& d : found.trips) {
      if (!(d.start.seconds < t.end && d.end.seconds > t.start)) continue;
      const double se = static_cast<double>(d.start.seconds - t.start);
      const double ee = static_cast<double>(d.end.seconds - t.end);
      f.startErr.push_back(se);
      f.endErr.push_back(ee);
      f.boundaries += 2;
      f.withinOne += (std::abs(se) <= interval) + (std::abs(ee) <= interval);
      if (gExplain && (std::abs(se) > interval || std::abs(ee) > interval)) {
        std::printf("trip %lld-%lld found as %lld-%lld\n", static_cast<long long>(t.start - kStart),
                    static_cast<long long>(t.end - kStart),
                    static_cast<long long>(d.start.seconds - kStart),
                    static_cast<long long>(d.end.seconds - kStart));
        ShowFixes(v, std::min(t.start, d.start.seconds) - 2 * interval,
                  std::max(t.start, d.start.seconds) + 2 * interval);
        ShowFixes(v, std::min(t.end, d.end.seconds) - 2 * interval,
                  std::max(t.end, d.end.seconds) + 2 * interval);
      }
      const double truth = TruePathKm(v, t);
      if (truth > 0.5) f.distErr.push_back(std::abs(d.distanceGpsKm - truth) / truth * 100);
    }
  }
}

// Windows that start later: every trip there not clipped, and starting more
// than an hour after the window's start, is the same as in the whole week.
void MeasureStability(const Vehicle& v, const MotionResults& found, std::int64_t first,
                      Figures& f) {
  const auto key = [](const Trip& t) {
    char text[96];
    std::snprintf(text, sizeof text, "%lld %lld %lld %ld", static_cast<long long>(t.start.seconds),
                  static_cast<long long>(t.end.seconds), static_cast<long long>(t.fixes),
                  std::lround(t.distanceGpsKm * 1e6));
    return std::string(text);
  };
  std::map<std::string, int> whole;
  for (const Trip& t : found.trips) ++whole[key(t)];
  for (int shift = 1; shift <= 3; ++shift) {
    const std::int64_t from = first + shift * 86400 / 2 + shift * 3 * 3600;
    std::size_t index = 0;
    while (index < v.fixes.size() && v.fixes[index].t < from) ++index;
    for (const Trip& t : Analyse(v.fixes, index).trips) {
      if (t.clipped != Clipped::kNone || t.start.seconds < from + 3600) continue;
      ++f.stableChecked;
      if (whole.count(key(t)) > 0) ++f.stable;
    }
  }
}

void Evaluate(const Vehicle& v, int interval, Figures& f) {
  const MotionResults found = Analyse(v.fixes, 0);
  Spans trips, stops;
  for (const TrueSpan& s : v.spans) (s.trip ? trips : stops).push_back(&s);
  // Spans at the very edges of the week are clipped by it: not counted.
  const std::int64_t first = v.fixes.front().t, last = v.fixes.back().t;
  f.detected += static_cast<int>(found.trips.size());
  const std::vector<int> hits = MatchTrips(v, found, trips, stops, interval, f);
  CountSplitStops(found, stops, first, last, f);
  MeasureBoundaries(v, found, trips, hits, first, last, interval, f);
  MeasureStability(v, found, first, f);
}

bool WriteStore(const std::string& folder, const std::vector<Vehicle>& vehicles) {
  std::filesystem::create_directories(folder);
  std::map<std::int64_t, std::vector<std::pair<std::string, const Fix*>>> byDay;
  for (std::size_t i = 0; i < vehicles.size(); ++i) {
    char device[32];
    std::snprintf(device, sizeof device, "V%zu", i + 1);
    for (const Fix& f : vehicles[i].fixes) byDay[f.t / 86400].emplace_back(device, &f);
  }
  std::string error;
  for (auto& [day, rows] : byDay) {
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second->t < b.second->t; });
    const CivilDate date = CivilFromDays(day);
    auto file = DayFile::Create(folder + "/" + DayFileName(date), DayFileOptions{}, &error);
    if (!file) return false;
    for (const auto& [device, f] : rows) {
      GpsFix g;
      const std::int64_t clock = f->t % 86400;
      g.year = date.year, g.month = date.month, g.day = date.day;
      g.hour = static_cast<int>(clock / 3600), g.minute = static_cast<int>(clock / 60 % 60);
      g.second = static_cast<int>(clock % 60);
      g.lat = f->record.lat / 1e6, g.lng = f->record.lng / 1e6;
      g.speedKmh = f->record.speed / 10.0, g.mileageKm = f->record.mileage / 1000.0;
      const std::string blob = EncodeGpsFix(g);
      if (!file->AddRow(device, FormatGpsTime(date, g.hour, g.minute, g.second), &blob)) {
        return false;
      }
    }
    if (!file->Finish(&error)) return false;
  }
  std::ofstream truth(folder + "/truth.csv", std::ios::binary);
  truth << "device,kind,startSeconds,endSeconds\n";
  for (std::size_t i = 0; i < vehicles.size(); ++i) {
    for (const TrueSpan& s : vehicles[i].spans) {
      truth << 'V' << i + 1 << ',' << (s.trip ? "trip" : "stop") << ',' << s.start << ',' << s.end
            << '\n';
    }
  }
  return static_cast<bool>(truth);
}

const char* Verdict(bool pass) { return pass ? "PASS" : "MISS"; }

bool Report(int interval, const Figures& f) {
  std::printf("\nFixes every %d s: %d true trips, %d true stops, %d spike fixes, %d silences\n",
              interval, f.trueTrips, f.trueStops, f.spikes, f.silences);
  std::printf(
      "  detected %d trips: %d phantom (%d inside true stops), %d missed, %d merges, "
      "%d splits; %d stops split\n",
      f.detected, f.phantom, f.phantomInStops, f.missed, f.merges, f.splits, f.splitStops);
  std::vector<double> startAbs;
  for (double e : f.startErr) startAbs.push_back(std::abs(e));
  std::printf("  start error s: median %.0f, p95 %.0f, max %.0f (signed median %.0f)\n",
              Percentile(startAbs, 0.5), Percentile(startAbs, 0.95), Percentile(startAbs, 1.0),
              Percentile(f.startErr, 0.5));
  std::vector<double> endAbs;
  for (double e : f.endErr) endAbs.push_back(std::abs(e));
  std::printf("  end error s:   median %.0f, p95 %.0f, max %.0f (signed median %.0f)\n",
              Percentile(endAbs, 0.5), Percentile(endAbs, 0.95), Percentile(endAbs, 1.0),
              Percentile(f.endErr, 0.5));
  const double within = f.boundaries > 0 ? 100.0 * f.withinOne / f.boundaries : 0;
  const double dist = Percentile(f.distErr, 0.5);
  const double stable = f.stableChecked > 0 ? 100.0 * f.stable / f.stableChecked : 0;
  std::printf("  distance error %%: median %.3f, p95 %.3f; window stability %d of %d\n", dist,
              Percentile(f.distErr, 0.95), f.stable, f.stableChecked);
  const bool a = f.phantom == 0 && f.splitStops == 0;
  const bool b = within >= 98;
  const bool c = dist <= 0.3;
  const bool d = f.stable == f.stableChecked && f.stableChecked > 0;
  std::printf("  %s  0 phantom trips and 0 split stops (%d, %d)\n", Verdict(a), f.phantom,
              f.splitStops);
  std::printf("  %s  >= 98 %% of trip starts and ends within one fix interval (%.1f %%)\n",
              Verdict(b), within);
  std::printf("  %s  median trip distance error <= 0.3 %% (%.3f %%)\n", Verdict(c), dist);
  std::printf("  %s  100 %% window stability away from the edges (%.1f %%)\n", Verdict(d), stable);
  return a && b && c && d;
}

}  // namespace

int main(int argc, char** argv) {
  int vehicles = 20, days = 7;
  std::uint64_t seed = 1;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = i + 1 < argc;
    if (arg == "--explain") {
      gExplain = true;
    } else if (arg == "--vehicles" && valued) {
      vehicles = std::atoi(argv[++i]);
    } else if (arg == "--days" && valued) {
      days = std::atoi(argv[++i]);
    } else if (arg == "--seed" && valued) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--out" && valued) {
      out = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--vehicles N] [--days N] [--seed N] [--out DIR] [--explain]\n",
                   argv[0]);
      return 2;
    }
  }
  if (vehicles < 1 || days < 2) {
    std::fprintf(stderr, "at least one vehicle and two days\n");
    return 2;
  }
  bool all = true;
  for (int interval : {10, 30, 60}) {
    Figures f;
    std::vector<Vehicle> fleet;
    for (int i = 0; i < vehicles; ++i) {
      Simulator sim(i, days, seed);
      Vehicle v = sim.Run();
      Device device;
      device.odometer = i % 5 != 0;  // every fifth has none
      device.speedNoise = i % 2 == 1;
      device.driftM = 5 + (i % 4) * 8;
      if (i % 7 == 3) device.resetAt = 3 * 86400 + 3 * 3600;  // a reset while parked at night
      Sample(sim, v, device, interval, &f.spikes, &f.silences);
      Evaluate(v, interval, f);
      v.states.clear();
      v.states.shrink_to_fit();
      if (!out.empty()) fleet.push_back(std::move(v));
    }
    all = Report(interval, f) && all;
    if (!out.empty() && !WriteStore(out + "/every-" + std::to_string(interval) + "s", fleet)) {
      std::fprintf(stderr, "cannot write the store in %s\n", out.c_str());
      return 1;
    }
  }
  std::printf("\n%s\n", all ? "All figures PASS." : "Some figures MISS.");
  return all ? 0 : 1;
}
