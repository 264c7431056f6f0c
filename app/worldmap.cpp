/*
 * Turns TopoJSON text into land rings and border lines on the unit square and, for one view, into
 * painter paths in pixels. Decoding first flattens the shared arcs to points, then joins them into
 * rings by number, and counts which arcs several countries use to find the borders. Both path
 * methods walk the visible copies of the world, drop whatever lies outside a slightly enlarged
 * window and scale the rest to pixels. The 1:50m world is read on the thread that first asks for
 * it, while the other two details are read on their own threads and published through an atomic
 * pointer. A world is filled only while it is decoded; the path methods just read it.
 */
#include "app/worldmap.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <atomic>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/backgroundjob.h"
#include "app/webmercator.h"

namespace {

using Json = nlohmann::json;

// May leave a non-finite value in *out when it returns false, so callers use *out only after true.
bool Number(const Json& value, double* out) {
  if (!value.is_number()) return false;
  *out = value.get<double>();
  return std::isfinite(*out);
}

// Elements after the second, such as a height, are ignored.
bool Pair(const Json& value, double* a, double* b) {
  return value.is_array() && value.size() >= 2 && Number(value[0], a) && Number(value[1], b);
}

// Anything that is not an object counts as having no members. The pointer aims into the parsed
// document and is good only while that lives.
const Json* Member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A missing or non-string member gives an empty string, so a comparison with a type name simply
// fails.
std::string Text(const Json& object, const char* name) {
  const Json* value = Member(object, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The topology's arcs in the unit square: positions delta-encoded and
// quantized when the file has a transform, absolute otherwise.
bool DecodeArcs(const Json& doc, std::vector<QPolygonF>* arcs, QString* error) {
  double sx = 1, sy = 1, tx = 0, ty = 0;
  const Json* transform = Member(doc, "transform");
  const bool quantized = transform != nullptr;
  if (quantized) {
    const Json* scale = Member(*transform, "scale");
    const Json* translate = Member(*transform, "translate");
    if (scale == nullptr || translate == nullptr || !Pair(*scale, &sx, &sy) ||
        !Pair(*translate, &tx, &ty)) {
      *error = QStringLiteral("the transform has no scale and translate");
      return false;
    }
  }
  const Json* list = Member(doc, "arcs");
  if (list == nullptr || !list->is_array()) {
    *error = QStringLiteral("no arcs");
    return false;
  }
  arcs->reserve(list->size());
  for (const Json& arc : *list) {
    if (!arc.is_array()) {
      *error = QStringLiteral("an arc is not a list of positions");
      return false;
    }
    QPolygonF points;
    points.reserve(static_cast<qsizetype>(arc.size()));
    // Each arc starts its running sum afresh at 0, so arcs decode independently of each other.
    double x = 0, y = 0;
    for (const Json& position : arc) {
      double a = 0, b = 0;
      if (!Pair(position, &a, &b)) {
        *error = QStringLiteral("an arc has a position that is not two numbers");
        return false;
      }
      // The sums stay in quantized units and are scaled only for output. With scale 0.01 and
      // translate -180, steps of 100 and 5 sum to 100 and 105, which are longitudes -179 and
      // -178.95.
      if (quantized) {
        x += a;
        y += b;
        a = x * sx + tx;
        b = y * sy + ty;
      }
      // The file gives longitude first, Point takes latitude first. Latitudes beyond the square's
      // end are clamped to its edge.
      points << mercator::Point(b, a);
    }
    arcs->push_back(std::move(points));
  }
  return true;
}

// The files join rings and lines across 180 degrees, so a step from 179.9
// to -180 is a short step east, not one across the world. Such steps are
// undone here: the points go on past x = 1 (or before 0), where the drawing
// repeats the world anyway.
QPolygonF Unwrapped(const QPolygonF& points) {
  QPolygonF out;
  out.reserve(points.size() + 2);
  double offset = 0;
  for (qsizetype i = 0; i < points.size(); ++i) {
    if (i > 0) {
      // The step is measured between the unshifted points, so offset holds the sum of all
      // crossings so far. From x 0.9997 to 0.0003 the step is -0.9994, offset becomes 1 and the
      // point 1.0003; crossing back brings offset to 0 again.
      const double step = points[i].x() - points[i - 1].x();
      if (step > 0.5) offset -= 1;
      if (step < -0.5) offset += 1;
    }
    out << QPointF(points[i].x() + offset, points[i].y());
  }
  return out;
}

// A ring that goes once round the world (Antarctica) encloses a pole: it is
// closed along that edge of the square.
void CloseRoundThePole(QPolygonF* ring) {
  // In an unwrapped ring the last x is either near the first or about one whole unit from it, and
  // 0.5 tells these apart. The size test also keeps front and back off an empty ring.
  if (ring->size() < 2 || std::abs(ring->back().x() - ring->front().x()) < 0.5) return;
  double sumY = 0;
  for (const QPointF& p : *ring) sumY += p.y();
  // y grows southwards, so a mean y of 0.9 picks the southern edge, 1, and a mean of 0.2 the
  // northern edge, 0.
  const double pole = sumY / static_cast<double>(ring->size()) > 0.5 ? 1.0 : 0.0;
  // Copied before appending, since growing the ring may move its points. The order matters: from
  // the last point to the edge, then along it to below or above the first point.
  const QPointF first = ring->front(), last = ring->back();
  *ring << QPointF(last.x(), pole) << QPointF(first.x(), pole);
}

// Walks geometries recursively and builds their rings from the decoded arcs. After a false result
// the output may hold part of the rings, and the caller has to discard it.
class Decoder {
 public:
  // Keeps a reference and a pointer, so the arcs and the error string must outlive the decoder.
  Decoder(const std::vector<QPolygonF>& arcs, QString* error) : arcs_(arcs), error_(error) {}

  // Every ring of a geometry (Polygon, MultiPolygon, GeometryCollection);
  // other types hold no area and are passed over. usedArcs collects the arc
  // numbers met.
  bool Rings(const Json& geometry, std::vector<QPolygonF>* rings, std::set<std::size_t>* usedArcs) {
    const std::string type = Text(geometry, "type");
    if (type == "GeometryCollection") {
      const Json* list = Member(geometry, "geometries");
      if (list == nullptr || !list->is_array()) return Fail("a collection without geometries");
      for (const Json& child : *list) {
        if (!Rings(child, rings, usedArcs)) return false;
      }
      return true;
    }
    const Json* arcs = Member(geometry, "arcs");
    if (type == "Polygon") return arcs != nullptr && Polygon(*arcs, rings, usedArcs);
    if (type == "MultiPolygon") {
      if (arcs == nullptr || !arcs->is_array()) return Fail("a multipolygon without arcs");
      for (const Json& polygon : *arcs) {
        if (!Polygon(polygon, rings, usedArcs)) return false;
      }
    }
    return true;
  }

 private:
  // Returns false so that a caller can report and leave in one statement.
  bool Fail(const char* what) {
    *error_ = QString::fromLatin1(what);
    return false;
  }

  // Outer rings and holes are appended alike, with no mark to tell them apart; the odd-even fill
  // in LandPath leaves the holes empty.
  bool Polygon(const Json& polygon, std::vector<QPolygonF>* rings,
               std::set<std::size_t>* usedArcs) {
    if (!polygon.is_array()) return Fail("a polygon is not a list of rings");
    for (const Json& ring : polygon) {
      if (!ring.is_array()) return Fail("a ring is not a list of arcs");
      QPolygonF points;
      for (const Json& reference : ring) {
        if (!reference.is_number_integer()) return Fail("a ring names an arc by no number");
        const std::int64_t number = reference.get<std::int64_t>();
        // A negative number ~i is arc i walked backwards.
        const bool backwards = number < 0;
        // ~ maps -1 to 0 and -3 to 2, so arc 0 can be named backwards too. The result is checked
        // against the arc count before it is used.
        const std::uint64_t index = static_cast<std::uint64_t>(backwards ? ~number : number);
        if (index >= arcs_.size()) return Fail("a ring names an arc that is not there");
        // A set, so an arc that one country uses twice still counts once when borders are sought.
        usedArcs->insert(static_cast<std::size_t>(index));
        const QPolygonF& arc = arcs_[static_cast<std::size_t>(index)];
        // Consecutive arcs share their meeting position.
        const qsizetype skip = points.isEmpty() ? 0 : 1;
        if (backwards) {
          // The index is signed, so an empty arc starts below 0 and adds nothing. With 4 points
          // and one to skip, it runs 2, 1, 0.
          for (qsizetype i = arc.size() - 1 - skip; i >= 0; --i) points << arc[i];
        } else {
          for (qsizetype i = skip; i < arc.size(); ++i) points << arc[i];
        }
      }
      // Done on the joined ring, not on each arc, so that steps across a joint are undone as well.
      // It must come before the pole is closed, which relies on the distance between the ring's
      // two ends.
      points = Unwrapped(points);
      CloseRoundThePole(&points);
      // What has fewer than three points encloses no area and is dropped without an error.
      if (points.size() >= 3) rings->push_back(std::move(points));
    }
    return true;
  }

  const std::vector<QPolygonF>& arcs_;
  QString* error_;
};

// Sutherland-Hodgman: the part of a ring inside a rectangle. Concave rings
// come out with edges along the rectangle's sides, which fill correctly.
QPolygonF ClipRing(const QPolygonF& ring, const QRectF& r) {
  QPolygonF current = ring;
  // Each pass cuts the result of the one before along one side: left, right, top, bottom. It ends
  // early once nothing is left, which also keeps back() below off an empty polygon.
  for (int side = 0; side < 4 && !current.isEmpty(); ++side) {
    auto inside = [&](const QPointF& p) {
      switch (side) {
        case 0:
          return p.x() >= r.left();
        case 1:
          return p.x() <= r.right();
        case 2:
          return p.y() >= r.top();
        default:
          return p.y() <= r.bottom();
      }
    };
    // Called only for points on different sides of the edge, so the divisor is not 0. For left
    // edge 0.2, the line from (0.1, 0.4) to (0.3, 0.6) has t = 0.5 and crosses at (0.2, 0.5).
    auto cross = [&](const QPointF& a, const QPointF& b) {
      const double edge = side == 0   ? r.left()
                          : side == 1 ? r.right()
                          : side == 2 ? r.top()
                                      : r.bottom();
      if (side < 2) {
        const double t = (edge - a.x()) / (b.x() - a.x());
        return QPointF(edge, a.y() + t * (b.y() - a.y()));
      }
      const double t = (edge - a.y()) / (b.y() - a.y());
      return QPointF(a.x() + t * (b.x() - a.x()), edge);
    };
    QPolygonF next;
    next.reserve(current.size());
    // Starting from the last point clips the closing edge too, so the ring need not repeat its
    // first point.
    QPointF previous = current.back();
    bool previousInside = inside(previous);
    for (const QPointF& point : current) {
      const bool pointInside = inside(point);
      // The crossing goes in before the point to keep the ring's order: entering adds crossing and
      // point, leaving adds the crossing alone.
      if (pointInside != previousInside) next << cross(previous, point);
      if (pointInside) next << point;
      previous = point;
      previousInside = pointInside;
    }
    current = std::move(next);
  }
  return current;
}

// The widening is about 4 cm on the equator, far too little to matter in drawing.
QRectF Box(const QPolygonF& points) {
  const QRectF box = points.boundingRect();
  // A horizontal or vertical run still intersects what it crosses.
  return box.adjusted(-1e-9, -1e-9, 1e-9, 1e-9);
}

// The copies of the world (shifted by whole units of x) that the visible
// rectangle reaches, each with the window of it in the unshifted square.
template <typename Visit>
void ForEachCopy(const QRectF& visible, Visit visit) {
  // A margin keeps clipped edges and line ends out of sight.
  const double margin = std::max(visible.width(), visible.height()) * 0.05;
  const QRectF window = visible.adjusted(-margin, -margin, margin, margin);
  // One copy more each side: rings that run past 180 degrees reach into
  // the neighbouring square.
  const int first = static_cast<int>(std::floor(window.left())) - 1;
  const int last = static_cast<int>(std::floor(window.right())) + 1;
  // At most nine copies are visited, however wide the view. For a visible x from 0.9 to 1.3, no
  // taller than wide, the window is 0.88 to 1.32 and copies -1 to 2 are visited; copy 1 gets -0.12
  // to 0.32.
  for (int copy = std::max(first, -4); copy <= std::min(last, 4); ++copy) {
    visit(copy, window.translated(-copy, 0));
  }
}

}  // namespace

std::unique_ptr<CWorldMap> CWorldMap::Decode(std::string_view json, QString* error) {
  // The last argument turns exceptions off, so broken text comes back as a discarded value.
  const Json doc = Json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || Text(doc, "type") != "Topology") {
    *error = QStringLiteral("not a TopoJSON topology");
    return nullptr;
  }
  std::vector<QPolygonF> arcs;
  if (!DecodeArcs(doc, &arcs, error)) return nullptr;
  const Json* objects = Member(doc, "objects");
  if (objects == nullptr || !objects->is_object()) {
    *error = QStringLiteral("no objects");
    return nullptr;
  }
  auto world = std::make_unique<CWorldMap>();
  Decoder decoder(arcs, error);
  std::vector<QPolygonF> rings;
  std::set<std::size_t> used;
  if (const Json* land = Member(*objects, "land")) {
    if (!decoder.Rings(*land, &rings, &used)) return nullptr;
  } else {
    for (const auto& item : objects->items()) {
      if (!decoder.Rings(item.value(), &rings, &used)) return nullptr;
    }
  }
  for (QPolygonF& ring : rings) {
    // Taken before the ring is moved away on the next line.
    const QRectF box = Box(ring);
    world->land_.push_back({std::move(ring), box});
  }
  // A world that is returned therefore has at least one ring.
  if (world->land_.empty()) {
    *error = QStringLiteral("no land in the file");
    return nullptr;
  }

  // A border is an arc that two countries share; coasts belong to one.
  if (const Json* countries = Member(*objects, "countries")) {
    // Without a list of countries the world is still good and just has no borders, but a country
    // that cannot be decoded fails the whole file.
    const Json* geometries = Member(*countries, "geometries");
    if (geometries != nullptr && geometries->is_array()) {
      std::vector<int> users(arcs.size(), 0);
      for (const Json& country : *geometries) {
        // The rings are built only to be dropped; what counts here is the set of arcs each country
        // uses.
        std::vector<QPolygonF> ignored;
        std::set<std::size_t> its;
        if (!decoder.Rings(country, &ignored, &its)) return nullptr;
        for (std::size_t arc : its) ++users[arc];
      }
      for (std::size_t i = 0; i < arcs.size(); ++i) {
        if (users[i] < 2 || arcs[i].size() < 2) continue;
        QPolygonF line = Unwrapped(arcs[i]);
        // borderBoxes_ and borders_ must grow together, since BorderPath pairs them by index. The
        // box is taken before the line is moved.
        world->borderBoxes_.push_back(Box(line));
        world->borders_.push_back(std::move(line));
      }
    }
  }
  return world;
}

// error must not be null. It is written only on failure, with the path in front of the reason.
std::unique_ptr<CWorldMap> CWorldMap::Load(const QString& path, QString* error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    *error = path + QStringLiteral(": ") + file.errorString();
    return nullptr;
  }
  // Decode gets a view into these bytes, so they have to stay alive until it returns.
  const QByteArray bytes = file.readAll();
  QString why;
  auto world =
      Decode(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), &why);
  if (world == nullptr) *error = path + QStringLiteral(": ") + why;
  return world;
}

