// How writers meet the analyses of a run: a writer of analysis results
// takes each device's settled rows as values, and files that the run's
// devices share are written and put in place with the run's other files.
// No writer owns an analysis or is asked for one.
#pragma once

#include <string>
#include <vector>

#include "formats/exportfolder.h"
#include "track/analysis.h"

// Takes the rows the analyses of the run's devices settle, device by
// device, in time order within each device; a device's rows come in many
// calls (after each day and at the end of its track).
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // False when they could not be kept, with Failure() saying why.
  virtual bool TakeResults(const std::string& devIdno, const DeviceResults& settled) = 0;
  // The device has no part in the run (it was skipped): everything taken
  // of it is forgotten.
  virtual void ForgetDevice(const std::string& /*devIdno*/) {}
  // "<path>: <reason>" after a failure; empty when there is nothing to say.
  virtual std::string Failure() const { return {}; }
};

// Files of the whole run (shared by its devices) written under temporary
// names once every device is done, and put in place with the run's other
// files, so a run that fails or stops leaves the earlier ones as they were.
class RunFileSet {
 public:
  virtual ~RunFileSet() = default;
  // Writes the files under their temporary names; false with
  // "<path>: <reason>".
  virtual bool PrepareRun(std::string* /*failure*/) { return true; }
  // The files FinishRun will put in place, once prepared: flushed and noted
  // by the run like every other file of it.
  virtual void AppendPendingFiles(std::vector<PendingFile>& /*files*/) const {}
  // Puts the prepared files in place.
  virtual bool FinishRun(std::string* /*failure*/) { return true; }
};
