#include "export/exportengine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "export/outputchoices.h"
#include "export/reportpath.h"
#include "formats/exportfolder.h"
#include "formats/filecommit.h"
#include "formats/mapoutput.h"
#include "formats/placesfile.h"
#include "formats/trackfile.h"
#include "formats/workbook.h"
#include "store/dayread.h"
#include "store/dayring.h"
#include "xlib/cpucount.h"
#include "xlib/xcalendar.h"
#include "xlib/xdatetime.h"
#include "xlib/xstring.h"

namespace {

// Bytes of lines between flushes ahead of the run's end. A month of 20
// devices (116 MB) waited 60-70 ms for its final flushes without them, about
// 20 ms with one every 16 MiB; every 4 MiB gained nothing more.
constexpr std::size_t kFlushAheadBytes = std::size_t{16} << 20;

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

std::vector<std::string> WithoutDuplicates(const std::vector<std::string>& devices) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const std::string& device : devices) {
    if (seen.insert(device).second) unique.push_back(device);
  }
  return unique;
}

// What the analyses of every device are asked for. The motion analysis'
// gap rule and spike speed are the checks' (one rule for both).
AnalysisSettings MakeAnalysisSettings(const ExportRequest& request) {
  AnalysisSettings settings;
  // The workbook's Summary sheet holds the motion totals.
  settings.motion = request.motion.Any() || !request.workbookPath.empty();
  settings.limits = request.motion.limits;
  settings.limits.gapSeconds = request.checks.gapSeconds;
  settings.limits.maxSpeedKmh = request.checks.maxSpeedKmh;
  // Fuel works from the motion analysis' clean fixes and stops.
  settings.fuel = request.fuel.on;
  settings.fuelLimits = request.fuel.limits;
  if (settings.fuel) settings.motion = true;
  settings.places = request.places.places;
  settings.visits = request.places.visits;
  return settings;
}

// One device's files and what the run has learnt of its track.
struct DeviceTrack {
  std::string devIdno;
  std::unique_ptr<CTrackFile> csv;
  std::vector<std::unique_ptr<TrackOutput>> others;
  TrackChecker checker;
  // Its analyses while its track streams past, and what they found once it
  // ended.
  std::unique_ptr<DeviceAnalyser> analyser;
  std::optional<DeviceSummary> summary;
  std::int64_t records = 0;
  // Why an open set's device gets no files; empty while it is exported.
  std::string skipped;
  // An open set's device: lines written on each day (its index in the
  // report), taken back from the days should the device be skipped later.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> dayLines;
};

class ExportRun {
 public:
  ExportRun(CSQLiteManager& manager, const ExportRequest& request, const ExportObserver& observer,
            StopSignal stop)
      : manager_(manager), request_(request), observer_(observer), stop_(std::move(stop)) {}

  ExportReport Run();

 private:
  // The run's steps, in order. Each failure is noted in the report (the
  // first one tells) and the final line says it.
  bool Prepare();
  void ReadDays();
  void ReportDevices();
  void AddFinalLine();
  void AddLine(std::string text, bool failure) {
    if (observer_.onLine) observer_.onLine(ProgressLine{std::move(text), failure});
  }
  bool Consume(const DayChunk& chunk);
  bool WriteDevice(std::uint32_t slot, const DeviceDay& day);
  void FailOutput(const std::string& devIdno, const TrackOutput& output);
  void FailTrackFile(const char* failed, const CTrackFile& file);
  DeviceTrack* TrackOf(std::uint32_t slot);
  bool OpenTrack(DeviceTrack& track);
  std::string FileNameProblem(const std::string& devIdno) const;
  void Skip(DeviceTrack& track, const std::string& reason);
  void Fail(ExportOutcome outcome, std::string error);
  bool Stopped();
  bool FinishAnalyses();
  bool RunPendingAnalyses();
  bool HandResults(DeviceTrack& track);
  bool FinishTracks();
  bool OpenReport();
  void WriteReport();
  bool MakeFormats();

