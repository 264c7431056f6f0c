// The days of a window read ahead of the one who writes them: the window's
// days and the bounds of its time texts, and the ring of days that reader
// threads fill in order while the caller takes them back in the same order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "store/dayread.h"
#include "xlib/platform.h"
#include "xlib/xdatetime.h"

// A window of whole days and the days it covers.
struct DayWindow {
  xDateTime first;  // the start date at 00:00:00
  xDateTime limit;  // the end date at 23:59:59: days run while earlier
  std::string startText;
  std::string endText;  // the start of the day after the end date
  int days = 0;
};

// The window from the start date to the end date, both whole (the time of
// day is ignored).
DayWindow MakeDayWindow(const SYSTEMTIME& start, const SYSTEMTIME& end);

// Memory for days read and not yet written, unless a caller says otherwise.
inline constexpr std::size_t kDefaultMemoryBudget = std::size_t{64} << 20;

// The most reader threads a run starts, however many it is told: one writer
// takes the days in order, and past eight readers a month of 20 devices got
// no faster while every reader added a day's buffers (a third more page
// faults at 31 readers than at 8) and a slower run.
inline constexpr int kMostReaderThreads = 8;

// Reader threads for a run that names none, where the process may use cpus
// processors: two per processor, up to kMostReaderThreads; on one processor
// 1, which means none (the run reads on its own thread).
int DefaultReaderThreads(int cpus);
// The same for the processors this process may use now.
int DefaultReaderThreads();

// Reads the window's days on readerThreads threads (0: on the calling
// thread; no more than kMostReaderThreads, nor than the window has days) and hands consume every
// day in order; consume returns false to end early. announce runs for each day just before its
// reading (on the calling thread) or its hand-over. Memory holds at most a ring of days, and no
// more than budget bytes of them once the first is known. Returns the most days held at once.
std::size_t ForEachDay(const DayReadSetup& setup, const DayWindow& window, int readerThreads,
                       std::size_t budget, const StopSignal& stop,
                       const std::function<void(const DayChunk&)>& announce,
                       const std::function<bool(const DayChunk&)>& consume);
