// Putting a run's files in place: every file complete before any takes its
// name, then each device's files in turn, the run-wide sets, the report
// last; a failure or a stop before the first rename leaves every earlier
// file as it was.
#include "formats/filecommit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "formats/exportfolder.h"
#include "formats/trackfile.h"
#include "tests/support/temp_dir.h"
#include "xlib/platform.h"

namespace {

// What happened, in order.
using Log = std::vector<std::string>;

// One file written whole at Prepare and put in place at Finish, as the map
// files are.
class OneFile {
 public:
  // The log and the mark are held by reference and must outlive this object; the fixture owns
  // both.
  OneFile(std::string path, std::string bytes, Log& log, const xplat::RunMark& mark)
      : path_(std::move(path)), bytes_(std::move(bytes)), log_(log), mark_(mark) {}
  // The attempt is logged even when it fails. A failing file returns before anything is written,
  // so its temporary path stays empty.
  bool Prepare(bool fail, std::string* failure) {
    log_.push_back("prepare " + Name());
    if (fail) {
      *failure = path_ + ": disk full";
      return false;
    }
    prepared_.path = path_;
    return WriteReplacementFile(
        path_, mark_,
        [&](xplat::File& file, const std::string&, std::string* reason) {
          // A short write counts as a failure.
          return file.Write(bytes_.data(), bytes_.size(), reason) == bytes_.size();
        },
        &prepared_.tempPath, failure);
  }
  void Pending(std::vector<PendingFile>& files) const {
    // An empty temporary path means nothing was prepared, so there is no rename to announce.
    if (!prepared_.tempPath.empty()) files.push_back({prepared_.tempPath, path_});
  }
  bool Commit() {
    // Logged ahead of the rename itself, so the entry marks when the commit asked for it.
    log_.push_back("rename " + Name());
    std::string reason;
    return prepared_.Commit(&reason);
  }
  // Leaves the folder out, so the log does not depend on where the temporary folder lies. Without
  // a separator npos + 1 wraps to 0 and the whole path is returned.
  std::string Name() const { return path_.substr(path_.find_last_of(xplat::kPathSep) + 1); }

 private:
  std::string path_, bytes_;
  Log& log_;
  const xplat::RunMark& mark_;
  // Carries the final and the temporary path from Prepare over to Commit.
  PreparedFile prepared_;
};

// Points and days are accepted and dropped, and the content is fixed, so only the order of Prepare
// and Finish matters. Prepare has no parameter for a reason, so it is kept for Failure() to hand
// out.
class FakeOutput : public TrackOutput {
 public:
  FakeOutput(std::string path, Log& log, const xplat::RunMark& mark, bool fail)
      : file_(std::move(path), "new map", log, mark), fail_(fail) {}
  bool Write(const ExportPoint&) override { return true; }
  bool EndDay(bool) override { return true; }
  bool Prepare() override { return file_.Prepare(fail_, &failure_); }
  void AppendPendingFiles(std::vector<PendingFile>& files) const override { file_.Pending(files); }
  bool Finish() override { return file_.Commit(); }
  std::string Failure() const override { return failure_; }

 private:
  OneFile file_;
  bool fail_;
  std::string failure_;
};

class FakeSet : public RunFileSet {
 public:
  FakeSet(std::string path, Log& log, const xplat::RunMark& mark, bool fail)
      : file_(std::move(path), "new combined", log, mark), fail_(fail) {}
  // The reason goes straight to the caller here, unlike in FakeOutput, which has to store it.
  bool PrepareRun(std::string* failure) override { return file_.Prepare(fail_, failure); }
  void AppendPendingFiles(std::vector<PendingFile>& files) const override { file_.Pending(files); }
  bool FinishRun(std::string*) override { return file_.Commit(); }

