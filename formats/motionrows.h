// The rows of the motion analysis' files (trips.csv, stops.csv, daily.csv,
// overspeed.csv): their headers and one data line each, shared by the run's
// writer and the track window's reader.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "track/motion.h"
#include "track/visits.h"

inline constexpr const char* kTripsHeader =
    "devIDNO,trip,start,end,durationSeconds,startLat,startLng,endLat,endLng,distanceGpsKm,"
    "distanceOdometerKm,maxSpeedKmh,avgSpeedKmh,fixes,gaps,clipped";
inline constexpr const char* kStopsHeader =
    "devIDNO,stop,start,end,durationSeconds,lat,lng,fixes,clipped";
inline constexpr const char* kDailyHeader =
    "devIDNO,date,firstFix,lastFix,fixes,trips,stops,distanceGpsKm,distanceOdometerKm,"
    "drivingSeconds,stoppedSeconds,maxSpeedKmh,avgMovingSpeedKmh";
inline constexpr const char* kOverspeedHeader =
    "devIDNO,episode,start,end,durationSeconds,maxSpeedKmh,avgSpeedKmh,distanceGpsKm,lat,lng";
// Visits to places; with places, trips.csv and stops.csv end in these too.
inline constexpr const char* kVisitsHeader =
    "devIDNO,place,visit,arrival,departure,dwellSeconds,stoppedSeconds,fixes,gaps,clipped";
inline constexpr const char* kTripPlacesColumns = ",startPlace,endPlace";
inline constexpr const char* kStopPlacesColumns = ",place";

// One data line each (with its CRLF): times as the track file writes them,
// positions with six decimals, km with three, speeds with one, an empty
// cell for a value the span does not have. With excel, a device number
// that a spreadsheet would run as a formula is guarded as in the track file.
void AppendTripRow(std::string& out, std::string_view devIdno, std::int64_t number,
                   const Trip& trip, bool excel);
void AppendStopRow(std::string& out, std::string_view devIdno, std::int64_t number,
                   const Stop& stop, bool excel);
void AppendDayRow(std::string& out, std::string_view devIdno, const DayRow& day, bool excel);
void AppendEpisodeRow(std::string& out, std::string_view devIdno, std::int64_t number,
                      const SpeedEpisode& episode, bool excel);
// Interpolated arrival and departure, to the second, written as fix times.
void AppendVisitRow(std::string& out, std::string_view devIdno, std::string_view place,
                    std::int64_t number, const Visit& visit, bool excel);
// Puts the names as cells at the end of the row just appended (before its
// line end).
void AppendPlaceCells(std::string& out, std::initializer_list<std::string_view> names, bool excel);
