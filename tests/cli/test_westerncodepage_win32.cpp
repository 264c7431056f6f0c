// tarnwick-cli on Windows in the Western ANSI code page (1252, CTest runs
// this file with LC_ALL=de_DE.UTF-8): a device number the code page cannot
// spell is found and names its file, and device numbers that differ only in
// the case of a letter beyond A-Z, which the code page does hold, are one
// file name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"
#include "xlib/platform.h"

extern "C" __declspec(dllimport) unsigned __stdcall GetACP();

namespace {

const std::string kHeader = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";
const std::string kExampleTail = ",2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300\r\n";

std::string Narrow(const std::wstring& wide) { return xplat::WideToMultiByte(wide); }

void MakeDay(const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string error;
  auto file = DayFile::Create(path, {}, &error);
  ASSERT_TRUE(file) << error;
  const std::string blob = WorkedExampleBlob();
  for (const auto& [dev, time] : rows) ASSERT_TRUE(file->AddRow(dev, time, &blob));
  ASSERT_TRUE(file->Finish(&error)) << error;
}

class WesternCodePageTest : public testing::Test {
 protected:
  void SetUp() override {
    if (GetACP() != 1252) {
      GTEST_SKIP() << "needs ANSI code page 1252 (CTest runs it with LC_ALL=de_DE.UTF-8); this "
                      "process has "
                   << GetACP();
    }
  }
  std::string Folder(const std::string& name) {
    const std::string path = tmp_.file(name);
    EXPECT_TRUE(xplat::MakeDirectory(path));
    return path;
  }

  std::string cli_ = BuiltProgram("cli/tarnwick-cli");
  TempDir tmp_;
};

// The store's UTF-8 device number on the command line, though the code page
// holds none of its characters: still found, and the file named with them.
TEST_F(WesternCodePageTest, ADeviceNumberBeyondTheCodePageIsFoundAndNamesItsFile) {
  const std::wstring vehicle = L"\u8F66\u8F8601";  // 车辆01
  const std::wstring other = L"\u5361\u8F6602";    // 卡车02: as long, named apart
  const std::string store = Folder("store");
  const std::string out = Folder("out");
  MakeDay(store + "\\2020-02-25.dat",
          {{Narrow(vehicle), "2020-02-25 07:15:32"}, {Narrow(other), "2020-02-25 08:00:00"}});

  const ProcessResult r = RunProgram(
      cli_, {"--db-path", store, "--export-path", out, "--devidno", Narrow(vehicle), "--devidno",
             Narrow(other), "--start", "2020-02-25", "--end", "2020-02-25"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(FilesIn(out), (std::vector<std::string>{"gps_" + Narrow(other) + ".csv",
                                                    "gps_" + Narrow(vehicle) + ".csv"}));
  EXPECT_EQ(ReadFileBytes(out + "\\gps_" + Narrow(vehicle) + ".csv"),
            kHeader + "1," + Narrow(vehicle) + kExampleTail);
  EXPECT_NE(r.err.find("2 devices, 2 records"), std::string::npos) << r.err;
}

TEST_F(WesternCodePageTest, DeviceNumbersThatDifferOnlyInCaseAreRefusedBeforeAnythingIsWritten) {
  const std::string store = Folder("store");
  const std::string out = Folder("out");
  MakeDay(store + "\\2020-02-25.dat", {{"A1", "2020-02-25 07:15:32"}});
  struct Case {
    const char* name;
    std::wstring first;
    std::wstring second;
  };
  const Case cases[] = {
      {"A-Z", L"A1", L"a1"},
      {"a Latin-1 letter", L"\u00C41", L"\u00E41"},   // Ä1 ä1
      {"a Cyrillic letter", L"\u04141", L"\u04341"},  // Д1 д1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = RunProgram(
        cli_, {"--db-path", store, "--export-path", out, "--devidno", Narrow(c.first), "--devidno",
               Narrow(c.second), "--start", "2020-02-25", "--end", "2020-02-25"});
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("would both write"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(FilesIn(out), std::vector<std::string>{});
  }
}

}  // namespace