 private:
  OneFile file_;
  bool fail_;
};

class FileCommitTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    // The mark is taken first, since each file of the run is written under it.
    ASSERT_TRUE(mark_->Take(dir_.folder(), &reason)) << reason;
    // Known old content under every final name shows afterwards whether a file was replaced.
    for (const char* name : kFinalNames) WriteFileBytes(dir_.file(name), "earlier");
  }

  // Two devices, A1 and A2, each with its CSV file (one line) and a map
  // file, a combined file for the run and the report beside them.
  struct Run {
    // Owns what the commit only points to, so it must live until commit_->Run returns.
    std::vector<std::unique_ptr<CTrackFile>> csv;
    std::vector<std::unique_ptr<FakeOutput>> outputs;
    std::unique_ptr<FakeSet> set;
    ReportFile report;
  };
  // Fills the caller's Run in place because the commit keeps the address of its report. `failing`
  // is a bare file name; an empty one matches no file.
  void Make(Run& run, const std::string& failing, std::size_t budget, bool release) {
    commit_ = std::make_unique<FileCommit>(dir_.folder(), *mark_, budget, release);
    for (const std::string device : {"A1", "A2"}) {
      auto csv = std::make_unique<CTrackFile>();
      csv->SetRunMark(mark_);
      ASSERT_TRUE(csv->OpenTrackFile(dir_.folder(), device));
      // A zeroed record gives a fixed line: a packed time of 0 is written as 2000-00-00 00:00:00.
      GpsRecord record{};
      ASSERT_TRUE(csv->WriteTrackLine(device, record));
      if (release) {
        ASSERT_TRUE(csv->ReleaseDescriptor());
      }
      const std::string map = "gps_" + device + ".gpx";
      auto output = std::make_unique<FakeOutput>(dir_.file(map), log_, *mark_, failing == map);
      // Devices are put in place in the order they are added, A1 before A2. The pointers stay good
      // after the moves below, as moving a unique_ptr leaves its object where it is.
      commit_->AddDevice({device, csv.get(), {output.get()}});
      run.csv.push_back(std::move(csv));
      run.outputs.push_back(std::move(output));
    }
    run.set =
        std::make_unique<FakeSet>(dir_.file("tracks.gpx"), log_, *mark_, failing == "tracks.gpx");
    commit_->AddRunFiles(run.set.get());
    std::string reason;
    FolderWarnings warnings;
    ASSERT_TRUE(
        run.report.Open(dir_.file("run.json"), dir_.folder(), *mark_, {}, &warnings, &reason))
        << reason;
    commit_->SetReport(&run.report);
  }
  FileCommit::Hooks Hooks(int stopAt) {
    FileCommit::Hooks hooks;
    hooks.stopped = [this] { return stop_; };
    // Called before each rename with the number already done, so 0 comes while every old file is
    // still there. A stopAt of -1 never matches. Setting stop_ here is what the `stopped` hook
    // then reports.
    hooks.renamed = [this, stopAt](std::size_t renamed) {
      log_.push_back("renamed " + std::to_string(renamed));
      if (static_cast<int>(renamed) == stopAt) stop_ = true;
    };
    hooks.reportText = [this] {
      // The entry shows when the text is asked for: after the last prepare and before the first
      // rename.
      log_.push_back("report");
      return std::string("the report");
    };
    return hooks;
  }

  // In the order the files are put in place, which is why copies are sorted before they are
  // compared with a folder listing.
  static constexpr const char* kFinalNames[] = {"gps_A1.csv", "gps_A1.gpx", "gps_A2.csv",
                                                "gps_A2.gpx", "tracks.gpx", "run.json"};
  // Declared first and so destroyed last, after the mark and the commit that work in this folder.
  TempDir dir_;
  std::shared_ptr<xplat::RunMark> mark_ = std::make_shared<xplat::RunMark>();
  std::unique_ptr<FileCommit> commit_;
  Log log_;
  bool stop_ = false;
};

