// A day as read: each device's rows reduced to what the writer needs (track
// lines, the records for other formats, check counts), and the day's outcome.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "formats/trackfile.h"
#include "track/gpsrecord.h"
#include "track/trackchecks.h"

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
// to the writer, which reads it again and writes as it goes. kStopped: the
// run was stopped while the day was read; what it holds is a part of it.
enum class DayOutcome { kMissing, kFailed, kRead, kTooLarge, kStopped };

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
  // Bytes of lines a reader may hold before it asks the day ring for more
  // (0: the read's own limit alone).
  std::size_t allowance = 0;

  // A device's day, touched (made ready and listed) on its first row. Asked
  // for every row a scan reads: the common case stays inline.
  DeviceDay& Device(std::uint32_t slot, const TrackCheckLimits& limits,
                    const TrackLineFormat& lineFormat) {
    if (slot < devices.size() && devices[slot].touched) return devices[slot];
    return Touch(slot, limits, lineFormat);
  }
  // Device on a device's first row of the day.
  DeviceDay& Touch(std::uint32_t slot, const TrackCheckLimits& limits,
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
