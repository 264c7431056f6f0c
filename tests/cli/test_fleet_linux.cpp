// tarnwick-cli over many devices: device lists from options and files, all
// devices, the device listing, the run report and its summary line, file
// names two devices would share, and a fleet larger than the descriptor
// limit.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"
#include "xlib/platform.h"

namespace {

namespace fs = std::filesystem;

const std::string kHeader = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class FleetCliTest : public testing::Test {
 protected:
  void SetUp() override {
    // Three days, the middle one missing; devices A1, A2, A3 every 6 hours.
    StoreOptions options;
    options.folder = store_.path();
    options.year = 2020, options.month = 2, options.day = 24;
    options.days = 3, options.devices = 3, options.intervalSeconds = 6 * 3600;
    options.skipDays = {1};
    std::string error;
    ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  }

  ProcessResult Run(std::vector<std::string> args, const std::function<void()>& inChild = nullptr) {
    return RunProgram(cli_, args, inChild);
  }
  std::vector<std::string> Window() const {
    return {"--db-path", store_.path(), "--start", "2020-02-24", "--end", "2020-02-26"};
  }
  std::vector<std::string> ExportArgs(std::vector<std::string> extra) const {
    std::vector<std::string> args = Window();
    args.push_back("--export-path");
    args.push_back(out_.path());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // The file a single-device run writes for dev.
  std::string SingleRun(const std::string& dev) {
    TempDir single;
    std::vector<std::string> args = Window();
    args.insert(args.end(), {"--export-path", single.path(), "--devidno", dev, "--quiet"});
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return ReadFileBytes(single.file("gps_" + dev + ".csv"));
  }

  std::string cli_ = ProgramForAnyUser(BuiltProgram("cli/tarnwick-cli"));
  TempDir store_;
  TempDir out_;
};

TEST_F(FleetCliTest, DevicesFromOptionsAndAFileEachGetTheirSingleRunsFile) {
  // A byte-order mark, CR LF, blank lines, a duplicate, a device without rows.
  WriteFileBytes(out_.file("../devices.txt"),
                 "\xEF\xBB\xBF"
                 "A1\r\n\r\n  \nA3\nA1\nZ9\n");
  const std::string devicesFile = fs::path(out_.path()).parent_path() / "devices.txt";
  const ProcessResult r = Run(ExportArgs({"--devices-file", devicesFile, "--devidno", "A2",
                                          "--devidno", "A3", "--gap-minutes", "1440"}));
  fs::remove(devicesFile);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FilesIn(out_.path()),
            (std::vector<std::string>{"gps_A1.csv", "gps_A2.csv", "gps_A3.csv", "gps_Z9.csv"}));
  for (const char* dev : {"A1", "A2", "A3"}) {
    SCOPED_TRACE(dev);
    EXPECT_EQ(ReadFileBytes(out_.file(std::string("gps_") + dev + ".csv")), SingleRun(dev));
  }
  EXPECT_EQ(ReadFileBytes(out_.file("gps_Z9.csv")), kHeader);

  // Progress as for one device: two lines a day and the last.
  const std::vector<std::string> out = Lines(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_NE(out[3].find("Export 2020-02-25 gps failed, not found this date gps"),
            std::string::npos);
  EXPECT_NE(out[6].find("Export Finished!"), std::string::npos);
  // Standard error ends with the summary: the missing day is a gap of 30
  // hours in each track with rows, the fixes 6 hours apart are none.
  EXPECT_EQ(Lines(r.err).back(),
            "tarnwick-cli: 4 devices, 24 records; days: 2 exported, 1 missing, 0 failed; "
            "checks: 3 gaps (longest 108000 s)");
}

TEST_F(FleetCliTest, AllDevicesExportsOnlyDevicesWithRows) {
  const ProcessResult r = Run(ExportArgs({"--all-devices", "--threads", "2"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FilesIn(out_.path()),
            (std::vector<std::string>{"gps_A1.csv", "gps_A2.csv", "gps_A3.csv"}));
  EXPECT_EQ(ReadFileBytes(out_.file("gps_A2.csv")), SingleRun("A2"));
}

// The files are the same whatever the number of readers: the default on
// the processors the run may use (one, two, or all of the machine's), one
// thread, and counts past what the run starts. The map files too, which
// are written side by side on those processors, a few devices at a time.
TEST(FleetCliThreads, EveryThreadCountWritesTheSameFiles) {
  TempDir store;
  StoreOptions options;
  options.folder = store.path();
  options.year = 2020, options.month = 2, options.day = 20;
  options.days = 12, options.devices = 12, options.intervalSeconds = 3600;
  options.index = true;
  options.latePercent = 5;
  options.resendPercent = 5;
  std::string error;
  ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  const std::string cli = ProgramForAnyUser(BuiltProgram("cli/tarnwick-cli"));
  const auto pinTo = [](int cpus) {
    return [cpus] {
      cpu_set_t all, some;
      CPU_ZERO(&some);
      if (sched_getaffinity(0, sizeof all, &all) != 0) _exit(97);
      for (int cpu = 0, left = cpus; cpu < CPU_SETSIZE && left > 0; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &some);
          --left;
        }
      }
      if (sched_setaffinity(0, sizeof some, &some) != 0) _exit(98);
    };
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> inChild;
  } cases[] = {
      {"--threads 1", {"--threads", "1"}, nullptr}, {"default on one processor", {}, pinTo(1)},
      {"default on two processors", {}, pinTo(2)},  {"default", {}, nullptr},
      {"--threads 3", {"--threads", "3"}, nullptr}, {"--threads 64", {"--threads", "64"}, nullptr},
  };
  const auto runArgs = [&](const std::string& out, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {
        "--db-path",  store.path(), "--export-path",      out,       "--start",
        "2020-02-20", "--end",      "2020-03-02",         "--quiet", "--time-zone",
        "UTC0",       "--format",   "csv,gpx,geojson,kml"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Each device's files from a run of that device alone.
  std::map<std::string, std::string> expected;
  for (int d = 0; d < 12; ++d) {
    TempDir single;
    const ProcessResult r = RunProgram(cli, runArgs(single.path(), {"--devidno", DeviceName(d)}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const std::string& file : FilesIn(single.path())) {
      expected[file] = ReadFileBytes(single.file(file));
    }
  }
  ASSERT_EQ(expected.size(), 4u * 12);
  // A header and 12 days (2020 is a leap year) of 24 fixes.
  const std::string& a1 = expected["gps_A1.csv"];
  EXPECT_EQ(std::count(a1.begin(), a1.end(), '\n'), 1 + 12 * 24);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::vector<std::string> extra = {"--all-devices"};
    extra.insert(extra.end(), c.args.begin(), c.args.end());
    const ProcessResult r = RunProgram(cli, runArgs(out.path(), extra), c.inChild);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> files = FilesIn(out.path());
    ASSERT_EQ(files.size(), expected.size());
    for (const std::string& file : files) {
      EXPECT_EQ(ReadFileBytes(out.file(file)), expected[file]) << file;
    }
  }
}

TEST_F(FleetCliTest, UsageErrors) {
  TempDir empty;
  WriteFileBytes(empty.file("blank.txt"), "\r\n\n  \n");
  // "A1", "A2" as an editor saves "Unicode": UTF-16 with its byte-order mark,
  // and the same without the mark.
  const std::string utf16(
      "\xFF\xFE"
      "A\0"
      "1\0"
      "\r\0\n\0"
      "A\0"
      "2\0",
      14);
  WriteFileBytes(empty.file("utf16.txt"), utf16);
  WriteFileBytes(empty.file("utf16be.txt"), std::string("\xFE\xFF\0A\0"
                                                        "1",
                                                        6));
  WriteFileBytes(empty.file("nul.txt"), std::string("A\0"
                                                    "1\0",
                                                    4));
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool withExport;
    const char* says;
  } cases[] = {
      {"no device", {}, true, "missing option --devidno"},
      {"all devices and a named one", {"--all-devices", "--devidno", "A1"}, true, "--all-devices"},
      {"list devices with an export folder", {"--list-devices"}, true, "--list-devices"},
      {"list devices with a report",
       {"--list-devices", "--report", "r.json"},
       false,
       "--list-devices"},
      {"devices file missing", {"--devices-file", empty.file("none.txt")}, true, "none.txt"},
      {"devices file in UTF-16", {"--devices-file", empty.file("utf16.txt")}, true, "not UTF-8"},
      {"devices file in UTF-16, big-endian",
       {"--devices-file", empty.file("utf16be.txt")},
       true,
       "not UTF-8"},
      {"devices file with NUL bytes", {"--devices-file", empty.file("nul.txt")}, true, "not UTF-8"},
      {"list devices with a map format",
       {"--list-devices", "--format", "gpx"},
       false,
       "leave out --format"},
      {"list devices with a time zone",
       {"--list-devices", "--time-zone", "Mars/Olympus_Mons"},
       false,
       "leave out --time-zone"},
      {"list devices with a precision",
       {"--list-devices", "--precision=full"},
       false,
       "leave out --precision"},
      {"devices file without devices",
       {"--devices-file", empty.file("blank.txt")},
       true,
       "no device numbers"},
      {"gap of no minutes", {"--devidno", "A1", "--gap-minutes", "0"}, true, "--gap-minutes"},
      {"speed not a number",
       {"--devidno", "A1", "--max-speed-kmh", "fast"},
       true,
       "--max-speed-kmh"},
      {"speed zero", {"--devidno", "A1", "--max-speed-kmh", "0"}, true, "--max-speed-kmh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = Run(c.withExport ? ExportArgs(c.extra) : [&] {
      std::vector<std::string> args = Window();
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      return args;
    }());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(FilesIn(out_.path()), std::vector<std::string>{});
  }
}

TEST_F(FleetCliTest, TwoDevicesSharingAFileNameAreRefusedAndNothingIsWritten) {
  WriteFileBytes(out_.file("gps_a_b.csv"), "earlier export\r\n");
  const ProcessResult r =
      Run(ExportArgs({"--devidno", "A1", "--devidno", "a/b", "--devidno", "a_b"}));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tarnwick-cli: devices a/b and a_b would both write " + out_.path() +
                       "/gps_a_b.csv; nothing written\n");
  EXPECT_EQ(FilesIn(out_.path()), std::vector<std::string>{"gps_a_b.csv"});
  EXPECT_EQ(ReadFileBytes(out_.file("gps_a_b.csv")), "earlier export\r\n");
}

// With --all-devices the store chose the device numbers: those whose files
// cannot be made are skipped and named, the rest are exported, and the run
// ends with status 1.
TEST_F(FleetCliTest, AllDevicesSkipsDevicesWhoseFilesCannotBeMade) {
  const std::string longName(300, 'L');
  std::string error;
  auto day = DayFile::Create(store_.file("2020-02-25.dat"), {}, &error);
  ASSERT_TRUE(day) << error;
  const std::string blob = WorkedExampleBlob();
  for (const std::string& dev : {std::string("a/b"), std::string("a_b"), longName}) {
    ASSERT_TRUE(day->AddRow(dev, "2020-02-25 07:15:32", &blob));
  }
  ASSERT_TRUE(day->Finish(&error)) << error;
  TempDir reports;
  const ProcessResult r =
      Run(ExportArgs({"--all-devices", "--quiet", "--report", reports.file("run.json")}));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("Export Finished!"), std::string::npos) << r.out;
  const std::string pair = "devices a/b and a_b would both write " + out_.path() + "/gps_a_b.csv";
  for (const std::string& line :
       {"tarnwick-cli: device a/b skipped: " + pair, "tarnwick-cli: device a_b skipped: " + pair,
        "tarnwick-cli: device " + longName +
            " skipped: its file name is too long for the export folder",
        std::string("tarnwick-cli: 3 devices (3 skipped), 24 records;")}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
  EXPECT_EQ(FilesIn(out_.path()),
            (std::vector<std::string>{"gps_A1.csv", "gps_A2.csv", "gps_A3.csv"}));
  for (const char* dev : {"A1", "A2", "A3"}) {
    EXPECT_EQ(ReadFileBytes(out_.file(std::string("gps_") + dev + ".csv")), SingleRun(dev)) << dev;
  }
  const auto json = nlohmann::ordered_json::parse(ReadFileBytes(reports.file("run.json")));
  EXPECT_EQ(json["ok"], false);
  std::map<std::string, std::string> status;
  for (const auto& device : json["devices"]) {
    status[device["devIDNO"].get<std::string>()] =
        device["status"].get<std::string>() +
        (device.contains("reason") ? ": " + device["reason"].get<std::string>() : "");
  }
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"A1", "exported"},
                        {"A2", "exported"},
                        {"A3", "exported"},
                        {"a/b", "skipped: " + pair},
                        {"a_b", "skipped: " + pair},
                        {longName, "skipped: its file name is too long for the export folder"}}));
}

