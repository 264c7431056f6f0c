#include "store/dayring.h"

#include "xlib/cpucount.h"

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

int DefaultReaderThreads(int cpus) {
  // A reader waits at times (a day file opened, a page read), so two per
  // processor keep them busy: a listing of the month on two cores took
  // 0.31-0.33 s with two readers and 0.26-0.29 s with four. One processor
  // reads on the run's own thread.
  return cpus <= 1 ? 1 : std::min(2 * cpus, kMostReaderThreads);
}

int DefaultReaderThreads() { return DefaultReaderThreads(xplat::UsableCpuCount()); }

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
// memory holds at most a ring of days. Days of many devices are large: the
// days held and the allowances of those being read stay within the memory
// budget, so readers wait for the writer (down to one day at a time) rather
// than give a day up. Only a day larger than dayLimit is given up, to be
// read again by the writer, which writes it as it goes.
class DayRing {
 public:
  DayRing(std::size_t slots, std::size_t budget, std::size_t dayLimit, const DayWindow& window,
          const TrackCheckLimits& limits)
      : slots_(slots),
        budget_(budget),
        dayLimit_(dayLimit),
        nextDate_(window.first),
        limit_(window.limit),
        limits_(limits) {}

  // The next day of the range, in a free slot; null past the end of the
  // range or once stopped.
  DayChunk* Claim(const StopSignal& stop) {
    std::unique_lock lock(mutex_);
    // A day like the last one read, with some room to grow.
    const std::size_t want = std::min(dayLimit_, std::max(kMinDayBytes, dayBytes_ + dayBytes_ / 4));
    // The wait gives what it waited for even once stopped: ask first.
    if (!Wait(lock, readersCv_, stop, [&] { return allTaken_ || RoomForADay(want); }) ||
        allTaken_ || stop.Requested()) {
      return nullptr;
    }
    if (!(nextDate_ < limit_)) {
      allTaken_ = true;
      writerCv_.notify_all();  // the writer may wait for the end of the range
      return nullptr;
    }
    DayChunk& chunk = slots_[nextToRead_++ % slots_.size()];
    peakDays_ = std::max(peakDays_, nextToRead_ - nextToWrite_);
    // Cleared, not replaced: the slot keeps its buffers for the next day.
    chunk.Reset(nextDate_.GetYear(), nextDate_.GetMonth(), nextDate_.GetDay(), limits_);
    chunk.allowance = want;
    reserved_ += want;
    // Only ever changed under the lock: the writer looks at it while a
    // reader fills the day (and may reset it again to read it anew).
    chunk.ready = false;
    nextDate_ = xDateTime::AddDays(nextDate_, 1);
    return &chunk;
  }

  // A reader's day outgrew its allowance: a larger one once the budget has
  // room for it, at once for the day the writer waits for (which nothing
  // else can free room for); false when the day is larger than a day may
  // be, or once stopped.
  bool Grow(DayChunk& chunk, const StopSignal& stop) {
    std::unique_lock lock(mutex_);
    if (chunk.lineBytes > dayLimit_) return false;
    const std::size_t wanted = std::min(dayLimit_, std::max(chunk.lineBytes, 2 * chunk.allowance));
    const bool room = Wait(lock, readersCv_, stop, [&] {
      return &slots_[nextToWrite_ % slots_.size()] == &chunk ||
             heldBytes_ + reserved_ - chunk.allowance + wanted <= budget_;
    });
    if (!room) return false;
    reserved_ += wanted - chunk.allowance;
    chunk.allowance = wanted;
    return true;
  }

  void Publish(DayChunk& chunk) {
    const std::size_t bytes = chunk.HeldBytes();
    {
      std::lock_guard lock(mutex_);
      chunk.ready = true;
      chunk.heldBytes = bytes;
      heldBytes_ += bytes;
      reserved_ -= chunk.allowance;
      // A day the writer reads again holds what its own limit allows.
      chunk.allowance = 0;
      dayBytes_ = bytes;
    }
    writerCv_.notify_all();
    // What the day holds may be less than was set aside for it.
    readersCv_.notify_all();
  }

