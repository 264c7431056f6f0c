// The names of the files a run writes into its export folder, kept in one
// place: the run names its files from them, the report's path is checked
// against them, and a note left in a shared folder may rename nothing else.
#pragma once

#include <array>
#include <string>
#include <string_view>

// The motion analysis' files, one of each for the whole run.
inline constexpr std::string_view kTripsFileName = "trips.csv";
inline constexpr std::string_view kStopsFileName = "stops.csv";
inline constexpr std::string_view kDailyFileName = "daily.csv";
inline constexpr std::string_view kOverspeedFileName = "overspeed.csv";
inline constexpr std::string_view kFuelFileName = "fuel.csv";
inline constexpr std::string_view kVisitsFileName = "visits.csv";
inline constexpr std::array<std::string_view, 6> kMotionFileNames = {
    kTripsFileName,     kStopsFileName, kDailyFileName,
    kOverspeedFileName, kFuelFileName,  kVisitsFileName};

// The extensions of a device's files: its CSV track file and its map files
// ("gps_<device>.csv", ".gpx", ...); the combined files are "tracks" with
// a map file's extension.
inline constexpr std::array<std::string_view, 4> kDeviceFileExtensions = {".csv", ".gpx",
                                                                          ".geojson", ".kml"};

// A run's workbook is named by its user; in the export folder it ends so.
inline constexpr std::string_view kWorkbookExtension = ".xlsx";

// Whether a plain file name (no folder) is one any run could write into its
// export folder: a device's file, a combined file, a motion file or a
// workbook. Names compared as the file system compares them.
bool IsRunOutputName(const std::string& name);