// A skipped device has no part in the run's analyses either: none of the
// motion files holds a row of it, though a/b was analysed for a while before
// a_b was met and took it out.
TEST_F(FleetCliTest, SkippedDevicesHaveNoRowsInTheMotionFiles) {
  std::string error;
  auto day = DayFile::Create(store_.file("2020-02-25.dat"), {}, &error);
  ASSERT_TRUE(day) << error;
  const std::string blob = WorkedExampleBlob();
  for (const char* dev : {"a/b", "a_b"}) {
    ASSERT_TRUE(day->AddRow(dev, "2020-02-25 07:15:32", &blob));
  }
  ASSERT_TRUE(day->Finish(&error)) << error;
  const ProcessResult r =
      Run(ExportArgs({"--all-devices", "--quiet", "--trips", "--daily", "--speed-limit", "1"}));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  for (const char* file : {"trips.csv", "stops.csv", "daily.csv", "overspeed.csv"}) {
    const std::string text = ReadFileBytes(out_.file(file));
    EXPECT_EQ(text.find("\na/b,"), std::string::npos) << file << "\n" << text;
    EXPECT_EQ(text.find("\na_b,"), std::string::npos) << file << "\n" << text;
  }
  EXPECT_NE(ReadFileBytes(out_.file("daily.csv")).find("\nA1,2020-02-25,"), std::string::npos);
}

