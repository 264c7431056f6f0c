/*
 * Holds a day's rows per device in buffers that are reused from day to day. Touch readies a slot
 * on its first row and lists it in touched; Written and the clearing calls walk that list, so
 * slots without rows cost them nothing. Clearing has three depths: lines, then counts, then the
 * touched mark.
 */
#include "store/daychunk.h"

#include <algorithm>

void DeviceDay::Clear(const TrackCheckLimits& limits) {
  ClearRows(limits);
  touched = false;
}

// lastTime stays, so a row repeating the time of the last one handled is still skipped afterwards.
void DeviceDay::ClearLines(const TrackCheckLimits& limits) {
  bodies.clear();
  ends.clear();
  checker = TrackChecker(limits);
  records.clear();
  times.clear();
  timeEnds.clear();
  devTexts.clear();
  devEnds.clear();
}

void DeviceDay::ClearRows(const TrackCheckLimits& limits) {
  spilled = 0;
  rowsRead = repeatedTimes = emptyRecords = 0;
  lastTime.Clear();
  ClearLines(limits);
  lines = 0;
  first = {};
  last = {};
  lastRecord.Clear();
}

DeviceDay& DayChunk::Touch(std::uint32_t slot, const TrackCheckLimits& limits,
                           const TrackLineFormat& lineFormat) {
  // Growing may move the devices, so references handed out earlier must not be kept: slot 5 with
  // two devices makes six.
  if (slot >= devices.size()) devices.resize(slot + 1);
  DeviceDay& device = devices[slot];
  if (!device.touched) {
    // Cleared when its day was last reset; only its limits and line form
    // may be new.
    if (device.checker.Fixes() == 0) device.checker = TrackChecker(limits);
    device.lineMaker = TrackLineMaker(lineFormat);
    device.touched = true;
    touched.push_back(slot);
  }
  return device;
}

std::int64_t DayChunk::Written() const {
  std::int64_t written = 0;
  for (std::uint32_t slot : touched) written += devices[slot].spilled;
  return written;
}

std::size_t DayChunk::HeldBytes() const {
  std::size_t bytes = devices.capacity() * sizeof(DeviceDay) + touched.capacity() * 4;
  // Untouched slots count too, since cleared buffers keep their capacity.
  for (const DeviceDay& d : devices) {
    bytes += d.bodies.capacity() + d.ends.capacity() * sizeof(std::uint32_t) +
             d.records.capacity() * sizeof(GpsRecord) + d.times.capacity() +
             d.timeEnds.capacity() * sizeof(std::uint32_t) + d.devTexts.capacity() +
             d.devEnds.capacity() * sizeof(std::uint32_t);
  }
  return bytes;
}

void DayChunk::Release() {
  devices = {};
  touched = {};
}

void DayChunk::ClearDevices(const TrackCheckLimits& limits) {
  outcome = DayOutcome::kMissing;
  error.clear();
  // Must precede touched.clear(): a slot left marked would keep its old rows and not be listed
  // again.
  for (std::uint32_t slot : touched) devices[slot].Clear(limits);
  touched.clear();
  lineBytes = 0;
}

void DayChunk::Reset(int y, int m, int d, const TrackCheckLimits& limits) {
  year = y;
  month = m;
  day = d;
  outcome = DayOutcome::kMissing;
  error.clear();
  for (std::uint32_t slot : touched) devices[slot].Clear(limits);
  touched.clear();
  lineBytes = 0;
  heldBytes = 0;
}
