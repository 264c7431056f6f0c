#include "track/motion.h"

#include <algorithm>
#include <cmath>

#include "xlib/xcalendar.h"

namespace {

using geo::kDaySeconds;
using geo::kKmPerMicroDegree;

std::int64_t DayOf(std::int64_t seconds) {
  return seconds >= 0 ? seconds / kDaySeconds : -((-seconds + kDaySeconds - 1) / kDaySeconds);
}

// The distance in the plane at a latitude whose cosine is given: over the
// few kilometres a spike is judged by, far closer to the great circle than
// the spike rule needs, and without trigonometry for every fix.
inline double PlaneKm(const MotionFix& a, const MotionFix& b, double cosLat) {
  const double north = (static_cast<double>(b.lat) - a.lat) * kKmPerMicroDegree;
  const double east = static_cast<double>(geo::LngStep(a.lng, b.lng)) * kKmPerMicroDegree * cosLat;
  return std::sqrt(north * north + east * east);
}

bool FasterThan(const MotionFix& a, const MotionFix& b, double limitKmh) {
  return geo::FasterThan(a.lat, a.lng, b.lat, b.lng, b.seconds - a.seconds, limitKmh);
}

}  // namespace

const char* ClippedText(Clipped clipped) {
  switch (clipped) {
    case Clipped::kStart:
      return "start";
    case Clipped::kEnd:
      return "end";
    case Clipped::kBoth:
      return "both";
    case Clipped::kNone:
      break;
  }
  return "";
}

double Trip::AvgSpeedKmh() const {
  const std::int64_t seconds = DurationSeconds();
  return seconds > 0 ? distanceGpsKm * 3600.0 / static_cast<double>(seconds) : 0;
}

double DayRow::AvgMovingSpeedKmh() const {
  return drivingSeconds > 0 ? distanceGpsKm * 3600.0 / static_cast<double>(drivingSeconds) : 0;
}

double SpeedEpisode::AvgSpeedKmh() const {
  const std::int64_t seconds = DurationSeconds();
  return seconds > 0 ? distanceGpsKm * 3600.0 / static_cast<double>(seconds) : maxSpeedKmh;
}

void MotionResults::Clear() {
  trips.clear();
  stops.clear();
  days.clear();
  episodes.clear();
}

void MotionAnalyser::Box::Start(const MotionFix& f) {
  minLat = maxLat = f.lat;
  refLng = f.lng;
  minLng = maxLng = 0;
}

void MotionAnalyser::Box::Grow(const MotionFix& f) {
  minLat = std::min(minLat, f.lat);
  maxLat = std::max(maxLat, f.lat);
  const std::int64_t lng = geo::LngStep(refLng, f.lng);
  minLng = std::min(minLng, lng);
  maxLng = std::max(maxLng, lng);
}

void MotionAnalyser::PlaceSum::Add(const MotionFix& f) {
  if (fixes == 0) refLng = f.lng;
  lat += f.lat;
  lng += static_cast<double>(geo::LngStep(refLng, f.lng));
  ++fixes;
}

void MotionAnalyser::PlaceSum::Remove(const MotionFix& f) {
  lat -= f.lat;
  lng -= static_cast<double>(geo::LngStep(refLng, f.lng));
  --fixes;
}

void MotionAnalyser::PlaceSum::Join(const PlaceSum& other) {
  if (other.fixes == 0) return;
  if (fixes == 0) {
    *this = other;
    return;
  }
  lat += other.lat;
  lng += other.lng +
         static_cast<double>(other.fixes) * static_cast<double>(geo::LngStep(refLng, other.refLng));
  fixes += other.fixes;
}

std::int32_t MotionAnalyser::PlaceSum::MeanLat() const {
  return static_cast<std::int32_t>(
      std::llround(lat / static_cast<double>(std::max<std::int64_t>(fixes, 1))));
}

std::int32_t MotionAnalyser::PlaceSum::MeanLng() const {
  const double mean = lng / static_cast<double>(std::max<std::int64_t>(fixes, 1));
  return geo::WrapLng(refLng + std::llround(mean));
}

