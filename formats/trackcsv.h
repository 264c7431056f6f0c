// Reads an exported CSV track file (gps_<ID>.csv) back: the header line,
// then one numbered fix per record, RFC 4180 quoting, CRLF or LF line ends,
// an optional UTF-8 byte-order mark (the excel form). Knows nothing of Qt,
// so the track picture's data can be checked without a display.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

struct TrackFix {
  std::int64_t recordNo = 0;
  // The datetime column as seconds since 1970-01-01 00:00:00 of the same
  // wall-clock reading; the file carries no zone, so neither does this.
  std::int64_t time = 0;
  double lat = 0, lng = 0;  // degrees
  double speedKmh = 0;
  double mileageKm = 0;
  double fuel = 0;
  std::int64_t parkingSeconds = 0;
};

struct TrackData {
  std::string device;  // devIDNO of the first record; empty without records
  std::vector<TrackFix> fixes;
  // Records that could not be read (wrong field count, a field that is no
  // number or date, broken quoting) are skipped and counted; the first one
  // is described in firstDamage ("line 7: ...").
  std::int64_t damagedRecords = 0;
  std::string firstDamage;
};

// Splits one record off the front of data. kComplete: fields hold the record
// and consumed the bytes it took, its line end included. kIncomplete: data
// ends inside the record (more input may complete it). kMalformed: broken
// quoting; consumed then covers the record up to its line end, so the caller
// can skip it.
enum class CsvRecordResult { kComplete, kIncomplete, kMalformed };
CsvRecordResult SplitCsvRecord(std::string_view data, bool atEnd, std::vector<std::string>* fields,
                               std::size_t* consumed, int* lineEnds);

// Whether a record's fields are those of a writer's header line (names
// between commas, none quoted).
bool IsCsvHeader(const std::vector<std::string>& fields, std::string_view header);
// A whole cell as a number the writers wrote: false for an empty cell, a
// leading '+' or blank, trailing text, and (for the double) infinity or NaN.
bool ParseCsvInteger(std::string_view text, std::int64_t* value);
bool ParseCsvNumber(std::string_view text, double* value);

// "yyyy-mm-dd" as days since 1970-01-01; false when the text has another
// shape or names no real date.
bool ParseTrackDate(std::string_view text, std::int64_t* days);
// "yyyy-mm-dd hh:mm:ss" as seconds since 1970-01-01 00:00:00; false when the
// text has another shape or names no real date and time.
bool ParseTrackDateTime(std::string_view text, std::int64_t* seconds);

// Parses a whole file's bytes. False (with error set) when the header is not
// the track file's; damaged records only count. A file that starts with the
// byte-order mark is in the excel form: its device cell is unguarded. stop
// is checked now and then; a stopped read returns false with error
// "stopped".
bool ParseTrackCsv(std::string_view bytes, TrackData* track, std::string* error,
                   std::stop_token stop = {});

// Reads and parses the file at path, block by block.
bool ReadTrackFile(const std::string& path, TrackData* track, std::string* error,
                   std::stop_token stop = {});
