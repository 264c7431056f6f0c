#include "export/exportrun.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "export/gpsrecord.h"
#include "export/trackquery.h"
#include "log/xfilelog.h"
#include "xlib/xbytebuffer.h"
#include "xlib/xdatetime.h"
#include "xlib/xstring.h"

namespace {

// Days a reader may run ahead of the writer; bounds the memory held in
// finished but unwritten days.
constexpr std::size_t kDaysAheadPerThread = 2;

// The lines a run may hold in days read but not yet written, shared by the
// days it holds at once; each day gets at least kMinDayLines. A day with more
// is written as it is read. A day of one device at one fix a second takes
// about 6 MB.
constexpr std::size_t kDayLinesBudget = std::size_t{64} << 20;
constexpr std::size_t kMinDayLines = std::size_t{1} << 20;

// A day file changed while it was read (copied over or cut short by
// something that ignores the database's locks) may have given rows of two
// contents: the read is thrown away and the day read again from a fresh
// connection, up to this many reads in all.
constexpr int kReadAttempts = 3;

SYSTEMTIME AtTimeOfDay(SYSTEMTIME st, int hour, int minute, int second) {
  st.wHour = static_cast<std::uint16_t>(hour);
  st.wMinute = static_cast<std::uint16_t>(minute);
  st.wSecond = static_cast<std::uint16_t>(second);
  return st;
}

}  // namespace

// One day's outcome, made by a reader and consumed in day order by the
// writer.
struct CTraceValidQueryHandler::DayChunk {
  // kTooLarge: a reader found more lines than a day may hold and left the
  // day to the writer, which reads it again and writes as it goes.
  enum class Outcome { kMissing, kFailed, kRead, kTooLarge };
  int year = 0, month = 0, day = 0;
  Outcome outcome = Outcome::kMissing;
  std::string error;                // why the day failed
  std::string bodies;               // its track lines without their numbers
  std::vector<std::uint32_t> ends;  // end of each line in bodies
  std::int64_t written = 0;         // lines already written while it was read
  bool writeFailed = false;         // such a write failed
  bool ready = false;

  std::size_t Bytes() const { return bodies.size() + ends.size() * sizeof(std::uint32_t); }
  void DropLines() {
    bodies.clear();
    ends.clear();
  }
};

struct CTraceValidQueryHandler::DayQuery {
  const std::string& devIdno;
  const std::string& windowStart;
  const std::string& windowEnd;
};

namespace {

// Appends value in decimal, zero-padded to at least width digits, as printf's
// %0*d does. Progress lines and file names are made once or twice a day of
// the range; printf was most of the cost of a day without a file.
void AppendPadded(std::string& out, int value, int width) {
  char digits[16];
  char* const end = std::to_chars(digits, digits + sizeof digits, value < 0 ? -value : value).ptr;
  const int count = static_cast<int>(end - digits) + (value < 0 ? 1 : 0);
  if (value < 0) out.push_back('-');
  for (int i = count; i < width; ++i) out.push_back('0');
  out.append(digits, end);
}

// "yyyy-mm-dd", as "%04d-%02d-%02d" writes it.
void AppendDate(std::string& out, int year, int month, int day) {
  AppendPadded(out, year, 4);
  out.push_back('-');
  AppendPadded(out, month, 2);
  out.push_back('-');
  AppendPadded(out, day, 2);
}

// stamp + " " + prefix + date + suffix: the shape of every day line.
std::string DayLine(const char* prefix, int year, int month, int day, std::string_view suffix) {
  std::string line = MakeTimeStamp();
  line.push_back(' ');
  line.append(prefix);
  AppendDate(line, year, month, day);
  line.append(suffix);
  return line;
}

}  // namespace

std::string MakeTimeStamp() {
  SYSTEMTIME now;
  xplat::GetLocalTime(&now);
  std::string stamp;
  stamp.reserve(24);
  AppendDate(stamp, now.wYear, now.wMonth, now.wDay);
  stamp.push_back(' ');
  AppendPadded(stamp, now.wHour, 2);
  stamp.push_back(':');
  AppendPadded(stamp, now.wMinute, 2);
  stamp.push_back(':');
  AppendPadded(stamp, now.wSecond, 2);
  stamp.push_back(' ');
  return stamp;
}

CTraceValidQueryHandler::CTraceValidQueryHandler(CSQLiteManager& manager, ProgressSink sink)
    : manager_(manager), sink_(std::move(sink)) {}

void CTraceValidQueryHandler::AddLine(std::string text, bool failure) {
  if (sink_) sink_(ProgressLine{std::move(text), failure});
}