void MotionAnalyser::Add(const GpsRecord& record) {
  const geo::FixClass kind = classifier_.Classify(record);
  if (!kind.Clean()) {
    ++summary_.leftOut;
    return;
  }
  MotionFix fix;
  fix.time = record.time;
  fix.seconds = kind.seconds;
  fix.lat = record.lat;
  fix.lng = record.lng;
  fix.mileage = record.mileage;
  fix.speed = record.speed;
  fix.fuel = record.fuel;
  // A fix not after the last one used cannot be put in its place without
  // keeping the whole track: it is left out, as the checks count it.
  if (last_ && fix.seconds <= last_->fix.seconds) {
    ++summary_.leftOut;
    return;
  }
  if (!held_.empty() && fix.seconds <= held_.back().seconds) {
    // Out of order with the fixes held back. When the held fixes after it
    // are far ahead of it and no more than those before it, they are the
    // ones with a wrong time (a clock far in the future): they go, and the
    // analysis' clock never moves to them. Otherwise this fix is late.
    const auto later = std::find_if(held_.begin(), held_.end(),
                                    [&](const MotionFix& h) { return h.seconds >= fix.seconds; });
    const std::int64_t after = held_.end() - later;
    const std::int64_t before = (later - held_.begin()) + (last_ ? 1 : 0) + 1;
    if (later->seconds == fix.seconds || later->seconds - fix.seconds <= limits_.gapSeconds ||
        after > before) {
      ++summary_.leftOut;
      return;
    }
    summary_.leftOut += after;
    held_.erase(later, held_.end());
  }
  held_.push_back(fix);
  Clean(false);
}

void MotionAnalyser::Clean(bool finishing) {
  // Enough fixes are held back to see a short run of wrong times, and a
  // spike cluster with the fix after it.
  const std::size_t held = static_cast<std::size_t>(std::max(limits_.spikeMaxFixes, 1)) + 1;
  while (held_.size() > (finishing ? 0 : held)) {
    const int spikes = SpikeAhead();
    if (spikes > 0) {
      summary_.spikes += spikes;
      held_.erase(held_.begin(), held_.begin() + spikes);
      continue;
    }
    const MotionFix fix = held_.front();
    held_.pop_front();
    Use(fix);
  }
}

int MotionAnalyser::SpikeAhead() const {
  if (!last_) return 0;
  // Every fix of a spike lies far from the fix before it, and further from
  // it than spikeShare times the way to the fix after the spike: most
  // fixes are cleared by one of these without more.
  const double firstKm = PlaneKm(last_->fix, held_.front(), last_->cosLat);
  const bool fast = FasterThan(last_->fix, held_.front(), limits_.maxSpeedKmh);
  if (firstKm < limits_.spikeMinKm && !fast) return 0;
  for (int count = 1; count <= limits_.spikeMaxFixes; ++count) {
    if (held_.size() <= static_cast<std::size_t>(count)) return 0;
    const MotionFix& after = held_[static_cast<std::size_t>(count)];
    if (!fast && firstKm < limits_.spikeShare * PlaneKm(last_->fix, after, last_->cosLat)) {
      continue;
    }
    if (IsSpike(static_cast<std::size_t>(count))) return count;
  }
  return 0;
}

