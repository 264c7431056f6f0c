/*
 * Turns a list of timed fixes and the user's mouse and key input into a map picture with a speed
 * strip below it. A new track, size, font or highlight runs Relayout, which divides the widget,
 * fits centre and zoom if the view still follows the track, and ends in ProjectView; pans and
 * zooms go through SetView straight to ProjectView. There one projection is made and the map items
 * are laid out with it, so an item given new content later needs its own Layout call before the
 * next paint. Centre, pointer and measured ends are kept as unit-square points, which stay valid
 * when the zoom changes, while drags are kept in widget pixels.
 */
#include "app/trackview.h"

#include <QDateTime>
#include <QEvent>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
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
constexpr double kMargin = 8;
constexpr double kMapPadding = 12;  // keeps the markers inside the map
// Within this many pixels of a fix, the pointer is over it.
constexpr double kHoverPx = 8;
// A drag on the speed strip shorter than this is a click.
constexpr double kBrushPx = 5;

QColor Frame() { return QColor(190, 190, 186); }

// Fix times are seconds since the epoch and are shown in UTC, whatever the local time zone: 0
// gives "1970-01-01 00:00:00".
QString FormatSeconds(std::int64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
      .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

}  // namespace

CTrackView::CTrackView(QWidget* parent) : QWidget(parent) {
  // Tells Qt not to erase the background first, so paintEvent has to cover the whole widget
  // itself, which its first fillRect does.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAccessibleName(QStringLiteral("Track map"));
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking, move events come only while a button is held, and the hover text and pointer
  // position would not follow the mouse.
  setMouseTracking(true);
  // Has to exist before Relayout below, since ProjectView lays out world_ without a null check.
  world_ = std::make_unique<CWorldItem>(CWorldMap::Shared(&worldError_));
  // A finer world decoded: drawn at once.
  connect(CWorldLoads::Instance(), &CWorldLoads::Loaded, this, [this] {
    // Only the world depends on what was loaded; the projection is unchanged, so the other items
    // keep their layout.
    world_->Layout(projection_);
    update();
  });
  Relayout();
}

CTrackView::~CTrackView() = default;

// The route and strip are handed the address of fixes_, not a list of their own, so they are told
// again here and whenever the gap changes. State that belongs to the old track is dropped first;
// cursor_ in particular is an index into the old list.
void CTrackView::SetTrack(std::vector<TrackFix> fixes) {
  fixes_ = std::move(fixes);
  // A new track is fitted even if the user had panned or zoomed the one before it.
  fitted_ = true;
  highlight_.reset();
  cursor_.reset();
  stops_.SetStops({});
  labels_.SetLabels({});
  playbackMark_.SetPosition(std::nullopt);
  hoverText_.clear();
  route_.SetTrack(&fixes_, gapSeconds_);
  strip_.SetTrack(&fixes_, gapSeconds_);
  Relayout();
  update();
  emit TrackSet();
}

void CTrackView::SetGapMinutes(double minutes) {
  // Negative minutes count as 0, and so does NaN, because std::max returns its first argument when
  // the comparison is false. 2.5 minutes become 150 seconds.
  gapSeconds_ = std::max(0.0, minutes) * 60;
  route_.SetTrack(&fixes_, gapSeconds_);
  strip_.SetTrack(&fixes_, gapSeconds_);
  Relayout();
  update();
}

void CTrackView::SetTileSource(CTileSource* source) {
  // Cuts just the connections from the old source to this view. It also keeps a source that is set
  // twice from being connected twice.
  if (tiles_.Source() != nullptr) disconnect(tiles_.Source(), nullptr, this, nullptr);
  tiles_.SetSource(source);
  if (source != nullptr) {
    connect(source, &CTileSource::TilesArrived, this, [this] {
      tiles_.Layout(projection_);
      update();
    });
  }
  // Laid out at once, so tiles the new source can already give need not wait for TilesArrived.
  tiles_.Layout(projection_);
  update();
}

