/*
 * Draws the layers of the track map and a strip of speed over time. A map layer works in two
 * steps: Layout turns positions into pixels for one MapProjection, and Paint draws what the last
 * Layout left, so a changed view needs a Layout first. The route and the strip also keep their
 * strokes in a cached picture with a valid flag; the route moves that picture when the map is
 * panned. Both hold the fixes by pointer, so the vector must outlive them and stay unchanged until
 * the next SetTrack.
 */
#include "app/mapitems.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPaintEngine>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kMarkerRadius = 6;
// Above this many segments in view the route is set pixel by pixel.
constexpr std::size_t kDenseSegments = 20000;

// The table below must rise in speed without repeats: SpeedColour divides by the difference of two
// neighbours, and the legend places each colour at kmh / kLegendMaxKmh, which has to lie between 0
// and 1.
struct ColourStop {
  double kmh;
  QRgb rgb;
};
// Slow is blue, town speeds green, open road yellow to red.
constexpr ColourStop kSpeedColours[] = {
    {0, qRgb(48, 80, 192)},   {30, qRgb(32, 160, 192)},
    {50, qRgb(48, 176, 64)},  {70, qRgb(224, 192, 32)},
    {90, qRgb(240, 112, 32)}, {mapstyle::kLegendMaxKmh, qRgb(208, 32, 32)},
};

// t runs from 0 at a to 1 at b: Lerp(48, 32, 0.5) is 40.
int Lerp(int a, int b, double t) { return static_cast<int>(std::lround(a + (b - a) * t)); }

QColor Paper() { return QColor(250, 250, 246); }
QColor Frame() { return QColor(190, 190, 186); }
QColor GridColour() { return QColor(228, 228, 222); }

bool IsSvg(const QPainter& painter) {
  const QPaintEngine* engine = painter.paintEngine();
  return engine != nullptr && engine->type() == QPaintEngine::SVG;
}

// Draws into a cached picture of area, made again when invalid or the
// device's pixel ratio changed, then draws the picture. A drawing (SVG)
// gets the lines themselves.
template <typename Draw>
void PaintCached(QPainter& painter, const QRectF& area, QImage* layer, bool* valid, Draw draw) {
  // Returns before layer and valid are touched, so writing a drawing does not cost the screen its
  // picture.
  if (IsSvg(painter)) {
    draw(painter);
    return;
  }
  const qreal ratio = painter.device()->devicePixelRatioF();
  const QSize pixels = (area.size() * ratio).toSize();
  // Sizes are compared in device pixels: an area 400 wide at a ratio of 1.5 needs a picture 600
  // wide. A resize therefore remakes the picture even while *valid is still set.
  if (!*valid || layer->size() != pixels || layer->devicePixelRatio() != ratio) {
    *layer = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    layer->setDevicePixelRatio(ratio);
    layer->fill(Qt::transparent);
    QPainter inner(layer);
    inner.setRenderHint(QPainter::Antialiasing);
    // draw works in the painter's coordinates, so the area's corner is moved to the picture's
    // origin here and put back by drawImage below.
    inner.translate(-area.topLeft());
    draw(inner);
    *valid = true;
  }
  painter.drawImage(area.topLeft(), *layer);
}

// The strokes in their colours, then the single-fix pieces as dots. Square
// caps and bevel joins: round ones flatten a curve at every fix and every
// change of colour, which was most of the drawing time of a month's track,
// and at a few pixels' width they look the same.
// Only those whose box meets reach, unless reach is null.
void DrawStrokes(QPainter& painter, const std::vector<TrackStroke>& strokes,
                 const std::vector<std::pair<QPointF, int>>& dots, double width,
                 const QRectF& reach = QRectF()) {
  const bool all = reach.isNull();
  for (const TrackStroke& stroke : strokes) {
    if (!all && !stroke.box.intersects(reach) && !reach.contains(stroke.box)) continue;
    painter.setPen(QPen(mapstyle::ClassColour(stroke.bucket), width, Qt::SolidLine, Qt::SquareCap,
                        Qt::BevelJoin));
    painter.drawPolyline(stroke.points);
  }
  painter.setPen(Qt::NoPen);
  for (const auto& [point, speedClass] : dots) {
    if (!all && !reach.contains(point)) continue;
    painter.setBrush(mapstyle::ClassColour(speedClass));
    painter.drawEllipse(point, width * 0.9, width * 0.9);
  }
  painter.setBrush(Qt::NoBrush);
}

// Adds the segment a-b in its class to the strokes, continuing the last
// stroke when it ends at a in the same class.
void AddSegment(std::vector<TrackStroke>* strokes, bool* open, QPointF a, QPointF b,
                int speedClass) {
  // Whether the last stroke really ends near a is not checked; *open is the caller's word for it,
  // so the caller must clear it at each break in the line. A change of class starts a new stroke
  // at a, not at b, so the two colours meet without a hole.
  if (*open && strokes->back().bucket == speedClass) {
    strokes->back().points << b;
    strokes->back().box |= QRectF(b, QSizeF(0, 0));
    return;
  }
  TrackStroke stroke;
  stroke.bucket = speedClass;
  stroke.points << a << b;
  stroke.box = QRectF(a, b).normalized();
  strokes->push_back(std::move(stroke));
  *open = true;
}

// t is where the perpendicular from p meets a-b, clamped so that a point beyond an end is measured
// to that end. For p (3, 4), a (0, 0) and b (10, 0), t is 0.3 and the result 16. Equal ends leave
// t at 0 and give the distance to a. No root is taken, so the result is to be compared with a
// squared tolerance.
double SegmentDistanceSquared(QPointF p, QPointF a, QPointF b) {
  const QPointF ab = b - a;
  const double length = ab.x() * ab.x() + ab.y() * ab.y();
  double t = 0;
  if (length > 0) {
    t = std::clamp(((p.x() - a.x()) * ab.x() + (p.y() - a.y()) * ab.y()) / length, 0.0, 1.0);
  }
  const QPointF d = p - (a + ab * t);
  return d.x() * d.x() + d.y() * d.y();
}

// The colours of the speed classes, worked out once.
QRgb ClassRgb(int speedClass) {
  // Filled on the first call, so that drawing many strokes does not mix the same colours again. A
  // class outside the table takes the colour of the nearer end.
  static const std::vector<QRgb> table = [] {
    std::vector<QRgb> colours;
    const int last =
        static_cast<int>(std::lround(mapstyle::kLegendMaxKmh / mapstyle::kSpeedClassKmh));
    for (int i = 0; i <= last; ++i) colours.push_back(mapstyle::ClassColour(i).rgba());
    return colours;
  }();
  return table[static_cast<std::size_t>(
      std::clamp(speedClass, 0, static_cast<int>(table.size()) - 1))];
}

