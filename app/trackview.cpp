#include "app/trackview.h"

#include <QDateTime>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPen>
#include <QSvgGenerator>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/maptiles.h"
#include "app/webmercator.h"
#include "app/worldmap.h"

namespace {

// A track smaller than this (a parked vehicle) is shown as this big.
constexpr double kMinExtentMetres = 50;
// Points of a stroke closer than this in pixels add nothing to the picture.
constexpr double kMinStepPx = 0.75;
constexpr double kMargin = 8;
constexpr double kMapPadding = 12;  // keeps the markers inside the map
constexpr double kMarkerRadius = 6;

struct ColourStop {
  double kmh;
  QRgb rgb;
};
// Slow is blue, town speeds green, open road yellow to red.
constexpr ColourStop kSpeedColours[] = {
    {0, qRgb(48, 80, 192)},   {30, qRgb(32, 160, 192)},
    {50, qRgb(48, 176, 64)},  {70, qRgb(224, 192, 32)},
    {90, qRgb(240, 112, 32)}, {CTrackView::kLegendMaxKmh, qRgb(208, 32, 32)},
};

int Lerp(int a, int b, double t) { return static_cast<int>(std::lround(a + (b - a) * t)); }

// Joins consecutive fixes into strokes of one colour class, breaking the
// line where drawable() refuses a fix or the time between two fixes exceeds
// gapSeconds. A piece of a single fix becomes a dot. Returns the number of
// pieces.
template <typename Position, typename Drawable>
int BuildStrokes(const std::vector<TrackFix>& fixes, double gapSeconds, Position position,
                 Drawable drawable, std::vector<TrackStroke>* strokes,
                 std::vector<std::pair<QPointF, int>>* dots) {
  int pieces = 0;
  bool open = false;
  std::size_t pieceFixes = 0;
  std::size_t previous = 0;
  QPointF previousPoint;
  TrackStroke stroke;
  std::optional<QPointF> skipped;  // a point left out for being too close

  auto flushStroke = [&] {
    if (skipped) stroke.points << *skipped;
    skipped.reset();
    if (stroke.points.size() >= 2) strokes->push_back(std::move(stroke));
    stroke = TrackStroke();
  };
  auto closePiece = [&] {
    if (!open) return;
    if (pieceFixes == 1) {
      dots->emplace_back(previousPoint, CTrackView::SpeedClass(fixes[previous].speedKmh));
    } else {
      flushStroke();
    }
    open = false;
  };

  for (std::size_t i = 0; i < fixes.size(); ++i) {
    const TrackFix& fix = fixes[i];
    if (!drawable(fix)) {
      closePiece();
      continue;
    }
    const QPointF point = position(fix);
    if (open && static_cast<double>(fix.time - fixes[previous].time) > gapSeconds) closePiece();
    if (!open) {
      open = true;
      ++pieces;
      pieceFixes = 1;
      stroke = TrackStroke();
      previous = i;
      previousPoint = point;
      continue;
    }
    const int speedClass = CTrackView::SpeedClass((fix.speedKmh + fixes[previous].speedKmh) / 2);
    if (stroke.points.isEmpty() || speedClass != stroke.bucket) {
      if (!stroke.points.isEmpty()) flushStroke();
      stroke.bucket = speedClass;
      stroke.points << previousPoint;
    }
    const QPointF step = point - stroke.points.back();
    if (std::abs(step.x()) + std::abs(step.y()) < kMinStepPx) {
      skipped = point;
    } else {
      stroke.points << point;
      skipped.reset();
    }
    ++pieceFixes;
    previous = i;
    previousPoint = point;
  }
  closePiece();
  return pieces;
}

QColor Paper() { return QColor(250, 250, 246); }
QColor Frame() { return QColor(190, 190, 186); }
QColor GridColour() { return QColor(228, 228, 222); }
// Within this many pixels of a fix, the pointer is over it.
constexpr double kHoverPx = 8;

// The strokes in their colours, then the single-fix pieces as dots. Square
// caps and bevel joins: round ones flatten a curve at every fix and every
// change of colour, which was most of the drawing time of a month's track,
// and at a few pixels' width they look the same.
void DrawStrokes(QPainter& painter, const std::vector<TrackStroke>& strokes,
                 const std::vector<std::pair<QPointF, int>>& dots, double width) {
  for (const TrackStroke& stroke : strokes) {
    painter.setPen(QPen(CTrackView::ClassColour(stroke.bucket), width, Qt::SolidLine, Qt::SquareCap,
                        Qt::BevelJoin));
    painter.drawPolyline(stroke.points);
  }
  painter.setPen(Qt::NoPen);
  for (const auto& [point, speedClass] : dots) {
    painter.setBrush(CTrackView::ClassColour(speedClass));
    painter.drawEllipse(point, width * 0.9, width * 0.9);
  }
  painter.setBrush(Qt::NoBrush);
}

QString FormatTime(std::int64_t seconds) {
  // The file's times carry no zone; read as UTC they print unchanged.
  return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
      .toString(QStringLiteral("yyyy-MM-dd hh:mm"));
}

QString FormatSeconds(std::int64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
      .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

CTrackView::CTrackView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAccessibleName(QStringLiteral("Track map"));
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  world_ = CWorldMap::Shared(&worldError_);
  Relayout();
}

CTrackView::~CTrackView() = default;

void CTrackView::SetTrack(std::vector<TrackFix> fixes) {
  fixes_ = std::move(fixes);
  fitted_ = true;
  highlight_.reset();
  cursor_.reset();
  stops_.clear();
  hoverText_.clear();
  Relayout();
  update();
}

void CTrackView::SetGapMinutes(double minutes) {
  gapSeconds_ = std::max(0.0, minutes) * 60;
  Relayout();
  update();
}

void CTrackView::SetTileSource(CTileSource* source) {
  if (source_ != nullptr) disconnect(source_, nullptr, this, nullptr);
  source_ = source;
  if (source_ != nullptr) {
    connect(source_, &CTileSource::TilesArrived, this, [this] {
      ProjectTiles();
      update();
    });
  }
  ProjectTiles();
  update();
}

void CTrackView::SetView(QPointF centre, double zoom) {
  centre_ = QPointF(std::clamp(centre.x(), -1.0, 2.0), std::clamp(centre.y(), 0.0, 1.0));
  zoom_ = std::clamp(zoom, kMinZoom, kMaxZoom);
  fitted_ = false;
  ProjectView();
  update();
  emit ViewChanged();
}

void CTrackView::ZoomBy(double levels, QPointF anchor) {
  const QPointF at = Unproject(anchor);
  const double zoom = std::clamp(zoom_ + levels, kMinZoom, kMaxZoom);
  const double pixelsPerUnit = mercator::kTilePx * std::exp2(zoom);
  SetView(at - (anchor - mapArea_.center()) / pixelsPerUnit, zoom);
}

void CTrackView::PanBy(QPointF pixels) { SetView(centre_ - pixels / PixelsPerUnit(), zoom_); }

void CTrackView::FitTrack() {
  fitted_ = true;
  Relayout();
  update();
  emit ViewChanged();
}

void CTrackView::HighlightSpan(std::int64_t from, std::int64_t to) {
  highlight_ = std::make_pair(std::min(from, to), std::max(from, to));
  fitted_ = true;
  Relayout();
  update();
  emit ViewChanged();
}

void CTrackView::ClearHighlight() {
  highlight_.reset();
  Relayout();
  update();
}

void CTrackView::SetStops(std::vector<MapStop> stops) {
  stops_ = std::move(stops);
  ProjectView();
  update();
}

double CTrackView::StopRadius(std::int64_t durationSeconds) {
  // Grows with the logarithm: a night's stop stays smaller than a town.
  const double minutes = std::max<double>(0, static_cast<double>(durationSeconds)) / 60;
  return std::min(5 + 3 * std::log2(1 + minutes / 5), 22.0);
}

void CTrackView::SetCursorTime(std::optional<std::int64_t> time) {
  cursor_.reset();
  if (time && !fixes_.empty()) {
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < fixes_.size(); ++i) {
      const std::int64_t distance = std::llabs(fixes_[i].time - *time);
      if (distance < best && Drawable(fixes_[i])) {
        best = distance;
        cursor_ = i;
      }
    }
  }
  update();
}

