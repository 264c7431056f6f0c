#include "track/geo.h"

#include <algorithm>
#include <cmath>

#include "xlib/xcalendar.h"

namespace geo {

namespace {

// The date bits of a packed time (year, month, day) as seconds of its
// midnight; false when they are no calendar date.
bool PackedDateSeconds(std::uint32_t packed, std::int64_t* seconds) {
  const GpsTimeFields fields = UnpackGpsTime(packed);
  const CivilDate date{fields.year, fields.month, fields.day};
  if (!IsValidDate(date)) return false;
  *seconds = DaysFromCivil(date) * kDaySeconds;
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

double CosLat(std::int32_t lat) { return std::cos(lat * kMicroDegreeToRad); }

double GreatCircleKm(std::int32_t lat1, std::int32_t lng1, double cosLat1, std::int32_t lat2,
                     std::int32_t lng2, double cosLat2) {
  if (lat1 == lat2 && lng1 == lng2) return 0;
  // sin²(Δ/2) is the same for a step and for the step the other way round
  // the globe, so the longitudes need no wrapping here.
  const double sLat = std::sin((static_cast<double>(lat2) - lat1) * kMicroDegreeToRad / 2);
  const double sLng = std::sin((static_cast<double>(lng2) - lng1) * kMicroDegreeToRad / 2);
  const double h = std::min(1.0, sLat * sLat + cosLat1 * cosLat2 * sLng * sLng);
  return 2 * kEarthRadiusKm * std::asin(std::sqrt(h));
}

double GreatCircleKm(std::int32_t lat1, std::int32_t lng1, std::int32_t lat2, std::int32_t lng2) {
  return GreatCircleKm(lat1, lng1, CosLat(lat1), lat2, lng2, CosLat(lat2));
}

bool FasterThan(std::int32_t lat1, std::int32_t lng1, std::int32_t lat2, std::int32_t lng2,
                std::int64_t seconds, double limitKmh) {
  const double limitKm = limitKmh * static_cast<double>(seconds) / 3600.0;
  if (BoundKm(lat1, lng1, lat2, lng2) <= limitKm) return false;
  return GreatCircleKm(lat1, lng1, lat2, lng2) > limitKm;
}

bool PackedTimeSeconds(std::uint32_t packed, std::int64_t* seconds) {
  std::int64_t date = 0, clock = 0;
  if (!PackedDateSeconds(packed, &date) || !PackedClockSeconds(packed, &clock)) return false;
  *seconds = date + clock;
  return true;
}

FixClass FixClassifier::Classify(const GpsRecord& record) {
  FixClass fix;
  const std::uint32_t dateBits = record.time & kGpsTimeDateBits;
  if (dateBits != dateBits_) {
    dateBits_ = dateBits;
    dateValid_ = PackedDateSeconds(record.time, &daySeconds_);
  }
  std::int64_t clock = 0;
  fix.timeValid = dateValid_ && PackedClockSeconds(record.time, &clock);
  fix.seconds = daySeconds_ + clock;
  fix.zero = record.lat == 0 && record.lng == 0;
  fix.outOfRange = record.lat > kMaxLat || record.lat < -kMaxLat || record.lng > kMaxLng ||
                   record.lng < -kMaxLng;
  return fix;
}

}  // namespace geo
