// One device's track over a map, composed of the items of mapitems.h: the
// built-in world, tiles of a map file or tile server where they exist, the
// route coloured by speed (broken where the fixes are further apart in
// time than the gap threshold), stops, the cursor, the scale bar, the
// legend and a speed-over-time strip below. The view owns the state
// (track, centre, zoom, highlight, cursor), makes one projection per
// layout and hands it to the items; painting only draws what they left.
// Wheel, + and - zoom around the pointer, a drag or the arrow keys pan,
// Home fits the track.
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
#include <memory>
#include <optional>
#include <vector>

#include "app/mapitems.h"
#include "app/mapprojection.h"
#include "app/maptiles.h"
#include "app/trackcsv.h"
#include "track/trackchecks.h"

class CWorldMap;
class QFontMetricsF;
class QPainter;

class CTrackView : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kLegendMaxKmh = mapstyle::kLegendMaxKmh;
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
  CTileSource* TileSource() const { return tiles_.Source(); }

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
  const std::vector<MapStop>& Stops() const { return stops_.Stops(); }
  // Labels beside trips and stops; a click on one (or on its position)
  // says LabelClicked with its id.
  void SetLabels(std::vector<MapLabel> labels);
  const CLabelsItem& Labels() const { return labels_; }
  // The circle's radius in pixels for a stop of this length.
  static double StopRadius(std::int64_t durationSeconds) {
    return CStopsItem::Radius(durationSeconds);
  }

  // The cursor: the fix nearest this time marked on the map and the strip.
  void SetCursorTime(std::optional<std::int64_t> time);
  // The vehicle in playback, at this position (lat, lng) at this time: its
  // marker on the map and the strip's cursor; with follow, the map moves
  // by whole pixels to keep it in the middle half. Null: no playback.
  void SetPlayback(std::optional<std::int64_t> time, QPointF latLng, bool follow);
  std::optional<QPointF> PlaybackPixel() const { return playbackMark_.Pixel(); }
  // Where the speed strip's cursor line stands.
  std::optional<std::int64_t> StripCursorTime() const { return strip_.Cursor(); }
  // The marked fix; null without a cursor.
  const TrackFix* CursorFix() const;
  // The fix nearest the pointer, within a few pixels of the route: its time
  // and speed ("2020-02-25 07:15:32, 65.5 km/h"); empty elsewhere.
  QString HoverText() const { return hoverText_; }
  // The position under the pointer ("22.30512° N, 114.17003° E"), empty
  // off the map; and the distance between the two points Ctrl+clicks
  // marked ("Distance 11.12 km"; Escape clears them). Both are shown on
  // the map.
  QString PointerText() const;
  QString MeasureText() const;
  // What the fix nearest widget point p is, as HoverText shows it.
  QString FixTextAt(QPointF p) const;

  // The colour of a speed on the line and in the legend.
  static QColor SpeedColour(double kmh) { return mapstyle::SpeedColour(kmh); }
  static constexpr double kSpeedClassKmh = mapstyle::kSpeedClassKmh;
  static int SpeedClass(double kmh) { return mapstyle::SpeedClass(kmh); }
  static QColor ClassColour(int speedClass) { return mapstyle::ClassColour(speedClass); }
  static QColor StartColour() { return mapstyle::StartColour(); }
  static QColor EndColour() { return mapstyle::EndColour(); }
  static QColor LandColour() { return mapstyle::LandColour(); }
  static QColor SeaColour() { return mapstyle::SeaColour(); }
  static QColor BorderColour() { return mapstyle::BorderColour(); }
  static QColor HighlightColour() { return mapstyle::HighlightColour(); }
  static QColor StopColour() { return mapstyle::StopColour(); }
  static QColor CursorColour() { return mapstyle::CursorColour(); }
  // The longest 1, 2 or 5 times a power of ten metres that is at most
  // maxMetres (never below 1 m).
  static double NiceScaleLength(double maxMetres) { return CScaleBarItem::NiceLength(maxMetres); }
  // The scale bar's text: "500 m", "2 km".
  static QString ScaleLabel(double metres) { return CScaleBarItem::Label(metres); }

  // As the last layout left them, in widget coordinates. Project gives
  // nothing for a position that is not drawn (out of range, or 0/0, which
  // receivers report when they have no fix) or before there is a map.
  std::optional<QPointF> Project(double lat, double lng) const;
  QRectF MapArea() const { return mapArea_; }
  QRectF SpeedStripArea() const { return stripArea_; }
  // The strip's plot: time from the first to the last fix left to right,
  // speed from 0 up.
  QRectF SpeedStripPlot() const { return strip_.Plot(); }
  // The times the strip shows: the whole track, or what the wheel zoomed
  // or a drag brushed it to (a double click shows the whole track again).
  void SetStripRange(std::optional<std::pair<std::int64_t, std::int64_t>> range);
  std::pair<std::int64_t, std::int64_t> StripRange() const { return strip_.Range(); }
  // Separately drawn pieces of the route (a gap or an undrawable position
  // starts a new one).
  int PieceCount() const { return route_.PieceCount(); }
  // Points of the route drawn now: after simplifying for the zoom and
  // leaving out what is out of view.
  std::size_t RoutePointsDrawn() const { return route_.PointsDrawn(); }
  double ScaleBarMetres() const { return scale_.Metres(); }
  // The bar's length on screen.
  double ScaleBarPixels() const { return scale_.Pixels(); }
  // Tiles drawn now (the rest of the map is the built-in world).
  int TilesDrawn() const { return tiles_.Drawn(); }
  // The projection of the last layout.
  const MapProjection& Projection() const { return projection_; }
  // What the map shows of tiles still loading or failed in the view
  // ("Loading 6 tiles...", "3 of the tiles in view failed (HTTP 503)");
  // empty when every tile is there or the source has none.
  QString TileNote() const { return tiles_.Note(); }
  // Fixes too far north or south for the map, said on it ("3 fixes beyond
  // 85.05 degrees north or south are off the map"); empty when none are.
  QString OffMapNote() const;
  // How fine the built-in world is drawn now.
  WorldDetail WorldDrawn() const { return world_->Drawn(); }
  // Why the built-in world is missing; empty while it is drawn.
  const QString& WorldError() const { return worldError_; }

  // Writes the view as it is now: PNG (by the view's size in pixels) or,
  // for a name ending in .svg, SVG. False with *error set when it fails.
  bool SavePicture(const QString& path, QString* error);

  QSize sizeHint() const override { return QSize(640, 480); }
  QSize minimumSizeHint() const override { return QSize(240, 200); }

 signals:
  // SetTrack gave the view another track.
  void TrackSet();
  // The zoom or the centre changed.
  void ViewChanged();
  // A label (or the position it is beside) was clicked.
  void LabelClicked(int id);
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
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void Relayout();
  void LayOutAreas(const QRectF& all);
  void FitTo(std::int64_t from, std::int64_t to);
  void ProjectView();
  void PaintMap(QPainter& painter) const;
  QPointF Unproject(QPointF widget) const;
  std::optional<std::size_t> NearestFix(QPointF p) const;

  std::vector<TrackFix> fixes_;
  double gapSeconds_ = kDefaultGapMinutes * 60;
  QString worldError_;

  // The view.
  QPointF centre_{0.5, 0.5};
  double zoom_ = 1;
  bool fitted_ = true;  // follows the track (or the highlighted span)
  std::optional<std::pair<std::int64_t, std::int64_t>> highlight_;
  std::optional<std::size_t> cursor_;
  std::optional<QPointF> dragFrom_, pressedAt_;
  std::optional<double> brushFrom_, brushTo_;  // a drag on the speed strip
  std::optional<QPointF> pointer_;             // unit square
  std::vector<QPointF> measure_;               // unit square, at most two
  QString hoverText_;

  // Layout, made by Relayout and ProjectView.
  QRectF mapArea_, infoArea_, stripArea_;
  MapProjection projection_;
  bool haveProjection_ = false;
  bool wrapLng_ = false;  // the track crosses 180 degrees: west longitudes shifted by 360
  int offMap_ = 0;
  QString message_;  // shown instead of a route

  // The parts, drawn in this order.
  std::unique_ptr<CWorldItem> world_;
  CTileItem tiles_;
  CRouteItem route_;
  CStopsItem stops_;
  CLabelsItem labels_;
  CMarkerItem cursorMark_{mapstyle::CursorColour()};
  CMarkerItem playbackMark_{mapstyle::PlaybackColour()};
  CNotesItem notes_;
  CScaleBarItem scale_;
  CLegendItem legend_;
  CSpeedStripItem strip_;
};
