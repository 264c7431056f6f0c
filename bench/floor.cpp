// tarnwick_floor: the least work an export over a date range must do. It
// opens the same day files, runs the same query with the same window and
// steps every row, touching its three columns, but decodes nothing and writes
// nothing. The end-to-end comparison measures tarnwick-cli against it.
//
// With --all-rows it steps every row of each day file instead, touching
// the same three columns: the least a device listing must do, since the
// lines it counts depend on each row's device, time and record.
//
// usage: tarnwick_floor --db-path DIR --devidno ID --start YYYY-MM-DD
//                       --end YYYY-MM-DD [--mmap]
//        tarnwick_floor --db-path DIR --all-rows --start YYYY-MM-DD
//                       --end YYYY-MM-DD [--mmap]
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "db/sqlitehandles.h"
#include "store/trackquery.h"
#include "xlib/xcalendar.h"

namespace {

// Every row of a day file, for --all-rows.
constexpr const char* kAllRowsQuery = "select devIDNO, gpstime, gps_data_struct from drivingroute";

// Large enough to map any day file whole.
constexpr const char* kMmapPragma = "PRAGMA mmap_size=1073741824";

struct Options {
  std::string dbPath;
  std::string devIdno;
  std::string start;
  std::string end;
  bool mmap = false;
  bool allRows = false;
};

std::string DateText(const CivilDate& d, const char* suffix) {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d%s", d.year, d.month, d.day, suffix);
  return text;
}

bool ParseArgs(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--mmap" || arg == "--all-rows") {
      (arg == "--mmap" ? options->mmap : options->allRows) = true;
      continue;
    }
    std::string* target = arg == "--db-path"   ? &options->dbPath
                          : arg == "--devidno" ? &options->devIdno
                          : arg == "--start"   ? &options->start
                          : arg == "--end"     ? &options->end
                                               : nullptr;
    if (target == nullptr) {
      *error = "unknown argument " + std::string(arg);
      return false;
    }
    if (i + 1 >= argc) {
      *error = std::string(arg) + " needs a value";
      return false;
    }
    *target = argv[++i];
  }
  if (options->dbPath.empty() || options->start.empty() || options->end.empty()) {
    *error = "--db-path, --start and --end are required";
    return false;
  }
  if (options->devIdno.empty() == !options->allRows) {
    *error = "give either --devidno or --all-rows";
    return false;
  }
  if (options->dbPath.back() != '/') options->dbPath += '/';
  return true;
}

struct Totals {
  std::int64_t files = 0;
  std::int64_t rows = 0;
  std::uint64_t checksum = 0;
};

// Steps every row of one day file's query. False with a reason on a database
// error; a missing file is not an error (the export skips it too).
bool ReadDay(const std::string& path, const Options& options, const std::string& windowStart,
             const std::string& windowEnd, Totals* totals, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return true;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  SQLiteHandle db(raw);  // owned before the result is looked at: a failed open is closed too
  if (rc != SQLITE_OK) {
    *error = path + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
    return false;
  }
  if (options.mmap && sqlite3_exec(db.get(), kMmapPragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = path + ": " + sqlite3_errmsg(db.get());
    return false;
  }
  sqlite3_stmt* rawStmt = nullptr;
  const int prc = sqlite3_prepare_v2(db.get(), options.allRows ? kAllRowsQuery : kTrackQuery, -1,
                                     &rawStmt, nullptr);
  SQLiteStmtHandle stmt(rawStmt);
  if (prc != SQLITE_OK) {
    *error = path + ": " + sqlite3_errmsg(db.get());
    return false;
  }
  if (!options.allRows &&
      (sqlite3_bind_text(stmt.get(), 1, options.devIdno.data(),
                         static_cast<int>(options.devIdno.size()), SQLITE_STATIC) != SQLITE_OK ||
       sqlite3_bind_text(stmt.get(), 2, windowStart.data(), static_cast<int>(windowStart.size()),
                         SQLITE_STATIC) != SQLITE_OK ||
       sqlite3_bind_text(stmt.get(), 3, windowEnd.data(), static_cast<int>(windowEnd.size()),
                         SQLITE_STATIC) != SQLITE_OK)) {
    *error = path + ": " + sqlite3_errmsg(db.get());
    return false;
  }
  ++totals->files;
  int step;
  while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const unsigned char* dev = sqlite3_column_text(stmt.get(), 0);
    const int devLen = sqlite3_column_bytes(stmt.get(), 0);
    const unsigned char* time = sqlite3_column_text(stmt.get(), 1);
    const int timeLen = sqlite3_column_bytes(stmt.get(), 1);
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt.get(), 2));
    const int blobLen = sqlite3_column_bytes(stmt.get(), 2);
    // Lengths and one byte of each column, so no read can be left out.
    std::uint64_t sum = static_cast<std::uint64_t>(devLen + timeLen + blobLen);
    if (devLen > 0) sum += dev[devLen - 1];
    if (timeLen > 0) sum += time[timeLen - 1];
    if (blobLen > 0) sum += blob[blobLen - 1];
    totals->checksum += sum;
    ++totals->rows;
  }
  if (step != SQLITE_DONE) {
    *error = path + ": " + sqlite3_errmsg(db.get());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  CivilDate start, end;
  if (!ParseArgs(argc, argv, &options, &error)) {
    std::fprintf(stderr, "tarnwick_floor: %s\n", error.c_str());
    return 2;
  }
  if (!ParseIsoDate(options.start, &start) || !ParseIsoDate(options.end, &end)) {
    std::fprintf(stderr, "tarnwick_floor: --start and --end must be existing YYYY-MM-DD dates\n");
    return 2;
  }

  // The export's window: the start date's midnight up to, not including, the
  // midnight after the end date; every day file is asked for all of it.
  const std::int64_t first = DaysFromCivil(start);
  const std::int64_t last = DaysFromCivil(end);
  const std::string windowStart = DateText(start, " 00:00:00");
  const std::string windowEnd = DateText(CivilFromDays(last + 1), " 00:00:00");

  const auto t0 = std::chrono::steady_clock::now();
  Totals totals;
  for (std::int64_t d = first; d <= last; ++d) {
    const std::string path = options.dbPath + DateText(CivilFromDays(d), ".dat");
    if (!ReadDay(path, options, windowStart, windowEnd, &totals, &error)) {
      std::fprintf(stderr, "tarnwick_floor: %s\n", error.c_str());
      return 1;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("files %lld rows %lld checksum %llu seconds %.3f\n",
              static_cast<long long>(totals.files), static_cast<long long>(totals.rows),
              static_cast<unsigned long long>(totals.checksum), seconds);
  return 0;
}