// The part of a-b inside r (Liang-Barsky); false when none is.
bool ClipSegment(const QRectF& r, QPointF* a, QPointF* b) {
  // t0 and t1 bound the part inside, as fractions of the way from a to b. A negative p means the
  // segment comes in across that side, which can raise t0; a positive one means it goes out, which
  // can lower t1. In a square from 0 to 10, (-5, 5) to (15, 5) gives t0 0.25 and t1 0.75, so the
  // part from (0, 5) to (10, 5) is left.
  const QPointF d = *b - *a;
  double t0 = 0, t1 = 1;
  const double p[] = {-d.x(), d.x(), -d.y(), d.y()};
  const double q[] = {a->x() - r.left(), r.right() - a->x(), a->y() - r.top(), r.bottom() - a->y()};
  for (int i = 0; i < 4; ++i) {
    // Parallel to this side, so there is no crossing to compute and no division by zero: q tells
    // whether the line lies on the inner side. A segment of no length takes this branch for all
    // four sides.
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) {
      t0 = std::max(t0, t);
    } else {
      t1 = std::min(t1, t);
    }
    if (t0 > t1) return false;
  }
  // The start is kept aside because *a is overwritten before *b is worked out from it.
  const QPointF start = *a;
  *a = start + d * t0;
  *b = start + d * t1;
  return true;
}

QString FormatTime(std::int64_t seconds) {
  // The file's times carry no zone; read as UTC they print unchanged.
  return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
      .toString(QStringLiteral("yyyy-MM-dd hh:mm"));
}

}  // namespace

namespace mapstyle {

// Blends between the two table entries around the speed: 40 km/h lies halfway from 30 to 50 and
// gives (40, 168, 128). Speeds past the last entry take its colour.
QColor SpeedColour(double kmh) {
  // Negated so that NaN, for which every comparison is false, takes the first colour like zero and
  // negative speeds.
  if (!(kmh > kSpeedColours[0].kmh)) return QColor(kSpeedColours[0].rgb);
  for (std::size_t i = 1; i < std::size(kSpeedColours); ++i) {
    const ColourStop& low = kSpeedColours[i - 1];
    const ColourStop& high = kSpeedColours[i];
    if (kmh <= high.kmh) {
      const double t = (kmh - low.kmh) / (high.kmh - low.kmh);
      return QColor(Lerp(qRed(low.rgb), qRed(high.rgb), t),
                    Lerp(qGreen(low.rgb), qGreen(high.rgb), t),
                    Lerp(qBlue(low.rgb), qBlue(high.rgb), t));
    }
  }
  return QColor(std::end(kSpeedColours)[-1].rgb);
}

// Rounds to the nearest class, so a class reaches half a step to either side of its speed.
// Everything from the top of the legend on shares the last class.
int SpeedClass(double kmh) {
  const int last = static_cast<int>(std::lround(kLegendMaxKmh / kSpeedClassKmh));
  if (!(kmh > 0)) return 0;  // NaN too
  return static_cast<int>(std::min<double>(last, std::lround(kmh / kSpeedClassKmh)));
}

// A position of exactly 0, 0 counts as no position. NaN fails the comparisons and is refused too.
// Latitudes are bounded because the Mercator projection runs to infinity at the poles.
bool Drawable(const TrackFix& fix) {
  return std::abs(fix.lat) <= mercator::kMaxLat && std::abs(fix.lng) <= 180 &&
         !(fix.lat == 0 && fix.lng == 0);
}

}  // namespace mapstyle

void CWorldItem::Layout(const MapProjection& projection) {
  area_ = projection.Area();
  // Emptied before the early return, so with an invalid projection Paint fills the area with sea
  // and draws no outline of an earlier view.
  land_ = borders_ = QPainterPath();
  if (world_ == nullptr || !projection.IsValid()) return;
  const WorldDetail wanted = CWorldMap::DetailFor(projection.Zoom());
  const CWorldMap* finer = wanted == WorldDetail::k50m ? nullptr : CWorldMap::SharedAt(wanted);
  // When no shared world exists at the wanted detail, the item's own world_ is drawn instead;
  // drawn_ records which detail it came to be.
  const CWorldMap* world = finer != nullptr ? finer : world_;
  drawn_ = finer != nullptr ? wanted : WorldDetail::k50m;
  land_ = world->LandPath(projection.Visible(), projection.PixelsPerUnit(), area_.topLeft());
  borders_ = world->BorderPath(projection.Visible(), projection.PixelsPerUnit(), area_.topLeft());
}

void CWorldItem::Paint(QPainter& painter) const {
  if (world_ == nullptr) {
    painter.fillRect(area_, Paper());
    return;
  }
  painter.fillRect(area_, mapstyle::SeaColour());
  painter.setPen(Qt::NoPen);
  painter.setBrush(mapstyle::LandColour());
  painter.drawPath(land_);
  painter.setBrush(Qt::NoBrush);
  QPen border(mapstyle::BorderColour(), 1);
  // A cosmetic pen stays one pixel wide whatever scale the painter carries.
  border.setCosmetic(true);
  painter.setPen(border);
  painter.drawPath(borders_);
}

void CTileItem::Layout(const MapProjection& projection) {
  tiles_.clear();
  loading_ = failed_ = 0;
  area_ = projection.Area();
  if (source_ == nullptr || !projection.IsValid()) return;
  // The tile level nearest the zoom, drawn scaled to it; below the
  // source's levels the world shows, past its deepest level its deepest
  // tiles are drawn larger.
  const int nearest = static_cast<int>(std::lround(projection.Zoom()));
  if (nearest < source_->MinZoom()) return;
  const int z = std::min(nearest, source_->MaxZoom());
  const QPointF topLeft = projection.UnitAt(area_.topLeft());
  const QPointF bottomRight = projection.UnitAt(area_.bottomRight());
  const std::int64_t n = std::int64_t(1) << z;
  // At level z the world is n = 2^z tiles each way. The columns may run below 0 or past n - 1
  // where the view crosses 180 degrees and are wrapped when the key is made; the rows are clamped,
  // since the map does not repeat to the north or south.
  const std::int64_t x0 = static_cast<std::int64_t>(std::floor(topLeft.x() * n));
  // The right and bottom edges belong to the next tile, which is not seen.
  const std::int64_t x1 = static_cast<std::int64_t>(std::ceil(bottomRight.x() * n)) - 1;
  const std::int64_t y0 = std::max<std::int64_t>(0, std::floor(topLeft.y() * n));
  const std::int64_t y1 = std::min<std::int64_t>(n - 1, std::ceil(bottomRight.y() * n) - 1);
  // A bound on the work: a view that needs more than 1024 tiles gets none, and both counts stay at
  // 0.
  if ((x1 - x0 + 1) * (y1 - y0 + 1) > 1024) return;
  struct Wanted {
    TileKey key;
    QRectF rect;
    double distance;
  };
  std::vector<Wanted> wanted;
  // One tile's side in pixels at the view's own zoom, so tiles of a whole level stretch or shrink
  // to fit a zoom between levels.
  const double size = projection.PixelsPerUnit() / static_cast<double>(n);
  for (std::int64_t ty = y0; ty <= y1; ++ty) {
    for (std::int64_t tx = x0; tx <= x1; ++tx) {
      const QPointF corner = projection.PixelOf(
          QPointF(static_cast<double>(tx), static_cast<double>(ty)) / static_cast<double>(n));
      const QRectF rect(corner, QSizeF(size, size));
      const QPointF offset = rect.center() - area_.center();
      // The key takes the wrapped column and the rectangle the unwrapped one: with n = 8, column
      // -1 fetches tile 7 but is drawn to the left of column 0.
      wanted.push_back({{z, static_cast<int>(((tx % n) + n) % n), static_cast<int>(ty)},
                        rect,
                        offset.x() * offset.x() + offset.y() * offset.y()});
    }
  }
  // The middle of the view first, where the eye is.
  std::sort(wanted.begin(), wanted.end(),
            [](const Wanted& a, const Wanted& b) { return a.distance < b.distance; });
  // Comes before the first Tile call, so that what this view asks for is not among the requests
  // forgotten.
  source_->ForgetWaiting();
  for (const Wanted& tile : wanted) {
    QImage image = source_->Tile(tile.key);
    // Nothing is placed for such a tile, so what was painted beneath shows through; the counts are
    // what Note reports.
    if (image.isNull()) {
      const CTileSource::State state = source_->StateOf(tile.key);
      loading_ += state == CTileSource::State::kLoading ? 1 : 0;
      failed_ += state == CTileSource::State::kFailed ? 1 : 0;
      continue;
    }
    // Whole pixels, so neighbouring tiles meet without a seam.
    const QRect snapped(QPoint(static_cast<int>(std::lround(tile.rect.left())),
                               static_cast<int>(std::lround(tile.rect.top()))),
                        QPoint(static_cast<int>(std::lround(tile.rect.right())) - 1,
                               static_cast<int>(std::lround(tile.rect.bottom())) - 1));
    // Both edges are rounded rather than the size: a tile from 10.4 to 266.4 covers pixels 10 to
    // 265, and its neighbour begins at 266.
    tiles_.push_back({QRectF(snapped), std::move(image)});
  }
}