void CTrackView::SetView(QPointF centre, double zoom) {
  // x may run one world width past either side, because a track across 180 degrees is drawn with
  // its western half shifted by 360, which puts it beyond x = 1. y has no such wrap and stays
  // within the square.
  centre_ = QPointF(std::clamp(centre.x(), -1.0, 2.0), std::clamp(centre.y(), 0.0, 1.0));
  zoom_ = std::clamp(zoom, kMinZoom, kMaxZoom);
  // From here on Relayout leaves centre and zoom alone, so resizing the window does not undo the
  // user's choice.
  fitted_ = false;
  ProjectView();
  update();
  emit ViewChanged();
}

void CTrackView::ZoomBy(double levels, QPointF anchor) {
  // The point under the anchor is read with the old projection, before SetView replaces it.
  const QPointF at = Unproject(anchor);
  const double zoom = std::clamp(zoom_ + levels, kMinZoom, kMaxZoom);
  const double pixelsPerUnit = mercator::kTilePx * std::exp2(zoom);
  // Puts the centre where the anchor's point lands on the same pixel at the new zoom. With the
  // anchor 256 px right of the middle, going from zoom 1 (world 512 px wide) to 2 (1024 px)
  // shrinks its offset from 0.5 to 0.25, so the centre moves 0.25 to the right. Near the edge
  // SetView's clamp may shift the anchor.
  SetView(at - (anchor - mapArea_.center()) / pixelsPerUnit, zoom);
}

void CTrackView::PanBy(QPointF pixels) {
  // Moving the content right means looking further left, hence the minus.
  SetView(centre_ - pixels / projection_.PixelsPerUnit(), zoom_);
}

void CTrackView::FitTrack() {
  fitted_ = true;
  Relayout();
  update();
  emit ViewChanged();
}

void CTrackView::HighlightSpan(std::int64_t from, std::int64_t to) {
  // The ends may come in either order; they are stored sorted because FitTo tests from <= time <=
  // to.
  highlight_ = std::make_pair(std::min(from, to), std::max(from, to));
  fitted_ = true;
  Relayout();
  update();
  emit ViewChanged();
}

// The view returns to the whole track only if it was still fitted; after a pan or zoom it stays
// where it is.
void CTrackView::ClearHighlight() {
  highlight_.reset();
  Relayout();
  update();
}

void CTrackView::SetLabels(std::vector<MapLabel> labels) {
  labels_.SetLabels(std::move(labels));
  labels_.Layout(projection_);
  update();
}

void CTrackView::SetStops(std::vector<MapStop> stops) {
  stops_.SetStops(std::move(stops));
  stops_.Layout(projection_);
  update();
}

// Scans every fix, so the list need not be sorted by time. Null, an empty track or one without a
// drawable fix leaves no cursor.
void CTrackView::SetCursorTime(std::optional<std::int64_t> time) {
  cursor_.reset();
  if (time && !fixes_.empty()) {
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < fixes_.size(); ++i) {
      const std::int64_t distance = std::llabs(fixes_[i].time - *time);
      // Strictly less, so the first of equally near fixes wins: with fixes at 100 and 110, time
      // 105 marks the one at 100. Fixes that cannot be drawn are passed over, as the marker needs
      // a place on the map.
      if (distance < best && mapstyle::Drawable(fixes_[i])) {
        best = distance;
        cursor_ = i;
      }
    }
  }
  // The strip gets the time of the fix found, not the time asked for, so that both markers show
  // the same fix.
  strip_.SetCursor(cursor_ ? std::optional<std::int64_t>(fixes_[*cursor_].time) : std::nullopt);
  cursorMark_.SetPosition(
      cursor_ ? std::optional<QPointF>(QPointF(fixes_[*cursor_].lat, fixes_[*cursor_].lng))
              : std::nullopt);
  cursorMark_.Layout(projection_);
  update();
}