TEST_F(FileCommitTest, EveryFileIsCompleteBeforeAnyTakesItsNameAndTheReportGoesLast) {
  struct Case {
    const char* name;
    std::size_t budget;
    bool release;  // descriptors given up between days
  };
  // Both ways of handling descriptors must give the same order and the same files.
  const Case cases[] = {{"descriptors kept", 256, false}, {"one file at a time", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // The case before has replaced these files, so the old content is put back.
    for (const char* name : kFinalNames) WriteFileBytes(dir_.file(name), "earlier");
    {
      Run run;
      Make(run, "", c.budget, c.release);
      ASSERT_EQ(commit_->Run(Hooks(-1)), FileCommit::Result::kDone) << commit_->Error();
      EXPECT_TRUE(run.report.Committed());
    }
    // The CSV files are real ones and log nothing: their renames fall between "renamed 0" and
    // "renamed 1", and between "renamed 2" and "renamed 3". The report's follows "renamed 5",
    // making six files in all.
    const Log expected = {
        "prepare gps_A1.gpx", "prepare gps_A2.gpx", "prepare tracks.gpx", "report",
        "renamed 0",          "renamed 1",          "rename gps_A1.gpx",  "renamed 2",
        "renamed 3",          "rename gps_A2.gpx",  "renamed 4",          "rename tracks.gpx",
        "renamed 5"};
    EXPECT_EQ(log_, expected);
    EXPECT_EQ(ReadFileBytes(dir_.file("gps_A1.csv")),
              std::string(kTrackHeader) + "\r\n1,A1,2000-00-00 00:00:00,0,0,0,0,0,0\r\n");
    EXPECT_EQ(ReadFileBytes(dir_.file("gps_A2.gpx")), "new map");
    EXPECT_EQ(ReadFileBytes(dir_.file("tracks.gpx")), "new combined");
    EXPECT_EQ(ReadFileBytes(dir_.file("run.json")), "the report");
    // Nothing of the run but its mark is left: no note, no temporary file.
    std::vector<std::string> names(std::begin(kFinalNames), std::end(kFinalNames));
    // The fixture still holds the mark, so its file belongs in the listing.
    names.push_back(".tarnwick-" + mark_->Tag() + ".run");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(FilesIn(dir_.path()), names);
  }
}

TEST_F(FileCommitTest, AFailureOrAStopBeforeTheFirstRenameLeavesEveryEarlierFile) {
  struct Case {
    const char* name;
    const char* failing;  // the file whose preparing fails
    int stopAt;           // the rename count at which a stop is asked; -1: none
    FileCommit::Result result;
    const char* error;
  };
  // When gps_A2.gpx fails, the map of A1 is already prepared, and when tracks.gpx fails both maps
  // are, so temporary files exist that must not remain.
  const Case cases[] = {
      {"a device's output", "gps_A2.gpx", -1, FileCommit::Result::kFailed,
       "cannot write an output of device A2: "},
      {"a run-wide set", "tracks.gpx", -1, FileCommit::Result::kFailed, "cannot write "},
      {"a stop once every file is prepared", "", 0, FileCommit::Result::kStopped, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // A stop asked for in one case would otherwise carry over into the next.
    stop_ = false;
    {
      Run run;
      Make(run, c.failing, 256, false);
      EXPECT_EQ(commit_->Run(Hooks(c.stopAt)), c.result);
      // rfind from position 0 tests for a prefix; the empty text of the stop case fits any error.
      EXPECT_EQ(commit_->Error().rfind(c.error, 0), 0u) << commit_->Error();
      if (*c.failing != '\0') {
        EXPECT_NE(commit_->Error().find(dir_.file(c.failing) + ": disk full"), std::string::npos)
            << commit_->Error();
      }
    }
    // Looked at once the Run is gone, so whatever its writers clean up when destroyed is done by
    // then. The old content is not renewed between cases, so a file replaced in any of them would
    // show.
    for (const char* name : kFinalNames) EXPECT_EQ(ReadFileBytes(dir_.file(name)), "earlier");
    // The space matters: the hook's "renamed 0" is allowed, a "rename " entry is not.
    for (const std::string& entry : log_) EXPECT_EQ(entry.rfind("rename ", 0), std::string::npos);
    std::vector<std::string> names(std::begin(kFinalNames), std::end(kFinalNames));
    names.push_back(".tarnwick-" + mark_->Tag() + ".run");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(FilesIn(dir_.path()), names);
  }
}

// From the first rename on, a stop is too late: the run puts every file in
// place.
TEST_F(FileCommitTest, AStopAfterTheFirstRenameIsTooLate) {
  {
    Run run;
    Make(run, "", 256, false);
    // The stop comes when only gps_A1.csv is in place, with five files still to go.
    EXPECT_EQ(commit_->Run(Hooks(1)), FileCommit::Result::kDone);
  }
  // Proves that the stop was really asked for, without which a finished run would show nothing.
  EXPECT_TRUE(stop_);
  EXPECT_EQ(ReadFileBytes(dir_.file("gps_A2.gpx")), "new map");
  EXPECT_EQ(ReadFileBytes(dir_.file("tracks.gpx")), "new combined");
  EXPECT_EQ(ReadFileBytes(dir_.file("run.json")), "the report");
}

}  // namespace
