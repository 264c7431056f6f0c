// Reading one day file for a run over several devices: the engine's readers
// use it, on any thread. Internal to the engine (export/exportengine.cpp).
//
// A device's rows must come out in the order the single-device query yields
// them, since that order decides which consecutive rows repeat a time. The
// reader asks the database how it would run that query on this file and
// reads accordingly: one scan of the table for all devices (rows kept in
// table order, or put in the index's order where the query would walk an
// index), or the single-device query itself once per device where an index
// makes that cheap or where the file is of a shape the scan cannot mimic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlitemanager.h"
#include "formats/trackfile.h"
#include "store/trackquery.h"
#include "track/gpsrecord.h"
#include "track/trackchecks.h"

// Device numbers and their slots. Looked up for every row a scan reads, so
// it is a flat table probed with a cheap hash rather than a node map.
class SlotTable {
 public:
  std::optional<std::uint32_t> Find(std::string_view devIdno) const;
  // Adds a device that is not in the table yet.
  void Add(std::string_view devIdno, std::uint32_t slot);
  std::size_t Size() const { return count_; }

 private:
  struct Entry {
    std::uint64_t hash = 0;
    std::uint32_t slot = 0;
    bool used = false;
    std::string key;
  };
  static std::uint64_t Hash(std::string_view text);

  std::vector<Entry> entries_;  // a power of two in size, at most half full
  std::size_t count_ = 0;
};

// The devices of a run, each known by its slot (0, 1, ...). A named set is
// fixed; the set of all devices grows as readers meet new ones.
class DeviceSet {
 public:
  // Every device with rows.
  DeviceSet() : all_(true) {}
  // These devices only; the list holds no duplicates.
  explicit DeviceSet(std::vector<std::string> named);

  bool All() const { return all_; }
  // The slot of a device; registers a new device of an open set, and is
  // nullopt for a device outside a named set.
  std::optional<std::uint32_t> Slot(std::string_view devIdno);
  std::string Name(std::uint32_t slot);
  std::size_t Size();
  // Slots of a named set without a lock (the set never changes).
  const std::vector<std::string>& Named() const { return named_; }

 private:
  const bool all_;
  std::mutex mutex_;  // guards names_ and slots_ of an open set
  std::vector<std::string> named_;
  std::deque<std::string> names_;
  SlotTable slots_;
};

// Bytes replaced by those of nearly every row (the time of a device's last
// row, the record of its last line): kept inline up to N bytes, where
// std::string's assignment would cost more than the rest of a row's work.
template <std::size_t N>
class RowBytes {
 public:
  bool Empty() const { return size_ == 0; }
  std::string_view View() const {
    return size_ <= N ? std::string_view(inline_, size_) : std::string_view(long_);
  }
  void Assign(std::string_view bytes) {
    size_ = bytes.size();
    if (size_ <= N) {
      std::memcpy(inline_, bytes.data(), size_);
    } else {
      long_.assign(bytes);
    }
  }
  void Clear() { size_ = 0; }

 private:
  char inline_[N];
  std::size_t size_ = 0;
  std::string long_;
};

// One device's rows of one day, reduced to what the writer needs.
struct DeviceDay {
  bool touched = false;  // the device has rows this day
  std::int64_t rowsRead = 0;
  std::int64_t repeatedTimes = 0;
  std::int64_t emptyRecords = 0;
  RowBytes<32> lastTime;  // of the last row handled, for the repeat test

  // Exporting: the CSV lines without their numbers, back to back, with the
  // end of each; and the day's fixes through the checks.
  std::string bodies;
  std::vector<std::uint32_t> ends;
  TrackLineMaker lineMaker;
  TrackChecker checker;
  // When other formats are written: each line's record, stored time and
  // device text (texts back to back, with the end of each).
  std::vector<GpsRecord> records;
  std::string times;
  std::vector<std::uint32_t> timeEnds;
  std::string devTexts;
  std::vector<std::uint32_t> devEnds;

  // Lines already written while the day was read (it held too many).
  std::int64_t spilled = 0;

  // Listing: the number of lines and the first and last of them.
  std::int64_t lines = 0;
  GpsRecord first;
  GpsRecord last;
  RowBytes<64> lastRecord;  // decoded into last once the day is read

