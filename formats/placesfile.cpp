/*
 * Turns the text of a GeoJSON or CSV places file into PlaceInput values and then a PlaceSet,
 * stopping at a fault with a message that names the file and the reason. ReadPlacesFile loads the
 * bytes and hands them to ParsePlaces, which strips the byte order mark, picks ParseCsv or
 * ParseGeoJson by the ending of the file name and lastly refuses duplicate names. The helpers that
 * read a place's geometry, radius or CSV fields return an error text, empty on success, and the
 * two parsers put the file and place in front of it. A parser may leave a partly filled list on
 * failure; ParsePlaces clears it.
 */
#include "formats/placesfile.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "xlib/platform.h"

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxFileBytes = std::size_t{1} << 30;

// "feature 3 (\"Depot\")" or "row 4 (\"Depot\")".
std::string Which(const char* unit, std::size_t number, const std::string& name) {
  std::string text = std::string(unit) + " " + std::to_string(number);
  if (!name.empty()) text += " (\"" + name + "\")";
  return text;
}

// The length test comes first because size() - 4 would wrap around for a shorter path and substr
// would throw. Only A to Z are lowered, so the locale plays no part: "Depots.CSV" counts as CSV.
bool EndsWithCsv(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  for (char& c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return end == ".csv";
}

// Takes the number of continuation bytes from the lead byte, then checks that each has the form
// 10xxxxxx. A stray continuation byte, C0, C1 and F5 upwards give 4, which stands for no valid
// lead. For the bytes C3 A9, more is 1 and i moves on by 2; C3 alone at the end of the text fails
// the length test.
bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t more = c < 0x80                ? 0
                             : c >= 0xC2 && c < 0xE0 ? 1
                             : c >= 0xE0 && c < 0xF0 ? 2
                             : c >= 0xF0 && c < 0xF5 ? 3
                                                     : 4;
    if (more == 4 || (more > 0 && i + more >= text.size())) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += more + 1;
  }
  return true;
}

std::string_view WithoutByteOrderMark(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

bool Blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// ---- GeoJSON ----

// One position: [lng, lat] or [lng, lat, height]; the height is ignored.
bool ReadPosition(const Json& value, LngLat* out) {
  if (!value.is_array() || value.size() < 2 || value.size() > 3) return false;
  for (const Json& n : value) {
    if (!n.is_number()) return false;
  }
  *out = {value[0].get<double>(), value[1].get<double>()};
  return true;
}

// Rings of one polygon; an error text when they are not arrays of
// positions.
std::string ReadRings(const Json& value, std::vector<std::vector<LngLat>>* rings) {
  if (!value.is_array() || value.empty()) return "a polygon has no rings";
  for (const Json& ring : value) {
    if (!ring.is_array()) return "a ring is not a list of positions";
    auto& positions = rings->emplace_back();
    for (const Json& position : ring) {
      LngLat p;
      if (!ReadPosition(position, &p)) return "a position is not two or three numbers";
      positions.push_back(p);
    }
  }
  return {};
}

// An empty or non-string name falls through to the id, and a missing or unusable id to the number
// in the file. A numeric id becomes its JSON text, so 17 gives "17".
std::string FeatureName(const Json& feature, std::size_t number) {
  const auto properties = feature.find("properties");
  if (properties != feature.end() && properties->is_object()) {
    const auto name = properties->find("name");
    if (name != properties->end() && name->is_string() && !name->get<std::string>().empty()) {
      return name->get<std::string>();
    }
  }
  const auto id = feature.find("id");
  if (id != feature.end() && id->is_string()) return id->get<std::string>();
  if (id != feature.end() && id->is_number()) return id->dump();
  return "Place " + std::to_string(number);
}

std::string ReadRadius(const Json& feature, double* radius) {
  const auto properties = feature.find("properties");
  // The absence test must come before the [] below: on a const object nlohmann's operator[] needs
  // the key to exist.
  if (properties == feature.end() || !properties->is_object() ||
      properties->find("radius") == properties->end()) {
    return "a Point needs a radius property in metres";
  }
  const Json& value = (*properties)["radius"];
  if (!value.is_number()) return "the radius is not a number";
  *radius = value.get<double>();
  if (!(*radius > 0)) return "the radius must be above zero metres";
  return {};
}

// The feature's geometry into *place; an error text otherwise.
std::string ReadGeometry(const Json& feature, PlaceInput* place) {
  // is_object goes first because value() throws on anything but an object. A missing type gives
  // null, which differs from "Feature" and so is refused the same way.
  if (!feature.is_object() || feature.value("type", Json()) != "Feature") return "not a Feature";
  const auto geometry = feature.find("geometry");
  if (geometry == feature.end() || !geometry->is_object()) return "it has no geometry";
  const Json type = geometry->value("type", Json());
  const auto coordinates = geometry->find("coordinates");
  if (!type.is_string()) return "its geometry has no type";
  const std::string kind = type.get<std::string>();
  if (kind != "Point" && kind != "Polygon" && kind != "MultiPolygon") {
    return "geometry type " + kind +
           " is not taken (Polygon, MultiPolygon, or Point with a radius)";
  }
  if (coordinates == geometry->end()) return "its geometry has no coordinates";
  if (kind == "Point") {
    if (!ReadPosition(*coordinates, &place->centre))
      return "a position is not two or three numbers";
    return ReadRadius(feature, &place->radiusM);
  }
  if (kind == "Polygon") return ReadRings(*coordinates, &place->polygons.emplace_back());
  if (!coordinates->is_array() || coordinates->empty()) return "a MultiPolygon has no polygons";
  for (const Json& polygon : *coordinates) {
    std::string problem = ReadRings(polygon, &place->polygons.emplace_back());
    if (!problem.empty()) return problem;
  }
  return {};
}

// The first place, in file order, that PlaceProblem refuses, and why;
// checked on several threads, since validity is most of the cost of reading
// a large file of detailed polygons.
std::optional<std::pair<std::size_t, std::string>> FirstProblem(
    const std::vector<PlaceInput>& places) {
  constexpr std::size_t kSlice = 64;
  std::vector<std::string> problems(places.size());
  // hardware_concurrency may return 0, hence the lower bound of 1.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::atomic<std::size_t> next{0};
  {
    // Leaving the inner scope joins the jthreads, so problems is complete before it is read. No
    // lock is needed, as fetch_add hands each slice to one worker and each index is written once.
    std::vector<std::jthread> workers;
    // No more workers than slices: 130 places fill three slices (from 0, 64 and 128), so at most
    // three threads start, and an empty list starts none.
    for (unsigned t = 0; t < threads && t * kSlice < places.size(); ++t) {
      workers.emplace_back([&] {
        for (std::size_t at = next.fetch_add(kSlice); at < places.size();
             at = next.fetch_add(kSlice)) {
          const std::size_t end = std::min(places.size(), at + kSlice);
          for (std::size_t i = at; i < end; ++i) problems[i] = PlaceProblem(places[i]);
        }
      });
    }
  }
  // Workers finish in no fixed order; scanning by index is what gives the first fault in file
  // order.
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!problems[i].empty()) return std::make_pair(i, problems[i]);
  }
  return std::nullopt;
}

