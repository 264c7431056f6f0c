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
