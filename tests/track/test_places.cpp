// The places' geometry: distances to the boundary in metres, holes, the
// antimeridian, the R-tree's candidates and the names of the places holding
// a position.
#include "track/places.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace {

constexpr double kMetresPerDegree = 6371008.8 * 3.14159265358979323846 / 180;

// Degrees of latitude for metres north.
double North(double metres) { return metres / kMetresPerDegree; }

PlaceInput Circle(const char* name, double lat, double lng, double radiusM) {
  PlaceInput p;
  p.name = name;
  p.centre = {lng, lat};
  p.radiusM = radiusM;
  return p;
}

// A square of half-side `half` degrees of latitude round (lat, lng) at the
// equator, with a hole of half-side `hole` (none when 0).
PlaceInput Square(const char* name, double lat, double lng, double half, double hole = 0) {
  PlaceInput p;
  p.name = name;
  auto ring = [&](double h) {
    return std::vector<LngLat>{{lng - h, lat - h},
                               {lng + h, lat - h},
                               {lng + h, lat + h},
                               {lng - h, lat + h},
                               {lng - h, lat - h}};
  };
  p.polygons.push_back({ring(half)});
  if (hole > 0) p.polygons.back().push_back(ring(hole));
  return p;
}

TEST(PlaceSetTest, SignedDistancesToCirclesAndPolygonsWithHoles) {
  const PlaceSet set({Circle("C", 0, 10, 100), Square("S", 0, 20, North(500), North(100))});
  struct {
    const char* name;
    std::size_t place;
    double lat, lng;
    double metres;
  } cases[] = {
      {"circle centre", 0, 0, 10, -100},
      {"circle, 40 m north of the centre", 0, North(40), 10, -60},
      {"circle, 250 m north", 0, North(250), 10, 150},
      {"square, between hole and edge", 1, North(300), 20, -200},
      {"square, 50 m inside the outer edge", 1, North(450), 20, -50},
      {"square, in the hole's middle", 1, 0, 20, 100},
      {"square, 60 m outside", 1, North(560), 20, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(set.SignedDistanceM(c.place, c.lat, c.lng), c.metres, 0.5);
    EXPECT_EQ(set.Holds(c.place, c.lat, c.lng), c.metres <= 0);
  }
}

TEST(PlaceSetTest, NearFindsPlacesWithinReachAcrossTheAntimeridian) {
  // Centred on the date line, given once from the east and once from the
  // west of it, and one far away.
  const PlaceSet set({Circle("East", 0, 179.9995, 100), Circle("West", 0, -179.9995, 100),
                      Circle("Far", 0, 170, 100)});
  std::vector<std::uint32_t> near;
  set.Near(0, 180, 50, &near);
  EXPECT_EQ(near, (std::vector<std::uint32_t>{0, 1}));
  set.Near(0, -179.999, 50, &near);  // 55.7 m from West's centre, 167 m from East's
  EXPECT_EQ(near, (std::vector<std::uint32_t>{1}));
  set.Near(0, 175, 50, &near);
  EXPECT_TRUE(near.empty());
  // 66.7 m from East's centre, across the line.
  EXPECT_NEAR(set.SignedDistanceM(0, 0, -179.9999), 66.7 - 100, 0.5);
}

TEST(PlaceSetTest, NamesHoldingListsOverlappingPlacesInFileOrder) {
  const PlaceSet set(
      {Square("Zone", 0, 0, North(1000)), Circle("Gate", 0, 0, 50), Circle("Elsewhere", 1, 1, 50)});
  EXPECT_EQ(set.NamesHolding(0, 0), "Zone;Gate");
  EXPECT_EQ(set.NamesHolding(static_cast<std::int32_t>(North(200) * 1e6), 0), "Zone");
  EXPECT_EQ(set.NamesHolding(1'000'000, 2'000'000), "");
  // A circle 100 m across is small for margins above 50 m.
  EXPECT_TRUE(set.Small(1, 51));
  EXPECT_FALSE(set.Small(1, 50));
}

TEST(PlaceSetTest, FirstCrossingIsWhereTheLegFirstMeetsTheBoundary) {
  // A circle of 100 m and a square of half-side 500 m with a hole of 100 m,
  // at the equator; legs along it in degrees of latitude for metres.
  const PlaceSet set({Circle("C", 0, 10, 100), Square("S", 0, 20, North(500), North(100))});
  struct {
    const char* name;
    std::size_t place;
    double fromM, toM;  // metres north of the centre, along the meridian
    std::optional<double> share;
  } cases[] = {
      {"into the circle", 0, -300, 0, 2.0 / 3},
      {"out of the circle", 0, 0, 400, 0.25},
      {"through it: the near side", 0, -200, 200, 0.25},
      {"past it", 0, 150, 400, std::nullopt},
      {"into the square", 1, -1000, -300, 500.0 / 700},
      {"from the square into its hole", 1, -300, 0, 200.0 / 300},
      {"inside, meeting nothing", 1, -400, -200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double lng = c.place == 0 ? 10 : 20;
    const std::optional<double> got =
        set.FirstCrossing(c.place, {lng, North(c.fromM)}, {lng, North(c.toM)});
    ASSERT_EQ(got.has_value(), c.share.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.share, 1e-6);
    }
  }
}

}  // namespace
