#include "track/fuel.h"

#include <algorithm>
#include <cmath>

#include "track/trackchecks.h"

namespace {

// Reorders the values.
double Median(std::vector<double>& values) {
  if (values.empty()) return 0;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  const double lower =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

// A change smaller than half a stored hundredth is rounding, not noise.
constexpr double kRounding = 0.005;

}  // namespace

const char* FuelKindText(FuelKind kind) { return kind == FuelKind::kRefuel ? "refuel" : "drain"; }

void FuelAnalyser::OnFix(const MotionFix& fix) {
  // A zero between levels is a sensor without power, not an empty tank.
  if (fix.fuel == 0) return;
  const double level = fix.fuel / 100.0;
  if (!firstNonZero_) {
    firstNonZero_ = level;
  } else if (level != *firstNonZero_) {
    sensorSeen_ = true;
  }
  const bool moving = fix.speed != 0;
  readings_.push_back({fix.seconds, fix.time, level, moving, fix.lat, fix.lng});
  if (!moving) {
    movingRun_.reset();
    return;
  }
  if (!movingRun_) movingRun_ = readings_.size() - 1;
  if (limits_.drainMoving) return;
  // Of a run of moving readings only the settle time's worth before a stop
  // is asked for (and the track's first, for its level at the start): the
  // others go, so a long drive holds a few readings, not all of them.
  while (*movingRun_ + 1 < readings_.size() &&
         fix.seconds - readings_[*movingRun_].seconds > limits_.settleSeconds) {
    const bool trackStart =
        points_.empty() && !stopSeen_ &&
        readings_[*movingRun_].seconds - readings_.front().seconds <= limits_.settleSeconds;
    if (trackStart) {
      ++*movingRun_;
      continue;
    }
    readings_.erase(readings_.begin() + static_cast<std::ptrdiff_t>(*movingRun_));
  }
}

void FuelAnalyser::AddStop(const Stop& stop) { stops_.push_back(stop); }

void FuelAnalyser::Process() {
  while (!stops_.empty()) {
    AnalyseStop(stops_.front());
    stops_.pop_front();
  }
}

double FuelAnalyser::MedianOver(std::size_t first, std::size_t last, bool fromStart) const {
  // The settle time's worth of readings at one end of [first, last].
  std::vector<double> values;
  if (fromStart) {
    for (std::size_t i = first; i <= last; ++i) {
      if (readings_[i].seconds - readings_[first].seconds > limits_.settleSeconds) break;
      values.push_back(readings_[i].level);
    }
  } else {
    for (std::size_t i = last + 1; i-- > first;) {
      if (readings_[last].seconds - readings_[i].seconds > limits_.settleSeconds) break;
      values.push_back(readings_[i].level);
    }
  }
  return Median(values);
}

void FuelAnalyser::Finish() {
  if (finished_) return;
  Process();
  if (!readings_.empty()) {
    // Under way at an end of the track: the moving readings there are all
    // there is.
    const std::size_t last = readings_.size() - 1;
    if (points_.empty()) {
      const double level = MedianOver(0, last, true);
      AddPoint(readings_.front().seconds, level, level);
    }
    const double level = MedianOver(0, last, false);
    AddPoint(readings_.back().seconds, level, level);
    readings_.clear();
    movingRun_.reset();
  }
  finished_ = true;
  settledUntil_ = std::numeric_limits<std::int64_t>::max();
}

double FuelAnalyser::Threshold(const std::optional<double>& asked) const {
  if (asked) return *asked;
  // Early in a track the highest level may be far below a full tank; a
  // default below three times the sensor's noise would make events of it.
  return std::max({5.0, 0.05 * highest_, 3 * noise_});
}

void FuelAnalyser::LearnNoise(const std::vector<Reading>& r, const std::vector<double>& smooth) {
  // The spread of standing readings about their running median (a robust
  // standard deviation), the median of it over the last stops.
  if (r.size() < 10) return;
  // Some 200 readings spread over the stop say as much as all of a night's.
  const std::size_t step = std::max<std::size_t>(1, r.size() / 200);
  std::vector<double> residuals;
  residuals.reserve(r.size() / step + 1);
  for (std::size_t i = 0; i < r.size(); i += step) {
    residuals.push_back(std::abs(r[i].level - smooth[i]));
  }
  noises_.push_back(1.4826 * Median(residuals));
  if (noises_.size() > 64) noises_.pop_front();
  std::vector<double> noises(noises_.begin(), noises_.end());
  noise_ = Median(noises);
}

void FuelAnalyser::AddPoint(std::int64_t seconds, double left, double right) {
  if (!firstLevel_) firstLevel_ = left;
  lastLevel_ = right;
  points_.push_back({seconds, left, right});
}

std::vector<double> FuelAnalyser::Smoothed(const std::vector<Reading>& r) const {
  // A running median over the settle time, centred on each reading.
  std::vector<double> smooth(r.size());
  const std::int64_t half = limits_.settleSeconds / 2;
  // The window is kept sorted as it slides: a reading in, a reading out.
  std::size_t lo = 0, hi = 0;
  std::vector<double> window;
  for (std::size_t i = 0; i < r.size(); ++i) {
    for (; r[i].seconds - r[lo].seconds > half; ++lo) {
      window.erase(std::lower_bound(window.begin(), window.end(), r[lo].level));
    }
    for (; hi < r.size() && r[hi].seconds - r[i].seconds <= half; ++hi) {
      window.insert(std::upper_bound(window.begin(), window.end(), r[hi].level), r[hi].level);
    }
    const std::size_t mid = window.size() / 2;
    smooth[i] = window.size() % 2 == 1 ? window[mid] : (window[mid - 1] + window[mid]) / 2;
  }
  return smooth;
}

std::vector<FuelAnalyser::Reading> FuelAnalyser::WithoutSpikes(const std::vector<Reading>& r,
                                                               double jump) const {
  // Readings that leave the level by an event's size and come back within
  // the settle time are left out.
  std::vector<Reading> kept;
  kept.reserve(r.size());
  std::size_t i = 0;
  while (i < r.size()) {
    if (!kept.empty() && std::abs(r[i].level - kept.back().level) >= jump) {
      std::size_t j = i + 1;
      while (j < r.size() && r[j].seconds - r[i].seconds <= limits_.settleSeconds &&
             std::abs(r[j].level - kept.back().level) >= jump / 2) {
        ++j;
      }
      if (j < r.size() && r[j].seconds - r[i].seconds <= limits_.settleSeconds) {
        i = j;
        continue;
      }
    }
    kept.push_back(r[i]);
    ++i;
  }
  return kept;
}

std::vector<FuelAnalyser::Transition> FuelAnalyser::FindTransitions(const std::vector<double>& m,
                                                                    double least) {
  // Turning points of the smoothed level that differ by at least `least`
  // (a zigzag): each leg between two is a candidate event.
  std::vector<std::size_t> pivots;
  int dir = 0;
  std::size_t lo = 0, hi = 0, ext = 0;
  for (std::size_t i = 1; i < m.size(); ++i) {
    if (dir == 0) {
      if (m[i] > m[hi]) hi = i;
      if (m[i] < m[lo]) lo = i;
      if (m[hi] - m[lo] >= least) {
        dir = hi > lo ? 1 : -1;
        pivots.push_back(dir > 0 ? lo : hi);
        ext = dir > 0 ? hi : lo;
      }
    } else if ((dir > 0 && m[i] >= m[ext]) || (dir < 0 && m[i] <= m[ext])) {
      ext = i;
    } else if (std::abs(m[ext] - m[i]) >= least) {
      pivots.push_back(ext);
      dir = -dir;
      ext = i;
    }
  }
  if (dir != 0) pivots.push_back(ext);
  std::vector<Transition> legs;
  for (std::size_t k = 0; k + 1 < pivots.size(); ++k) {
    const std::size_t p = pivots[k], q = pivots[k + 1];
    const double from = m[p], to = m[q];
    // Where the leg leaves the level before and reaches the level after:
    // a fifth of the way from each end.
    auto past = [&](std::size_t i, double share) { return (m[i] - from) / (to - from) > share; };
    std::size_t mid = p;
    while (mid < q && !past(mid, 0.5)) ++mid;
    std::size_t start = mid;
    while (start > p && past(start, 0.2)) --start;
    std::size_t end = mid;
    while (end < q && !past(end, 0.8)) ++end;
    legs.push_back({start, end});
  }
  return legs;
}

double FuelAnalyser::LevelOf(const std::vector<Reading>& r, std::size_t first, std::size_t last) {
  std::vector<double> values(last - first + 1);
  for (std::size_t i = first; i <= last; ++i) values[i - first] = r[i].level;
  return Median(values);
}

std::vector<FuelAnalyser::Plateau> FuelAnalyser::Plateaus(const std::vector<Reading>& r,
                                                          const std::vector<Transition>& t) {
  std::vector<Plateau> plateaus;
  std::size_t first = 0;
  for (std::size_t k = 0; k <= t.size(); ++k) {
    const std::size_t last = k < t.size() ? t[k].start : r.size() - 1;
    plateaus.push_back({first, last, LevelOf(r, first, last)});
    if (k < t.size()) first = t[k].end;
  }
  return plateaus;
}

void FuelAnalyser::Settle(const std::vector<Reading>& r, std::vector<Transition>& t) const {
  std::vector<Plateau> p = Plateaus(r, t);
  // A level held for less than the settle time between two changes is no
  // level: the two changes are one (the plateaus on either side stay).
  for (std::size_t k = 1; k < t.size();) {
    if (r[p[k].last].seconds - r[p[k].first].seconds < limits_.settleSeconds) {
      t[k - 1].end = t[k].end;
      t.erase(t.begin() + static_cast<std::ptrdiff_t>(k));
      p.erase(p.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      ++k;
    }
  }
  // Then the smallest change too small for an event joins its plateaus,
  // until every change left is an event. A joined plateau's level is the
  // mean of the two by their readings until no change is left to join;
  // then every median is taken again and the changes asked once more, so
  // a long stop's many small wobbles cost one median each, not one each
  // time a wobble goes.
  const double refuelMin = Threshold(limits_.refuelMin);
  const double drainMin = Threshold(limits_.drainMin);
  bool estimated = false;
  while (true) {
    std::optional<std::size_t> weakest;
    double weakestSize = 0;
    for (std::size_t k = 0; k < t.size(); ++k) {
      const double change = p[k + 1].level - p[k].level;
      if (change >= refuelMin || -change >= drainMin) continue;
      if (!weakest || std::abs(change) < weakestSize) {
        weakest = k;
        weakestSize = std::abs(change);
      }
    }
    if (!weakest) {
      if (!estimated) return;
      for (Plateau& plateau : p) plateau.level = LevelOf(r, plateau.first, plateau.last);
      estimated = false;
      continue;
    }
    const std::size_t k = *weakest;
    t.erase(t.begin() + static_cast<std::ptrdiff_t>(k));
    const double left = static_cast<double>(p[k].last - p[k].first + 1);
    const double right = static_cast<double>(p[k + 1].last - p[k + 1].first + 1);
    p[k].level = (p[k].level * left + p[k + 1].level * right) / (left + right);
    p[k].last = p[k + 1].last;
    p.erase(p.begin() + static_cast<std::ptrdiff_t>(k + 1));
    estimated = true;
  }
}

void FuelAnalyser::AnalyseStop(const Stop& stop) {
  // The readings of the trip before it: only the first trip's first
  // readings say anything (its level at the start of the track).
  std::size_t inStop = 0;
  while (inStop < readings_.size() && readings_[inStop].seconds < stop.start.seconds) ++inStop;
  if (points_.empty() && inStop > 0) {
    const double level = MedianOver(0, inStop - 1, true);
    AddPoint(readings_.front().seconds, level, level);
  }
  // The moving readings of the settle time before it, for a change that
  // began as the vehicle came to stand.
  std::vector<double> lead;
  for (std::size_t i = 0; i < inStop; ++i) {
    if (stop.start.seconds - readings_[i].seconds <= limits_.settleSeconds) {
      lead.push_back(readings_[i].level);
    }
  }
  const std::optional<Reading> leadLast =
      lead.empty() ? std::nullopt : std::optional<Reading>(readings_[inStop - 1]);
  if (limits_.drainMoving) AnalyseTrip(inStop);
  std::vector<Reading> r;
  std::size_t after = inStop;
  for (; after < readings_.size() && readings_[after].seconds <= stop.end.seconds; ++after) {
    // A stop may begin or end with a fix already rolling: its level
    // sloshes like any moving one's.
    if (!readings_[after].moving) r.push_back(readings_[after]);
  }
  readings_.erase(readings_.begin(), readings_.begin() + static_cast<std::ptrdiff_t>(after));
  stopSeen_ = true;
  if (movingRun_)
    movingRun_ = *movingRun_ >= after ? std::optional(*movingRun_ - after) : std::nullopt;
  settledUntil_ = stop.end.seconds;
  if (r.empty()) return;

  const std::vector<double> raw = Smoothed(r);
  highest_ = std::max(highest_, *std::max_element(raw.begin(), raw.end()));
  LearnNoise(r, raw);
  const double least = std::min(Threshold(limits_.refuelMin), Threshold(limits_.drainMin));
  const std::size_t readings = r.size();
  r = WithoutSpikes(r, least);
  const std::vector<double> smooth = r.size() == readings ? raw : Smoothed(r);
  std::vector<Transition> t = FindTransitions(smooth, least / 2);
  Settle(r, t);
  if (leadLast) ChangeOnArrival(lead, *leadLast, r, t);
  Emit(stop, r, t);
}

void FuelAnalyser::ChangeOnArrival(const std::vector<double>& lead, const Reading& leadLast,
                                   std::vector<Reading>& r, std::vector<Transition>& t) const {
  // The stop's first level against the moving readings just before it:
  // their slosh (half their range) must not be what makes the change.
  std::vector<double> sorted = lead;
  const double before = Median(sorted);
  const auto [low, high] = std::minmax_element(lead.begin(), lead.end());
  const double slosh = (*high - *low) / 2;
  // A first level of fewer than three readings is part of the change (the
  // tank filling as the stop begins, the readings before it lost).
  const std::vector<Plateau> plateaus = Plateaus(r, t);
  const bool partOfIt = !t.empty() && plateaus[0].last - plateaus[0].first < 2;
  const double change = plateaus[partOfIt ? 1 : 0].level - before;
  if (change < Threshold(limits_.refuelMin) + slosh &&
      -change < Threshold(limits_.drainMin) + slosh) {
    return;
  }
  Reading from = leadLast;
  from.level = before;
  r.insert(r.begin(), from);
  for (Transition& k : t) {
    ++k.start;
    ++k.end;
  }
  if (partOfIt) {
    t[0].start = 0;
  } else {
    t.insert(t.begin(), Transition{0, 1});
  }
}

void FuelAnalyser::Emit(const Stop& stop, const std::vector<Reading>& r,
                        const std::vector<Transition>& t) {
  const std::vector<Plateau> plateaus = Plateaus(r, t);
  // Standing burns nothing: the first and last levels hold from the stop's
  // first fix to its last, whether or not those read a level.
  AddPoint(std::min(stop.start.seconds, r[0].seconds), plateaus[0].level, plateaus[0].level);
  for (std::size_t k = 0; k < t.size(); ++k) {
    const double before = plateaus[k].level, after = plateaus[k + 1].level;
    const Reading& start = r[t[k].start];
    const Reading& end = r[t[k].end];
    AddPoint(start.seconds, before, before);
    AddPoint(end.seconds, before, after);
    FuelEvent event;
    event.number = nextNumber_++;
    event.kind = after > before ? FuelKind::kRefuel : FuelKind::kDrain;
    event.startTime = start.time;
    event.endTime = end.time;
    event.startSeconds = start.seconds;
    event.endSeconds = end.seconds;
    event.levelBefore = before;
    event.levelAfter = after;
    event.lat = stop.lat;
    event.lng = stop.lng;
    const bool refuel = event.kind == FuelKind::kRefuel;
    ++(refuel ? tally_.refuels : tally_.drains);
    (refuel ? tally_.refuelled : tally_.drained) += event.Amount();
    events_.push_back(event);
    newEvents_.push_back(event);
  }
  // The device's usual consumption, for the drain rate: the trips
  // between stops, less what was drained on them.
  if (afterStop_ && tripKm_ >= 1) {
    rates_.push_back((lastStopLevel_ - plateaus[0].level - tripDrained_) * 100 / tripKm_);
    if (rates_.size() > 200) rates_.pop_front();
  }
  tripDrained_ = 0;
  const Plateau& last = plateaus.back();
  lastStopLevel_ = last.level;
  afterStop_ = true;
  AddPoint(std::max(stop.end.seconds, r[last.last].seconds), last.level, last.level);
}

double FuelAnalyser::LevelBefore(std::int64_t seconds) const {
  // The value just before `seconds`: an event ending there has not yet
  // been added.
  if (points_.empty()) return 0;
  const auto at = std::lower_bound(points_.begin(), points_.end(), seconds,
                                   [](const Point& p, std::int64_t s) { return p.seconds < s; });
  if (at == points_.begin()) return at->left;
  if (at == points_.end()) return points_.back().right;
  if (at->seconds == seconds) return at->left;
  const Point& before = *(at - 1);
  const double share = static_cast<double>(seconds - before.seconds) /
                       static_cast<double>(at->seconds - before.seconds);
  return before.right + (at->left - before.right) * share;
}

namespace {

void Finalise(SpanFuel& f, double raw, double distanceKm) {
  f.negative = raw < -kRounding;
  f.used = std::max(0.0, raw);
  if (distanceKm >= 1) f.per100Km = *f.used * 100 / distanceKm;
}

}  // namespace

SpanFuel FuelAnalyser::Span(std::int64_t from, std::int64_t to, double distanceKm) const {
  SpanFuel f;
  if (!sensorSeen_) return f;
  double raw = LevelBefore(from) - LevelBefore(to);
  for (const FuelEvent& e : events_) {
    if (e.endSeconds < from || e.endSeconds >= to) continue;
    const bool refuel = e.kind == FuelKind::kRefuel;
    raw += refuel ? e.Amount() : -e.Amount();
    ++(refuel ? f.refuels : f.drains);
    (refuel ? f.refuelled : f.drained) += e.Amount();
  }
  Finalise(f, raw, distanceKm);
  return f;
}

SpanFuel FuelAnalyser::Range(double distanceKm) const {
  SpanFuel f;
  if (!sensorSeen_) return f;
  f = tally_;
  Finalise(f, firstLevel_.value_or(0) - lastLevel_ + tally_.refuelled - tally_.drained, distanceKm);
  return f;
}

void FuelAnalyser::AnalyseTrip(std::size_t count) {
  // The moving readings between the last stop and this one: a fall faster
  // than the drain rate over the settle time, after what driving burns.
  tripKm_ = 0;
  if (count < 2) return;
  const std::vector<Reading> r(readings_.begin(),
                               readings_.begin() + static_cast<std::ptrdiff_t>(count));
  std::vector<double> km(count, 0);
  for (std::size_t i = 1; i < count; ++i) {
    km[i] = km[i - 1] + GreatCircleKm(r[i - 1].lat, r[i - 1].lng, r[i].lat, r[i].lng);
  }
  tripKm_ = km.back();
  const std::vector<double> m = Smoothed(r);
  std::vector<double> rates(rates_.begin(), rates_.end());
  const double usual = rates.empty() ? 0 : Median(rates);
  const double rate = limits_.drainRate.value_or(4 * usual);
  if (rate <= 0) return;
  std::size_t from = 0, to = 0;
  bool open = false;
  for (std::size_t i = 0, j = 0; i < count; ++i) {
    while (j < count && r[j].seconds - r[i].seconds < limits_.settleSeconds) ++j;
    const bool fast = j < count && km[j] > km[i] && (m[i] - m[j]) * 100 / (km[j] - km[i]) > rate;
    if (fast) {
      if (!open) from = i;
      open = true;
      to = j;
    }
    if (open && ((!fast && i > to) || j == count)) {
      MovingDrain(r[from], r[to], m[from], m[from] - m[to] - usual * (km[to] - km[from]) / 100);
      open = false;
    }
  }
}

void FuelAnalyser::MovingDrain(const Reading& start, const Reading& end, double before,
                               double fall) {
  if (fall < Threshold(limits_.drainMin)) return;
  FuelEvent event;
  event.number = nextNumber_++;
  event.kind = FuelKind::kDrain;
  event.startTime = start.time;
  event.endTime = end.time;
  event.startSeconds = start.seconds;
  event.endSeconds = end.seconds;
  event.levelBefore = before;
  event.levelAfter = before - fall;
  event.lat = end.lat;
  event.lng = end.lng;
  ++tally_.drains;
  tally_.drained += fall;
  tripDrained_ += fall;
  events_.push_back(event);
  newEvents_.push_back(event);
}

void FuelAnalyser::Forget(std::int64_t before) {
  while (points_.size() >= 2 && points_[1].seconds <= before) points_.pop_front();
  while (!events_.empty() && events_.front().endSeconds < before) events_.pop_front();
}
