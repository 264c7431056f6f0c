// The parts the track map is drawn from. Each item draws one thing: Layout
// works out its pixels from the projection once per layout (or, for the
// items beside the map, from their area), and Paint only draws what that
// left. No item knows another; the view composes them.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QPointer>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "app/mapprojection.h"
#include "app/maptiles.h"
#include "app/trackcsv.h"
#include "app/worldmap.h"

class QPainter;

namespace mapstyle {

// The legend runs from 0 to this speed; faster fixes take its last colour.
constexpr double kLegendMaxKmh = 120;
// Speeds are drawn in classes of this width; a class takes the colour of
// its middle speed.
constexpr double kSpeedClassKmh = 2;
QColor SpeedColour(double kmh);
int SpeedClass(double kmh);
inline QColor ClassColour(int speedClass) { return SpeedColour(speedClass * kSpeedClassKmh); }
inline QColor StartColour() { return QColor(0, 200, 60); }
inline QColor EndColour() { return QColor(20, 20, 20); }
inline QColor LandColour() { return QColor(238, 234, 222); }
inline QColor SeaColour() { return QColor(170, 206, 228); }
inline QColor BorderColour() { return QColor(150, 130, 160); }
inline QColor HighlightColour() { return QColor(255, 0, 200); }
inline QColor StopColour() { return QColor(120, 40, 160); }
inline QColor CursorColour() { return QColor(230, 0, 0); }
inline QColor PlaybackColour() { return QColor(0, 90, 230); }
// Positions the map can show: in range, within Web Mercator's 85.05
// degrees (beyond, a fix would be drawn on the map's edge), and not 0/0,
// which receivers report when they have no fix.
bool Drawable(const TrackFix& fix);

}  // namespace mapstyle

// A run of line pieces drawn in one colour (bucket: the speed class).
struct TrackStroke {
  QPolygonF points;
  int bucket = 0;
  QRectF box;  // of the points
};

class CMapItem {
 public:
  virtual ~CMapItem() = default;
  virtual void Layout(const MapProjection& projection) = 0;
  virtual void Paint(QPainter& painter) const = 0;
};

// The built-in world: sea, land and borders (paper without a world), as
// fine as the zoom needs once that detail is decoded, the 1:50m world
// (world) until then.
class CWorldItem : public CMapItem {
 public:
  explicit CWorldItem(const CWorldMap* world) : world_(world) {}
  void Layout(const MapProjection& projection) override;
  void Paint(QPainter& painter) const override;
  WorldDetail Drawn() const { return drawn_; }

 private:
  const CWorldMap* world_;
  WorldDetail drawn_ = WorldDetail::k50m;
  QRectF area_;
  QPainterPath land_, borders_;
};

// Tiles of a source over the world, with the source's attribution; past
// the source's deepest level, its deepest tiles drawn larger.
class CTileItem : public CMapItem {
 public:
  void SetSource(CTileSource* source) { source_ = source; }
  CTileSource* Source() const { return source_; }
  void Layout(const MapProjection& projection) override;
  void Paint(QPainter& painter) const override;
  int Drawn() const { return static_cast<int>(tiles_.size()); }
  std::vector<QRectF> TileRects() const {
    std::vector<QRectF> rects;
    for (const PlacedTile& tile : tiles_) rects.push_back(tile.rect);
    return rects;
  }
  // "Loading 6 tiles...", "3 of the tiles in view failed (HTTP 503)".
  QString Note() const;

 private:
  struct PlacedTile {
    QRectF rect;
    QImage image;
  };
  QPointer<CTileSource> source_;
  QRectF area_;
  std::vector<PlacedTile> tiles_;
  int loading_ = 0, failed_ = 0;
};

