// The fuel analysis' rows: fuel.csv (one row per refuel or drain) and the
// columns it adds to trips.csv and daily.csv. Written as the motion files
// are: CSV with CRLF line ends and the track file's quoting and excel form.
#pragma once

#include <string>
#include <string_view>

#include "track/fuel.h"

inline constexpr const char* kFuelHeader =
    "devIDNO,event,kind,start,end,levelBefore,levelAfter,amount,lat,lng";
// What trips.csv and daily.csv gain, each after its other columns.
inline constexpr const char* kTripsFuelColumns = ",fuelUsed,fuelPer100Km";
inline constexpr const char* kDailyFuelColumns =
    ",fuelUsed,fuelPer100Km,refuels,refuelled,drains,drained";

// One data line with its CRLF: levels and amounts in the device's units
// with two decimals (the stored hundredths), the position where the
// vehicle stood with six.
void AppendFuelEventRow(std::string& out, std::string_view devIdno, const FuelEvent& event,
                        bool excel);
// The cells of kTripsFuelColumns (daily: kDailyFuelColumns), each with its
// leading comma and no line end: empty for a device without a sensor, the
// rate empty under 1 km.
void AppendSpanFuelCells(std::string& out, const SpanFuel& fuel, bool daily);
