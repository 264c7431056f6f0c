// The trips and stops files as the track window reads them: one device's
// rows out of every device's, whatever quoting, byte-order mark and line
// ends the run wrote, damaged rows skipped, other files refused.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "formats/tripscsv.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kTripsHeader =
    "devIDNO,trip,start,end,durationSeconds,startLat,startLng,endLat,endLng,distanceGpsKm,"
    "distanceOdometerKm,maxSpeedKmh,avgSpeedKmh,fixes,gaps,clipped";
const std::string kStopsHeader = "devIDNO,stop,start,end,durationSeconds,lat,lng,fixes,clipped";

// A row as it should come back. The end is not kept here: the test takes it as start + duration,
// so an expected row's end cell in the table must agree with its duration.
struct Expected {
  std::int64_t number;
  std::int64_t start;  // seconds since 1970-01-01 00:00:00
  std::int64_t duration;
  // For trips this comes from distanceGpsKm, not from the odometer column: cells of 2.25 and 2
  // give 2.25, and an empty GPS cell beside an odometer value of 4 gives NaN. Stops have no
  // distance column.
  double distanceKm;  // NaN: none
  // A trip's place is where it starts: 22.3,114.1 to 22.34,114.1 gives 22.3. Empty cells give 0,0
  // for a trip, while a stop without them is dropped.
  double lat, lng;
};

// The written time counted as if it were UTC, with no zone applied: 1582588800 for midnight plus 7
// * 3600.
constexpr std::int64_t k0700 = 1582614000;  // 2020-02-25 07:00:00
const double kNone = std::nan("");

// Where ok is false, kind and rows are not compared. kind is checked row by row, so it has no
// effect where rows is empty.
struct Case {
  const char* name;
  std::string text;
  bool ok;
  TripSpan::Kind kind;
  std::vector<Expected> rows;
  // Last in the struct, so a case can leave it out and read A1. The guard cases set it: after the
  // mark, '-7 becomes -7 and matches, while ''-7 becomes '-7 and does not.
  std::string device = "A1";  // whose rows are read
};