  // The next day in order once it is read; null after the last day or once
  // stopped.
  DayChunk* Next(const StopSignal& stop) {
    std::unique_lock lock(mutex_);
    const std::size_t i = nextToWrite_;
    const bool woke = Wait(lock, writerCv_, stop, [&] {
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
    readersCv_.notify_all();
  }

  // A reader thread leaves: the writer may be waiting for a day it would
  // have read.
  void ReaderLeft() {
    { std::lock_guard lock(mutex_); }
    writerCv_.notify_all();
  }

  // Most days claimed and not yet written at one time.
  std::size_t PeakDays() {
    std::lock_guard lock(mutex_);
    return peakDays_;
  }

 private:
  // Waits on cv until ready() or a stop; false when stopped. A stop flag
  // set by a signal handler wakes nobody, so it is looked at every few
  // milliseconds.
  template <typename Ready>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
            const StopSignal& stop, Ready ready) {
    const auto readyOrStopped = [&] { return ready() || stop.Requested(); };
    if (stop.flag == nullptr) return cv.wait(lock, stop.token, readyOrStopped);
    while (!cv.wait_for(lock, stop.token, kFlagPoll, readyOrStopped)) {
      if (stop.token.stop_requested()) return false;
    }
    return !stop.Requested();
  }

  // Under the lock: a free slot, and room in the budget for one more day of
  // want bytes beside those held and set aside (or no day held at all).
  bool RoomForADay(std::size_t want) const {
    if (nextToRead_ >= nextToWrite_ + slots_.size()) return false;
    if (nextToRead_ == nextToWrite_) return true;
    return heldBytes_ + reserved_ + want <= budget_;
  }

  std::mutex mutex_;
  // Readers wait for room, the writer for its next day: each side is woken
  // by what the other does only.
  std::condition_variable_any readersCv_;
  std::condition_variable_any writerCv_;
  std::vector<DayChunk> slots_;
  const std::size_t budget_;
  const std::size_t dayLimit_;  // the most a reader may hold of one day
  xDateTime nextDate_;
  const xDateTime limit_;
  const TrackCheckLimits limits_;
  std::size_t nextToRead_ = 0;
  std::size_t nextToWrite_ = 0;
  std::size_t reserved_ = 0;   // allowances of the days being read
  std::size_t heldBytes_ = 0;  // of days published and not yet written
  std::size_t dayBytes_ = 0;   // of the last day published
  std::size_t peakDays_ = 0;
  bool allTaken_ = false;  // every day of the range has been handed out
};

}  // namespace

std::size_t ForEachDay(const DayReadSetup& setup, const DayWindow& window, int readerThreads,
                       std::size_t budget, const StopSignal& stop,
                       const std::function<void(const DayChunk&)>& announce,
                       const std::function<bool(const DayChunk&)>& consume) {
  // Each reader holds a day file open (up to four descriptors) while it
  // reads: no more readers than the manager may keep files open, nor than
  // there are days to read.
  const std::size_t readers =
      std::min({static_cast<std::size_t>(std::clamp(readerThreads, 0, kMostReaderThreads)),
                setup.manager->GetMaxOpen(), static_cast<std::size_t>(std::max(window.days, 1))});
  const std::size_t slots = readers == 0 ? 1 : readers * kDaysAheadPerThread;
  // A reader gives up a day of more lines than this; the writer, which reads
  // such a day again, writes them as it goes. It does not shrink with more
  // readers: sharing the budget among them made a day of 20 devices too
  // large for nine readers, and every day was read twice.
  DayReadSetup readerSetup = setup;
  if (readerSetup.dayBytesLimit == 0) {
    readerSetup.dayBytesLimit = std::max(kMinDayBytes, budget / 2);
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
  readerSetup.growAllowance = [&](DayChunk& chunk) { return ring.Grow(chunk, readersSignal); };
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