// Failures are told before loading, so while one tile has failed the loading count is not shown.
// Both counts date from the last Layout.
QString CTileItem::Note() const {
  if (failed_ > 0) {
    QString note = QStringLiteral("%1 of the tiles in view failed").arg(failed_);
    if (source_ != nullptr && !source_->LastError().isEmpty()) {
      note += QStringLiteral(" (") + source_->LastError() + QStringLiteral(")");
    }
    return note;
  }
  if (loading_ > 0) return QStringLiteral("Loading %1 tiles...").arg(loading_);
  return QString();
}

void CTileItem::Paint(QPainter& painter) const {
  if (!tiles_.empty()) {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (const PlacedTile& tile : tiles_) painter.drawImage(tile.rect, tile.image);
    painter.restore();
  }
  // The attribution is drawn even when no tile could be placed.
  if (source_ == nullptr || source_->Attribution().isEmpty()) return;
  const QFontMetricsF metrics(painter.font());
  const QString attribution = source_->Attribution();
  const double width = std::min(metrics.horizontalAdvance(attribution) + 8, area_.width());
  const QRectF box(area_.right() - width, area_.bottom() - metrics.height() - 2, width,
                   metrics.height() + 2);
  painter.fillRect(box, QColor(255, 255, 255, 200));
  painter.setPen(QColor(40, 40, 40));
  painter.drawText(box, Qt::AlignCenter, metrics.elidedText(attribution, Qt::ElideRight, width));
}

// Returns the indices of the points to keep, rising, the first and last included. One pass drops
// points crowding the last one kept, then Douglas-Peucker thins the rest; a point with keep set
// survives both, so keep must be as long as points. With a tolerance of 1, (0, 0), (0.3, 0), (2,
// 0.1), (5, 0), (5, 4) gives 0, 3 and 4: the second point is too near the first, and the third
// lies 0.1 off the line from the first to the fourth.
std::vector<std::uint32_t> SimplifyPiece(const std::vector<QPointF>& points, double tolerance,
                                         const std::vector<bool>& keep) {
  const std::size_t n = points.size();
  std::vector<std::uint32_t> kept;
  if (n <= 2) {
    for (std::size_t i = 0; i < n; ++i) kept.push_back(static_cast<std::uint32_t>(i));
    return kept;
  }
  // Half the tolerance for dropping points close to the last one kept,
  // half for the line test: together at most the tolerance.
  const double half = tolerance / 2, halfSquared = half * half;
  std::vector<std::uint32_t> near;
  near.push_back(0);
  // Measured from the last point kept, not from the one before, so many small steps add up: with a
  // half tolerance of 0.5 and fixes 0.3 apart, the first is dropped and the second, at 0.6, is
  // kept.
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const QPointF d = points[i] - points[near.back()];
    if (keep[i] || d.x() * d.x() + d.y() * d.y() > halfSquared) {
      near.push_back(static_cast<std::uint32_t>(i));
    }
  }
  near.push_back(static_cast<std::uint32_t>(n - 1));
  std::vector<char> mark(near.size(), 0);
  mark.front() = mark.back() = 1;
  for (std::size_t i = 0; i < near.size(); ++i) mark[i] = mark[i] || keep[near[i]];
  // Douglas-Peucker between consecutive marked points, without recursion.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t previous = 0;
  for (std::size_t i = 1; i < near.size(); ++i) {
    if (mark[i]) {
      spans.emplace_back(previous, i);
      previous = i;
    }
  }
  while (!spans.empty()) {
    const auto [a, b] = spans.back();
    spans.pop_back();
    // Starting at the tolerance means that at stays 0 when every point between lies near enough to
    // the line. 0 can stand for none because i starts at a + 1.
    double worst = halfSquared;
    std::size_t at = 0;
    for (std::size_t i = a + 1; i < b; ++i) {
      const double d = SegmentDistanceSquared(points[near[i]], points[near[a]], points[near[b]]);
      if (d > worst) {
        worst = d;
        at = i;
      }
    }
    if (at == 0) continue;
    // The farthest point is kept and splits the span. The order in which spans are taken does not
    // matter, as the marks are read out in index order at the end.
    mark[at] = 1;
    spans.emplace_back(a, at);
    spans.emplace_back(at, b);
  }
  for (std::size_t i = 0; i < near.size(); ++i) {
    if (mark[i]) kept.push_back(near[i]);
  }
  return kept;
}