bool ParseGeoJson(std::string_view text, const std::string& fileName,
                  std::vector<PlaceInput>* places, std::string* error) {
  const Json doc = Json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) {
    *error = fileName + ": not JSON (or not UTF-8)";
    return false;
  }
  if (!doc.is_object() || doc.value("type", Json()) != "FeatureCollection" ||
      !doc.contains("features") || !doc["features"].is_array()) {
    *error = fileName + ": not a GeoJSON FeatureCollection";
    return false;
  }
  // The features as they read, up to the first that does not; then their
  // shapes checked, so the first fault in file order is the one told.
  std::string unread;
  std::string unreadName;
  std::size_t number = 0;
  for (const Json& feature : doc["features"]) {
    ++number;
    PlaceInput place;
    place.name = feature.is_object() ? FeatureName(feature, number) : "";
    unread = ReadGeometry(feature, &place);
    if (!unread.empty()) {
      unreadName = place.name;
      break;
    }
    places->push_back(std::move(place));
  }
  // Runs even when a feature could not be read, because the places in the list all stand before
  // that feature. If feature 5 is unreadable and feature 2 has a bad shape, feature 2 is reported.
  // index + 1 is the feature's number, since reading stops at the first failure and skips none.
  if (const auto problem = FirstProblem(*places)) {
    const auto& [index, why] = *problem;
    *error = fileName + ": " + Which("feature", index + 1, (*places)[index].name) + ": " + why;
    return false;
  }
  if (!unread.empty()) {
    *error = fileName + ": " + Which("feature", number, unreadName) + ": " + unread;
    return false;
  }
  return true;
}

// ---- CSV ----

// The next record's fields (RFC 4180: quoted fields may hold commas,
// doubled quotes and line breaks); false at a quote out of place.
bool NextRecord(std::string_view text, std::size_t* at, std::vector<std::string>* fields) {
  fields->assign(1, std::string());
  // quoted is true between the quotes; wasQuoted stays true until the next comma, so text after a
  // closing quote, as in "a"b, is refused.
  bool quoted = false, wasQuoted = false;
  std::size_t i = *at;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        fields->back().push_back(c);
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        fields->back().push_back('"');
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    if (c == ',') {
      fields->emplace_back();
      wasQuoted = false;
    } else if (c == '\n' || c == '\r') {
      // break skips the loop's own ++i, so the line end is stepped over here, CR LF as one.
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      break;
    } else if (c == '"') {
      // A quote may only open a field: ab"c and a second quoted part in one field both fail.
      if (!fields->back().empty() || wasQuoted) return false;
      quoted = wasQuoted = true;
    } else {
      if (wasQuoted) return false;
      fields->back().push_back(c);
    }
  }
  *at = i;
  // Still inside quotes at the end of the text means the closing quote is missing.
  return !quoted;
}

