// A picture of one device's track, drawn with QPainter and no map tiles:
// positions projected so that distances look right at the track's latitude,
// the line coloured by speed (with a legend), broken where the fixes are
// further apart in time than the gap threshold, start and end marked, a scale
// bar, and a speed-over-time strip below. Everything that depends on the
// widget's size is worked out when the size or the track changes; painting
// only draws what that left behind.
#pragma once

#include <QColor>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "app/trackcsv.h"

class QFontMetricsF;
class QPainter;

// A run of line pieces drawn in one colour (bucket: the speed class).
struct TrackStroke {
  QPolygonF points;
  int bucket = 0;
};

class CTrackView : public QWidget {
  Q_OBJECT

 public:
  // The legend runs from 0 to this speed; faster fixes take its last colour.
  static constexpr double kLegendMaxKmh = 120;
  static constexpr double kDefaultGapMinutes = 10;

  explicit CTrackView(QWidget* parent = nullptr);

  void SetTrack(std::vector<TrackFix> fixes);
  const std::vector<TrackFix>& Track() const { return fixes_; }
  // Consecutive fixes further apart than this are not joined.
  void SetGapMinutes(double minutes);
  double GapMinutes() const { return gapSeconds_ / 60; }

  // The colour of a speed on the line and in the legend.
  static QColor SpeedColour(double kmh);
  // Speeds are drawn in classes of this width; a class takes the colour of
  // its middle speed.
  static constexpr double kSpeedClassKmh = 2;
  static int SpeedClass(double kmh);
  static QColor ClassColour(int speedClass) { return SpeedColour(speedClass * kSpeedClassKmh); }
  static QColor StartColour() { return QColor(0, 200, 60); }
  static QColor EndColour() { return QColor(20, 20, 20); }
  // The longest 1, 2 or 5 times a power of ten metres that is at most
  // maxMetres (never below 1 m).
  static double NiceScaleLength(double maxMetres);
  // The scale bar's text: "500 m", "2 km".
  static QString ScaleLabel(double metres);

  // As the last layout left them, in widget coordinates. Project gives
  // nothing for a position that is not drawn (out of range, or 0/0, which
  // receivers report when they have no fix) or before there is a track.
  std::optional<QPointF> Project(double lat, double lng) const;
  QRectF MapArea() const { return mapArea_; }
  QRectF SpeedStripArea() const { return stripArea_; }
  // The strip's plot: time from the first to the last fix left to right,
  // speed from 0 up.
  QRectF SpeedStripPlot() const { return stripPlot_; }
  // Separately drawn pieces of the route (a gap or an undrawable position
  // starts a new one).
  int PieceCount() const { return pieces_; }
  double ScaleBarMetres() const { return scaleMetres_; }

  QSize sizeHint() const override { return QSize(640, 480); }
  QSize minimumSizeHint() const override { return QSize(240, 200); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void Relayout();
  void LayOutAreas(const QRectF& all);
  void ProjectRoute();
  void LayOutSpeedStrip();
  void PaintRoute(QPainter& painter) const;
  void PaintGrid(QPainter& painter) const;
  void PaintScaleBar(QPainter& painter, const QFontMetricsF& metrics, const QColor& text) const;
  void PaintLegend(QPainter& painter, const QFontMetricsF& metrics, const QColor& text) const;
  void PaintSpeedStrip(QPainter& painter, const QFontMetricsF& metrics, const QColor& text) const;
  bool Drawable(const TrackFix& fix) const;
  double WrappedLng(double lng) const;

  std::vector<TrackFix> fixes_;
  double gapSeconds_ = kDefaultGapMinutes * 60;

  // Layout, made by Relayout.
  QRectF mapArea_, infoArea_, stripArea_, stripPlot_;
  bool haveProjection_ = false;
  bool wrapLng_ = false;  // the track crosses 180 degrees: west longitudes shifted by 360
  double lat0_ = 0, lng0_ = 0;
  double metresPerDegLng_ = 0, metresPerDegLat_ = 0;
  double pxPerMetre_ = 0;
  QPointF centre_;
  std::vector<TrackStroke> strokes_;
  std::vector<std::pair<QPointF, int>> dots_;  // pieces of a single fix
  std::optional<QPointF> start_, end_;
  int pieces_ = 0;
  double scaleMetres_ = 0;
  std::vector<TrackStroke> stripStrokes_;
  std::vector<std::pair<QPointF, int>> stripDots_;
  double stripMaxKmh_ = 0;
  QString firstTime_, lastTime_;
  QString message_;  // shown instead of a route
};
