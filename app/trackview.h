// One device's track over a map: the built-in world (land, sea, borders),
// or tiles of a map file or tile server where they exist, in Web Mercator;
// the route coloured by speed (with a legend), broken where the fixes are
// further apart in time than the gap threshold, start and end marked, stops
// as circles that grow with their length, a scale bar, and a
// speed-over-time strip below. Wheel, + and - zoom around the pointer, a
// drag or the arrow keys pan, Home fits the track. Everything that depends
// on the size, zoom or position is worked out when they change; painting
// only draws what that left behind.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QPointer>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/maptiles.h"
#include "app/trackcsv.h"
#include "track/trackchecks.h"

class CWorldMap;
class QFontMetricsF;
class QPainter;

// A run of line pieces drawn in one colour (bucket: the speed class).
struct TrackStroke {
  QPolygonF points;
  int bucket = 0;
};

// A place where the vehicle stood, drawn as a circle.
struct MapStop {
  double lat = 0, lng = 0;
  std::int64_t durationSeconds = 0;
};

class CTrackView : public QWidget {
  Q_OBJECT

 public:
  // The legend runs from 0 to this speed; faster fixes take its last colour.
  static constexpr double kLegendMaxKmh = 120;
  static constexpr double kDefaultGapMinutes = kDefaultGapSeconds / 60.0;
  // Zoom levels as tiles number them: the world is 256 * 2^zoom pixels wide.
  static constexpr double kMinZoom = 0;
  static constexpr double kMaxZoom = 20;

  explicit CTrackView(QWidget* parent = nullptr);
  ~CTrackView() override;

  void SetTrack(std::vector<TrackFix> fixes);
  const std::vector<TrackFix>& Track() const { return fixes_; }
  // Consecutive fixes further apart than this are not joined.
  void SetGapMinutes(double minutes);
  double GapMinutes() const { return gapSeconds_ / 60; }

  // Tiles drawn over the world where the source has them; null: the world
  // alone. The view does not own the source.
  void SetTileSource(CTileSource* source);
  CTileSource* TileSource() const { return source_; }

  // The view: the unit-square point (Web Mercator) at the map's middle, and
  // the zoom. SetView stops the view from following the track's size.
  QPointF Centre() const { return centre_; }
  double Zoom() const { return zoom_; }
  void SetView(QPointF centre, double zoom);
  // Zooms by levels (1: twice as large) keeping the position under anchor
  // (widget coordinates) where it is.
  void ZoomBy(double levels, QPointF anchor);
  // Moves the map's content by pixels.
  void PanBy(QPointF pixels);
  // The whole track in view again, as after loading (Home).
  void FitTrack();
  bool FollowsTrack() const { return fitted_; }

  // Trips and stops: fixes from..to (their times) drawn highlighted, and the
  // view fitted to them; clear with ClearHighlight.
  void HighlightSpan(std::int64_t from, std::int64_t to);
  void ClearHighlight();
  std::optional<std::pair<std::int64_t, std::int64_t>> Highlight() const { return highlight_; }
  void SetStops(std::vector<MapStop> stops);
  const std::vector<MapStop>& Stops() const { return stops_; }
  // The circle's radius in pixels for a stop of this length.
  static double StopRadius(std::int64_t durationSeconds);

  // The cursor: the fix nearest this time marked on the map and the strip.
  void SetCursorTime(std::optional<std::int64_t> time);
  // The marked fix; null without a cursor.
  const TrackFix* CursorFix() const;
  // The fix nearest the pointer, within a few pixels of the route: its time
  // and speed ("2020-02-25 07:15:32, 65.5 km/h"); empty elsewhere.
  QString HoverText() const { return hoverText_; }
  // What the fix nearest widget point p is, as HoverText shows it.
  QString FixTextAt(QPointF p) const;

  // The colour of a speed on the line and in the legend.
  static QColor SpeedColour(double kmh);
  // Speeds are drawn in classes of this width; a class takes the colour of
  // its middle speed.
  static constexpr double kSpeedClassKmh = 2;
  static int SpeedClass(double kmh);
  static QColor ClassColour(int speedClass) { return SpeedColour(speedClass * kSpeedClassKmh); }
  static QColor StartColour() { return QColor(0, 200, 60); }
  static QColor EndColour() { return QColor(20, 20, 20); }
  static QColor LandColour() { return QColor(238, 234, 222); }
  static QColor SeaColour() { return QColor(170, 206, 228); }
  static QColor BorderColour() { return QColor(150, 130, 160); }
  static QColor HighlightColour() { return QColor(255, 0, 200); }
  static QColor StopColour() { return QColor(120, 40, 160); }
  static QColor CursorColour() { return QColor(230, 0, 0); }
  // The longest 1, 2 or 5 times a power of ten metres that is at most
  // maxMetres (never below 1 m).
  static double NiceScaleLength(double maxMetres);
  // The scale bar's text: "500 m", "2 km".
  static QString ScaleLabel(double metres);

