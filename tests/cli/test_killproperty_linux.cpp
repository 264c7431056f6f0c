// tarnwick-cli ended by SIGKILL, SIGINT or SIGTERM at random moments of a
// run over 120 devices with every output: once the next run into the
// folder completes, every file is the earlier run's or every file is the
// killed run's, never a mix, and nothing of the killed run is left; a run
// that ends by itself says in its report what its exit status says.
//
// Seeded: TARNWICK_KILL_SEED repeats a failure, TARNWICK_KILL_RUNS asks for
// more rounds (12 by default, 10 to 20 seconds each test).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "export/exportengine.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // name -> bytes

Files Snapshot(const TempDir& dir) {
  Files files;
  for (const std::string& name : FilesIn(dir.path())) files[name] = ReadFileBytes(dir.file(name));
  return files;
}

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10))
                                          : fallback;
}

// Whether every file of out (but the next run's gps_Z9.csv) is the earlier
// run's or every one the later run's, and nothing else is there; +1: all
// later, -1: all earlier (files alike in both count as either).
int Generation(const TempDir& out, const Files& earlier, const Files& later) {
  Files now = Snapshot(out);
  EXPECT_EQ(now.erase("gps_Z9.csv"), 1u);
  std::vector<std::string> names, expectedNames;
  for (const auto& entry : now) names.push_back(entry.first);
  for (const auto& entry : earlier) expectedNames.push_back(entry.first);
  EXPECT_EQ(names, expectedNames);  // nothing of the killed run left
  std::size_t newFiles = 0, earlierFiles = 0;
  for (const auto& [name, bytes] : now) {
    const auto was = earlier.find(name);
    const auto is = later.find(name);
    const bool isEarlier = was != earlier.end() && bytes == was->second;
    const bool isLater = is != later.end() && bytes == is->second;
    EXPECT_TRUE(isEarlier || isLater) << name;
    if (isLater && !isEarlier) ++newFiles;
    if (isEarlier && !isLater) ++earlierFiles;
  }
  EXPECT_TRUE(newFiles == 0 || earlierFiles == 0)
      << newFiles << " files new, " << earlierFiles << " earlier";
  return newFiles > 0 ? 1 : -1;
}

bool HasNote(const TempDir& out) {
  for (const std::string& name : FilesIn(out.path())) {
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".switch") == 0) return true;
  }
  return false;
}

class KillPropertyTest : public testing::Test {
 protected:
  void SetUp() override {
    StoreOptions options;
    options.folder = store_.path();
    options.year = 2020, options.month = 2, options.day = 24;
    options.days = 2, options.devices = 120, options.intervalSeconds = 600;
    std::string error;
    ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  }
  // A run of every device with every output: the earlier one reads the
  // first day, the later one both.
  std::vector<std::string> Args(const TempDir& out, bool later) const {
    return {"--db-path",
            store_.path(),
            "--export-path",
            out.path(),
            "--all-devices",
            "--start",
            "2020-02-24",
            "--end",
            later ? "2020-02-25" : "2020-02-24",
            "--format",
            "csv,gpx,geojson,kml",
            "--combined",
            "--trips",
            "--daily",
            "--speed-limit",
            "80",
            "--time-zone",
            "UTC0",
            "--quiet",
            "--report",
            report_};
  }

  std::string cli_ = BuiltProgram("cli/tarnwick-cli");
  TempDir store_;
  TempDir reports_;
  std::string report_ = reports_.file("run.json");
};

TEST_F(KillPropertyTest, EveryDeviceIsAllEarlierOrAllNewOnceTheNextRunCompletes) {
  // The two generations of every file, from runs left alone.
  TempDir earlierRun, laterRun;
  ASSERT_EQ(RunProgram(cli_, Args(earlierRun, false)).exitCode, 0);
  ASSERT_EQ(RunProgram(cli_, Args(laterRun, true)).exitCode, 0);
  const Files earlier = Snapshot(earlierRun);
  const Files later = Snapshot(laterRun);
  ASSERT_EQ(earlier.size(), 120u * 4 + 3 + 4);  // four files a device, three combined, four motion
  for (const auto& [name, bytes] : earlier) ASSERT_EQ(later.count(name), 1u) << name;
  ASSERT_NE(earlier.at("gps_A7.kml"), later.at("gps_A7.kml"));

  const unsigned seed = EnvNumber("TARNWICK_KILL_SEED", 20261218);
  const unsigned rounds = EnvNumber("TARNWICK_KILL_RUNS", 12);
  SCOPED_TRACE(testing::Message() << "TARNWICK_KILL_SEED=" << seed);
  std::mt19937 random(seed);
  // How long a run over the earlier files takes here, started as the
  // killed runs are: the files are put in place in its last part, so half
  // the rounds end there.
  std::chrono::microseconds runTime{};
  {
    TempDir out;
    for (const auto& [name, bytes] : earlier) WriteFileBytes(out.file(name), bytes);
    const auto started = std::chrono::steady_clock::now();
    RunningProgram run(cli_, Args(out, true));
    ASSERT_EQ(run.Finish().exitCode, 0);
    runTime = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
  }
  const int signals[] = {SIGKILL, SIGINT, SIGTERM};
  int endedEarlier = 0, endedLater = 0, killedSwitching = 0;
  for (unsigned round = 0; round < rounds; ++round) {
    const int signal = signals[random() % 3];
    const double share = round % 2 == 0 ? std::uniform_real_distribution<>(0.0, 1.1)(random)
                                        : std::uniform_real_distribution<>(0.85, 1.0)(random);
    const auto delay =
        std::chrono::microseconds(static_cast<std::int64_t>(share * runTime.count()));
    SCOPED_TRACE(testing::Message() << "round " << round << ": signal " << signal << " after "
                                    << delay.count() << " us");
    TempDir out;
    for (const auto& [name, bytes] : earlier) WriteFileBytes(out.file(name), bytes);
    fs::remove(report_);

    RunningProgram run(cli_, Args(out, true));
    std::this_thread::sleep_for(delay);
    run.Signal(signal);
    const ProcessResult killed = run.Finish();
    if (killed.signal == 0) {
      // Ended by itself before the signal, or completed past it.
      EXPECT_EQ(killed.exitCode, 0) << killed.out << killed.err;
    }
    if (signal != SIGKILL && fs::exists(report_)) {
      const auto ok = nlohmann::ordered_json::parse(ReadFileBytes(report_))["ok"];
      EXPECT_EQ(ok, killed.signal == 0 && killed.exitCode == 0) << killed.out << killed.err;
    }
    if (killed.signal == 0) {
      EXPECT_TRUE(fs::exists(report_));
    }

    if (HasNote(out)) ++killedSwitching;
    // The next run into the folder, of a device the store does not hold.
    const ProcessResult next =
        RunProgram(cli_, {"--db-path", store_.path(), "--export-path", out.path(), "--devidno",
                          "Z9", "--start", "2020-02-24", "--end", "2020-02-24", "--quiet"});
    ASSERT_EQ(next.exitCode, 0) << next.err;
    const int generation = Generation(out, earlier, later);
    // A run that completed has every file new.
    if (killed.signal == 0) {
      EXPECT_EQ(generation, 1);
    }
    (generation > 0 ? endedLater : endedEarlier) += 1;
  }
  std::cout << "[          ] " << rounds << " rounds: " << endedEarlier << " all earlier, "
            << endedLater << " all new, " << killedSwitching << " of them killed while switching\n";
}

