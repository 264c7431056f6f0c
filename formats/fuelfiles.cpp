/*
 * Appends fuel results to a caller's string as CSV text, either a whole row per event or extra
 * cells for a row already begun, in the column order the header constants name.
 */
#include "formats/fuelfiles.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "formats/numformat.h"
#include "formats/trackfile.h"

namespace {

void PutFixed(std::string& out, std::int64_t value, int decimals) {
  char text[kFixedNumberMax];
  out.append(text, FormatFixed(value, decimals, text));
}

// Hundredths, rounded; -0 never shows.
void PutUnits(std::string& out, double value) {
  // Halves round away from zero: 12.346 gives 1235, written as 12.35.
  std::int64_t scaled = std::llround(value * 100);
  if (scaled == 0) scaled = 0;
  PutFixed(out, scaled, 2);
}

void PutInt(std::string& out, std::int64_t value) {
  char text[24];
  // to_chars adds no terminator, so its end pointer bounds the append; 24 characters hold any
  // 64-bit value with its sign.
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace

void AppendFuelEventRow(std::string& out, std::string_view devIdno, const FuelEvent& event,
                        bool excel) {
  // Only this cell is quoted; the kind and time texts go in raw.
  AppendCsvField(out, devIdno, excel);
  out.push_back(',');
  PutInt(out, event.number);
  out.push_back(',');
  out.append(FuelKindText(event.kind));
  out.push_back(',');
  out.append(PackedTimeText(event.startTime));
  out.push_back(',');
  out.append(PackedTimeText(event.endTime));
  out.push_back(',');
  PutUnits(out, event.levelBefore);
  out.push_back(',');
  PutUnits(out, event.levelAfter);
  out.push_back(',');
  PutUnits(out, event.Amount());
  out.push_back(',');
  // Already an integer in millionths, so it skips PutUnits' scaling: 22543210 gives 22.543210.
  PutFixed(out, event.lat, 6);
  out.push_back(',');
  PutFixed(out, event.lng, 6);
  out.append("\r\n");
}

void AppendSpanFuelCells(std::string& out, const SpanFuel& fuel, bool daily) {
  out.push_back(',');
  if (fuel.used) PutUnits(out, *fuel.used);
  out.push_back(',');
  if (fuel.per100Km) PutUnits(out, *fuel.per100Km);
  if (!daily) return;
  // With a sensor, a day without refuels shows 0; without one the cell stays empty, its comma
  // still written to keep the columns aligned.
  const bool sensor = fuel.used.has_value();
  out.push_back(',');
  if (sensor) PutInt(out, fuel.refuels);
  out.push_back(',');
  if (sensor) PutUnits(out, fuel.refuelled);
  out.push_back(',');
  if (sensor) PutInt(out, fuel.drains);
  out.push_back(',');
  if (sensor) PutUnits(out, fuel.drained);
}
