// Reading one day file for a run over several devices: the engine's readers
// use it, on any thread, through the read-ahead ring (store/dayring.h).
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
#include <utility>
#include <vector>

#include "db/sqlitemanager.h"
#include "formats/trackfile.h"
#include "store/daychunk.h"
#include "store/deviceset.h"
#include "store/trackquery.h"
#include "track/gpsrecord.h"
#include "track/trackchecks.h"

// Called after each row read from a day file, with the file's path and the
// row's number in that read (from 1); for tests that change a day file while
// it is read.
using RowObserver = std::function<void(const std::string& dayFile, std::uint64_t row)>;

// Writes a device's lines of the day read so far; false when it could not.
using SpillLines = std::function<bool(std::uint32_t slot, DeviceDay& day)>;

// What every day of a run is read for.
struct DayReadSetup {
  CSQLiteManager* manager = nullptr;
  std::string dbFolder;  // the request's own, ending in a separator
  DeviceSet* devices = nullptr;
  std::string windowStart;  // "yyyy-mm-dd hh:mm:ss", inclusive
  std::string windowEnd;    // exclusive
  TrackCheckLimits limits;
  TrackLineFormat lineFormat;  // how track lines are written
  bool listing = false;        // count lines instead of making them
  // A listing reads a day from an index on device and time when the day's
  // first device has at least this many rows in it (0: whenever it can);
  // below it, the scan costs less.
  std::size_t indexListingMinRows = 64;
  bool keepPoints = false;   // keep records and times for other formats
  bool keepRecords = false;  // keep the records alone (outputs that need no texts)
  // Lines a day may hold (0: no limit). Past it a reader gives the day up
  // (kTooLarge); the writer, which has `spill`, writes them as it reads.
  std::size_t dayBytesLimit = 0;
  SpillLines spill;
  // Asked when a day holds more lines than its allowance, for a larger one
  // (it may wait for memory to free); false: the day is given up as too
  // large. Unset: only dayBytesLimit counts.
  std::function<bool(DayChunk& chunk)> growAllowance;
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
  // Listing from an index: (device, time) whose first row has an empty record.
  std::vector<std::pair<std::string, std::string>> emptyTimes;
  RowBytes<32> previousTime;
};

// Reads the chunk's day into it. `announce`, when given, runs once the day
// file has been looked up and before its rows are read.
void ReadDay(const DayReadSetup& setup, DayChunk& chunk, DayReaderScratch& scratch,
             const StopSignal& stop, const std::function<void()>& announce);
