/*
 * Tests points and legs of a track against a fixed set of places, each a circle or a group of
 * polygons. PlaceProblem checks a place before it is used. PlaceSet then projects each place onto
 * its own flat plane in metres and puts its box in degrees into one R-tree. A lookup goes in two
 * steps: Near gets candidate indices from the tree, and Holds, the signed distances or
 * FirstCrossing work on one place's exact shape. Indices are positions in the vector the set was
 * built from. The query methods are const and change nothing in the set.
 */
#include "track/places.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/index/rtree.hpp>

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

namespace {

constexpr double kEarthRadiusM = 6371008.8;  // the track checks' mean radius
constexpr double kPi = 3.14159265358979323846;
constexpr double kMetresPerDegree = kEarthRadiusM * kPi / 180;

using Xy = bg::model::d2::point_xy<double>;
// Counter-clockwise outer rings, as GeoJSON writes them; bg::correct turns
// rings given the other way.
using Polygon = bg::model::polygon<Xy, false, true>;
using MultiPolygon = bg::model::multi_polygon<Polygon>;
using Line = bg::model::linestring<Xy>;
using Degrees = bg::model::point<double, 2, bg::cs::cartesian>;
using DegreeBox = bg::model::box<Degrees>;
using Entry = std::pair<DegreeBox, std::uint32_t>;

// Degrees of longitude from `from` to `lng`, the short way round.
double LngDelta(double lng, double from) {
  // Adding 540 (a half turn and a whole one) keeps the value positive for longitudes in range, and
  // the result lies in [-180, 180). From 179.9 to -179.9: -359.8 + 540 = 180.2, less 180 gives
  // 0.2, not -359.8. Exactly half a turn comes out as -180.
  double d = std::fmod(lng - from + 540.0, 360.0);
  if (d < 0) d += 360.0;
  return d - 180.0;
}

// The plane of one place: metres east and north of an origin.
struct Plane {
  LngLat origin;
  // Shrinks with the cosine of the origin's latitude: at 60 degrees it is half the equator's
  // value. The one factor serves the whole plane, so east-west lengths get less exact the further
  // a point lies north or south of the origin.
  double metresPerLngDegree = kMetresPerDegree;

  explicit Plane(LngLat o) : origin(o) {
    metresPerLngDegree = kMetresPerDegree * std::cos(o.lat * kPi / 180);
  }
  Xy At(double lat, double lng) const {
    return Xy(LngDelta(lng, origin.lng) * metresPerLngDegree,
              (lat - origin.lat) * kMetresPerDegree);
  }
};

bool InRange(const LngLat& p) {
  return std::isfinite(p.lat) && std::isfinite(p.lng) && p.lat >= -90 && p.lat <= 90 &&
         p.lng >= -180 && p.lng <= 180;
}

// A polygon place takes its first position as origin. The calls to front() need at least one
// polygon, ring and position, so PlaceProblem looks at the rings before it builds a plane.
LngLat OriginOf(const PlaceInput& place) {
  return place.IsCircle() ? place.centre : place.polygons.front().front().front();
}

MultiPolygon ToPlane(const PlaceInput& place, const Plane& plane) {
  MultiPolygon shape;
  for (const auto& rings : place.polygons) {
    Polygon polygon;
    for (std::size_t r = 0; r < rings.size(); ++r) {
      // The first ring is the outline, every later one a hole.
      auto& ring = r == 0 ? polygon.outer() : polygon.inners().emplace_back();
      for (const LngLat& p : rings[r]) ring.push_back(plane.At(p.lat, p.lng));
    }
    shape.push_back(std::move(polygon));
  }
  // Containment, area and validity tests depend on ring direction, so it is settled before the
  // shape is handed out.
  bg::correct(shape);
  return shape;
}

// Wrong orientation has no case of its own, since PlaceProblem answers it before calling this.
const char* ValidityText(bg::validity_failure_type failure) {
  switch (failure) {
    case bg::failure_few_points:
      return "a ring has fewer than four positions";
    case bg::failure_spikes:
      return "a ring turns back on itself (a spike)";
    case bg::failure_self_intersections:
      return "the polygon intersects itself";
    case bg::failure_interior_rings_outside:
      return "a hole lies outside its polygon";
    case bg::failure_nested_interior_rings:
      return "a hole lies inside another hole";
    case bg::failure_disconnected_interior:
      return "the holes cut the polygon apart";
    case bg::failure_intersecting_interiors:
      return "two polygons of the place overlap";
    case bg::failure_invalid_coordinate:
      return "a coordinate is not a number";
    default:
      return "the polygon is not valid";
  }
}

std::string RingProblem(const std::vector<LngLat>& ring) {
  for (const LngLat& p : ring) {
    if (!InRange(p)) return "a coordinate is out of range";
  }
  // The closing position repeats the first, so a triangle already takes four.
  if (ring.size() < 4) return "a ring has fewer than four positions";
  // An exact comparison: ends that differ in the last digit count as open.
  if (ring.front().lat != ring.back().lat || ring.front().lng != ring.back().lng) {
    return "a ring is not closed (its last position is not its first)";
  }
  return {};
}

}  // namespace