const TrackFix* CTrackView::CursorFix() const { return cursor_ ? &fixes_[*cursor_] : nullptr; }

QColor CTrackView::SpeedColour(double kmh) {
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

int CTrackView::SpeedClass(double kmh) {
  const int last = static_cast<int>(std::lround(kLegendMaxKmh / kSpeedClassKmh));
  if (!(kmh > 0)) return 0;  // NaN too
  return static_cast<int>(std::min<double>(last, std::lround(kmh / kSpeedClassKmh)));
}

double CTrackView::NiceScaleLength(double maxMetres) {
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

QString CTrackView::ScaleLabel(double metres) {
  if (metres >= 1000) return QString::number(metres / 1000, 'g', 12) + QStringLiteral(" km");
  return QString::number(metres, 'g', 12) + QStringLiteral(" m");
}

bool CTrackView::Drawable(const TrackFix& fix) const {
  // Web Mercator ends at 85.05 degrees: a fix beyond would be drawn on the
  // map's edge as if the vehicle drove along it.
  return std::abs(fix.lat) <= mercator::kMaxLat && std::abs(fix.lng) <= 180 &&
         !(fix.lat == 0 && fix.lng == 0);
}

QString CTrackView::OffMapNote() const {
  if (offMap_ == 0) return QString();
  return offMap_ == 1 ? QStringLiteral("1 fix beyond 85.05\u00b0 north or south is off the map")
                      : QStringLiteral("%1 fixes beyond 85.05\u00b0 north or south are off the map")
                            .arg(offMap_);
}

double CTrackView::WrappedLng(double lng) const { return wrapLng_ && lng < 0 ? lng + 360 : lng; }

double CTrackView::PixelsPerUnit() const { return mercator::kTilePx * std::exp2(zoom_); }

QPointF CTrackView::Unproject(QPointF widget) const {
  return centre_ + (widget - mapArea_.center()) / PixelsPerUnit();
}

std::optional<QPointF> CTrackView::Project(double lat, double lng) const {
  const TrackFix probe{0, 0, lat, lng, 0, 0, 0, 0};
  if (!haveProjection_ || !Drawable(probe)) return std::nullopt;
  return mapArea_.center() + (mercator::Point(lat, WrappedLng(lng)) - centre_) * PixelsPerUnit();
}

void CTrackView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Relayout();
}

void CTrackView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) Relayout();
}

