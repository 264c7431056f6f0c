// Runs and listings over different database folders at the same time, on
// one manager: each reads the folder of its own request, whatever the
// others read and whatever folder the dialog hands the manager meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlitemanager.h"
#include "export/exportengine.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

namespace {

SYSTEMTIME Date(int year, int month, int day) {
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(year);
  st.wMonth = static_cast<std::uint16_t>(month);
  st.wDay = static_cast<std::uint16_t>(day);
  return st;
}

// Days 2020-03-01 to 03-03, each with `fixes` fixes of `device` an hour
// apart from midnight. Every store names its days the same.
void MakeStore(const TempDir& store, const std::string& device, int fixes) {
  for (int day = 1; day <= 3; ++day) {
    std::string error;
    auto file = DayFile::Create(store.file(DayFileName({2020, 3, day})), {}, &error);
    ASSERT_TRUE(file) << error;
    for (int hour = 0; hour < fixes; ++hour) {
      GpsFix fix;
      fix.year = 2020, fix.month = 3, fix.day = day, fix.hour = hour;
      fix.lat = 22.5, fix.lng = 114.0;
      const std::string blob = EncodeGpsFix(fix);
      ASSERT_TRUE(file->AddRow(device, FormatGpsTime({2020, 3, day}, hour, 0, 0), &blob));
    }
    ASSERT_TRUE(file->Finish(&error)) << error;
  }
}

class RunFoldersTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeStore(first_, "F1", 5));
    ASSERT_NO_FATAL_FAILURE(MakeStore(second_, "S2", 7));
    ASSERT_NO_FATAL_FAILURE(MakeStore(decoy_, "D9", 1));
  }

  ExportRequest Request(const TempDir& store, const TempDir& out) const {
    ExportRequest request;
    request.dbFolder = store.folder();
    request.exportFolder = out.folder();
    request.allDevices = true;
    request.start = Date(2020, 3, 1);
    request.end = Date(2020, 3, 3);
    request.readerThreads = 2;
    return request;
  }

  TempDir first_, second_, decoy_, out_;
  CSQLiteManager manager_;
};

TEST_F(RunFoldersTest, ListingsAtOnceEachListTheirOwnFolder) {
  struct Seen {
    std::string devices;  // "device records first last;" per device
    bool failed = false;
  };
  const auto listRepeatedly = [&](const TempDir& store, std::vector<Seen>* seen) {
    for (int i = 0; i < 15; ++i) {
      const DeviceListingResult result = ListDevices(manager_, Request(store, out_));
      Seen& one = seen->emplace_back();
      one.failed = !result.error.empty() || !result.failedDays.empty() || result.cancelled;
      for (const DeviceListing& device : result.devices) {
        one.devices += device.devIdno + " " + std::to_string(device.records) + " " + device.first +
                       " " + device.last + ";";
      }
    }
  };
  std::vector<Seen> first, second;
  {
    std::jthread a(listRepeatedly, std::cref(first_), &first);
    std::jthread b(listRepeatedly, std::cref(second_), &second);
    // What the dialog does on Export, while both read.
    for (int i = 0; i < 200; ++i) manager_.SetDBPath(i % 2 ? decoy_.folder() : out_.folder());
  }
  ASSERT_EQ(first.size(), 15u);
  ASSERT_EQ(second.size(), 15u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(first[i].failed);
    EXPECT_FALSE(second[i].failed);
    EXPECT_EQ(first[i].devices, "F1 15 2020-03-01 00:00:00 2020-03-03 04:00:00;");
    EXPECT_EQ(second[i].devices, "S2 21 2020-03-01 00:00:00 2020-03-03 06:00:00;");
  }
}

TEST_F(RunFoldersTest, AnExportBesideAListingReadsItsOwnFolder) {
  manager_.SetDBPath(decoy_.folder());
  TempDir out;
  ExportReport report;
  DeviceListingResult listing;
  {
    std::jthread run([&] { report = RunExport(manager_, Request(first_, out), {}); });
    std::jthread list([&] { listing = ListDevices(manager_, Request(second_, out_)); });
  }
  EXPECT_EQ(report.outcome, ExportOutcome::kDone) << report.error;
  EXPECT_EQ(FilesIn(out.path()), (std::vector<std::string>{"gps_F1.csv"}));
  const std::string csv = ReadFileBytes(out.file("gps_F1.csv"));
  // A header and five lines a day.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 3 * 5);
  ASSERT_EQ(listing.devices.size(), 1u);
  EXPECT_EQ(listing.devices[0].devIdno, "S2");
  EXPECT_EQ(listing.devices[0].records, 21);
  // The manager's folder stays what was handed to it.
  EXPECT_EQ(manager_.GetDBPath(), decoy_.folder());
}

TEST_F(RunFoldersTest, ARequestWithoutAFolderReadsTheManagersAsSetAtItsStart) {
  ExportRequest request = Request(second_, out_);
  request.dbFolder.clear();
  manager_.SetDBPath(first_.folder());
  const DeviceListingResult result = ListDevices(manager_, request);
  ASSERT_EQ(result.devices.size(), 1u);
  EXPECT_EQ(result.devices[0].devIdno, "F1");
}

}  // namespace
