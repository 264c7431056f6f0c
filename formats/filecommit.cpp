#include "formats/filecommit.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// Files flushed to disk at once when a run completes.
constexpr std::size_t kFlushThreads = 8;

// ": reason" when the OS gave one.
std::string WithReason(const std::string& reason) {
  return reason.empty() ? std::string() : ": " + reason;
}

// Calls work(i) for every i below count, on up to kFlushThreads threads,
// in batches of at most batch: the file system commits flushes that wait
// together in one go, where one after the other each waits for a commit of
// its own (5,000 devices with four map formats took minutes so). Before
// each batch goOn is asked; false when it said no.
bool InParallelBatches(std::size_t count, std::size_t batch, const std::function<bool()>& goOn,
                       const std::function<void(std::size_t)>& work) {
  batch = std::max<std::size_t>(batch, 1);
  for (std::size_t first = 0; first < count; first += batch) {
    if (!goOn()) return false;
    const std::size_t end = std::min(count, first + batch);
    std::atomic<std::size_t> next{first};
    const auto run = [&] {
      for (std::size_t i = next++; i < end; i = next++) work(i);
    };
    const std::size_t helpers = std::min<std::size_t>(end - first, kFlushThreads) - 1;
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(run);
    run();
  }
  return true;
}

std::string FolderOf(const std::string& absolutePath) {
  return absolutePath.substr(0, absolutePath.find_last_of(xplat::kPathSep) + 1);
}

}  // namespace

std::size_t RunDescriptorBudget() {
  const std::size_t limit = xplat::OpenFileLimit();
  return limit == 0 ? 256 : std::max<std::size_t>(limit / 4, 1);
}

bool ReportFile::Open(const std::string& path, const std::string& exportFolder,
                      const xplat::RunMark& runMark, const std::function<bool()>& stop,
                      FolderWarnings* warnings, std::string* reason) {
  Drop();
  path_ = path;
  committed_ = false;
  stream_ = xplat::IsStreamPath(path);
  if (stream_) return true;
  std::string absolute, exportAbsolute;
  if (!xplat::MakeAbsolutePath(path, &absolute) ||
      !xplat::MakeAbsolutePath(exportFolder, &exportAbsolute)) {
    *reason = "cannot tell the current folder";
    return false;
  }
  const std::string folder = FolderOf(absolute);
  const xplat::RunMark* mark = &runMark;
  // Another folder is tidied as the export folder is: a killed run's note
  // there is completed or left alone, never its files removed under it.
  if (!runMark.IsHeld() || xplat::FileNameKey(folder) != xplat::FileNameKey(exportAbsolute)) {
    ownMark_ = std::make_unique<xplat::RunMark>();
    if (!xplat::CheckFolder(folder, true, reason)) return false;
    TidyExportFolder(folder, stop, warnings);
    if (!ownMark_->Take(folder, reason)) return false;
    mark = ownMark_.get();
  }
  file_ = xplat::CreateReplacementFile(absolute, *mark, &tempPath_, reason);
  path_ = absolute;
  return file_.IsOpen();
}

bool ReportFile::Prepare(const std::string& text, std::string* reason) {
  if (stream_) {
    streamText_ = text;
    prepared_ = true;
    return true;
  }
  if (!file_.IsOpen()) return false;
  // A late error (a full disk, a quota) may show only at the flush or close.
  bool ok =
      file_.Write(text.data(), text.size(), reason) == text.size() && file_.FlushToDisk(reason);
  ok = file_.Close(ok ? reason : nullptr) && ok;
  prepared_ = ok;
  return ok;
}

bool ReportFile::Commit(std::string* reason) {
  if (!prepared_) return false;
  prepared_ = false;
  if (stream_) {
    xplat::File out = xplat::OpenStream(path_, reason);
    committed_ = out.IsOpen() &&
                 out.Write(streamText_.data(), streamText_.size(), reason) == streamText_.size() &&
                 out.Close(reason);
    return committed_;
  }
  committed_ = xplat::ReplaceFile(tempPath_, path_, reason, true);
  if (committed_) tempPath_.clear();
  Drop();
  return committed_;
}

bool ReportFile::WriteNow(const std::string& text, std::string* reason) {
  if (!stream_ && !file_.IsOpen()) {
    // Prepared once already (a run that failed while renaming): written
    // again under a new temporary name.
    if (tempPath_.empty() || !(file_ = xplat::ReopenReplacementFile(tempPath_, reason)).IsOpen() ||
        !file_.Truncate(0, reason)) {
      return false;
    }
  }
  return Prepare(text, reason) && Commit(reason);
}

void ReportFile::Drop() {
  file_.Close(nullptr);
  if (!tempPath_.empty()) xplat::RemoveFile(tempPath_);
  tempPath_.clear();
  prepared_ = false;
}

bool FileCommit::Fail(std::string error) {
  if (error_.empty()) error_ = std::move(error);
  return false;
}

FileCommit::Result FileCommit::Run(const Hooks& hooks) {
  hooks_ = hooks;
  // Until the first rename a stop leaves every earlier file as it was, so
  // it is looked at between the steps, which take minutes for a large
  // fleet with map files.
  if (Stopped()) return Result::kStopped;
  if (!FlushTrackFiles() || !PrepareOthers()) {
    return error_.empty() ? Result::kStopped : Result::kFailed;
  }
  // Every file is complete under its temporary name. The other outputs'
  // files were handed to the OS without waiting for the disk; they go to
  // it now, in one batch, each reopened by a flushing thread.
  std::vector<PendingFile> others;
  for (const CommitDevice& device : devices_) {
    for (const TrackOutput* output : device.outputs) output->AppendPendingFiles(others);
  }
  for (const RunFileSet* set : sets_) set->AppendPendingFiles(others);
  if (!FlushOthers(others)) return error_.empty() ? Result::kStopped : Result::kFailed;
  if (!RenameAll()) return error_.empty() ? Result::kStopped : Result::kFailed;
  return Result::kDone;
}

