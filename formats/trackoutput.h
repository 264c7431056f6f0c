// The seam through which a run feeds a device's track to outputs other than
// the CSV track file (one file per device and format). Each output gets the
// points the CSV file gets, in the same order. Analyses are not outputs:
// their results reach writers through formats/resultsink.h.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/exportfolder.h"
#include "formats/resultsink.h"
#include "track/gpsrecord.h"
#include "zones/timezone.h"

// One line of a device's track. Outputs that need no texts (ReaderNeeds)
// get both empty.
struct ExportPoint {
  std::string_view devIdno;  // the row's devIDNO text, as the CSV file writes it
  std::string_view gpstime;  // the row's stored time text
  const GpsRecord& record;   // its decoded record
};

// One device's file in one format. Outputs are made before the first day and
// written in track order; the run finishes every output of a complete run
// and destroys the others unfinished.
class TrackOutput {
 public:
  virtual ~TrackOutput() = default;  // unfinished: leaves no file and any earlier one as it was

  virtual bool Write(const ExportPoint& point) = 0;
  // A day's points in a run that keeps no texts, in one call: by default
  // each is written as a point whose texts are empty.
  virtual bool WriteRecords(std::span<const GpsRecord> records) {
    for (const GpsRecord& record : records) {
      if (!Write(ExportPoint{{}, {}, record})) return false;
    }
    return true;
  }
  // The points of one day are written: hand what is buffered to the OS, and
  // with releaseDescriptor also give up the open file until the next Write
  // (runs over many devices must stay within the descriptor limit).
  virtual bool EndDay(bool releaseDescriptor) = 0;
  // Writes whatever is still to be written, under the temporary name; false
  // when it could not be. The run prepares every output before it finishes
  // any, so that a file that cannot be written leaves every earlier file as
  // it was.
  virtual bool Prepare() { return true; }
  // The files Finish will put in place, once prepared: the run flushes them
  // to disk in one batch (a prepared file need only be handed to the OS)
  // and notes them before it renames any, so that a run killed part-way has
  // the rest put in place by the next.
  virtual void AppendPendingFiles(std::vector<PendingFile>& /*files*/) const {}
  // Completes the file under its final name; false when it could not be.
  // The folder's entries are the run's to flush, once after every rename.
  virtual bool Finish() = 0;
  // After a failure: the file and why it failed ("<path>: <reason>"), or
  // empty when the output cannot say.
  virtual std::string Failure() const { return {}; }
  // The local times of its points that were ambiguous or did not exist in
  // the zone it converted them with; nullopt for an output that converts
  // none.
  virtual std::optional<LocalTimeCounts> LocalTimes() const { return std::nullopt; }
};

// What an output needs the reader to keep of each line besides its CSV
// text: the reader keeps only what some output of the run needs.
struct ReaderNeeds {
  bool records = false;  // the decoded record
  bool texts = false;    // the row's devIDNO and time texts too
};

// A kind of output for one run: names its files and makes one per device.
// It may keep what the run's devices share (a file of every device, as a
// RunFileSet); the run prepares those after every device's output and
// finishes them after them.
class TrackOutputFormat : public RunFileSet {
 public:
  ~TrackOutputFormat() override = default;

  virtual ReaderNeeds Needs() const { return {true, true}; }

  // The file a device's output ends as (the export folder ends in a
  // separator). Two devices must not share one: the run refuses such lists.
  // Empty for a format whose devices share its files.
  virtual std::string FilePath(const std::string& exportFolder,
                               const std::string& devIdno) const = 0;
  // Null with a reason when the output cannot be made.
  virtual std::unique_ptr<TrackOutput> Create(const std::string& exportFolder,
                                              const std::string& devIdno, std::string* error) = 0;
};
