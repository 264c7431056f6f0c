#include "app/trackview.h"

#include <QDateTime>
#include <QEvent>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Metres per degree of latitude on a sphere of the Earth's mean radius.
constexpr double kMetresPerDegree = 6371008.8 * kPi / 180;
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

// The strokes in their colours, then the single-fix pieces as dots.
void DrawStrokes(QPainter& painter, const std::vector<TrackStroke>& strokes,
                 const std::vector<std::pair<QPointF, int>>& dots, double width) {
  for (const TrackStroke& stroke : strokes) {
    painter.setPen(QPen(CTrackView::ClassColour(stroke.bucket), width, Qt::SolidLine, Qt::RoundCap,
                        Qt::RoundJoin));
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

}  // namespace

CTrackView::CTrackView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAccessibleName(QStringLiteral("Track picture"));
  Relayout();
}

void CTrackView::SetTrack(std::vector<TrackFix> fixes) {
  fixes_ = std::move(fixes);
  Relayout();
  update();
}

void CTrackView::SetGapMinutes(double minutes) {
  gapSeconds_ = std::max(0.0, minutes) * 60;
  Relayout();
  update();
}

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
  return std::abs(fix.lat) <= 90 && std::abs(fix.lng) <= 180 && !(fix.lat == 0 && fix.lng == 0);
}

double CTrackView::WrappedLng(double lng) const { return wrapLng_ && lng < 0 ? lng + 360 : lng; }

