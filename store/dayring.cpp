#include "store/dayring.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

// Days a reader may run ahead of the writer; bounds the memory held in
// finished but unwritten days.
constexpr std::size_t kDaysAheadPerThread = 2;
// The least a day may hold before its lines are written as it is read.
constexpr std::size_t kMinDayBytes = std::size_t{1} << 20;

// How often a waiting thread looks at a stop flag.
constexpr std::chrono::milliseconds kFlagPoll{20};

SYSTEMTIME AtTimeOfDay(SYSTEMTIME st, int hour, int minute, int second) {
  st.wHour = static_cast<std::uint16_t>(hour);
  st.wMinute = static_cast<std::uint16_t>(minute);
  st.wSecond = static_cast<std::uint16_t>(second);
  return st;
}

}  // namespace

DayWindow MakeDayWindow(const SYSTEMTIME& start, const SYSTEMTIME& end) {
  DayWindow window;
  window.first = xDateTime(AtTimeOfDay(start, 0, 0, 0));
  window.limit = xDateTime(AtTimeOfDay(end, 23, 59, 59));
  // The window ends at the start of the day after the end date, so a fix
  // stamped 23:59:59 on the end date is exported too.
  SYSTEMTIME endMidnight = AtTimeOfDay(end, 0, 0, 0);
  endMidnight.wMilliseconds = 0;
  window.startText = window.first.ToString();
  const xDateTime nextMidnight = xDateTime::AddDays(xDateTime(endMidnight), 1);
  // After the last day with a four-digit year, the next midnight's text
  // ("10000-01-01 ...") would sort before that day's times; 24:00:00 sorts
  // after all of them.
  window.endText = nextMidnight.GetYear() > xDateTime::kLastYear
                       ? xDateTime(endMidnight).ToString().substr(0, 11) + "24:00:00"
                       : nextMidnight.ToString();
  for (xDateTime day = window.first; day < window.limit; day = xDateTime::AddDays(day, 1)) {
    ++window.days;
  }
  return window;
}

namespace {

// The days of the range in a ring of slots: readers claim days in order and
// may run ahead of the writer by the ring's size; the writer takes them back
// in the same order, so files and lines are those of a sequential run while
// memory holds at most a ring of days. Days of many devices are large: once
// the days held would pass the memory budget, readers wait, down to one day
// at a time.
class DayRing {
 public:
  // dayLimit: the most a day read by a reader holds (a larger one it gives
  // up), the size assumed for days before the first is read.
  DayRing(std::size_t slots, std::size_t budget, std::size_t dayLimit, const DayWindow& window,
          const TrackCheckLimits& limits)
      : slots_(slots),
        budget_(budget),
        nextDate_(window.first),
        limit_(window.limit),
        limits_(limits),
        dayBytes_(dayLimit) {}

  // The next day of the range, in a free slot; null past the end of the
  // range or once stopped.
  DayChunk* Claim(const StopSignal& stop) {
    std::unique_lock lock(mutex_);
    // The wait gives what it waited for even once stopped: ask first.
    if (!Wait(lock, stop, [&] { return allTaken_ || RoomForADay(); }) || allTaken_ ||
        stop.Requested()) {
      return nullptr;
    }
    if (!(nextDate_ < limit_)) {
      allTaken_ = true;
      changed_.notify_all();  // the writer may wait for the end of the range
      return nullptr;
    }
    DayChunk& chunk = slots_[nextToRead_++ % slots_.size()];
    ++reading_;
    peakDays_ = std::max(peakDays_, nextToRead_ - nextToWrite_);
    // Cleared, not replaced: the slot keeps its buffers for the next day.
    chunk.Reset(nextDate_.GetYear(), nextDate_.GetMonth(), nextDate_.GetDay(), limits_);
    // Only ever changed under the lock: the writer looks at it while a
    // reader fills the day (and may reset it again to read it anew).
    chunk.ready = false;
    nextDate_ = xDateTime::AddDays(nextDate_, 1);
    return &chunk;
  }

  void Publish(DayChunk& chunk) {
    const std::size_t bytes = chunk.HeldBytes();
    {
      std::lock_guard lock(mutex_);
      chunk.ready = true;
      chunk.heldBytes = bytes;
      heldBytes_ += bytes;
      dayBytes_ = bytes;
      --reading_;
    }
    changed_.notify_all();
  }

  // The next day in order once it is read; null after the last day or once
  // stopped.
  DayChunk* Next(const StopSignal& stop) {
    std::unique_lock lock(mutex_);
    const std::size_t i = nextToWrite_;
    const bool woke = Wait(lock, stop, [&] {
      return (i < nextToRead_ && slots_[i % slots_.size()].ready) ||
             (allTaken_ && i >= nextToRead_);
    });
    if (!woke || i >= nextToRead_ || stop.Requested()) return nullptr;
    return &slots_[i % slots_.size()];
  }