bool MotionAnalyser::IsSpike(std::size_t count) const {
  const MotionFix& a = last_->fix;
  const MotionFix& b = held_[count];
  // Too fast to both neighbours while they agree with each other.
  if (count == 1 && FasterThan(a, held_[0], limits_.maxSpeedKmh) &&
      FasterThan(held_[0], b, limits_.maxSpeedKmh) && !FasterThan(a, b, limits_.maxSpeedKmh)) {
    return true;
  }
  // Far from both neighbours while they agree with each other...
  const double cosLat = last_->cosLat;
  const double abKm = PlaneKm(a, b, cosLat);
  const double farKm = std::max(limits_.spikeMinKm, limits_.spikeShare * abKm);
  double pathKm = 0;
  bool slow = a.speed / 10.0 < limits_.movingSpeedKmh && b.speed / 10.0 < limits_.movingSpeedKmh;
  const MotionFix* before = &a;
  for (std::size_t i = 0; i < count; ++i) {
    const MotionFix& s = held_[i];
    if (PlaneKm(a, s, cosLat) < farKm || PlaneKm(s, b, cosLat) < farKm) return false;
    pathKm += PlaneKm(*before, s, cosLat);
    slow = slow && s.speed / 10.0 < limits_.movingSpeedKmh;
    before = &s;
  }
  pathKm += PlaneKm(*before, b, cosLat);
  // ... and the vehicle did not go there: the way there or back is
  // implausibly fast, the odometer did not gain half of the way there and
  // back, or neither the fixes nor their neighbours report driving (within
  // the gap rule).
  if (FasterThan(a, held_[0], limits_.maxSpeedKmh) ||
      FasterThan(held_[count - 1], b, limits_.maxSpeedKmh)) {
    return true;
  }
  const std::uint32_t from = last_->mileage;
  if (from != 0 && b.mileage >= from && (b.mileage - from) / 1000.0 < pathKm / 2) return true;
  return slow && b.seconds - a.seconds <= limits_.gapSeconds;
}

bool MotionAnalyser::Moved(const Point& point, double legKm) const {
  if (point.fix.speed / 10.0 >= limits_.movingSpeedKmh) return true;
  if (!last_) return false;
  const Point& before = *last_;
  if (point.fix.mileage != 0 && before.mileage != 0 && point.fix.mileage > before.mileage &&
      (point.fix.mileage - before.mileage) / 1000.0 >= limits_.movingMileageKm) {
    return true;
  }
  const double hours = static_cast<double>(point.fix.seconds - before.fix.seconds) / 3600.0;
  return legKm * 1000 > limits_.stopRadiusM && legKm >= limits_.movingSpeedKmh * hours;
}

MotionAnalyser::DayState& MotionAnalyser::DayFor(std::int64_t day) {
  auto [at, added] = days_.try_emplace(day);
  lastDay_.day = day;
  lastDay_.state = &at->second;
  if (added) {
    const CivilDate date = CivilFromDays(day);
    at->second.row.year = date.year;
    at->second.row.month = date.month;
    at->second.row.day = date.day;
  }
  return at->second;
}

void MotionAnalyser::Use(const MotionFix& fix) {
  Point point;
  point.fix = fix;
  point.cosLat = last_ && last_->fix.lat == fix.lat ? last_->cosLat : geo::CosLat(fix.lat);
  // A mileage of 0 is not reported: the last one reported stands for it.
  point.mileage = fix.mileage != 0 ? fix.mileage : last_ ? last_->mileage : 0;
  double legKm = 0;
  if (last_) {
    const MotionFix& before = last_->fix;
    legKm =
        geo::GreatCircleKm(before.lat, before.lng, last_->cosLat, fix.lat, fix.lng, point.cosLat);
    if (fix.mileage != 0 && fix.mileage < last_->mileage) ++decreases_;
    if (IsGap(before.seconds, fix.seconds, TrackCheckLimits{limits_.gapSeconds, 0})) ++gaps_;
  }
  point.legKm = legKm;
  point.legSeconds = last_ ? fix.seconds - last_->fix.seconds : 0;
  // Silent: more than twice as long as the device took for the leg before.
  point.afterSilence = last_ && last_->legSeconds > 0 && point.legSeconds > 2 * last_->legSeconds;
  point.moved = Moved(point, legKm);
  // A vehicle standing at lights or in a jam still reports a position that
  // wanders by metres: that is no distance driven.
  if (point.moved || legKm >= limits_.standingNoiseKm) cumKm_ += legKm;
  point.cumKm = cumKm_;
  point.decreases = decreases_;
  point.gaps = gaps_;
  summary_.mileageDecreases = decreases_;
  // Most legs pass no midnight, and most fixes go to the day of the last.
  const std::int64_t day = DayOf(fix.seconds);
  if (last_ && DayOf(last_->fix.seconds) != day) NoteDays(*last_, point);
  DayRow& row =
      (lastDay_.state != nullptr && lastDay_.day == day ? *lastDay_.state : DayFor(day)).row;
  if (!row.firstFix) row.firstFix = fix.time;
  row.lastFix = fix.time;
  ++row.fixes;
  const double speed = fix.speed / 10.0;
  row.maxSpeedKmh = std::max(row.maxSpeedKmh, speed);
  if (fix.mileage != 0) row.anyMileage = true;
  summary_.maxSpeedKmh = std::max(summary_.maxSpeedKmh, speed);

  last_ = point;
  if (listener_ != nullptr) listener_->OnFix(fix);
  Speeding(point);
  Detect(point);
}

