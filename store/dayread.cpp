#include "store/dayread.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>

#include "formats/trackfile.h"
#include "log/xfilelog.h"
#include "store/dayfiles.h"
#include "store/queryplan.h"
#include "xlib/platform.h"
#include "xlib/xbytes.h"
#include "xlib/xcalendar.h"

namespace {

// Rows of all devices in table order. NOT INDEXED keeps the planner from
// walking an index, whose order would not be the single-device query's. The
// window is tested on the rows here rather than in the query: stepping is
// most of a scan's cost, and a filter in the query adds to every step.
constexpr const char* kScanQuery =
    "select devIDNO, gpstime, gps_data_struct from drivingroute not indexed";

// The devices of a file the scan cannot serve, as the texts a user would
// name them by.
constexpr const char* kDevicesQuery =
    "select distinct cast(devIDNO as text) from drivingroute "
    "where devIDNO is not null and typeof(devIDNO) <> 'blob' and gpstime >= ?1 and gpstime < ?2";

// The rows whose record is empty: such a row gives no line, though its time
// counts as met. The one thing a listing needs that an index cannot tell.
// length() reads a value's size from the row's header, not its bytes; a
// text starting with a zero byte has length 0 too, so the bytes decide.
constexpr const char* kEmptyRecordsQuery =
    "select devIDNO, gpstime, rowid, gps_data_struct from drivingroute not indexed "
    "where ifnull(length(gps_data_struct), 0) = 0";

// Times whose first row holds an empty record that a listing keeps per day;
// a day with more is listed by the scan instead, so memory stays bounded.
constexpr std::size_t kMaxEmptyTimes = 4096;

// A name for SQL text, quoted.
std::string QuotedName(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// A day file changed while it was read (copied over or cut short by
// something that ignores the database's locks) may have given rows of two
// contents: the read is thrown away and the day read again from a fresh
// connection, up to this many reads in all.
constexpr int kReadAttempts = 3;

// Up to this many named devices are read with one query each where an index
// on the device number leads the query straight to its rows; beyond it one
// scan of the table is cheaper (a device's rows lie spread over every page
// of a day file written in time order).
constexpr std::size_t kPerDeviceQueryLimit = 4;

// The statements a listing from an index runs, all through that index.
struct IndexListing {
  bool Prepare(SQLiteDb& db, const std::string& from) {
    // Device numbers one seek each: the index holds them in order, texts
    // after numbers and before blobs.
    firstDevice =
        db.ExecQuery("select devIDNO" + from + "where devIDNO >= '' order by devIDNO limit 1");
    nextDevice =
        db.ExecQuery("select devIDNO" + from + "where devIDNO > ?1 order by devIDNO limit 1");
    // The single-device query's times. Repeats are skipped by the reader
    // rather than by "distinct", which costs SQLite an allocation per row.
    times = db.ExecQuery("select gpstime" + from +
                         "where devIDNO = ?1 and gpstime >= ?2 and gpstime < ?3");
    // The first row of a time, in the query's order.
    record = db.ExecQuery("select gps_data_struct" + from +
                          "where devIDNO = ?1 and gpstime = ?2 limit 1");
    for (const auto* statement : {&firstDevice, &nextDevice, &times, &record}) {
      if (!*statement || !(*statement)->IsPrepared()) return false;
    }
    return true;
  }
  // The record of the first row of a device's time; false when the
  // database fails.
  bool Decode(const std::string& device, const std::string& time, GpsRecord* out) {
    if (!record->Reset() || !record->BindText(1, device) || !record->BindText(2, time)) {
      return false;
    }
    if (!record->Step()) return !record->Failed();  // gone meanwhile: the file check tells
    int length = 0;
    const void* blob = record->GetColumnBlob(0, length);
    *out = DecodeGpsBlob(blob, length);
    return true;
  }

  std::unique_ptr<SQLiteStatement> firstDevice, nextDevice, times, record;
  std::string firstTime, lastTime;  // reused from device to device
};

// Whether (device, time) is in the sorted list of times whose first row
// holds an empty record.
bool IsEmptyTime(const std::vector<std::pair<std::string, std::string>>& emptyTimes,
                 std::string_view device, std::string_view time) {
  using Key = std::pair<std::string_view, std::string_view>;
  // Both sides as views: the list holds strings, the key views.
  return std::binary_search(
      emptyTimes.begin(), emptyTimes.end(), Key(device, time),
      [](const auto& a, const auto& b) { return Key(a.first, a.second) < Key(b.first, b.second); });
}

class DayReader {
 public:
  DayReader(const DayReadSetup& setup, DayChunk& chunk, DayReaderScratch& scratch,
            const StopSignal& stop, std::string dayFile)
      : setup_(setup), chunk_(chunk), scratch_(scratch), stop_(stop), dayFile_(std::move(dayFile)) {
    // Nearly every row of a day file is timed on that day. When the whole
    // day lies inside the window, its date alone tells that a time is in it.
    std::snprintf(dayDate_, sizeof dayDate_, "%04d-%02d-%02d", chunk.year, chunk.month, chunk.day);
    const std::string_view date(dayDate_, kDateSize);
    dateInside_ = std::strlen(dayDate_) == kDateSize && setup.windowStart.size() >= kDateSize &&
                  setup.windowEnd.size() >= kDateSize &&
                  date > std::string_view(setup.windowStart).substr(0, kDateSize) &&
                  date < std::string_view(setup.windowEnd).substr(0, kDateSize);
  }

  // True when the day held more lines than a day may and a reader gave it up.
  bool TooLarge() const { return tooLarge_; }
  // Reading ended early because the run was stopped: what was read is a
  // part of the day.
  bool Stopped() const { return stopped_; }

  // Reads the day from the open file; false with the reason in *error.
  bool Read(SQLiteDb& db, std::string* error);

 private:
  bool ReadPerDevice(SQLiteDb& db,
                     const std::vector<std::pair<std::uint32_t, std::string>>& devices,
                     std::string* error);
  bool ReadScan(SQLiteDb& db, const DayPlan& plan, std::string* error);
  bool ListFromIndex(SQLiteDb& db, const DayPlan& plan, bool* used, std::string* error);
  bool IndexListingPays(SQLiteDb& db, const std::string& from, bool* pays, std::string* error);
  bool ListDeviceFromIndex(IndexListing& listing, const std::string& device, std::uint32_t slot,
                           std::uint64_t* rows, bool* goOn);
  bool FindEmptyTimes(SQLiteDb& db, const std::string& from, bool* fits, std::string* error);
  bool ListDevicesOfFile(SQLiteDb& db, std::vector<std::pair<std::uint32_t, std::string>>* devices,
                         std::string* error);
  bool ReadInTimeOrder(SQLiteDb& db, const DayPlan& plan, const std::vector<std::uint32_t>& slots,
                       std::string* error);
  void PutInOrder(std::uint32_t slot, bool descending);
  void FinishListing();
  std::string NameOf(std::uint32_t slot) const;
  std::optional<std::uint32_t> SlotOf(std::string_view devIdno);
  std::optional<std::uint32_t> LookUpSlot(std::string_view devIdno);
  // Whether the row's time lies in the window as the query's own test
  // "gpstime >= start and gpstime < end" finds: in a plain table only a text
  // can (a number sorts before every text, a blob after), compared bytewise.
  // The time is left in *time, so that a scan asks the library for it once.
  bool InWindow(const SQLiteColumn& column, std::string_view* time) const {
    if (column.Type() != SQLiteStatement::kTypeText) return false;
    *time = column.TextView();
    if (dateInside_ && time->size() >= kDateSize &&
        std::memcmp(time->data(), dayDate_, kDateSize) == 0) {
      return true;
    }
    return *time >= setup_.windowStart && *time < setup_.windowEnd;
  }
  void Accept(std::uint32_t slot, std::string_view devIdno, std::string_view time, const void* blob,
              int length);
  // After each row: false to stop reading (the run was stopped, the day is
  // too large for a reader, or its lines could not be written).
  bool GoOn(std::uint64_t row) {
    if (setup_.rowObserver) setup_.rowObserver(dayFile_, row);
    if (abandoned_) return false;
    if ((row & 0xFFF) == 0 && stop_.Requested()) {
      stopped_ = abandoned_ = true;
      return false;
    }
    return true;
  }
  void SpillIfFull();

  const DayReadSetup& setup_;
  DayChunk& chunk_;
  DayReaderScratch& scratch_;
  const StopSignal& stop_;
  std::string dayFile_;                         // its path, for the row observer
  static constexpr std::size_t kDateSize = 10;  // "yyyy-mm-dd"
  char dayDate_[40] = {};                       // the day's date as its times begin
  bool dateInside_ = false;  // every time beginning with dayDate_ is in the window
  bool tooLarge_ = false;
  bool abandoned_ = false;  // reading stopped short of the end of the rows
  bool stopped_ = false;    // by a stop request
};

std::optional<std::uint32_t> DayReader::SlotOf(std::string_view devIdno) {
  DayReaderScratch::ShortSlot* cached = nullptr;
  if (devIdno.size() <= 8) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, devIdno.data(), devIdno.size());
    const auto size = static_cast<std::uint32_t>(devIdno.size());
    cached = &scratch_.shortSlots[((bytes + size) * 0x9E3779B97F4A7C15ull) >> 56];
    if (cached->size == size && cached->bytes == bytes) {
      if (cached->slot < 0) return std::nullopt;
      return static_cast<std::uint32_t>(cached->slot);
    }
    cached->bytes = bytes;
    cached->size = size;
  }
  const std::optional<std::uint32_t> slot = LookUpSlot(devIdno);
  if (cached != nullptr) cached->slot = slot ? static_cast<std::int64_t>(*slot) : -1;
  return slot;
}

