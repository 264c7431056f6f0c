// The export run when a day file changes while it is read (another program
// copies a day over it or cuts it short, ignoring the database's locks), and
// when a day holds more lines than a day may keep in memory. The changes are
// made from inside the run, at a chosen row, so they land mid-read every time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/sqlitemanager.h"
#include "export/exportrun.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"
#include "xlib/platform.h"

namespace {

SYSTEMTIME Date(const CivilDate& d) {
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(d.year);
  st.wMonth = static_cast<std::uint16_t>(d.month);
  st.wDay = static_cast<std::uint16_t>(d.day);
  return st;
}

constexpr CivilDate kDay1{2020, 2, 24};
constexpr CivilDate kDay2{2020, 2, 25};
constexpr CivilDate kDay3{2020, 2, 26};

// `count` fixes of device A1, one every 40 s from midnight, each told apart
// by its parking time (from `tag` up): 2,000 rows fill about 40 pages.
void WriteDay(const std::string& path, const CivilDate& date, int count, int tag) {
  std::string error;
  auto file = DayFile::Create(path, {}, &error);
  ASSERT_TRUE(file) << error;
  for (int i = 0; i < count; ++i) {
    GpsFix fix;
    fix.year = date.year;
    fix.month = date.month;
    fix.day = date.day;
    fix.hour = i * 40 / 3600;
    fix.minute = i * 40 / 60 % 60;
    fix.second = i * 40 % 60;
    fix.lat = 22.5;
    fix.lng = 114.0;
    fix.parkingSeconds = tag + i;
    const std::string blob = EncodeGpsFix(fix);
    ASSERT_TRUE(file->AddRow("A1", FormatGpsTime(date, fix.hour, fix.minute, fix.second), &blob));
  }
  ASSERT_TRUE(file->Finish(&error)) << error;
}

struct RunResult {
  ExportSummary summary;
  std::vector<std::string> lines;  // without their stamps
  std::string csv;
};

// What a test sets on the handler before the run, knowing the run's export
// folder.
using Prepare = std::function<void(CTraceValidQueryHandler&, const TempDir& out)>;

// One export of kDay1 to kDay3 from `store`, with `setUp` applied to the
// handler first.
RunResult Export(const TempDir& store, int threads, const Prepare& setUp = nullptr) {
  TempDir out;
  CSQLiteManager manager;
  manager.SetDBPath(store.folder());
  RunResult result;
  CTraceValidQueryHandler handler(
      manager, [&](const ProgressLine& line) { result.lines.push_back(line.text.substr(21)); });
  handler.SetWorkerThreads(threads);
  if (setUp) setUp(handler, out);
  result.summary = handler.DoTraceValidQueryCmd(out.folder(), "A1", Date(kDay1), Date(kDay3));
  result.csv = ReadFileBytes(out.file("gps_A1.csv"));
  return result;
}

class ChangingDayTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    WriteDay(store_.file(DayFileName(kDay1)), kDay1, 3, 100);
    WriteDay(store_.file(DayFileName(kDay2)), kDay2, 2000, 10000);
    WriteDay(store_.file(DayFileName(kDay3)), kDay3, 2000, 50000);
    // Kept aside before any export switches the journal mode.
    day3Bytes_ = ReadFileBytes(store_.file(DayFileName(kDay3)));
  }
  std::string Day2() const { return store_.file(DayFileName(kDay2)); }

  // Runs `change` once, from inside the run, after the 100th row of the
  // first read of day 2.
  Prepare ChangeDay2MidRead(std::function<void()> change) {
    return [this, change](CTraceValidQueryHandler& handler, const TempDir&) {
      handler.SetRowObserver([this, change](const std::string& file, std::uint64_t row) {
        if (file == Day2() && row == 100 && !changed_.exchange(true)) change();
      });
    };
  }

  TempDir store_;
  std::string day3Bytes_;
  std::atomic<bool> changed_{false};
};

