// The places file a run asks about visits to: a GeoJSON FeatureCollection
// of Polygon, MultiPolygon and Point features (a Point with a `radius`
// property in metres), or a CSV file "name,lat,lng,radiusM" (RFC 4180
// quoting, UTF-8) of circles. A file name ending in ".csv" is read as CSV,
// any other as GeoJSON.
//
// A place's name is its `name` property, else its `id`, else "Place N" (N
// its position in the file, from 1). Nothing is dropped: any fault is an
// error naming the file, the place and the reason.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "track/places.h"

// The places of the text; false with *error "<file>: <what>" otherwise.
// fileName only names the file in errors.
bool ParsePlaces(std::string_view text, const std::string& fileName,
                 std::vector<PlaceInput>* places, std::string* error);

// Reads and parses the file, and builds its places' index; null with
// *error otherwise.
std::shared_ptr<const PlaceSet> ReadPlacesFile(const std::string& path, std::string* error);
