// The built-in world: land and country borders from the TopoJSON file the
// build fetches (Natural Earth 1:50m), decoded once into Web Mercator's unit
// square, and turned into painter paths for one view: only the rings near
// the view, clipped to it, so that deep zooms keep pixel coordinates small.
#pragma once

#include <QObject>
#include <QPainterPath>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <memory>
#include <string_view>
#include <vector>

// How fine the world is drawn: Natural Earth's 1:110m, 1:50m or 1:10m.
enum class WorldDetail { k110m, k50m, k10m };

// Says when a world decoded on a thread of its own is ready (on the
// interface thread).
class CWorldLoads : public QObject {
  Q_OBJECT

 public:
  static CWorldLoads* Instance();

 signals:
  void Loaded();
};

class CWorldMap {
 public:
  struct Ring {
    QPolygonF points;  // unit square
    QRectF box;
  };

  // Decodes a TopoJSON text: the land object (or, without one, every
  // object's polygons) as rings, and the arcs shared by two of the
  // countries object's geometries as borders. Null with *error set when the
  // text is no TopoJSON this can read.
  static std::unique_ptr<CWorldMap> Decode(std::string_view json, QString* error);
  static std::unique_ptr<CWorldMap> Load(const QString& path, QString* error);

  static QString FileName(WorldDetail detail);
  // Where an installed or built program finds a file: beside the program,
  // in the install's share/tarnwick/world, in the build tree.
  static QStringList Candidates(const QString& name = FileName(WorldDetail::k50m));
  // The 1:50m world read from the first candidate that loads, once per
  // process; null (with the reason in *error, if given) when none does.
  static const CWorldMap* Shared(QString* error = nullptr);
  // The world at this detail when it has been decoded; null until then
  // (and for good when its file is missing or broken). The first call for
  // 1:110m or 1:10m starts decoding it on a thread of its own, so the
  // window opens as fast as with 1:50m alone; CWorldLoads says when it is
  // done.
  static const CWorldMap* SharedAt(WorldDetail detail);
  // The detail for a zoom: 1:110m for the whole world, 1:10m from zoom 6.
  static WorldDetail DetailFor(double zoom);

  const std::vector<Ring>& Land() const { return land_; }
  const std::vector<QPolygonF>& Borders() const { return borders_; }

  // Paths in pixels for a view that shows the unit-square rectangle visible
  // (x may run past 0 or 1: the world repeats east and west) with
  // pixelsPerUnit, origin at the rectangle's top left at pixel topLeft.
  QPainterPath LandPath(const QRectF& visible, double pixelsPerUnit, QPointF topLeft) const;
  QPainterPath BorderPath(const QRectF& visible, double pixelsPerUnit, QPointF topLeft) const;

 private:
  std::vector<Ring> land_;
  std::vector<QPolygonF> borders_;
  std::vector<QRectF> borderBoxes_;
};