  void Clear(const TrackCheckLimits& limits);
  // Forgets the day's rows; the device stays touched.
  void ClearRows(const TrackCheckLimits& limits);
  // Forgets the lines once they are written; the counts of the day stay.
  void ClearLines(const TrackCheckLimits& limits);
};

// kTooLarge: a reader found more lines than a day may hold and left the day
// to the writer, which reads it again and writes as it goes.
enum class DayOutcome { kMissing, kFailed, kRead, kTooLarge };

// What stops a run: a stop request, or a flag that a signal handler may set
// (which cannot request a stop itself). Either is looked at between days and
// every few thousand rows.
struct StopSignal {
  std::stop_token token;
  const std::atomic<bool>* flag = nullptr;
  bool Requested() const {
    return token.stop_requested() || (flag != nullptr && flag->load(std::memory_order_relaxed));
  }
};

struct DayChunk {
  int year = 0, month = 0, day = 0;
  DayOutcome outcome = DayOutcome::kMissing;
  std::string error;
  std::vector<DeviceDay> devices;      // by slot, grown as needed
  std::vector<std::uint32_t> touched;  // slots with rows, in the order met
  bool ready = false;
  std::size_t heldBytes = 0;  // HeldBytes() when it was read
  std::size_t lineBytes = 0;  // of the lines held now, while it is read

  DeviceDay& Device(std::uint32_t slot, const TrackCheckLimits& limits,
                    const TrackLineFormat& lineFormat);
  // Memory its buffers hold.
  std::size_t HeldBytes() const;
  // Lines already written while it was read.
  std::int64_t Written() const;
  // Gives its buffers back.
  void Release();
  // Forgets what was read of the day, to read it again; buffers keep their
  // capacity. Touches nothing the day ring looks at.
  void ClearDevices(const TrackCheckLimits& limits);
  // Empties the day for reuse; buffers keep their capacity.
  void Reset(int y, int m, int d, const TrackCheckLimits& limits);
};

// Called after each row read from a day file, with the file's path and the
// row's number in that read (from 1); for tests that change a day file while
// it is read.
using RowObserver = std::function<void(const std::string& dayFile, std::uint64_t row)>;

// Writes a device's lines of the day read so far; false when it could not.
using SpillLines = std::function<bool(std::uint32_t slot, DeviceDay& day)>;

// What every day of a run is read for.
struct DayReadSetup {
  CSQLiteManager* manager = nullptr;
  DeviceSet* devices = nullptr;
  std::string windowStart;  // "yyyy-mm-dd hh:mm:ss", inclusive
  std::string windowEnd;    // exclusive
  TrackCheckLimits limits;
  TrackLineFormat lineFormat;  // how track lines are written
  bool listing = false;        // count lines instead of making them
  bool keepPoints = false;     // keep records and times for other formats
  // Lines a day may hold (0: no limit). Past it a reader gives the day up
  // (kTooLarge); the writer, which has `spill`, writes them as it reads.
  std::size_t dayBytesLimit = 0;
  SpillLines spill;
  RowObserver rowObserver;
};

// A reader's own buffers, reused from day to day.
struct DayReaderScratch {
  SlotTable knownSlots;  // devices of an open set already met by this reader
  // The slot (or -1: not a device of the run) of device numbers of up to 8
  // bytes lately met, by the bytes themselves: most fleets number their
  // devices so, and this is looked up for every row a scan reads.
  struct ShortSlot {
    std::uint64_t bytes = 0;
    std::uint32_t size = ~0u;  // ~0u: empty
    std::int64_t slot = -1;
  };
  std::array<ShortSlot, 256> shortSlots{};
  std::vector<char> disordered;  // by slot: rows out of the query's order
  struct Raw {
    std::string bytes;
    struct Row {
      std::uint32_t timeAt, timeSize, blobAt, blobSize;
    };
    std::vector<Row> rows;
  };
  std::vector<Raw> raw;  // by slot, for days whose rows must be reordered
  std::vector<std::uint32_t> order;
};

// Reads the chunk's day into it. `announce`, when given, runs once the day
// file has been looked up and before its rows are read.
void ReadDay(const DayReadSetup& setup, DayChunk& chunk, DayReaderScratch& scratch,
             const StopSignal& stop, const std::function<void()>& announce);