// Returns an empty string for a usable place, otherwise the first problem found. The cheap checks
// on each ring come first because the projection and the validity test rely on finite, closed
// rings.
std::string PlaceProblem(const PlaceInput& place) {
  if (place.IsCircle()) {
    if (!InRange(place.centre)) return "a coordinate is out of range";
    // Written as a negation so that a NaN radius, for which every comparison is false, is refused
    // too.
    if (!(place.radiusM > 0) || !std::isfinite(place.radiusM)) {
      return "the radius is not a number of metres above zero";
    }
    return {};
  }
  for (const auto& rings : place.polygons) {
    if (rings.empty()) return "a polygon has no ring";
    for (const auto& ring : rings) {
      std::string problem = RingProblem(ring);
      if (!problem.empty()) return problem;
    }
  }
  const MultiPolygon shape = ToPlane(place, Plane(OriginOf(place)));
  bg::validity_failure_type failure = bg::no_failure;
  if (bg::is_valid(shape, failure)) return {};
  // A ring that crosses itself symmetrically has no area, hence no
  // orientation, and is reported for that first.
  if (failure == bg::failure_wrong_orientation) {
    return bg::intersects(shape) ? "the polygon intersects itself" : "a ring has no area";
  }
  return ValidityText(failure);
}

struct PlaceSet::Impl {
  struct Place {
    std::string name;
    // A placeholder at 0, 0 until Add sets the place's own plane.
    Plane plane{LngLat{}};
    bool circle = false;
    double radiusM = 0;
    MultiPolygon shape;
    std::vector<Line> rings;  // the boundary, for distances
    bg::model::box<Xy> envelope;
    LngLat centre;
  };
  std::vector<Place> places;
  // Holds boxes in degrees, as the places' planes share no coordinates; each entry carries the
  // index of its place.
  bgi::rtree<Entry, bgi::rstar<16>> tree;

  void Add(const PlaceInput& input, std::uint32_t index, std::vector<Entry>& entries);
};