// --excel lists in the track file's spreadsheet form: a byte-order mark,
// and a device number a spreadsheet would run as a formula guarded.
// With --all-devices a window may hold no device, so no file would ever
// find a bad export folder: the folder is checked before the run.
TEST_F(FleetCliTest, AllDevicesChecksTheExportFolderFirst) {
  TempDir scratch;
  WriteFileBytes(scratch.file("a-file"), "not a folder");
  const struct {
    const char* name;
    std::string folder;
    const char* reason;
  } cases[] = {
      {"missing", scratch.file("missing"), "No such file or directory"},
      {"a file in its place", scratch.file("a-file"), "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r =
        Run({"--db-path", store_.path(), "--start", "2021-01-01", "--end", "2021-01-01",
             "--export-path", c.folder, "--all-devices", "--quiet"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Export failed, cannot open export folder " + c.folder + "/: " + c.reason),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Export Finished!"), std::string::npos);
  }
}

TEST_F(FleetCliTest, ListDevicesTakesTheExcelForm) {
  std::string error;
  auto day = DayFile::Create(store_.file("2020-02-25.dat"), {}, &error);
  ASSERT_TRUE(day) << error;
  const std::string blob = WorkedExampleBlob();
  ASSERT_TRUE(day->AddRow("=1+1", "2020-02-25 07:15:32", &blob));
  ASSERT_TRUE(day->Finish(&error)) << error;
  std::vector<std::string> args = Window();
  args.insert(args.end(), {"--list-devices", "--excel"});
  const ProcessResult r = Run(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "\xEF\xBB\xBF"
            "devIDNO,records,first,last\r\n"
            "'=1+1,1,2020-02-25 07:15:32,2020-02-25 07:15:32\r\n"
            "A1,8,2020-02-24 00:00:00,2020-02-26 18:00:00\r\n"
            "A2,8,2020-02-24 00:00:00,2020-02-26 18:00:00\r\n"
            "A3,8,2020-02-24 00:00:00,2020-02-26 18:00:00\r\n");
}

TEST_F(FleetCliTest, ListDevicesPrintsOnlyTheCsvAndTellsUnreadableDays) {
  std::vector<std::string> args = Window();
  args.push_back("--list-devices");
  ProcessResult r = Run(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "devIDNO,records,first,last\r\n"
            "A1,8,2020-02-24 00:00:00,2020-02-26 18:00:00\r\n"
            "A2,8,2020-02-24 00:00:00,2020-02-26 18:00:00\r\n"
            "A3,8,2020-02-24 00:00:00,2020-02-26 18:00:00\r\n");

  WriteFileBytes(store_.file("2020-02-25.dat"), std::string(4096, 'x'));
  r = Run(args);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "tarnwick-cli: 2020-02-25.dat cannot be read: file is not a database\n");
  EXPECT_EQ(Lines(r.out).size(), 4u) << "the readable days are still listed";
}

