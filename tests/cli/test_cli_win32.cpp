// tarnwick-cli on Windows: folders and device numbers beyond ASCII in code
// page 936 (the Western code page has test_westerncodepage_win32.cpp),
// folder paths written with forward slashes or without a trailing backslash,
// and a track file whose line ends stay CR LF.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"
#include "xlib/platform.h"
#include "xlib/xstring.h"

extern "C" __declspec(dllimport) unsigned __stdcall GetACP();

namespace {

namespace fs = std::filesystem;

const std::string kHeader = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";
const std::string kExampleTail = ",2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300\r\n";

// Narrow text (UTF-8) of a wide literal.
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

class CliWin32Test : public testing::Test {
 protected:
  void SetUp() override {
    if (GetACP() != 936) {
      GTEST_SKIP() << "needs ANSI code page 936 (CTest runs it with LC_ALL=zh_CN.UTF-8); this "
                      "process has "
                   << GetACP();
    }
  }
  // A folder below the temporary one, made through the wide name.
  std::string Folder(const std::wstring& name) {
    const std::string path = tmp_.path() + "\\" + Narrow(name);
    EXPECT_TRUE(fs::create_directory(fs::path(WideTmp() + L"\\" + name)));
    return path;
  }
  std::wstring WideTmp() const { return NarrowToWide(tmp_.path()); }

