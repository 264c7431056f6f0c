#include "track/motion.h"

#include <algorithm>
#include <cmath>

#include "xlib/xcalendar.h"

namespace {

constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int32_t kMaxLat = 90'000'000;
constexpr std::int32_t kMaxLng = 180'000'000;

std::int64_t DayOf(std::int64_t seconds) {
  return seconds >= 0 ? seconds / kDaySeconds : -((-seconds + kDaySeconds - 1) / kDaySeconds);
}

constexpr double kEarthRadiusKm = 6371.0088;  // the checks' mean radius
constexpr double kMicroDegreeToRad = 3.14159265358979323846 / 180.0 / 1e6;
constexpr double kKmPerMicroDegree = kEarthRadiusKm * kMicroDegreeToRad;

// Whether b is reached from a faster than limitKmh. The way along the
// meridian and then the parallel is no shorter than the great circle, so
// most pairs are cleared without trigonometry.
bool FasterThan(const MotionFix& a, const MotionFix& b, double limitKmh) {
  const double limitKm = limitKmh * static_cast<double>(b.seconds - a.seconds) / 3600.0;
  const double dLat = std::abs(static_cast<double>(b.lat) - a.lat);
  const double dLng = std::abs(static_cast<double>(b.lng) - a.lng);
  if ((dLat + dLng) * kKmPerMicroDegree <= limitKm) return false;
  return GreatCircleKm(a.lat, a.lng, b.lat, b.lng) > limitKm;
}

// The haversine length of a leg, with the cosines of both latitudes given:
// each fix's is worked out once, and a fix that did not move costs nothing.
double LegKm(const MotionFix& a, double cosA, const MotionFix& b, double cosB) {
  if (a.lat == b.lat && a.lng == b.lng) return 0;
  const double sLat = std::sin((static_cast<double>(b.lat) - a.lat) * kMicroDegreeToRad / 2);
  const double sLng = std::sin((static_cast<double>(b.lng) - a.lng) * kMicroDegreeToRad / 2);
  const double h = std::min(1.0, sLat * sLat + cosA * cosB * sLng * sLng);
  return 2 * kEarthRadiusKm * std::asin(std::sqrt(h));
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
  minLng = maxLng = f.lng;
}

void MotionAnalyser::Box::Grow(const MotionFix& f) {
  minLat = std::min(minLat, f.lat);
  maxLat = std::max(maxLat, f.lat);
  minLng = std::min(minLng, f.lng);
  maxLng = std::max(maxLng, f.lng);
}

void MotionAnalyser::Add(const GpsRecord& record) {
  MotionFix fix;
  const bool zero = record.lat == 0 && record.lng == 0;
  const bool outOfRange = record.lat > kMaxLat || record.lat < -kMaxLat || record.lng > kMaxLng ||
                          record.lng < -kMaxLng;
  // Most fixes share their day with the one before: its midnight is kept.
  const std::uint32_t dateBits = record.time & kGpsTimeDateBits;
  if (dateBits != cachedDateBits_) {
    cachedDateBits_ = dateBits;
    cachedDateValid_ = PackedTimeSeconds(dateBits, &cachedDaySeconds_);
  }
  const GpsTimeFields clock = UnpackGpsTime(record.time);
  const bool timeValid =
      cachedDateValid_ && clock.hour <= 23 && clock.minute <= 59 && clock.second <= 59;
  fix.seconds = cachedDaySeconds_ + clock.hour * 3600 + clock.minute * 60 + clock.second;
  if (zero || outOfRange || !timeValid) {
    ++summary_.leftOut;
    return;
  }
  fix.time = record.time;
  fix.lat = record.lat;
  fix.lng = record.lng;
  fix.mileage = record.mileage;
  fix.speed = record.speed;
  fix.fuel = record.fuel;
  // A fix not after the one before cannot be put in its place without
  // keeping the whole track: it is left out, as the checks count it.
  const MotionFix* before = held_ ? &*held_ : last_ ? &last_->fix : nullptr;
  if (before != nullptr && fix.seconds <= before->seconds) {
    ++summary_.leftOut;
    return;
  }
  if (held_) {
    // A spike: too fast to both neighbours while they agree with each other.
    const bool spike = last_ && FasterThan(last_->fix, *held_, limits_.maxSpeedKmh) &&
                       FasterThan(*held_, fix, limits_.maxSpeedKmh) &&
                       !FasterThan(last_->fix, fix, limits_.maxSpeedKmh);
    if (spike) {
      ++summary_.spikes;
    } else {
      Use(*held_);
    }
  }
  held_ = fix;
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
  point.cosLat =
      last_ && last_->fix.lat == fix.lat ? last_->cosLat : std::cos(fix.lat * kMicroDegreeToRad);
  if (last_) {
    const MotionFix& before = last_->fix;
    cumKm_ += LegKm(before, last_->cosLat, fix, point.cosLat);
    if (fix.mileage < before.mileage) ++decreases_;
    if (IsGap(before.seconds, fix.seconds, TrackCheckLimits{limits_.gapSeconds, 0})) ++gaps_;
  }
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
    state.startMileage = (before.fix.mileage +
                          (static_cast<double>(after.fix.mileage) - before.fix.mileage) * share) /
                         1000.0;
  }
}

