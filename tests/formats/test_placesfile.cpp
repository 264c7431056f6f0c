// The places file: what a good GeoJSON or CSV file gives, and one table of
// bad files, each with the error that names the file, the place and the
// reason.
#include "formats/placesfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A place's name comes from the name property, else from the feature's id, else from its position
// in the file. The four features use these in turn: "Depot", then "yards", then the number 17 as
// the text "17", then "Place 4" for the fourth feature, counted from one.
TEST(PlacesFileTest, ReadsGeoJsonPolygonsMultiPolygonsAndCircles) {
  // Positions are in GeoJSON order, longitude before latitude. The first ring opens with [114.0,
  // 22.5, 12.5] and closes with [114.0, 22.5], so a third value must be accepted and must not make
  // the ring count as open.
  const std::string text = R"({"type": "FeatureCollection", "features": [
    {"type": "Feature", "properties": {"name": "Depot"},
     "geometry": {"type": "Polygon", "coordinates": [
       [[114.0, 22.5, 12.5], [114.01, 22.5], [114.01, 22.51], [114.0, 22.51], [114.0, 22.5]],
       [[114.004, 22.504], [114.004, 22.506], [114.006, 22.506], [114.006, 22.504], [114.004, 22.504]]]}},
    {"type": "Feature", "id": "yards", "properties": null,
     "geometry": {"type": "MultiPolygon", "coordinates": [
       [[[115.0, 22.5], [115.01, 22.5], [115.01, 22.51], [115.0, 22.5]]],
       [[[116.0, 22.5], [116.01, 22.5], [116.01, 22.51], [116.0, 22.5]]]]}},
    {"type": "Feature", "id": 17, "properties": {"radius": 150},
     "geometry": {"type": "Point", "coordinates": [113.9, 22.4]}},
    {"type": "Feature", "properties": {"radius": 80.5},
     "geometry": {"type": "Point", "coordinates": [113.8, 22.3]}}]})";
  // ParsePlaces reports through both outputs: the places on success and the reason on failure,
  // which the next assertion prints.
  std::vector<PlaceInput> places;
  std::string error;
  ASSERT_TRUE(ParsePlaces(text, "sites.geojson", &places, &error)) << error;
  // The size is asserted, not just expected, because the indexing below would run past the end of
  // a shorter vector.
  ASSERT_EQ(places.size(), 4u);
  EXPECT_EQ(places[0].name, "Depot");
  ASSERT_EQ(places[0].polygons.size(), 1u);
  EXPECT_EQ(places[0].polygons[0].size(), 2u);  // the outer ring and a hole
  EXPECT_EQ(places[1].name, "yards");
  // A MultiPolygon stays one place with several polygons. It is not split into places that would
  // share a name.
  EXPECT_EQ(places[1].polygons.size(), 2u);
  EXPECT_EQ(places[2].name, "17");
  EXPECT_TRUE(places[2].IsCircle());
  EXPECT_EQ(places[2].radiusM, 150);
  // The file gives [113.9, 22.4], so the second number has to land in lat. Exact comparison works
  // because the text and the literal 22.4 should round to the same double.
  EXPECT_EQ(places[2].centre.lat, 22.4);
  EXPECT_EQ(places[2].centre.lng, 113.9);
  EXPECT_EQ(places[3].name, "Place 4");
  EXPECT_EQ(places[3].radiusM, 80.5);
}

// The extension in capitals, customers.CSV, must still lead to the CSV reader.
TEST(PlacesFileTest, ReadsCsvWithTheQuotingOfRfc4180) {
  // The text mixes what different programs write: a byte-order mark that must not become part of
  // the first header name, CRLF and bare LF line ends, and a blank line that gives no place. That
  // leaves four places from the rows after the header.
  const std::string text =
      "\xEF\xBB\xBFname,lat,lng,radiusM\r\n"
      "Depot,22.5,114.0,200\r\n"
      "\"Chan, Wong & Co \"\"North\"\"\",22.51,114.02,75.5\r\n"
      "\"Two\r\nlines\",22.52,114.03,50\n"
      "\n"
      "Caf\xC3\xA9 Sol,-33.9,151.2,30\n";
  std::vector<PlaceInput> places;
  std::string error;
  ASSERT_TRUE(ParsePlaces(text, "customers.CSV", &places, &error)) << error;
  ASSERT_EQ(places.size(), 4u);
  EXPECT_EQ(places[0].name, "Depot");
  EXPECT_EQ(places[0].centre.lat, 22.5);
  EXPECT_EQ(places[0].radiusM, 200);
  // Inside quotes a comma is plain text and two quotes stand for one. Of the three quotes that end
  // the field, the first two give the quote after North and the third closes the field.
  EXPECT_EQ(places[1].name, "Chan, Wong & Co \"North\"");
  EXPECT_EQ(places[1].radiusM, 75.5);
  // The line end inside the quotes is kept byte for byte, CR included, and does not end the row.
  EXPECT_EQ(places[2].name, "Two\r\nlines");
  EXPECT_EQ(places[3].name, "Caf\xC3\xA9 Sol");
  EXPECT_EQ(places[3].centre.lng, 151.2);
}

