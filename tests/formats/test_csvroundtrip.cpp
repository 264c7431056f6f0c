// What the writers write, the readers read back: device numbers that need
// quoting, a spreadsheet's guard or neither, through the real track file,
// trips and stops writers and the track window's readers, with the excel
// form off and on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "formats/motionrows.h"
#include "formats/trackcsv.h"
#include "formats/trackfile.h"
#include "formats/tripscsv.h"
#include "tests/support/temp_dir.h"

namespace {

std::uint32_t Packed(int y, int mo, int d, int h, int mi, int s) {
  return static_cast<std::uint32_t>((y - 2000) | mo << 6 | d << 10 | h << 15 | mi << 20 | s << 26);
}

constexpr std::int64_t k0700 = 1582614000;  // 2020-02-25 07:00:00

// Every device of the table shares one trips and one stops file, as a run
// over them all writes them, so a reader that mistakes one device's cell for
// another's takes the wrong rows; a device's rows carry its place in the
// table as their number and minutes.
const std::vector<std::string> kDevices = {
    "A1",
    "-7",      // a spreadsheet would take it for a formula
    "=1+1",    // a formula
    "+49",     // likewise
    "@home",   // likewise
    "'-7",     // starts with the guard itself: must not become "-7"
    "a,b",     // quoted
    "x\"y",    // quoted, the quote doubled
    "=a,b",    // quoted and guarded
    "0012",    // looks like a number, stays text
    "车队-7",  // non-ASCII
    "Ä1",      // non-ASCII, two bytes
};

MotionFix At(int minute, std::int32_t lat, std::int32_t lng) {
  MotionFix fix;
  fix.time = Packed(2020, 2, 25, 7, minute, 0);
  fix.seconds = minute * 60;
  fix.lat = lat;
  fix.lng = lng;
  return fix;
}

std::string SpansFile(bool trips, bool excel) {
  std::string text;
  if (excel) text.append(kUtf8ByteOrderMark);
  text.append(trips ? kTripsHeader : kStopsHeader).append("\r\n");
  for (std::size_t i = 0; i < kDevices.size(); ++i) {
    const int minute = static_cast<int>(i);
    if (trips) {
      Trip trip;
      trip.start = At(minute, 22500000, 114000000);
      trip.end = At(minute + 1, 22510000, 114000000);
      trip.distanceGpsKm = 1.112;
      trip.fixes = 2;
      AppendTripRow(text, kDevices[i], minute + 1, trip, excel);
    } else {
      Stop stop;
      stop.start = At(minute, 0, 0);
      stop.end = At(minute + 1, 0, 0);
      stop.lat = -33868800;
      stop.lng = 151209300;
      stop.fixes = 3;
      AppendStopRow(text, kDevices[i], minute + 1, stop, excel);
    }
  }
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(CsvRoundTripTest, EveryDeviceComesBackAsItWasWritten) {
  TempDir dir;
  for (const bool excel : {false, true}) {
    SCOPED_TRACE(excel ? "excel" : "plain");
    WriteText(dir.file("trips.csv"), SpansFile(true, excel));
    WriteText(dir.file("stops.csv"), SpansFile(false, excel));
    for (std::size_t i = 0; i < kDevices.size(); ++i) {
      const std::string& device = kDevices[i];
      SCOPED_TRACE(device);

      CTrackFile writer;
      writer.SetLineFormat({TrackPrecision::kCompact, excel});
      ASSERT_TRUE(writer.OpenTrackFile(dir.folder(), device));
      GpsRecord record;
      record.time = Packed(2020, 2, 25, 7, 15, 32);
      record.lat = 22543210;
      record.lng = 114057912;
      ASSERT_TRUE(writer.WriteTrackLine(device, record));
      ASSERT_TRUE(writer.CloseTrackFile());
      TrackData track;
      std::string error;
      ASSERT_TRUE(ReadTrackFile(writer.Path(), &track, &error)) << error;
      EXPECT_EQ(track.device, device);
      EXPECT_EQ(track.damagedRecords, 0) << track.firstDamage;
      EXPECT_EQ(track.fixes.size(), 1u);
      if (!track.fixes.empty()) {
        EXPECT_EQ(track.fixes[0].time, k0700 + 15 * 60 + 32);
      }

      const std::int64_t number = static_cast<std::int64_t>(i) + 1;
      const std::int64_t start = k0700 + static_cast<std::int64_t>(i) * 60;
      for (const TripSpan::Kind kind : {TripSpan::Kind::kTrip, TripSpan::Kind::kStop}) {
        const bool trips = kind == TripSpan::Kind::kTrip;
        SCOPED_TRACE(trips ? "trips" : "stops");
        std::vector<TripSpan> spans;
        ASSERT_TRUE(
            ReadTripSpans(dir.file(trips ? "trips.csv" : "stops.csv"), device, &spans, &error))
            << error;
        EXPECT_EQ(spans.size(), 1u);
        if (spans.size() != 1u) continue;
        EXPECT_EQ(spans[0].kind, kind);
        EXPECT_EQ(spans[0].number, number);
        EXPECT_EQ(spans[0].start, start);
        EXPECT_EQ(spans[0].end, start + 60);
        EXPECT_EQ(spans[0].durationSeconds, 60);
        if (trips) {
          EXPECT_DOUBLE_EQ(spans[0].distanceKm, 1.112);
          EXPECT_DOUBLE_EQ(spans[0].lat, 22.5);
          EXPECT_DOUBLE_EQ(spans[0].lng, 114.0);
        } else {
          EXPECT_DOUBLE_EQ(spans[0].lat, -33.8688);
          EXPECT_DOUBLE_EQ(spans[0].lng, 151.2093);
        }
      }
    }
  }
}

}  // namespace