void PlaceSet::Impl::Add(const PlaceInput& input, std::uint32_t index,
                         std::vector<Entry>& entries) {
  Place place;
  place.name = input.name;
  place.plane = Plane(OriginOf(input));
  place.circle = input.IsCircle();
  if (place.circle) {
    place.radiusM = input.radiusM;
    // A circle's plane has its origin at the centre, so the box is symmetric about 0, 0.
    place.envelope = {Xy(-input.radiusM, -input.radiusM), Xy(input.radiusM, input.radiusM)};
  } else {
    place.shape = ToPlane(input, place.plane);
    for (const Polygon& polygon : place.shape) {
      // Holes go in beside the outlines: the nearest boundary of a point in or near a hole may be
      // the hole's edge.
      place.rings.emplace_back(polygon.outer().begin(), polygon.outer().end());
      for (const auto& inner : polygon.inners())
        place.rings.emplace_back(inner.begin(), inner.end());
    }
    // The outer rings' extremes (bg::envelope of a multi-polygon trips a
    // false uninitialised-use warning in mingw's GCC).
    Xy low(std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
    Xy high(-low.x(), -low.y());
    for (const Polygon& polygon : place.shape) {
      for (const Xy& p : polygon.outer()) {
        low = Xy(std::min(low.x(), p.x()), std::min(low.y(), p.y()));
        high = Xy(std::max(high.x(), p.x()), std::max(high.y(), p.y()));
      }
    }
    place.envelope = {low, high};
  }
  const Plane& plane = place.plane;
  // Back to degrees, counted on from the origin, so a bound may pass 180. With the origin at 179.8
  // and an edge at -179.6, maxLng is 180.4; the centre 180.1 wraps to -179.9, and the tree gets
  // the boxes 179.8 to 180 and -180 to -179.6.
  const double minLng =
      plane.origin.lng + place.envelope.min_corner().x() / plane.metresPerLngDegree;
  const double maxLng =
      plane.origin.lng + place.envelope.max_corner().x() / plane.metresPerLngDegree;
  const double minLat = plane.origin.lat + place.envelope.min_corner().y() / kMetresPerDegree;
  const double maxLat = plane.origin.lat + place.envelope.max_corner().y() / kMetresPerDegree;
  place.centre = {(minLng + maxLng) / 2, (minLat + maxLat) / 2};
  if (place.centre.lng > 180) place.centre.lng -= 360;
  if (place.centre.lng < -180) place.centre.lng += 360;
  if (place.circle) place.centre = input.centre;
  // An envelope across the antimeridian goes into the tree as its two halves.
  auto add = [&](double lo, double hi) {
    entries.emplace_back(DegreeBox(Degrees(lo, minLat), Degrees(hi, maxLat)), index);
  };
  if (minLng < -180) {
    add(minLng + 360, 180);
    add(-180, maxLng);
  } else if (maxLng > 180) {
    add(minLng, 180);
    add(-180, maxLng - 360);
  } else {
    add(minLng, maxLng);
  }
  places.push_back(std::move(place));
}

PlaceSet::PlaceSet(const std::vector<PlaceInput>& places) : impl_(std::make_unique<Impl>()) {
  std::vector<Entry> entries;
  impl_->places.reserve(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    // Add appends one place per call, which keeps index i equal to the place's position in the
    // set.
    impl_->Add(places[i], static_cast<std::uint32_t>(i), entries);
  }
  // Packed at once (bulk loading): a better tree than inserting one by one.
  impl_->tree = bgi::rtree<Entry, bgi::rstar<16>>(entries.begin(), entries.end());
}

// Defined here, where Impl is complete, as the owning pointer needs that to delete it.
PlaceSet::~PlaceSet() = default;

std::size_t PlaceSet::Size() const { return impl_->places.size(); }

const std::string& PlaceSet::Name(std::size_t place) const { return impl_->places[place].name; }

LngLat PlaceSet::Centre(std::size_t place) const { return impl_->places[place].centre; }

// True when no point of the place can lie deeper than marginM, judged by the narrower side of its
// envelope. With a margin of 50, a circle of radius 40 is small (80 < 100) and one of radius 50 is
// not. A thin polygon lying diagonally has a wide envelope and may not count as small.
bool PlaceSet::Small(std::size_t place, double marginM) const {
  const Impl::Place& p = impl_->places[place];
  const double width = p.envelope.max_corner().x() - p.envelope.min_corner().x();
  const double height = p.envelope.max_corner().y() - p.envelope.min_corner().y();
  return std::min(width, height) < 2 * marginM;
}

// Negative inside, positive outside, zero on the boundary. For a radius of 100, a point 60 from
// the centre gives -40 and one at 130 gives 30. A point in a hole is outside, at its distance from
// the nearest ring.
double PlaceSet::SignedDistanceM(std::size_t place, double lat, double lng) const {
  const Impl::Place& p = impl_->places[place];
  const Xy at = p.plane.At(lat, lng);
  if (p.circle) return std::hypot(at.x(), at.y()) - p.radiusM;
  double nearest = std::numeric_limits<double>::infinity();
  for (const Line& ring : p.rings) nearest = std::min(nearest, bg::distance(at, ring));
  return bg::covered_by(at, p.shape) ? -nearest : nearest;
}

// Spares the walk along the rings for far points. A result above withinM may be just a lower
// bound, so use it only to learn that the place is further than that. For an envelope from 0 to
// 100 both ways and a point at 130, 140, dx is 30 and dy 40: with withinM at 20 the answer is 50.
double PlaceSet::SignedDistanceWithinM(std::size_t place, double lat, double lng,
                                       double withinM) const {
  const Impl::Place& p = impl_->places[place];
  const Xy at = p.plane.At(lat, lng);
  const Xy& low = p.envelope.min_corner();
  const Xy& high = p.envelope.max_corner();
  const double dx = std::max({low.x() - at.x(), 0.0, at.x() - high.x()});
  const double dy = std::max({low.y() - at.y(), 0.0, at.y() - high.y()});
  // Outside the envelope: at least as far from the boundary as from it.
  const double outside = std::hypot(dx, dy);
  if (outside > withinM) return outside;
  return SignedDistanceM(place, lat, lng);
}

// The boundary counts as inside, a hole's edge included, which agrees with a signed distance of
// zero or less.
bool PlaceSet::Holds(std::size_t place, double lat, double lng) const {
  const Impl::Place& p = impl_->places[place];
  const Xy at = p.plane.At(lat, lng);
  if (p.circle) return std::hypot(at.x(), at.y()) <= p.radiusM;
  return bg::covered_by(at, p.shape);
}

// Gives the share of the straight leg from a to b, 0 to 1, at which it first meets the boundary,
// whether going in or out. None when it meets no boundary, as for a leg wholly inside.
std::optional<double> PlaceSet::FirstCrossing(std::size_t place, LngLat a, LngLat b) const {
  const Impl::Place& p = impl_->places[place];
  const Xy from = p.plane.At(a.lat, a.lng), to = p.plane.At(b.lat, b.lng);
  const double rx = to.x() - from.x(), ry = to.y() - from.y();
  std::optional<double> first;
  auto keep = [&first](double u) {
    if (u >= 0 && u <= 1 && (!first || u < *first)) first = u;
  };
  if (p.circle) {
    // |from + u r| = radius
    const double qa = rx * rx + ry * ry;
    // Radius 100, leg from -200, 0 to 200, 0: qa is 160000, qb -160000, qc 30000 and the root of
    // disc 80000. The solutions are 0.25 and 0.75, and 0.25 is kept: the leg enters at x = -100.
    const double qb = 2 * (from.x() * rx + from.y() * ry);
    const double qc = from.x() * from.x() + from.y() * from.y() - p.radiusM * p.radiusM;
    const double disc = qb * qb - 4 * qa * qc;
    // A leg of no length has qa 0, which would divide by zero below; a negative disc means the
    // line misses the circle.
    if (qa <= 0 || disc < 0) return std::nullopt;
    keep((-qb - std::sqrt(disc)) / (2 * qa));
    keep((-qb + std::sqrt(disc)) / (2 * qa));
    return first;
  }
  for (const Line& ring : p.rings) {
    for (std::size_t i = 1; i < ring.size(); ++i) {
      const double sx = ring[i].x() - ring[i - 1].x(), sy = ring[i].y() - ring[i - 1].y();
      const double denom = rx * sy - ry * sx;
      if (denom == 0) continue;  // parallel: the ends of the next segments meet the leg
      const double cx = ring[i - 1].x() - from.x(), cy = ring[i - 1].y() - from.y();
      // u is the position along the leg, v along the ring's segment; both must lie in 0 to 1. Leg
      // 0, 0 to 10, 0 and segment 4, -3 to 4, 3: denom is 60, u = 24 / 60 = 0.4, v = 30 / 60 =
      // 0.5.
      const double u = (cx * sy - cy * sx) / denom;
      const double v = (cx * ry - cy * rx) / denom;
      if (v >= 0 && v <= 1) keep(u);
    }
  }
  return first;
}

// Fills out with the places whose boxes touch a box of reachM around the point, replacing what it
// held. These are candidates: a box can touch where the shape does not, so the caller still has to
// test each one.
void PlaceSet::Near(double lat, double lng, double reachM, std::vector<std::uint32_t>* out) const {
  out->clear();
  const double dLat = reachM / kMetresPerDegree;
  // The floor keeps the division finite at the poles, where the reach in longitude then hits its
  // cap of 180, the whole circle.
  const double cosLat = std::max(std::cos(lat * kPi / 180), 1e-6);
  const double dLng = std::min(reachM / (kMetresPerDegree * cosLat), 180.0);
  auto query = [&](double lo, double hi) {
    const DegreeBox box(Degrees(lo, lat - dLat), Degrees(hi, lat + dLat));
    for (auto it = impl_->tree.qbegin(bgi::intersects(box)); it != impl_->tree.qend(); ++it) {
      out->push_back(it->second);
    }
  };
  query(std::max(lng - dLng, -180.0), std::min(lng + dLng, 180.0));
  // The part of the box past the antimeridian is asked for on the other side: at 179.95 with a
  // dLng of 0.1, the queries are 179.85 to 180 and -180 to -179.95.
  if (lng - dLng < -180) query(lng - dLng + 360, 180);
  if (lng + dLng > 180) query(-180, lng + dLng - 360);
  // A place stored as two halves can be found twice. Sorting lets unique drop the repeat and
  // leaves the indices in the set's order.
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
}

// Takes millionths of a degree. Names come in the set's order, joined by semicolons; empty when no
// place holds the point.
std::string PlaceSet::NamesHolding(std::int32_t lat, std::int32_t lng) const {
  std::vector<std::uint32_t> near;
  const double latDeg = lat / 1e6, lngDeg = lng / 1e6;
  // The one metre just widens the candidates; Holds decides.
  Near(latDeg, lngDeg, 1.0, &near);
  std::string names;
  for (std::uint32_t place : near) {
    if (!Holds(place, latDeg, lngDeg)) continue;
    if (!names.empty()) names.push_back(';');
    names.append(impl_->places[place].name);
  }
  return names;
}