// Splits the track into pieces, each a list of indices into *fixes. A fix that cannot be drawn
// ends a piece, and so does a wait longer than gapSeconds: times 0, 10 and 400 with a gap of 300
// give the pieces {0, 1} and {2}. A Layout has to follow before the new track is painted.
void CRouteItem::SetTrack(const std::vector<TrackFix>* fixes, double gapSeconds) {
  fixes_ = fixes;
  gapSeconds_ = gapSeconds;
  pieces0_.clear();
  kept_.clear();
  units_.clear();
  // Keeps the next Layout from treating the new track as a pan of the old one. The emptied units_
  // likewise make it place every fix again.
  layerValid_ = false;
  bool open = false;
  std::size_t previous = 0;
  for (std::size_t i = 0; fixes_ != nullptr && i < fixes_->size(); ++i) {
    const TrackFix& fix = (*fixes_)[i];
    if (!mapstyle::Drawable(fix)) {
      open = false;
      continue;
    }
    if (!open || static_cast<double>(fix.time - (*fixes_)[previous].time) > gapSeconds_) {
      pieces0_.emplace_back();
      open = true;
    }
    pieces0_.back().push_back(static_cast<std::uint32_t>(i));
    previous = i;
  }
  pieces_ = static_cast<int>(pieces0_.size());
}

// Rounding up keeps the tolerance at a pixel or less: zoom 5.2 uses level 6. The 1e-9 lets a zoom
// that came out a hair above 5 stay at level 5. Past 24, level 24 serves.
int CRouteItem::LevelOf(double zoom) {
  // A level's tolerance is a pixel at its zoom, so less at every zoom
  // below it.
  return std::clamp(static_cast<int>(std::ceil(zoom - 1e-9)), 0, 24);
}

// Gives the pieces thinned for one level, worked out at the first request and kept until SetTrack
// or a change of wrapping clears them. units_ must be filled first, which Layout sees to before it
// calls BuildStrokes.
const std::vector<std::vector<std::uint32_t>>& CRouteItem::Kept(int level) {
  const auto found = kept_.find(level);
  if (found != kept_.end()) return found->second;
  // In the unit square; west longitudes shifted when the track crosses
  // 180 degrees do not change distances within a piece that does not.
  const double tolerance = 1.0 / (mercator::kTilePx * std::exp2(level));
  std::vector<std::vector<std::uint32_t>>& levels = kept_[level];
  levels.reserve(pieces0_.size());
  std::vector<QPointF> points;
  std::vector<bool> keep;
  for (const std::vector<std::uint32_t>& piece : pieces0_) {
    points.clear();
    keep.assign(piece.size(), false);
    // Far outside the unit square, so the first change of colour in a piece counts as far enough
    // from the last.
    QPointF lastChange(-10, -10);
    for (std::size_t k = 0; k < piece.size(); ++k) {
      const TrackFix& fix = (*fixes_)[piece[k]];
      points.push_back(units_[piece[k]]);
      if (k == 0) continue;
      const TrackFix& before = (*fixes_)[piece[k - 1]];
      // Where the vehicle stops or starts again stays exact, and so does a
      // change of colour a pixel or more from the last one kept.
      const bool stopEnd = (fix.speedKmh > 0) != (before.speedKmh > 0);
      const QPointF fromChange = points[k] - lastChange;
      const bool colour =
          mapstyle::SpeedClass(fix.speedKmh) != mapstyle::SpeedClass(before.speedKmh) &&
          std::max(std::abs(fromChange.x()), std::abs(fromChange.y())) > tolerance;
      if (stopEnd || colour) {
        // Both ends of the segment are kept: BuildStrokes colours a segment by the mean speed of
        // its ends, and losing either would carry the change over to a longer stretch.
        keep[k] = keep[k - 1] = true;
        lastChange = points[k];
      }
    }
    std::vector<std::uint32_t> local = SimplifyPiece(points, tolerance, keep);
    // SimplifyPiece numbers points within the piece; these become indices into *fixes_ again.
    for (std::uint32_t& index : local) index = piece[index];
    levels.push_back(std::move(local));
  }
  return levels;
}

void CRouteItem::Layout(const MapProjection& projection) {
  // A pan by whole pixels at the same zoom moves the picture drawn so far;
  // only what comes into view is drawn anew.
  const QPointF offset = (last_.Centre() - projection.Centre()) * projection.PixelsPerUnit();
  const QPoint whole = offset.toPoint();
  const bool panned =
      layerValid_ && projection.Area() == last_.Area() && projection.Zoom() == last_.Zoom() &&
      projection.WrapsLng() == last_.WrapsLng() && std::abs(offset.x() - whole.x()) < 1e-6 &&
      std::abs(offset.y() - whole.y()) < 1e-6 && std::abs(shift_.x() + whole.x()) < area_.width() &&
      std::abs(shift_.y() + whole.y()) < area_.height();
  // Two shifts are kept apart. shift_ is how far the cached picture lags behind the view, and
  // ShiftLayer sets it back to zero; strokeShift_ is how far the strokes have moved since they
  // were laid out and lasts until they are laid out again. Both add up over pans with no Paint in
  // between.
  shift_ = panned ? shift_ + whole : QPoint();
  last_ = projection;
  area_ = projection.Area();
  layerValid_ = panned;
  // The strokes were laid out a view's size beyond each side: a pan within
  // that only moves them.
  if (panned && std::abs(strokeShift_.x() + whole.x()) < area_.width() &&
      std::abs(strokeShift_.y() + whole.y()) < area_.height()) {
    // The markers and the highlight keep their old pixels as well, as PaintLayer moves everything
    // by strokeShift_.
    strokeShift_ += whole;
    return;
  }
  // A pan past the margin of the strokes gets here too. The strokes are then built for the new
  // view, while the picture and shift_ remain good, so Paint still draws just the strips that came
  // into view.
  strokeShift_ = QPoint();
  strokes_.clear();
  dots_.clear();
  highlight_.clear();
  start_.reset();
  end_.reset();
  pointsDrawn_ = 0;
  if (!projection.IsValid() || pieces0_.empty()) return;
  if (wrap_ != projection.WrapsLng() || units_.size() != fixes_->size()) {
    // Every fix in the unit square once: a layout only scales and shifts.
    wrap_ = projection.WrapsLng();
    // Thinned from the old units_, so they go with them.
    kept_.clear();
    units_.resize(fixes_->size());
    for (std::size_t i = 0; i < fixes_->size(); ++i) {
      const TrackFix& fix = (*fixes_)[i];
      units_[i] = projection.UnitOf(fix.lat, fix.lng);
    }
  }
  BuildStrokes(projection);
  const TrackFix& first = (*fixes_)[pieces0_.front().front()];
  const TrackFix& last = (*fixes_)[pieces0_.back().back()];
  start_ = projection.Pixel(first.lat, first.lng);
  // One fix is its own start: an end marker would hide it.
  if (&first != &last) end_ = projection.Pixel(last.lat, last.lng);
  // The highlight follows every fix in the span, not the thinned pieces. It breaks at a fix
  // outside the span or without a drawable position and after a gap longer than gapSeconds_.
  if (!span_) return;
  QPolygonF line;
  const TrackFix* previous = nullptr;
  for (const TrackFix& fix : *fixes_) {
    const bool inside =
        mapstyle::Drawable(fix) && fix.time >= span_->first && fix.time <= span_->second;
    if (!inside ||
        (previous != nullptr && static_cast<double>(fix.time - previous->time) > gapSeconds_)) {
      if (!line.isEmpty()) highlight_.push_back(std::move(line));
      // What a moved-from polygon holds is not specified, so the next line starts from a fresh
      // one.
      line = QPolygonF();
      previous = nullptr;
    }
    if (!inside) continue;
    line << projection.Pixel(fix.lat, fix.lng);
    previous = &fix;
  }
  if (!line.isEmpty()) highlight_.push_back(std::move(line));
}