bool FileCommit::FlushTrackFiles() {
  // A failure seen by a flush ahead may be seen by no later flush.
  std::string failure;
  if (flushAhead_ != nullptr && !flushAhead_->Finish(&failure)) {
    return Fail("cannot write track file " + failure);
  }
  // Every file's content goes to disk before any takes its final name, so a
  // failure leaves every earlier file. The flushes run several at a time;
  // no more files are open at once than the run's share of descriptors.
  const std::size_t batch = std::clamp<std::size_t>(budget_, 1, 256);
  const bool flushed = InParallelBatches(
      devices_.size(), batch, [this] { return !Stopped(); },
      [&](std::size_t i) {
        CTrackFile* csv = devices_[i].csv;
        if (csv->FlushToDisk() && release_) csv->ReleaseDescriptor();
      });
  if (!flushed) return false;
  for (const CommitDevice& device : devices_) {
    if (device.csv->Failed()) {
      return Fail("cannot write track file " + device.csv->Path() +
                  WithReason(device.csv->Reason()));
    }
  }
  return true;
}

bool FileCommit::PrepareOthers() {
  for (const CommitDevice& device : devices_) {
    if (Stopped()) return false;
    for (TrackOutput* output : device.outputs) {
      if (!output->Prepare()) {
        return Fail("cannot write an output of device " + device.devIdno +
                    WithReason(output->Failure()));
      }
    }
  }
  for (RunFileSet* set : sets_) {
    if (Stopped()) return false;
    std::string failure;
    if (!set->PrepareRun(&failure)) return Fail("cannot write " + failure);
  }
  if (report_ != nullptr && hooks_.reportText) {
    std::string reason;
    if (!report_->Prepare(hooks_.reportText(), &reason)) {
      return Fail("cannot write the report " + report_->Path() + WithReason(reason));
    }
  }
  return true;
}

bool FileCommit::FlushOthers(const std::vector<PendingFile>& files) {
  const std::size_t batch = std::clamp<std::size_t>(budget_, 1, 256);
  std::vector<std::string> failures(files.size());
  const bool flushed = InParallelBatches(
      files.size(), batch, [this] { return !Stopped(); },
      [&](std::size_t i) {
        std::string reason;
        xplat::File file = xplat::ReopenReplacementFile(files[i].tempPath, &reason);
        if (!file.IsOpen() || !file.FlushToDisk(&reason) || !file.Close(&reason)) {
          failures[i] = files[i].finalPath + WithReason(reason);
        }
      });
  if (!flushed) return false;
  for (const std::string& failure : failures) {
    if (!failure.empty()) return Fail("cannot write " + failure);
  }
  return true;
}

bool FileCommit::RenameAll() {
  // Noted before any is renamed, so a run killed while renaming has the
  // rest put in place by the next run; a device's files are renamed one
  // after the other.
  std::vector<PendingFile> pending;
  for (const CommitDevice& device : devices_) {
    pending.push_back({device.csv->PendingPath(), device.csv->Path()});
    for (const TrackOutput* output : device.outputs) output->AppendPendingFiles(pending);
  }
  for (const RunFileSet* set : sets_) set->AppendPendingFiles(pending);
  if (hooks_.renamed) hooks_.renamed(0);
  if (Stopped()) return false;
  FolderSwitch folderSwitch;
  std::string failedFile, reason;
  FolderWarnings found;
  const bool begun =
      folderSwitch.Begin(folder_, mark_, pending, hooks_.stopped, &found, &failedFile, &reason);
  for (std::string& warning : found) {
    if (std::find(warnings_.begin(), warnings_.end(), warning) == warnings_.end()) {
      warnings_.push_back(std::move(warning));
    }
  }
  // A stop while waiting for another run's switch, or after it: the last
  // look. From the first rename on, the run completes whatever is asked
  // (End drops the note, nothing being renamed yet).
  if (Stopped()) return false;
  if (!begun) return Fail("cannot write " + failedFile + WithReason(reason));
  std::size_t renamed = 0;
  for (CommitDevice& device : devices_) {
    if (!device.csv->PutInPlace(false)) {
      return Fail("cannot write track file " + device.csv->Path() +
                  WithReason(device.csv->Reason()));
    }
    Renamed(renamed);
    for (TrackOutput* output : device.outputs) {
      if (!output->Finish()) {
        return Fail("cannot write an output of device " + device.devIdno +
                    WithReason(output->Failure()));
      }
      Renamed(renamed);
    }
  }
  for (RunFileSet* set : sets_) {
    std::vector<PendingFile> own;
    set->AppendPendingFiles(own);
    std::string failure;
    if (!set->FinishRun(&failure)) return Fail("cannot write " + failure);
    if (!own.empty()) Renamed(renamed);
  }
  filesInPlace_ = true;
  // The report last: it says the run completed, which it now has. A report
  // that cannot take its name leaves the run's files in place but fails
  // the run, as its last line and status then say.
  if (report_ != nullptr && !report_->IsStream()) {
    if (!report_->Commit(&reason)) {
      return Fail("cannot write the report " + report_->Path() + WithReason(reason));
    }
  }
  // The new names outlive a power cut once the folder is on disk too (End).
  return true;
}
