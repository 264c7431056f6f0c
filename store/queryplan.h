// How SQLite would run the single-device query on a day file, read from
// the file's schema and query plan, so the reader can mimic it with one scan.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/sqlitedb.h"

// How the single-device query runs on a file, and whether one scan of the
// table can give every device's rows in that order.
struct DayPlan {
  bool scanMatches = false;  // false: run the single-device query per device
  bool byTime = false;       // the query walks an index holding gpstime...
  bool descending = false;   // ...in this direction
  bool deviceIndex = false;  // it seeks a device's rows through an index
  std::string index;         // the index it walks, when it walks one
};

// The scan matches a device's rows by the exact bytes of a text device
// number and keeps them in table order, or sorts them by time text bytewise.
// That equals the query's own matching and order only for a plain table:
// UTF-8 text, a device column that compares text as text, no collating
// sequence but the bytewise one, rowid order, and a plan that scans the
// table or walks an index of the device number and time. Anything else is
// read with the query itself, and so is a plan whose text is not
// recognised (it is logged).
DayPlan ExaminePlan(SQLiteDb& db, const std::string& probeDevice, const std::string& windowStart,
                    const std::string& windowEnd);

// What a plan's text says the query does: scan the table, search it
// through an index (named as the plan names it, unquoted), or something
// else. The text is the library's wording, matched as the versions we
// build with write it.
struct PlanStep {
  enum class Kind { kOther, kScan, kIndex };
  Kind kind = Kind::kOther;
  std::string index;
};
PlanStep RecognisePlanText(std::string_view detail, std::string_view table);

// Runs a query with text parameters and collects the text of its first
// `columns` columns; false when it cannot run.
bool QueryTexts(SQLiteDb& db, const char* sql, const std::vector<std::string>& params, int columns,
                std::vector<std::vector<std::string>>* rows);