void CTrackView::Relayout() {
  message_.clear();
  const QRectF all = QRectF(rect()).adjusted(kMargin, kMargin, -kMargin, -kMargin);
  if (fixes_.empty()) {
    message_ = QStringLiteral("No fixes to draw");
    mapArea_ = all;
    infoArea_ = stripArea_ = stripPlot_ = QRectF();
  } else {
    LayOutAreas(all);
  }
  // Across 180 degrees of longitude the box that shifts the western half by
  // 360 is the narrower one.
  double minLng = std::numeric_limits<double>::infinity(), maxLng = -minLng;
  double minShifted = minLng, maxShifted = -minLng;
  bool any = false;
  offMap_ = 0;
  for (const TrackFix& fix : fixes_) {
    const double lat = std::abs(fix.lat);
    if (lat > mercator::kMaxLat && lat <= 90 && std::abs(fix.lng) <= 180) ++offMap_;
    if (!Drawable(fix)) continue;
    any = true;
    minLng = std::min(minLng, fix.lng);
    maxLng = std::max(maxLng, fix.lng);
    const double shifted = fix.lng < 0 ? fix.lng + 360 : fix.lng;
    minShifted = std::min(minShifted, shifted);
    maxShifted = std::max(maxShifted, shifted);
  }
  wrapLng_ = any && maxShifted - minShifted < maxLng - minLng;
  if (!fixes_.empty() && !any) message_ = QStringLiteral("No position in this track can be drawn");
  if (fitted_) {
    if (highlight_) {
      FitTo(highlight_->first, highlight_->second);
    } else {
      FitTo(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    }
  }
  ProjectView();
  stripStrokes_.clear();
  stripLayerValid_ = false;
  stripDots_.clear();
  if (!fixes_.empty()) LayOutSpeedStrip();
}

void CTrackView::LayOutAreas(const QRectF& all) {
  const QFontMetricsF metrics(font());
  const double lineHeight = metrics.height();
  const double stripHeight = std::clamp(all.height() * 0.22, 4 * lineHeight, 140.0);
  const double infoHeight = 2 * lineHeight + 12;
  mapArea_ = QRectF(all.left(), all.top(), all.width(),
                    std::max(0.0, all.height() - stripHeight - infoHeight - 8));
  infoArea_ = QRectF(all.left(), mapArea_.bottom() + 4, all.width(), infoHeight);
  stripArea_ = QRectF(all.left(), infoArea_.bottom() + 4, all.width(), stripHeight);
  const double axisWidth = metrics.horizontalAdvance(QStringLiteral("000 km/h")) + 8;
  stripPlot_ = stripArea_.adjusted(axisWidth, lineHeight / 2, -6, -(lineHeight + 4));
}

void CTrackView::FitTo(std::int64_t from, std::int64_t to) {
  double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
  for (const TrackFix& fix : fixes_) {
    if (!Drawable(fix) || fix.time < from || fix.time > to) continue;
    const QPointF p = mercator::Point(fix.lat, WrappedLng(fix.lng));
    minX = std::min(minX, p.x());
    maxX = std::max(maxX, p.x());
    minY = std::min(minY, p.y());
    maxY = std::max(maxY, p.y());
  }
  const QRectF inner = mapArea_.adjusted(kMapPadding, kMapPadding, -kMapPadding, -kMapPadding);
  if (!(inner.width() > 1 && inner.height() > 1)) return;
  if (!(minX <= maxX)) {
    // Nothing to fit: the whole world.
    centre_ = QPointF(0.5, 0.5);
    zoom_ = std::clamp(std::log2(std::min(inner.width(), inner.height()) / mercator::kTilePx),
                       kMinZoom, kMaxZoom);
    return;
  }
  centre_ = QPointF((minX + maxX) / 2, (minY + maxY) / 2);
  // A track smaller than this (a parked vehicle) is shown as this big.
  const double minExtent = kMinExtentMetres / mercator::MetresPerUnit(centre_.y());
  const double pixelsPerUnit = std::min(inner.width() / std::max(maxX - minX, minExtent),
                                        inner.height() / std::max(maxY - minY, minExtent));
  zoom_ = std::clamp(std::log2(pixelsPerUnit / mercator::kTilePx), kMinZoom, kMaxZoom);
}

void CTrackView::ProjectView() {
  routeLayerValid_ = false;
  strokes_.clear();
  dots_.clear();
  highlightLines_.clear();
  projected_.assign(fixes_.size(), QPointF(kNaN, kNaN));
  stopMarks_.clear();
  start_.reset();
  end_.reset();
  land_ = borders_ = QPainterPath();
  haveProjection_ = false;
  pieces_ = 0;
  scaleMetres_ = 0;
  tiles_.clear();
  if (!(mapArea_.width() > 1 && mapArea_.height() > 1)) return;

  const double pixelsPerUnit = PixelsPerUnit();
  const QRectF visible(Unproject(mapArea_.topLeft()), mapArea_.size() / pixelsPerUnit);
  if (world_ != nullptr) {
    land_ = world_->LandPath(visible, pixelsPerUnit, mapArea_.topLeft());
    borders_ = world_->BorderPath(visible, pixelsPerUnit, mapArea_.topLeft());
  }
  ProjectTiles();
  const double metresPerPixel = mercator::MetresPerUnit(centre_.y()) / pixelsPerUnit;
  scaleMetres_ = NiceScaleLength(mapArea_.width() / 4 * metresPerPixel);

  const TrackFix* first = nullptr;
  const TrackFix* last = nullptr;
  for (const TrackFix& fix : fixes_) {
    if (!Drawable(fix)) continue;
    if (first == nullptr) first = &fix;
    last = &fix;
  }
  if (first == nullptr) return;
  haveProjection_ = true;
  for (std::size_t i = 0; i < fixes_.size(); ++i) {
    if (Drawable(fixes_[i])) projected_[i] = *Project(fixes_[i].lat, fixes_[i].lng);
  }
  auto position = [this](const TrackFix& fix) {
    return projected_[static_cast<std::size_t>(&fix - fixes_.data())];
  };
  pieces_ = BuildStrokes(
      fixes_, gapSeconds_, position, [this](const TrackFix& fix) { return Drawable(fix); },
      &strokes_, &dots_);
  start_ = Project(first->lat, first->lng);
  // One fix is its own start: an end marker would hide it.
  if (last != first) end_ = Project(last->lat, last->lng);

  if (highlight_) {
    QPolygonF line;
    const TrackFix* previous = nullptr;
    for (std::size_t i = 0; i < fixes_.size(); ++i) {
      const TrackFix& fix = fixes_[i];
      const bool inside =
          Drawable(fix) && fix.time >= highlight_->first && fix.time <= highlight_->second;
      if (!inside ||
          (previous != nullptr && static_cast<double>(fix.time - previous->time) > gapSeconds_)) {
        if (!line.isEmpty()) highlightLines_.push_back(std::move(line));
        line = QPolygonF();
        previous = nullptr;
      }
      if (!inside) continue;
      line << projected_[i];
      previous = &fix;
    }
    if (!line.isEmpty()) highlightLines_.push_back(std::move(line));
  }
  for (const MapStop& stop : stops_) {
    if (const std::optional<QPointF> at = Project(stop.lat, stop.lng)) {
      stopMarks_.emplace_back(*at, StopRadius(stop.durationSeconds));
    }
  }
}

void CTrackView::ProjectTiles() {
  tiles_.clear();
  tilesLoading_ = tilesFailed_ = 0;
  if (source_ == nullptr || !(mapArea_.width() > 1 && mapArea_.height() > 1)) return;
  // The tile level nearest the zoom, drawn scaled to it; outside the
  // source's levels the world shows.
  // Past the source's deepest level its deepest tiles are drawn larger.
  const int nearest = static_cast<int>(std::lround(zoom_));
  if (nearest < source_->MinZoom()) return;
  const int z = std::min(nearest, source_->MaxZoom());
  const double pixelsPerUnit = PixelsPerUnit();
  const QPointF topLeft = Unproject(mapArea_.topLeft());
  const QPointF bottomRight = Unproject(mapArea_.bottomRight());
  const std::int64_t n = std::int64_t(1) << z;
  const std::int64_t x0 = static_cast<std::int64_t>(std::floor(topLeft.x() * n));
  const std::int64_t x1 = static_cast<std::int64_t>(std::floor(bottomRight.x() * n));
  const std::int64_t y0 = std::max<std::int64_t>(0, std::floor(topLeft.y() * n));
  const std::int64_t y1 = std::min<std::int64_t>(n - 1, std::floor(bottomRight.y() * n));
  if ((x1 - x0 + 1) * (y1 - y0 + 1) > 1024) return;
  struct Wanted {
    TileKey key;
    QRectF rect;
    double distance;
  };
  std::vector<Wanted> wanted;
  for (std::int64_t ty = y0; ty <= y1; ++ty) {
    for (std::int64_t tx = x0; tx <= x1; ++tx) {
      const QPointF corner =
          mapArea_.topLeft() +
          (QPointF(static_cast<double>(tx), static_cast<double>(ty)) / static_cast<double>(n) -
           topLeft) *
              pixelsPerUnit;
      const double size = pixelsPerUnit / static_cast<double>(n);
      const QRectF rect(corner, QSizeF(size, size));
      const QPointF offset = rect.center() - mapArea_.center();
      wanted.push_back({{z, static_cast<int>(((tx % n) + n) % n), static_cast<int>(ty)},
                        rect,
                        offset.x() * offset.x() + offset.y() * offset.y()});
    }
  }
  // The middle of the view first, where the eye is.
  std::sort(wanted.begin(), wanted.end(),
            [](const Wanted& a, const Wanted& b) { return a.distance < b.distance; });
  source_->ForgetWaiting();
  for (const Wanted& tile : wanted) {
    QImage image = source_->Tile(tile.key);
    if (image.isNull()) {
      const CTileSource::State state = source_->StateOf(tile.key);
      tilesLoading_ += state == CTileSource::State::kLoading ? 1 : 0;
      tilesFailed_ += state == CTileSource::State::kFailed ? 1 : 0;
      continue;
    }
    // Whole pixels, so neighbouring tiles meet without a seam.
    const QRect snapped(QPoint(static_cast<int>(std::lround(tile.rect.left())),
                               static_cast<int>(std::lround(tile.rect.top()))),
                        QPoint(static_cast<int>(std::lround(tile.rect.right())) - 1,
                               static_cast<int>(std::lround(tile.rect.bottom())) - 1));
    tiles_.push_back({QRectF(snapped), std::move(image)});
  }
}

QString CTrackView::TileNote() const {
  if (tilesFailed_ > 0) {
    QString note = QStringLiteral("%1 of the tiles in view failed").arg(tilesFailed_);
    if (source_ != nullptr && !source_->LastError().isEmpty()) {
      note += QStringLiteral(" (") + source_->LastError() + QStringLiteral(")");
    }
    return note;
  }
  if (tilesLoading_ > 0) return QStringLiteral("Loading %1 tiles...").arg(tilesLoading_);
  return QString();
}

QPointF CTrackView::StripPoint(const TrackFix& fix) const {
  const double span = static_cast<double>(lastTime_ - firstTime_);
  const double x = span > 0
                       ? stripPlot_.left() +
                             stripPlot_.width() * static_cast<double>(fix.time - firstTime_) / span
                       : stripPlot_.center().x();
  const double speed =
      std::clamp(std::isfinite(fix.speedKmh) ? fix.speedKmh : 0, 0.0, stripMaxKmh_);
  return QPointF(x, stripPlot_.bottom() - stripPlot_.height() * speed / stripMaxKmh_);
}

void CTrackView::LayOutSpeedStrip() {
  firstTime_ = lastTime_ = fixes_.front().time;
  double fastest = 0;
  for (const TrackFix& fix : fixes_) {
    firstTime_ = std::min(firstTime_, fix.time);
    lastTime_ = std::max(lastTime_, fix.time);
    if (std::isfinite(fix.speedKmh)) fastest = std::max(fastest, fix.speedKmh);
  }
  // Some room above the fastest fix, so its line stays clear of the frame.
  stripMaxKmh_ = (std::floor(fastest / 10) + 1) * 10;
  firstTimeText_ = FormatTime(firstTime_);
  lastTimeText_ = FormatTime(lastTime_);
  if (!(stripPlot_.width() > 1 && stripPlot_.height() > 1)) return;
  BuildStrokes(
      fixes_, gapSeconds_, [this](const TrackFix& fix) { return StripPoint(fix); },
      [](const TrackFix&) { return true; }, &stripStrokes_, &stripDots_);
}

std::optional<std::size_t> CTrackView::NearestFix(QPointF p) const {
  std::optional<std::size_t> best;
  double bestDistance = kHoverPx * kHoverPx;
  for (std::size_t i = 0; i < projected_.size(); ++i) {
    const QPointF d = projected_[i] - p;
    const double distance = d.x() * d.x() + d.y() * d.y();
    if (distance <= bestDistance) {  // NaN never is
      bestDistance = distance;
      best = i;
    }
  }
  return best;
}

QString CTrackView::FixTextAt(QPointF p) const {
  if (!mapArea_.contains(p)) return QString();
  const std::optional<std::size_t> index = NearestFix(p);
  if (!index) return QString();
  const TrackFix& fix = fixes_[*index];
  return FormatSeconds(fix.time) + QStringLiteral(", ") +
         QString::number(std::isfinite(fix.speedKmh) ? fix.speedKmh : 0, 'f', 1) +
         QStringLiteral(" km/h");
}

void CTrackView::wheelEvent(QWheelEvent* event) {
  const QPointF at = event->position();
  if (!mapArea_.contains(at) || event->angleDelta().y() == 0) {
    event->ignore();
    return;
  }
  // One notch of a wheel (120) is one zoom level; touch pads send less.
  ZoomBy(event->angleDelta().y() / 120.0, at);
  event->accept();
}

void CTrackView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  const QPointF at = event->position();
  if (stripPlot_.contains(at) && !fixes_.empty()) {
    const double span = static_cast<double>(lastTime_ - firstTime_);
    const std::int64_t time =
        firstTime_ + static_cast<std::int64_t>(
                         std::llround(span * (at.x() - stripPlot_.left()) / stripPlot_.width()));
    SetCursorTime(time);
    emit CursorMoved(time);
  } else if (mapArea_.contains(at)) {
    dragFrom_ = at;
    setCursor(Qt::ClosedHandCursor);
  }
  event->accept();
}