void MotionAnalyser::NoteDays(const Point& before, const Point& after) {
  // Distance and mileage at each midnight the leg passes, interpolated by
  // time, so the parts of a span on either side add up to the span.
  const double span = static_cast<double>(after.fix.seconds - before.fix.seconds);
  for (std::int64_t day = DayOf(before.fix.seconds) + 1; day * kDaySeconds <= after.fix.seconds;
       ++day) {
    const double share = static_cast<double>(day * kDaySeconds - before.fix.seconds) / span;
    DayState& state = DayFor(day);
    state.startKm = before.cumKm + (after.cumKm - before.cumKm) * share;
    state.startMileage =
        (before.mileage + (static_cast<double>(after.mileage) - before.mileage) * share) / 1000.0;
  }
}

bool MotionAnalyser::Fits(const Box& box, std::uint32_t boxMileage, const Point& point) const {
  // The centre is the middle of the bounding box: every fix is then within
  // half its diagonal of it. Four numbers stand for any number of fixes; a
  // cloud that only a circle through its outermost fixes would hold is a
  // little too wide for the box (at most by the factor sqrt 2).
  // The box is measured in the plane at the fix's latitude: over a few
  // hundred metres that differs from the great circle by far less than a
  // metre, and costs no trigonometry.
  Box grown = box;
  grown.Grow(point.fix);
  const double northM =
      (static_cast<double>(grown.maxLat) - grown.minLat) * kKmPerMicroDegree * 1000;
  const double eastM =
      static_cast<double>(grown.maxLng - grown.minLng) * kKmPerMicroDegree * 1000 * point.cosLat;
  const double diameterM = 2 * limits_.stopRadiusM;
  if (northM * northM + eastM * eastM > diameterM * diameterM) return false;
  // Drift moves the position, not the odometer.
  if (boxMileage != 0 && point.mileage > boxMileage &&
      static_cast<double>(point.mileage - boxMileage) > limits_.stopMileageKm * 1000.0) {
    return false;
  }
  return true;
}

bool MotionAnalyser::StaysInStop(const StopState& stop, const Point& point) const {
  // Judged against where the vehicle stood over the stop's last minutes,
  // however long the stop and however long a silence before this fix.
  const double northM =
      (static_cast<double>(point.fix.lat) - stop.recentSum.MeanLat()) * kKmPerMicroDegree * 1000;
  const double eastM = static_cast<double>(geo::LngStep(stop.recentSum.MeanLng(), point.fix.lng)) *
                       kKmPerMicroDegree * 1000 * point.cosLat;
  if (northM * northM + eastM * eastM > limits_.stopRadiusM * limits_.stopRadiusM) return false;
  const std::uint32_t since = stop.recent.front().mileage;
  return !(since != 0 && point.mileage > since &&
           static_cast<double>(point.mileage - since) > limits_.stopMileageKm * 1000.0);
}

void MotionAnalyser::GrowStop(StopState& stop, const Point& point) const {
  stop.last = point;
  stop.all.Add(point.fix);
  stop.recent.push_back(point);
  stop.recentSum.Add(point.fix);
  while (stop.recent.front().fix.seconds < point.fix.seconds - limits_.stopSeconds) {
    stop.recentSum.Remove(stop.recent.front().fix);
    stop.recent.pop_front();
  }
}

void MotionAnalyser::TripFix(const Point& point) {
  ++trip_.fixes;
  if (point.moved) ++trip_.moved;
  trip_.maxSpeedKmh = std::max(trip_.maxSpeedKmh, point.fix.speed / 10.0);
  trip_.place.Add(point.fix);
}

void MotionAnalyser::EndStop() {
  // The stop ended at its last fix; the trip after it starts there.
  found_ = std::move(stop_);
  stop_.reset();
  trip_ = TripState{};
  trip_.start = found_->last;
  tripOpen_ = true;
}

