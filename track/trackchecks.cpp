#include "track/trackchecks.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "xlib/xcalendar.h"

namespace {

constexpr double kEarthRadiusKm = 6371.0088;  // mean radius
constexpr double kMicroDegreeToRad = std::numbers::pi / 180.0 / 1e6;
constexpr std::int32_t kMaxLat = 90'000'000;
constexpr std::int32_t kMaxLng = 180'000'000;

// sin²(Δ/2) terms of the haversine formula for two positions.
double Haversine(std::int32_t lat1, std::int32_t lng1, double cosLat1, std::int32_t lat2,
                 std::int32_t lng2, double cosLat2) {
  const double dLat = (static_cast<double>(lat2) - lat1) * kMicroDegreeToRad;
  const double dLng = (static_cast<double>(lng2) - lng1) * kMicroDegreeToRad;
  const double sLat = std::sin(dLat / 2);
  const double sLng = std::sin(dLng / 2);
  return std::min(1.0, sLat * sLat + cosLat1 * cosLat2 * sLng * sLng);
}

}  // namespace

TrackChecks& TrackChecks::operator+=(const TrackChecks& other) {
  gaps += other.gaps;
  longestGapSeconds = std::max(longestGapSeconds, other.longestGapSeconds);
  outOfOrder += other.outOfOrder;
  zeroPosition += other.zeroPosition;
  outOfRange += other.outOfRange;
  mileageDecrease += other.mileageDecrease;
  speedJumps += other.speedJumps;
  ambiguousTimes += other.ambiguousTimes;
  nonexistentTimes += other.nonexistentTimes;
  distanceDisagreement += other.distanceDisagreement;
  return *this;
}

bool TrackChecks::AnyFound() const {
  return gaps != 0 || outOfOrder != 0 || zeroPosition != 0 || outOfRange != 0 ||
         mileageDecrease != 0 || speedJumps != 0 || ambiguousTimes != 0 || nonexistentTimes != 0 ||
         distanceDisagreement != 0;
}

namespace {

// The date bits of a packed time (year, month, day) as seconds of its
// midnight; false when they are no calendar date.
bool PackedDateSeconds(std::uint32_t packed, std::int64_t* seconds) {
  const GpsTimeFields fields = UnpackGpsTime(packed);
  const CivilDate date{fields.year, fields.month, fields.day};
  if (!IsValidDate(date)) return false;
  *seconds = DaysFromCivil(date) * 86400;
  return true;
}

// The clock bits as seconds of the day; false when they are no clock time.
bool PackedClockSeconds(std::uint32_t packed, std::int64_t* seconds) {
  const GpsTimeFields fields = UnpackGpsTime(packed);
  if (fields.hour > 23 || fields.minute > 59 || fields.second > 59) return false;
  *seconds = fields.hour * 3600 + fields.minute * 60 + fields.second;
  return true;
}

}  // namespace

bool PackedTimeSeconds(std::uint32_t packed, std::int64_t* seconds) {
  std::int64_t date = 0, clock = 0;
  if (!PackedDateSeconds(packed, &date) || !PackedClockSeconds(packed, &clock)) return false;
  *seconds = date + clock;
  return true;
}

double GreatCircleKm(std::int32_t lat1, std::int32_t lng1, std::int32_t lat2, std::int32_t lng2) {
  const double h = Haversine(lat1, lng1, std::cos(lat1 * kMicroDegreeToRad), lat2, lng2,
                             std::cos(lat2 * kMicroDegreeToRad));
  return 2 * kEarthRadiusKm * std::asin(std::sqrt(h));
}

TrackChecker::Fix TrackChecker::MakeFix(const GpsRecord& record) {
  Fix fix;
  fix.record = record;
  if ((record.time & kGpsTimeDateBits) != cachedDateBits_) {
    cachedDateBits_ = record.time & kGpsTimeDateBits;
    cachedDateValid_ = PackedDateSeconds(record.time, &cachedDaySeconds_);
  }
  std::int64_t clock = 0;
  fix.timeValid = cachedDateValid_ && PackedClockSeconds(record.time, &clock);
  fix.seconds = cachedDaySeconds_ + clock;
  const bool zero = record.lat == 0 && record.lng == 0;
  const bool outOfRange = record.lat > kMaxLat || record.lat < -kMaxLat || record.lng > kMaxLng ||
                          record.lng < -kMaxLng;
  fix.placeValid = !zero && !outOfRange;
  return fix;
}

void TrackChecker::Add(const GpsRecord& record) {
  const Fix fix = MakeFix(record);
  if (fix.record.lat == 0 && fix.record.lng == 0) {
    ++checks_.zeroPosition;
  } else if (!fix.placeValid) {
    ++checks_.outOfRange;
  }
  if (fixes_ == 0) {
    first_ = fix;
  } else {
    CheckPair(last_, fix);
  }
  last_ = fix;
  ++fixes_;
}

void TrackChecker::Append(const TrackChecker& next) {
  if (next.fixes_ == 0) return;
  if (fixes_ == 0) {
    first_ = next.first_;
  } else {
    CheckPair(last_, next.first_);
  }
  checks_ += next.checks_;
  last_ = next.last_;
  fixes_ += next.fixes_;
}

void TrackChecker::Reset() {
  checks_ = {};
  fixes_ = 0;
  first_ = {};
  last_ = {};
}

void TrackChecker::CheckPair(const Fix& before, const Fix& after) {
  if (after.record.mileage < before.record.mileage) ++checks_.mileageDecrease;
  if (!before.timeValid || !after.timeValid) return;
  const std::int64_t step = after.seconds - before.seconds;
  if (step < 0) {
    ++checks_.outOfOrder;
    return;
  }
  if (IsGap(before.seconds, after.seconds, limits_)) {
    ++checks_.gaps;
    checks_.longestGapSeconds = std::max(checks_.longestGapSeconds, step);
  }
  if (!before.placeValid || !after.placeValid) return;
  // distance / step > limit  <=>  haversine > sin²(limit * step / 2R); two
  // fixes at the same second in different places are a jump.
  if (step != cachedStep_) {
    cachedLimitKm_ = limits_.maxSpeedKmh * static_cast<double>(step) / 3600.0;
    const double halfAngle = cachedLimitKm_ / (2 * kEarthRadiusKm);
    // Past a quarter turn no two places on the sphere are far enough apart.
    cachedHaversine_ = halfAngle >= std::numbers::pi / 2 ? 2.0 : std::pow(std::sin(halfAngle), 2);
    cachedStep_ = step;
  }
  // The way along the meridian, then along the parallel, is no shorter than
  // the great circle: most pairs are cleared by it without trigonometry.
  const std::int64_t dLat =
      std::abs(static_cast<std::int64_t>(after.record.lat) - before.record.lat);
  std::int64_t dLng = std::abs(static_cast<std::int64_t>(after.record.lng) - before.record.lng);
  dLng = std::min(dLng, 2 * static_cast<std::int64_t>(kMaxLng) - dLng);
  if (kEarthRadiusKm * static_cast<double>(dLat + dLng) * kMicroDegreeToRad <= cachedLimitKm_) {
    return;
  }
  const double h = Haversine(before.record.lat, before.record.lng,
                             std::cos(before.record.lat * kMicroDegreeToRad), after.record.lat,
                             after.record.lng, std::cos(after.record.lat * kMicroDegreeToRad));
  if (h > cachedHaversine_) ++checks_.speedJumps;
}