void CTrackView::mouseMoveEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  if (dragFrom_) {
    const QPointF step = at - *dragFrom_;
    dragFrom_ = at;
    PanBy(step);
    return;
  }
  const QString text = FixTextAt(at);
  if (text != hoverText_) {
    hoverText_ = text;
    if (text.isEmpty()) {
      QToolTip::hideText();
    } else {
      QToolTip::showText(event->globalPosition().toPoint(), text, this);
    }
  }
}

void CTrackView::mouseReleaseEvent(QMouseEvent* event) {
  if (dragFrom_ && event->button() == Qt::LeftButton) {
    dragFrom_.reset();
    unsetCursor();
  }
  QWidget::mouseReleaseEvent(event);
}

void CTrackView::leaveEvent(QEvent* event) {
  hoverText_.clear();
  QWidget::leaveEvent(event);
}

void CTrackView::keyPressEvent(QKeyEvent* event) {
  const QPointF pointer = mapFromGlobal(QCursor::pos()).toPointF();
  const QPointF anchor = underMouse() && mapArea_.contains(pointer) ? pointer : mapArea_.center();
  const double step = std::min(mapArea_.width(), mapArea_.height()) / 4;
  switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
      ZoomBy(1, anchor);
      break;
    case Qt::Key_Minus:
      ZoomBy(-1, anchor);
      break;
    case Qt::Key_Left:
      PanBy(QPointF(step, 0));
      break;
    case Qt::Key_Right:
      PanBy(QPointF(-step, 0));
      break;
    case Qt::Key_Up:
      PanBy(QPointF(0, step));
      break;
    case Qt::Key_Down:
      PanBy(QPointF(0, -step));
      break;
    case Qt::Key_Home:
      FitTrack();
      break;
    default:
      QWidget::keyPressEvent(event);
      return;
  }
  event->accept();
}

