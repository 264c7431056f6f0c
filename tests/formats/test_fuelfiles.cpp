// The fuel rows byte for byte: fuel.csv's and the cells trips.csv and
// daily.csv gain.
#include "formats/fuelfiles.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Packs a time in February 2020 into 32 bits, from the low end up: 6 bits for the years since
// 2000, 4 for the month, 5 for the day, 5 for the hour, 6 for the minute and 6 for the second. The
// parts are or-ed in unmasked, so a day of 32 would spill into the hour.
constexpr std::uint32_t Pack(int day, int hour, int minute, int second) {
  return 20u | 2u << 6 | static_cast<std::uint32_t>(day) << 10 |
         static_cast<std::uint32_t>(hour) << 15 | static_cast<std::uint32_t>(minute) << 20 |
         static_cast<std::uint32_t>(second) << 26;
}

TEST(FuelRows, EventRows) {
  FuelEvent refuel;
  refuel.number = 3;
  refuel.kind = FuelKind::kRefuel;
  refuel.startTime = Pack(25, 7, 19, 30);
  refuel.endTime = Pack(25, 7, 21, 30);
  refuel.levelBefore = 30.004;
  refuel.levelAfter = 80.5;
  refuel.lat = 22'543'210;
  refuel.lng = -114'057'912;
  // The copy keeps times and position, so the two rows differ just in number, kind, levels and
  // amount. A drain's amount is before minus after, hence positive: 60.126 - 40 gives 20.13.
  FuelEvent drain = refuel;
  drain.number = 4;
  drain.kind = FuelKind::kDrain;
  drain.levelBefore = 60.126;
  drain.levelAfter = 40;
  struct Case {
    const char* name;
    const char* dev;
    const FuelEvent& event;
    bool excel;
    const char* row;
  } cases[] = {
      {"refuel", "A1", refuel, false,
       "A1,3,refuel,2020-02-25 07:19:30,2020-02-25 07:21:30,30.00,80.50,50.50,22.543210,"
       "-114.057912\r\n"},
      {"drain", "A1", drain, false,
       "A1,4,drain,2020-02-25 07:19:30,2020-02-25 07:21:30,60.13,40.00,20.13,22.543210,"
       "-114.057912\r\n"},
      {"a device number quoted", "A,1", drain, false,
       "\"A,1\",4,drain,2020-02-25 07:19:30,2020-02-25 07:21:30,60.13,40.00,20.13,22.543210,"
       "-114.057912\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendFuelEventRow(out, c.dev, c.event, c.excel);
    EXPECT_EQ(out, c.row);
  }
  EXPECT_EQ(std::string(kFuelHeader),
            "devIDNO,event,kind,start,end,levelBefore,levelAfter,amount,lat,lng");
}

TEST(FuelRows, SpanCells) {
  SpanFuel used;
  used.used = 20.004;
  used.per100Km = 66.666;
  used.refuels = 1;
  used.refuelled = 50;
  used.drains = 2;
  used.drained = 12.345;
  SpanFuel shortSpan;
  // Setting used to 0 makes this a measured span: it prints 0.00 and zero counts, while the
  // untouched noSensor prints empty cells.
  shortSpan.used = 0;
  SpanFuel noSensor;
  struct Case {
    const char* name;
    const SpanFuel& fuel;
    bool daily;
    const char* cells;
  } cases[] = {
      {"trip", used, false, ",20.00,66.67"},
      {"day", used, true, ",20.00,66.67,1,50.00,2,12.35"},
      {"under 1 km: no rate", shortSpan, true, ",0.00,,0,0.00,0,0.00"},
      {"no sensor: all empty", noSensor, true, ",,,,,,"},
      {"no sensor, a trip", noSensor, false, ",,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendSpanFuelCells(out, c.fuel, c.daily);
    EXPECT_EQ(out, c.cells);
  }
}

}  // namespace
