// Sample-store generator: writes per-day track databases in the format the
// exporter reads, for tests, benchmarks and demos. Nothing the exporter runs
// depends on it.
//
// The encoder keeps its own copy of the blob layout on purpose: a test that
// checks the decoder against constants shared with the decoder would pass
// with a wrong layout.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlitehandles.h"
#include "xlib/xcalendar.h"

// ---------------------------------------------------------------------------
// Blob encoding

inline constexpr std::size_t kBlobHeaderBytes = 28;
inline constexpr std::uint16_t kBlobTagParking = 0x0105;  // seconds, signed 32-bit
inline constexpr std::uint16_t kBlobTagFuel = 0x0106;     // hundredths of a litre, low 18 bits
inline constexpr std::uint16_t kBlobTagMileage = 0x0107;  // thousandths of a km, unsigned 32-bit
// A tag the exporter does not know; the generator writes it so that skipping
// unknown items is exercised on every row.
inline constexpr std::uint16_t kBlobTagUnknown = 0x0201;

// Bits 0-5 year-2000, 6-9 month, 10-14 day, 15-19 hour, 20-25 minute,
// 26-31 second. Each value is masked to its field width, nothing is checked.
std::uint32_t PackGpsTime(int year, int month, int day, int hour, int minute, int second);

// The header fields the exporter reads.
struct GpsBlobHeader {
  std::int32_t lng = 0;          // millionths of a degree, offset 4
  std::int32_t lat = 0;          // offset 8
  std::uint16_t speedWord = 0;   // offset 14, low 14 bits tenths of km/h
  std::uint32_t packedTime = 0;  // offset 20, PackGpsTime
};

// All 28 header bytes; used as the starting point of a header whose unread
// bytes should hold something.
using GpsHeaderBytes = std::array<std::uint8_t, kBlobHeaderBytes>;

struct GpsBlobItem {
  std::uint16_t tag = 0;
  std::string data;  // at most 255 bytes, its size is the length byte
};

// Little-endian 4-byte item data, the form of the three known tags.
std::string LittleEndian32(std::uint32_t value);

// Header followed by the items in the order given. The header starts as
// `base` (all zero when null) and the four fields of `header` are written
// over it. Returns an empty string when an item holds more than 255 bytes;
// every well-formed blob is at least 28 bytes long.
std::string EncodeGpsBlob(const GpsBlobHeader& header, const std::vector<GpsBlobItem>& items,
                          const GpsHeaderBytes* base = nullptr);

// One fix in everyday units.
struct GpsFix {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  double lat = 0, lng = 0;  // degrees
  double speedKmh = 0;
  double mileageKm = 0;
  double fuelLitres = 0;
  std::int32_t parkingSeconds = 0;
  int headingDegrees = 0;  // only fills a header field the exporter ignores
};

// The stored integers of a fix, each rounded to its stored unit and masked to
// its field (speed 14 bits, fuel 18 bits).
struct GpsFixRaw {
  std::uint32_t packedTime = 0;
  std::uint32_t speed = 0;
  std::uint32_t fuel = 0;
  std::uint32_t mileage = 0;
  std::int32_t lng = 0;
  std::int32_t lat = 0;
  std::int32_t parkingTime = 0;

  bool operator==(const GpsFixRaw&) const = default;
};
GpsFixRaw RawFromFix(const GpsFix& fix);
// "{time T, speed S, ...}": every field, for test failure messages.
std::ostream& operator<<(std::ostream& os, const GpsFixRaw& raw);

// Header (its unread bytes filled with plausible non-zero values) and the
// items 263, 262, an unknown tag, then 261.
std::string EncodeGpsFix(const GpsFix& fix);

// The record format's documented example: 2020-02-25 07:15:32 at 22.543210 N
// 114.057912 E, 65.5 km/h, mileage 123456.789, fuel 45.50, parked 300 s. Its
// track line for device A1 is
// "1,A1,2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300".
std::string WorkedExampleBlob();

// ---------------------------------------------------------------------------
// Day names and time texts (dates are xlib/xcalendar.h's CivilDate)

// "2020-02-25.dat"
std::string DayFileName(const CivilDate& date);
// "2020-02-25 07:15:32"
std::string FormatGpsTime(const CivilDate& date, int hour, int minute, int second);

// ---------------------------------------------------------------------------
// One day database

struct DayFileOptions {
  bool index = false;       // CREATE INDEX on (devIDNO, gpstime)
  bool wal = false;         // journal mode WAL, else rollback (DELETE)
  bool createTable = true;  // false: no drivingroute table unless Exec makes one
  bool timeIndex = false;   // CREATE INDEX on gpstime alone
};