bool CTrackView::SavePicture(const QString& path, QString* error) {
  if (QFileInfo(path).suffix().compare(QLatin1String("svg"), Qt::CaseInsensitive) == 0) {
    QSvgGenerator generator;
    generator.setFileName(path);
    generator.setSize(size());
    generator.setViewBox(QRect(QPoint(0, 0), size()));
    generator.setTitle(windowTitle().isEmpty() ? QStringLiteral("Track") : windowTitle());
    generator.setDescription(QStringLiteral("A track drawn by Tarnwick"));
    QPainter painter;
    if (!painter.begin(&generator)) {
      *error = QStringLiteral("Cannot write ") + path;
      return false;
    }
    render(&painter);
    if (!painter.end() || !QFileInfo(path).isFile() || QFileInfo(path).size() == 0) {
      *error = QStringLiteral("Cannot write ") + path;
      return false;
    }
    return true;
  }
  QImage image(size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  render(&image);
  if (!image.save(path, "PNG")) {
    *error = QStringLiteral("Cannot write ") + path;
    return false;
  }
  return true;
}

void CTrackView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
  painter.setRenderHint(QPainter::Antialiasing);
  PaintMap(painter);
  if (haveProjection_) PaintRoute(painter);
  painter.setPen(Frame());
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(mapArea_);
  const QColor text = palette().windowText().color();
  if (!message_.isEmpty()) {
    painter.setPen(text);
    painter.drawText(mapArea_, Qt::AlignCenter | Qt::TextWordWrap, message_);
  }
  if (fixes_.empty()) return;

  // Scale bar on the left of the row under the map, legend on the right.
  const QFontMetricsF metrics(font());
  if (scaleMetres_ > 0) PaintScaleBar(painter, metrics, text);
  PaintLegend(painter, metrics, text);
  PaintSpeedStrip(painter, metrics, text);
}

