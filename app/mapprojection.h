// Where the map is looked at from: Web Mercator at a zoom, around a centre
// (a point of the unit square), drawn into an area of the widget. A value:
// the view makes one per layout and every map item works out its pixels
// from it.
#pragma once

#include <QPointF>
#include <QRectF>
#include <cmath>

#include "app/webmercator.h"

class MapProjection {
 public:
  MapProjection() = default;
  // wrapLng: the track crosses 180 degrees, so west longitudes are drawn
  // shifted by 360 and the track stays together.
  MapProjection(const QRectF& area, QPointF centre, double zoom, bool wrapLng = false)
      : area_(area), centre_(centre), zoom_(zoom), wrapLng_(wrapLng) {}

  bool IsValid() const { return area_.width() > 1 && area_.height() > 1; }
  const QRectF& Area() const { return area_; }
  QPointF Centre() const { return centre_; }
  double Zoom() const { return zoom_; }
  bool WrapsLng() const { return wrapLng_; }
  double PixelsPerUnit() const { return mercator::kTilePx * std::exp2(zoom_); }

  // The unit-square point drawn at a pixel, and the pixel of a point.
  QPointF UnitAt(QPointF pixel) const {
    return centre_ + (pixel - area_.center()) / PixelsPerUnit();
  }
  QPointF PixelOf(QPointF unit) const {
    return area_.center() + (unit - centre_) * PixelsPerUnit();
  }
  double Lng(double lng) const { return wrapLng_ && lng < 0 ? lng + 360 : lng; }
  QPointF UnitOf(double lat, double lng) const { return mercator::Point(lat, Lng(lng)); }
  QPointF Pixel(double lat, double lng) const { return PixelOf(UnitOf(lat, lng)); }
  // The part of the unit square in view (x may run past 0 or 1).
  QRectF Visible() const { return QRectF(UnitAt(area_.topLeft()), area_.size() / PixelsPerUnit()); }
  double MetresPerPixel() const { return mercator::MetresPerUnit(centre_.y()) / PixelsPerUnit(); }

 private:
  QRectF area_;
  QPointF centre_{0.5, 0.5};
  double zoom_ = 0;
  bool wrapLng_ = false;
};
