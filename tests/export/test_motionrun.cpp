// Trips, stops and days through the real engine on generated fleets of
// several seeds: trips and stops tile each device's time, the days add up
// to them, and a longer window gives the same trips away from its edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "export/exportengine.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

namespace {

// Every field beyond the date stays zero, so the value names a whole day and no time within it.
SYSTEMTIME Date(int year, int month, int day) {
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(year);
  st.wMonth = static_cast<std::uint16_t>(month);
  st.wDay = static_cast<std::uint16_t>(day);
  return st;
}

using Row = std::vector<std::string>;

// The rows of a CSV the motion files write (no cell of these holds a comma:
// the devices are A1, A2, ...), by device.
std::map<std::string, std::vector<Row>> ReadRows(const std::string& path,
                                                 const std::string& header) {
  // Keyed by the first cell, so one file that holds several devices splits into a list per device,
  // each in file order.
  std::map<std::string, std::vector<Row>> rows;
  const std::string text = ReadFileBytes(path);
  // The two extra bytes are the CR LF after the header, and the rows start right behind them. The
  // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(text.compare(0, header.size() + 2, header + "\r\n"), 0) << path;
  std::istringstream lines(text.substr(header.size() + 2));
  std::string line;
  while (std::getline(lines, line)) {
    // getline splits at the LF and leaves the CR on the line. It has to come off, or the last cell
    // would hold it and an empty "clipped" cell would not compare as empty.
    EXPECT_FALSE(line.empty() || line.back() != '\r') << "CR LF line ends";
    line.pop_back();
    Row cells;
    std::size_t at = 0;
    while (true) {
      const std::size_t comma = line.find(',', at);
      // At the last cell `comma` is npos and the count is huge, which substr cuts down to the end
      // of the line. An empty last cell is still pushed: "A1,1," gives "A1", "1" and "", so the
      // column counts below hold.
      cells.push_back(line.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    rows[cells[0]].push_back(cells);
  }
  return rows;
}

std::int64_t Int(const std::string& cell) { return std::stoll(cell); }
// An empty cell counts as 0 in the sums, where Int would throw on it.
double Num(const std::string& cell) { return cell.empty() ? 0 : std::stod(cell); }

class MotionRunTest : public testing::TestWithParam<std::uint32_t> {
 protected:
  // A failed ASSERT here keeps the test body from running on a half-made store.
  void SetUp() override {
    StoreOptions options;
    options.folder = store_.path();
    options.year = 2020, options.month = 2, options.day = 1;
    options.days = 5, options.devices = 3, options.intervalSeconds = 60;
    options.seed = GetParam();
    std::string error;
    ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  }

  // Both days are included: 1 to 5 gives five rows a device in daily.csv. The caller passes the
  // output folder, so two runs over the one store can be compared.
  ExportReport Run(const TempDir& out, int firstDay, int lastDay) {
    ExportRequest request;
    request.dbFolder = store_.folder();
    request.exportFolder = out.folder();
    request.allDevices = true;
    request.start = Date(2020, 2, firstDay);
    request.end = Date(2020, 2, lastDay);
    request.motion.trips = true;
    request.motion.daily = true;
    return RunExport(manager_, request, {});
  }

  CSQLiteManager manager_;
  TempDir store_;
};

TEST_P(MotionRunTest, SpansTileEachDeviceAndDaysAddUpToThem) {
  TempDir out;
  const ExportReport report = Run(out, 1, 5);
  ASSERT_TRUE(report.Ok()) << report.error;
  // The maps are not const because operator[] is used on them: a device without rows gives an
  // empty list, which the counts below then judge.
  auto trips = ReadRows(out.file("trips.csv"), kTripsHeader);
  auto stops = ReadRows(out.file("stops.csv"), kStopsHeader);
  auto days = ReadRows(out.file("daily.csv"), kDailyHeader);
  ASSERT_EQ(report.devices.size(), 3u);
  for (const DeviceReport& device : report.devices) {
    SCOPED_TRACE(device.devIdno);
    ASSERT_TRUE(device.summary.has_value());
    const MotionSummary& summary = device.summary->motion;
    // start, end, duration, fixes, clipped of every span, in time order.
    struct Span {
      std::string start, end, clipped;
      std::int64_t seconds, fixes;
    };
    std::vector<Span> spans;
    double tripKm = 0, tripOdo = 0;
    std::int64_t driving = 0, stopped = 0;
    for (const Row& r : trips[device.devIdno]) {
      // The column count is checked before any cell is indexed, the highest being r[15].
      ASSERT_EQ(r.size(), 16u);
      spans.push_back({r[2], r[3], r[15], Int(r[4]), Int(r[13])});
      tripKm += Num(r[9]);
      tripOdo += Num(r[10]);
      driving += Int(r[4]);
    }
    for (const Row& r : stops[device.devIdno]) {
      ASSERT_EQ(r.size(), 9u);
      spans.push_back({r[2], r[3], r[8], Int(r[4]), Int(r[7])});
      stopped += Int(r[4]);
    }
    // The times are fixed-width text with the year first, so text order is time order. With equal
    // starts the shorter span goes first: 08:00-08:00 must precede 08:00-09:00, or the
    // end-to-start check below would fail.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
      return a.start < b.start || (a.start == b.start && a.end < b.end);
    });
    // Three is the least that leaves a span between the first and the last, and it keeps front()
    // and back() valid.
    ASSERT_GE(spans.size(), 3u) << "a generated vehicle drives and parks every day";
    EXPECT_EQ(spans.front().start, device.first);
    EXPECT_EQ(spans.back().end, device.last);
    EXPECT_EQ(spans.front().clipped, "start");
    EXPECT_EQ(spans.back().clipped, "end");
    std::int64_t fixes = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (i > 0) {
        // Equal times mean neither a gap nor an overlap: a span begins at the very second the one
        // before it ended.
        EXPECT_EQ(spans[i].start, spans[i - 1].end) << "span " << i;
      }
      if (i > 0 && i + 1 < spans.size()) {
        EXPECT_EQ(spans[i].clipped, "") << "span " << i;
      }
      // Neighbours share a boundary time, yet the fix on it may be counted in one of them only, or
      // the sum would pass the device's records.
      fixes += spans[i].fixes;
    }
    EXPECT_EQ(fixes, device.records) << "every fix in one span";
    EXPECT_EQ(summary.trips, static_cast<std::int64_t>(trips[device.devIdno].size()));
    EXPECT_EQ(summary.stops, static_cast<std::int64_t>(stops[device.devIdno].size()));
    EXPECT_EQ(summary.drivingSeconds, driving);
    EXPECT_EQ(summary.stoppedSeconds, stopped);

    // The days: one row per day of the window, adding up to the spans (the
    // km to the rounding of each row).
    const std::vector<Row>& rows = days[device.devIdno];
    ASSERT_EQ(rows.size(), 5u);
    std::int64_t dayDriving = 0, dayStopped = 0, dayTrips = 0, dayStops = 0, dayFixes = 0;
    double dayKm = 0, dayOdo = 0;
    for (const Row& r : rows) {
      ASSERT_EQ(r.size(), 13u);
      dayFixes += Int(r[4]);
      // A trip that runs over midnight has to count on a single day, or the sum would exceed the
      // number of trips.
      dayTrips += Int(r[5]);
      dayStops += Int(r[6]);
      dayKm += Num(r[7]);
      dayOdo += Num(r[8]);
      dayDriving += Int(r[9]);
      dayStopped += Int(r[10]);
    }
    EXPECT_EQ(dayFixes, device.records);
    EXPECT_EQ(dayTrips, summary.trips);
    EXPECT_EQ(dayStops, summary.stops);
    EXPECT_EQ(dayDriving, driving);
    EXPECT_EQ(dayStopped, stopped);
    // Each written km may be off by half of its third decimal, and the errors can add up over all
    // the rows compared. Five days and 12 trips allow 17 * 0.0005 = 0.0085 km. Seconds and counts
    // are whole numbers and must match exactly.
    const double rounding =
        0.0005 * static_cast<double>(rows.size() + trips[device.devIdno].size());
    EXPECT_NEAR(dayKm, tripKm, rounding);
    EXPECT_NEAR(dayOdo, tripOdo, rounding);
    EXPECT_NEAR(summary.distanceGpsKm, tripKm, rounding);
  }
}

