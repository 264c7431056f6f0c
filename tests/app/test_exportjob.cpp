// The dialog's side of a run without Qt: DevIDNO's devices and the days of
// a range.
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

}  // namespace

TEST(DaysInRangeTest, BothEndsCountAndABackwardsRangeHasNone) {
  struct Case {
    SYSTEMTIME start, end;
    int days;
  } const cases[] = {
      {Day(2020, 2, 25), Day(2020, 2, 25), 1},
      {Day(2020, 2, 24), Day(2020, 3, 1), 7},  // across a leap day
      {Day(2019, 12, 31), Day(2020, 1, 1), 2},
      {Day(2020, 1, 1), Day(2020, 12, 31), 366},
      {Day(2100, 2, 28), Day(2100, 3, 1), 2},  // no leap day in 2100
      {Day(1970, 1, 1), Day(9999, 12, 31), 2932897},
      {Day(2020, 2, 25), Day(2020, 2, 24), 0},
      {Day(2021, 1, 1), Day(2020, 1, 1), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DaysInRange(c.start, c.end), c.days)
        << c.start.wYear << "-" << c.start.wMonth << "-" << c.start.wDay;
  }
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
  job.dbFolder = "/store/";
  job.exportFolder = "/out/";
  job.devIdno = "A2, A1";
  job.start = Day(2020, 2, 24);
  job.end = Day(2020, 2, 26);
  const ExportRequest request = MakeExportRequest(job);
  // The run reads its own folder, not the manager's.
  EXPECT_EQ(request.dbFolder, "/store/");
  EXPECT_EQ(request.exportFolder, "/out/");
  EXPECT_EQ(request.devices, (std::vector<std::string>{"A2", "A1"}));
  EXPECT_FALSE(request.allDevices);
  EXPECT_EQ(request.start.wDay, 24);
  EXPECT_EQ(request.end.wDay, 26);
}
