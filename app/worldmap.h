// The built-in world: land and country borders from the TopoJSON file the
// build fetches (Natural Earth 1:50m), decoded once into Web Mercator's unit
// square, and turned into painter paths for one view: only the rings near
// the view, clipped to it, so that deep zooms keep pixel coordinates small.
#pragma once

#include <QPainterPath>
#include <QPolygonF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <memory>
#include <string_view>
#include <vector>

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

  // Where an installed or built program finds the file: beside the program,
  // in the install's share/tarnwick/world, in the build tree.
  static QStringList Candidates();
  // The world read from the first candidate that loads, once per process;
  // null (with the reason in *error, if given) when none does.
  static const CWorldMap* Shared(QString* error = nullptr);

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
