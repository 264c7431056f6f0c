/*
 * Formats trips, stops, days, speed episodes and visits as CSV lines, appended to a string the
 * caller owns and may already have filled with earlier rows. Each row function writes its cells in
 * the order of the matching header in motionrows.h, so a column changes in both places. Small Put
 * helpers format the single values, and AppendPlaceCells reopens a finished row to add cells at
 * its end.
 */
#include "formats/motionrows.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "formats/numformat.h"
#include "formats/trackfile.h"
#include "xlib/xcalendar.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Takes a value already scaled to its last decimal: 22543210 with six decimals is 22.543210.
void PutFixed(std::string& out, std::int64_t value, int decimals) {
  char text[kFixedNumberMax];
  out.append(text, FormatFixed(value, decimals, text));
}

// A value rounded to the given decimals; -0 never shows.
void PutRounded(std::string& out, double value, int decimals) {
  // Halves round away from zero. 12.3456 with three decimals becomes 12346, shown as 12.346; -0.04
  // with one becomes the integer 0, which has no sign.
  std::int64_t scaled = std::llround(value * std::pow(10.0, decimals));
  if (scaled == 0) scaled = 0;
  PutFixed(out, scaled, decimals);
}

void PutInt(std::string& out, std::int64_t value) {
  char text[24];
  // The longest 64-bit value has 20 characters with its minus, so the conversion always fits and
  // its error code needs no check.
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void PutTime(std::string& out, std::uint32_t packed) { out.append(PackedTimeText(packed)); }

void PutStart(std::string& out, std::string_view devIdno, bool excel) {
  AppendCsvField(out, devIdno, excel);
  out.push_back(',');
}

// Ends with a comma, as PutStart does, while PutPosition and PutOptionalKm leave the separator to
// the caller.
void PutSpanTimes(std::string& out, const MotionFix& start, const MotionFix& end) {
  PutTime(out, start.time);
  out.push_back(',');
  PutTime(out, end.time);
  out.push_back(',');
  // The duration comes from the fixes' seconds, not from the packed times printed beside it: 1000
  // to 1090 gives 90.
  PutInt(out, end.seconds - start.seconds);
  out.push_back(',');
}

void PutPosition(std::string& out, std::int32_t lat, std::int32_t lng) {
  PutFixed(out, lat, 6);
  out.push_back(',');
  PutFixed(out, lng, 6);
}

void PutOptionalKm(std::string& out, const std::optional<double>& km) {
  // A missing distance writes nothing, so the caller's commas leave an empty cell, distinct from a
  // measured 0.000.
  if (km) PutRounded(out, *km, 3);
}

}  // namespace

void AppendTripRow(std::string& out, std::string_view devIdno, std::int64_t number,
                   const Trip& trip, bool excel) {
  PutStart(out, devIdno, excel);
  PutInt(out, number);
  out.push_back(',');
  PutSpanTimes(out, trip.start, trip.end);
  PutPosition(out, trip.start.lat, trip.start.lng);
  out.push_back(',');
  PutPosition(out, trip.end.lat, trip.end.lng);
  out.push_back(',');
  PutRounded(out, trip.distanceGpsKm, 3);
  out.push_back(',');
  PutOptionalKm(out, trip.distanceOdometerKm);
  out.push_back(',');
  PutRounded(out, trip.maxSpeedKmh, 1);
  out.push_back(',');
  PutRounded(out, trip.AvgSpeedKmh(), 1);
  out.push_back(',');
  PutInt(out, trip.fixes);
  out.push_back(',');
  PutInt(out, trip.gaps);
  out.push_back(',');
  // The last of the fixed columns; place and fuel cells, where wanted, are put behind it
  // afterwards.
  out.append(ClippedText(trip.clipped));
  out.append(kLineEnd);
}