// Wraps features in a FeatureCollection. The caller puts the commas between several features, and
// an empty string gives an empty array, as the "no features" case needs.
std::string Collection(const std::string& features) {
  return R"({"type": "FeatureCollection", "features": [)" + features + "]}";
}

// The name goes into the JSON unescaped, so it must not hold a quote or a backslash; this also
// lets the "not UTF-8" case pass a raw byte through. moreProperties follows the name's closing
// quote directly and therefore starts with its own comma, as in , "radius": 0.
std::string Feature(const std::string& name, const std::string& geometry,
                    const std::string& moreProperties = "") {
  return R"({"type": "Feature", "properties": {"name": ")" + name + "\"" + moreProperties +
         R"(}, "geometry": )" + geometry + "}";
}

// A closed ring of five positions with no fault in it, so a case built on it fails only for the
// reason it names.
const std::string kSquare =
    R"({"type": "Polygon", "coordinates": [[[0,0],[0.01,0],[0.01,0.01],[0,0.01],[0,0]]]})";

TEST(PlacesFileTest, BadFilesAreRefusedWithFileFeatureAndReason) {
  // It has no radius, which is the fault in "radius missing". The other cases that use it add a
  // radius of their own.
  const std::string point = R"({"type": "Point", "coordinates": [114, 22]})";
  // Each row is meant to break one rule and keep the others. The "too-short ring" is closed but
  // has three positions; the "self-intersecting" one is closed and long enough, but two of its
  // edges cross at 0.005, 0.005. Features and CSV rows are numbered from one, and the CSV header
  // is not counted. A misplaced quote is reported without a place name.
  struct {
    const char* name;
    std::string file, text, error;
  } cases[] = {
      {"empty", "p.geojson", "", "p.geojson: the places file is empty"},
      {"blank", "p.csv", " \r\n", "p.csv: the places file is empty"},
      {"not JSON", "p.geojson", "{\"type\": ", "p.geojson: not JSON (or not UTF-8)"},
      {"not UTF-8", "p.geojson", Collection(Feature("Caf\xE9", kSquare)),
       "p.geojson: not JSON (or not UTF-8)"},
      {"a Feature alone", "p.geojson", Feature("Depot", kSquare),
       "p.geojson: not a GeoJSON FeatureCollection"},
      {"no features", "p.geojson", Collection(""), "p.geojson: the places file holds no place"},
      {"a LineString", "p.geojson",
       Collection(Feature("Road", R"({"type": "LineString", "coordinates": [[0,0],[1,1]]})")),
       "p.geojson: feature 1 (\"Road\"): geometry type LineString is not taken (Polygon, "
       "MultiPolygon, or Point with a radius)"},
      {"no geometry", "p.geojson", Collection(Feature("Depot", "null")),
       "p.geojson: feature 1 (\"Depot\"): it has no geometry"},
      {"unclosed ring", "p.geojson",
       Collection(Feature("Depot", kSquare) + "," +
                  Feature("Yard", R"({"type": "Polygon", "coordinates":
                      [[[0,1],[0.01,1],[0.01,1.01],[0,1.01]]]})")),
       "p.geojson: feature 2 (\"Yard\"): a ring is not closed (its last position is not its "
       "first)"},
      {"too-short ring", "p.geojson",
       Collection(
           Feature("Yard", R"({"type": "Polygon", "coordinates": [[[0,1],[0.01,1],[0,1]]]})")),
       "p.geojson: feature 1 (\"Yard\"): a ring has fewer than four positions"},
      {"self-intersecting", "p.geojson",
       Collection(Feature("Bow", R"({"type": "Polygon", "coordinates":
                      [[[0,0],[0.01,0.01],[0.01,0],[0,0.01],[0,0]]]})")),
       "p.geojson: feature 1 (\"Bow\"): the polygon intersects itself"},
      {"hole outside", "p.geojson", Collection(Feature("Yard", R"({"type": "Polygon", "coordinates":
                      [[[0,0],[0.01,0],[0.01,0.01],[0,0.01],[0,0]],
                       [[0.02,0.02],[0.03,0.02],[0.03,0.03],[0.02,0.03],[0.02,0.02]]]})")),
       "p.geojson: feature 1 (\"Yard\"): a hole lies outside its polygon"},
      {"latitude out of range", "p.geojson",
       Collection(
           Feature("Pole", R"({"type": "Point", "coordinates": [10, 91]})", R"(, "radius": 10)")),
       "p.geojson: feature 1 (\"Pole\"): a coordinate is out of range"},
      {"longitude out of range", "p.geojson",
       Collection(Feature("Yard", R"({"type": "Polygon", "coordinates":
                      [[[180,0],[180.5,0],[180.5,0.5],[180,0.5],[180,0]]]})")),
       "p.geojson: feature 1 (\"Yard\"): a coordinate is out of range"},
      {"radius missing", "p.geojson", Collection(Feature("Gate", point)),
       "p.geojson: feature 1 (\"Gate\"): a Point needs a radius property in metres"},
      {"radius zero", "p.geojson", Collection(Feature("Gate", point, R"(, "radius": 0)")),
       "p.geojson: feature 1 (\"Gate\"): the radius must be above zero metres"},
      {"radius negative", "p.geojson", Collection(Feature("Gate", point, R"(, "radius": -5)")),
       "p.geojson: feature 1 (\"Gate\"): the radius must be above zero metres"},
      {"radius not a number", "p.geojson",
       Collection(Feature("Gate", point, R"(, "radius": "50")")),
       "p.geojson: feature 1 (\"Gate\"): the radius is not a number"},
      {"two of one name", "p.geojson",
       Collection(Feature("Depot", kSquare) + "," + Feature("Gate", point, R"(, "radius": 5)") +
                  "," + Feature("Depot", point, R"(, "radius": 5)")),
       "p.geojson: feature 3 (\"Depot\"): the same name as feature 1"},
      {"CSV without its header", "p.csv", "Depot,22.5,114,100\n",
       "p.csv: the first line must be name,lat,lng,radiusM"},
      {"CSV radius missing", "p.csv", "name,lat,lng,radiusM\nDepot,22.5,114,\n",
       "p.csv: row 1 (\"Depot\"): a circle needs a radius in metres"},
      {"CSV radius zero", "p.csv", "name,lat,lng,radiusM\nA,1,1,5\nDepot,22.5,114,0\n",
       "p.csv: row 2 (\"Depot\"): the radius must be above zero metres"},
      {"CSV radius negative", "p.csv", "name,lat,lng,radiusM\nDepot,22.5,114,-1\n",
       "p.csv: row 1 (\"Depot\"): the radius must be above zero metres"},
      {"CSV radius not a number", "p.csv", "name,lat,lng,radiusM\nDepot,22.5,114,wide\n",
       "p.csv: row 1 (\"Depot\"): the radius is not a number"},
      {"CSV lat not a number", "p.csv", "name,lat,lng,radiusM\nDepot,22;5,114,5\n",
       "p.csv: row 1 (\"Depot\"): lat or lng is not a number"},
      {"CSV out of range", "p.csv", "name,lat,lng,radiusM\nDepot,22.5,-181,5\n",
       "p.csv: row 1 (\"Depot\"): a coordinate is out of range"},
      {"CSV too few fields", "p.csv", "name,lat,lng,radiusM\nDepot,22.5,114\n",
       "p.csv: row 1 (\"Depot\"): a row needs 4 fields (name,lat,lng,radiusM)"},
      {"CSV stray quote", "p.csv", "name,lat,lng,radiusM\nDe\"pot,22.5,114,5\n",
       "p.csv: row 1: a quote out of place"},
      {"CSV unterminated quote", "p.csv", "name,lat,lng,radiusM\n\"Depot,22.5,114,5\n",
       "p.csv: row 1: a quote out of place"},
      {"CSV not UTF-8", "p.csv", "name,lat,lng,radiusM\nCaf\xE9,22.5,114,5\n", "p.csv: not UTF-8"},
      {"CSV two of one name", "p.csv", "name,lat,lng,radiusM\nA,1,1,5\nA,2,2,5\n",
       "p.csv: row 2 (\"A\"): the same name as row 1"},
      {"CSV header only", "p.csv", "name,lat,lng,radiusM\r\n",
       "p.csv: the places file holds no place"},
  };
  // Both outputs are made anew for each case, so nothing left by one file can hide a fault in the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlaceInput> places;
    std::string error;
    // An expectation, not an assertion, so that one wrong case does not keep the rest of the table
    // from running.
    EXPECT_FALSE(ParsePlaces(c.text, c.file, &places, &error));
    EXPECT_EQ(error, c.error);
    // A bad file gives no places at all, not even the good ones before the fault: "unclosed ring"
    // has a valid Depot first, and "CSV radius zero" has a valid row A.
    EXPECT_TRUE(places.empty());
  }
}

}  // namespace