bool MotionAnalyser::WokeUp(const Point& point) const {
  // The first fix after a silence reports driving, yet so little way was
  // made over the silence that the vehicle stood through it: a device that
  // sleeps while parked wakes when the vehicle moves off.
  if (!point.moved || !point.afterSilence) return false;
  const double hours = static_cast<double>(point.legSeconds) / 3600.0;
  return point.legKm <= limits_.wakeKm && point.legKm < limits_.movingSpeedKmh * hours;
}

void MotionAnalyser::Detect(const Point& point) {
  const bool woke = WokeUp(point);
  if (stop_) {
    if (!point.moved && StaysInStop(*stop_, point)) {
      GrowStop(*stop_, point);
      return;
    }
    if (woke) GrowStop(*stop_, point);
    EndStop();
    if (woke) return;
  }
  if (!tripOpen_) {
    trip_ = TripState{};
    trip_.start = point;
    tripOpen_ = true;
  }
  if (woke && !candidate_.empty() &&
      point.fix.seconds - candidate_.front().fix.seconds >= limits_.stopSeconds) {
    // Halted long enough with the silence: a stop, up to this fix.
    candidate_.push_back(point);
    ConfirmStop();
    EndStop();
    return;
  }
  if (point.moved) {
    // A fix that moved ends a halt: the halted fixes before it are the
    // trip's. It may be where the vehicle came to rest, so a stop may start
    // at it.
    for (const Point& p : candidate_) TripFix(p);
    candidate_.clear();
  }
  if (candidate_.size() == 1 && candidate_.front().moved &&
      point.legKm * 1000 > limits_.stopRadiusM / 2 &&
      point.legKm >= limits_.movingSpeedKmh * static_cast<double>(point.legSeconds) / 3600.0) {
    // The vehicle was still on its way at the fix that moved: the stop, if
    // any, begins here.
    TripFix(candidate_.front());
    candidate_.clear();
  }
  // The earliest fixes that this one leaves too far away are moving fixes.
  while (!candidate_.empty() && !Fits(candidateBox_, candidate_.front().mileage, point)) {
    TripFix(candidate_.front());
    candidate_.pop_front();
    if (!candidate_.empty()) {
      candidateBox_.Start(candidate_.front().fix);
      for (const Point& p : candidate_) candidateBox_.Grow(p.fix);
    }
  }
  if (candidate_.empty()) {
    candidateBox_.Start(point.fix);
  } else {
    candidateBox_.Grow(point.fix);
  }
  candidate_.push_back(point);
  if (candidate_.back().fix.seconds - candidate_.front().fix.seconds >= limits_.stopSeconds) {
    ConfirmStop();
  }
}

void MotionAnalyser::ConfirmStop() {
  StopState stop;
  stop.first = candidate_.front();
  for (const Point& p : candidate_) GrowStop(stop, p);
  candidate_.clear();
  if (found_) {
    const double km = stop.first.cumKm - found_->last.cumKm;
    const std::int64_t seconds = stop.first.fix.seconds - found_->last.fix.seconds;
    if ((km < limits_.jitterKm && seconds < limits_.stopSeconds) || StoodStill(stop)) {
      // Jitter, or a vehicle that never left: the span and both stops are
      // one stop, going on from where the vehicle stands now.
      StopState joined = std::move(*found_);
      joined.last = stop.last;
      joined.recent = std::move(stop.recent);
      joined.recentSum = stop.recentSum;
      joined.all.Join(trip_.place);
      joined.all.Join(stop.all);
      stop_ = std::move(joined);
      found_.reset();
      tripOpen_ = false;
      return;
    }
    EmitStop(*found_, false);
    found_.reset();
    EmitTrip(stop.first, false);
  } else if (tripOpen_ && stop.first.fix.seconds > trip_.start.fix.seconds) {
    EmitTrip(stop.first, false);
  }
  tripOpen_ = false;
  stop_ = std::move(stop);
}