  CSQLiteManager& manager_;
  const ExportRequest& request_;
  std::string dbFolder_;  // the request's, or the manager's as set at the start
  const ExportObserver& observer_;
  StopSignal stop_;
  // Marks the run's temporary files as those of a live run; every file
  // holds it, so it goes only after the last of them.
  std::shared_ptr<xplat::RunMark> mark_ = std::make_shared<xplat::RunMark>();
  // Track files handed to the disk while the run goes on, after every so
  // many bytes of lines, so the final flushes have little left to wait for.
  xplat::FlushAhead flushAhead_;
  const std::size_t flushAheadBytes_ =
      request_.flushAheadBytes != 0 ? request_.flushAheadBytes : kFlushAheadBytes;
  std::size_t unflushedBytes_ = 0;
  DayWindow window_;
  std::unique_ptr<DeviceSet> devices_;
  std::vector<DeviceTrack> tracks_;          // by slot
  std::unique_ptr<RunFileNames> fileNames_;  // every device's files, claimed as met
  // The request's outputs and the map files it asks for: a file per device
  // and format.
  std::vector<std::shared_ptr<TrackOutputFormat>> formats_;
  std::vector<std::shared_ptr<MapTrackOutputFormat>> mapFormats_;
  // What the devices' analyses are asked for, the writers of their
  // results, and the files the run's devices share (the formats' and the
  // motion files), in the order they are prepared and put in place.
  AnalysisSettings analysis_;
  std::vector<std::shared_ptr<ResultSink>> sinks_;
  std::vector<std::shared_ptr<RunFileSet>> runFiles_;
  // While a day's lines are written: the devices whose analysis waits for
  // the end of the day, by slot, with their day.
  bool deferAnalyses_ = false;
  std::vector<std::pair<std::uint32_t, const DeviceDay*>> pendingAnalyses_;
  bool releaseDescriptors_ = false;
  std::size_t descriptorBudget_ = 0;
  std::size_t filesPerDevice_ = 1;
  std::size_t openTracks_ = 0;
  ExportReport report_;
  int daysDone_ = 0;
  ReportFile reportFile_;
  bool reportFailed_ = false;  // the report's path could not work
};

void ExportRun::Fail(ExportOutcome outcome, std::string error) {
  if (report_.outcome != ExportOutcome::kDone) return;  // the first failure tells
  report_.outcome = outcome;
  report_.error = std::move(error);
}