  // The writer is done with the day Next gave: its slot is free.
  void Done(DayChunk& chunk) {
    const std::size_t bytes = chunk.heldBytes;
    // A large day's buffers go rather than wait in the slot for the next.
    if (bytes > budget_ / slots_.size()) chunk.Release();
    {
      std::lock_guard lock(mutex_);
      ++nextToWrite_;
      heldBytes_ -= bytes;
    }
    changed_.notify_all();
  }

  // A reader thread leaves: the writer may be waiting for a day it would
  // have read.
  void ReaderLeft() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

  // Most days claimed and not yet written at one time.
  std::size_t PeakDays() {
    std::lock_guard lock(mutex_);
    return peakDays_;
  }

 private:
  // Waits until ready() or a stop; false when stopped. A stop flag set by a
  // signal handler wakes nobody, so it is looked at every few milliseconds.
  template <typename Ready>
  bool Wait(std::unique_lock<std::mutex>& lock, const StopSignal& stop, Ready ready) {
    const auto readyOrStopped = [&] { return ready() || stop.Requested(); };
    if (stop.flag == nullptr) return changed_.wait(lock, stop.token, readyOrStopped);
    while (!changed_.wait_for(lock, stop.token, kFlagPoll, readyOrStopped)) {
      if (stop.token.stop_requested()) return false;
    }
    return !stop.Requested();
  }

  // Under the lock: a free slot, and room in the budget for one more day of
  // the size of the last one read (or no day held at all).
  bool RoomForADay() const {
    if (nextToRead_ >= nextToWrite_ + slots_.size()) return false;
    if (nextToRead_ == nextToWrite_) return true;
    return heldBytes_ + (reading_ + 1) * dayBytes_ <= budget_;
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<DayChunk> slots_;
  const std::size_t budget_;
  xDateTime nextDate_;
  const xDateTime limit_;
  const TrackCheckLimits limits_;
  std::size_t nextToRead_ = 0;
  std::size_t nextToWrite_ = 0;
  std::size_t reading_ = 0;    // claimed, not yet published
  std::size_t heldBytes_ = 0;  // of days published and not yet written
  std::size_t dayBytes_;       // of the last day published
  std::size_t peakDays_ = 0;
  bool allTaken_ = false;  // every day of the range has been handed out
};

}  // namespace

std::size_t ForEachDay(const DayReadSetup& setup, const DayWindow& window, int readerThreads,
                       std::size_t budget, const StopSignal& stop,
                       const std::function<void(const DayChunk&)>& announce,
                       const std::function<bool(const DayChunk&)>& consume) {
  // Each reader holds a day file open (up to four descriptors) while it
  // reads: no more readers than the manager may keep files open.
  const std::size_t readers =
      std::min(static_cast<std::size_t>(std::max(readerThreads, 0)), setup.manager->GetMaxOpen());
  const std::size_t slots = readers == 0 ? 1 : readers * kDaysAheadPerThread;
  // A reader gives up a day of more lines than this; the writer, which reads
  // such a day again, writes them as it goes.
  DayReadSetup readerSetup = setup;
  if (readerSetup.dayBytesLimit == 0) {
    readerSetup.dayBytesLimit = std::max(kMinDayBytes, budget / slots);
  }
  DayRing ring(slots, budget, readerSetup.dayBytesLimit, window, setup.limits);
  DayReadSetup writerSetup = readerSetup;
  readerSetup.spill = nullptr;

  // Readers stop when the writer is done, when the run is stopped from
  // outside, and when their thread is (however the writer leaves, an
  // exception from a sink included, the threads below are stopped and
  // joined before the ring and this source go).
  std::stop_source readersStop;
  std::stop_callback forward(stop.token, [&] { readersStop.request_stop(); });
  const StopSignal readersSignal{readersStop.get_token(), stop.flag};
  std::vector<std::jthread> threads;
  for (std::size_t r = 0; r < readers; ++r) {
    threads.emplace_back([&](std::stop_token own) {
      std::stop_callback alsoOwn(own, [&] { readersStop.request_stop(); });
      DayReaderScratch scratch;
      while (DayChunk* chunk = ring.Claim(readersSignal)) {
        ReadDay(readerSetup, *chunk, scratch, readersSignal, nullptr);
        ring.Publish(*chunk);
      }
      ring.ReaderLeft();
    });
  }

  DayReaderScratch scratch;
  for (;;) {
    if (readers == 0) {
      DayChunk* chunk = ring.Claim(stop);
      if (chunk != nullptr) {
        // Read as a reader would (the scan may put rows in order after it is
        // done); a day too large for that is read again below.
        ReadDay(readerSetup, *chunk, scratch, stop, [&] { announce(*chunk); });
        ring.Publish(*chunk);
      }
    }
    DayChunk* chunk = ring.Next(stop);
    if (chunk == nullptr) break;
    if (readers != 0) announce(*chunk);
    if (chunk->outcome == DayOutcome::kTooLarge) {
      ReadDay(writerSetup, *chunk, scratch, stop, nullptr);
    }
    const bool goOn = consume(*chunk);
    ring.Done(*chunk);
    if (!goOn) break;
  }
  readersStop.request_stop();
  return ring.PeakDays();
}
