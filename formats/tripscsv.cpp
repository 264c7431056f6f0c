#include "formats/tripscsv.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>

#include "formats/trackcsv.h"
#include "xlib/platform.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Excel-friendly files write texts that look like numbers as ="0012".
std::string_view Unwrapped(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 2) == "=\"" && text.back() == '"') {
    return text.substr(2, text.size() - 3);
  }
  return text;
}

bool ParseNumber(std::string_view text, double* value) {
  text = Unwrapped(text);
  if (text.empty()) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && ptr == text.data() + text.size() && std::isfinite(*value);
}

bool ParseWhole(std::string_view text, std::int64_t* value) {
  text = Unwrapped(text);
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

bool ReadTripSpans(const std::string& path, const std::string& device, std::vector<TripSpan>* spans,
                   std::string* error) {
  spans->clear();
  xplat::File file = xplat::File::OpenForReading(path, nullptr);
  if (!file.IsOpen()) {
    *error = "cannot open " + path;
    return false;
  }
  std::string bytes;
  char block[65536];
  long long n = 0;
  while ((n = file.Read(block, sizeof block, nullptr)) > 0) {
    bytes.append(block, static_cast<std::size_t>(n));
  }
  if (n < 0) {
    *error = "cannot read " + path;
    return false;
  }
  std::string_view rest = bytes;
  if (rest.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    rest.remove_prefix(kByteOrderMark.size());
  }

  std::vector<std::string> fields;
  std::size_t consumed = 0;
  int lineEnds = 0;
  if (SplitCsvRecord(rest, true, &fields, &consumed, &lineEnds) != CsvRecordResult::kComplete) {
    *error = path + ": no header line";
    return false;
  }
  rest.remove_prefix(consumed);
  std::map<std::string, std::size_t> column;
  for (std::size_t i = 0; i < fields.size(); ++i) column[fields[i]] = i;
  const bool trips = column.count("trip") != 0;
  const bool stops = column.count("stop") != 0;
  const char* required[] = {"devIDNO", "start", "end", "durationSeconds"};
  for (const char* name : required) {
    if (column.count(name) == 0 || trips == stops) {
      *error = path + ": not a trips or stops file";
      return false;
    }
  }
  auto field = [&](const char* name) -> std::string_view {
    const auto it = column.find(name);
    if (it == column.end() || it->second >= fields.size()) return {};
    return fields[it->second];
  };

  while (!rest.empty()) {
    const CsvRecordResult result = SplitCsvRecord(rest, true, &fields, &consumed, &lineEnds);
    if (result == CsvRecordResult::kIncomplete || consumed == 0) break;
    rest.remove_prefix(consumed);
    if (result != CsvRecordResult::kComplete || Unwrapped(field("devIDNO")) != device) continue;
    TripSpan span;
    span.kind = trips ? TripSpan::Kind::kTrip : TripSpan::Kind::kStop;
    if (!ParseWhole(field(trips ? "trip" : "stop"), &span.number) ||
        !ParseTrackDateTime(Unwrapped(field("start")), &span.start) ||
        !ParseTrackDateTime(Unwrapped(field("end")), &span.end) ||
        !ParseWhole(field("durationSeconds"), &span.durationSeconds)) {
      continue;
    }
    span.distanceKm = std::numeric_limits<double>::quiet_NaN();
    if (trips) {
      double km = 0;
      if (ParseNumber(field("distanceGpsKm"), &km)) span.distanceKm = km;
      if (!ParseNumber(field("startLat"), &span.lat) ||
          !ParseNumber(field("startLng"), &span.lng)) {
        span.lat = span.lng = 0;
      }
    } else if (!ParseNumber(field("lat"), &span.lat) || !ParseNumber(field("lng"), &span.lng)) {
      continue;  // a stop is drawn where it was; without a place it is of no use
    }
    spans->push_back(span);
  }
  return true;
}