// Turns the thinned pieces of the view's level into strokes of one class each, and pieces of one
// fix into dots. A segment takes the class of its ends' mean speed, so 40 and 60 km/h are drawn as
// 50. pointsDrawn_ counts both kinds, and PaintLayer chooses its way of drawing by it.
void CRouteItem::BuildStrokes(const MapProjection& projection) {
  const std::vector<std::vector<std::uint32_t>>& pieces = Kept(LevelOf(projection.Zoom()));
  // Segments more than a view's size out of view are left out.
  const QRectF view = projection.Visible();
  // Three views wide and three high. Layout relies on this margin when it pans without new
  // strokes, so the two must change together.
  const QRectF visible = view.adjusted(-view.width(), -view.height(), view.width(), view.height());
  for (const std::vector<std::uint32_t>& piece : pieces) {
    const TrackFix& head = (*fixes_)[piece.front()];
    if (piece.size() == 1) {
      if (visible.contains(projection.UnitOf(head.lat, head.lng))) {
        dots_.emplace_back(projection.Pixel(head.lat, head.lng),
                           mapstyle::SpeedClass(head.speedKmh));
        ++pointsDrawn_;
      }
      continue;
    }
    bool open = false;
    QPointF a = units_[piece.front()];
    for (std::size_t k = 1; k < piece.size(); ++k) {
      const TrackFix& from = (*fixes_)[piece[k - 1]];
      const TrackFix& to = (*fixes_)[piece[k]];
      const QPointF b = units_[piece[k]];
      // Widened by a hair because QRectF::intersects is false for a rectangle without width or
      // height, which is the box of a segment running due north or due east.
      if (!QRectF(a, b).normalized().adjusted(-1e-12, -1e-12, 1e-12, 1e-12).intersects(visible)) {
        open = false;
        a = b;
        continue;
      }
      const QPointF pa = projection.PixelOf(a), pb = projection.PixelOf(b);
      const int speedClass = mapstyle::SpeedClass((from.speedKmh + to.speedKmh) / 2);
      a = b;
      AddSegment(&strokes_, &open, pa, pb, speedClass);
      ++pointsDrawn_;
    }
  }
}

void CRouteItem::Paint(QPainter& painter) const {
  // Moves the picture before PaintCached, which then finds it valid and just draws it. For an SVG
  // the shift is left waiting for the next paint on the screen.
  if (layerValid_ && !shift_.isNull() && !IsSvg(painter)) ShiftLayer();
  PaintCached(painter, area_, &layer_, &layerValid_,
              [this](QPainter& layer) { PaintLayer(layer, QRectF()); });
}

void CRouteItem::ShiftLayer() const {
  QImage shifted(layer_.size(), QImage::Format_ARGB32_Premultiplied);
  shifted.setDevicePixelRatio(layer_.devicePixelRatio());
  shifted.fill(Qt::transparent);
  QPainter inner(&shifted);
  // Drawn before the translation below, since shift_ is counted from the picture's own corner and
  // not in the area's coordinates.
  inner.drawImage(QPointF(shift_), layer_);
  inner.setRenderHint(QPainter::Antialiasing);
  inner.translate(-area_.topLeft());
  // The strips that came into view: beside and above or below the old
  // picture.
  const QRectF kept = area_.translated(shift_);
  const QRectF sides[] = {
      QRectF(QPointF(area_.left(), area_.top()), QPointF(kept.left(), area_.bottom())),
      QRectF(QPointF(kept.right(), area_.top()), QPointF(area_.right(), area_.bottom())),
      QRectF(QPointF(area_.left(), area_.top()), QPointF(area_.right(), kept.top())),
      QRectF(QPointF(area_.left(), kept.bottom()), QPointF(area_.right(), area_.bottom()))};
  for (const QRectF& side : sides) {
    // With the picture moved 30 pixels right in an area from 0 to 400, the left strip is 0 to 30.
    // The right one runs backwards from 430 to 400, becomes 400 to 430 and has no part in the
    // area, so it is skipped.
    const QRectF exposed = side.normalized().intersected(area_);
    if (exposed.width() <= 0 || exposed.height() <= 0) continue;
    inner.save();
    // Without the clip, strokes reaching out of the strip would be drawn a second time over the
    // kept picture and their soft edges would grow darker.
    inner.setClipRect(exposed);
    PaintLayer(inner, exposed);
    inner.restore();
  }
  inner.end();
  layer_ = std::move(shifted);
  shift_ = QPoint();
}