  std::string cli_ = BuiltProgram("cli/tarnwick-cli");
  TempDir tmp_;
};

TEST_F(CliWin32Test, NonAsciiFoldersForStoreExportAndLog) {
  const std::string store = Folder(L"\u8F66\u961F\u6570\u636E");  // 车队数据
  const std::string out = Folder(L"\u5BFC\u51FA");                // 导出
  const std::string logs = Folder(L"\u65E5\u5FD7");               // 日志
  MakeDay(store + "\\2020-02-25.dat", {{"A1", "2020-02-25 07:15:32"}});

  const ProcessResult r =
      RunProgram(cli_, {"--db-path", store, "--export-path", out, "--devidno", "A1", "--start",
                        "2020-02-24", "--end", "2020-02-25", "--log-dir", logs});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const fs::path track = fs::path(WideTmp()) / L"\u5BFC\u51FA" / L"gps_A1.csv";
  ASSERT_TRUE(fs::is_regular_file(track)) << r.out << r.err;
  EXPECT_EQ(ReadFileBytes(out + "\\gps_A1.csv"), kHeader + "1,A1" + kExampleTail);

  // The log went into the non-ASCII folder, through the wide file calls.
  std::string logText;
  for (const auto& entry :
       fs::recursive_directory_iterator(fs::path(WideTmp()) / L"\u65E5\u5FD7")) {
    if (entry.is_regular_file()) logText += ReadFileBytes(Narrow(entry.path().wstring()));
  }
  EXPECT_NE(logText.find("CSQLiteManager::GetSQLDb Open 2020-02-25.dat\r\n"), std::string::npos)
      << logText;
}

TEST_F(CliWin32Test, NonAsciiDeviceNumberFindsItsRowsAndNamesTheFile) {
  const std::wstring plate =
      L"\u4EAC"
      L"A12345";  // 京A12345
  const std::string store = Folder(L"store");
  const std::string out = Folder(L"out");
  // The device number is matched byte for byte with the rows' UTF-8, which
  // is how SQLite keeps text.
  MakeDay(store + "\\2020-02-25.dat",
          {{Narrow(plate), "2020-02-25 07:15:32"}, {"A1", "2020-02-25 08:00:00"}});

  const ProcessResult r =
      RunProgram(cli_, {"--db-path", store, "--export-path", out, "--devidno", Narrow(plate),
                        "--start", "2020-02-25", "--end", "2020-02-25"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The file is named with the wide characters; its devIDNO field is the
  // UTF-8 the store holds.
  const fs::path track = fs::path(WideTmp()) / L"out" / (L"gps_" + plate + L".csv");
  ASSERT_TRUE(fs::is_regular_file(track));
  EXPECT_EQ(ReadFileBytes(Narrow(track.wstring())), kHeader + "1," + Narrow(plate) + kExampleTail);
}

TEST_F(CliWin32Test, FolderPathsWithForwardSlashesOrNoTrailingBackslash) {
  const std::string store = Folder(L"store");
  MakeDay(store + "\\2020-02-25.dat", {{"A1", "2020-02-25 07:15:32"}});
  std::string slashed = store;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  struct Case {
    const char* name;
    std::string dbPath;
    std::string exportPath;
  };
  const Case cases[] = {
      {"backslashes, no trailing one", store, Folder(L"out1")},
      {"trailing backslash", store + "\\", Folder(L"out2") + "\\"},
      {"forward slashes", slashed, Folder(L"out3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r =
        RunProgram(cli_, {"--db-path", c.dbPath, "--export-path", c.exportPath, "--devidno", "A1",
                          "--start", "2020-02-25", "--end", "2020-02-25"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Export 2020-02-25 gps success\r\n"), std::string::npos) << r.out;
    std::string folder = c.exportPath;
    if (folder.back() != '\\') folder += '\\';
    EXPECT_EQ(ReadFileBytes(folder + "gps_A1.csv"), kHeader + "1,A1" + kExampleTail);
  }
}

TEST_F(CliWin32Test, RelativeFoldersAreTakenFromTheCurrentFolder) {
  const std::string store = Folder(L"store");
  Folder(L"out");
  MakeDay(store + "\\2020-02-24.dat", {{"A1", "2020-02-24 10:00:00"}});
  // The child starts in this process's current folder.
  const fs::path before = fs::current_path();
  fs::current_path(fs::path(WideTmp()));
  const ProcessResult r = RunProgram(
      cli_, {"--db-path", "store", "--export-path", ".\\out", "--log-dir", "logs", "--devidno",
             "A1", "--start", "2020-02-24", "--end", "2020-02-24", "--report", "run.json"});
  fs::current_path(before);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Export 2020-02-24 gps success\r\n"), std::string::npos) << r.out;
  EXPECT_NE(ReadFileBytes(tmp_.path() + "\\out\\gps_A1.csv").find(",A1,"), std::string::npos);
  // Reported by its full name, in a report written to the current folder,
  // and the log is in the current folder, not beside the program.
  std::string escapedFolder;  // as JSON writes it
  for (char c : tmp_.path()) escapedFolder += c == '\\' ? std::string("\\\\") : std::string(1, c);
  const std::string report = ReadFileBytes(tmp_.path() + "\\run.json");
  EXPECT_NE(report.find("\"trackFile\": \"" + escapedFolder + "\\\\"), std::string::npos) << report;
  EXPECT_TRUE(fs::is_directory(fs::path(WideTmp()) / L"logs"));
  EXPECT_FALSE(fs::exists(fs::path(NarrowToWide(cli_)).parent_path() / L"logs"));
}

TEST_F(CliWin32Test, TheDeviceListingKeepsItsOwnLineEnds) {
  const std::string store = Folder(L"store");
  MakeDay(store + "\\2020-02-25.dat",
          {{"A1", "2020-02-25 07:15:32"}, {"B2", "2020-02-25 08:00:00"}});
  const ProcessResult r = RunProgram(
      cli_, {"--db-path", store, "--list-devices", "--start", "2020-02-25", "--end", "2020-02-25"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // CSV lines end in CR LF of their own: text-mode output must not add a CR.
  EXPECT_EQ(r.out,
            "devIDNO,records,first,last\r\n"
            "A1,1,2020-02-25 07:15:32,2020-02-25 07:15:32\r\n"
            "B2,1,2020-02-25 07:15:32,2020-02-25 07:15:32\r\n");  // the fixes' own time
}

}  // namespace