void CTrackView::SetPlayback(std::optional<std::int64_t> time, QPointF latLng, bool follow) {
  playbackMark_.SetPosition(time ? std::optional<QPointF>(latLng) : std::nullopt);
  // Laid out before Pixel is read below, which would otherwise give the place of the previous
  // position.
  playbackMark_.Layout(projection_);
  strip_.SetCursor(time);
  const std::optional<QPointF> at = playbackMark_.Pixel();
  if (follow && at && haveProjection_) {
    // The middle half of the map in each direction. Inside it the map rests; outside, it moves
    // just far enough to bring the marker back to the edge. On a map from 0 to 400 px the range is
    // 100 to 300, so a marker at 350 gives dx = -50.
    const QRectF inner = mapArea_.adjusted(mapArea_.width() / 4, mapArea_.height() / 4,
                                           -mapArea_.width() / 4, -mapArea_.height() / 4);
    const double dx = at->x() < inner.left()    ? inner.left() - at->x()
                      : at->x() > inner.right() ? inner.right() - at->x()
                                                : 0;
    const double dy = at->y() < inner.top()      ? inner.top() - at->y()
                      : at->y() > inner.bottom() ? inner.bottom() - at->y()
                                                 : 0;
    // Whole pixels: the picture drawn so far moves with it.
    const QPointF move(std::round(dx), std::round(dy));
    // PanBy goes through SetView, so the first move made to follow the vehicle also ends the
    // fitting to the track. A distance that rounds to 0 moves nothing.
    if (!move.isNull()) PanBy(move);
  }
  update();
}

// Points into fixes_, so it must not be kept across SetTrack.
const TrackFix* CTrackView::CursorFix() const { return cursor_ ? &fixes_[*cursor_] : nullptr; }

QString CTrackView::OffMapNote() const {
  if (offMap_ == 0) return QString();
  return offMap_ == 1 ? QStringLiteral("1 fix beyond 85.05\u00b0 north or south is off the map")
                      : QStringLiteral("%1 fixes beyond 85.05\u00b0 north or south are off the map")
                            .arg(offMap_);
}

QPointF CTrackView::Unproject(QPointF widget) const { return projection_.UnitAt(widget); }

std::optional<QPointF> CTrackView::Project(double lat, double lng) const {
  // A fix with nothing but a position, so that Drawable applies the same test here as to the
  // track's own fixes.
  const TrackFix probe{0, 0, lat, lng, 0, 0, 0, 0};
  if (!haveProjection_ || !mapstyle::Drawable(probe)) return std::nullopt;
  return projection_.Pixel(lat, lng);
}

void CTrackView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Relayout();
}

void CTrackView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The heights of the strip and the row under the map are derived from the font.
  if (event->type() == QEvent::FontChange) Relayout();
}