void AppendStopRow(std::string& out, std::string_view devIdno, std::int64_t number,
                   const Stop& stop, bool excel) {
  PutStart(out, devIdno, excel);
  PutInt(out, number);
  out.push_back(',');
  PutSpanTimes(out, stop.start, stop.end);
  PutPosition(out, stop.lat, stop.lng);
  out.push_back(',');
  PutInt(out, stop.fixes);
  out.push_back(',');
  out.append(ClippedText(stop.clipped));
  out.append(kLineEnd);
}

void AppendDayRow(std::string& out, std::string_view devIdno, const DayRow& day, bool excel) {
  PutStart(out, devIdno, excel);
  AppendDate(out, day.year, day.month, day.day);
  out.push_back(',');
  // Only the time depends on the fix being there. The comma after it is written regardless, so a
  // day without fixes keeps its 13 columns.
  if (day.firstFix) PutTime(out, *day.firstFix);
  out.push_back(',');
  if (day.lastFix) PutTime(out, *day.lastFix);
  out.push_back(',');
  PutInt(out, day.fixes);
  out.push_back(',');
  PutInt(out, day.trips);
  out.push_back(',');
  PutInt(out, day.stops);
  out.push_back(',');
  PutRounded(out, day.distanceGpsKm, 3);
  out.push_back(',');
  PutOptionalKm(out, day.distanceOdometerKm);
  out.push_back(',');
  PutInt(out, day.drivingSeconds);
  out.push_back(',');
  PutInt(out, day.stoppedSeconds);
  out.push_back(',');
  PutRounded(out, day.maxSpeedKmh, 1);
  out.push_back(',');
  PutRounded(out, day.AvgMovingSpeedKmh(), 1);
  out.append(kLineEnd);
}

void AppendEpisodeRow(std::string& out, std::string_view devIdno, std::int64_t number,
                      const SpeedEpisode& episode, bool excel) {
  PutStart(out, devIdno, excel);
  PutInt(out, number);
  out.push_back(',');
  PutSpanTimes(out, episode.start, episode.end);
  PutRounded(out, episode.maxSpeedKmh, 1);
  out.push_back(',');
  PutRounded(out, episode.AvgSpeedKmh(), 1);
  out.push_back(',');
  PutRounded(out, episode.distanceGpsKm, 3);
  out.push_back(',');
  // An episode shows one position, that of its start.
  PutPosition(out, episode.start.lat, episode.start.lng);
  out.append(kLineEnd);
}

void AppendVisitRow(std::string& out, std::string_view devIdno, std::string_view place,
                    std::int64_t number, const Visit& visit, bool excel) {
  PutStart(out, devIdno, excel);
  // The place goes through the CSV quoting like the device number, because a comma in a name would
  // otherwise shift the columns.
  AppendCsvField(out, place, excel);
  out.push_back(',');
  PutInt(out, number);
  out.push_back(',');
  // Visits hold plain seconds, which are packed first so that PutTime prints them in the same form
  // as fix times.
  PutTime(out, PackedTimeOfSeconds(visit.arrival));
  out.push_back(',');
  PutTime(out, PackedTimeOfSeconds(visit.departure));
  out.push_back(',');
  PutInt(out, visit.DwellSeconds());
  out.push_back(',');
  PutInt(out, visit.stoppedSeconds);
  out.push_back(',');
  PutInt(out, visit.fixes);
  out.push_back(',');
  PutInt(out, visit.gaps);
  out.push_back(',');
  out.append(ClippedText(visit.clipped));
  out.append(kLineEnd);
}

void AppendPlaceCells(std::string& out, std::initializer_list<std::string_view> names, bool excel) {
  // The row must end in its CRLF: the two characters are cut unchecked, and on a shorter string
  // the unsigned subtraction would wrap. "A,1" plus the line end, given Depot and Port, becomes
  // "A,1,Depot,Port" plus the line end.
  out.resize(out.size() - kLineEnd.size());
  for (std::string_view name : names) {
    // Written for an empty name too, so the row keeps as many cells as the header has columns.
    out.push_back(',');
    AppendCsvField(out, name, excel);
  }
  out.append(kLineEnd);
}
