/*
 * Turns the results of a run into text: a JSON document for programs, a one-line summary for
 * people, and separately a CSV list of devices. RunReportJson walks the days and then the devices,
 * building each entry with the small helpers above it, and turns the whole into text in one step
 * at the end. RunSummaryLine adds up the checks of the devices and words its counts through
 * AppendCount. Nothing here writes a file; the callers get strings.
 */
#include "formats/runreport.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "formats/trackfile.h"
#include "xlib/xcalendar.h"

namespace {

using Json = nlohmann::ordered_json;

std::string DateText(int year, int month, int day) {
  std::string text;
  AppendDate(text, year, month, day);
  return text;
}

const char* StatusText(DayStatus status) {
  switch (status) {
    case DayStatus::kExported:
      return "exported";
    case DayStatus::kMissing:
      return "missing";
    case DayStatus::kFailed:
      return "failed";
    case DayStatus::kNotExported:
      return "not exported";
  }
  // Reached only by a value outside the enumerators, which is then reported as a failure.
  return "failed";
}

// An empty text becomes null, so a reader can tell "no value" from a value.
Json OptionalText(const std::string& text) { return text.empty() ? Json() : Json(text); }

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length = 1;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // The second byte alone settles these cases: E0 80 80 would be an overlong form, and ED A0
      // 80 would be the surrogate U+D800.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // In the same way F4 90 80 80 would be U+110000, one past the last code point.
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The length test must come first, as it keeps byte(i + 1) inside the text when a sequence is
    // cut off at the end.
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((byte(i + k) & 0xC0u) != 0x80u) return false;
    }
    i += length;
  }
  return true;
}

std::string HexBytes(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(text.size() * 2);
  for (const char c : text) {
    // The cast matters where char is signed: a negative value would index before the table. The
    // byte 0xE9 gives "e9".
    hex.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(kDigits[static_cast<unsigned char>(c) & 0x0Fu]);
  }
  return hex;
}

// JSON text holds only characters: a device number or file name that is not
// UTF-8 would show with U+FFFD in place of its bad bytes, the same for
// devices that differ only there. Its bytes are given in hex beside it.
void PutText(Json& entry, const char* key, const std::string& text) {
  entry[key] = text;
  if (!IsUtf8(text)) entry[std::string(key) + "Hex"] = HexBytes(text);
}

Json ChecksJson(const TrackChecks& checks) {
  Json json;
  // The table gives each check's key and pointers to its members in TrackChecks. Whether a check
  // is written as an object or as a bare number depends on the table alone, so its shape is the
  // same for every device.
  for (const TrackCheckName& check : kTrackCheckNames) {
    if (check.longest != nullptr) {
      json[check.key] = {{"count", checks.*check.count}, {"longestSeconds", checks.*check.longest}};
    } else {
      json[check.key] = checks.*check.count;
    }
  }
  return json;
}

// Kilometres to the metre and speeds to the tenth, as the files write them.
double Rounded(double value, double scale) { return std::round(value * scale) / scale; }

// The fuel totals over the range, in the device's units to the hundredth
// as fuel.csv writes them; null where a device without a sensor has none.
void AddFuelSummary(Json& json, const FuelSummary& fuel) {
  const SpanFuel& range = fuel.range;
  const auto units = [](const std::optional<double>& value) {
    return value ? Json(Rounded(*value, 100)) : Json();
  };
  json["fuelSensor"] = fuel.sensor;
  json["fuelUsed"] = units(range.used);
  json["fuelPer100Km"] = units(range.per100Km);
  // These members are plain numbers that cannot be empty, so the sensor flag decides. Without it,
  // a device that has no sensor would seem to have had 0 refuels.
  json["refuels"] = fuel.sensor ? Json(range.refuels) : Json();
  json["refuelled"] = fuel.sensor ? Json(Rounded(range.refuelled, 100)) : Json();
  json["drains"] = fuel.sensor ? Json(range.drains) : Json();
  json["drained"] = fuel.sensor ? Json(Rounded(range.drained, 100)) : Json();
}

Json SummaryJson(const DeviceSummary& summary) {
  const MotionSummary& s = summary.motion;
  Json json;
  json["trips"] = s.trips;
  json["stops"] = s.stops;
  // A scale of 1000 keeps three decimals: 12.34567 km is written as 12.346.
  json["distanceGpsKm"] = Rounded(s.distanceGpsKm, 1000);
  json["distanceOdometerKm"] =
      s.distanceOdometerKm ? Json(Rounded(*s.distanceOdometerKm, 1000)) : Json();
  json["drivingSeconds"] = s.drivingSeconds;
  json["stoppedSeconds"] = s.stoppedSeconds;
  json["maxSpeedKmh"] = Rounded(s.maxSpeedKmh, 10);
  json["overspeedEpisodes"] = s.overspeedEpisodes;
  // Without a fuel result the fuel keys are left out altogether, unlike the nulls written for a
  // device that was analysed but has no sensor.
  if (summary.fuel) AddFuelSummary(json, *summary.fuel);
  if (summary.visits) {
    json["visits"] = summary.visits->visits;
    json["placesVisited"] = summary.visits->placesVisited;
  }
  return json;
}

