// The motion files: each row's bytes, and the four files of a run written
// under temporary names, by device in byte order, put in place only when
// the run finishes them.
#include "formats/motionfiles.h"

#include "formats/rowspool.h"
#include "formats/trackfile.h"
#include "track/analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "xlib/xcalendar.h"

namespace {

// Checks the motion files at three levels. Fixed structs go through the row appenders and are
// compared byte for byte. A synthetic park, drive, park track then runs through DeviceAnalyser
// into MotionFiles, and the resulting folder is read back. The spool is also tested alone, with
// interleaved chains. The fixture's Run carries the middle level in the order the files need:
// results taken in small batches, devices forgotten, then prepare, list the pending files, and
// optionally finish.
std::uint32_t PackSeconds(std::int64_t seconds) {
  const CivilDate date = CivilFromDays(seconds / 86400);
  const std::int64_t clock = seconds % 86400;
  // Fields from the low bit up: year since 2000 in 6 bits, month 4, day 5, hour 5, minute 6,
  // second 6, which fills the 32 bits. The year must lie in 2000 to 2063, or it spills into the
  // month. For 07:10:30 the clock is 25830, giving 25830 / 3600 = 7, 25830 / 60 % 60 = 10 and
  // 25830 % 60 = 30.
  return static_cast<std::uint32_t>(date.year - 2000) |
         static_cast<std::uint32_t>(date.month) << 6 | static_cast<std::uint32_t>(date.day) << 10 |
         static_cast<std::uint32_t>(clock / 3600) << 15 |
         static_cast<std::uint32_t>(clock / 60 % 60) << 20 |
         static_cast<std::uint32_t>(clock % 60) << 26;
}

constexpr std::int64_t k0700 = 18317 * 86400 + 7 * 3600;  // 2020-02-25 07:00:00

// Sets seconds and the packed time from one instant so that the two never disagree. Coordinates
// are whole millionths of a degree, so 22'500'000 prints as 22.500000.
MotionFix At(std::int64_t offset, std::int32_t lat = 22'500'000, std::int32_t lng = 114'000'000) {
  MotionFix f;
  f.seconds = k0700 + offset;
  f.time = PackSeconds(f.seconds);
  f.lat = lat;
  f.lng = lng;
  return f;
}

TEST(MotionRows, BytesOfEachKind) {
  Trip trip;
  trip.start = At(600);
  trip.end = At(1920, 22'679'864);
  // The two distances sit on either side of 20 so that both must round to 20.000 at three
  // decimals, just as 60.04 must round to 60.0 at one.
  trip.distanceGpsKm = 20.0004;
  trip.distanceOdometerKm = 19.9996;
  trip.maxSpeedKmh = 60.04;
  trip.fixes = 43;
  trip.clipped = Clipped::kStart;
  Trip bare = trip;
  bare.distanceOdometerKm.reset();
  bare.clipped = Clipped::kNone;
  // Moves the start to 07:00:00, which stretches the duration from 1320 to 1920 s. A longitude of
  // -5 millionths checks that the sign survives when the whole degrees are zero: -0.000005.
  bare.start = At(0, -33'856'000, -5);
  Stop stop;
  stop.start = At(0);
  stop.end = At(600);
  stop.lat = 22'500'001;
  stop.lng = 114'000'000;
  stop.fixes = 21;
  stop.clipped = Clipped::kBoth;
  // Its fix times and distances stay at their defaults, so the row shows empty cells for both
  // times and the odometer, and an average of 0.0 although no second was driven.
  DayRow covered;  // a day a stop covers without a fix
  covered.year = 2020;
  covered.month = 2;
  covered.day = 26;
  covered.stops = 0;
  covered.stoppedSeconds = 86400;
  DayRow day;
  day.year = 2020;
  day.month = 2;
  day.day = 25;
  day.firstFix = At(0).time;
  day.lastFix = At(1920).time;
  day.fixes = 85;
  day.trips = 1;
  day.stops = 2;
  day.distanceGpsKm = 20;
  day.distanceOdometerKm = 20;
  day.drivingSeconds = 1320;
  day.stoppedSeconds = 1200;
  day.maxSpeedKmh = 60;
  SpeedEpisode episode;
  episode.start = At(10);
  episode.end = At(50);
  episode.maxSpeedKmh = 90;
  episode.distanceGpsKm = 0.8;

  struct Case {
    const char* name;
    std::string row;
    std::string expected;
  };
  const auto trips = [](const Trip& t, std::string_view dev, bool excel) {
    std::string out;
    AppendTripRow(out, dev, 1, t, excel);
    return out;
  };
  std::string stopRow, dayRow, coveredRow, episodeRow, guardedStop;
  AppendStopRow(stopRow, "A1", 3, stop, false);
  AppendStopRow(guardedStop, "=A1", 3, stop, true);
  AppendDayRow(dayRow, "A1", day, false);
  AppendDayRow(coveredRow, "A1", covered, false);
  AppendEpisodeRow(episodeRow, "A1", 2, episode, false);
  // Average speeds are not set above; they come from distance over time. The trip's 20 km in 1320
  // s gives 54.5, the bare one's 20 km in 1920 s gives 37.5, and the episode's 0.8 km in 40 s
  // gives 72.0. The day divides by its 1320 driving seconds, not by the 1920 s between its first
  // and last fix.
  const Case cases[] = {
      {"a trip: km with 3 decimals, speeds with 1, its clipped mark", trips(trip, "A1", false),
       "A1,1,2020-02-25 07:10:00,2020-02-25 07:32:00,1320,22.500000,114.000000,22.679864,"
       "114.000000,20.000,20.000,60.0,54.5,43,0,start\r\n"},
      {"no odometer distance is an empty cell; a device with a comma is quoted",
       trips(bare, "a,b", false),
       "\"a,b\",1,2020-02-25 07:00:00,2020-02-25 07:32:00,1920,-33.856000,-0.000005,22.679864,"
       "114.000000,20.000,,60.0,37.5,43,0,\r\n"},
      {"excel guards a device that looks like a formula", trips(bare, "+1", true),
       "'+1,1,2020-02-25 07:00:00,2020-02-25 07:32:00,1920,-33.856000,-0.000005,22.679864,"
       "114.000000,20.000,,60.0,37.5,43,0,\r\n"},
      {"without excel it is left alone", trips(bare, "+1", false),
       "+1,1,2020-02-25 07:00:00,2020-02-25 07:32:00,1920,-33.856000,-0.000005,22.679864,"
       "114.000000,20.000,,60.0,37.5,43,0,\r\n"},
      {"a stop", stopRow,
       "A1,3,2020-02-25 07:00:00,2020-02-25 07:10:00,600,22.500001,114.000000,21,both\r\n"},
      {"a guarded stop", guardedStop,
       "'=A1,3,2020-02-25 07:00:00,2020-02-25 07:10:00,600,22.500001,114.000000,21,both\r\n"},
      {"a day", dayRow,
       "A1,2020-02-25,2020-02-25 07:00:00,2020-02-25 07:32:00,85,1,2,20.000,20.000,1320,1200,60.0,"
       "54.5\r\n"},
      {"a day without fixes inside a stop", coveredRow,
       "A1,2020-02-26,,,0,0,0,0.000,,0,86400,0.0,0.0\r\n"},
      {"a speeding episode", episodeRow,
       "A1,2,2020-02-25 07:00:10,2020-02-25 07:00:50,40,90.0,72.0,0.800,22.500000,114.000000\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.row, c.expected);
  }
}

// A vehicle that parks ten minutes, drives 10 km north in ten at up to
// speedKmh, and parks ten more, a fix every 30 s from 07:00:00.
std::vector<GpsRecord> ParkDrivePark(double speedKmh) {
  std::vector<GpsRecord> fixes;
  const auto put = [&](int at, double km, double speed) {
    GpsRecord r;
    r.time = PackSeconds(k0700 + at);
    // 111.19508 km is taken as one degree of latitude, so 10 km north adds 0.089932 degrees and
    // the drive ends at 22.589932. The other fields are scaled integers too: speed in tenths of
    // km/h, mileage in metres starting from 1000 km.
    r.lat = static_cast<std::int32_t>(std::lround((22.5 + km / 111.19508) * 1e6));
    r.lng = 114'000'000;
    r.speed = static_cast<std::uint32_t>(std::lround(speed * 10));
    r.mileage = static_cast<std::uint32_t>(std::lround((1000 + km) * 1000));
    fixes.push_back(r);
  };
  for (int at = 0; at <= 600; at += 30) put(at, 0, 0);
  // The 20 driving fixes cover 0.5 km per 30 s, a true 60 km/h whatever speedKmh reports. That is
  // why a track reporting 90 still averages 60.0. With 21 fixes before and 20 after, a track has
  // 61.
  for (int i = 1; i <= 20; ++i) put(600 + 30 * i, 0.5 * i, speedKmh);
  for (int at = 1230; at <= 1800; at += 30) put(at, 10, 0);
  return fixes;
}

class MotionFilesRun : public ::testing::Test {
 protected:
  // Analyses each device's park-drive-park and hands the results to the
  // files the way a run does: the devices' days interleaved, the rows taken
  // after every few fixes; forget names devices dropped at the end; finish
  // puts the files in place.
  std::vector<PendingFile> Run(const MotionFileSettings& base, const std::vector<std::string>& devs,
                               bool finish, const std::vector<std::string>& forget = {}) {
    MotionFileSettings settings = base;
    settings.exportFolder = dir_.folder();
    MotionFiles files(settings);
    AnalysisSettings analysis;
    analysis.motion = true;
    analysis.limits.speedLimitKmh = 80;
    std::vector<std::unique_ptr<DeviceAnalyser>> analysers;
    std::vector<std::vector<GpsRecord>> tracks;
    for (const std::string& dev : devs) {
      analysers.push_back(std::make_unique<DeviceAnalyser>(analysis));
      // B2 stays under the limit of 80 and the other devices go over it, so one run shows both a
      // device with speeding episodes and one without.
      tracks.push_back(ParkDrivePark(dev == "B2" ? 60 : 90));
    }
    const auto hand = [&](std::size_t i) {
      DeviceResults& settled = analysers[i]->Settled();
      EXPECT_TRUE(files.TakeResults(devs[i], settled)) << files.Failure();
      // The analyser keeps adding to the same results object, so it is emptied after each
      // hand-over; otherwise the next call would pass the same rows again.
      settled.Clear();
    };
    // The first track's length drives the loop for every device, so devs must not be empty and the
    // tracks must be equally long. With 61 fixes the last batch holds one, at index 60.
    for (std::size_t at = 0; at < tracks[0].size(); at += 5) {
      for (std::size_t i = 0; i < devs.size(); ++i) {
        const std::size_t n = std::min<std::size_t>(5, tracks[i].size() - at);
        analysers[i]->Add(std::span(tracks[i]).subspan(at, n));
        hand(i);
      }
    }
    // What is still open at the last fix, such as the final stop, settles only in Finish, so one
    // more hand-over must follow it.
    for (std::size_t i = 0; i < devs.size(); ++i) {
      analysers[i]->Finish();
      hand(i);
    }
    for (const std::string& dev : forget) files.ForgetDevice(dev);
    std::string failure;
    EXPECT_TRUE(files.PrepareRun(&failure)) << failure;
    // Listed before FinishRun, so the caller gets the same list whether or not the run is
    // finished. The files object is destroyed on return, which is what clears an unfinished run's
    // temporary files.
    std::vector<PendingFile> pending;
    files.AppendPendingFiles(pending);
    if (finish) {
      EXPECT_TRUE(files.FinishRun(&failure)) << failure;
    }
    return pending;
  }

  TempDir dir_;
};

TEST_F(MotionFilesRun, FilesByDeviceInByteOrderOnlyThoseAskedFor) {
  MotionFileSettings settings;
  settings.trips = true;
  settings.daily = true;
  settings.overspeed = true;
  // Devices are passed as B2 then A1, so the A1 rows coming first below shows sorting rather than
  // arrival order.
  const std::vector<PendingFile> pending = Run(settings, {"B2", "A1"}, true);
  // Three settings give four files because trips brings both trips.csv and stops.csv.
  EXPECT_EQ(pending.size(), 4u);
  EXPECT_EQ(FilesIn(dir_.path()),
            (std::vector<std::string>{"daily.csv", "overspeed.csv", "stops.csv", "trips.csv"}));
  // A trip runs from the last fix of one stop to the first of the next, but counts only the 19
  // fixes between them, 07:10:30 to 07:19:30. Together with 21 in each stop that makes the day's
  // 61.
  EXPECT_EQ(ReadFileBytes(dir_.file("trips.csv")),
            std::string(kTripsHeader) +
                "\r\n"
                "A1,1,2020-02-25 07:10:00,2020-02-25 07:20:00,600,22.500000,114.000000,22.589932,"
                "114.000000,10.000,10.000,90.0,60.0,19,0,\r\n"
                "B2,1,2020-02-25 07:10:00,2020-02-25 07:20:00,600,22.500000,114.000000,22.589932,"
                "114.000000,10.000,10.000,60.0,60.0,19,0,\r\n");
  EXPECT_EQ(ReadFileBytes(dir_.file("stops.csv")),
            std::string(kStopsHeader) +
                "\r\n"
                "A1,1,2020-02-25 07:00:00,2020-02-25 07:10:00,600,22.500000,114.000000,21,start\r\n"
                "A1,2,2020-02-25 07:20:00,2020-02-25 07:30:00,600,22.589932,114.000000,21,end\r\n"
                "B2,1,2020-02-25 07:00:00,2020-02-25 07:10:00,600,22.500000,114.000000,21,start\r\n"
                "B2,2,2020-02-25 07:20:00,2020-02-25 07:30:00,600,22.589932,114.000000,21,end\r\n");
  EXPECT_EQ(ReadFileBytes(dir_.file("daily.csv")),
            std::string(kDailyHeader) +
                "\r\n"
                "A1,2020-02-25,2020-02-25 07:00:00,2020-02-25 07:30:00,61,1,2,10.000,10.000,600,"
                "1200,90.0,60.0\r\n"
                "B2,2020-02-25,2020-02-25 07:00:00,2020-02-25 07:30:00,61,1,2,10.000,10.000,600,"
                "1200,60.0,60.0\r\n");
  // Only A1 drove above 80 km/h: from its first fast fix to the first fix
  // at rest.
  EXPECT_EQ(ReadFileBytes(dir_.file("overspeed.csv")),
            std::string(kOverspeedHeader) +
                "\r\n"
                "A1,1,2020-02-25 07:10:30,2020-02-25 07:20:30,600,90.0,57.0,9.500,22.504497,"
                "114.000000\r\n");
}

TEST_F(MotionFilesRun, ExcelFormAndDailyAlone) {
  MotionFileSettings settings;
  settings.daily = true;
  settings.excel = true;
  Run(settings, {"=X"}, true);
  EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{"daily.csv"}));
  EXPECT_EQ(ReadFileBytes(dir_.file("daily.csv")),
            std::string(kUtf8ByteOrderMark) + kDailyHeader +
                "\r\n'=X,2020-02-25,2020-02-25 07:00:00,2020-02-25 07:30:00,61,1,2,10.000,10.000,"
                "600,1200,90.0,60.0\r\n");
}