// The moments a signal sent from outside seldom meets, the renames above
// all, chosen at random from inside: the run ends by SIGKILL at a random
// row of its reading or after a random number of its renames.
TEST_F(KillPropertyTest, AKillAtARandomRenameLeavesAllEarlierOrAllNewOnceTheNextRunCompletes) {
  const auto request = [&](const TempDir& out, bool later) {
    ExportRequest r;
    r.dbFolder = store_.folder();
    r.exportFolder = out.folder();
    r.allDevices = true;
    r.start = SYSTEMTIME{2020, 2, 0, 24, 0, 0, 0, 0};
    r.end = SYSTEMTIME{2020, 2, 0, static_cast<std::uint16_t>(later ? 25 : 24), 0, 0, 0, 0};
    r.mapFormats = {MapFormat::kGpx, MapFormat::kGeoJson, MapFormat::kKml};
    r.combined = true;
    r.motion.trips = r.motion.daily = true;
    r.motion.limits.speedLimitKmh = 80;
    r.timeZone = "UTC0";
    r.reportPath = report_;
    r.reportText = [](const ExportReport& report) { return report.Ok() ? "ok" : "failed"; };
    return r;
  };
  const auto run = [](const ExportRequest& r) {
    CSQLiteManager manager;
    return RunExport(manager, r, {});
  };
  TempDir earlierRun, laterRun;
  ASSERT_TRUE(run(request(earlierRun, false)).Ok());
  ASSERT_TRUE(run(request(laterRun, true)).Ok());
  const Files earlier = Snapshot(earlierRun);
  const Files later = Snapshot(laterRun);
  ASSERT_EQ(earlier.size(), 120u * 4 + 3 + 4);
  // Renames told: each device's four files, then one a run-wide set (the
  // motion files, each format's combined file).
  const std::size_t renames = 120 * 4 + 4;

  const unsigned seed = EnvNumber("TARNWICK_KILL_SEED", 20261218);
  const unsigned rounds = EnvNumber("TARNWICK_KILL_RUNS", 12);
  SCOPED_TRACE(testing::Message() << "TARNWICK_KILL_SEED=" << seed);
  std::mt19937 random(seed);
  for (unsigned round = 0; round < rounds; ++round) {
    // One round in four while reading (of 34,560 rows), the others while
    // renaming (0: all written, none renamed; renames: all renamed, the
    // note and the report not yet gone).
    const bool reading = random() % 4 == 0;
    const std::size_t at = reading ? 1 + random() % 34560 : random() % (renames + 1);
    SCOPED_TRACE(testing::Message() << "round " << round << ": killed "
                                    << (reading ? "at row " : "after renames: ") << at);
    TempDir out;
    for (const auto& [name, bytes] : earlier) WriteFileBytes(out.file(name), bytes);
    WriteFileBytes(report_, "earlier report");
    ExportRequest killed = request(out, true);
    std::uint64_t rows = 0;
    if (reading) {
      killed.rowObserver = [&](const std::string&, std::uint64_t) {
        if (++rows == at) std::raise(SIGKILL);
      };
    } else {
      killed.switchObserver = [at](std::size_t renamed) {
        if (renamed == at) std::raise(SIGKILL);
      };
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      run(killed);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(HasNote(out), !reading && at > 0);

    ExportRequest next = request(out, false);
    next.allDevices = false;
    next.devices = {"Z9"};
    next.mapFormats.clear();
    next.combined = false;
    next.motion = {};
    next.reportPath.clear();
    ASSERT_TRUE(run(next).Ok());
    const int generation = Generation(out, earlier, later);
    EXPECT_EQ(generation, !reading && at > 0 ? 1 : -1);
    // The report takes its name after every file of the folder: until then
    // it is the earlier one.
    EXPECT_EQ(ReadFileBytes(report_), "earlier report");
  }
}

}  // namespace
