#include "export/exportengine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "export/outputchoices.h"
#include "formats/exportfolder.h"
#include "formats/mapoutput.h"
#include "formats/trackfile.h"
#include "store/dayread.h"
#include "xlib/xcalendar.h"
#include "xlib/xdatetime.h"
#include "xlib/xstring.h"

namespace {

// Days a reader may run ahead of the writer; bounds the memory held in
// finished but unwritten days.
constexpr std::size_t kDaysAheadPerThread = 2;
// Memory for days read and not yet written, unless a request says otherwise,
// and the least a day may hold before its lines are written as it is read.
constexpr std::size_t kDefaultMemoryBudget = std::size_t{64} << 20;
constexpr std::size_t kMinDayBytes = std::size_t{1} << 20;
// Track files flushed to disk at once when a run completes.
constexpr std::size_t kFlushThreads = 8;
// How often a waiting thread looks at a stop flag.
constexpr std::chrono::milliseconds kFlagPoll{20};

SYSTEMTIME AtTimeOfDay(SYSTEMTIME st, int hour, int minute, int second) {
  st.wHour = static_cast<std::uint16_t>(hour);
  st.wMinute = static_cast<std::uint16_t>(minute);
  st.wSecond = static_cast<std::uint16_t>(second);
  return st;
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

std::string RunLine(std::string_view message) {
  std::string line = MakeTimeStamp();
  line.push_back(' ');
  line.append(message);
  return line;
}

// ": reason" when the OS gave one.
std::string WithReason(const std::string& reason) {
  return reason.empty() ? std::string() : ": " + reason;
}

// The run's window and the days it covers.
struct Window {
  xDateTime first;  // the start date at 00:00:00
  xDateTime limit;  // the end date at 23:59:59: days run while earlier
  std::string startText;
  std::string endText;
  int days = 0;
};

Window MakeWindow(const ExportRequest& request) {
  Window window;
  window.first = xDateTime(AtTimeOfDay(request.start, 0, 0, 0));
  window.limit = xDateTime(AtTimeOfDay(request.end, 23, 59, 59));
  // The window ends at the start of the day after the end date, so a fix
  // stamped 23:59:59 on the end date is exported too.
  SYSTEMTIME endMidnight = AtTimeOfDay(request.end, 0, 0, 0);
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

std::size_t Budget(const ExportRequest& request) {
  return request.memoryBudget != 0 ? request.memoryBudget : kDefaultMemoryBudget;
}

std::vector<std::string> WithoutDuplicates(const std::vector<std::string>& devices) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const std::string& device : devices) {
    if (seen.insert(device).second) unique.push_back(device);
  }
  return unique;
}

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
  DayRing(std::size_t slots, std::size_t budget, std::size_t dayLimit, const Window& window,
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

// Runs the readers and hands the writer each day in order. `consume` gets
// every day and returns false to end the run early. Returns the most days
// held at once.
template <typename Consume>
std::size_t ForEachDay(const DayReadSetup& setup, const Window& window, int readerThreads,
                       std::size_t budget, const StopSignal& stop,
                       const std::function<void(const DayChunk&)>& announce, Consume consume) {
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

// One device's files and what the run has learnt of its track.
struct DeviceTrack {
  std::string devIdno;
  std::unique_ptr<CTrackFile> csv;
  std::vector<std::unique_ptr<TrackOutput>> others;
  TrackChecker checker;
  std::int64_t records = 0;
};

class ExportRun {
 public:
  ExportRun(CSQLiteManager& manager, const ExportRequest& request, const ExportObserver& observer,
            StopSignal stop)
      : manager_(manager), request_(request), observer_(observer), stop_(std::move(stop)) {}

  ExportReport Run();

 private:
  void AddLine(std::string text, bool failure) {
    if (observer_.onLine) observer_.onLine(ProgressLine{std::move(text), failure});
  }
  bool Consume(const DayChunk& chunk);
  bool WriteDevice(std::uint32_t slot, const DeviceDay& day);
  void FailOutput(const std::string& devIdno, const TrackOutput& output);
  void FailTrackFile(const char* failed, const CTrackFile& file);
  DeviceTrack* TrackOf(std::uint32_t slot);
  bool OpenTrack(DeviceTrack& track);
  void Fail(ExportOutcome outcome, std::string error);
  bool FinishTracks();
  bool MakeFormats();

  CSQLiteManager& manager_;
  const ExportRequest& request_;
  const ExportObserver& observer_;
  StopSignal stop_;
  // Marks the run's temporary files as those of a live run; every file
  // holds it, so it goes only after the last of them.
  std::shared_ptr<xplat::RunMark> mark_ = std::make_shared<xplat::RunMark>();
  Window window_;
  std::unique_ptr<DeviceSet> devices_;
  std::vector<DeviceTrack> tracks_;                // by slot
  std::map<std::string, std::string> fileOwners_;  // file -> device, for open sets
  // The request's outputs and the map files it asks for.
  std::vector<std::shared_ptr<const TrackOutputFormat>> formats_;
  std::vector<std::shared_ptr<const MapTrackOutputFormat>> mapFormats_;
  bool releaseDescriptors_ = false;
  std::size_t descriptorBudget_ = 0;
  std::size_t openTracks_ = 0;
  ExportReport report_;
  int daysDone_ = 0;
};

void ExportRun::Fail(ExportOutcome outcome, std::string error) {
  if (report_.outcome != ExportOutcome::kDone) return;  // the first failure tells
  report_.outcome = outcome;
  report_.error = std::move(error);
}

bool ExportRun::OpenTrack(DeviceTrack& track) {
  track.csv = std::make_unique<CTrackFile>();
  track.csv->SetLineFormat(request_.csvFormat);
  track.csv->SetRunMark(mark_);
  if (!track.csv->OpenTrackFile(request_.exportFolder, track.devIdno)) {
    FailTrackFile("cannot create", *track.csv);
    return false;
  }
  for (const auto& format : formats_) {
    std::string error;
    std::unique_ptr<TrackOutput> output =
        format->Create(request_.exportFolder, track.devIdno, &error);
    if (!output) {
      Fail(ExportOutcome::kWriteFailed, "cannot create " +
                                            format->FilePath(request_.exportFolder, track.devIdno) +
                                            (error.empty() ? "" : ": " + error));
      return false;
    }
    track.others.push_back(std::move(output));
  }
  if (releaseDescriptors_) {
    if (!track.csv->ReleaseDescriptor()) {
      FailTrackFile("cannot write", *track.csv);
      return false;
    }
    for (auto& output : track.others) {
      if (!output->EndDay(true)) {
        FailOutput(track.devIdno, *output);
        return false;
      }
    }
  }
  return true;
}

DeviceTrack* ExportRun::TrackOf(std::uint32_t slot) {
  if (slot < tracks_.size() && tracks_[slot].csv) return &tracks_[slot];
  // A device of an open set met for the first time: its files are made now,
  // unless another device's already have its names.
  if (slot >= tracks_.size()) tracks_.resize(slot + 1);
  DeviceTrack& track = tracks_[slot];
  track.devIdno = devices_->Name(slot);
  track.checker = TrackChecker(request_.checks);
  std::vector<std::string> files = {TrackFileName(request_.exportFolder, track.devIdno)};
  for (const auto& format : formats_) {
    files.push_back(format->FilePath(request_.exportFolder, track.devIdno));
  }
  for (const std::string& file : files) {
    auto [owner, added] = fileOwners_.emplace(xplat::FileNameKey(file), track.devIdno);
    if (!added) {
      Fail(ExportOutcome::kNameCollision,
           FileNameCollision{owner->second, track.devIdno, file}.Message());
      return nullptr;
    }
  }
  ++openTracks_;
  if (!releaseDescriptors_ && openTracks_ * (1 + formats_.size()) > descriptorBudget_) {
    // From now on more files are open than descriptors are theirs: every
    // file gives up its descriptor after its day.
    releaseDescriptors_ = true;
    for (DeviceTrack& other : tracks_) {
      if (other.csv && !other.csv->ReleaseDescriptor()) {
        FailTrackFile("cannot write", *other.csv);
        return nullptr;
      }
      for (auto& output : other.others) {
        if (!output->EndDay(true)) {
          FailOutput(other.devIdno, *output);
          return nullptr;
        }
      }
    }
  }
  if (!OpenTrack(track)) return nullptr;
  return &track;
}

void ExportRun::FailTrackFile(const char* failed, const CTrackFile& file) {
  Fail(ExportOutcome::kWriteFailed,
       std::string(failed) + " track file " + file.Path() + WithReason(file.Reason()));
}

void ExportRun::FailOutput(const std::string& devIdno, const TrackOutput& output) {
  Fail(ExportOutcome::kWriteFailed,
       "cannot write an output of device " + devIdno + WithReason(output.Failure()));
}

bool ExportRun::WriteDevice(std::uint32_t slot, const DeviceDay& day) {
  DeviceTrack* track = TrackOf(slot);
  if (track == nullptr) return false;
  if (!track->csv->WriteTrackBodies(day.bodies, day.ends) ||
      !(releaseDescriptors_ ? track->csv->ReleaseDescriptor() : track->csv->Flush())) {
    FailTrackFile("cannot write", *track->csv);
    return false;
  }
  if (!track->others.empty()) {
    std::uint32_t timeAt = 0, devAt = 0;
    for (std::size_t i = 0; i < day.records.size(); ++i) {
      const std::string_view time(day.times.data() + timeAt, day.timeEnds[i] - timeAt);
      const std::string_view dev(day.devTexts.data() + devAt, day.devEnds[i] - devAt);
      timeAt = day.timeEnds[i];
      devAt = day.devEnds[i];
      const ExportPoint point{dev, time, day.records[i]};
      for (auto& output : track->others) {
        if (!output->Write(point)) {
          FailOutput(track->devIdno, *output);
          return false;
        }
      }
    }
    for (auto& output : track->others) {
      if (!output->EndDay(releaseDescriptors_)) {
        FailOutput(track->devIdno, *output);
        return false;
      }
    }
  }
  track->records += static_cast<std::int64_t>(day.ends.size());
  track->checker.Append(day.checker);
  return true;
}

bool ExportRun::Consume(const DayChunk& chunk) {
  DayReport& day = report_.days.emplace_back();
  day.year = chunk.year;
  day.month = chunk.month;
  day.day = chunk.day;
  std::string result;
  bool failure = false;
  if (chunk.outcome == DayOutcome::kMissing) {
    day.status = DayStatus::kMissing;
    ++report_.daysMissing;
    result = DayLine("Export ", chunk.year, chunk.month, chunk.day,
                     " gps failed, not found this date gps");
  } else {
    // Rows read before a failure are kept, as they would be had they been
    // written as they came.
    for (std::uint32_t slot : chunk.touched) {
      const DeviceDay& device = chunk.devices[slot];
      if (!WriteDevice(slot, device)) return false;
      day.rowsRead += device.rowsRead;
      day.repeatedTimes += device.repeatedTimes;
      day.emptyRecords += device.emptyRecords;
      day.written += device.spilled + static_cast<std::int64_t>(device.ends.size());
    }
    report_.records += day.written;
    if (chunk.outcome == DayOutcome::kRead) {
      day.status = DayStatus::kExported;
      ++report_.daysExported;
      result = DayLine("Export ", chunk.year, chunk.month, chunk.day, " gps success");
    } else {
      day.status = DayStatus::kFailed;
      day.error = chunk.error;
      ++report_.daysFailed;
      result =
          DayLine("Export ", chunk.year, chunk.month, chunk.day, " gps failed, " + chunk.error);
      failure = true;
    }
  }
  ++daysDone_;
  // The count before the line, so a progress bar never lags the line that
  // says the day is done.
  if (observer_.onDays) observer_.onDays(daysDone_, window_.days);
  AddLine(result, failure);
  return true;
}

bool ExportRun::MakeFormats() {
  formats_ = request_.formats;
  // A zone named in error is refused even when no map file needs it: the
  // person meant something by it.
  TimeZone zone;
  std::string error;
  if (!OpenRequestZone(request_, zone, error)) {
    Fail(ExportOutcome::kUnknownTimeZone, error);
    return false;
  }
  if (request_.mapFormats.empty()) return true;
  for (MapFormat format : request_.mapFormats) {
    const bool seen = std::any_of(mapFormats_.begin(), mapFormats_.end(),
                                  [&](const auto& made) { return made->Format() == format; });
    if (seen) continue;
    MapOutputSettings settings;
    settings.format = format;
    settings.zone = zone;
    settings.gapSeconds = request_.checks.gapSeconds;
    settings.combined = request_.combined;
    settings.mark = mark_;
    auto made = std::make_shared<const MapTrackOutputFormat>(std::move(settings));
    mapFormats_.push_back(made);
    formats_.push_back(made);
  }
  return true;
}

bool ExportRun::FinishTracks() {
  std::vector<CTrackFile*> files;
  for (DeviceTrack& track : tracks_) {
    if (track.csv) files.push_back(track.csv.get());
  }
  // Every file's content goes to disk before any takes its final name, so a
  // failure leaves every earlier file. The flushes run several at a time:
  // the file system commits concurrent flushes together, where one after the
  // other each waits for its own commit. No more files are open at once than
  // the run's share of descriptors.
  const std::size_t batch = std::clamp<std::size_t>(descriptorBudget_, 1, 256);
  for (std::size_t first = 0; first < files.size(); first += batch) {
    const std::size_t end = std::min(files.size(), first + batch);
    std::atomic<std::size_t> next{first};
    const auto flush = [&] {
      for (std::size_t i = next++; i < end; i = next++) {
        if (files[i]->FlushToDisk() && releaseDescriptors_) files[i]->ReleaseDescriptor();
      }
    };
    const std::size_t helpers = std::min<std::size_t>(end - first, kFlushThreads) - 1;
    {
      std::vector<std::jthread> threads;
      for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(flush);
      flush();
    }
    for (std::size_t i = first; i < end; ++i) {
      if (files[i]->Failed()) {
        FailTrackFile("cannot write", *files[i]);
        return false;
      }
    }
  }
  for (DeviceTrack& track : tracks_) {
    for (auto& output : track.others) {
      if (!output->Prepare()) {
        FailOutput(track.devIdno, *output);
        return false;
      }
    }
  }
  // Every file is complete under its temporary name. They are noted before
  // any is renamed, so a run killed while renaming has the rest put in
  // place by the next run; a device's files are renamed one after the
  // other.
  std::vector<PendingFile> pending;
  for (const DeviceTrack& track : tracks_) {
    if (!track.csv) continue;
    pending.push_back({track.csv->PendingPath(), track.csv->Path()});
    for (const auto& output : track.others) output->AppendPendingFiles(pending);
  }
  if (request_.switchObserver) request_.switchObserver(0);
  FolderSwitch folderSwitch;
  std::string failedFile, reason;
  if (!folderSwitch.Begin(request_.exportFolder, *mark_, pending, &failedFile, &reason)) {
    Fail(ExportOutcome::kWriteFailed, "cannot write " + failedFile + WithReason(reason));
    return false;
  }
  std::size_t renamed = 0;
  for (DeviceTrack& track : tracks_) {
    if (!track.csv) continue;
    if (!track.csv->PutInPlace(false)) {
      FailTrackFile("cannot write", *track.csv);
      return false;
    }
    if (request_.switchObserver) request_.switchObserver(++renamed);
    for (auto& output : track.others) {
      if (!output->Finish()) {
        FailOutput(track.devIdno, *output);
        return false;
      }
      if (request_.switchObserver) request_.switchObserver(++renamed);
    }
  }
  // The new names outlive a power cut once the folder is on disk too (End).
  return true;
}

ExportReport ExportRun::Run() {
  window_ = MakeWindow(request_);
  if (!request_.dbFolder.empty()) manager_.SetDBPath(request_.dbFolder);
  if (!MakeFormats()) {
    AddLine(RunLine("Export failed, " + report_.error), true);
    return std::move(report_);
  }

  // A folder that is not there, is no folder or may not be entered would
  // make every day look missing: a failed run, not a run without data.
  std::string reason;
  if (!xplat::CheckFolder(manager_.GetDBPath(), false, &reason)) {
    Fail(ExportOutcome::kNoDatabaseFolder,
         "cannot open database folder " + manager_.GetDBPath() + ": " + reason);
    AddLine(RunLine("Export failed, " + report_.error), true);
    return std::move(report_);
  }

  std::vector<std::string> named;
  if (request_.allDevices) {
    devices_ = std::make_unique<DeviceSet>();
  } else {
    named = WithoutDuplicates(request_.devices);
    if (auto clash = FindFileNameCollision(request_.exportFolder, named, formats_)) {
      Fail(ExportOutcome::kNameCollision, clash->Message());
      AddLine(RunLine("Export failed, " + report_.error), true);
      return std::move(report_);
    }
    devices_ = std::make_unique<DeviceSet>(named);
  }

  // Before the run's first file: a killed run's switch is finished and what
  // killed runs left is removed, in one pass over the folder. A mark that
  // cannot be taken (a folder not there) fails at the first file, which
  // says why.
  TidyExportFolder(request_.exportFolder);
  mark_->Take(request_.exportFolder, &reason);

  // Files beyond what the descriptor limit allows are closed between the
  // days they are written on; a quarter of the limit is theirs, the rest
  // the day files' and the process's own.
  const std::size_t limit = xplat::OpenFileLimit();
  descriptorBudget_ = limit == 0 ? 256 : std::max<std::size_t>(limit / 4, 1);
  const std::size_t filesPerDevice = 1 + formats_.size();
  releaseDescriptors_ = named.size() * filesPerDevice > descriptorBudget_;

  // Named devices get their files before the first day, so one that cannot
  // be created ends the run before anything is read.
  tracks_.resize(named.size());
  for (std::uint32_t slot = 0; slot < named.size(); ++slot) {
    tracks_[slot].devIdno = named[slot];
    tracks_[slot].checker = TrackChecker(request_.checks);
    if (!OpenTrack(tracks_[slot])) break;
  }

  if (report_.outcome == ExportOutcome::kDone) {
    DayReadSetup setup;
    setup.manager = &manager_;
    setup.devices = devices_.get();
    setup.windowStart = window_.startText;
    setup.windowEnd = window_.endText;
    setup.limits = request_.checks;
    setup.lineFormat = request_.csvFormat;
    setup.keepPoints = !formats_.empty();
    setup.dayBytesLimit = request_.dayMemoryLimit;
    setup.rowObserver = request_.rowObserver;
    // The writer writes the lines of a day too large to hold as it reads.
    setup.spill = [this](std::uint32_t slot, DeviceDay& day) {
      if (!WriteDevice(slot, day)) return false;
      day.spilled += static_cast<std::int64_t>(day.ends.size());
      day.ClearLines(request_.checks);
      return true;
    };
    report_.days.reserve(static_cast<std::size_t>(window_.days));
    report_.peakDaysInMemory = ForEachDay(
        setup, window_, request_.readerThreads, Budget(request_), stop_,
        [&](const DayChunk& chunk) {
          AddLine(DayLine("Start export ", chunk.year, chunk.month, chunk.day, " gps"), false);
        },
        [&](const DayChunk& chunk) { return Consume(chunk); });
    // A stop that came after the last day stops nothing.
    if (stop_.Requested() && daysDone_ < window_.days && report_.outcome == ExportOutcome::kDone) {
      Fail(ExportOutcome::kCancelled, "cancelled");
    }
  }

  if (report_.outcome == ExportOutcome::kDone) FinishTracks();
  // The device report: in byte order, with what each track holds.
  for (DeviceTrack& track : tracks_) {
    if (!track.csv) continue;
    DeviceReport& device = report_.devices.emplace_back();
    device.devIdno = track.devIdno;
    device.trackFile = TrackFileName(request_.exportFolder, track.devIdno);
    device.records = track.records;
    if (track.checker.Fixes() > 0) {
      device.first = PackedTimeText(track.checker.First().time);
      device.last = PackedTimeText(track.checker.Last().time);
    }
    device.checks = track.checker.Checks();
    if (!mapFormats_.empty()) {
      // Every map format converts the same times.
      const LocalTimeCounts counts = mapFormats_.front()->Counts(track.devIdno);
      device.checks.ambiguousTimes = counts.ambiguous;
      device.checks.nonexistentTimes = counts.nonexistent;
    }
  }
  std::sort(report_.devices.begin(), report_.devices.end(),
            [](const DeviceReport& a, const DeviceReport& b) { return a.devIdno < b.devIdno; });
  // Unfinished files go with their tracks: earlier files stay as they were.
  tracks_.clear();

  switch (report_.outcome) {
    case ExportOutcome::kDone:
      AddLine(RunLine("Export Finished!"), false);
      break;
    case ExportOutcome::kCancelled:
      AddLine(RunLine("Export cancelled"), true);
      break;
    case ExportOutcome::kWriteFailed:
    case ExportOutcome::kNameCollision:
    case ExportOutcome::kNoDatabaseFolder:
    case ExportOutcome::kUnknownTimeZone:
      AddLine(RunLine("Export failed, " + report_.error), true);
      break;
  }
  return std::move(report_);
}

}  // namespace

std::string MakeTimeStamp() {
  SYSTEMTIME now;
  xplat::GetLocalTime(&now);
  std::string stamp;
  stamp.reserve(24);
  AppendDate(stamp, now.wYear, now.wMonth, now.wDay);
  for (int field : {now.wHour, now.wMinute, now.wSecond}) {
    stamp.push_back(stamp.size() == 10 ? ' ' : ':');
    stamp.push_back(static_cast<char>('0' + field / 10 % 10));
    stamp.push_back(static_cast<char>('0' + field % 10));
  }
  stamp.push_back(' ');
  return stamp;
}

std::optional<FileNameCollision> FindFileNameCollision(
    const std::string& exportFolder, const std::vector<std::string>& devices,
    const std::vector<std::shared_ptr<const TrackOutputFormat>>& formats) {
  const std::vector<std::string> unique = WithoutDuplicates(devices);
  std::map<std::string, const std::string*> owners;
  for (const std::string& device : unique) {
    std::vector<std::string> files = {TrackFileName(exportFolder, device)};
    for (const auto& format : formats) files.push_back(format->FilePath(exportFolder, device));
    for (const std::string& file : files) {
      auto [owner, added] = owners.emplace(xplat::FileNameKey(file), &device);
      if (!added && *owner->second != device) {
        return FileNameCollision{*owner->second, device, file};
      }
    }
  }
  return std::nullopt;
}

std::string FileNameCollision::Message() const {
  return "devices " + first + " and " + second + " would both write " + file;
}

ExportReport RunExport(CSQLiteManager& manager, const ExportRequest& request,
                       const ExportObserver& observer, std::stop_token stop,
                       const std::atomic<bool>* stopFlag) {
  ExportRun run(manager, request, observer, StopSignal{std::move(stop), stopFlag});
  return run.Run();
}

DeviceListingResult ListDevices(CSQLiteManager& manager, const ExportRequest& request,
                                std::stop_token stop, const std::atomic<bool>* stopFlag) {
  const StopSignal signal{std::move(stop), stopFlag};
  DeviceListingResult result;
  if (!request.dbFolder.empty()) manager.SetDBPath(request.dbFolder);
  std::string reason;
  if (!xplat::CheckFolder(manager.GetDBPath(), false, &reason)) {
    result.error = "cannot open database folder " + manager.GetDBPath() + ": " + reason;
    return result;
  }
  const Window window = MakeWindow(request);
  DeviceSet devices;
  DayReadSetup setup;
  setup.manager = &manager;
  setup.devices = &devices;
  setup.windowStart = window.startText;
  setup.windowEnd = window.endText;
  setup.listing = true;
  setup.rowObserver = request.rowObserver;

  struct Seen {
    bool rows = false;
    std::int64_t records = 0;
    GpsRecord first, last;
  };
  std::vector<Seen> seen;  // by slot
  ForEachDay(
      setup, window, request.readerThreads, Budget(request), signal, [](const DayChunk&) {},
      [&](const DayChunk& chunk) {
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
          if (slot >= seen.size()) seen.resize(slot + 1);
          Seen& device = seen[slot];
          device.rows = true;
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
  std::sort(result.devices.begin(), result.devices.end(),
            [](const DeviceListing& a, const DeviceListing& b) { return a.devIdno < b.devIdno; });
  return result;
}