void CTrackView::PaintMap(QPainter& painter) const {
  painter.save();
  painter.setClipRect(mapArea_);
  if (world_ == nullptr) {
    painter.fillRect(mapArea_, Paper());
  } else {
    painter.fillRect(mapArea_, SeaColour());
    painter.setPen(Qt::NoPen);
    painter.setBrush(LandColour());
    painter.drawPath(land_);
    painter.setBrush(Qt::NoBrush);
    QPen border(BorderColour(), 1);
    border.setCosmetic(true);
    painter.setPen(border);
    painter.drawPath(borders_);
  }
  if (!tiles_.empty()) {
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (const PlacedTile& tile : tiles_) painter.drawImage(tile.rect, tile.image);
  }
  double noteTop = mapArea_.top();
  for (const QString& note : {TileNote(), OffMapNote()}) {
    if (note.isEmpty()) continue;
    const QFontMetricsF metrics(font());
    const double width = std::min(metrics.horizontalAdvance(note) + 8, mapArea_.width());
    const QRectF box(mapArea_.left(), noteTop, width, metrics.height() + 2);
    painter.fillRect(box, QColor(255, 255, 255, 200));
    painter.setPen(QColor(40, 40, 40));
    painter.drawText(box, Qt::AlignCenter, metrics.elidedText(note, Qt::ElideRight, width));
    noteTop = box.bottom();
  }
  if (source_ != nullptr && !source_->Attribution().isEmpty()) {
    const QFontMetricsF metrics(font());
    const QString attribution = source_->Attribution();
    const double width = std::min(metrics.horizontalAdvance(attribution) + 8, mapArea_.width());
    const QRectF box(mapArea_.right() - width, mapArea_.bottom() - metrics.height() - 2, width,
                     metrics.height() + 2);
    painter.fillRect(box, QColor(255, 255, 255, 200));
    painter.setPen(QColor(40, 40, 40));
    painter.drawText(box, Qt::AlignCenter, metrics.elidedText(attribution, Qt::ElideRight, width));
  }
  painter.restore();
}