std::optional<std::uint32_t> DayReader::LookUpSlot(std::string_view devIdno) {
  DeviceSet& devices = *setup_.devices;
  if (!devices.All()) return devices.Slot(devIdno);
  // Readers of an open set keep the slots they met, so the shared set's lock
  // is taken once per device and reader, not per row.
  if (std::optional<std::uint32_t> known = scratch_.knownSlots.Find(devIdno)) return known;
  const std::optional<std::uint32_t> slot = devices.Slot(devIdno);
  if (slot) scratch_.knownSlots.Add(devIdno, *slot);
  return slot;
}

void DayReader::Accept(std::uint32_t slot, std::string_view devIdno, std::string_view time,
                       const void* blob, int length) {
  DeviceDay& device = chunk_.Device(slot, setup_.limits, setup_.lineFormat);
  ++device.rowsRead;
  // Consecutive rows with the same time text are one fix.
  if (xbytes::Same(time, device.lastTime.View())) {
    ++device.repeatedTimes;
    return;
  }
  device.lastTime.Assign(time);
  if (length <= 0) {
    ++device.emptyRecords;
    return;
  }
  if (setup_.listing) {
    // Only the first and the last line are shown: the rest is counted, and
    // the last is decoded once the day is read.
    if (device.lines++ == 0) device.first = DecodeGpsBlob(blob, length);
    device.lastRecord.Assign(
        std::string_view(static_cast<const char*>(blob), static_cast<std::size_t>(length)));
    return;
  }
  // Straight from the row's bytes, without copying them into a buffer first.
  const GpsRecord record = DecodeGpsBlob(blob, length);
  const std::size_t before = device.bodies.size();
  device.lineMaker.AppendBody(device.bodies, devIdno, record);
  device.ends.push_back(static_cast<std::uint32_t>(device.bodies.size()));
  device.checker.Add(record);
  chunk_.lineBytes += device.bodies.size() - before + sizeof(std::uint32_t);
  if (setup_.keepRecords && !setup_.keepPoints) {
    device.records.push_back(record);
    chunk_.lineBytes += sizeof(GpsRecord);
  } else if (setup_.keepPoints) {
    device.records.push_back(record);
    device.times.append(time);
    device.timeEnds.push_back(static_cast<std::uint32_t>(device.times.size()));
    device.devTexts.append(devIdno);
    device.devEnds.push_back(static_cast<std::uint32_t>(device.devTexts.size()));
    chunk_.lineBytes += sizeof(GpsRecord) + time.size() + devIdno.size() + 8;
  }
  const std::size_t allowed = chunk_.allowance != 0 ? chunk_.allowance : setup_.dayBytesLimit;
  if (allowed != 0 && chunk_.lineBytes > allowed &&
      !(setup_.growAllowance && setup_.growAllowance(chunk_))) {
    SpillIfFull();
  }
}

