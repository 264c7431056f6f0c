// The rules of a fix's place and time that every analysis of a track
// shares: the Earth's radius, the range of a position, the distance between
// two positions, and which fixes are clean enough to analyse. The checks
// and the motion analysis both judge a fix by these, so they never differ.
#pragma once

#include <cstdint>
#include <numbers>

#include "track/gpsrecord.h"

namespace geo {

inline constexpr double kEarthRadiusKm = 6371.0088;  // mean radius
inline constexpr double kMicroDegreeToRad = std::numbers::pi / 180.0 / 1e6;
inline constexpr double kKmPerMicroDegree = kEarthRadiusKm * kMicroDegreeToRad;
inline constexpr std::int32_t kMaxLat = 90'000'000;   // millionths of a degree
inline constexpr std::int32_t kMaxLng = 180'000'000;  // likewise
inline constexpr std::int64_t kDaySeconds = 86400;

// The east-west step from lng1 to lng2 the short way round, in millionths
// of a degree from -180° to 180°: a vehicle parked on the antimeridian
// straddles it by metres, not by 360°.
constexpr std::int64_t LngStep(std::int32_t lng1, std::int32_t lng2) {
  std::int64_t step = static_cast<std::int64_t>(lng2) - lng1;
  if (step > kMaxLng) step -= 2 * static_cast<std::int64_t>(kMaxLng);
  if (step < -kMaxLng) step += 2 * static_cast<std::int64_t>(kMaxLng);
  return step;
}

// A longitude moved back into -180° to 180°.
constexpr std::int32_t WrapLng(std::int64_t lng) {
  const std::int64_t turn = 2 * static_cast<std::int64_t>(kMaxLng);
  while (lng > kMaxLng) lng -= turn;
  while (lng < -kMaxLng) lng += turn;
  return static_cast<std::int32_t>(lng);
}

double CosLat(std::int32_t lat);

// Great-circle distance in kilometres between two positions in millionths
// of a degree, on a sphere of the Earth's mean radius.
double GreatCircleKm(std::int32_t lat1, std::int32_t lng1, std::int32_t lat2, std::int32_t lng2);
// The same with the cosines of both latitudes given (each fix's is worked
// out once); a pair in one place costs nothing.
double GreatCircleKm(std::int32_t lat1, std::int32_t lng1, double cosLat1, std::int32_t lat2,
                     std::int32_t lng2, double cosLat2);

// Kilometres along the meridian and then the parallel at the equator: never
// shorter than the great circle, so most pairs are cleared by it without
// trigonometry.
constexpr double BoundKm(std::int32_t lat1, std::int32_t lng1, std::int32_t lat2,
                         std::int32_t lng2) {
  std::int64_t dLat = static_cast<std::int64_t>(lat2) - lat1;
  std::int64_t dLng = LngStep(lng1, lng2);
  if (dLat < 0) dLat = -dLat;
  if (dLng < 0) dLng = -dLng;
  return static_cast<double>(dLat + dLng) * kKmPerMicroDegree;
}

// Whether going from one position to the other in `seconds` is faster than
// limitKmh; two places at the same second are.
bool FasterThan(std::int32_t lat1, std::int32_t lng1, std::int32_t lat2, std::int32_t lng2,
                std::int64_t seconds, double limitKmh);

// Seconds since 1970-01-01 of a packed fix time (year-2000 in 6 bits, month,
// day, hour, minute, second), or false when the fields are no calendar time.
bool PackedTimeSeconds(std::uint32_t packed, std::int64_t* seconds);

// What a fix is worth to an analysis, by its own fields alone.
struct FixClass {
  std::int64_t seconds = 0;  // since 1970; meaningful when timeValid
  bool timeValid = false;    // a calendar date and a clock time
  bool zero = false;         // latitude and longitude both 0
  bool outOfRange = false;   // |latitude| > 90° or |longitude| > 180°

  bool PlaceValid() const { return !zero && !outOfRange; }
  // Clean: an analysis may use it (its order against other fixes aside).
  bool Clean() const { return timeValid && PlaceValid(); }
};

// Classifies fixes one after another. Most fixes share their day with the
// one before, so the midnight of the last date is kept.
class FixClassifier {
 public:
  FixClass Classify(const GpsRecord& record);

 private:
  std::uint32_t dateBits_ = 0xFFFFFFFFu;
  std::int64_t daySeconds_ = 0;
  bool dateValid_ = false;
};

}  // namespace geo