void CTraceValidQueryHandler::AnnounceDay(const DayChunk& chunk) {
  AddLine(DayLine("Start export ", chunk.year, chunk.month, chunk.day, " gps"), false);
}

void CTraceValidQueryHandler::ReadDay(DayChunk& chunk, const DayQuery& query,
                                      const std::atomic<bool>& cancel, bool announce,
                                      bool streamToFile) {
  std::string fileName;
  AppendDate(fileName, chunk.year, chunk.month, chunk.day);
  fileName.append(".dat");
  for (int attempt = 1;; ++attempt) {
    std::string openError;
    SQLiteDb* db = manager_.GetSQLDb(fileName, &openError);
    // On the writer's own thread the day is announced before it is read, so
    // a long day shows as started while it runs.
    if (announce && attempt == 1) AnnounceDay(chunk);
    if (db == nullptr) {
      chunk.DropLines();
      if (openError.empty() && attempt == 1) {
        chunk.outcome = DayChunk::Outcome::kMissing;
      } else {
        // Gone, or broken, after a read that saw it change.
        chunk.outcome = DayChunk::Outcome::kFailed;
        chunk.error = openError.empty() ? "the day file went while it was read" : openError;
      }
      return;
    }
    const bool unchanged = ReadDayOnce(chunk, *db, query, cancel, streamToFile);
    // A connection that saw the file change holds pages of the old content
    // (or, mapped, pages that are gone): it is closed, not kept.
    manager_.ReleaseSQLDb(db, !unchanged);
    if (unchanged) return;
    xFileLog::Instance().WriteLog(
        "CTraceValidQueryHandler::DoTraceValidQueryCmd, %s changed while it was read",
        fileName.c_str());
    chunk.DropLines();
    // Lines already written cannot be taken back: the day fails with them.
    if (chunk.written > 0 || attempt == kReadAttempts) {
      chunk.outcome = DayChunk::Outcome::kFailed;
      chunk.error = "the day file changed while it was read";
      return;
    }
  }
}

bool CTraceValidQueryHandler::ReadDayOnce(DayChunk& chunk, SQLiteDb& db, const DayQuery& query,
                                          const std::atomic<bool>& cancel, bool streamToFile) {
  std::string dayError;
  bool tooLarge = false;
  // Pages of a mapped day file that another process cuts short read as zeros
  // here instead of ending the process; the read then counts as changed.
  const xplat::MappedReadGuard mappedReads;
  try {
    std::unique_ptr<SQLiteStatement> result = db.ExecQuery(kTrackQuery);
    if (!result) {
      dayError = db.GetErrorMsg();
      xFileLog::Instance().WriteLog(
          "CTraceValidQueryHandler::DoTraceValidQueryCmd, Failed to execsql=%s, error=%s",
          kTrackQuery, dayError.c_str());
    } else if (!result->IsPrepared() || !result->BindText(1, query.devIdno) ||
               !result->BindText(2, query.windowStart) || !result->BindText(3, query.windowEnd)) {
      dayError = db.GetErrorMsg();
    } else {
      // One buffer serves every row of the day.
      xByteBuffer buffer(1024, false);
      buffer.SetLittleEndian(true);
      std::string lastTime;
      std::uint64_t rows = 0;
      while (result->Step()) {
        ++rows;
        if (rowObserver_) rowObserver_(db.Path(), rows);
        const std::string_view rowTime = result->GetColumnTextView(1);
        // Consecutive rows with the same time text are one fix.
        if (rowTime == lastTime) continue;
        lastTime.assign(rowTime);
        int length = 0;
        const void* blob = result->GetColumnBlob(2, length);
        if (length <= 0) continue;
        buffer.Clear();
        buffer.Write(blob, length);
        AppendTrackLineBody(chunk.bodies, result->GetColumnTextView(0), DecodeGpsRecord(buffer));
        chunk.ends.push_back(static_cast<std::uint32_t>(chunk.bodies.size()));
        if (chunk.Bytes() > dayLinesLimit_) {
          // Written now on the writer's thread; a reader leaves the day to it.
          if (!streamToFile) {
            tooLarge = true;
            break;
          }
          if (!WriteOut(chunk)) break;
        }
        // A run that can no longer write, or is asked to stop, stops reading
        // soon.
        if ((rows & 0xFFF) == 0 && (cancel.load(std::memory_order_relaxed) || StopRequested())) {
          break;
        }
      }
      if (result->Failed()) dayError = db.GetErrorMsg();
      result->Finalize();
    }
  } catch (const std::exception& e) {
    dayError = e.what();
  } catch (...) {
    dayError = "unexpected error";
  }
  if (mappedReads.LostPages() > 0 || !db.FileUnchanged()) return false;
  if (tooLarge) {
    chunk.DropLines();
    chunk.outcome = DayChunk::Outcome::kTooLarge;
    return true;
  }
  chunk.outcome = dayError.empty() ? DayChunk::Outcome::kRead : DayChunk::Outcome::kFailed;
  chunk.error = std::move(dayError);
  return true;
}