TEST_P(MotionRunTest, ALongerWindowGivesTheSameTripsAwayFromItsEdges) {
  TempDir narrow, wide;
  ASSERT_TRUE(Run(narrow, 2, 4).Ok());
  ASSERT_TRUE(Run(wide, 1, 5).Ok());
  auto inner = ReadRows(narrow.file("trips.csv"), kTripsHeader);
  auto outer = ReadRows(wide.file("trips.csv"), kTripsHeader);
  // Counts the trips that pass the filter, since a loop that skipped them all would otherwise
  // pass.
  std::size_t compared = 0;
  for (auto& [device, rows] : inner) {
    SCOPED_TRACE(device);
    // Everything but the trip's number.
    std::vector<Row> wideTrips;
    for (Row r : outer[device]) {
      // The number depends on where the window starts: the wide run has a day more in front. The
      // copy made by the loop is what gets cut, not the row in the map.
      r.erase(r.begin() + 1);
      wideTrips.push_back(r);
    }
    for (Row r : rows) {
      // Away from the edges: not clipped, and a whole hour inside the window.
      if (!r[15].empty() || r[2] < "2020-02-02 01:00:00" || r[3] > "2020-02-04 23:00:00") continue;
      // The filter reads the columns before this erase; afterwards start and end sit at r[1] and
      // r[2], as the message below uses them.
      r.erase(r.begin() + 1);
      EXPECT_NE(std::find(wideTrips.begin(), wideTrips.end(), r), wideTrips.end())
          << "trip from " << r[1] << " to " << r[2];
      ++compared;
    }
  }
  EXPECT_GE(compared, 10u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MotionRunTest, testing::Values(1u, 7u, 42u));

}  // namespace