// The route coloured by speed, broken at gaps and undrawable positions,
// the highlighted span over it, start and end marked. Drawn from a copy
// simplified for the zoom (at most a pixel off, gaps and stop ends kept),
// so that a year of fixes pans as fast as a day.
class CRouteItem : public CMapItem {
 public:
  // fixes outlive the item's use of them (the view owns them).
  void SetTrack(const std::vector<TrackFix>* fixes, double gapSeconds);
  void SetHighlight(std::optional<std::pair<std::int64_t, std::int64_t>> span) {
    if (span != span_) layerValid_ = false;
    span_ = span;
  }
  void Layout(const MapProjection& projection) override;
  void Paint(QPainter& painter) const override;
  int PieceCount() const { return pieces_; }
  std::optional<QPointF> StartPixel() const { return start_; }
  std::optional<QPointF> EndPixel() const { return end_; }
  // Points drawn of the route now (after simplifying and leaving out what
  // is out of view).
  std::size_t PointsDrawn() const { return pointsDrawn_; }
  // The fixes a level's drawing keeps, piece by piece.
  const std::vector<std::vector<std::uint32_t>>& Kept(int level);
  static int LevelOf(double zoom);

 private:
  void BuildStrokes(const MapProjection& projection);
  void ShiftLayer() const;
  void PaintLayer(QPainter& painter, const QRectF& only) const;
  void PaintDense(QPainter& painter, const QRectF& reach) const;

  const std::vector<TrackFix>* fixes_ = nullptr;
  double gapSeconds_ = 600;
  bool wrap_ = false;  // the kept points were chosen with west longitudes shifted
  std::optional<std::pair<std::int64_t, std::int64_t>> span_;
  std::vector<std::vector<std::uint32_t>> pieces0_;  // every drawable fix, by piece
  std::vector<QPointF> units_;                       // every fix in the unit square
  std::map<int, std::vector<std::vector<std::uint32_t>>> kept_;
  QRectF area_;
  std::vector<TrackStroke> strokes_;
  std::vector<std::pair<QPointF, int>> dots_;
  std::vector<QPolygonF> highlight_;
  std::optional<QPointF> start_, end_;
  int pieces_ = 0;
  std::size_t pointsDrawn_ = 0;
  // Drawn once per layout, reused by repaints (tiles arriving, a cursor).
  MapProjection last_;
  mutable QPoint shift_;  // the pan since the picture was drawn, in pixels
  QPoint strokeShift_;    // the pan since the strokes were laid out
  mutable QImage layer_;
  mutable bool layerValid_ = false;
};

// A place where the vehicle stood, drawn as a circle.
struct MapStop {
  double lat = 0, lng = 0;
  std::int64_t durationSeconds = 0;
};

class CStopsItem : public CMapItem {
 public:
  void SetStops(std::vector<MapStop> stops) { stops_ = std::move(stops); }
  const std::vector<MapStop>& Stops() const { return stops_; }
  void Layout(const MapProjection& projection) override;
  void Paint(QPainter& painter) const override;
  // The circle's radius in pixels for a stop of this length.
  static double Radius(std::int64_t durationSeconds);
  const std::vector<std::pair<QPointF, double>>& Marks() const { return marks_; }

 private:
  std::vector<MapStop> stops_;
  std::vector<std::pair<QPointF, double>> marks_;
};

// A text beside a position: a trip's number, a stop's length.
struct MapLabel {
  double lat = 0, lng = 0;
  QString text;
  int id = -1;  // what a click on it names
};

// Labels in boxes beside their positions; one that would overlap a label
// placed before it is left out, so none cover each other.
class CLabelsItem : public CMapItem {
 public:
  void SetLabels(std::vector<MapLabel> labels) { labels_ = std::move(labels); }
  void SetFont(const QFont& font) { font_ = font; }
  void Layout(const MapProjection& projection) override;
  void Paint(QPainter& painter) const override;
  // The id of the label whose box, or whose position within a few pixels,
  // holds the pixel; -1 when none does.
  int IdAt(QPointF pixel) const;
  struct Placed {
    QRectF box;
    QPointF anchor;
    std::size_t label;
  };
  const std::vector<Placed>& PlacedLabels() const { return placed_; }