void AppendCount(std::string& out, std::int64_t count, const char* one, const char* many) {
  // The separator depends on what out already holds, so a list built from an empty string needs no
  // special case for its first item.
  if (!out.empty()) out += ", ";
  out += std::to_string(count);
  out += ' ';
  out += count == 1 ? one : many;
}

}  // namespace

std::string RunReportJson(const RunReportHeader& header, const ExportReport& report) {
  Json json;
  json["tool"] = header.tool;
  json["version"] = header.version;
  json["dbPath"] = header.dbPath;
  json["exportPath"] = header.exportPath;
  json["start"] = DateText(header.start.wYear, header.start.wMonth, header.start.wDay);
  json["end"] = DateText(header.end.wYear, header.end.wMonth, header.end.wDay);
  json["ok"] = header.ok;
  // Present for every outcome but kDone, even when the files had already taken their names.
  if (!report.FilesComplete()) json["error"] = report.error;

  Json days = Json::array();
  for (const DayReport& day : report.days) {
    Json entry;
    entry["date"] = DateText(day.year, day.month, day.day);
    entry["status"] = StatusText(day.status);
    if (day.status == DayStatus::kFailed) entry["error"] = day.error;
    entry["rowsRead"] = day.rowsRead;
    entry["repeatedTimes"] = day.repeatedTimes;
    entry["emptyRecords"] = day.emptyRecords;
    entry["written"] = day.written;
    days.push_back(std::move(entry));
  }
  json["days"] = std::move(days);

  Json devices = Json::array();
  for (const DeviceReport& device : report.devices) {
    Json entry;
    PutText(entry, "devIDNO", device.devIdno);
    if (device.skipped.empty()) {
      entry["status"] = "exported";
      PutText(entry, "trackFile", device.trackFile);
    } else {
      entry["status"] = "skipped";
      entry["reason"] = device.skipped;
      // The key stays, as null, so a reader finds trackFile in skipped and exported entries alike.
      entry["trackFile"] = Json();
    }
    entry["records"] = device.records;
    entry["first"] = OptionalText(device.first);
    entry["last"] = OptionalText(device.last);
    entry["checks"] = ChecksJson(device.checks);
    // This count comes from the fuel analysis and not from TrackChecks, so it is added to the
    // object ChecksJson has already built.
    if (device.summary && device.summary->fuel) {
      entry["checks"]["fuelNegativeSpans"] = device.summary->fuel->negativeSpans;
    }
    if (device.summary) entry["summary"] = SummaryJson(*device.summary);
    devices.push_back(std::move(entry));
  }
  json["devices"] = std::move(devices);
  // The replace handler is needed because dump would otherwise throw on text that is not UTF-8.
  // The false keeps non-ASCII characters as they are instead of escaping them.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::size_t ExportReport::SkippedDevices() const {
  return static_cast<std::size_t>(std::count_if(
      devices.begin(), devices.end(), [](const DeviceReport& d) { return !d.skipped.empty(); }));
}

std::string RunSummaryLine(const ExportReport& report) {
  std::string line;
  const auto skipped = static_cast<std::int64_t>(report.SkippedDevices());
  // Counts only the devices that got files: 20 devices with 2 skipped read "18 devices (2
  // skipped)".
  AppendCount(line, static_cast<std::int64_t>(report.devices.size()) - skipped, "device",
              "devices");
  if (skipped > 0) line += " (" + std::to_string(skipped) + " skipped)";
  AppendCount(line, report.records, "record", "records");
  line += "; days: " + std::to_string(report.daysExported) + " exported, " +
          std::to_string(report.daysMissing) + " missing, " + std::to_string(report.daysFailed) +
          " failed; checks: ";
  TrackChecks total;
  for (const DeviceReport& device : report.devices) total += device.checks;
  // Built apart from line so that its commas start afresh and its emptiness shows that no check
  // found anything.
  std::string found;
  for (const TrackCheckName& check : kTrackCheckNames) {
    if (total.*check.count == 0) continue;
    AppendCount(found, total.*check.count, check.one, check.many);
    if (check.longest != nullptr) {
      found += " (longest " + std::to_string(total.*check.longest) + " s)";
    }
  }
  line += found.empty() ? "nothing found" : found;
  // The counts are of what was read; a run that did not complete put none of
  // its files in place, which the counts alone would hide.
  if (report.outcome == ExportOutcome::kCancelled) {
    line += "; cancelled, files not written";
  } else if (!report.FilesComplete()) {
    line += report.filesInPlace ? "; failed, files written" : "; failed, files not written";
  }
  return line;
}

std::string DeviceListingCsv(const std::vector<DeviceListing>& devices, bool excel) {
  std::string csv = excel ? std::string(kUtf8ByteOrderMark) : std::string();
  csv += "devIDNO,records,first,last\r\n";
  for (const DeviceListing& device : devices) {
    // The excel flag goes to the device number alone; the two datetime fields are written the same
    // way in both forms.
    AppendCsvField(csv, device.devIdno, excel);
    csv += ',' + std::to_string(device.records) + ',';
    AppendCsvField(csv, device.first);
    csv += ',';
    AppendCsvField(csv, device.last);
    csv += "\r\n";
  }
  return csv;
}
