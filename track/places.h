// Places a run asks about: customer sites, depots and zones, as polygons
// (holes allowed, several parts) or circles round a point. Pure geometry:
// whether a position lies in a place, how far it is from the boundary, and
// which places lie near a position, through an R-tree over their envelopes.
//
// Each place is worked in a plane of its own: metres east and north of a
// point of the place, longitudes taken the short way round, so a place
// across the antimeridian is one shape and distances near a site are
// right to well under a metre.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct LngLat {
  double lng = 0, lat = 0;  // degrees, WGS 84
};

// A place as a file gives it.
struct PlaceInput {
  std::string name;
  // Polygons, each its outer ring then its holes; rings closed (last
  // position repeats the first), in either orientation.
  std::vector<std::vector<std::vector<LngLat>>> polygons;
  // Or a circle: no polygons, a centre and a radius.
  LngLat centre;
  double radiusM = 0;

  bool IsCircle() const { return polygons.empty(); }
};

// Why the place cannot be used ("ring 2 of polygon 1 is not closed"); empty
// when it can.
std::string PlaceProblem(const PlaceInput& place);

class PlaceSet {
 public:
  // Every place must have passed PlaceProblem.
  explicit PlaceSet(const std::vector<PlaceInput>& places);
  ~PlaceSet();
  PlaceSet(const PlaceSet&) = delete;
  PlaceSet& operator=(const PlaceSet&) = delete;

  std::size_t Size() const;
  const std::string& Name(std::size_t place) const;
  // Its centre: of the circle, else of its envelope.
  LngLat Centre(std::size_t place) const;
  // Narrower than twice the margin (a circle's diameter, a polygon's
  // envelope): no position in it need lie a margin inside.
  bool Small(std::size_t place, double marginM) const;

  // Metres from the position to the place's boundary: negative inside (on
  // the boundary counts as inside).
  double SignedDistanceM(std::size_t place, double lat, double lng) const;
  // The same where it is at most withinM; further away, a number beyond
  // withinM of the right sign (cheaper: the place's envelope can tell).
  double SignedDistanceWithinM(std::size_t place, double lat, double lng, double withinM) const;
  bool Holds(std::size_t place, double lat, double lng) const;
  // Where the straight leg from a to b first meets the place's boundary, as
  // a share of the leg (0 at a, 1 at b); none when it does not.
  std::optional<double> FirstCrossing(std::size_t place, LngLat a, LngLat b) const;

  // The places whose envelope comes within reachM of the position, in file
  // order, into *out (cleared first). Any other place is further than
  // reachM away.
  void Near(double lat, double lng, double reachM, std::vector<std::uint32_t>* out) const;
  // The names of the places holding the position (millionths of a degree),
  // in file order, joined by ';'.
  std::string NamesHolding(std::int32_t lat, std::int32_t lng) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