void CTrackView::PaintRoute(QPainter& painter) const {
  painter.save();
  painter.setClipRect(mapArea_);
  const QPaintEngine* engine = painter.paintEngine();
  if (engine != nullptr && engine->type() == QPaintEngine::SVG) {
    PaintRouteLayer(painter);  // a drawing stays lines, not a picture of them
  } else {
    // The route of a long track takes most of a frame; it changes only
    // with the projection, so repaints (tiles arriving, the cursor) reuse it.
    const qreal ratio = painter.device()->devicePixelRatioF();
    const QSize pixels = (mapArea_.size() * ratio).toSize();
    if (!routeLayerValid_ || routeLayer_.size() != pixels ||
        routeLayer_.devicePixelRatio() != ratio) {
      routeLayer_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
      routeLayer_.setDevicePixelRatio(ratio);
      routeLayer_.fill(Qt::transparent);
      QPainter layer(&routeLayer_);
      layer.setRenderHint(QPainter::Antialiasing);
      layer.translate(-mapArea_.topLeft());
      PaintRouteLayer(layer);
      routeLayerValid_ = true;
    }
    painter.drawImage(mapArea_.topLeft(), routeLayer_);
  }
  if (cursor_) {
    const QPointF at = projected_[*cursor_];
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(CursorColour(), 3));
    painter.drawEllipse(at, kMarkerRadius + 3, kMarkerRadius + 3);
    painter.drawLine(at - QPointF(kMarkerRadius + 7, 0), at - QPointF(kMarkerRadius + 1, 0));
    painter.drawLine(at + QPointF(kMarkerRadius + 1, 0), at + QPointF(kMarkerRadius + 7, 0));
  }
  painter.restore();
}

void CTrackView::PaintRouteLayer(QPainter& painter) const {
  for (const QPolygonF& line : highlightLines_) {
    painter.setPen(QPen(HighlightColour(), 10, Qt::SolidLine, Qt::RoundCap, Qt::BevelJoin));
    if (line.size() == 1) {
      painter.drawPoint(line.front());
    } else {
      painter.drawPolyline(line);
    }
  }
  DrawStrokes(painter, strokes_, dots_, 3);
  for (const auto& [centre, radius] : stopMarks_) {
    QColor fill = StopColour();
    fill.setAlpha(70);
    painter.setBrush(fill);
    painter.setPen(QPen(StopColour(), 2));
    painter.drawEllipse(centre, radius, radius);
  }
  painter.setPen(QPen(Qt::white, 2));
  if (start_) {
    painter.setBrush(StartColour());
    painter.drawEllipse(*start_, kMarkerRadius, kMarkerRadius);
  }
  if (end_) {
    painter.setBrush(EndColour());
    painter.drawRect(QRectF(end_->x() - kMarkerRadius, end_->y() - kMarkerRadius, 2 * kMarkerRadius,
                            2 * kMarkerRadius));
  }
  painter.setBrush(Qt::NoBrush);
}

double CTrackView::ScaleBarPixels() const {
  return scaleMetres_ * PixelsPerUnit() / mercator::MetresPerUnit(centre_.y());
}

