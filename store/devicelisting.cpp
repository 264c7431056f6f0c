/*
 * Lists the devices that have rows in a window of days, each with its record count and its first
 * and last time. ForEachDay reads the days and passes them on as chunks, and the second callback
 * adds each chunk into per-device entries found by slot. The open DeviceSet handed to the readers
 * gives out those slots and turns them back into names once the reading is over.
 */
#include "store/devicelisting.h"

#include <algorithm>
#include <utility>

#include "formats/trackfile.h"
#include "store/dayread.h"
#include "store/dayring.h"

DeviceListingResult ListStoreDevices(CSQLiteManager& manager, const DeviceListingRequest& request,
                                     std::stop_token stop, const std::atomic<bool>* stopFlag) {
  const StopSignal signal{std::move(stop), stopFlag};
  DeviceListingResult result;
  // The request's own folder: a listing beside a run or another listing
  // changes nothing they read.
  const std::string folder = request.dbFolder.empty() ? manager.GetDBPath() : request.dbFolder;
  std::string reason;
  if (!xplat::CheckFolder(folder, false, &reason)) {
    result.error = "cannot open database folder " + folder + ": " + reason;
    return result;
  }
  const DayWindow window = MakeDayWindow(request.start, request.end);
  DeviceSet devices;
  DayReadSetup setup;
  setup.manager = &manager;
  setup.dbFolder = folder;
  setup.devices = &devices;
  setup.windowStart = window.startText;
  setup.windowEnd = window.endText;
  setup.listing = true;
  setup.indexListingMinRows = request.indexMinRows;
  setup.rowObserver = request.rowObserver;

  struct Seen {
    bool rows = false;
    std::int64_t records = 0;
    GpsRecord first, last;
  };
  std::vector<Seen> seen;  // by slot
  // The callback changes seen and result without a lock and takes first and last as they come, so
  // it relies on chunks arriving one at a time and in day order.
  ForEachDay(
      setup, window, request.readerThreads,
      request.memoryBudget != 0 ? request.memoryBudget : kDefaultMemoryBudget, signal,
      [](const DayChunk&) {},
      [&](const DayChunk& chunk) {
        // A day cut short by a stop would give a part of its counts.
        if (chunk.outcome == DayOutcome::kStopped) return false;
        if (chunk.outcome == DayOutcome::kFailed) {
          DayReport& day = result.failedDays.emplace_back();
          day.year = chunk.year;
          day.month = chunk.month;
          day.day = chunk.day;
          day.status = DayStatus::kFailed;
          day.error = chunk.error;
        }
        for (std::uint32_t slot : chunk.touched) {
          const DeviceDay& day = chunk.devices[slot];
          // Slots can come in any order: slot 5 with two entries grows the vector to six, and 2 to
          // 4 keep rows false until met. The reference is taken afterwards, since a resize can
          // move the entries.
          if (slot >= seen.size()) seen.resize(slot + 1);
          Seen& device = seen[slot];
          device.rows = true;
          // Has to run before records grows: with days of 0, 3 and 2 lines, first comes from the
          // second day, last from the third, and records ends at 5.
          if (device.records == 0 && day.lines > 0) device.first = day.first;
          if (day.lines > 0) device.last = day.last;
          device.records += day.lines;
        }
        return true;
      });
  result.cancelled = signal.Requested();

  // Devices with rows (even when none of them gives a line), in byte order.
  for (std::uint32_t slot = 0; slot < seen.size(); ++slot) {
    if (!seen[slot].rows) continue;
    DeviceListing& listing = result.devices.emplace_back();
    listing.devIdno = devices.Name(slot);
    if (seen[slot].records > 0) {
      listing.records = seen[slot].records;
      listing.first = PackedTimeText(seen[slot].first.time);
      listing.last = PackedTimeText(seen[slot].last.time);
    }
  }
  // Slots follow the order in which the readers first met the devices, which can vary between runs
  // with several threads.
  std::sort(result.devices.begin(), result.devices.end(),
            [](const DeviceListing& a, const DeviceListing& b) { return a.devIdno < b.devIdno; });
  return result;
}
