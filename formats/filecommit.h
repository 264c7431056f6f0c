// Putting a run's files in place, in one place: every file is flushed to
// disk and complete under its temporary name before any takes its final
// name; the files are then noted in the folder, renamed, and the note
// removed, so a run that fails or is stopped before its first rename leaves
// every earlier file as it was, and one killed while renaming has the rest
// put in place by the next run of its user into the folder.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/exportfolder.h"
#include "formats/resultsink.h"
#include "formats/trackfile.h"
#include "formats/trackoutput.h"
#include "xlib/platform.h"

// Files of a run that its devices share (the combined map files, the
// motion files, the workbook) are RunFileSets (formats/resultsink.h), put in
// place in the same three steps as a device's files.

// How many files a run may hold open at once: a quarter of the process's
// limit (the rest is the day files' and the process's own), 256 when the
// limit is unknown.
std::size_t RunDescriptorBudget();

// The run's report as one more file of the run. Opened before the run
// writes anything, so that a path that cannot work (a folder, a folder
// that is not there or may not be written) fails the run at once; written
// once every other file is prepared, and put in place after them. A path
// that is a stream (standard output as "-", a device, a FIFO) is written
// to, never replaced, after the run.
class ReportFile {
 public:
  ReportFile() = default;
  ~ReportFile() { Drop(); }
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // runMark is held in the export folder, if at all; a report in another
  // folder (or without a held mark) takes a mark of its own there and
  // tidies that folder as a run would. False with the OS's reason.
  bool Open(const std::string& path, const std::string& exportFolder, const xplat::RunMark& runMark,
            const std::function<bool()>& stop, FolderWarnings* warnings, std::string* reason);
  bool IsOpen() const { return stream_ || file_.IsOpen(); }
  bool IsStream() const { return stream_; }
  // Whether the report took its place (or reached its stream).
  bool Committed() const { return committed_; }
  const std::string& Path() const { return path_; }
  // Writes text under the temporary name and flushes it to disk (a file),
  // or keeps it for Commit (a stream).
  bool Prepare(const std::string& text, std::string* reason);
  // Puts the prepared report in place, or writes it to the stream.
  bool Commit(std::string* reason);
  // Prepare and Commit at once, for a report whose run did not complete.
  bool WriteNow(const std::string& text, std::string* reason);
  // Removes the temporary file of a report that was never put in place.
  void Drop();

 private:
  std::string path_;
  std::string tempPath_;
  std::string streamText_;
  xplat::File file_;
  std::unique_ptr<xplat::RunMark> ownMark_;
  bool stream_ = false;
  bool prepared_ = false;
  bool committed_ = false;
};

// One device's files: its CSV track file and its other outputs.
struct CommitDevice {
  std::string devIdno;
  CTrackFile* csv = nullptr;
  std::vector<TrackOutput*> outputs;
};

// The steps, in order: flush every track file (several at a time, in
// batches no larger than the descriptor budget), prepare every output,
// every run-wide set and the report, flush their files, note them, rename
// them (each device's files one after the other, then the sets', then the
// report), remove the note.
class FileCommit {
 public:
  enum class Result { kDone, kStopped, kFailed };
  struct Hooks {
    // Asked between the steps until the first rename, and while waiting
    // for another run's switch; true: the run ends stopped, every earlier
    // file as it was.
    std::function<bool()> stopped;
    // Called once every file is complete under its temporary name, before
    // any takes its final name (0), and after each file put in place.
    std::function<void(std::size_t renamed)> renamed;
    // The report's text, asked once every other file is prepared.
    std::function<std::string()> reportText;
  };

  FileCommit(std::string exportFolder, const xplat::RunMark& mark, std::size_t descriptorBudget,
             bool releaseDescriptors)
      : folder_(std::move(exportFolder)),
        mark_(mark),
        budget_(descriptorBudget),
        release_(releaseDescriptors) {}

  void AddDevice(CommitDevice device) { devices_.push_back(std::move(device)); }
  void AddRunFiles(RunFileSet* set) { sets_.push_back(set); }
  void SetReport(ReportFile* report) { report_ = report; }
  // Flushes a run makes ahead of its end; their failure is the run's.
  void SetFlushAhead(xplat::FlushAhead* flushAhead) { flushAhead_ = flushAhead; }

  Result Run(const Hooks& hooks);
  // Whether every file but the report took its name (also when the report
  // then could not).
  bool FilesInPlace() const { return filesInPlace_; }
  // Why the run failed: "cannot write <what>: <reason>".
  const std::string& Error() const { return error_; }
  // What the folder held that the run left alone, each once.
  const FolderWarnings& Warnings() const { return warnings_; }

 private:
  bool Stopped() const { return hooks_.stopped && hooks_.stopped(); }
  bool Fail(std::string error);
  bool FlushTrackFiles();
  bool PrepareOthers();
  bool FlushOthers(const std::vector<PendingFile>& files);
  bool RenameAll();
  void Renamed(std::size_t& count) const {
    if (hooks_.renamed) hooks_.renamed(++count);
  }

  std::string folder_;
  const xplat::RunMark& mark_;
  std::size_t budget_;
  bool release_;
  std::vector<CommitDevice> devices_;
  std::vector<RunFileSet*> sets_;
  ReportFile* report_ = nullptr;
  xplat::FlushAhead* flushAhead_ = nullptr;
  Hooks hooks_;
  std::string error_;
  FolderWarnings warnings_;
  bool filesInPlace_ = false;
};