TEST_F(MotionFilesRun, AnUnfinishedRunLeavesEarlierFilesAsTheyWere) {
  WriteFileBytes(dir_.file("trips.csv"), "earlier");
  MotionFileSettings settings;
  settings.trips = true;
  const std::vector<PendingFile> pending = Run(settings, {"A1"}, false);
  // Asserted rather than expected, since the lines below index both entries.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].finalPath, dir_.file("trips.csv"));
  EXPECT_EQ(pending[1].finalPath, dir_.file("stops.csv"));
  // Run has already called PrepareRun here, so preparing alone must not touch the final path.
  EXPECT_EQ(ReadFileBytes(dir_.file("trips.csv")), "earlier");
  // The temporary files went with the format.
  EXPECT_EQ(FilesIn(dir_.path()), (std::vector<std::string>{"trips.csv"}));
}

TEST_F(MotionFilesRun, AForgottenDeviceHasNoRows) {
  MotionFileSettings settings;
  settings.trips = true;
  Run(settings, {"A1", "a/b", "B2"}, true, {"a/b"});
  const std::string stops = ReadFileBytes(dir_.file("stops.csv"));
  EXPECT_EQ(stops.find("a/b"), std::string::npos) << stops;
  // The leading line break pins the match to the start of a row. Each kept device's second stop is
  // looked for because it settles last, after rows of the forgotten device were interleaved with
  // it.
  EXPECT_NE(stops.find("\r\nA1,2,"), std::string::npos) << stops;
  EXPECT_NE(stops.find("\r\nB2,2,"), std::string::npos) << stops;
}