TEST_P(ChangingDayTest, ADayCutShortWhileItIsReadFailsWithTheReasonAndTheRunGoesOn) {
  // Day 2's file keeps its first two pages: the rest are gone from under
  // the read.
  const RunResult r =
      Export(store_, GetParam(),
             ChangeDay2MidRead([this] { ASSERT_EQ(truncate(Day2().c_str(), 8192), 0); }));
  ASSERT_TRUE(changed_);

  ASSERT_EQ(r.lines.size(), 7u);
  EXPECT_EQ(r.lines[3].rfind("Export 2020-02-25 gps failed, ", 0), 0u) << r.lines[3];
  EXPECT_GT(r.lines[3].size(), std::string("Export 2020-02-25 gps failed, ").size());
  EXPECT_EQ(r.lines[5], "Export 2020-02-26 gps success");
  EXPECT_EQ(r.lines[6], "Export Finished!");
  EXPECT_EQ(r.summary.daysFailed, 1);
  // Nothing of the read that was cut short: days 1 and 3 alone.
  TempDir reference;
  WriteDay(reference.file(DayFileName(kDay1)), kDay1, 3, 100);
  WriteFileBytes(reference.file(DayFileName(kDay3)), day3Bytes_);
  EXPECT_TRUE(r.csv == Export(reference, 0).csv);
}

TEST_P(ChangingDayTest, ADayCopiedOverWhileItIsReadIsReadAgainWhole) {
  // Day 3's file copied over day 2's in place, as cp does.
  const RunResult r =
      Export(store_, GetParam(), ChangeDay2MidRead([this] { WriteFileBytes(Day2(), day3Bytes_); }));
  ASSERT_TRUE(changed_);
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "Start export 2020-02-24 gps", "Export 2020-02-24 gps success",
                         "Start export 2020-02-25 gps", "Export 2020-02-25 gps success",
                         "Start export 2020-02-26 gps", "Export 2020-02-26 gps success",
                         "Export Finished!"}));
  // Day 2 gives the copied day's rows, all of them and nothing of its own.
  TempDir reference;
  WriteDay(reference.file(DayFileName(kDay1)), kDay1, 3, 100);
  WriteFileBytes(reference.file(DayFileName(kDay2)), day3Bytes_);
  WriteFileBytes(reference.file(DayFileName(kDay3)), day3Bytes_);
  const RunResult expected = Export(reference, 0);
  EXPECT_EQ(r.summary.records, 3 + 2000 + 2000);
  EXPECT_TRUE(r.csv == expected.csv);
}

// A day with more lines than a day may hold is written while it is read,
// not held whole; the file is the same.
TEST_P(ChangingDayTest, ADayLargerThanItsMemoryIsWrittenAsItIsRead) {
  std::uintmax_t pendingMidDay = 0;
  std::string pending;
  const RunResult r =
      Export(store_, GetParam(), [&](CTraceValidQueryHandler& handler, const TempDir& out) {
        // About 900 of day 2's 2,000 lines.
        handler.SetDayMemoryLimit(64 * 1024);
        handler.SetRowObserver([&](const std::string& file, std::uint64_t row) {
          if (file == Day2() && row == 1900) {
            // The new file, written beside the track file until the run ends
            // (beside the run's mark).
            for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
              if (entry.path().extension() != ".tmp") continue;
              pending = entry.path().string();
              pendingMidDay = entry.file_size();
            }
          }
        });
      });
  // Before day 2 was read to its end, a good part of it was in the file.
  EXPECT_GT(pendingMidDay, 32u * 1024) << pending;
  EXPECT_EQ(r.summary.records, 3 + 2000 + 2000);
  EXPECT_EQ(r.summary.daysExported, 3);
  EXPECT_TRUE(r.csv == Export(store_, 0).csv);
}

INSTANTIATE_TEST_SUITE_P(Threads, ChangingDayTest, testing::Values(0, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("CallingThread")
                                                  : std::to_string(info.param) + "Readers";
                         });

}  // namespace
