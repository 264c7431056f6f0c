/*
 * Loads a trips or stops file whole into memory, tells from its header which of the two it is, and
 * turns the rows of one device into spans. ReadTripSpans drives it: it strips the byte-order mark,
 * matches the header against the known forms, then splits the rest record by record and hands the
 * device's rows to ParseSpan. Cells are found by position through SpanColumns, which looks their
 * names up in the writer's header constants.
 */
#include "formats/tripscsv.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "formats/fuelfiles.h"
#include "formats/motionrows.h"
#include "formats/trackcsv.h"
#include "formats/trackfile.h"
#include "xlib/platform.h"

namespace {

// The place of a column in the writer's header.
std::size_t ColumnOf(std::string_view header, std::string_view name) {
  // For "a,bc,d" and "bc" the cell "a" fails, begin moves to 2 and the result is 1. In the last
  // cell comma is npos and substr clips the length to the end; a name not found gives npos.
  std::size_t column = 0;
  for (std::size_t begin = 0;; ++column) {
    const std::size_t comma = header.find(',', begin);
    if (header.substr(begin, comma - begin) == name) return column;
    if (comma == std::string_view::npos) return std::string_view::npos;
    begin = comma + 1;
  }
}

// Where the reader finds what it keeps, in a trips or in a stops file.
struct SpanColumns {
  explicit SpanColumns(bool trips)
      : header(trips ? kTripsHeader : kStopsHeader),
        device(ColumnOf(header, "devIDNO")),
        number(ColumnOf(header, trips ? "trip" : "stop")),
        start(ColumnOf(header, "start")),
        end(ColumnOf(header, "end")),
        duration(ColumnOf(header, "durationSeconds")),
        distance(ColumnOf(header, "distanceGpsKm")),
        lat(ColumnOf(header, trips ? "startLat" : "lat")),
        lng(ColumnOf(header, trips ? "startLng" : "lng")),
        count(static_cast<std::size_t>(std::count(header.begin(), header.end(), ',')) + 1) {}
  // Declared first because members are initialised in declaration order and the ones below are
  // computed from it.
  std::string_view header;
  std::size_t device, number, start, end, duration, distance, lat, lng, count;
};

bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* error) {
  xplat::File file = xplat::File::OpenForReading(path, nullptr);
  if (!file.IsOpen()) {
    *error = "cannot open " + path;
    return false;
  }
  char block[65536];
  long long n = 0;
  while ((n = file.Read(block, sizeof block, nullptr)) > 0) {
    bytes->append(block, static_cast<std::size_t>(n));
  }
  if (n < 0) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

// One data row as a span; false when a cell it needs cannot be read.
bool ParseSpan(const std::vector<std::string>& fields, const SpanColumns& columns, bool trips,
               TripSpan* span) {
  span->kind = trips ? TripSpan::Kind::kTrip : TripSpan::Kind::kStop;
  if (!ParseCsvInteger(fields[columns.number], &span->number) ||
      !ParseTrackDateTime(fields[columns.start], &span->start) ||
      !ParseTrackDateTime(fields[columns.end], &span->end) ||
      !ParseCsvInteger(fields[columns.duration], &span->durationSeconds)) {
    return false;
  }
  // A trip without a readable distance keeps NaN, which tells it from one of 0 km.
  span->distanceKm = std::numeric_limits<double>::quiet_NaN();
  const bool placed = ParseCsvNumber(fields[columns.lat], &span->lat) &&
                      ParseCsvNumber(fields[columns.lng], &span->lng);
  if (!trips) return placed;  // a stop is drawn where it was; without a place it is of no use
  double km = 0;
  if (ParseCsvNumber(fields[columns.distance], &km)) span->distanceKm = km;
  // One coordinate may have been read before the other failed; both go to 0 so that no half of a
  // place remains.
  if (!placed) span->lat = span->lng = 0;
  return true;
}

}  // namespace

bool ReadTripSpans(const std::string& path, const std::string& device, std::vector<TripSpan>* spans,
                   std::string* error) {
  spans->clear();
  std::string bytes;
  if (!ReadWholeFile(path, &bytes, error)) return false;
  std::string_view rest = bytes;
  // Only the excel form starts with the mark, and only it guards the cells.
  const bool excel = rest.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark;
  // Left in place, the mark would stick to the first header cell and the header would match
  // nothing.
  if (excel) rest.remove_prefix(kUtf8ByteOrderMark.size());

  std::vector<std::string> fields;
  std::size_t consumed = 0;
  int lineEnds = 0;
  if (SplitCsvRecord(rest, true, &fields, &consumed, &lineEnds) != CsvRecordResult::kComplete) {
    *error = path + ": no header line";
    return false;
  }
  rest.remove_prefix(consumed);
  // A run with --places adds its columns after the spans' own, and one with
  // --fuel its columns after those of the trips.
  const std::string tripsHeader = kTripsHeader, stopsHeader = kStopsHeader;
  const std::string tripHeaders[] = {tripsHeader, tripsHeader + kTripPlacesColumns,
                                     tripsHeader + kTripsFuelColumns,
                                     tripsHeader + kTripPlacesColumns + kTripsFuelColumns};
  const bool trips = std::any_of(std::begin(tripHeaders), std::end(tripHeaders),
                                 [&](const std::string& h) { return IsCsvHeader(fields, h); });
  if (!trips && !IsCsvHeader(fields, stopsHeader) &&
      !IsCsvHeader(fields, stopsHeader + kStopPlacesColumns)) {
    *error = path + ": not a trips or stops file";
    return false;
  }
  SpanColumns columns(trips);
  // Added columns sit after the known ones, so the positions still hold. Only the expected cell
  // count follows the file's own header, or the rows of a file with places or fuel would be
  // skipped.
  columns.count = fields.size();
  while (!rest.empty()) {
    const CsvRecordResult result = SplitCsvRecord(rest, true, &fields, &consumed, &lineEnds);
    // A record that takes no bytes would loop for ever; an unfinished last one ends the reading,
    // and the spans found before it stand.
    if (result == CsvRecordResult::kIncomplete || consumed == 0) break;
    rest.remove_prefix(consumed);
    // rest has already moved past the record, so a malformed row or one with another number of
    // cells costs only itself.
    if (result != CsvRecordResult::kComplete || fields.size() != columns.count) continue;
    const std::string_view cell = fields[columns.device];
    if ((excel ? ExcelUnguarded(cell) : cell) != device) continue;
    TripSpan span;
    if (ParseSpan(fields, columns, trips, &span)) spans->push_back(span);
  }
  return true;
}