void CTrackView::PaintScaleBar(QPainter& painter, const QFontMetricsF& metrics,
                               const QColor& text) const {
  const double length = ScaleBarPixels();
  const double y = infoArea_.top() + 6;
  const double x = infoArea_.left() + 2;
  painter.setPen(QPen(text, 2, Qt::SolidLine, Qt::FlatCap));
  painter.drawLine(QPointF(x, y), QPointF(x + length, y));
  painter.drawLine(QPointF(x, y - 4), QPointF(x, y + 4));
  painter.drawLine(QPointF(x + length, y - 4), QPointF(x + length, y + 4));
  painter.setPen(text);
  painter.drawText(QPointF(x, y + 6 + metrics.ascent()), ScaleLabel(scaleMetres_));
}

void CTrackView::PaintLegend(QPainter& painter, const QFontMetricsF& metrics,
                             const QColor& text) const {
  const QString unit = QStringLiteral("km/h");
  const double barWidth = std::min(180.0, infoArea_.width() * 0.45);
  const QRectF bar(
      infoArea_.right() - barWidth - metrics.horizontalAdvance(QStringLiteral("120+")) / 2,
      infoArea_.top() + 2, barWidth, 8);
  QLinearGradient gradient(bar.topLeft(), bar.topRight());
  for (const ColourStop& stop : kSpeedColours) {
    gradient.setColorAt(stop.kmh / kLegendMaxKmh, QColor(stop.rgb));
  }
  painter.setPen(Qt::NoPen);
  painter.fillRect(bar, gradient);
  painter.setPen(text);
  painter.drawText(QPointF(bar.left() - metrics.horizontalAdvance(unit) - 8,
                           bar.center().y() + metrics.ascent() / 2 - 1),
                   unit);
  for (double kmh = 0; kmh <= kLegendMaxKmh; kmh += 30) {
    const QString label = kmh >= kLegendMaxKmh ? QStringLiteral("120+") : QString::number(kmh);
    const double x = bar.left() + bar.width() * kmh / kLegendMaxKmh;
    painter.drawLine(QPointF(x, bar.bottom()), QPointF(x, bar.bottom() + 3));
    painter.drawText(
        QPointF(x - metrics.horizontalAdvance(label) / 2, bar.bottom() + 4 + metrics.ascent()),
        label);
  }
}

void CTrackView::PaintSpeedStrip(QPainter& painter, const QFontMetricsF& metrics,
                                 const QColor& text) const {
  painter.fillRect(stripPlot_, Paper());
  painter.setPen(Frame());
  painter.drawRect(stripPlot_);
  painter.setPen(GridColour());
  painter.drawLine(QPointF(stripPlot_.left(), stripPlot_.center().y()),
                   QPointF(stripPlot_.right(), stripPlot_.center().y()));
  const QPaintEngine* engine = painter.paintEngine();
  if (engine != nullptr && engine->type() == QPaintEngine::SVG) {
    DrawStrokes(painter, stripStrokes_, stripDots_, 2);
  } else {
    // As the route: drawn once per layout, reused by repaints.
    const QRectF area = stripPlot_.adjusted(-3, -3, 3, 3);
    const qreal ratio = painter.device()->devicePixelRatioF();
    const QSize pixels = (area.size() * ratio).toSize();
    if (!stripLayerValid_ || stripLayer_.size() != pixels ||
        stripLayer_.devicePixelRatio() != ratio) {
      stripLayer_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
      stripLayer_.setDevicePixelRatio(ratio);
      stripLayer_.fill(Qt::transparent);
      QPainter layer(&stripLayer_);
      layer.setRenderHint(QPainter::Antialiasing);
      layer.translate(-area.topLeft());
      DrawStrokes(layer, stripStrokes_, stripDots_, 2);
      stripLayerValid_ = true;
    }
    painter.drawImage(area.topLeft(), stripLayer_);
  }
  if (cursor_) {
    const double x = StripPoint(fixes_[*cursor_]).x();
    painter.setPen(QPen(CursorColour(), 2));
    painter.drawLine(QPointF(x, stripPlot_.top()), QPointF(x, stripPlot_.bottom()));
  }
  painter.setPen(text);
  const QString top = QString::number(stripMaxKmh_) + QStringLiteral(" km/h");
  painter.drawText(QPointF(stripPlot_.left() - metrics.horizontalAdvance(top) - 4,
                           stripPlot_.top() + metrics.ascent() / 2),
                   top);
  painter.drawText(QPointF(stripPlot_.left() - metrics.horizontalAdvance(QStringLiteral("0")) - 4,
                           stripPlot_.bottom() + metrics.ascent() / 2 - 1),
                   QStringLiteral("0"));
  const double timeBaseline = stripPlot_.bottom() + 2 + metrics.ascent();
  painter.drawText(QPointF(stripPlot_.left(), timeBaseline), firstTimeText_);
  painter.drawText(
      QPointF(stripPlot_.right() - metrics.horizontalAdvance(lastTimeText_), timeBaseline),
      lastTimeText_);
}