bool MotionAnalyser::StoodStill(const StopState& next) const {
  // No fix between the last stop and this one moved, and this one stands
  // where that one stood: drift (over a silence, say) took a fix past the
  // radius, the vehicle never left.
  if (trip_.moved > 0 || next.first.moved) return false;
  const PlaceSum& before = found_->recentSum;
  const double northM =
      (static_cast<double>(next.recentSum.MeanLat()) - before.MeanLat()) * kKmPerMicroDegree * 1000;
  const double eastM =
      static_cast<double>(geo::LngStep(before.MeanLng(), next.recentSum.MeanLng())) *
      kKmPerMicroDegree * 1000 * next.first.cosLat;
  return northM * northM + eastM * eastM <= limits_.stopRadiusM * limits_.stopRadiusM;
}

Clipped MotionAnalyser::Mark(bool last) {
  Clipped clipped = emittedAny_ ? Clipped::kNone : Clipped::kStart;
  if (last) clipped = clipped == Clipped::kStart ? Clipped::kBoth : Clipped::kEnd;
  emittedAny_ = true;
  return clipped;
}

void MotionAnalyser::EmitStop(const StopState& state, bool last) {
  Stop stop;
  stop.start = state.first.fix;
  stop.end = state.last.fix;
  stop.lat = state.all.MeanLat();
  stop.lng = state.all.MeanLng();
  stop.fixes = state.all.fixes;
  stop.clipped = Mark(last);
  ++summary_.stops;
  summary_.stoppedSeconds += stop.DurationSeconds();
  results_.stops.push_back(stop);
  SpreadOverDays(state.first, state.last, false, false);
  SettleDays(stop.end.seconds);
}

void MotionAnalyser::EmitTrip(const Point& end, bool last) {
  const Point& start = trip_.start;
  Trip trip;
  trip.start = start.fix;
  trip.end = end.fix;
  trip.distanceGpsKm = end.cumKm - start.cumKm;
  const bool odometer = start.mileage != 0 && end.decreases == start.decreases;
  if (odometer) {
    trip.distanceOdometerKm = (static_cast<double>(end.mileage) - start.mileage) / 1000.0;
  }
  trip.maxSpeedKmh = trip_.maxSpeedKmh;
  trip.fixes = trip_.fixes;
  trip.gaps = end.gaps - start.gaps;
  trip.clipped = Mark(last);

  ++summary_.trips;
  summary_.distanceGpsKm += trip.distanceGpsKm;
  summary_.drivingSeconds += trip.DurationSeconds();
  if (trip.distanceOdometerKm) {
    odometerSum_ += *trip.distanceOdometerKm;
    const double difference = std::abs(trip.distanceGpsKm - *trip.distanceOdometerKm);
    const double larger = std::max(trip.distanceGpsKm, *trip.distanceOdometerKm);
    if (difference > limits_.disagreementKm && difference > limits_.disagreementShare * larger) {
      ++summary_.distanceDisagreement;
    }
  } else {
    odometerAll_ = false;
  }
  summary_.distanceOdometerKm = odometerAll_ ? std::optional<double>(odometerSum_) : std::nullopt;
  results_.trips.push_back(trip);
  SpreadOverDays(start, end, true, odometer);
  SettleDays(trip.end.seconds);
}

void MotionAnalyser::SpreadOverDays(const Point& from, const Point& to, bool trip, bool odometer) {
  const std::int64_t firstDay = DayOf(from.fix.seconds);
  const std::int64_t lastDay = DayOf(to.fix.seconds);
  // At a span's ends its own fixes; at a midnight inside it the values
  // noted when the leg across it came.
  const auto kmAt = [&](std::int64_t t) {
    if (t == from.fix.seconds) return from.cumKm;
    if (t == to.fix.seconds) return to.cumKm;
    return DayFor(DayOf(t)).startKm;
  };
  const auto mileageAt = [&](std::int64_t t) {
    if (t == from.fix.seconds) return from.mileage / 1000.0;
    if (t == to.fix.seconds) return to.mileage / 1000.0;
    return DayFor(DayOf(t)).startMileage;
  };
  for (std::int64_t day = firstDay; day <= lastDay; ++day) {
    const std::int64_t begin = std::max(from.fix.seconds, day * kDaySeconds);
    const std::int64_t end = std::min(to.fix.seconds, (day + 1) * kDaySeconds);
    // A span that ends at 00:00:00 has nothing in the day of that fix.
    if (end <= begin && day != firstDay) continue;
    DayState& state = DayFor(day);
    if (trip) {
      if (day == firstDay) ++state.row.trips;
      state.row.drivingSeconds += end - begin;
      state.row.distanceGpsKm += kmAt(end) - kmAt(begin);
      if (odometer) {
        state.row.distanceOdometerKm =
            state.row.distanceOdometerKm.value_or(0) + mileageAt(end) - mileageAt(begin);
      } else {
        state.odometerMissing = true;
      }
    } else {
      if (day == firstDay) ++state.row.stops;
      state.row.stoppedSeconds += end - begin;
      // A parked day the device did not report in drove no distance by the
      // odometer, as a parked day it reported in.
      if (from.mileage != 0) state.parkedWithMileage = true;
    }
  }
}

