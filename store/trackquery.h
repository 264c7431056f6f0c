// The single-device query: what an export of named devices runs on each
// day's database, and the reference every other way of reading a day (the
// scan, the listing from an index; store/dayread.cpp) must give the same
// rows as, in the same order. The benchmark's floor program runs the same
// text, so it always measures the query the export uses.
#pragma once

// The device number and the window are bound, never pasted into the text:
// ?1 devIDNO, ?2 first time included, ?3 end of the window excluded.
inline constexpr const char* kTrackQuery =
    "select devIDNO, gpstime, gps_data_struct from drivingroute "
    "where devIDNO = ?1 and gpstime >= ?2 and gpstime < ?3";