bool MotionAnalyser::Fits(const Box& box, std::uint32_t boxMileage, const MotionFix& fix,
                          double cosLat) const {
  // The centre is the middle of the bounding box: every fix is then within
  // half its diagonal of it. Four numbers stand for any number of fixes; a
  // cloud that only a circle through its outermost fixes would hold is a
  // little too wide for the box (at most by the factor sqrt 2).
  // The box is measured in the plane at the fix's latitude: over a few
  // hundred metres that differs from the great circle by far less than a
  // metre, and costs no trigonometry.
  Box grown = box;
  grown.Grow(fix);
  const double northM =
      (static_cast<double>(grown.maxLat) - grown.minLat) * kKmPerMicroDegree * 1000;
  const double eastM =
      (static_cast<double>(grown.maxLng) - grown.minLng) * kKmPerMicroDegree * 1000 * cosLat;
  const double diameterM = 2 * limits_.stopRadiusM;
  if (northM * northM + eastM * eastM > diameterM * diameterM) return false;
  // Drift moves the position, not the odometer.
  if (boxMileage != 0 && fix.mileage > boxMileage &&
      static_cast<double>(fix.mileage - boxMileage) > limits_.stopMileageKm * 1000.0) {
    return false;
  }
  return true;
}

void MotionAnalyser::TripFix(const Point& point) {
  ++trip_.fixes;
  trip_.maxSpeedKmh = std::max(trip_.maxSpeedKmh, point.fix.speed / 10.0);
  trip_.sumLat += point.fix.lat;
  trip_.sumLng += point.fix.lng;
}

void MotionAnalyser::Detect(const Point& point) {
  if (stop_) {
    if (Fits(stop_->box, stop_->boxMileage, point.fix, point.cosLat)) {
      stop_->box.Grow(point.fix);
      stop_->last = point;
      stop_->sumLat += point.fix.lat;
      stop_->sumLng += point.fix.lng;
      ++stop_->fixes;
      return;
    }
    // The stop ended at its last fix; the trip after it starts there.
    found_ = std::move(stop_);
    stop_.reset();
    trip_ = TripState{found_->last};
    tripOpen_ = true;
  }
  if (!tripOpen_) {
    trip_ = TripState{point};
    tripOpen_ = true;
  }
  // The earliest fixes that this one leaves too far away are moving fixes.
  while (!candidate_.empty() &&
         !Fits(candidateBox_, candidate_.front().fix.mileage, point.fix, point.cosLat)) {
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
  stop.last = candidate_.back();
  stop.box = candidateBox_;
  stop.boxMileage = stop.first.fix.mileage;
  for (const Point& p : candidate_) {
    stop.sumLat += p.fix.lat;
    stop.sumLng += p.fix.lng;
    ++stop.fixes;
  }
  candidate_.clear();
  if (found_) {
    const double km = stop.first.cumKm - found_->last.cumKm;
    const std::int64_t seconds = stop.first.fix.seconds - found_->last.fix.seconds;
    if (km < limits_.jitterKm && seconds < limits_.stopSeconds) {
      // Jitter: the span and both stops are one stop. Whether a fix fits is
      // asked of the box of where the vehicle stands now.
      StopState joined = *found_;
      joined.last = stop.last;
      joined.box = stop.box;
      joined.boxMileage = stop.boxMileage;
      joined.sumLat += trip_.sumLat + stop.sumLat;
      joined.sumLng += trip_.sumLng + stop.sumLng;
      joined.fixes += trip_.fixes + stop.fixes;
      stop_ = joined;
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
  stop_ = stop;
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
  const double fixes = static_cast<double>(std::max<std::int64_t>(state.fixes, 1));
  stop.lat = static_cast<std::int32_t>(std::llround(state.sumLat / fixes));
  stop.lng = static_cast<std::int32_t>(std::llround(state.sumLng / fixes));
  stop.fixes = state.fixes;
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
  const bool odometer =
      start.fix.mileage != 0 && end.fix.mileage != 0 && end.decreases == start.decreases;
  if (odometer) {
    trip.distanceOdometerKm = (static_cast<double>(end.fix.mileage) - start.fix.mileage) / 1000.0;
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
    if (t == from.fix.seconds) return from.fix.mileage / 1000.0;
    if (t == to.fix.seconds) return to.fix.mileage / 1000.0;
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
    }
  }
}

void MotionAnalyser::SettleDays(std::int64_t untilSeconds) {
  while (!days_.empty() && (days_.begin()->first + 1) * kDaySeconds <= untilSeconds) {
    DayState& state = days_.begin()->second;
    DayRow& row = state.row;
    if (state.odometerMissing) {
      row.distanceOdometerKm.reset();
    } else if (!row.distanceOdometerKm && row.anyMileage) {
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
  if (held_) Use(*held_);
  held_.reset();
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