// The order matters: the areas come first because fitting needs the map's size, then the choice of
// wrapping because FitTo places longitudes by it, and the projection last, from the resulting
// centre and zoom.
void CTrackView::Relayout() {
  message_.clear();
  const QRectF all = QRectF(rect()).adjusted(kMargin, kMargin, -kMargin, -kMargin);
  if (fixes_.empty()) {
    message_ = QStringLiteral("No fixes to draw");
    mapArea_ = all;
    infoArea_ = stripArea_ = QRectF();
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
    // Counts just real positions beyond the map's latitude limit. Values outside 90 or 180 degrees
    // are bad data and are not reported as off the map; NaN fails the comparisons too.
    if (lat > mercator::kMaxLat && lat <= 90 && std::abs(fix.lng) <= 180) ++offMap_;
    if (!mapstyle::Drawable(fix)) continue;
    any = true;
    minLng = std::min(minLng, fix.lng);
    maxLng = std::max(maxLng, fix.lng);
    const double shifted = fix.lng < 0 ? fix.lng + 360 : fix.lng;
    minShifted = std::min(minShifted, shifted);
    maxShifted = std::max(maxShifted, shifted);
  }
  // Fixes at 170 and -170 span 340 degrees as they stand but 20 when shifted (170 to 190), so the
  // track is wrapped. On a tie the longitudes stay unshifted.
  wrapLng_ = any && maxShifted - minShifted < maxLng - minLng;
  if (!fixes_.empty() && !any) message_ = QStringLiteral("No position in this track can be drawn");
  if (fitted_) {
    // A highlighted span takes precedence over the whole track, also when Home asks for the fit.
    if (highlight_) {
      FitTo(highlight_->first, highlight_->second);
    } else {
      FitTo(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
    }
  }
  const QColor text = palette().windowText().color();
  scale_.SetArea(infoArea_, text);
  legend_.SetArea(infoArea_, text);
  strip_.SetArea(stripArea_, font(), text);
  ProjectView();
}

void CTrackView::LayOutAreas(const QRectF& all) {
  const QFontMetricsF metrics(font());
  const double lineHeight = metrics.height();
  const double stripHeight = std::clamp(all.height() * 0.22, 4 * lineHeight, 140.0);
  const double infoHeight = 2 * lineHeight + 12;
  // The map gets what the strip and the row leave; the 8 is the two gaps of 4 px. With 600 px of
  // height and 16 px lines, the strip takes 132 and the row 44, leaving 416. A very low widget
  // gives a height of 0, not a negative one.
  mapArea_ = QRectF(all.left(), all.top(), all.width(),
                    std::max(0.0, all.height() - stripHeight - infoHeight - 8));
  infoArea_ = QRectF(all.left(), mapArea_.bottom() + 4, all.width(), infoHeight);
  stripArea_ = QRectF(all.left(), infoArea_.bottom() + 4, all.width(), stripHeight);
}

void CTrackView::FitTo(std::int64_t from, std::int64_t to) {
  double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
  for (const TrackFix& fix : fixes_) {
    if (!mapstyle::Drawable(fix) || fix.time < from || fix.time > to) continue;
    // A throwaway projection, used just to turn degrees into unit-square points with the current
    // wrapping. projection_ still holds the previous layout here.
    const QPointF p = MapProjection(QRectF(), {}, 0, wrapLng_).UnitOf(fix.lat, fix.lng);
    minX = std::min(minX, p.x());
    maxX = std::max(maxX, p.x());
    minY = std::min(minY, p.y());
    maxY = std::max(maxY, p.y());
  }
  const QRectF inner = mapArea_.adjusted(kMapPadding, kMapPadding, -kMapPadding, -kMapPadding);
  // Too little room to fit anything: centre and zoom keep their values until a later layout has
  // space.
  if (!(inner.width() > 1 && inner.height() > 1)) return;
  // The bounds are still infinite when no drawable fix lies in the time span.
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
  // The tighter direction decides, so that both fit. An extent of 0.25 across 512 px gives 2048 px
  // per unit, and with 256 px tiles that is zoom log2(8) = 3.
  const double pixelsPerUnit = std::min(inner.width() / std::max(maxX - minX, minExtent),
                                        inner.height() / std::max(maxY - minY, minExtent));
  zoom_ = std::clamp(std::log2(pixelsPerUnit / mercator::kTilePx), kMinZoom, kMaxZoom);
}

void CTrackView::ProjectView() {
  projection_ = MapProjection(mapArea_, centre_, zoom_, wrapLng_);
  // False without a drawable fix, even though the projection itself may be valid and the world is
  // still drawn with it.
  haveProjection_ =
      projection_.IsValid() && std::any_of(fixes_.begin(), fixes_.end(), mapstyle::Drawable);
  // The highlight and the label font are set before the loop because the items lay themselves out
  // with them. The legend and the strip are not in the loop: they do not depend on the projection
  // and get their areas in Relayout.
  route_.SetHighlight(highlight_);
  // Each part works out its pixels once for this projection.
  labels_.SetFont(font());
  for (CMapItem* item :
       std::initializer_list<CMapItem*>{world_.get(), &tiles_, &route_, &stops_, &labels_,
                                        &cursorMark_, &playbackMark_, &scale_}) {
    item->Layout(projection_);
  }
  notes_.SetArea(mapArea_);
}

std::optional<std::size_t> CTrackView::NearestFix(QPointF p) const {
  if (!haveProjection_) return std::nullopt;
  // Asked only when the pointer moves: every fix, projected now.
  std::optional<std::size_t> best;
  // Squared pixels, which saves a square root for each fix. A fix exactly 8 px away still counts,
  // and of equally near ones the last wins, because the test below is <=.
  double bestDistance = kHoverPx * kHoverPx;
  // The same reach as a box in unit coordinates, 16 px on a side, so that distant fixes are
  // rejected before their pixels are worked out.
  const QRectF near(projection_.UnitAt(p - QPointF(kHoverPx, kHoverPx)),
                    QSizeF(2 * kHoverPx, 2 * kHoverPx) / projection_.PixelsPerUnit());
  for (std::size_t i = 0; i < fixes_.size(); ++i) {
    const TrackFix& fix = fixes_[i];
    if (!mapstyle::Drawable(fix)) continue;
    const QPointF unit = projection_.UnitOf(fix.lat, fix.lng);
    if (!near.contains(unit)) continue;
    const QPointF d = projection_.PixelOf(unit) - p;
    const double distance = d.x() * d.x() + d.y() * d.y();
    if (distance <= bestDistance) {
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
  // A speed that is not a finite number is shown as 0.0 km/h.
  return FormatSeconds(fix.time) + QStringLiteral(", ") +
         QString::number(std::isfinite(fix.speedKmh) ? fix.speedKmh : 0, 'f', 1) +
         QStringLiteral(" km/h");
}

void CTrackView::SetStripRange(std::optional<std::pair<std::int64_t, std::int64_t>> range) {
  strip_.SetRange(range);
  update();
}

void CTrackView::wheelEvent(QWheelEvent* event) {
  const QPointF at = event->position();
  // The strip is tested before the map; its wheel changes the time range and leaves the map's zoom
  // alone.
  if (strip_.Plot().contains(at) && event->angleDelta().y() != 0 && !fixes_.empty()) {
    // The strip's time axis: a notch halves or doubles the time shown,
    // keeping the time under the pointer where it is.
    const auto [first, last] = strip_.Range();
    // Turning the wheel forward shows less time: 120 gives a factor of 0.5, -120 gives 2.
    const double factor = std::exp2(-event->angleDelta().y() / 120.0);
    const double anchor = static_cast<double>(strip_.TimeAt(at.x()));
    // Both ends move toward or away from the anchor by the same factor. For a range of 0 to 1000
    // with the pointer at 250, a factor of 0.5 gives 125 to 625, and 250 is still a quarter of the
    // way along.
    const auto from = static_cast<std::int64_t>(std::llround(anchor - (anchor - first) * factor));
    const auto to = static_cast<std::int64_t>(std::llround(anchor + (last - anchor) * factor));
    SetStripRange(std::make_pair(from, to));
    event->accept();
    return;
  }
  if (!mapArea_.contains(at) || event->angleDelta().y() == 0) {
    // Left to the parent widget, which may scroll with it.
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
  if (strip_.Plot().contains(at) && !fixes_.empty()) {
    // A click marks a time, a drag brushes a range to show.
    brushFrom_ = brushTo_ = at.x();
  } else if (mapArea_.contains(at) && (event->modifiers() & Qt::ControlModifier)) {
    // Ctrl+click: the ends of a distance to measure; a third starts anew.
    if (measure_.size() == 2) measure_.clear();
    // Kept as a map position rather than a pixel, so the mark stays on its place when the map is
    // panned or zoomed.
    measure_.push_back(projection_.UnitAt(at));
    update();
  } else if (mapArea_.contains(at)) {
    // dragFrom_ advances with each move, while pressedAt_ stays at the press so that the release
    // can tell a click from a drag.
    dragFrom_ = pressedAt_ = at;
    setCursor(Qt::ClosedHandCursor);
  }
  event->accept();
}

void CTrackView::mouseMoveEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  if (dragFrom_) {
    const QPointF step = at - *dragFrom_;
    // Each event pans by the step since the last one. Moves to 10 and then 25 px from the press
    // pan by 10 and 15; without this line they would add up to 35.
    dragFrom_ = at;
    PanBy(step);
    return;
  }
  if (brushFrom_) {
    // The brush cannot leave the plot, even when the pointer does.
    brushTo_ = std::clamp(at.x(), strip_.Plot().left(), strip_.Plot().right());
    update();
    return;
  }
  pointer_ = mapArea_.contains(at) ? std::optional<QPointF>(projection_.UnitAt(at)) : std::nullopt;
  update();
  const QString text = FixTextAt(at);
  // The tooltip is touched just when its text changes, not on each pixel of movement over the same
  // fix.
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
  if (brushFrom_ && event->button() == Qt::LeftButton) {
    // Copied out because the brush is reset before the range or cursor is set, and the repaints
    // these ask for should no longer show it.
    const double from = *brushFrom_;
    const double to =
        std::clamp(event->position().x(), strip_.Plot().left(), strip_.Plot().right());
    brushFrom_.reset();
    brushTo_.reset();
    // Dragging right to left works as well, since the ends are sorted before they are turned into
    // times.
    if (std::abs(to - from) >= kBrushPx) {
      SetStripRange(
          std::make_pair(strip_.TimeAt(std::min(from, to)), strip_.TimeAt(std::max(from, to))));
    } else {
      // A click takes the time at the press, not at the release up to 5 px away. CursorMoved
      // carries this time, which may differ from that of the fix the cursor snaps to.
      const std::int64_t time = strip_.TimeAt(from);
      SetCursorTime(time);
      emit CursorMoved(time);
    }
  }
  if (dragFrom_ && event->button() == Qt::LeftButton) {
    // A click that did not drag the map, on a label: what it names.
    const QPointF moved = event->position() - *pressedAt_;
    if (std::abs(moved.x()) + std::abs(moved.y()) < 3) {
      // A negative id means no label was hit; 0 is a valid id.
      const int id = labels_.IdAt(event->position());
      if (id >= 0) emit LabelClicked(id);
    }
    dragFrom_.reset();
    pressedAt_.reset();
    unsetCursor();
  }
  QWidget::mouseReleaseEvent(event);
}

void CTrackView::mouseDoubleClickEvent(QMouseEvent* event) {
  // On the strip: the whole track's time again.
  if (event->button() == Qt::LeftButton && strip_.Plot().contains(event->position())) {
    // The first click of the pair has already gone through press and release, so the cursor has
    // moved to that time as well.
    SetStripRange(std::nullopt);
    event->accept();
    return;
  }
  // Qt's default handles this as another press, so a quick second press on the map can still start
  // a drag.
  QWidget::mouseDoubleClickEvent(event);
}

namespace {

// "22.30512 N, 114.17003 E" for a point of the unit square.
QString PositionText(QPointF unit) {
  const double lat = mercator::Lat(unit.y());
  // Brings a longitude from a shifted or panned view back to -180 to 180: 190 becomes -170 and
  // reads as 170 W.
  const double lng = std::remainder(mercator::Lng(unit.x()), 360.0);
  return QStringLiteral("%1\u00b0 %2, %3\u00b0 %4")
      .arg(std::abs(lat), 0, 'f', 5)
      .arg(lat < 0 ? QLatin1Char('S') : QLatin1Char('N'))
      .arg(std::abs(lng), 0, 'f', 5)
      .arg(lng < 0 ? QLatin1Char('W') : QLatin1Char('E'));
}

}  // namespace

QString CTrackView::PointerText() const { return pointer_ ? PositionText(*pointer_) : QString(); }

QString CTrackView::MeasureText() const {
  if (measure_.empty()) return QString();
  if (measure_.size() == 1) {
    return QStringLiteral("Measuring from ") + PositionText(measure_[0]) +
           QStringLiteral(" (Ctrl+click the other end)");
  }
  const double metres =
      mercator::GroundMetres(mercator::Lat(measure_[0].y()), mercator::Lng(measure_[0].x()),
                             mercator::Lat(measure_[1].y()), mercator::Lng(measure_[1].x()));
  // From 1000 m on, kilometres with two decimals: 11120 gives "11.12 km", 850 gives "850 m".
  return QStringLiteral("Distance ") +
         (metres >= 1000 ? QString::number(metres / 1000, 'f', 2) + QStringLiteral(" km")
                         : QString::number(metres, 'f', 0) + QStringLiteral(" m"));
}

void CTrackView::leaveEvent(QEvent* event) {
  pointer_.reset();
  update();
  // Forgotten so that coming back to the same fix counts as a change and shows the tooltip again.
  hoverText_.clear();
  QWidget::leaveEvent(event);
}

void CTrackView::keyPressEvent(QKeyEvent* event) {
  const QPointF pointer = mapFromGlobal(QCursor::pos()).toPointF();
  // Key events carry no mouse position, so the cursor is asked for it. Away from the map, zooming
  // is around its middle.
  const QPointF anchor = underMouse() && mapArea_.contains(pointer) ? pointer : mapArea_.center();
  const double step = std::min(mapArea_.width(), mapArea_.height()) / 4;
  switch (event->key()) {
    case Qt::Key_Plus:
    // On many keyboards plus is Shift and the equals key, so that key zooms in without Shift too.
    case Qt::Key_Equal:
      ZoomBy(1, anchor);
      break;
    case Qt::Key_Minus:
      ZoomBy(-1, anchor);
      break;
    case Qt::Key_Left:
      // The arrows move the view, so the content goes the other way: Left pushes the map to the
      // right.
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
    case Qt::Key_Escape:
      // With nothing to clear, Escape is passed on, so that a surrounding window can use it.
      if (measure_.empty()) {
        QWidget::keyPressEvent(event);
        return;
      }
      measure_.clear();
      update();
      break;
    default:
      QWidget::keyPressEvent(event);
      return;
  }
  event->accept();
}

// The suffix alone picks the format, in upper or lower case: ".SVG" gives SVG, and any other name
// is written as PNG. Both run the widget's own painting, so the file shows the current view with
// its markers and notes. error is written to on failure without a check and must not be null.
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
    // Ending the painter finishes the SVG, so the file can be judged only afterwards. A missing or
    // empty one counts as a failure too.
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
  painter.setPen(Frame());
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(mapArea_);
  if (!message_.isEmpty()) {
    painter.setPen(palette().windowText().color());
    painter.drawText(mapArea_, Qt::AlignCenter | Qt::TextWordWrap, message_);
  }
  // Without a track there is no row or strip under the map, and the message above stands in the
  // map's place.
  if (fixes_.empty()) return;
  // Scale bar on the left of the row under the map, legend on the right.
  scale_.Paint(painter);
  legend_.Paint(painter);
  strip_.Paint(painter);
  if (brushFrom_ && brushTo_) {
    const QRectF plot = strip_.Plot();
    const QRectF brush(QPointF(std::min(*brushFrom_, *brushTo_), plot.top()),
                       QPointF(std::max(*brushFrom_, *brushTo_), plot.bottom()));
    // Mostly transparent, so the speed curve stays readable under the brush.
    painter.fillRect(brush, QColor(0, 90, 230, 50));
  }
}

void CTrackView::PaintMap(QPainter& painter) const {
  painter.save();
  // Routes, tiles and labels can reach past the map's edge; the clip keeps them out of the strip
  // and the margins, and restore() lifts it again.
  painter.setClipRect(mapArea_);
  world_->Paint(painter);
  tiles_.Paint(painter);
  // The world and tiles need no track, but what lies on them does. The measured line below is
  // outside this test, so distances can be measured on a map without a track.
  if (haveProjection_) {
    route_.Paint(painter);
    stops_.Paint(painter);
    labels_.Paint(painter);
    cursorMark_.Paint(painter);
    playbackMark_.Paint(painter);
  }
  if (!measure_.empty()) {
    // The measured line, dashed, its ends ringed.
    painter.setPen(QPen(QColor(20, 20, 20), 2, Qt::DashLine));
    painter.setBrush(Qt::NoBrush);
    const QPointF a = projection_.PixelOf(measure_.front()),
                  b = projection_.PixelOf(measure_.back());
    // With one end marked, front and back are the same point, so just a ring is seen.
    painter.drawLine(a, b);
    painter.drawEllipse(a, 4, 4);
    painter.drawEllipse(b, 4, 4);
  }
  // Painting is const, so the lines are set on a copy. They are put together at each paint because
  // the pointer and the tiles' state change without a new layout.
  CNotesItem notes = notes_;
  notes.SetLines({TileNote(), OffMapNote(), PointerText(), MeasureText()});
  notes.Paint(painter);
  painter.restore();
}