void DayReader::SpillIfFull() {
  if (!setup_.spill) {
    // A reader leaves the day to the writer, which writes it as it reads.
    tooLarge_ = true;
    abandoned_ = true;
    return;
  }
  for (std::uint32_t slot : chunk_.touched) {
    DeviceDay& device = chunk_.devices[slot];
    if (device.ends.empty()) continue;
    if (!setup_.spill(slot, device)) {
      abandoned_ = true;
      return;
    }
  }
  chunk_.lineBytes = 0;
}

void DayReader::FinishListing() {
  if (!setup_.listing) return;
  for (std::uint32_t slot : chunk_.touched) {
    DeviceDay& device = chunk_.devices[slot];
    // A listing from an index has decoded its last line already.
    if (device.lines == 0 || device.lastRecord.Empty()) continue;
    const std::string_view bytes = device.lastRecord.View();
    device.last = DecodeGpsBlob(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
}

bool DayReader::Read(SQLiteDb& db, std::string* error) {
  DeviceSet& devices = *setup_.devices;
  std::vector<std::pair<std::uint32_t, std::string>> perDevice;
  bool ok = true;
  if (!devices.All() && devices.Named().size() <= 1) {
    // One device: its own query, whatever the file.
    if (!devices.Named().empty()) perDevice.emplace_back(0, devices.Named()[0]);
    ok = ReadPerDevice(db, perDevice, error);
  } else {
    const std::string probe = devices.All() ? std::string() : devices.Named()[0];
    const DayPlan plan = ExaminePlan(db, probe, setup_.windowStart, setup_.windowEnd);
    if (setup_.listing && devices.All() && plan.scanMatches && plan.deviceIndex && plan.byTime) {
      bool used = false;
      ok = ListFromIndex(db, plan, &used, error);
      if (!ok || used) {
        FinishListing();
        return ok;
      }
    }
    // Lines written while the day is read cannot be put in another order
    // afterwards: such a read takes each device's rows from its own query
    // where the scan might have to reorder them.
    const bool mayReorder = plan.byTime && setup_.spill;
    if (plan.scanMatches && !mayReorder &&
        (devices.All() || !plan.deviceIndex || devices.Named().size() > kPerDeviceQueryLimit)) {
      ok = ReadScan(db, plan, error);
    } else {
      if (devices.All()) {
        if (!ListDevicesOfFile(db, &perDevice, error)) return false;
      } else {
        for (std::uint32_t slot = 0; slot < devices.Named().size(); ++slot) {
          perDevice.emplace_back(slot, devices.Named()[slot]);
        }
      }
      ok = ReadPerDevice(db, perDevice, error);
    }
  }
  FinishListing();
  return ok;
}

// The index orders each device's rows by time, then table order, as the
// single-device query yields them: the rows of one time follow each other,
// and the first of them decides whether the time gives a line. So a device's
// lines are its distinct times in the window, but those whose first row holds
// an empty record; its first and last lines are decoded from two rows. No
// other record is read.
bool DayReader::ListFromIndex(SQLiteDb& db, const DayPlan& plan, bool* used, std::string* error) {
  *used = false;
  // The index's name comes from the file; ExaminePlan found it among the
  // table's indexes before it is quoted here.
  const std::string from = " from drivingroute indexed by " + QuotedName(plan.index) + " ";
  bool pays = true;
  if (setup_.indexListingMinRows > 0 && !IndexListingPays(db, from, &pays, error)) return false;
  if (!pays) return true;
  bool fits = false;
  if (!FindEmptyTimes(db, from, &fits, error)) return false;
  if (!fits) return true;
  // A stop met while looking for empty records ends the reading at the
  // first row below, as everywhere.
  *used = true;
  IndexListing listing;
  if (!listing.Prepare(db, from)) {
    *error = db.GetErrorMsg();
    return false;
  }
  std::uint64_t rows = 0;
  std::string device;
  SQLiteStatement* seek = listing.firstDevice.get();
  for (;;) {
    if (!seek->Step()) {
      if (seek->Failed()) break;
      return true;
    }
    if (seek->GetColumnType(0) != SQLiteStatement::kTypeText) return true;  // blobs: no device
    device.assign(seek->GetColumnTextView(0));
    const std::optional<std::uint32_t> slot = SlotOf(device);
    seek = listing.nextDevice.get();
    if (!seek->Reset() || !seek->BindText(1, device)) break;
    if (!slot) continue;
    bool goOn = true;
    if (!ListDeviceFromIndex(listing, device, *slot, &rows, &goOn)) break;
    if (!goOn) return true;
  }
  *error = db.GetErrorMsg();
  return false;
}

// A few statements run per device: where devices have few rows a day (a fix
// an hour), they cost more than the scan. The first device's count, inside
// SQLite, tells which kind of day this is.
bool DayReader::IndexListingPays(SQLiteDb& db, const std::string& from, bool* pays,
                                 std::string* error) {
  std::vector<std::vector<std::string>> probe;
  if (!QueryTexts(db,
                  ("select count(*)" + from + "where devIDNO = (select devIDNO" + from +
                   "where devIDNO >= '' order by devIDNO limit 1) "
                   "and gpstime >= ?1 and gpstime < ?2")
                      .c_str(),
                  {setup_.windowStart, setup_.windowEnd}, 1, &probe) ||
      probe.size() != 1) {
    *error = db.GetErrorMsg();
    return false;
  }
  std::int64_t count = 0;
  std::from_chars(probe[0][0].data(), probe[0][0].data() + probe[0][0].size(), count);
  *pays = count >= static_cast<std::int64_t>(setup_.indexListingMinRows);
  return true;
}

// One device's lines from the index. False when the database fails; *goOn
// false when the reading is to end here.
bool DayReader::ListDeviceFromIndex(IndexListing& listing, const std::string& device,
                                    std::uint32_t slot, std::uint64_t* rows, bool* goOn) {
  const std::vector<std::pair<std::string, std::string>>& emptyTimes = scratch_.emptyTimes;
  SQLiteStatement& times = *listing.times;
  if (!times.Reset() || !times.BindText(1, device) || !times.BindText(2, setup_.windowStart) ||
      !times.BindText(3, setup_.windowEnd)) {
    return false;
  }
  std::int64_t read = 0, lines = 0;
  std::string& firstTime = listing.firstTime;
  std::string& lastTime = listing.lastTime;
  RowBytes<32>& previous = scratch_.previousTime;
  previous.Clear();
  while (times.Step()) {
    if (!GoOn(++*rows)) {
      *goOn = false;
      return true;
    }
    const std::string_view time = times.Column(0).TextView();
    if (read++ != 0 && time == previous.View()) continue;
    previous.Assign(time);
    if (!emptyTimes.empty() && IsEmptyTime(emptyTimes, device, time)) continue;
    if (lines++ == 0) firstTime.assign(time);
    if (!emptyTimes.empty()) lastTime.assign(time);
  }
  if (times.Failed()) return false;
  // Without empty records the last time read is the last line's.
  if (emptyTimes.empty() && lines > 0) lastTime.assign(previous.View());
  if (read == 0) return true;
  DeviceDay& day = chunk_.Device(slot, setup_.limits, setup_.lineFormat);
  day.lines += lines;
  return lines == 0 || (listing.Decode(device, firstTime, &day.first) &&
                        listing.Decode(device, lastTime, &day.last));
}

// The (device, time) pairs of the window whose first row, in the index's
// order, holds an empty record, sorted, in scratch_.emptyTimes. *fits is
// false when there are more than a listing keeps.
bool DayReader::FindEmptyTimes(SQLiteDb& db, const std::string& from, bool* fits,
                               std::string* error) {
  std::vector<std::pair<std::string, std::string>>& emptyTimes = scratch_.emptyTimes;
  emptyTimes.clear();
  *fits = true;
  std::unique_ptr<SQLiteStatement> empties = db.ExecQuery(kEmptyRecordsQuery);
  std::unique_ptr<SQLiteStatement> firstRow =
      db.ExecQuery("select rowid" + from + "where devIDNO = ?1 and gpstime = ?2 limit 1");
  if (!empties || !empties->IsPrepared() || !firstRow || !firstRow->IsPrepared()) {
    *error = db.GetErrorMsg();
    return false;
  }
  std::uint64_t rows = 0;
  while (empties->Step()) {
    if (!GoOn(++rows)) return true;
    std::string_view rowTime;
    if (empties->GetColumnType(0) != SQLiteStatement::kTypeText ||
        !InWindow(empties->Column(1), &rowTime)) {
      continue;
    }
    int length = 0;
    empties->GetColumnBlob(3, length);
    if (length > 0) continue;  // a text that starts with a zero byte
    std::string device(empties->GetColumnTextView(0));
    std::string time(rowTime);
    const std::string rowid = empties->GetColumnText(2);
    if (!firstRow->Reset() || !firstRow->BindText(1, device) || !firstRow->BindText(2, time)) {
      *error = db.GetErrorMsg();
      return false;
    }
    const bool first = firstRow->Step() && firstRow->GetColumnText(0) == rowid;
    if (firstRow->Failed()) {
      *error = db.GetErrorMsg();
      return false;
    }
    if (!first) continue;
    if (emptyTimes.size() == kMaxEmptyTimes) {
      *fits = false;
      return true;
    }
    emptyTimes.emplace_back(std::move(device), std::move(time));
  }
  if (empties->Failed()) {
    *error = db.GetErrorMsg();
    return false;
  }
  std::sort(emptyTimes.begin(), emptyTimes.end());
  return true;
}

bool DayReader::ReadPerDevice(SQLiteDb& db,
                              const std::vector<std::pair<std::uint32_t, std::string>>& devices,
                              std::string* error) {
  std::unique_ptr<SQLiteStatement> result = db.ExecQuery(kTrackQuery);
  if (!result) {
    *error = db.GetErrorMsg();
    xFileLog::Instance().WriteLog(
        "CTraceValidQueryHandler::DoTraceValidQueryCmd, Failed to execsql=%s, error=%s",
        kTrackQuery, error->c_str());
    return false;
  }
  if (!result->IsPrepared()) {
    *error = db.GetErrorMsg();
    return false;
  }
  std::uint64_t rows = 0;
  for (const auto& [slot, name] : devices) {
    if (!result->Reset() || !result->BindText(1, name) ||
        !result->BindText(2, setup_.windowStart) || !result->BindText(3, setup_.windowEnd)) {
      *error = db.GetErrorMsg();
      return false;
    }
    while (result->Step()) {
      const std::string_view rowTime = result->Column(1).TextView();
      int length = 0;
      const void* blob = result->Column(2).Blob(length);
      Accept(slot, result->Column(0).TextView(), rowTime, blob, length);
      if (!GoOn(++rows)) return true;
    }
    // Rows read before a failure are kept.
    if (result->Failed()) {
      *error = db.GetErrorMsg();
      return false;
    }
  }
  return true;
}

bool DayReader::ListDevicesOfFile(SQLiteDb& db,
                                  std::vector<std::pair<std::uint32_t, std::string>>* devices,
                                  std::string* error) {
  std::vector<std::vector<std::string>> rows;
  if (!QueryTexts(db, kDevicesQuery, {setup_.windowStart, setup_.windowEnd}, 1, &rows)) {
    *error = db.GetErrorMsg();
    return false;
  }
  for (const std::vector<std::string>& row : rows) {
    if (std::optional<std::uint32_t> slot = SlotOf(row[0])) devices->emplace_back(*slot, row[0]);
  }
  return true;
}

bool DayReader::ReadScan(SQLiteDb& db, const DayPlan& plan, std::string* error) {
  std::unique_ptr<SQLiteStatement> result = db.ExecQuery(kScanQuery);
  if (!result || !result->IsPrepared()) {
    *error = db.GetErrorMsg();
    return false;
  }
  // Where the query would walk an index by time, a device's rows are
  // handled as the scan meets them for as long as the table holds them in
  // that order (files written as fixes arrive do); a device with a row out
  // of it is read again once the scan is done.
  std::vector<char>& disordered = scratch_.disordered;
  std::vector<std::uint32_t> reread;
  std::uint64_t rows = 0;
  bool stopped = false;
  while (result->Step()) {
    if (!GoOn(++rows)) {
      stopped = true;
      break;
    }
    // The device query compares text with text: a number or a blob in the
    // device column never equals the text it is given.
    // Each column asked for once: this loop runs for every row of a day.
    const SQLiteColumn device = result->Column(0);
    std::string_view rowTime;
    if (device.Type() != SQLiteStatement::kTypeText || !InWindow(result->Column(1), &rowTime)) {
      continue;
    }
    const std::string_view devIdno = device.TextView();
    const std::optional<std::uint32_t> slot = SlotOf(devIdno);
    if (!slot) continue;
    if (plan.byTime) {
      if (*slot < disordered.size() && disordered[*slot] != 0) continue;
      if (*slot < chunk_.devices.size()) {
        const RowBytes<32>& last = chunk_.devices[*slot].lastTime;
        if (!last.Empty() && (plan.descending ? xbytes::Less(last.View(), rowTime)
                                              : xbytes::Less(rowTime, last.View()))) {
          if (*slot >= disordered.size()) disordered.resize(*slot + 1, 0);
          disordered[*slot] = 1;
          reread.push_back(*slot);
          continue;
        }
      }
    }
    int length = 0;
    const void* blob = result->Column(2).Blob(length);
    Accept(*slot, devIdno, rowTime, blob, length);
  }
  const bool failed = result->Failed();
  if (failed) *error = db.GetErrorMsg();
  result.reset();
  for (std::uint32_t slot : reread) chunk_.devices[slot].ClearRows(setup_.limits);
  bool ok = !failed;
  if (ok && !stopped && !reread.empty()) {
    if (plan.deviceIndex) {
      // The index finds each of them at little cost.
      std::vector<std::pair<std::uint32_t, std::string>> devices;
      for (std::uint32_t slot : reread) devices.emplace_back(slot, NameOf(slot));
      ok = ReadPerDevice(db, devices, error);
    } else {
      ok = ReadInTimeOrder(db, plan, reread, error);
    }
  }
  for (std::uint32_t slot : reread) disordered[slot] = 0;
  return ok;
}

bool DayReader::ReadInTimeOrder(SQLiteDb& db, const DayPlan& plan,
                                const std::vector<std::uint32_t>& slots, std::string* error) {
  std::unique_ptr<SQLiteStatement> result = db.ExecQuery(kScanQuery);
  if (!result || !result->IsPrepared()) {
    *error = db.GetErrorMsg();
    return false;
  }
  // These devices' rows, kept to be sorted once the scan is done.
  const std::vector<char>& wanted = scratch_.disordered;
  std::uint64_t rows = 0;
  while (result->Step()) {
    if (!GoOn(++rows)) return true;
    const SQLiteColumn device = result->Column(0);
    std::string_view rowTime;
    if (device.Type() != SQLiteStatement::kTypeText || !InWindow(result->Column(1), &rowTime)) {
      continue;
    }
    const std::optional<std::uint32_t> slot = SlotOf(device.TextView());
    if (!slot || *slot >= wanted.size() || wanted[*slot] == 0) continue;
    int length = 0;
    const void* blob = result->Column(2).Blob(length);
    if (*slot >= scratch_.raw.size()) scratch_.raw.resize(*slot + 1);
    DayReaderScratch::Raw& raw = scratch_.raw[*slot];
    DayReaderScratch::Raw::Row row;
    row.timeAt = static_cast<std::uint32_t>(raw.bytes.size());
    row.timeSize = static_cast<std::uint32_t>(rowTime.size());
    raw.bytes.append(rowTime);
    row.blobAt = static_cast<std::uint32_t>(raw.bytes.size());
    row.blobSize = static_cast<std::uint32_t>(std::max(length, 0));
    if (length > 0) raw.bytes.append(static_cast<const char*>(blob), row.blobSize);
    raw.rows.push_back(row);
  }
  const bool failed = result->Failed();
  if (failed) *error = db.GetErrorMsg();
  // Rows read before a failure are kept, in the order they would have come.
  for (std::uint32_t slot : slots) {
    if (slot < scratch_.raw.size()) {
      PutInOrder(slot, plan.descending);
      scratch_.raw[slot].bytes.clear();
      scratch_.raw[slot].rows.clear();
    }
  }
  return !failed;
}

std::string DayReader::NameOf(std::uint32_t slot) const {
  return setup_.devices->All() ? setup_.devices->Name(slot) : setup_.devices->Named()[slot];
}

void DayReader::PutInOrder(std::uint32_t slot, bool descending) {
  DayReaderScratch::Raw& raw = scratch_.raw[slot];
  const auto timeOf = [&](std::uint32_t i) {
    const DayReaderScratch::Raw::Row& row = raw.rows[i];
    return std::string_view(raw.bytes.data() + row.timeAt, row.timeSize);
  };
  // Index order is by time text, bytewise, then by rowid: table order. A
  // stable sort of the rows in table order gives exactly that.
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    return descending ? timeOf(b) < timeOf(a) : timeOf(a) < timeOf(b);
  };
  std::vector<std::uint32_t>& order = scratch_.order;
  order.resize(raw.rows.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Rows written as they were recorded are in order already.
  if (!std::is_sorted(order.begin(), order.end(), before)) {
    std::stable_sort(order.begin(), order.end(), before);
  }
  const std::string name =
      setup_.devices->All() ? setup_.devices->Name(slot) : setup_.devices->Named()[slot];
  for (std::uint32_t i : order) {
    if (abandoned_) break;
    const DayReaderScratch::Raw::Row& row = raw.rows[i];
    Accept(slot, name, timeOf(i), raw.bytes.data() + row.blobAt, static_cast<int>(row.blobSize));
  }
}

// Begins a read transaction and ends it however the reading ends, so that
// a connection goes back to the manager without one.
class ReadTransaction {
 public:
  explicit ReadTransaction(SQLiteDb& db) : db_(db), began_(db.Exec("begin")) {}
  ~ReadTransaction() {
    if (began_) db_.Commit();
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  SQLiteDb& db_;
  const bool began_;
};

}  // namespace

void ReadDay(const DayReadSetup& setup, DayChunk& chunk, DayReaderScratch& scratch,
             const StopSignal& stop, const std::function<void()>& announce) {
  const std::string fileName = DayFileName(chunk.year, chunk.month, chunk.day);
  for (int attempt = 1;; ++attempt) {
    std::string openError;
    SQLiteDb* db = setup.manager->GetSQLDb(setup.dbFolder, fileName, &openError);
    // On the writer's own thread the day is announced before it is read, so
    // a long day shows as started while it runs.
    if (announce && attempt == 1) announce();
    if (db == nullptr) {
      const std::int64_t written = chunk.Written();
      if (written == 0) chunk.ClearDevices(setup.limits);
      chunk.outcome = openError.empty() && attempt == 1 && written == 0 ? DayOutcome::kMissing
                                                                        : DayOutcome::kFailed;
      if (chunk.outcome == DayOutcome::kFailed) {
        chunk.error = openError.empty() ? "the day file went while it was read" : openError;
      }
      return;
    }

    std::string dayError;
    bool tooLarge = false;
    bool stopped = false;
    bool unchanged = true;
    {
      try {
        // One read transaction for all of the day's statements: they see one
        // state of the file (a listing's passes agree with each other), and
        // pages read once serve them all.
        const ReadTransaction transaction(*db);
        DayReader reader(setup, chunk, scratch, stop, db->Path());
        if (!reader.Read(*db, &dayError) && dayError.empty()) dayError = "unknown database error";
        tooLarge = reader.TooLarge();
        stopped = reader.Stopped();
      } catch (const std::exception& e) {
        dayError = e.what();
      } catch (...) {
        dayError = "unexpected error";
      }
      unchanged = db->FileUnchanged();
    }
    // A connection that saw the file change holds pages of the old content:
    // it is closed, not kept.
    setup.manager->ReleaseSQLDb(db, !unchanged);
    if (stopped) {
      chunk.outcome = DayOutcome::kStopped;
      return;
    }
    if (unchanged) {
      if (tooLarge) {
        chunk.ClearDevices(setup.limits);
        chunk.outcome = DayOutcome::kTooLarge;
        return;
      }
      chunk.outcome = dayError.empty() ? DayOutcome::kRead : DayOutcome::kFailed;
      chunk.error = std::move(dayError);
      return;
    }
    // The file was copied over or cut short by something that ignores the
    // database's locks: what was read may mix two contents.
    xFileLog::Instance().WriteLog(
        "CTraceValidQueryHandler::DoTraceValidQueryCmd, %s changed while it was read",
        fileName.c_str());
    // Lines already written cannot be taken back: the day fails with them
    // (and they are counted); unwritten ones go.
    if (chunk.Written() > 0) {
      for (std::uint32_t slot : chunk.touched) chunk.devices[slot].ClearLines(setup.limits);
    } else {
      chunk.ClearDevices(setup.limits);
    }
    if (chunk.Written() > 0 || attempt == kReadAttempts) {
      chunk.outcome = DayOutcome::kFailed;
      chunk.error = "the day file changed while it was read";
      return;
    }
  }
}