  // As the last layout left them, in widget coordinates. Project gives
  // nothing for a position that is not drawn (out of range, or 0/0, which
  // receivers report when they have no fix) or before there is a map.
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
  // The bar's length on screen.
  double ScaleBarPixels() const;
  // Tiles drawn now (the rest of the map is the built-in world).
  int TilesDrawn() const { return static_cast<int>(tiles_.size()); }
  // What the map shows of tiles still loading or failed in the view
  // ("Loading 6 tiles...", "3 of the tiles in view failed (HTTP 503)");
  // empty when every tile is there or the source has none.
  QString TileNote() const;
  // Fixes too far north or south for the map, said on it ("3 fixes beyond
  // 85.05 degrees north or south are off the map"); empty when none are.
  QString OffMapNote() const;
  // Why the built-in world is missing; empty while it is drawn.
  const QString& WorldError() const { return worldError_; }

  // Writes the view as it is now: PNG (by the view's size in pixels) or,
  // for a name ending in .svg, SVG. False with *error set when it fails.
  bool SavePicture(const QString& path, QString* error);

  QSize sizeHint() const override { return QSize(640, 480); }
  QSize minimumSizeHint() const override { return QSize(240, 200); }

 signals:
  // The zoom or the centre changed.
  void ViewChanged();
  // The speed strip was clicked: the cursor moved to this time.
  void CursorMoved(std::int64_t time);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void Relayout();
  void LayOutAreas(const QRectF& all);
  void FitTo(std::int64_t from, std::int64_t to);
  void ProjectView();
  void ProjectTiles();
  void LayOutSpeedStrip();
  void PaintMap(QPainter& painter) const;
  void PaintRoute(QPainter& painter) const;
  void PaintRouteLayer(QPainter& painter) const;
  void PaintScaleBar(QPainter& painter, const QFontMetricsF& metrics, const QColor& text) const;
  void PaintLegend(QPainter& painter, const QFontMetricsF& metrics, const QColor& text) const;
  void PaintSpeedStrip(QPainter& painter, const QFontMetricsF& metrics, const QColor& text) const;
  bool Drawable(const TrackFix& fix) const;
  double WrappedLng(double lng) const;
  double PixelsPerUnit() const;
  QPointF Unproject(QPointF widget) const;
  std::optional<std::size_t> NearestFix(QPointF p) const;
  QPointF StripPoint(const TrackFix& fix) const;

  std::vector<TrackFix> fixes_;
  double gapSeconds_ = kDefaultGapMinutes * 60;
  const CWorldMap* world_ = nullptr;
  QString worldError_;
  QPointer<CTileSource> source_;

  // The view.
  QPointF centre_{0.5, 0.5};
  double zoom_ = 1;
  bool fitted_ = true;  // follows the track (or the highlighted span)
  std::optional<std::pair<std::int64_t, std::int64_t>> highlight_;
  std::vector<MapStop> stops_;
  std::optional<std::size_t> cursor_;
  std::optional<QPointF> dragFrom_;
  QString hoverText_;

  // Layout, made by Relayout and ProjectView.
  QRectF mapArea_, infoArea_, stripArea_, stripPlot_;
  bool haveProjection_ = false;
  bool wrapLng_ = false;  // the track crosses 180 degrees: west longitudes shifted by 360
  QPainterPath land_, borders_;
  struct PlacedTile {
    QRectF rect;
    QImage image;
  };
  std::vector<PlacedTile> tiles_;
  int tilesLoading_ = 0, tilesFailed_ = 0;
  std::vector<TrackStroke> strokes_;
  std::vector<std::pair<QPointF, int>> dots_;  // pieces of a single fix
  std::vector<QPolygonF> highlightLines_;
  std::vector<QPointF> projected_;  // per fix; NaN where not drawn
  std::vector<std::pair<QPointF, double>> stopMarks_;
  std::optional<QPointF> start_, end_;
  int pieces_ = 0;
  int offMap_ = 0;
  double scaleMetres_ = 0;
  std::vector<TrackStroke> stripStrokes_;
  std::vector<std::pair<QPointF, int>> stripDots_;
  double stripMaxKmh_ = 0;
  std::int64_t firstTime_ = 0, lastTime_ = 0;
  QString firstTimeText_, lastTimeText_;
  QString message_;  // shown instead of a route
  // The route, stops and markers as last drawn, reused until ProjectView.
  mutable QImage routeLayer_;
  mutable bool routeLayerValid_ = false;
  mutable QImage stripLayer_;
  mutable bool stripLayerValid_ = false;
};