std::optional<QPointF> CTrackView::Project(double lat, double lng) const {
  const TrackFix probe{0, 0, lat, lng, 0, 0, 0, 0};
  if (!haveProjection_ || !Drawable(probe)) return std::nullopt;
  const double x = (WrappedLng(lng) - lng0_) * metresPerDegLng_ * pxPerMetre_;
  const double y = (lat - lat0_) * metresPerDegLat_ * pxPerMetre_;
  return QPointF(centre_.x() + x, centre_.y() - y);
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
  strokes_.clear();
  dots_.clear();
  stripStrokes_.clear();
  stripDots_.clear();
  start_.reset();
  end_.reset();
  haveProjection_ = false;
  pieces_ = 0;
  scaleMetres_ = 0;
  message_.clear();

  const QRectF all = QRectF(rect()).adjusted(kMargin, kMargin, -kMargin, -kMargin);
  if (fixes_.empty()) {
    message_ = QStringLiteral("No fixes to draw");
    mapArea_ = all;
    infoArea_ = stripArea_ = stripPlot_ = QRectF();
    return;
  }
  LayOutAreas(all);
  ProjectRoute();
  LayOutSpeedStrip();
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

void CTrackView::ProjectRoute() {
  // The box around every drawable position; across 180 degrees of longitude
  // the box that shifts the western half by 360 is the narrower one.
  double minLat = std::numeric_limits<double>::infinity(), maxLat = -minLat;
  double minLng = minLat, maxLng = -minLat, minShifted = minLat, maxShifted = -minLat;
  const TrackFix* first = nullptr;
  const TrackFix* last = nullptr;
  for (const TrackFix& fix : fixes_) {
    if (!Drawable(fix)) continue;
    if (first == nullptr) first = &fix;
    last = &fix;
    minLat = std::min(minLat, fix.lat);
    maxLat = std::max(maxLat, fix.lat);
    minLng = std::min(minLng, fix.lng);
    maxLng = std::max(maxLng, fix.lng);
    const double shifted = fix.lng < 0 ? fix.lng + 360 : fix.lng;
    minShifted = std::min(minShifted, shifted);
    maxShifted = std::max(maxShifted, shifted);
  }
  const QRectF inner = mapArea_.adjusted(kMapPadding, kMapPadding, -kMapPadding, -kMapPadding);
  if (first == nullptr) {
    message_ = QStringLiteral("No position in this track can be drawn");
    return;
  }
  if (!(inner.width() > 1 && inner.height() > 1)) return;
  wrapLng_ = maxShifted - minShifted < maxLng - minLng;
  if (wrapLng_) {
    minLng = minShifted;
    maxLng = maxShifted;
  }
  lat0_ = (minLat + maxLat) / 2;
  lng0_ = (minLng + maxLng) / 2;
  metresPerDegLat_ = kMetresPerDegree;
  metresPerDegLng_ = kMetresPerDegree * std::cos(lat0_ * kPi / 180);
  const double widthMetres = std::max((maxLng - minLng) * metresPerDegLng_, kMinExtentMetres);
  const double heightMetres = std::max((maxLat - minLat) * metresPerDegLat_, kMinExtentMetres);
  pxPerMetre_ = std::min(inner.width() / widthMetres, inner.height() / heightMetres);
  centre_ = inner.center();
  haveProjection_ = true;

  pieces_ = BuildStrokes(
      fixes_, gapSeconds_, [this](const TrackFix& fix) { return *Project(fix.lat, fix.lng); },
      [this](const TrackFix& fix) { return Drawable(fix); }, &strokes_, &dots_);
  start_ = Project(first->lat, first->lng);
  end_ = Project(last->lat, last->lng);
  scaleMetres_ = NiceScaleLength(inner.width() / 4 / pxPerMetre_);
}

void CTrackView::LayOutSpeedStrip() {
  std::int64_t firstTime = fixes_.front().time, lastTime = firstTime;
  double fastest = 0;
  for (const TrackFix& fix : fixes_) {
    firstTime = std::min(firstTime, fix.time);
    lastTime = std::max(lastTime, fix.time);
    if (std::isfinite(fix.speedKmh)) fastest = std::max(fastest, fix.speedKmh);
  }
  // Some room above the fastest fix, so its line stays clear of the frame.
  stripMaxKmh_ = (std::floor(fastest / 10) + 1) * 10;
  firstTime_ = FormatTime(firstTime);
  lastTime_ = FormatTime(lastTime);
  if (!(stripPlot_.width() > 1 && stripPlot_.height() > 1)) return;
  const double span = static_cast<double>(lastTime - firstTime);
  const QRectF plot = stripPlot_;
  const double top = stripMaxKmh_;
  BuildStrokes(
      fixes_, gapSeconds_,
      [plot, span, firstTime, top](const TrackFix& fix) {
        const double x =
            span > 0 ? plot.left() + plot.width() * static_cast<double>(fix.time - firstTime) / span
                     : plot.center().x();
        const double speed = std::clamp(std::isfinite(fix.speedKmh) ? fix.speedKmh : 0, 0.0, top);
        return QPointF(x, plot.bottom() - plot.height() * speed / top);
      },
      [](const TrackFix&) { return true; }, &stripStrokes_, &stripDots_);
}

void CTrackView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(mapArea_, Paper());
  painter.setPen(Frame());
  painter.drawRect(mapArea_);
  if (haveProjection_) PaintRoute(painter);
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

void CTrackView::PaintRoute(QPainter& painter) const {
  PaintGrid(painter);
  DrawStrokes(painter, strokes_, dots_, 3);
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

void CTrackView::PaintGrid(QPainter& painter) const {
  // A faint grid at the scale bar's spacing helps to judge distances.
  const double spacing = scaleMetres_ * pxPerMetre_;
  if (spacing < 12) return;
  painter.save();
  painter.setClipRect(mapArea_);
  painter.setRenderHint(QPainter::Antialiasing, false);
  painter.setPen(GridColour());
  const double x0 = centre_.x() - std::ceil((centre_.x() - mapArea_.left()) / spacing) * spacing;
  for (double x = x0; x <= mapArea_.right(); x += spacing) {
    painter.drawLine(QPointF(x, mapArea_.top()), QPointF(x, mapArea_.bottom()));
  }
  const double y0 = centre_.y() - std::ceil((centre_.y() - mapArea_.top()) / spacing) * spacing;
  for (double y = y0; y <= mapArea_.bottom(); y += spacing) {
    painter.drawLine(QPointF(mapArea_.left(), y), QPointF(mapArea_.right(), y));
  }
  painter.restore();
}

void CTrackView::PaintScaleBar(QPainter& painter, const QFontMetricsF& metrics,
                               const QColor& text) const {
  const double length = scaleMetres_ * pxPerMetre_;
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
  DrawStrokes(painter, stripStrokes_, stripDots_, 2);
  painter.setPen(text);
  const QString top = QString::number(stripMaxKmh_) + QStringLiteral(" km/h");
  painter.drawText(QPointF(stripPlot_.left() - metrics.horizontalAdvance(top) - 4,
                           stripPlot_.top() + metrics.ascent() / 2),
                   top);
  painter.drawText(QPointF(stripPlot_.left() - metrics.horizontalAdvance(QStringLiteral("0")) - 4,
                           stripPlot_.bottom() + metrics.ascent() / 2 - 1),
                   QStringLiteral("0"));
  const double timeBaseline = stripPlot_.bottom() + 2 + metrics.ascent();
  painter.drawText(QPointF(stripPlot_.left(), timeBaseline), firstTime_);
  painter.drawText(QPointF(stripPlot_.right() - metrics.horizontalAdvance(lastTime_), timeBaseline),
                   lastTime_);
}