QString CWorldMap::FileName(WorldDetail detail) {
  switch (detail) {
    case WorldDetail::k110m:
      return QStringLiteral("countries-110m.json");
    case WorldDetail::k10m:
      return QStringLiteral("countries-10m.json");
    default:
      return QStringLiteral("countries-50m.json");
  }
}

// The order is the order of preference, because LoadFirst stops at the first file that exists,
// even a broken one.
QStringList CWorldMap::Candidates(const QString& name) {
  QStringList list;
  // The program's folder is known only once the application object exists; before that, only the
  // build tree can be offered.
  if (QCoreApplication::instance() != nullptr) {
    const QDir program(QCoreApplication::applicationDirPath());
    list << program.filePath(name) << program.filePath(QStringLiteral("world/") + name)
         << QDir::cleanPath(program.filePath(QStringLiteral("../share/tarnwick/world/") + name));
  }
#ifdef TARNWICK_BUILD_WORLD_DIR
  list << QStringLiteral(TARNWICK_BUILD_WORLD_DIR "/") + name;
#endif
  return list;
}

namespace {

// The first candidate that is there, read; null with the reason when none
// is or it is broken.
std::unique_ptr<CWorldMap> LoadFirst(const QStringList& candidates, QString* reason) {
  QStringList tried;
  for (const QString& path : candidates) {
    if (!QFile::exists(path)) {
      tried << path;
      continue;
    }
    // A file that is there but broken says more than the rest.
    return CWorldMap::Load(path, reason);
  }
  *reason = QStringLiteral("no world map file (looked for ") + tried.join(QStringLiteral(", ")) +
            QStringLiteral(")");
  return nullptr;
}

// A detail decoded on its own thread, joined when the program ends.
struct Background {
  std::once_flag started;
  std::unique_ptr<CWorldMap> world;
  // Null while decoding and also after a failure. Other threads must read this and not world,
  // which the background thread writes without a lock.
  std::atomic<const CWorldMap*> ready{nullptr};
  std::thread thread;
  // Destroying a thread that is still joinable would end the program. The join runs before the
  // members go, so world is still there for a decode in progress.
  ~Background() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

CWorldLoads* CWorldLoads::Instance() {
  // The object belongs to the thread that makes the first call, as with any QObject.
  static CWorldLoads* loads = new CWorldLoads;  // lives as long as the program
  return loads;
}

const CWorldMap* CWorldMap::Shared(QString* error) {
  static std::once_flag once;
  static std::unique_ptr<CWorldMap> world;
  static QString reason;
  // The first caller does the reading and decoding itself, and others arriving meanwhile wait. A
  // failure is not tried again: reason is kept and given to each later caller that passes error.
  std::call_once(once, [] { world = LoadFirst(Candidates(), &reason); });
  if (world == nullptr && error != nullptr) *error = reason;
  return world.get();
}

const CWorldMap* CWorldMap::SharedAt(WorldDetail detail) {
  if (detail == WorldDetail::k50m) return Shared();
  // Slot 0 is 1:110m and slot 1 is 1:10m; 1:50m has already been answered above.
  static Background backgrounds[2];
  Background& background = backgrounds[detail == WorldDetail::k110m ? 0 : 1];
  std::call_once(background.started, [&background, detail] {
    CWorldLoads* loads = CWorldLoads::Instance();  // made on this, the interface, thread
    // Worked out before the thread starts and copied into it, so the thread shares no list with
    // the caller.
    const QStringList candidates = Candidates(FileName(detail));
    background.thread = std::thread([&background, candidates, loads] {
      QString ignored;  // without it the 1:50m world is drawn
      background.world = LoadFirst(candidates, &ignored);
      // The release pairs with the acquire below: whoever sees the pointer also sees the fully
      // decoded world behind it.
      background.ready.store(background.world.get(), std::memory_order_release);
      // Handed over under a lock of ours, which the thread checker sees.
      if (QCoreApplication::instance() != nullptr) {
        // Posted after ready is stored, and also when loading failed, so a listener must still
        // expect null from SharedAt.
        PostQueued(loads, [loads] { emit loads->Loaded(); });
      }
    });
  });
  return background.ready.load(std::memory_order_acquire);
}

// Each limit belongs to the finer side: 1.9 gives 1:110m, 2 and 5.9 give 1:50m, 6 gives 1:10m.
WorldDetail CWorldMap::DetailFor(double zoom) {
  if (zoom < 2) return WorldDetail::k110m;
  return zoom < 6 ? WorldDetail::k50m : WorldDetail::k10m;
}

QPainterPath CWorldMap::LandPath(const QRectF& visible, double pixelsPerUnit,
                                 QPointF topLeft) const {
  QPainterPath path;
  path.setFillRule(Qt::OddEvenFill);
  ForEachCopy(visible, [&](int copy, const QRectF& window) {
    // Moving the origin back by the copy number draws the same points one world further on. With
    // the view's left at 0.9, copy 1 has its origin at -0.1, so a point at x 0.05 lands 0.15 units
    // right of topLeft.
    const QPointF origin = visible.topLeft() - QPointF(copy, 0);
    for (const Ring& ring : land_) {
      if (!ring.box.intersects(window)) continue;
      // A ring wholly inside the window needs no clipping and is taken as it is.
      const QPolygonF part =
          window.contains(ring.box) ? ring.points : ClipRing(ring.points, window);
      if (part.size() < 3) continue;
      QPolygonF pixels;
      pixels.reserve(part.size());
      // The origin is subtracted before scaling, so clipped points near the view get small pixel
      // numbers even at a large scale.
      for (const QPointF& p : part) pixels << topLeft + (p - origin) * pixelsPerUnit;
      path.addPolygon(pixels);
      path.closeSubpath();
    }
  });
  return path;
}

QPainterPath CWorldMap::BorderPath(const QRectF& visible, double pixelsPerUnit,
                                   QPointF topLeft) const {
  QPainterPath path;
  ForEachCopy(visible, [&](int copy, const QRectF& window) {
    const QPointF origin = visible.topLeft() - QPointF(copy, 0);
    for (std::size_t i = 0; i < borders_.size(); ++i) {
      if (!borderBoxes_[i].intersects(window)) continue;
      const QPolygonF& line = borders_[i];
      // True while the path's end is at line[k - 1]. If only segments 2, 3 and 5 are near the
      // window, the path moves to point 1, draws to 2 and 3, then moves to 4 and draws to 5.
      bool drawing = false;
      for (qsizetype k = 1; k < line.size(); ++k) {
        // Two points can lie in any order, and a rectangle of negative size would shrink, not
        // grow, when widened below. Only this box is tested: segments are kept whole, so one may
        // run past the window or miss it narrowly.
        const QRectF segment = QRectF(line[k - 1], line[k]).normalized();
        if (!segment.adjusted(-1e-9, -1e-9, 1e-9, 1e-9).intersects(window)) {
          drawing = false;
          continue;
        }
        if (!drawing) path.moveTo(topLeft + (line[k - 1] - origin) * pixelsPerUnit);
        path.lineTo(topLeft + (line[k] - origin) * pixelsPerUnit);
        drawing = true;
      }
    }
  });
  return path;
}