// A value bound as it is, for rows whose column types differ from the usual
// ones (an integer device number, a text blob).
struct SqlValue {
  enum class Kind { kNull, kInteger, kReal, kText, kBlob };
  Kind kind = Kind::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob

  static SqlValue Null() { return {}; }
  static SqlValue Integer(std::int64_t v) { return {Kind::kInteger, v, 0, {}}; }
  static SqlValue Real(double v) { return {Kind::kReal, 0, v, {}}; }
  static SqlValue Text(std::string v) { return {Kind::kText, 0, 0, std::move(v)}; }
  static SqlValue Blob(std::string v) { return {Kind::kBlob, 0, 0, std::move(v)}; }
};

// Writes one day database in a single transaction through one reused INSERT.
// A failing call returns false and the first failure is kept: later calls
// return false too and Finish reports it. A DayFile dropped without Finish
// rolls back and closes.
class DayFile {
 public:
  // Starts a fresh file: an existing file of that name and its -journal,
  // -wal and -shm files are removed first. Null on failure.
  static std::unique_ptr<DayFile> Create(const std::string& path, const DayFileOptions& options,
                                         std::string* error);
  ~DayFile();
  DayFile(const DayFile&) = delete;
  DayFile& operator=(const DayFile&) = delete;

  // blob == nullptr inserts NULL.
  bool AddRow(std::string_view devIdno, std::string_view gpstime, const std::string* blob);
  bool AddRowRaw(const SqlValue& devIdno, const SqlValue& gpstime, const SqlValue& blob);
  // Any statement inside the file's transaction, e.g. a table of another
  // shape when createTable is false.
  bool Exec(const std::string& sql);

  // Adds the index if asked, commits, sets the journal mode, checkpoints and
  // closes. Afterwards no -journal, -wal or -shm file is left.
  bool Finish(std::string* error);

  std::int64_t rows() const { return rows_; }

 private:
  DayFile(std::string path, const DayFileOptions& options);
  bool Fail(const std::string& what);
  bool PrepareInsert();
  bool StepInsert();

  std::string path_;
  DayFileOptions options_;
  SQLiteHandle db_;  // declared first: closed last (an open transaction rolls back)
  SQLiteStmtHandle insert_;
  std::string error_;
  std::int64_t rows_ = 0;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------
// A realistic store

struct StoreOptions {
  std::string folder;
  int year = 2020, month = 2, day = 1;
  int days = 3;
  int devices = 3;
  int intervalSeconds = 30;
  bool index = false;  // on (devIDNO, gpstime)
  bool wal = false;
  std::uint32_t seed = 1;
  std::vector<int> skipDays;  // 0-based day offsets to leave out
  bool timeIndex = false;     // on gpstime alone
  // Shares of fixes, in percent, that reach the store out of time order, as
  // from terminals that upload what they buffered while out of reach: late
  // fixes are written after every fix of their day instead of in their
  // place; resent fixes are written in their place and again at the end.
  int latePercent = 0;
  int resendPercent = 0;
  // Realistic fuel levels (noise, slosh, power cuts, refuels and drains,
  // devices without a sensor) and their ground truth in kFuelTruthFile
  // beside the day files. Off: the levels and bytes of earlier stores.
  bool fuel = false;
};

// The ground truth of a store made with fuel: one row per true refuel,
// drain and per device and day consumption, under the header
// "devIDNO,kind,start,end,amount,tank,sensor" (kind refuel, drain or day;
// a day row's start and end are its first and last second; amounts in
// litres; sensor 1 or 0). Rows by device, then by time; a day row
// follows the events that start in it.
inline constexpr const char* kFuelTruthFile = "fuel_truth.csv";

struct StoreStats {
  int files = 0;
  std::int64_t rows = 0;
};

// "A1", "A2", ... for i = 0, 1, ...
std::string DeviceName(int index);

// Fixes per device and day: every intervalSeconds from 00:00:00 up to
// 23:59:59.
int FixesPerDay(int intervalSeconds);

bool ValidateStoreOptions(const StoreOptions& options, std::string* error);

// The fixes GenerateStore writes for one device on one day offset (skipped
// days included: the vehicles drive on while the store misses the day).
std::vector<GpsFix> GenerateDeviceDay(const StoreOptions& options, int device, int dayOffset);

// Writes one file per day that is not skipped, rows in time order across
// devices (for each time, one row per device, A1 first), as a live server
// writes them, then the late and resent fixes in the same order.
// Deterministic for a given seed. Creates the folder if needed.
bool GenerateStore(const StoreOptions& options, std::string* error, StoreStats* stats);