bool CTraceValidQueryHandler::WriteOut(DayChunk& chunk) {
  const bool ok = m_trackFile.WriteTrackBodies(chunk.bodies, chunk.ends) && m_trackFile.Flush();
  if (ok) {
    chunk.written += static_cast<std::int64_t>(chunk.ends.size());
  } else {
    chunk.writeFailed = true;
  }
  chunk.DropLines();
  return ok;
}

ExportSummary CTraceValidQueryHandler::DoTraceValidQueryCmd(const std::string& exportFolder,
                                                            const std::string& devIdno,
                                                            const SYSTEMTIME& start,
                                                            const SYSTEMTIME& end) {
  ExportSummary summary;
  const xDateTime windowStart(AtTimeOfDay(start, 0, 0, 0));
  const xDateTime limit(AtTimeOfDay(end, 23, 59, 59));
  // The window ends at the start of the day after the end date, so a fix
  // stamped 23:59:59 on the end date is exported too.
  SYSTEMTIME endMidnight = AtTimeOfDay(end, 0, 0, 0);
  endMidnight.wMilliseconds = 0;
  const xDateTime windowEnd = xDateTime::AddDays(xDateTime(endMidnight), 1);
  const std::string windowStartText = windowStart.ToString();
  // After the last day with a four-digit year, the next midnight's text
  // ("10000-01-01 ...") would sort before that day's times; 24:00:00 sorts
  // after all of them.
  const std::string windowEndText =
      windowEnd.GetYear() > xDateTime::kLastYear
          ? xDateTime(endMidnight).ToString().substr(0, 11) + "24:00:00"
          : windowEnd.ToString();

  // A folder that is not there, is no folder or may not be entered would
  // make every day look missing: a failed run, not a run without data.
  std::string reason;
  if (!xplat::CheckFolder(manager_.GetDBPath(), false, &reason)) {
    AddLine(FormatString("%s Export failed, cannot open database folder %s: %s",
                         MakeTimeStamp().c_str(), manager_.GetDBPath().c_str(), reason.c_str()),
            true);
    return summary;
  }

  summary.trackFilePath = TrackFileName(exportFolder, devIdno);
  if (!m_trackFile.OpenTrackFile(exportFolder, devIdno)) {
    AddLine(
        FormatString("%s Export failed, cannot create track file %s: %s", MakeTimeStamp().c_str(),
                     summary.trackFilePath.c_str(), m_trackFile.Reason().c_str()),
        true);
    return summary;
  }
  // However the run ends short of its close (an exception from a sink
  // included), the new file goes and an earlier one stays.
  struct AbandonUnclosed {
    CTrackFile& file;
    ~AbandonUnclosed() { file.AbandonTrackFile(); }
  } abandonUnclosed{m_trackFile};

  // Readers take days in order and may run ahead of the writer by a bounded
  // number of days; the writer consumes them strictly in order, so the file
  // and the lines are those of a sequential run. Days live in a ring of that
  // many slots, so memory does not grow with the range.
  // Each reader holds a connection (up to three descriptors) while it reads;
  // more readers than the manager may keep open would run the process out
  // of descriptors.
  const std::size_t workers =
      std::min(static_cast<std::size_t>(workerThreads_), manager_.GetMaxOpen());
  const std::size_t window = workers == 0 ? 1 : workers * kDaysAheadPerThread;
  dayLinesLimit_ =
      dayMemoryLimit_ != 0 ? dayMemoryLimit_ : std::max(kMinDayLines, kDayLinesBudget / window);
  const DayQuery query{devIdno, windowStartText, windowEndText};
  std::vector<DayChunk> ring(window);
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> cancel{false};
  xDateTime nextDate = windowStart;  // the next day a reader takes
  std::size_t nextToRead = 0;
  std::size_t nextToWrite = 0;
  bool allTaken = false;  // every day of the range has been handed out

  // Hands out the next day of the range; false past its end.
  auto takeDay = [&](std::size_t& index) {
    if (!(nextDate < limit)) {
      allTaken = true;
      return false;
    }
    index = nextToRead++;
    DayChunk& chunk = ring[index % window];
    // Cleared, not replaced: the slot keeps its capacity for the next day.
    chunk.outcome = DayChunk::Outcome::kMissing;
    chunk.error.clear();
    chunk.DropLines();
    chunk.written = 0;
    chunk.writeFailed = false;
    chunk.ready = false;
    chunk.year = nextDate.GetYear();
    chunk.month = nextDate.GetMonth();
    chunk.day = nextDate.GetDay();
    nextDate = xDateTime::AddDays(nextDate, 1);
    return true;
  };

  std::vector<std::jthread> readers;
  // However the writer leaves (an exception from a sink included), readers
  // waiting for room are released before they are joined: this is declared
  // after them, so it goes first.
  struct ReleaseReaders {
    std::mutex& mutex;
    std::condition_variable& changed;
    std::atomic<bool>& cancel;
    void operator()() {
      {
        std::lock_guard lock(mutex);
        cancel = true;
      }
      changed.notify_all();
    }
    ~ReleaseReaders() { (*this)(); }
  } releaseReaders{mutex, changed, cancel};
  for (std::size_t w = 0; w < workers; ++w) {
    readers.emplace_back([&] {
      for (;;) {
        std::size_t index;
        {
          std::unique_lock lock(mutex);
          changed.wait(
              lock, [&] { return cancel.load() || allTaken || nextToRead < nextToWrite + window; });
          if (cancel.load() || allTaken || !takeDay(index)) break;
        }
        ReadDay(ring[index % window], query, cancel, false, false);
        {
          std::lock_guard lock(mutex);
          ring[index % window].ready = true;
        }
        changed.notify_all();
      }
      changed.notify_all();  // the writer may be waiting for the end of the range
    });
  }

  bool writeFailed = false;
  for (std::size_t i = 0;; ++i) {
    if (cancelFlag_ != nullptr && cancelFlag_->load()) {
      summary.cancelled = true;
      break;
    }
    DayChunk* chunk = nullptr;
    if (workers == 0) {
      std::size_t index;
      if (!takeDay(index)) break;
      chunk = &ring[index % window];
      ReadDay(*chunk, query, cancel, true, true);
    } else {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] {
          return (i < nextToRead && ring[i % window].ready) || (allTaken && i >= nextToRead);
        });
        if (i >= nextToRead) break;
      }
      chunk = &ring[i % window];
      AnnounceDay(*chunk);
      // Too large for a reader to hold: read again here, written as it goes.
      if (chunk->outcome == DayChunk::Outcome::kTooLarge) {
        ReadDay(*chunk, query, cancel, false, true);
      }
    }
    // Asked to stop while the day was read: it may be cut short, so it is
    // not reported as read.
    if (StopRequested()) {
      summary.cancelled = true;
      break;
    }

    if (chunk->outcome == DayChunk::Outcome::kMissing) {
      ++summary.daysMissing;
      AddLine(DayLine("Export ", chunk->year, chunk->month, chunk->day,
                      " gps failed, not found this date gps"),
              false);
    } else {
      // Rows read before a failure are kept, as they would be had they been
      // written as they came.
      if (chunk->writeFailed || !WriteOut(*chunk)) writeFailed = true;
      summary.records += chunk->written;
      if (writeFailed) {
        // The run ends at the first write error.
      } else if (chunk->outcome == DayChunk::Outcome::kRead) {
        ++summary.daysExported;
        AddLine(DayLine("Export ", chunk->year, chunk->month, chunk->day, " gps success"), false);
      } else {
        ++summary.daysFailed;
        AddLine(DayLine("Export ", chunk->year, chunk->month, chunk->day,
                        " gps failed, " + chunk->error),
                true);
      }
    }
    {
      std::lock_guard lock(mutex);
      // The slot is free for a reader once the writer has moved on.
      nextToWrite = i + 1;
      if (writeFailed) cancel = true;
    }
    changed.notify_all();
    if (writeFailed) break;
  }
  releaseReaders();
  readers.clear();  // joins

  if (summary.cancelled) {
    m_trackFile.AbandonTrackFile();
    summary.records = 0;
    AddLine(FormatString("%s Export cancelled", MakeTimeStamp().c_str()), true);
    return summary;
  }
  if (writeFailed || !m_trackFile.CloseTrackFile()) {
    AddLine(
        FormatString("%s Export failed, cannot write track file %s: %s", MakeTimeStamp().c_str(),
                     summary.trackFilePath.c_str(), m_trackFile.Reason().c_str()),
        true);
    m_trackFile.AbandonTrackFile();
    summary.records = 0;
    return summary;
  }
  summary.trackFileOk = true;
  AddLine(FormatString("%s Export Finished!", MakeTimeStamp().c_str()), false);
  return summary;
}