std::optional<double> Number(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "12m" is no number, and neither is a value out of double's
  // range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars reads "inf" and "nan" as numbers.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::string CsvPlace(const std::vector<std::string>& fields, PlaceInput* place) {
  if (fields.size() != 4) return "a row needs 4 fields (name,lat,lng,radiusM)";
  const std::optional<double> lat = Number(fields[1]), lng = Number(fields[2]);
  if (!lat || !lng) return "lat or lng is not a number";
  // The file has lat before lng, LngLat has lng first.
  place->centre = {*lng, *lat};
  const std::optional<double> radius = Number(fields[3]);
  if (fields[3].empty()) return "a circle needs a radius in metres";
  if (!radius) return "the radius is not a number";
  place->radiusM = *radius;
  if (!(*radius > 0)) return "the radius must be above zero metres";
  return PlaceProblem(*place);
}

bool ParseCsv(std::string_view text, const std::string& fileName, std::vector<PlaceInput>* places,
              std::string* error) {
  // nlohmann's parser refuses bad UTF-8 by itself; NextRecord splits bytes without looking at
  // them, so the test is made here.
  if (!IsUtf8(text)) {
    *error = fileName + ": not UTF-8";
    return false;
  }
  std::size_t at = 0;
  std::vector<std::string> fields;
  if (!NextRecord(text, &at, &fields) ||
      fields != std::vector<std::string>{"name", "lat", "lng", "radiusM"}) {
    *error = fileName + ": the first line must be name,lat,lng,radiusM";
    return false;
  }
  // row counts records below the header, not lines: empty lines are left out and a line break
  // inside quotes does not add one.
  for (std::size_t row = 1; at < text.size(); ++row) {
    const std::size_t start = at;
    const bool ok = NextRecord(text, &at, &fields);
    // An empty line and a lone quoted empty field ("") split alike; looking at the raw text tells
    // them apart, so the latter is reported as lacking fields.
    if (ok && fields.size() == 1 && fields[0].empty() && Blank(text.substr(start, at - start))) {
      --row;  // an empty line holds no place
      continue;
    }
    PlaceInput place;
    // A record that cannot be split has no name to tell.
    if (ok) place.name = fields[0].empty() ? "Place " + std::to_string(row) : fields[0];
    const std::string problem = ok ? CsvPlace(fields, &place) : "a quote out of place";
    if (!problem.empty()) {
      *error = fileName + ": " + Which("row", row, place.name) + ": " + problem;
      return false;
    }
    places->push_back(std::move(place));
  }
  return true;
}

}  // namespace

bool ParsePlaces(std::string_view text, const std::string& fileName,
                 std::vector<PlaceInput>* places, std::string* error) {
  places->clear();
  text = WithoutByteOrderMark(text);
  if (Blank(text)) {
    *error = fileName + ": the places file is empty";
    return false;
  }
  const bool csv = EndsWithCsv(fileName);
  if (!(csv ? ParseCsv(text, fileName, places, error)
            : ParseGeoJson(text, fileName, places, error))) {
    places->clear();
    return false;
  }
  if (places->empty()) {
    *error = fileName + ": the places file holds no place";
    return false;
  }
  // Names must be unique, and made-up ones count too: an unnamed second feature clashes with a
  // first one called "Place 2". i + 1 matches the row or feature number in the other messages
  // because each one read gave one place.
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < places->size(); ++i) {
    const std::string& name = (*places)[i].name;
    const auto [it, fresh] = seen.emplace(name, i + 1);
    if (!fresh) {
      *error = fileName + ": " + Which(csv ? "row" : "feature", i + 1, name) +
               ": the same name as " + (csv ? "row " : "feature ") + std::to_string(it->second);
      places->clear();
      return false;
    }
  }
  return true;
}

std::shared_ptr<const PlaceSet> ReadPlacesFile(const std::string& path, std::string* error) {
  std::string text;
  // Read to its size: ReadFileStart makes room for all it is asked for.
  const xplat::FileStamp stamp = xplat::GetFileStamp(path);
  // One byte beyond the file's size, capped at the limit plus one: a file over 1 GiB can so give
  // more than kMaxFileBytes and be refused below, while one of exactly 1 GiB passes.
  const std::size_t want =
      stamp.exists
          ? static_cast<std::size_t>(std::min<std::uint64_t>(stamp.size, kMaxFileBytes)) + 1
          : 1;
  if (!xplat::ReadFileStart(path, want, &text)) {
    *error = path + ": cannot be read";
    return nullptr;
  }
  if (text.size() > kMaxFileBytes) {
    *error = path + ": a places file of more than 1 GiB";
    return nullptr;
  }
  std::vector<PlaceInput> places;
  if (!ParsePlaces(text, path, &places, error)) return nullptr;
  return std::make_shared<PlaceSet>(places);
}
