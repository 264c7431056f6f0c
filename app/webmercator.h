// Web Mercator as map tiles use it: a position becomes a point of the unit
// square, x from 180 W (0) to 180 E (1), y from about 85.05 N (0) to 85.05 S
// (1); at zoom z the square is 256 * 2^z pixels wide.
#pragma once

#include <QPointF>
#include <algorithm>
#include <cmath>

namespace mercator {

constexpr double kPi = 3.14159265358979323846;
// The latitude where the square ends: y of it is exactly 0.
constexpr double kMaxLat = 85.0511287798066;
// The equator's length on the sphere tiles are drawn on, in metres.
constexpr double kEquatorMetres = 2 * kPi * 6378137.0;
constexpr double kTilePx = 256;

inline double X(double lng) { return (lng + 180) / 360; }
inline double Y(double lat) {
  const double phi = std::clamp(lat, -kMaxLat, kMaxLat) * kPi / 180;
  return (1 - std::asinh(std::tan(phi)) / kPi) / 2;
}
inline QPointF Point(double lat, double lng) { return QPointF(X(lng), Y(lat)); }
inline double Lat(double y) { return std::atan(std::sinh(kPi * (1 - 2 * y))) * 180 / kPi; }
inline double Lng(double x) { return x * 360 - 180; }
// Metres one unit of the square spans at this y, along the ground.
inline double MetresPerUnit(double y) { return kEquatorMetres * std::cos(Lat(y) * kPi / 180); }

// Along the ground between two positions (haversine on the mean earth
// radius), in metres.
inline double GroundMetres(double lat1, double lng1, double lat2, double lng2) {
  constexpr double kRadius = 6371008.8;
  constexpr double kDegree = kPi / 180;
  const double dLat = (lat2 - lat1) * kDegree, dLng = (lng2 - lng1) * kDegree;
  const double h =
      std::sin(dLat / 2) * std::sin(dLat / 2) +
      std::cos(lat1 * kDegree) * std::cos(lat2 * kDegree) * std::sin(dLng / 2) * std::sin(dLng / 2);
  return 2 * kRadius * std::asin(std::min(1.0, std::sqrt(h)));
}

}  // namespace mercator