// Binary mode keeps CR LF, LF and the mark byte for byte on every platform. The temporary stream
// is flushed and closed at the end of the statement, so a read that follows sees the whole text.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(TripsCsv, ReadsOneDevicesRows) {
  // A row needs as many cells as its own header: 16 for plain trips, 18 with the two fuel columns.
  // That is why the second row of the fuel case, with 16, is skipped. The quotes make "Yard,
  // north" one cell in spite of its comma.
  const Case cases[] = {
      {"trips, CR LF, other device left out",
       kTripsHeader + "\r\nA1,1,2020-02-25 07:00:00,2020-02-25 07:10:00,600,22.3,114.1,22.34,"
                      "114.1,2.25,2,40,40,11,0,0\r\nB7,1,2020-02-25 07:00:00,2020-02-25 "
                      "07:10:00,600,1,1,1,1,9,9,9,9,9,0,0\r\n",
       true,
       TripSpan::Kind::kTrip,
       {{1, k0700, 600, 2.25, 22.3, 114.1}}},
      {"byte-order mark, quoted cells, LF, an empty distance",
       "\xEF\xBB\xBF" + kTripsHeader +
           "\n\"A1\",\"2\",2020-02-25 07:30:00,2020-02-25 07:40:00,600,22.34,114.1,22.34,114.14,"
           ",4,50,50,11,0,0\n",
       true,
       TripSpan::Kind::kTrip,
       {{2, k0700 + 1800, 600, kNone, 22.34, 114.1}}},
      // The excel form guards with a leading ', and only a file that
      // starts with the mark is in that form.
      {"after the mark, the guard is undone",
       "\xEF\xBB\xBF" + kTripsHeader +
           "\r\n'-7,1,2020-02-25 07:00:00,2020-02-25 07:10:00,600,,,,,1,1,1,1,1,0,0\r\n"
           "''-7,2,2020-02-25 07:00:00,2020-02-25 07:10:00,600,,,,,1,1,1,1,1,0,0\r\n",
       true,
       TripSpan::Kind::kTrip,
       {{1, k0700, 600, 1, 0, 0}},
       "-7"},
      {"without the mark, a ' is the device's own",
       kTripsHeader + "\r\n'-7,1,2020-02-25 07:00:00,2020-02-25 07:10:00,600,,,,,1,1,1,1,1,0,0\r\n"
                      "-7,2,2020-02-25 07:00:00,2020-02-25 07:10:00,600,,,,,1,1,1,1,1,0,0\r\n",
       true,
       TripSpan::Kind::kTrip,
       {{1, k0700, 600, 1, 0, 0}},
       "'-7"},
      // Places and fuel add their columns after the span's own.
      {"trips with the place and fuel columns",
       kTripsHeader + ",startPlace,endPlace,fuelUsed,fuelPer100Km\r\n"
                      "A1,1,2020-02-25 07:00:00,2020-02-25 07:10:00,600,22.3,114.1,22.34,"
                      "114.1,2.25,2,40,40,11,0,0,Depot,\"Yard, north\",1.20,53.33\r\n",
       true,
       TripSpan::Kind::kTrip,
       {{1, k0700, 600, 2.25, 22.3, 114.1}}},
      {"stops with the place column",
       kStopsHeader + ",place\r\nA1,1,2020-02-25 07:00:00,2020-02-25 07:10:00,600,22.3,114.1,"
                      "21,start,Depot;Yard\r\n",
       true,
       TripSpan::Kind::kStop,
       {{1, k0700, 600, kNone, 22.3, 114.1}}},
      {"a row with a cell too few or too many is skipped",
       kTripsHeader + "\r\nA1,1,2020-02-25 07:00:00,2020-02-25 07:10:00,600,,,,,1,1,1,1,1,0\r\n"
                      "A1,2,2020-02-25 07:00:00,2020-02-25 07:10:00,600,,,,,1,1,1,1,1,0,0,0\r\n",
       true,
       TripSpan::Kind::kTrip,
       {}},
      {"a damaged row between good ones is skipped",
       kTripsHeader + "\r\nA1,1,2020-02-25 07:00:00,2020-02-25 07:10:00,600,,,,,1,1,1,1,1,0,0\r\n"
                      "A1,2,2020-02-30 07:00:00,2020-02-25 07:10:00,600,,,,,1,1,1,1,1,0,0\r\n"
                      "A1,3,2020-02-25 08:00:00,2020-02-25 08:10:00,600,,,,,1,1,1,1,1,0,0\r\n",
       true,
       TripSpan::Kind::kTrip,
       {{1, k0700, 600, 1, 0, 0}, {3, k0700 + 3600, 600, 1, 0, 0}}},
      {"stops; one without a place is of no use",
       kStopsHeader + "\r\nA1,1,2020-02-25 07:10:00,2020-02-25 07:30:00,1200,22.34,114.1,7,0\r\n"
                      "A1,2,2020-02-25 09:00:00,2020-02-25 09:30:00,1800,,,7,0\r\n",
       true,
       TripSpan::Kind::kStop,
       {{1, k0700 + 600, 1200, kNone, 22.34, 114.1}}},
      {"trips with the fuel columns",
       kTripsHeader + ",fuelUsed,fuelPer100Km\r\nA1,1,2020-02-25 07:00:00,2020-02-25 07:10:00,"
                      "600,22.3,114.1,22.34,114.1,2.25,2,40,40,11,0,0,1.20,53.33\r\n"
                      "A1,2,2020-02-25 07:00:00,2020-02-25 07:10:00,600,,,,,1,1,1,1,1,0,0\r\n",
       true,
       TripSpan::Kind::kTrip,
       {{1, k0700, 600, 2.25, 22.3, 114.1}}},
      {"a header only", kTripsHeader + "\r\n", true, TripSpan::Kind::kTrip, {}},
      {"a track file is neither",
       "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n1,A1,2020-02-25 "
       "07:15:32,22.5,114,65.5,1,1,0\r\n",
       false,
       TripSpan::Kind::kTrip,
       {}},
      {"an empty file", "", false, TripSpan::Kind::kTrip, {}},
      {"a header of other columns is neither",
       "devIDNO,stop,start,end,durationSeconds,lat,lng\r\n"
       "A1,1,2020-02-25 07:10:00,2020-02-25 07:30:00,1200,22.34,114.1\r\n",
       false,
       TripSpan::Kind::kStop,
       {}},
  };
  // Shared by all cases: opening spans.csv for writing truncates it, so nothing of the case before
  // remains.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir.file("spans.csv"), c.text);
    std::vector<TripSpan> spans;
    std::string error;
    // A wrong result ends the whole test, so the cases after it do not run; error then says why a
    // good file was refused.
    ASSERT_EQ(ReadTripSpans(dir.file("spans.csv"), c.device, &spans, &error), c.ok) << error;
    if (!c.ok) {
      // A refusal must come with a reason for the user, whatever its wording.
      EXPECT_FALSE(error.empty());
      continue;
    }
    // Must be an ASSERT: the loop indexes c.rows by the size of spans and would run past its end
    // if more rows came back.
    ASSERT_EQ(spans.size(), c.rows.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].kind, c.kind);
      EXPECT_EQ(spans[i].number, c.rows[i].number);
      EXPECT_EQ(spans[i].start, c.rows[i].start);
      EXPECT_EQ(spans[i].end, c.rows[i].start + c.rows[i].duration);
      EXPECT_EQ(spans[i].durationSeconds, c.rows[i].duration);
      // NaN compares unequal even to itself, so a missing distance needs its own test.
      if (std::isnan(c.rows[i].distanceKm)) {
        EXPECT_TRUE(std::isnan(spans[i].distanceKm));
      } else {
        EXPECT_DOUBLE_EQ(spans[i].distanceKm, c.rows[i].distanceKm);
      }
      EXPECT_DOUBLE_EQ(spans[i].lat, c.rows[i].lat);
      EXPECT_DOUBLE_EQ(spans[i].lng, c.rows[i].lng);
    }
  }
}

TEST(TripsCsv, MissingFileIsAnError) {
  TempDir dir;
  std::vector<TripSpan> spans;
  std::string error;
  EXPECT_FALSE(ReadTripSpans(dir.file("trips.csv"), "A1", &spans, &error));
  // The message has to name the file that could not be read; the rest of its text is left open.
  EXPECT_NE(error.find("trips.csv"), std::string::npos);
}

}  // namespace