TEST_F(FleetCliTest, TheReportIsWrittenAndItsFailureIsAnErrorOfItsOwn) {
  TempDir reports;
  const std::string report = reports.file("run.json");
  ProcessResult r = Run(ExportArgs({"--all-devices", "--report", report}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto json = nlohmann::ordered_json::parse(ReadFileBytes(report));
  EXPECT_EQ(json["tool"], "tarnwick-cli");
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["dbPath"], store_.path() + "/");
  EXPECT_EQ(json["days"].size(), 3u);
  EXPECT_EQ(json["days"][1]["status"], "missing");
  ASSERT_EQ(json["devices"].size(), 3u);
  EXPECT_EQ(json["devices"][0]["trackFile"], out_.path() + "/gps_A1.csv");
  EXPECT_EQ(json["devices"][0]["records"], 8);

  // A report that cannot be made fails the run before it reads a day: the
  // earlier files stay, nothing of the run is left, and the last line says
  // so as the status does.
  struct BadReport {
    const char* name;
    std::string path;
    const char* reason;
  } badReports[] = {
      {"in a folder that is not there", reports.file("missing/run.json"),
       "No such file or directory"},
      {"a folder", reports.path(), "Is a directory"},
  };
  for (const BadReport& bad : badReports) {
    SCOPED_TRACE(bad.name);
    fs::remove_all(out_.path());
    fs::create_directory(out_.path());
    WriteFileBytes(out_.file("gps_A1.csv"), "earlier A1");
    r = Run(ExportArgs({"--devidno", "A1", "--trips", "--report", bad.path}));
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_FALSE(Lines(r.out).empty());
    const std::string last = Lines(r.out).back();
    EXPECT_NE(last.find("Export failed, cannot write the report "), std::string::npos) << last;
    EXPECT_NE(last.find(bad.reason), std::string::npos) << last;
    EXPECT_EQ(r.out.find("Start export"), std::string::npos) << r.out;
    EXPECT_EQ(FilesIn(out_.path()), std::vector<std::string>{"gps_A1.csv"});
    EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")), "earlier A1");
    EXPECT_EQ(Lines(r.err).back().rfind("tarnwick-cli: 1 device, 0 records", 0), 0u) << r.err;
  }

  // A failed day makes the report's ok false.
  WriteFileBytes(store_.file("2020-02-25.dat"), std::string(4096, 'x'));
  r = Run(ExportArgs({"--devidno", "A1", "--report", report}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(nlohmann::ordered_json::parse(ReadFileBytes(report))["ok"], false);
}

TEST_F(FleetCliTest, AReportNamingAFileTheRunWritesOrReadsIsRefusedBeforeAnythingIsWritten) {
  TempDir side;
  const std::string devicesFile = side.file("devices.txt");
  const std::string storeLink = side.file("store-link");
  fs::create_directory_symlink(store_.path(), storeLink);
  const std::string outAgain =
      out_.path() + "/../" + fs::path(out_.path()).filename().string() + "/";
  struct Case {
    const char* name;
    std::string report;
    std::vector<std::string> extra;
    const char* what;  // empty: the report may be written there
  };
  const Case cases[] = {
      {"a named device's track file",
       out_.file("gps_A1.csv"),
       {"--devidno", "A1"},
       "a file of the export"},
      {"its map file",
       out_.file("gps_A1.gpx"),
       {"--devidno", "A1", "--format", "gpx"},
       "a file of the export"},
      {"the combined file",
       out_.file("tracks.kml"),
       {"--devidno", "A1", "--format", "kml", "--combined"},
       "a file of the export"},
      {"trips.csv", out_.file("trips.csv"), {"--devidno", "A1", "--trips"}, "a file of the export"},
      {"stops.csv", out_.file("stops.csv"), {"--devidno", "A1", "--trips"}, "a file of the export"},
      {"daily.csv", out_.file("daily.csv"), {"--devidno", "A1", "--daily"}, "a file of the export"},
      {"overspeed.csv",
       out_.file("overspeed.csv"),
       {"--devidno", "A1", "--speed-limit", "80"},
       "a file of the export"},
      {"any device's file in a run of all devices",
       out_.file("gps_Q7.csv"),
       {"--all-devices"},
       "a file of the export"},
      {"the export folder spelt another way",
       outAgain + "gps_A2.csv",
       {"--devidno", "A2"},
       "a file of the export"},
      {"a day file", store_.file("2020-02-24.dat"), {"--devidno", "A1"}, "a file of the store"},
      {"a day file's write-ahead log",
       store_.file("2020-02-26.dat-wal"),
       {"--devidno", "A1"},
       "a file of the store"},
      {"a day file through a link to the store",
       storeLink + "/2020-02-26.dat",
       {"--devidno", "A1"},
       "a file of the store"},
      {"the devices file", devicesFile, {"--devices-file", devicesFile}, "the devices file"},
      // Names the run neither writes nor reads stay the user's to choose.
      {"another device's file", out_.file("gps_A2.csv"), {"--devidno", "A1"}, ""},
      {"a motion file of a run that writes none", out_.file("trips.csv"), {"--devidno", "A1"}, ""},
      {"a file beside the day files", store_.file("run.json"), {"--devidno", "A1"}, ""},
  };
  const std::vector<std::string> days = {store_.file("2020-02-24.dat"),
                                         store_.file("2020-02-26.dat")};
  std::vector<std::string> dayBytes;
  for (const std::string& day : days) dayBytes.push_back(ReadFileBytes(day));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_.path());
    fs::create_directory(out_.path());
    WriteFileBytes(out_.file("gps_A1.csv"), "earlier A1");
    WriteFileBytes(devicesFile, "A1\n");
    fs::remove(store_.file("run.json"));
    std::vector<std::string> extra = c.extra;
    extra.insert(extra.end(), {"--report", c.report});
    const ProcessResult r = Run(ExportArgs(extra));
    if (*c.what == '\0') {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(nlohmann::ordered_json::parse(ReadFileBytes(c.report))["ok"], true);
      continue;
    }
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err, "tarnwick-cli: the report " + c.report + " would replace " + c.what +
                         "; nothing written\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(FilesIn(out_.path()), std::vector<std::string>{"gps_A1.csv"});
    EXPECT_EQ(ReadFileBytes(out_.file("gps_A1.csv")), "earlier A1");
    EXPECT_EQ(ReadFileBytes(devicesFile), "A1\n");
    EXPECT_FALSE(fs::exists(store_.file("2020-02-26.dat-wal")));
    for (std::size_t i = 0; i < days.size(); ++i) {
      EXPECT_TRUE(ReadFileBytes(days[i]) == dayBytes[i]) << days[i] << " changed";
    }
  }
}

TEST_F(FleetCliTest, TheReportReplacesALinkAtItsNameAndNeverWritesThroughIt) {
  // In a shared export folder anyone may leave a link where the report goes.
  TempDir side;
  const std::string target = side.file("target.txt");
  const std::string report = out_.file("run.json");
  for (const bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "a link to a file" : "a link to no file");
    fs::remove(report);
    fs::remove(target);
    if (targetExists) WriteFileBytes(target, "someone else's file");
    fs::create_symlink(target, report);
    const ProcessResult r = Run(ExportArgs({"--devidno", "A1", "--report", report}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::is_symlink(report));
    EXPECT_EQ(nlohmann::ordered_json::parse(ReadFileBytes(report))["ok"], true);
    if (targetExists) {
      EXPECT_EQ(ReadFileBytes(target), "someone else's file");
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(FilesIn(side.path()), std::vector<std::string>(targetExists, "target.txt"));
  }
}

TEST_F(FleetCliTest, AStoppedOrKilledFleetRunLeavesEveryEarlierFileAsItWas) {
  // Forty years, most of them without files: long enough to be caught
  // mid-way.
  for (const char* dev : {"A1", "A2", "A3"}) {
    WriteFileBytes(out_.file(std::string("gps_") + dev + ".csv"), std::string("earlier ") + dev);
  }
  const auto earlierIntact = [&] {
    for (const char* dev : {"A1", "A2", "A3"}) {
      EXPECT_EQ(ReadFileBytes(out_.file(std::string("gps_") + dev + ".csv")),
                std::string("earlier ") + dev);
    }
  };
  std::vector<std::string> args = {"--db-path",  store_.path(),   "--export-path",
                                   out_.path(),  "--all-devices", "--start",
                                   "2020-02-24", "--end",         "2060-02-26"};
  {
    RunningProgram run(cli_, args);
    ASSERT_TRUE(run.WaitForLine("Export 2020-02-24 gps success"));
    run.Signal(SIGTERM);
    const ProcessResult r = run.Finish();
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    earlierIntact();
    EXPECT_EQ(FilesIn(out_.path()),
              (std::vector<std::string>{"gps_A1.csv", "gps_A2.csv", "gps_A3.csv"}));
  }
  {
    RunningProgram run(cli_, args);
    ASSERT_TRUE(run.WaitForLine("Export 2020-02-24 gps success"));
    run.Signal(SIGKILL);
    run.Finish();
    earlierIntact();
    // At most each device's own new file and the run's mark, named for
    // what they are.
    for (const std::string& name : FilesIn(out_.path())) {
      EXPECT_TRUE(std::regex_match(
          name,
          std::regex(
              R"(gps_A[123]\.csv|\.tarnwick-[a-z0-9]{8}\.([a-z0-9]{6}\.gps_A[123]\.csv\.tmp|run))")))
          << name;
    }
  }
  // The next run replaces each file whole and clears what the killed one left.
  const ProcessResult next = Run(ExportArgs({"--all-devices"}));
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(FilesIn(out_.path()),
            (std::vector<std::string>{"gps_A1.csv", "gps_A2.csv", "gps_A3.csv"}));
  EXPECT_EQ(ReadFileBytes(out_.file("gps_A3.csv")), SingleRun("A3"));
}

// After the last day the run flushes its files, writes its map files and
// puts them all in place, which takes minutes for a large fleet. SIGINT in
// that phase, here while the run waits for the folder's switch lock the
// test holds, stops it: every earlier file stays, and the last line, the
// report and the way the process ends all say it was stopped. A standard
// output found closed only at the final line (--quiet) stops nothing: the
// files are in place, and status, report and messages say so.
TEST_F(FleetCliTest, AStopAfterTheLastDayIsTruthfulInStatusLastLineAndReport) {
  const std::vector<std::string> names = {"gps_A1.csv", "gps_A1.gpx", "gps_A2.csv",
                                          "gps_A2.gpx", "gps_A3.csv", "gps_A3.gpx"};
  for (const std::string& name : names) WriteFileBytes(out_.file(name), "earlier " + name);
  TempDir reports;
  const std::string report = reports.file("run.json");
  // Forty years, most without files: the test reads the lines slowly enough
  // to take the lock between the first day and the last.
  const auto args = [&](const std::string& end) {
    return std::vector<std::string>{
        "--db-path", store_.path(), "--export-path", out_.path(), "--all-devices",
        "--format",  "csv,gpx",     "--time-zone",   "UTC0",      "--report",
        report,      "--start",     "2020-02-24",    "--end",     end};
  };
  {
    RunningProgram run(cli_, args("2060-02-26"));
    ASSERT_TRUE(run.WaitForLine("Export 2020-02-24 gps success"));
    std::string reason;
    xplat::File lock = xplat::LockFolder(out_.folder(), {}, &reason);
    ASSERT_TRUE(lock.IsOpen()) << reason;
    ASSERT_TRUE(run.WaitForLine("Export 2060-02-26 gps failed"));
    run.Signal(SIGINT);
    // Pending before the lock is free, so the handler runs first.
    xplat::UnlockFolder(std::move(lock), out_.folder());
    const ProcessResult r = run.Finish();
    EXPECT_EQ(r.signal, SIGINT) << r.out << r.err;
    ASSERT_FALSE(Lines(r.out).empty());
    EXPECT_NE(Lines(r.out).back().find("Export cancelled"), std::string::npos) << r.out;
    EXPECT_EQ(nlohmann::ordered_json::parse(ReadFileBytes(report))["ok"], false);
    for (const std::string& name : names) {
      EXPECT_EQ(ReadFileBytes(out_.file(name)), "earlier " + name);
    }
    EXPECT_EQ(FilesIn(out_.path()), names);
  }
  {
    // A standard output whose reader is gone before the run starts.
    const auto closedOutput = [] {
      int fds[2];
      if (::pipe(fds) != 0 || ::close(fds[0]) != 0 || ::dup2(fds[1], 1) < 0) _exit(98);
    };
    std::vector<std::string> quiet = args("2020-02-26");
    quiet.push_back("--quiet");
    const ProcessResult r = Run(quiet, closedOutput);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("standard output closed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("stopped"), std::string::npos) << r.err;
    EXPECT_EQ(nlohmann::ordered_json::parse(ReadFileBytes(report))["ok"], true);
    EXPECT_EQ(ReadFileBytes(out_.file("gps_A3.csv")), SingleRun("A3"));
    EXPECT_EQ(FilesIn(out_.path()), names);
  }
}

TEST(FleetCliLimits, FiveHundredDevicesUnderADescriptorLimitOf64) {
  TempDir store, out;
  StoreOptions options;
  options.folder = store.path();
  options.year = 2020, options.month = 2, options.day = 24;
  options.days = 3, options.devices = 500, options.intervalSeconds = 8 * 3600;
  std::string error;
  ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  std::string list;
  for (int d = 0; d < 500; ++d) list += DeviceName(d) + "\n";
  WriteFileBytes(out.file("devices.txt"), list);

  const std::string cli = ProgramForAnyUser(BuiltProgram("cli/tarnwick-cli"));
  const auto lowLimit = [] {
    struct rlimit limit {
      64, 64
    };
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(98);
  };
  struct Case {
    const char* name;
    std::vector<std::string> devices;
  } cases[] = {{"named", {"--devices-file", out.file("devices.txt")}},
               {"all devices", {"--all-devices"}}};
  for (const Case& c : cases) {
    for (const char* threads : {"1", "2"}) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      TempDir tracks;
      std::vector<std::string> args = {"--db-path", store.path(), "--export-path", tracks.path(),
                                       "--start",   "2020-02-24", "--end",         "2020-02-26",
                                       "--threads", threads,      "--quiet"};
      args.insert(args.end(), c.devices.begin(), c.devices.end());
      const ProcessResult r = RunProgram(cli, args, lowLimit);
      ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
      const std::vector<std::string> files = FilesIn(tracks.path());
      ASSERT_EQ(files.size(), 500u);
      for (int d : {0, 1, 250, 499}) {
        SCOPED_TRACE(DeviceName(d));
        const std::string csv = ReadFileBytes(tracks.file("gps_" + DeviceName(d) + ".csv"));
        EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1 + 3 * 3);
        EXPECT_NE(csv.find("\r\n9," + DeviceName(d) + ",2020-02-26 16:00:00,"), std::string::npos)
            << csv;
      }
    }
  }
}

// A fleet run whose files give up their descriptors between days, and a
// one-device run for one of its devices started and finished meanwhile:
// each writes files of its own and neither takes the other's for a killed
// run's; the fleet run, finishing last, wins.
TEST(FleetCliLimits, AOneDeviceRunDuringAFleetRunLeavesTheFleetsFilesAlone) {
  TempDir store, out, alone;
  StoreOptions options;
  options.folder = store.path();
  options.year = 2020, options.month = 2, options.day = 24;
  options.days = 3, options.devices = 40, options.intervalSeconds = 8 * 3600;
  std::string error;
  ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  const std::string cli = ProgramForAnyUser(BuiltProgram("cli/tarnwick-cli"));
  const auto lowLimit = [] {
    struct rlimit limit {
      64, 64
    };
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(98);
  };
  const auto args = [&](const std::string& folder, std::vector<std::string> devices,
                        const char* end) {
    std::vector<std::string> list = {"--db-path", store.path(), "--export-path", folder,
                                     "--start",   "2020-02-24", "--end",         end};
    list.insert(list.end(), devices.begin(), devices.end());
    return list;
  };
  // Forty years, most of them without files: the pipe fills with their
  // lines, and the run waits for the test to read on.
  RunningProgram fleet(cli, args(out.path(), {"--all-devices"}, "2060-02-26"), lowLimit);
  ASSERT_TRUE(fleet.WaitForLine("Export 2020-02-26 gps success"));
  const ProcessResult one = RunProgram(cli, args(out.path(), {"--devidno", "A1"}, "2020-02-26"));
  EXPECT_EQ(one.exitCode, 0) << one.err;
  const ProcessResult last = fleet.Finish();
  ASSERT_EQ(last.exitCode, 0) << last.err;

  const ProcessResult reference =
      RunProgram(cli, args(alone.path(), {"--all-devices"}, "2020-02-26"));
  ASSERT_EQ(reference.exitCode, 0) << reference.err;
  const std::vector<std::string> files = FilesIn(out.path());
  ASSERT_EQ(files, FilesIn(alone.path()));
  ASSERT_EQ(files.size(), 40u);
  for (const std::string& name : files) {
    EXPECT_EQ(ReadFileBytes(out.file(name)), ReadFileBytes(alone.file(name))) << name;
  }
}

}  // namespace