void MotionAnalyser::SettleDays(std::int64_t untilSeconds) {
  while (!days_.empty() && (days_.begin()->first + 1) * kDaySeconds <= untilSeconds) {
    DayState& state = days_.begin()->second;
    DayRow& row = state.row;
    if (state.odometerMissing) {
      row.distanceOdometerKm.reset();
    } else if (!row.distanceOdometerKm && (row.anyMileage || state.parkedWithMileage)) {
      row.distanceOdometerKm = 0;
    }
    if (row.fixes > 0 || row.drivingSeconds > 0 || row.stoppedSeconds > 0) {
      results_.days.push_back(row);
    }
    if (lastDay_.state == &state) lastDay_.state = nullptr;
    days_.erase(days_.begin());
  }
}

void MotionAnalyser::Speeding(const Point& point) {
  if (limits_.speedLimitKmh <= 0) return;
  const double speed = point.fix.speed / 10.0;
  if (speed > limits_.speedLimitKmh) {
    if (episode_ && !episode_->inRun &&
        point.fix.seconds - episode_->end.fix.seconds >= limits_.episodeJoinSeconds) {
      EndEpisode();
    }
    if (!episode_) episode_ = Episode{point, point, 0, true};
    episode_->inRun = true;
    episode_->end = point;
    episode_->maxSpeedKmh = std::max(episode_->maxSpeedKmh, speed);
    return;
  }
  if (!episode_) return;
  if (episode_->inRun) {
    // It ends at the first fix at or below the limit.
    episode_->end = point;
    episode_->inRun = false;
  } else if (point.fix.seconds - episode_->end.fix.seconds >= limits_.episodeJoinSeconds) {
    EndEpisode();
  }
}

void MotionAnalyser::EndEpisode() {
  if (!episode_) return;
  SpeedEpisode episode;
  episode.start = episode_->start.fix;
  episode.end = episode_->end.fix;
  episode.maxSpeedKmh = episode_->maxSpeedKmh;
  episode.distanceGpsKm = episode_->end.cumKm - episode_->start.cumKm;
  episode_.reset();
  if (episode.DurationSeconds() < limits_.speedMinSeconds) return;
  ++summary_.overspeedEpisodes;
  results_.episodes.push_back(episode);
}

void MotionAnalyser::Finish() {
  Clean(true);
  EndEpisode();
  if (!last_) return;
  if (stop_) {
    EmitStop(*stop_, true);
    stop_.reset();
  } else {
    for (const Point& p : candidate_) TripFix(p);
    candidate_.clear();
    if (found_) {
      EmitStop(*found_, false);
      found_.reset();
      EmitTrip(*last_, true);
    } else if (tripOpen_ && last_->fix.seconds > trip_.start.fix.seconds) {
      EmitTrip(*last_, true);
    }
    tripOpen_ = false;
  }
  SettleDays(INT64_MAX);
  last_.reset();
}

std::optional<std::int64_t> MotionAnalyser::OpenStopsFrom() const {
  if (found_) return found_->first.fix.seconds;
  if (stop_) return stop_->first.fix.seconds;
  if (!candidate_.empty()) return candidate_.front().fix.seconds;
  return std::nullopt;
}
