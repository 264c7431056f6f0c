// The devices a store holds in a window of days, as an export of them over
// the same window would see them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "db/sqlitemanager.h"
#include "formats/runreport.h"
#include "xlib/platform.h"

struct DeviceListingRequest {
  // Ends in a separator; empty: the manager's folder as set when the
  // listing starts. Read by this listing alone; the manager's is not set.
  std::string dbFolder;
  SYSTEMTIME start{};  // dates; the time of day is ignored
  SYSTEMTIME end{};
  int readerThreads = 0;         // 0 reads on the calling thread
  std::size_t memoryBudget = 0;  // 0: the default
  // Days whose first device has fewer rows are listed by the scan, not from
  // an index (0: from an index whenever a day has one; for tests, which use
  // small days).
  std::size_t indexMinRows = 64;
  // Called after each row read, for tests that change a day while it is read.
  std::function<void(const std::string& dayFile, std::uint64_t row)> rowObserver;
};

struct DeviceListingResult {
  std::vector<DeviceListing> devices;  // devices with rows, in byte order
  std::vector<DayReport> failedDays;   // day files that could not be read
  bool cancelled = false;
  std::string error;  // the database folder cannot be used: nothing was listed
};

// The devices with rows in the window. Stops at the next day (or within a
// few thousand rows) once stop is requested or stopFlag is set.
DeviceListingResult ListStoreDevices(CSQLiteManager& manager, const DeviceListingRequest& request,
                                     std::stop_token stop = {},
                                     const std::atomic<bool>* stopFlag = nullptr);