 private:
  std::vector<MapLabel> labels_;
  QFont font_;
  std::vector<Placed> placed_;
};

// One position marked with a ring: the cursor, the vehicle in playback.
class CMarkerItem : public CMapItem {
 public:
  explicit CMarkerItem(QColor colour) : colour_(colour) {}
  void SetPosition(std::optional<QPointF> latLng) { position_ = latLng; }
  void Layout(const MapProjection& projection) override;
  void Paint(QPainter& painter) const override;
  std::optional<QPointF> Pixel() const { return pixel_; }

 private:
  QColor colour_;
  std::optional<QPointF> position_;  // lat, lng
  std::optional<QPointF> pixel_;
  QRectF area_;
};

// The scale bar: 1, 2 or 5 times a power of ten metres, at most a quarter
// of the map's width, drawn at the top left of its own area.
class CScaleBarItem : public CMapItem {
 public:
  void SetArea(const QRectF& area, const QColor& text) {
    area_ = area;
    text_ = text;
  }
  void Layout(const MapProjection& projection) override;
  void Paint(QPainter& painter) const override;
  double Metres() const { return metres_; }
  double Pixels() const { return pixels_; }
  static double NiceLength(double maxMetres);
  static QString Label(double metres);

 private:
  QRectF area_;
  QColor text_;
  double metres_ = 0, pixels_ = 0;
};

// The speed colours' legend, at the right of its area.
class CLegendItem {
 public:
  void SetArea(const QRectF& area, const QColor& text) {
    area_ = area;
    text_ = text;
  }
  void Paint(QPainter& painter) const;

 private:
  QRectF area_;
  QColor text_;
};

// Notes on the map's top left, one a line.
class CNotesItem {
 public:
  void SetArea(const QRectF& area) { area_ = area; }
  void SetLines(QStringList lines) { lines_ = std::move(lines); }
  void Paint(QPainter& painter) const;

 private:
  QRectF area_;
  QStringList lines_;
};

// Speed over time under the map: time from the first to the last fix left
// to right (or a range of it the user zoomed or brushed to), speed from 0
// up; a cursor line at one time.
class CSpeedStripItem {
 public:
  void SetTrack(const std::vector<TrackFix>* fixes, double gapSeconds);
  // area: the strip with its axis texts; lays it out.
  void SetArea(const QRectF& area, const QFont& font, const QColor& text);
  // The times shown, within the track's; null: the whole track.
  void SetRange(std::optional<std::pair<std::int64_t, std::int64_t>> range);
  std::pair<std::int64_t, std::int64_t> Range() const { return {first_, last_}; }
  void SetCursor(std::optional<std::int64_t> time) { cursor_ = time; }
  std::optional<std::int64_t> Cursor() const { return cursor_; }
  void Paint(QPainter& painter) const;
  const QRectF& Plot() const { return plot_; }
  double XOf(std::int64_t time) const;
  std::int64_t TimeAt(double x) const;

 private:
  QPointF PointOf(const TrackFix& fix) const;
  void BuildStrokes();

  const std::vector<TrackFix>* fixes_ = nullptr;
  double gapSeconds_ = 600;
  std::int64_t trackFirst_ = 0, trackLast_ = 0;
  QRectF plot_;
  QColor text_;
  std::optional<std::int64_t> cursor_;
  std::vector<TrackStroke> strokes_;
  std::vector<std::pair<QPointF, int>> dots_;
  double maxKmh_ = 10;
  std::int64_t first_ = 0, last_ = 0;
  QString firstText_, lastText_;
  mutable QImage layer_;
  mutable bool layerValid_ = false;
};

// The route's pixels where two points differ by less than a pixel would
// add nothing: Douglas-Peucker in the unit square with this tolerance,
// keeping the ends and every index in keep.
std::vector<std::uint32_t> SimplifyPiece(const std::vector<QPointF>& points, double tolerance,
                                         const std::vector<bool>& keep);