// Rows cross the spool's blocks and come back whole and in order, each
// chain its own, while one chain is dropped half-way.
TEST(RowSpoolTest, ChainsComeBackAsAppended) {
  TempDir dir;
  RowSpool spool(dir.folder());
  std::string expected[3];
  for (int i = 0; i < 2000; ++i) {
    for (std::size_t chain = 0; chain < 3; ++chain) {
      const std::string row = std::to_string(chain) + ":" + std::to_string(i) + "\r\n";
      ASSERT_TRUE(spool.Append(chain, row)) << spool.Error();
      expected[chain] += row;
    }
    // Dropped after row 999 has gone to all three chains. Chain 1 then goes on taking rows and
    // must start afresh, holding only 1000 to 1999: 1000 rows of 8 bytes, 8000 in all.
    if (i == 999) spool.Drop(1);
  }
  expected[1].clear();
  for (int i = 1000; i < 2000; ++i) expected[1] += "1:" + std::to_string(i) + "\r\n";
  for (std::size_t chain = 0; chain < 3; ++chain) {
    std::string back;
    // Pieces are joined before comparing, so the test does not depend on where the spool splits
    // them.
    EXPECT_TRUE(spool.Read(chain, [&](std::string_view piece) {
      back.append(piece);
      return true;
    }));
    EXPECT_EQ(back, expected[chain]) << "chain " << chain;
    EXPECT_EQ(spool.Size(chain), expected[chain].size());
  }
  std::string none;
  // A chain that never had a row reads as a success with no bytes, not as an error.
  EXPECT_TRUE(spool.Read(7, [&](std::string_view piece) {
    none.append(piece);
    return true;
  }));
  EXPECT_TRUE(none.empty());
}

}  // namespace
