// The dialog's count of days done, from the run's progress lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/exportjob.h"

namespace {

SYSTEMTIME Day(int y, int m, int d) {
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(y);
  st.wMonth = static_cast<std::uint16_t>(m);
  st.wDay = static_cast<std::uint16_t>(d);
  return st;
}

const std::string kStamp = "2024-05-01 10:00:00 ";

}  // namespace

TEST(ExportProgressTest, DaysInTheRange) {
  struct Case {
    SYSTEMTIME start, end;
    int days;
  } const cases[] = {
      {Day(2020, 2, 25), Day(2020, 2, 25), 1},
      {Day(2020, 2, 24), Day(2020, 3, 1), 7},  // across a leap day
      {Day(2019, 12, 31), Day(2020, 1, 1), 2},
      {Day(2020, 1, 1), Day(2020, 12, 31), 366},
      {Day(2020, 2, 25), Day(2020, 2, 24), 0},
      {Day(2021, 1, 1), Day(2020, 1, 1), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExportProgress(c.start, c.end).DaysTotal(), c.days)
        << c.start.wYear << "-" << c.start.wMonth << "-" << c.start.wDay;
  }
}

// A day is done with its result line, whatever the result; nothing else
// moves the count, and it never goes back or past the range.
TEST(ExportProgressTest, ResultLinesMoveTheCount) {
  ExportProgress progress(Day(2020, 2, 24), Day(2020, 2, 26));
  struct Step {
    std::string line;
    bool moves;
    int done;
  } const steps[] = {
      {kStamp + " Start export 2020-02-24 gps", false, 0},
      {kStamp + " Export 2020-02-24 gps success", true, 1},
      {kStamp + " Export 2020-02-23 gps success", false, 1},  // before the range
      {kStamp + " Export 2020-02-24 gps success", false, 1},  // again
      {kStamp + " Export 2020-02-25 gps failed, not found this date gps", true, 2},
      {kStamp + " Export 2020-02-24 gps success", false, 2},  // backwards
      {kStamp + " Export 2020-02-26 gps failed, database disk image is malformed", true, 3},
      {kStamp + " Export 2020-02-27 gps success", false, 3},  // past the range
      {kStamp + " Export Finished!", false, 3},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(progress.Take(step.line), step.moves) << step.line;
    EXPECT_EQ(progress.DaysDone(), step.done) << step.line;
  }
}

TEST(ExportProgressTest, ResultLineShapes) {
  struct Case {
    std::string line;
    bool isResult;
  } const cases[] = {
      {kStamp + " Export 2020-02-25 gps success", true},
      {kStamp + " Export 2020-02-25 gps failed, x", true},
      {kStamp + " Start export 2020-02-25 gps", false},
      {kStamp + " Export Finished!", false},
      {kStamp + " Export failed, cannot create track file /x/gps_A1.csv", false},
      {kStamp + " Export 2020-02-30 gps success", false},  // no such day
      {kStamp + " Export 2020-02-25 gpx success", false},
      {"Export 2020-02-25 gps success", false},                      // no stamp
      {"2024-05-01 10:00:00 Export 2020-02-25 gps success", false},  // one blank
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ResultLineDay(c.line).has_value(), c.isResult) << c.line;
  EXPECT_EQ(*ResultLineDay(kStamp + " Export 1970-01-02 gps success"), 1);
}

// DevIDNO as the run reads it: one device exactly as typed unless a comma
// makes it a list.
TEST(DevicesOfTextTest, OneDeviceOrAList) {
  struct Case {
    std::string text;
    std::vector<std::string> devices;
  } const cases[] = {
      {"A1", {"A1"}},
      {"", {""}},          // an empty DevIDNO is exported as it always was
      {" A1 ", {" A1 "}},  // one device keeps its blanks: they are part of the number
      {"A1,A2", {"A1", "A2"}},
      {"A1, A2", {"A1", "A2"}},
      {" B7 ,\tA1,", {"B7", "A1"}},  // order kept, parts trimmed, empty parts dropped
      {"A1,A2,A1", {"A1", "A2"}},    // repeats once
      {",", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(DevicesOfText(c.text), c.devices) << c.text;
  EXPECT_EQ(TextOfDevices({"A1"}), "A1");
  EXPECT_EQ(TextOfDevices({"B7", "A1"}), "B7, A1");
  EXPECT_EQ(DevicesOfText(TextOfDevices({"B7", "A1", "C 3"})),
            (std::vector<std::string>{"B7", "A1", "C 3"}));
}

TEST(MakeExportRequestTest, CarriesTheDialogsFields) {
  ExportJob job;
  job.exportFolder = "/out/";
  job.devIdno = "A2, A1";
  job.start = Day(2020, 2, 24);
  job.end = Day(2020, 2, 26);
  const ExportRequest request = MakeExportRequest(job);
  EXPECT_EQ(request.exportFolder, "/out/");
  EXPECT_EQ(request.devices, (std::vector<std::string>{"A2", "A1"}));
  EXPECT_FALSE(request.allDevices);
  EXPECT_EQ(request.start.wDay, 24);
  EXPECT_EQ(request.end.wDay, 26);
}

TEST(SummaryOfReportTest, CountsAndTheChecksThatFoundSomething) {
  ExportReport report;
  report.records = 1234;
  report.daysExported = 5;
  report.daysMissing = 2;
  report.daysFailed = 1;
  report.devices.resize(2);
  EXPECT_EQ(SummaryOfReport(report),
            "1234 records in 2 files; days: 5 exported, 2 missing, 1 failed");
  // Checks add up over the devices; those that found nothing are not named.
  report.devices[0].checks.gaps = 2;
  report.devices[1].checks.gaps = 1;
  report.devices[1].checks.speedJumps = 4;
  EXPECT_EQ(SummaryOfReport(report),
            "1234 records in 2 files; days: 5 exported, 2 missing, 1 failed; 3 gaps; "
            "4 speed jumps");
  report.devices.resize(1);
  report.devices[0].checks = {};
  report.outcome = ExportOutcome::kWriteFailed;
  EXPECT_EQ(SummaryOfReport(report),
            "1234 records in 1 file; days: 5 exported, 2 missing, 1 failed; files not written");
}