// Everything, or (when only is not null) what may reach into it: strokes
// whose box, widened by their pen, meets it. The strokes were laid out
// before the pans since, which move them by strokeShift_.
void CRouteItem::PaintLayer(QPainter& painter, const QRectF& only) const {
  painter.save();
  painter.translate(strokeShift_);
  // The strip is taken back to where the strokes were laid out and widened by 8 pixels for the
  // width of their pens. The highlight and the markers are not tested against it; the clip set by
  // ShiftLayer cuts them.
  const QRectF reach =
      only.isNull() ? QRectF() : only.translated(-strokeShift_).adjusted(-8, -8, 8, 8);
  // The order gives the layers: the highlight lies under the route, and the start and end markers
  // lie on top.
  for (const QPolygonF& line : highlight_) {
    painter.setPen(
        QPen(mapstyle::HighlightColour(), 10, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    // A polyline needs two points; a single one drawn with a round cap becomes a round dot.
    if (line.size() == 1) {
      painter.drawPoint(line.front());
    } else {
      painter.drawPolyline(line);
    }
  }
  if (pointsDrawn_ > kDenseSegments && !IsSvg(painter)) {
    PaintDense(painter, reach);
  } else {
    DrawStrokes(painter, strokes_, dots_, 3, reach);
  }
  painter.setPen(QPen(Qt::white, 2));
  if (start_) {
    painter.setBrush(mapstyle::StartColour());
    painter.drawEllipse(*start_, kMarkerRadius, kMarkerRadius);
  }
  if (end_) {
    painter.setBrush(mapstyle::EndColour());
    painter.drawRect(QRectF(end_->x() - kMarkerRadius, end_->y() - kMarkerRadius, 2 * kMarkerRadius,
                            2 * kMarkerRadius));
  }
  painter.setBrush(Qt::NoBrush);
  painter.restore();
}

// A year at the zoom that shows it all is hundreds of thousands of
// segments, which the painter's wide antialiased lines take most of a
// second for. Past kDenseSegments they are set straight into a picture,
// three pixels wide and without antialiasing, which at that density looks
// the same.
void CRouteItem::PaintDense(QPainter& painter, const QRectF& reach) const {
  const qreal ratio = painter.device()->devicePixelRatioF();
  QImage raster((area_.size() * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  // An empty area, or one too large for memory, gives a null image with no pixels to write to.
  if (raster.isNull()) return;
  raster.fill(Qt::transparent);
  const int width = raster.width(), height = raster.height();
  // Device pixels on either side of a stamp's centre: a ratio of 1 gives 1, a stamp 3 wide, and a
  // ratio of 2 gives 3, a stamp 7 wide.
  const int half = std::max(1, static_cast<int>(std::lround(1.5 * ratio - 0.5)));
  QRgb* bits = reinterpret_cast<QRgb*>(raster.bits());
  const qsizetype stride = raster.bytesPerLine() / 4;
  // Sets a square of 2 * half + 1 pixels, cut off at the edges of the raster, so any centre may be
  // passed. Pixels are replaced, not blended: the last stroke drawn wins.
  auto stamp = [&](int x, int y, QRgb colour) {
    for (int row = std::max(0, y - half); row <= std::min(height - 1, y + half); ++row) {
      QRgb* line = bits + row * stride;
      for (int col = std::max(0, x - half); col <= std::min(width - 1, x + half); ++col) {
        line[col] = colour;
      }
    }
  };
  // Wider than the raster by half, so a line running just outside still shows the part of its
  // width that reaches in.
  const QRectF bounds(-half, -half, width + 2.0 * half, height + 2.0 * half);
  // Strokes are in the painter's coordinates, which the pans since moved.
  const QPointF origin = area_.topLeft() - QPointF(strokeShift_);
  for (const TrackStroke& stroke : strokes_) {
    if (!reach.isNull() && !stroke.box.intersects(reach) && !reach.contains(stroke.box)) continue;
    const QRgb colour = ClassRgb(stroke.bucket);
    for (qsizetype k = 1; k < stroke.points.size(); ++k) {
      QPointF a = (stroke.points[k - 1] - origin) * ratio, b = (stroke.points[k] - origin) * ratio;
      // Clipped before stepping, because the number of steps grows with the length: a segment
      // running far out of view costs no more than its part in the picture.
      if (!ClipSegment(bounds, &a, &b)) continue;
      const QPointF d = b - a;
      // One step for each pixel of the longer direction, so the stamps leave no hole: a difference
      // of (10, 4) takes 10 steps. At least 1, as t is divided by it.
      const int steps =
          std::max(1, static_cast<int>(std::ceil(std::max(std::abs(d.x()), std::abs(d.y())))));
      for (int step = 0; step <= steps; ++step) {
        const double t = static_cast<double>(step) / steps;
        // Within bounds, so never below -half: floor by truncation.
        stamp(static_cast<int>(a.x() + d.x() * t + half + 0.5) - half,
              static_cast<int>(a.y() + d.y() * t + half + 0.5) - half, colour);
      }
    }
  }
  for (const auto& [point, speedClass] : dots_) {
    const QPointF at = (point - origin) * ratio;
    stamp(static_cast<int>(std::lround(at.x())), static_cast<int>(std::lround(at.y())),
          mapstyle::ClassColour(speedClass).rgba());
  }
  // Set after the stamping, which counts device pixels; from here on the raster measures as much
  // as the area in the painter's units.
  raster.setDevicePixelRatio(ratio);
  // origin lies strokeShift_ before the area's corner, and PaintLayer has moved the painter by
  // strokeShift_, so the raster lands exactly on the area.
  painter.drawImage(origin, raster);
}

double CStopsItem::Radius(std::int64_t durationSeconds) {
  // Grows with the logarithm: a night's stop stays smaller than a town.
  const double minutes = std::max<double>(0, static_cast<double>(durationSeconds)) / 60;
  return std::min(5 + 3 * std::log2(1 + minutes / 5), 22.0);
}

void CStopsItem::Layout(const MapProjection& projection) {
  marks_.clear();
  for (const MapStop& stop : stops_) {
    // A fix made up for Drawable, which looks at the latitude and longitude alone.
    const TrackFix probe{0, 0, stop.lat, stop.lng, 0, 0, 0, 0};
    if (!mapstyle::Drawable(probe)) continue;
    marks_.emplace_back(projection.Pixel(stop.lat, stop.lng), Radius(stop.durationSeconds));
  }
}

void CStopsItem::Paint(QPainter& painter) const {
  for (const auto& [centre, radius] : marks_) {
    QColor fill = mapstyle::StopColour();
    fill.setAlpha(70);
    painter.setBrush(fill);
    painter.setPen(QPen(mapstyle::StopColour(), 2));
    painter.drawEllipse(centre, radius, radius);
  }
  painter.setBrush(Qt::NoBrush);
}

// Labels are placed in the order of labels_, and one that would overlap a label already placed is
// left out, so the order is also their priority. Anchors up to 20 pixels outside the area still
// count, as their boxes may reach in.
void CLabelsItem::Layout(const MapProjection& projection) {
  placed_.clear();
  if (!projection.IsValid()) return;
  const QFontMetricsF metrics(font_);
  const QRectF near = projection.Area().adjusted(-20, -20, 20, 20);
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    const MapLabel& label = labels_[i];
    const TrackFix probe{0, 0, label.lat, label.lng, 0, 0, 0, 0};
    if (!mapstyle::Drawable(probe)) continue;
    const QPointF anchor = projection.Pixel(label.lat, label.lng);
    if (!near.contains(anchor)) continue;
    const QSizeF size(metrics.horizontalAdvance(label.text) + 6, metrics.height() + 2);
    const QRectF box(anchor + QPointF(10, -size.height() / 2), size);
    const bool overlaps = std::any_of(placed_.begin(), placed_.end(), [&](const Placed& other) {
      return other.box.intersects(box);
    });
    // Holds an index into labels_, which therefore must not change before the next Layout: Paint
    // and IdAt look the text and the id up there.
    if (!overlaps) placed_.push_back({box, anchor, i});
  }
}

void CLabelsItem::Paint(QPainter& painter) const {
  painter.save();
  painter.setFont(font_);
  for (const Placed& placed : placed_) {
    painter.fillRect(placed.box, QColor(255, 255, 255, 220));
    painter.setPen(QColor(60, 60, 60));
    painter.drawRect(placed.box);
    painter.setPen(QColor(20, 20, 20));
    painter.drawText(placed.box, Qt::AlignCenter, labels_[placed.label].text);
  }
  painter.restore();
}

// A hit is a point in the box or within 6 pixels of the anchor, whose squared distance is at most
// 36. The first label placed wins, and one left out by Layout cannot be hit. -1 means none.
int CLabelsItem::IdAt(QPointF pixel) const {
  for (const Placed& placed : placed_) {
    const QPointF d = pixel - placed.anchor;
    if (placed.box.contains(pixel) || d.x() * d.x() + d.y() * d.y() <= 36) {
      return labels_[placed.label].id;
    }
  }
  return -1;
}

void CMarkerItem::Layout(const MapProjection& projection) {
  pixel_.reset();
  area_ = projection.Area();
  if (position_ && projection.IsValid()) {
    // The position holds the latitude in x and the longitude in y.
    pixel_ = projection.Pixel(position_->x(), position_->y());
  }
}

void CMarkerItem::Paint(QPainter& painter) const {
  // The ring with its side strokes reaches 13 pixels from the centre, so the margin of 20 lets a
  // marker just outside still show its edge.
  if (!pixel_ || !area_.adjusted(-20, -20, 20, 20).contains(*pixel_)) return;
  const QPointF at = *pixel_;
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(colour_, 3));
  painter.drawEllipse(at, kMarkerRadius + 3, kMarkerRadius + 3);
  painter.drawLine(at - QPointF(kMarkerRadius + 7, 0), at - QPointF(kMarkerRadius + 1, 0));
  painter.drawLine(at + QPointF(kMarkerRadius + 1, 0), at + QPointF(kMarkerRadius + 7, 0));
}

// The longest of 1, 2 or 5 times a power of ten that fits: 730 gives 500 and 1500 gives 1000.
// Anything under 1, and NaN, gives 1.
double CScaleBarItem::NiceLength(double maxMetres) {
  if (!(maxMetres >= 1)) return 1;
  double power = std::pow(10.0, std::floor(std::log10(maxMetres)));
  // log10 may land a hair off for exact powers of ten.
  if (power * 10 <= maxMetres) power *= 10;
  if (power > maxMetres) power /= 10;
  for (double mantissa : {5.0, 2.0, 1.0}) {
    if (mantissa * power <= maxMetres) return mantissa * power;
  }
  return power;
}

QString CScaleBarItem::Label(double metres) {
  // The 'g' format drops trailing zeros, so 2000 reads "2 km"; 12 digits keep long distances out
  // of exponent form.
  if (metres >= 1000) return QString::number(metres / 1000, 'g', 12) + QStringLiteral(" km");
  return QString::number(metres, 'g', 12) + QStringLiteral(" m");
}

void CScaleBarItem::Layout(const MapProjection& projection) {
  metres_ = pixels_ = 0;
  if (!projection.IsValid()) return;
  const double metresPerPixel = projection.MetresPerPixel();
  // At most a quarter of the area's width: 800 pixels at 10 metres each allow 2000 metres, a bar
  // of 200 pixels.
  metres_ = NiceLength(projection.Area().width() / 4 * metresPerPixel);
  pixels_ = metres_ / metresPerPixel;
}

void CScaleBarItem::Paint(QPainter& painter) const {
  if (metres_ <= 0 || area_.isEmpty()) return;
  const QFontMetricsF metrics(painter.font());
  const double y = area_.top() + 6;
  const double x = area_.left() + 2;
  painter.setPen(QPen(text_, 2, Qt::SolidLine, Qt::FlatCap));
  painter.drawLine(QPointF(x, y), QPointF(x + pixels_, y));
  painter.drawLine(QPointF(x, y - 4), QPointF(x, y + 4));
  painter.drawLine(QPointF(x + pixels_, y - 4), QPointF(x + pixels_, y + 4));
  painter.setPen(text_);
  painter.drawText(QPointF(x, y + 6 + metrics.ascent()), Label(metres_));
}

void CLegendItem::Paint(QPainter& painter) const {
  if (area_.isEmpty()) return;
  const QFontMetricsF metrics(painter.font());
  const QString unit = QStringLiteral("km/h");
  const double barWidth = std::min(180.0, area_.width() * 0.45);
  // Ends half a label short of the right edge, so the last label, centred under the end of the
  // bar, stays within the area.
  const QRectF bar(area_.right() - barWidth - metrics.horizontalAdvance(QStringLiteral("120+")) / 2,
                   area_.top() + 2, barWidth, 8);
  QLinearGradient gradient(bar.topLeft(), bar.topRight());
  for (const ColourStop& stop : kSpeedColours) {
    // The gradient blends evenly between these stops, as SpeedColour does, so bar and track agree.
    gradient.setColorAt(stop.kmh / mapstyle::kLegendMaxKmh, QColor(stop.rgb));
  }
  painter.setPen(Qt::NoPen);
  painter.fillRect(bar, gradient);
  painter.setPen(text_);
  painter.drawText(QPointF(bar.left() - metrics.horizontalAdvance(unit) - 8,
                           bar.center().y() + metrics.ascent() / 2 - 1),
                   unit);
  // The step of 30 has to divide kLegendMaxKmh, or the loop would end before the last mark and its
  // plus sign.
  for (double kmh = 0; kmh <= mapstyle::kLegendMaxKmh; kmh += 30) {
    const QString label =
        kmh >= mapstyle::kLegendMaxKmh ? QStringLiteral("120+") : QString::number(kmh);
    const double x = bar.left() + bar.width() * kmh / mapstyle::kLegendMaxKmh;
    painter.drawLine(QPointF(x, bar.bottom()), QPointF(x, bar.bottom() + 3));
    painter.drawText(
        QPointF(x - metrics.horizontalAdvance(label) / 2, bar.bottom() + 4 + metrics.ascent()),
        label);
  }
}

void CNotesItem::Paint(QPainter& painter) const {
  const QFontMetricsF metrics(painter.font());
  double top = area_.top();
  for (const QString& note : lines_) {
    // An empty note takes no room: the next one moves up into its place.
    if (note.isEmpty()) continue;
    const double width = std::min(metrics.horizontalAdvance(note) + 8, area_.width());
    const QRectF box(area_.left(), top, width, metrics.height() + 2);
    painter.fillRect(box, QColor(255, 255, 255, 200));
    painter.setPen(QColor(40, 40, 40));
    painter.drawText(box, Qt::AlignCenter, metrics.elidedText(note, Qt::ElideRight, width));
    top = box.bottom();
  }
}

// Takes the track's time span and speed scale but builds no strokes: the plot is emptied here, so
// nothing is painted until SetArea gives it a place again.
void CSpeedStripItem::SetTrack(const std::vector<TrackFix>* fixes, double gapSeconds) {
  fixes_ = fixes;
  gapSeconds_ = gapSeconds;
  cursor_.reset();
  plot_ = QRectF();
  strokes_.clear();
  dots_.clear();
  layerValid_ = false;
  if (fixes_ == nullptr || fixes_->empty()) return;
  first_ = last_ = fixes_->front().time;
  // Speeds that are not finite are passed over, so they cannot spoil the scale. Its top is the
  // next ten above the fastest: 87 gives 90, and 90 gives 100. It is at least 10, so PointOf can
  // divide by it.
  double fastest = 0;
  for (const TrackFix& fix : *fixes_) {
    first_ = std::min(first_, fix.time);
    last_ = std::max(last_, fix.time);
    if (std::isfinite(fix.speedKmh)) fastest = std::max(fastest, fix.speedKmh);
  }
  // Some room above the fastest fix, so its line stays clear of the frame.
  maxKmh_ = (std::floor(fastest / 10) + 1) * 10;
  trackFirst_ = first_;
  trackLast_ = last_;
  firstText_ = FormatTime(first_);
  lastText_ = FormatTime(last_);
}

// Shows a part of the track, or all of it without a range. The two ends may come in either order.
void CSpeedStripItem::SetRange(std::optional<std::pair<std::int64_t, std::int64_t>> range) {
  first_ = trackFirst_;
  last_ = trackLast_;
  if (range) {
    // At least a minute, within the track.
    first_ = std::clamp(std::min(range->first, range->second), trackFirst_, trackLast_);
    last_ = std::clamp(std::max(range->first, range->second), trackFirst_, trackLast_);
    // Grows to the right first, then to the left where the track ends: on a track from 0 to 1000,
    // a range of 990 to 995 becomes 990 to 1000 and then 940 to 1000. A track shorter than a
    // minute is shown whole.
    if (last_ - first_ < 60) last_ = std::min(trackLast_, first_ + 60);
    if (last_ - first_ < 60) first_ = std::max(trackFirst_, last_ - 60);
  }
  firstText_ = FormatTime(first_);
  lastText_ = FormatTime(last_);
  BuildStrokes();
}

double CSpeedStripItem::XOf(std::int64_t time) const {
  const double span = static_cast<double>(last_ - first_);
  // A span of no length, as with a single fix, would divide by zero; its fix goes to the middle.
  return span > 0 ? plot_.left() + plot_.width() * static_cast<double>(time - first_) / span
                  : plot_.center().x();
}

// The inverse of XOf, rounded to the second. An x beyond the plot gives a time beyond the range,
// and the plot must have a width.
std::int64_t CSpeedStripItem::TimeAt(double x) const {
  const double span = static_cast<double>(last_ - first_);
  return first_ +
         static_cast<std::int64_t>(std::llround(span * (x - plot_.left()) / plot_.width()));
}

QPointF CSpeedStripItem::PointOf(const TrackFix& fix) const {
  // A speed that is not finite is drawn as 0.
  const double speed = std::clamp(std::isfinite(fix.speedKmh) ? fix.speedKmh : 0, 0.0, maxKmh_);
  return QPointF(XOf(fix.time), plot_.bottom() - plot_.height() * speed / maxKmh_);
}

// Leaves room on the left for the speed scale and below for the times. An area smaller than these
// margins gives a plot without a positive size, for which BuildStrokes and Paint do nothing.
void CSpeedStripItem::SetArea(const QRectF& area, const QFont& font, const QColor& text) {
  text_ = text;
  const QFontMetricsF metrics(font);
  const double axisWidth = metrics.horizontalAdvance(QStringLiteral("000 km/h")) + 8;
  plot_ = area.isEmpty()
              ? QRectF()
              : area.adjusted(axisWidth, metrics.height() / 2, -6, -(metrics.height() + 4));
  BuildStrokes();
}

void CSpeedStripItem::BuildStrokes() {
  strokes_.clear();
  dots_.clear();
  layerValid_ = false;
  if (fixes_ == nullptr || fixes_->empty() || !(plot_.width() > 1 && plot_.height() > 1)) return;
  // One line per piece (a gap, or the edge of the range shown, breaks it),
  // a dot for a piece of one fix; points within half a pixel of the line's
  // end add nothing.
  bool open = false;
  std::size_t pieceFixes = 0;
  // Ends the current piece, whose last fix is given. Longer pieces are already in the strokes, so
  // just a lone fix needs work here. Calling it with no piece open adds nothing, as happens for
  // each further fix out of range.
  auto closePiece = [&](std::size_t last) {
    if (pieceFixes == 1) {
      const TrackFix& alone = (*fixes_)[last];
      dots_.emplace_back(PointOf(alone), mapstyle::SpeedClass(alone.speedKmh));
    }
    open = false;
    pieceFixes = 0;
  };
  for (std::size_t i = 0; i < fixes_->size(); ++i) {
    const TrackFix& fix = (*fixes_)[i];
    if (fix.time < first_ || fix.time > last_) {
      if (i > 0) closePiece(i - 1);
      continue;
    }
    if (pieceFixes > 0 && static_cast<double>(fix.time - (*fixes_)[i - 1].time) > gapSeconds_) {
      closePiece(i - 1);
    }
    // The first fix of a piece has no line yet; it is drawn from the second one on, or as a dot by
    // closePiece.
    if (++pieceFixes == 1) continue;
    const TrackFix& previous = (*fixes_)[i - 1];
    const QPointF point = PointOf(fix);
    const int speedClass = mapstyle::SpeedClass((fix.speedKmh + previous.speedKmh) / 2);
    if (open && strokes_.back().bucket == speedClass) {
      // Measured from the end of the stroke, not from the previous fix, so steps too small to see
      // add up until one is drawn.
      const QPointF step = point - strokes_.back().points.back();
      if (std::abs(step.x()) < 0.5 && std::abs(step.y()) < 0.75) continue;
    }
    AddSegment(&strokes_, &open, PointOf(previous), point, speedClass);
  }
  // The loop ends a piece when it meets a later fix, so the last piece is ended here.
  closePiece(fixes_->size() - 1);
}

void CSpeedStripItem::Paint(QPainter& painter) const {
  if (plot_.isEmpty()) return;
  const QFontMetricsF metrics(painter.font());
  painter.fillRect(plot_, Paper());
  painter.setPen(Frame());
  painter.drawRect(plot_);
  painter.setPen(GridColour());
  painter.drawLine(QPointF(plot_.left(), plot_.center().y()),
                   QPointF(plot_.right(), plot_.center().y()));
  // The picture is 3 pixels larger on each side, so strokes along the frame keep their full width.
  PaintCached(painter, plot_.adjusted(-3, -3, 3, 3), &layer_, &layerValid_,
              [this](QPainter& layer) { DrawStrokes(layer, strokes_, dots_, 2); });
  // Drawn outside the cached picture, so moving the cursor does not draw the strokes again.
  if (cursor_ && *cursor_ >= first_ && *cursor_ <= last_) {
    const double x = XOf(*cursor_);
    painter.setPen(QPen(mapstyle::CursorColour(), 2));
    painter.drawLine(QPointF(x, plot_.top()), QPointF(x, plot_.bottom()));
  }
  painter.setPen(text_);
  const QString top = QString::number(maxKmh_) + QStringLiteral(" km/h");
  painter.drawText(QPointF(plot_.left() - metrics.horizontalAdvance(top) - 4,
                           plot_.top() + metrics.ascent() / 2),
                   top);
  painter.drawText(QPointF(plot_.left() - metrics.horizontalAdvance(QStringLiteral("0")) - 4,
                           plot_.bottom() + metrics.ascent() / 2 - 1),
                   QStringLiteral("0"));
  const double timeBaseline = plot_.bottom() + 2 + metrics.ascent();
  painter.drawText(QPointF(plot_.left(), timeBaseline), firstText_);
  painter.drawText(QPointF(plot_.right() - metrics.horizontalAdvance(lastText_), timeBaseline),
                   lastText_);
}