// A stop asked for: the run ends as cancelled at this step.
bool ExportRun::Stopped() {
  if (!stop_.Requested()) return false;
  Fail(ExportOutcome::kCancelled, "cancelled");
  return true;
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
  if (analysis_.Any()) track.analyser = std::make_unique<DeviceAnalyser>(analysis_);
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
  if (slot < tracks_.size() && (tracks_[slot].csv || !tracks_[slot].skipped.empty())) {
    return &tracks_[slot];
  }
  // A device of an open set met for the first time. The store, not the
  // user, chose its number: one whose files cannot be made, or would be
  // another device's, is skipped (both of two such devices: neither file
  // could be told from the other's), and the others are exported.
  if (slot >= tracks_.size()) tracks_.resize(slot + 1);
  DeviceTrack& track = tracks_[slot];
  track.devIdno = devices_->Name(slot);
  track.checker = TrackChecker(request_.checks);
  if (std::string problem = FileNameProblem(track.devIdno); !problem.empty()) {
    Skip(track, problem);
    return &track;
  }
  if (auto clash = fileNames_->Claim(track.devIdno)) {
    const std::string reason = clash->Message();
    Skip(track, reason);
    for (DeviceTrack& other : tracks_) {
      if (other.devIdno == clash->first) Skip(other, reason);
    }
    return &track;
  }
  ++openTracks_;
  if (!releaseDescriptors_ && openTracks_ * filesPerDevice_ > descriptorBudget_) {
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

std::string ExportRun::FileNameProblem(const std::string& devIdno) const {
  bool fits = xplat::FileNameFits(TrackFileName(request_.exportFolder, devIdno));
  for (const auto& format : formats_) {
    const std::string path = format->FilePath(request_.exportFolder, devIdno);
    fits = fits && (path.empty() || xplat::FileNameFits(path));
  }
  return fits ? std::string() : "its file name is too long for the export folder";
}

void ExportRun::Skip(DeviceTrack& track, const std::string& reason) {
  if (!track.skipped.empty()) return;
  track.skipped = reason;
  if (track.csv) {
    // Its unfinished files go now; earlier files of its name stay.
    track.csv.reset();
    track.others.clear();
    --openTracks_;
  }
  // Nothing of it is analysed, and what its analyses settled is forgotten.
  if (track.analyser) {
    track.analyser.reset();
    for (const auto& sink : sinks_) sink->ForgetDevice(track.devIdno);
  }
  for (const auto& [day, lines] : track.dayLines) {
    report_.days[day].written -= lines;
    report_.records -= lines;
  }
  track.dayLines = {};
  track.records = 0;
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
  if (!track->skipped.empty()) return true;
  if (!track->csv->WriteTrackBodies(day.bodies, day.ends) ||
      !(releaseDescriptors_ ? track->csv->ReleaseDescriptor() : track->csv->Flush())) {
    FailTrackFile("cannot write", *track->csv);
    return false;
  }
  unflushedBytes_ += day.bodies.size();
  if (unflushedBytes_ >= flushAheadBytes_) {
    unflushedBytes_ = 0;
    track->csv->FlushAhead(flushAhead_);
  }
  if (!track->others.empty()) {
    // Without texts kept (only outputs that read the records) each output
    // takes the day's records in one call.
    const bool texts = day.timeEnds.size() == day.records.size();
    for (auto& output : track->others) {
      if (!texts && !output->WriteRecords(day.records)) {
        FailOutput(track->devIdno, *output);
        return false;
      }
    }
    std::uint32_t timeAt = 0, devAt = 0;
    for (std::size_t i = 0; texts && i < day.records.size(); ++i) {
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
  if (track->analyser) {
    if (deferAnalyses_) {
      pendingAnalyses_.emplace_back(slot, &day);
    } else {
      track->analyser->Add(day.records);
      if (!HandResults(*track)) return false;
    }
  }
  track->records += static_cast<std::int64_t>(day.ends.size());
  track->checker.Append(day.checker);
  return true;
}

// The rows the device's analyses settled go to every writer of results,
// and the analyser keeps none of them.
bool ExportRun::HandResults(DeviceTrack& track) {
  DeviceResults& settled = track.analyser->Settled();
  if (settled.Empty()) return true;
  for (const auto& sink : sinks_) {
    if (!sink->TakeResults(track.devIdno, settled)) {
      Fail(ExportOutcome::kWriteFailed, "cannot write " + sink->Failure());
      return false;
    }
  }
  settled.Clear();
  return true;
}

// The day's devices are analysed side by side once their lines are
// written: each analyser is a device's own, and the analysis would
// otherwise hold the writer as long as the rest of the day's work. Their
// results then go to the writers one device after the other, in the day's
// order, as they would without threads.
bool ExportRun::RunPendingAnalyses() {
  std::vector<std::pair<DeviceAnalyser*, const DeviceDay*>> work;
  for (const auto& [slot, day] : pendingAnalyses_) {
    // A device skipped later in the day has no analyser any more.
    if (DeviceAnalyser* analyser = tracks_[slot].analyser.get()) work.emplace_back(analyser, day);
  }
  const auto threads = std::min<std::size_t>(
      work.size(), static_cast<std::size_t>(std::clamp(xplat::UsableCpuCount(), 1, 8)));
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    for (std::size_t i = next++; i < work.size(); i = next++) {
      work[i].first->Add(work[i].second->records);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(run);
    run();
  }
  std::vector<std::uint32_t> slots;
  for (const auto& pending : pendingAnalyses_) slots.push_back(pending.first);
  pendingAnalyses_.clear();
  for (std::uint32_t slot : slots) {
    DeviceTrack& track = tracks_[slot];
    if (track.analyser && !HandResults(track)) return false;
  }
  return true;
}

bool ExportRun::FinishAnalyses() {
  for (DeviceTrack& track : tracks_) {
    if (!track.analyser) continue;
    track.analyser->Finish();
    if (!HandResults(track)) return false;
    track.summary = track.analyser->Summary();
    track.analyser.reset();
    for (const auto& sink : sinks_) {
      if (!sink->EndDevice(track.devIdno, *track.summary, track.records)) {
        Fail(ExportOutcome::kWriteFailed, "cannot write " + sink->Failure());
        return false;
      }
    }
  }
  return true;
}

bool ExportRun::Consume(const DayChunk& chunk) {
  DayReport& day = report_.days.emplace_back();
  day.year = chunk.year;
  day.month = chunk.month;
  day.day = chunk.day;
  std::string result;
  bool failure = false;
  if (chunk.outcome == DayOutcome::kStopped) {
    // Lines of it already written go with the run's unfinished files.
    day.status = DayStatus::kNotExported;
    return false;
  }
  if (chunk.outcome == DayOutcome::kMissing) {
    day.status = DayStatus::kMissing;
    ++report_.daysMissing;
    result = DayLine("Export ", chunk.year, chunk.month, chunk.day,
                     " gps failed, not found this date gps");
  } else {
    // Rows read before a failure are kept, as they would be had they been
    // written as they came.
    const auto dayIndex = static_cast<std::uint32_t>(report_.days.size() - 1);
    pendingAnalyses_.clear();
    deferAnalyses_ = true;
    for (std::uint32_t slot : chunk.touched) {
      const DeviceDay& device = chunk.devices[slot];
      if (!WriteDevice(slot, device)) {
        deferAnalyses_ = false;
        pendingAnalyses_.clear();
        return false;
      }
      day.rowsRead += device.rowsRead;
      day.repeatedTimes += device.repeatedTimes;
      day.emptyRecords += device.emptyRecords;
      DeviceTrack& track = tracks_[slot];
      if (!track.skipped.empty()) continue;
      const std::int64_t lines = device.spilled + static_cast<std::int64_t>(device.ends.size());
      day.written += lines;
      report_.records += lines;
      if (request_.allDevices && lines > 0) {
        track.dayLines.emplace_back(dayIndex, static_cast<std::uint32_t>(lines));
      }
    }
    deferAnalyses_ = false;
    if (!RunPendingAnalyses()) return false;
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
  analysis_ = MakeAnalysisSettings(request_);
  if (!analysis_.places && !request_.places.file.empty()) {
    if (IsReplacedByTheRun(request_, request_.places.file)) {
      Fail(ExportOutcome::kBadPlacesFile,
           "the places file " + request_.places.file + " is a file the export writes");
      return false;
    }
    analysis_.places = ReadPlacesFile(request_.places.file, &error);
    if (!analysis_.places) {
      Fail(ExportOutcome::kBadPlacesFile, error);
      return false;
    }
  }
  const MotionRequest& motion = request_.motion;
  if (motion.Any() || request_.fuel.on || analysis_.places) {
    MotionFileSettings settings;
    settings.trips = motion.trips;
    settings.daily = motion.daily;
    settings.overspeed = motion.limits.speedLimitKmh > 0;
    settings.fuel = request_.fuel.on;
    settings.places = analysis_.places;
    settings.excel = request_.csvFormat.excel;
    settings.exportFolder = request_.exportFolder;
    settings.mark = mark_;
    auto files = std::make_shared<MotionFiles>(std::move(settings));
    sinks_.push_back(files);
    runFiles_.push_back(files);
  }
  if (!request_.workbookPath.empty()) {
    WorkbookSettings settings;
    settings.path = request_.workbookPath;
    settings.daily = motion.daily;
    settings.trips = motion.trips;
    settings.speeding = motion.limits.speedLimitKmh > 0;
    settings.tracks = request_.workbookTracks;
    settings.places = analysis_.places;
    settings.fuel = request_.fuel.on;
    settings.exportFolder = request_.exportFolder;
    settings.mark = mark_;
    settings.precision = request_.csvFormat.precision;
    auto workbook = std::make_shared<WorkbookWriter>(std::move(settings));
    sinks_.push_back(workbook);
    runFiles_.push_back(workbook);
    if (auto sheets = workbook->TrackSheets()) formats_.push_back(std::move(sheets));
  }
  runFiles_.insert(runFiles_.end(), formats_.begin(), formats_.end());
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
    settings.exportFolder = request_.exportFolder;
    settings.mark = mark_;
    settings.stops = request_.motion.trips;
    settings.fuel = request_.fuel.on;
    settings.places = analysis_.places;
    const bool takesResults = settings.stops || settings.fuel || settings.places;
    auto made = std::make_shared<MapTrackOutputFormat>(std::move(settings));
    mapFormats_.push_back(made);
    formats_.push_back(made);
    runFiles_.push_back(made);
    if (takesResults) sinks_.push_back(made);
  }
  return true;
}

bool ExportRun::FinishTracks() {
  if (request_.finishObserver) request_.finishObserver();
  FileCommit commit(request_.exportFolder, *mark_, descriptorBudget_, releaseDescriptors_);
  commit.SetFlushAhead(&flushAhead_);
  for (DeviceTrack& track : tracks_) {
    if (!track.csv) continue;
    CommitDevice device{track.devIdno, track.csv.get(), {}};
    for (auto& output : track.others) device.outputs.push_back(output.get());
    commit.AddDevice(std::move(device));
  }
  for (const auto& files : runFiles_) commit.AddRunFiles(files.get());
  if (reportFile_.IsOpen()) commit.SetReport(&reportFile_);
  const FileCommit::Result result =
      commit.Run({[this] { return Stopped(); }, request_.switchObserver,
                  [this] {
                    ReportDevices();
                    return request_.reportText(report_);
                  }});
  for (const std::string& warning : commit.Warnings()) {
    if (std::find(report_.warnings.begin(), report_.warnings.end(), warning) ==
        report_.warnings.end()) {
      report_.warnings.push_back(warning);
    }
  }
  report_.filesInPlace = commit.FilesInPlace();
  if (result == FileCommit::Result::kFailed) Fail(ExportOutcome::kWriteFailed, commit.Error());
  return result == FileCommit::Result::kDone;
}

// Before any day is read: a report that cannot be made ends the run now,
// not after the files were put in place.
bool ExportRun::OpenReport() {
  if (request_.reportPath.empty() || !request_.reportText) return true;
  std::string reason = ReportPathConflict(request_, request_.reportPath, {});
  if (reason.empty() && reportFile_.Open(
                            request_.reportPath, request_.exportFolder, *mark_,
                            [this] { return stop_.Requested(); }, &report_.warnings, &reason)) {
    return true;
  }
  reportFailed_ = true;
  Fail(ExportOutcome::kWriteFailed,
       "cannot write the report " + request_.reportPath + WithReason(reason));
  return false;
}

// A report not put in place with the files (a run that did not complete,
// a stream): written now, before the final line, which then tells whether
// it could be.
void ExportRun::WriteReport() {
  if (request_.reportPath.empty() || !request_.reportText || reportFailed_ ||
      reportFile_.Committed()) {
    return;
  }
  std::string reason;
  if (!reportFile_.IsOpen() && !reportFile_.Open(request_.reportPath, request_.exportFolder, *mark_,
                                                 {}, &report_.warnings, &reason)) {
    Fail(ExportOutcome::kWriteFailed,
         "cannot write the report " + request_.reportPath + WithReason(reason));
    return;
  }
  if (!reportFile_.WriteNow(request_.reportText(report_), &reason)) {
    Fail(ExportOutcome::kWriteFailed,
         "cannot write the report " + reportFile_.Path() + WithReason(reason));
  }
}

bool ExportRun::Prepare() {
  window_ = MakeDayWindow(request_.start, request_.end);
  // The run's own folder: runs and listings beside it read theirs.
  dbFolder_ = request_.dbFolder.empty() ? manager_.GetDBPath() : request_.dbFolder;
  if (!MakeFormats()) return false;
  // A folder that is not there, is no folder or may not be entered would
  // make every day look missing: a failed run, not a run without data.
  std::string reason;
  if (!xplat::CheckFolder(dbFolder_, false, &reason)) {
    Fail(ExportOutcome::kNoDatabaseFolder,
         "cannot open database folder " + dbFolder_ + ": " + reason);
    return false;
  }
  // Named devices find a folder that cannot be written at their first file;
  // an open set may have no device in the window, and would then report
  // success into a folder that is not there.
  if (request_.allDevices && !xplat::CheckFolder(request_.exportFolder, true, &reason)) {
    Fail(ExportOutcome::kWriteFailed,
         "cannot open export folder " + request_.exportFolder + ": " + reason);
    return false;
  }
  // Named devices claim their files before anything is written; devices of
  // an open set claim theirs as the days meet them.
  fileNames_ = std::make_unique<RunFileNames>(request_.exportFolder, formats_);
  std::vector<std::string> named;
  if (!request_.allDevices) named = WithoutDuplicates(request_.devices);
  for (const std::string& device : named) {
    if (auto clash = fileNames_->Claim(device)) {
      Fail(ExportOutcome::kNameCollision, clash->Message());
      return false;
    }
  }
  devices_ =
      request_.allDevices ? std::make_unique<DeviceSet>() : std::make_unique<DeviceSet>(named);

  // Before the run's first file: a killed run's switch is finished and what
  // killed runs left is removed, in one pass over the folder. A mark that
  // cannot be taken (a folder not there) fails at the first file, which
  // says why.
  TidyExportFolder(
      request_.exportFolder, [this] { return stop_.Requested(); }, &report_.warnings);
  mark_->Take(request_.exportFolder, &reason);

  // Files beyond what the descriptor limit allows are closed between the
  // days they are written on. Formats without a file per device (the
  // workbook's track sheets) hold no descriptor of their own.
  descriptorBudget_ = RunDescriptorBudget();
  filesPerDevice_ = 1 + static_cast<std::size_t>(std::count_if(
                            formats_.begin(), formats_.end(), [&](const auto& format) {
                              return !format->FilePath(request_.exportFolder, "x").empty();
                            }));
  releaseDescriptors_ = named.size() * filesPerDevice_ > descriptorBudget_;

  // Named devices get their files before the first day, so one that cannot
  // be created ends the run before anything is read.
  tracks_.resize(named.size());
  for (std::uint32_t slot = 0; slot < named.size(); ++slot) {
    if (Stopped()) return false;
    tracks_[slot].devIdno = named[slot];
    tracks_[slot].checker = TrackChecker(request_.checks);
    if (!OpenTrack(tracks_[slot])) return false;
  }
  return OpenReport();
}

void ExportRun::ReadDays() {
  DayReadSetup setup;
  setup.manager = &manager_;
  setup.dbFolder = dbFolder_;
  setup.devices = devices_.get();
  setup.windowStart = window_.startText;
  setup.windowEnd = window_.endText;
  setup.limits = request_.checks;
  setup.lineFormat = request_.csvFormat;
  // Only what some output or analysis needs of each line is kept.
  setup.keepRecords = analysis_.Any();
  for (const auto& format : formats_) {
    const ReaderNeeds needs = format->Needs();
    setup.keepRecords = setup.keepRecords || needs.records || needs.texts;
    setup.keepPoints = setup.keepPoints || needs.texts;
  }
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
  const std::size_t budget =
      request_.memoryBudget != 0 ? request_.memoryBudget : kDefaultMemoryBudget;
  report_.peakDaysInMemory = ForEachDay(
      setup, window_, request_.readerThreads, budget, stop_,
      [&](const DayChunk& chunk) {
        AddLine(DayLine("Start export ", chunk.year, chunk.month, chunk.day, " gps"), false);
      },
      [&](const DayChunk& chunk) { return Consume(chunk); });
  // A stop that came after the last day is FinishTracks' to honour.
  if (stop_.Requested() && daysDone_ < window_.days) {
    Fail(ExportOutcome::kCancelled, "cancelled");
    // The days the run did not read to their end are in the report too, so
    // that it names every day of the range.
    xDateTime date = xDateTime::AddDays(window_.first, static_cast<int>(report_.days.size()));
    while (report_.days.size() < static_cast<std::size_t>(window_.days)) {
      DayReport& day = report_.days.emplace_back();
      day.year = date.GetYear();
      day.month = date.GetMonth();
      day.day = date.GetDay();
      day.status = DayStatus::kNotExported;
      date = xDateTime::AddDays(date, 1);
    }
  }
}

void ExportRun::ReportDevices() {
  // Made once for the report written with the files, and again at the end.
  report_.devices.clear();
  for (DeviceTrack& track : tracks_) {
    if (!track.skipped.empty()) {
      DeviceReport& device = report_.devices.emplace_back();
      device.devIdno = track.devIdno;
      device.skipped = track.skipped;
      continue;
    }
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
    if (track.summary) {
      device.summary = track.summary;
      device.checks.distanceDisagreement = track.summary->motion.distanceDisagreement;
    }
    // Every output that converts times converts the same ones.
    for (const auto& output : track.others) {
      if (const std::optional<LocalTimeCounts> counts = output->LocalTimes()) {
        device.checks.ambiguousTimes = counts->ambiguous;
        device.checks.nonexistentTimes = counts->nonexistent;
        break;
      }
    }
  }
  std::sort(report_.devices.begin(), report_.devices.end(),
            [](const DeviceReport& a, const DeviceReport& b) { return a.devIdno < b.devIdno; });
}

void ExportRun::AddFinalLine() {
  switch (report_.outcome) {
    case ExportOutcome::kDone:
      AddLine(RunLine("Export Finished!"), false);
      return;
    case ExportOutcome::kCancelled:
      AddLine(RunLine("Export cancelled"), true);
      return;
    case ExportOutcome::kWriteFailed:
    case ExportOutcome::kNameCollision:
    case ExportOutcome::kNoDatabaseFolder:
    case ExportOutcome::kUnknownTimeZone:
    case ExportOutcome::kBadPlacesFile:
      break;
  }
  AddLine(RunLine("Export failed, " + report_.error), true);
}

ExportReport ExportRun::Run() {
  if (Prepare()) {
    ReadDays();
    if (report_.outcome == ExportOutcome::kDone && FinishAnalyses()) FinishTracks();
  }
  // The device report: in byte order, with what each track holds.
  ReportDevices();
  // Unfinished files go with their tracks: earlier files stay as they were.
  tracks_.clear();
  WriteReport();
  AddFinalLine();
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
    AppendZeroPadded(stamp, field, 2);
  }
  stamp.push_back(' ');
  return stamp;
}

std::optional<FileNameCollision> RunFileNames::Claim(const std::string& devIdno) {
  std::vector<std::string> files = {TrackFileName(exportFolder_, devIdno)};
  for (const auto& format : formats_) {
    // A format whose devices share its files has none to claim.
    std::string file = format->FilePath(exportFolder_, devIdno);
    if (!file.empty()) files.push_back(std::move(file));
  }
  std::vector<std::string> keys;
  for (const std::string& file : files) {
    std::string key = xplat::FileNameKey(file);
    const auto owner = owners_.find(key);
    if (owner != owners_.end() && owner->second != devIdno) {
      return FileNameCollision{owner->second, devIdno, file};
    }
    keys.push_back(std::move(key));
  }
  for (std::string& key : keys) owners_.emplace(std::move(key), devIdno);
  return std::nullopt;
}

std::optional<FileNameCollision> FindFileNameCollision(
    const std::string& exportFolder, const std::vector<std::string>& devices,
    const std::vector<std::shared_ptr<TrackOutputFormat>>& formats) {
  RunFileNames names(exportFolder, formats);
  for (const std::string& device : devices) {
    if (auto clash = names.Claim(device)) return clash;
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
  DeviceListingRequest listing;
  listing.dbFolder = request.dbFolder;
  listing.start = request.start;
  listing.end = request.end;
  listing.readerThreads = request.readerThreads;
  listing.memoryBudget = request.memoryBudget;
  listing.rowObserver = request.rowObserver;
  return ListStoreDevices(manager, listing, std::move(stop), stopFlag);
}
