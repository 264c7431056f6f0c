// The export engine over several devices: each device's file equal to what a
// single-device run writes, on stores of every shape the query meets; the
// run's report; device listing; file names two devices would share; the
// day count and stopping.
#include "export/exportengine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "formats/runreport.h"
#include "formats/trackfile.h"
#include "store/devicelisting.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"
#include "xlib/xstring.h"

namespace {

namespace fs = std::filesystem;

// A track file of a device without rows holds exactly this text, and the format test puts it in
// front of the recorded lines to rebuild a whole file. Files are compared byte for byte, so the
// CRLF at the end counts as much as the column names.
const std::string kHeader = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";

// Fields that are not set here, the hour and below among them, stay zero through the value
// initialisation, so two calls with the same date give equal structures. The casts narrow to the
// 16-bit members of SYSTEMTIME.
SYSTEMTIME Date(int year, int month, int day) {
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(year);
  st.wMonth = static_cast<std::uint16_t>(month);
  st.wDay = static_cast<std::uint16_t>(day);
  return st;
}

// A blob whose line tells the row apart: its parking value, and the time.
std::string Blob(const std::string& time, int parking, std::int32_t lat = 22543210,
                 std::int32_t lng = 114057912, std::uint32_t mileage = 1000) {
  // Positions are whole numbers of millionths of a degree: the default 22543210 is latitude
  // 22.543210. The range and speed cases of the report test depend on this scale.
  GpsBlobHeader header;
  header.lng = lng;
  header.lat = lat;
  header.speedWord = 655;
  // The fields are cut at fixed places, so `time` must have the form "2020-03-01 08:00:30": year
  // at 0, month at 5, day at 8, hour at 11, minute at 14, second at 17. A bare date of ten
  // characters makes substr(11, 2) throw std::out_of_range, so callers with such a time must pass
  // a full one for the record.
  header.packedTime = PackGpsTime(std::stoi(time.substr(0, 4)), std::stoi(time.substr(5, 2)),
                                  std::stoi(time.substr(8, 2)), std::stoi(time.substr(11, 2)),
                                  std::stoi(time.substr(14, 2)), std::stoi(time.substr(17, 2)));
  return EncodeGpsBlob(header,
                       {{kBlobTagParking, LittleEndian32(static_cast<std::uint32_t>(parking))},
                        {kBlobTagMileage, LittleEndian32(mileage)}});
}

// splitmix64, so the fixture is the same everywhere.
class Draw {
 public:
  // The seed fixes the whole sequence, and each draw moves the state one step on. A draw added,
  // removed or reordered in a loop that uses this class therefore changes every row made after it.
  explicit Draw(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    // The additions and multiplications wrap modulo 2^64, which is defined for unsigned types;
    // with a signed state the same overflow would be undefined behaviour.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. The remainder is undefined for n = 0, so the lists drawn from must not be
  // empty.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }

 private:
  std::uint64_t state_;
};

// How the day files of a store are shaped.
struct StoreKind {
  // Serves as the trace text and as the key under which the first test keeps D1's file for each
  // kind. Two kinds with one name would overwrite each other there, and the comparisons at that
  // test's end look three kinds up by these exact words.
  const char* name;
  DayFileOptions options;
  // Run through Exec once the file has been created. SQLite refuses a plain CREATE TABLE for a
  // name that exists already, so a kind that sets this must have options that leave drivingroute
  // unmade; both such kinds switch all four options off.
  const char* table = nullptr;  // CREATE TABLE of another shape
  // Run after the rows are in. An index changes the order in which a query may meet the rows but
  // not the order in which they are stored, so kinds with the same table differ in reading order
  // alone.
  const char* index = nullptr;  // one more CREATE INDEX
};

// Other tests pick entries by position: kKinds[0] for a store without an index, kKinds[1] for the
// index on device and time. New kinds belong at the end. The NOCASE kind makes "D1" and "d1" equal
// to SQLite although they are two devices here. The NUMERIC kind turns the texts "012" and "12"
// into the one integer 12.
const StoreKind kKinds[] = {
    {"no index", {}},
    {"index on device and time", {true, false, true, false}},
    {"index on time", {false, false, true, true}},
    {"index on device, time descending",
     {},
     nullptr,
     "CREATE INDEX i ON drivingroute (devIDNO, gpstime DESC)"},
    {"index on device", {}, nullptr, "CREATE INDEX i ON drivingroute (devIDNO)"},
    {"device numbers compared without case",
     {false, false, false, false},
     "CREATE TABLE drivingroute (devIDNO TEXT COLLATE NOCASE, gpstime TEXT, gps_data_struct BLOB)",
     "CREATE INDEX i ON drivingroute (devIDNO, gpstime)"},
    {"numeric device column",
     {false, false, false, false},
     "CREATE TABLE drivingroute (devIDNO NUMERIC, gpstime TEXT, gps_data_struct BLOB)"},
};

// Differs from D1 in case only where file names tell case apart; Windows
// would give both one track file.
#ifdef _WIN32
const char* const kCaseTwin = "e1";
#else
const char* const kCaseTwin = "d1";
#endif
// The names are chosen against the kinds above: the case twin for the column compared without
// case, "012" and "12" for the numeric column, and "x,y" for the comma that also separates CSV
// cells. The list's length feeds the random draw, so adding a name changes which device every row
// gets.
const std::vector<std::string> kDevices = {"D1", "D2",      "D3",  "D4",  "D5",
                                           "D6", kCaseTwin, "x,y", "012", "12"};

// Day files of 2020-03-01 and 2020-03-03 (the 2nd missing), rows inserted in
// no particular order: times that repeat for a device with other records,
// empty records, rows of other days inside and outside the window, and
// device and time values of other types.
void MakeShuffledStore(const std::string& folder, const StoreKind& kind,
                       const std::vector<int>& days = {1, 3}) {
  // The seed is the same for each call, so two stores made for the same days hold the same rows in
  // the same insertion order whatever their kind. That makes a difference between kinds a matter
  // of table and index, not of content.
  Draw draw(42);
  // Counted up for empty records too and carried on from day to day, so no two drawn rows of a
  // store share a parking value: the default two days use 1 to 240. A line in the wrong place can
  // be traced to its row by it.
  int parking = 1;
  for (int day : days) {
    // The day is put after a literal zero, so `days` may hold 1 to 9 only.
    const std::string date = "2020-03-0" + std::to_string(day);
    std::string error;
    auto file = DayFile::Create(folder + "/" + date + ".dat", kind.options, &error);
    ASSERT_TRUE(file) << error;
    if (kind.table != nullptr) {
      ASSERT_TRUE(file->Exec(kind.table));
    }
    // With the fixture's default window of the 1st to the 3rd, noon of the 2nd is inside the
    // window though it lies in another day's file, while 2020-02-29 23:59:59 and 2020-03-04
    // 00:00:00 fall just outside it. The times listed twice are drawn twice as often and give
    // repeated times for a device.
    const std::vector<std::string> times = {
        date + " 08:00:00",    date + " 08:00:00",   date + " 08:00:30", date + " 08:01:00",
        date + " 08:01:00",    date + " 23:59:59",   date + " 00:00:00", "2020-03-02 12:00:00",
        "2020-02-29 23:59:59", "2020-03-04 00:00:00"};
    for (int i = 0; i < 120; ++i) {
      const std::string& dev = kDevices[draw.Below(kDevices.size())];
      const std::string& time = times[draw.Below(times.size())];
      // About one record in ten is empty. The draws for device, time and emptiness must stay in
      // this order, or the same seed gives another store.
      const std::string blob = draw.Below(10) == 0 ? std::string() : Blob(time, parking);
      ++parking;
      ASSERT_TRUE(file->AddRow(dev, time, &blob));
    }
    // The three rows of odd types share the parking value 9999, which the drawn rows do not reach,
    // so any of them that got into a file would stand out. SQLite does not treat a NULL or the
    // blob "D1" as equal to the text 'D1'.
    const std::string blob = Blob(date + " 09:00:00", 9999);
    ASSERT_TRUE(file->AddRowRaw(SqlValue::Null(), SqlValue::Text(date + " 09:00:00"),
                                SqlValue::Blob(blob)));
    ASSERT_TRUE(file->AddRowRaw(SqlValue::Blob("D1"), SqlValue::Text(date + " 09:00:00"),
                                SqlValue::Blob(blob)));
    // Where gpstime is declared TEXT, as in the two tables written out above, SQLite stores this
    // integer as the text '20200301'. That sorts after every text starting with "2020-", since '0'
    // comes after '-', and so lies past the window's end.
    ASSERT_TRUE(
        file->AddRowRaw(SqlValue::Text("D1"), SqlValue::Integer(20200301), SqlValue::Blob(blob)));
    if (kind.index != nullptr) {
      ASSERT_TRUE(file->Exec(kind.index));
    }
    ASSERT_TRUE(file->Finish(&error)) << error;
  }
}

// Each test gets a fresh fixture, so changing db_, start_ or end_ in one does not reach another.
// Tests that need several stores make their own TempDir and point db_ at it; that directory must
// then outlive the runs that read it.
class EngineTest : public testing::Test {
 protected:
  // A run of the store over the fixture's window.
  ExportRequest Request(const std::string& out, const std::vector<std::string>& devices,
                        bool all = false, int threads = 0) const {
    ExportRequest request;
    request.dbFolder = db_;
    request.exportFolder = out;
    request.devices = devices;
    request.allDevices = all;
    request.start = start_;
    request.end = end_;
    request.readerThreads = threads;
    return request;
  }
  // The defaults give an observer without callbacks and a stop_token without a source, which can
  // never report a stop request. Tests of progress or stopping pass their own.
  ExportReport Export(const std::string& out, const std::vector<std::string>& devices,
                      bool all = false, int threads = 0, const ExportObserver& observer = {},
                      std::stop_token stop = {}) {
    return RunExport(manager_, Request(out, devices, all, threads), observer, stop);
  }

  TempDir store_;
  // Members are initialised in the order they are declared, so store_ has to stay above this line
  // for folder() to be called on a finished object.
  std::string db_ = store_.folder();  // the store the runs read
  CSQLiteManager manager_;
  SYSTEMTIME start_ = Date(2020, 3, 1);
  SYSTEMTIME end_ = Date(2020, 3, 3);
};

// For each shape of store, one run per device gives the expected bytes; the same store is then
// exported for several devices at once, on the calling thread and with two readers, and compared
// file by file. The expectation comes from the engine itself, so this proves that the runs agree,
// while exact values are checked in the report test.
TEST_F(EngineTest, EachFileEqualsItsSingleDeviceRunOnEveryShapeOfStore) {
  struct Selection {
    const char* name;
    std::vector<std::string> devices;
    bool all;
  };
  // The second selection names D1 twice and adds "none", a device no store holds. The repeated
  // name must give one file, and the unknown one a file with nothing but the header.
  const Selection selections[] = {
      {"three devices", {"D1", kCaseTwin, "x,y"}, false},
      {"every name and one without rows",
       {"D1", "D2", "D3", "D4", "D5", "D6", kCaseTwin, "x,y", "012", "12", "none", "D1"},
       false},
      {"all devices", {}, true},
  };
  std::map<std::string, std::string> d1ByKind;
  for (const StoreKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TempDir store;
    MakeShuffledStore(store.path(), kind);
    db_ = store.folder();

    // The reference: one single-device run per name.
    TempDir single;
    // Looking up a name with [] adds an empty entry if it is not there. The comparison below asks
    // count() first, so that a device without an expectation is told apart from one whose file
    // differs.
    std::map<std::string, std::string> expected;
    for (const std::string& dev : kDevices) {
      const ExportReport report = Export(single.folder(), {dev});
      ASSERT_TRUE(report.Ok()) << report.error;
      expected[dev] = ReadFileBytes(TrackFileName(single.folder(), dev));
    }
    d1ByKind[kind.name] = expected["D1"];

    for (const Selection& selection : selections) {
      for (int threads : {0, 2}) {
        SCOPED_TRACE(testing::Message() << selection.name << ", " << threads << " readers");
        TempDir out;
        const ExportReport report = Export(out.folder(), selection.devices, selection.all, threads);
        ASSERT_TRUE(report.Ok()) << report.error;
        // File names gathered from the report are compared with what is in the folder, which
        // catches both a reported file that was not written and a file left behind that no device
        // accounts for, such as a temporary one.
        std::set<std::string> files;
        for (const DeviceReport& device : report.devices) {
          SCOPED_TRACE(device.devIdno);
          files.insert(fs::path(device.trackFile).filename().string());
          const std::string got = ReadFileBytes(device.trackFile);
          if (expected.count(device.devIdno) != 0) {
            EXPECT_EQ(got, expected[device.devIdno]);
          } else {
            EXPECT_EQ(got, kHeader) << "a named device without rows";
          }
        }
        const std::vector<std::string> written = FilesIn(out.path());
        EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), files);
        if (selection.all) {
          // Only devices with rows, as the store holds them.
          for (const DeviceReport& device : report.devices) {
            EXPECT_NE(expected[device.devIdno], kHeader) << device.devIdno;
          }
          // A lower bound rather than a count, because the number of distinct devices depends on
          // the kind: in the numeric column "012" and "12" are one stored value, leaving at most
          // nine of the ten names.
          EXPECT_GE(report.devices.size(), 8u);
        } else {
          // The set drops the repeated name: the second selection lists twelve names, D1 twice, so
          // eleven devices are expected in the report.
          std::set<std::string> named(selection.devices.begin(), selection.devices.end());
          EXPECT_EQ(report.devices.size(), named.size());
        }
      }
    }
    // Days of more lines than a day may hold are written as they are read:
    // the same files.
    for (int threads : {0, 2}) {
      SCOPED_TRACE(testing::Message() << "lines written while read, " << threads << " readers");
      TempDir out;
      ExportRequest request;
      request.dbFolder = db_;
      request.exportFolder = out.folder();
      request.allDevices = true;
      request.start = start_;
      request.end = end_;
      request.readerThreads = threads;
      // In bytes. The lines here take roughly 70 bytes each, so about seven fill this limit, far
      // fewer than a day's 120 drawn rows give.
      request.dayMemoryLimit = 512;
      std::mutex mutex;
      std::map<std::string, int> reads;  // by day file: reads begun
      // Called on whichever thread reads the day, so with two readers two calls can overlap and
      // the map needs the lock. Rows are numbered from 1 again for each read, which makes row 1
      // the mark of a read begun. The day without a file gives no row and so no entry.
      request.rowObserver = [&](const std::string& file, std::uint64_t row) {
        std::lock_guard lock(mutex);
        if (row == 1) ++reads[file];
      };
      const ExportReport report = RunExport(manager_, request, {});
      ASSERT_TRUE(report.Ok()) << report.error;
      // Read as any day first, such a day is given up and read again.
      for (const auto& [file, count] : reads) EXPECT_EQ(count, 2) << file;
      // Lines of the read that was given up must not be counted: if they were, the days' sum or
      // the run's total would exceed what the files hold.
      std::int64_t written = 0;
      for (const DayReport& day : report.days) written += day.written;
      EXPECT_EQ(written, report.records);
      for (const DeviceReport& device : report.devices) {
        EXPECT_EQ(ReadFileBytes(device.trackFile), expected[device.devIdno]) << device.devIdno;
      }
    }
  }
  // The fixture is one where the order of rows matters.
  EXPECT_NE(d1ByKind["no index"], d1ByKind["index on device and time"]);
  // An index with descending time hands over a device's rows latest first, and the file keeps that
  // order, so the bytes differ though the rows are the same. Were the two files equal, the
  // comparisons above would not notice a run that used the wrong order.
  EXPECT_NE(d1ByKind["index on device and time"], d1ByKind["index on device, time descending"]);
}

// A time is in the window as its text compares, however it is read: a bare
// date sorts before its own midnight, so the first day's is out and the day
// after the end date's is in. Rows are in time order, so every way of
// reading the table meets them as they are.
TEST_F(EngineTest, TimesThatAreBareDatesAreInTheWindowAsTheirTextSays) {
  // Six of the eight rows are in the window. Both rows timed "2020-03-01" are out, since that text
  // is shorter than and sorts before "2020-03-01 00:00:00". The first file thus gives one line,
  // the second two and the third three, "2020-03-04" included because it sorts before "2020-03-04
  // 00:00:00".
  const std::vector<std::vector<std::string>> days = {
      {"2020-03-01", "2020-03-01 08:00:00"},
      {"2020-03-01", "2020-03-02", "2020-03-02 08:00:00"},
      {"2020-03-03", "2020-03-03 08:00:00", "2020-03-04"},
  };
  for (const StoreKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TempDir store;
    int parking = 1;
    for (std::size_t d = 0; d < days.size(); ++d) {
      const std::string date = "2020-03-0" + std::to_string(d + 1);
      std::string error;
      auto file = DayFile::Create(store.path() + "/" + date + ".dat", kind.options, &error);
      ASSERT_TRUE(file) << error;
      if (kind.table != nullptr) {
        ASSERT_TRUE(file->Exec(kind.table));
      }
      for (const std::string& time : days[d]) {
        // The record gets a full time of its own, because Blob cannot take a bare date apart. The
        // window is decided by the gpstime column, so the noon inside the record has no part in
        // which rows are counted.
        const std::string blob = Blob(date + " 12:00:00", parking++);
        ASSERT_TRUE(file->AddRow("D1", time, &blob));
      }
      if (kind.index != nullptr) {
        ASSERT_TRUE(file->Exec(kind.index));
      }
      ASSERT_TRUE(file->Finish(&error)) << error;
    }
    db_ = store.folder();
    TempDir single, all;
    const ExportReport one = Export(single.folder(), {"D1"});
    ASSERT_TRUE(one.Ok()) << one.error;
    ASSERT_EQ(one.devices.size(), 1u);
    EXPECT_EQ(one.devices[0].records, 6);
    for (int threads : {0, 2}) {
      // Both thread counts write into the same folder, so the second run also replaces the files
      // of the first.
      const ExportReport fleet = Export(all.folder(), {}, true, threads);
      ASSERT_TRUE(fleet.Ok()) << fleet.error;
      ASSERT_EQ(fleet.devices.size(), 1u);
      EXPECT_EQ(ReadFileBytes(fleet.devices[0].trackFile), ReadFileBytes(one.devices[0].trackFile));
      DeviceListingRequest request;
      request.dbFolder = db_;
      request.start = start_;
      request.end = end_;
      request.readerThreads = threads;
      const DeviceListingResult listing = ListStoreDevices(manager_, request);
      ASSERT_EQ(listing.devices.size(), 1u);
      EXPECT_EQ(listing.devices[0].records, 6);
    }
  }
}

// Unlike the hand-made stores, these come from the store generator, with a tenth of the records
// late and a tenth sent again. Fixes 900 s apart make 96 a day for each of the six devices before
// those are added.
TEST_F(EngineTest, GeneratedStoresWithLateAndResentFixesExportAsSingleRunsDo) {
  struct Kind {
    const char* name;
    bool index, timeIndex;
  } kinds[] = {{"no index", false, false},
               {"index on device and time", true, false},
               {"index on time", false, true}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    StoreOptions options;
    // Each kind gets its own subfolder of the fixture's directory, so the day files of one kind
    // are not there when the next is generated.
    options.folder = store_.path() + "/" + kind.name;
    options.year = 2020, options.month = 3, options.day = 1;
    options.days = 3, options.devices = 6, options.intervalSeconds = 900;
    options.index = kind.index;
    options.timeIndex = kind.timeIndex;
    options.latePercent = 10;
    options.resendPercent = 10;
    std::string error;
    ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;

    ExportRequest request;
    request.dbFolder = options.folder + "/";
    request.start = start_;
    request.end = end_;
    TempDir fleet, single;
    request.exportFolder = fleet.folder();
    request.allDevices = true;
    request.readerThreads = 2;
    const ExportReport report = RunExport(manager_, request, {});
    ASSERT_TRUE(report.Ok()) << report.error;
    ASSERT_EQ(report.devices.size(), 6u);
    // A repeated time is counted when a row follows one of the same device and time directly. The
    // sum therefore depends on the order in which the rows are read, which is what the checks at
    // the end of the loop use.
    std::int64_t repeated = 0;
    for (const DayReport& day : report.days) repeated += day.repeatedTimes;
    for (int d = 0; d < 6; ++d) {
      SCOPED_TRACE(DeviceName(d));
      // The same request is turned from a run of all devices into a run of one. Folder,
      // allDevices, devices and thread count must all be set here, since the values of the fleet
      // run would otherwise carry over.
      request.exportFolder = single.folder();
      request.allDevices = false;
      request.devices = {DeviceName(d)};
      request.readerThreads = 0;
      ASSERT_TRUE(RunExport(manager_, request, {}).Ok());
      EXPECT_EQ(ReadFileBytes(fleet.folder() + "gps_" + DeviceName(d) + ".csv"),
                ReadFileBytes(single.folder() + "gps_" + DeviceName(d) + ".csv"));
    }
    // Resent fixes lie next to their first copy only where an index orders
    // the rows.
    if (kind.index || kind.timeIndex) {
      EXPECT_GT(repeated, 0);
    } else {
      EXPECT_EQ(repeated, 0);
    }
  }
}

TEST_F(EngineTest, AMemoryBudgetBelowADayReadsOneDayAtATime) {
  TempDir store;
  MakeShuffledStore(store.path(), kKinds[0], {1, 2, 3, 4, 5});
  db_ = store.folder();
  end_ = Date(2020, 3, 5);
  TempDir ahead, oneByOne;
  // The reference run, with the budget left at its default and three readers.
  const ExportReport free = Export(ahead.folder(), {}, true, 3);
  ASSERT_TRUE(free.Ok());
  ExportRequest request;
  request.dbFolder = db_;
  request.exportFolder = oneByOne.folder();
  request.allDevices = true;
  request.start = start_;
  request.end = end_;
  request.readerThreads = 3;
  // One byte is less than any day needs, so the budget alone would let no day start. The run must
  // still let one day in at a time and finish, rather than wait for room that cannot come.
  request.memoryBudget = 1;
  const ExportReport tight = RunExport(manager_, request, {});
  ASSERT_TRUE(tight.Ok());
  // Three readers are at work, yet the peak must be exactly one: a second day in memory would mean
  // the budget was passed by more than the single day it has to allow.
  EXPECT_EQ(tight.peakDaysInMemory, 1u);
  ASSERT_EQ(tight.devices.size(), free.devices.size());
  for (const DeviceReport& device : free.devices) {
    EXPECT_EQ(ReadFileBytes(oneByOne.folder() + fs::path(device.trackFile).filename().string()),
              ReadFileBytes(device.trackFile))
        << device.devIdno;
  }
}

// A day larger than the budget shared among many readers, but well within
// the budget: each reader waits for room rather than give its day up, so no
// day is read twice, and the files are those of one thread.
TEST_F(EngineTest, ManyReadersReadEachDayOnceWhenTheBudgetHoldsSeveralDays) {
  StoreOptions options;
  options.folder = store_.path() + "/large-days";
  options.year = 2020, options.month = 3, options.day = 1;
  // 4 devices x 5,760 fixes: about 1.6 MB of lines a day.
  options.days = 8, options.devices = 4, options.intervalSeconds = 15;
  std::string error;
  ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  db_ = options.folder + "/";
  end_ = Date(2020, 3, 8);
  TempDir oneThread;
  ASSERT_TRUE(Export(oneThread.folder(), {}, true, 0).Ok());

  TempDir out;
  ExportRequest request = Request(out.folder(), {}, true, 8);
  // A sixteenth of it (two days ahead per reader) is less than a day.
  request.memoryBudget = std::size_t{12} << 20;
  std::mutex mutex;
  std::map<std::string, int> reads;  // by day file: reads begun
  // Reader threads call this at the same time, hence the lock. A second read of a day would start
  // at row 1 again and raise its count to 2, which the check after the run refuses.
  request.rowObserver = [&](const std::string& file, std::uint64_t row) {
    std::lock_guard lock(mutex);
    if (row == 1) ++reads[file];
  };
  const ExportReport report = RunExport(manager_, request, {});
  ASSERT_TRUE(report.Ok()) << report.error;
  EXPECT_EQ(reads.size(), 8u);
  for (const auto& [file, count] : reads) EXPECT_EQ(count, 1) << file;
  // Guards against passing for the wrong reason: a run that took the days strictly one after
  // another would also read each of them once.
  EXPECT_GE(report.peakDaysInMemory, 2u);
  ASSERT_EQ(report.devices.size(), 4u);
  for (const DeviceReport& device : report.devices) {
    EXPECT_EQ(ReadFileBytes(device.trackFile),
              ReadFileBytes(oneThread.folder() + fs::path(device.trackFile).filename().string()))
        << device.devIdno;
  }
}

TEST_F(EngineTest, TheReportCountsEachDayAndEachCheck) {
  // Day 1: every check fires on its own device; repeated times and empty
  // records. Day 2: no file. Day 3: not a database.
  {
    std::string error;
    // Made with default options, so there is no index and the rows are met in the order they are
    // added. Device O depends on that: an index on device and time would put its three records in
    // order and the check would find nothing.
    auto file = DayFile::Create(store_.file("2020-03-01.dat"), {}, &error);
    ASSERT_TRUE(file) << error;
    struct Row {
      const char* dev;
      const char* time;
      std::int32_t lat, lng;
      std::uint32_t mileage;
      bool empty;
    };
    // Seventeen rows for seven devices. One is a repeated time and one an empty record, both of
    // device C, which leaves the 15 lines expected below. Each other device is shaped to raise one
    // check and no other, so times and positions cannot be changed freely: O's steps of one and
    // two minutes, for example, must stay too short to count as gaps.
    const Row rows[] = {
        // A clean device: two lines, one repeated time, one empty record.
        {"C", "2020-03-01 08:00:00", 22500000, 114000000, 10, false},
        {"C", "2020-03-01 08:00:00", 22500000, 114000000, 10, false},
        {"C", "2020-03-01 08:00:30", 22500100, 114000000, 11, false},
        {"C", "2020-03-01 08:01:00", 22500100, 114000000, 11, true},
        // A gap of two hours and one of 11 minutes.
        {"G", "2020-03-01 08:00:00", 22500000, 114000000, 10, false},
        {"G", "2020-03-01 10:00:00", 22500000, 114000000, 10, false},
        {"G", "2020-03-01 10:11:00", 22500000, 114000000, 10, false},
        // The third fix is timed before the second (rows in this order).
        {"O", "2020-03-01 08:00:00", 22500000, 114000000, 10, false},
        {"O", "2020-03-01 08:02:00", 22500000, 114000000, 10, false},
        {"O", "2020-03-01 08:01:00", 22500000, 114000000, 10, false},
        {"Z", "2020-03-01 08:00:00", 0, 0, 10, false},
        {"R", "2020-03-01 08:00:00", 91000000, 114000000, 10, false},
        {"R", "2020-03-01 08:00:30", 22500000, -180000001, 10, false},
        {"M", "2020-03-01 08:00:00", 22500000, 114000000, 10, false},
        {"M", "2020-03-01 08:00:30", 22500000, 114000000, 9, false},
        // 10 km in 30 s.
        {"S", "2020-03-01 08:00:00", 22500000, 114000000, 10, false},
        {"S", "2020-03-01 08:00:30", 22589932, 114000000, 10, false},
    };
    int parking = 0;
    for (const Row& row : rows) {
      // Positions are in millionths of a degree. S moves by 89932 of them in latitude, 0.089932 x
      // 111.2 km or about 10 km, in 30 s, which is 1,200 km/h. R's first latitude is 91 degrees,
      // and its second longitude is one millionth past -180; the jump between them must not count
      // as speed as well.
      const std::string blob =
          row.empty ? std::string() : Blob(row.time, ++parking, row.lat, row.lng, row.mileage);
      ASSERT_TRUE(file->AddRow(row.dev, row.time, &blob));
    }
    ASSERT_TRUE(file->Finish(&error)) << error;
  }
  // A SQLite file starts with a fixed 16-byte header text. With 'x' in its place SQLite reports
  // "file is not a database", and that text is expected as the day's error below.
  WriteFileBytes(store_.file("2020-03-03.dat"), std::string(4096, 'x'));

  TempDir out;
  const ExportReport report = Export(out.folder(), {}, true);
  // The outcome tells that the run reached its end and wrote its files; Ok() also asks for days
  // without failure. A caller that looks at the outcome alone would miss the unread day.
  EXPECT_EQ(report.outcome, ExportOutcome::kDone);
  EXPECT_FALSE(report.Ok()) << "a day failed";
  EXPECT_EQ(report.daysExported, 1);
  EXPECT_EQ(report.daysMissing, 1);
  EXPECT_EQ(report.daysFailed, 1);
  EXPECT_EQ(report.records, 15);

  ASSERT_EQ(report.days.size(), 3u);
  EXPECT_EQ(report.days[0].status, DayStatus::kExported);
  EXPECT_EQ(report.days[0].rowsRead, 17);
  EXPECT_EQ(report.days[0].repeatedTimes, 1);
  EXPECT_EQ(report.days[0].emptyRecords, 1);
  EXPECT_EQ(report.days[0].written, 15);
  EXPECT_EQ(report.days[1].status, DayStatus::kMissing);
  EXPECT_EQ(report.days[2].status, DayStatus::kFailed);
  EXPECT_EQ(report.days[2].error, "file is not a database");

  std::map<std::string, TrackChecks> checks;
  for (const DeviceReport& device : report.devices) checks[device.devIdno] = device.checks;
  ASSERT_EQ(checks.size(), 7u);
  // Builds a TrackChecks with one field set and the others at their defaults. Comparing whole
  // structures with it shows that the check fired and also that the other checks stayed silent for
  // that device.
  auto only = [](std::int64_t TrackChecks::*field, std::int64_t value) {
    TrackChecks c;
    c.*field = value;
    return c;
  };
  // Gaps need two fields. From 08:00 to 10:00 is 7200 s and from 10:00 to 10:11 is 660 s: both
  // count as gaps, and the longest is the first.
  TrackChecks gaps;
  gaps.gaps = 2;
  gaps.longestGapSeconds = 7200;
  EXPECT_EQ(checks["C"], TrackChecks{});
  EXPECT_EQ(checks["G"], gaps);
  EXPECT_EQ(checks["O"], only(&TrackChecks::outOfOrder, 1));
  EXPECT_EQ(checks["Z"], only(&TrackChecks::zeroPosition, 1));
  EXPECT_EQ(checks["R"], only(&TrackChecks::outOfRange, 2));
  EXPECT_EQ(checks["M"], only(&TrackChecks::mileageDecrease, 1));
  EXPECT_EQ(checks["S"], only(&TrackChecks::speedJumps, 1));

  // The same in the JSON document, keys in their order.
  RunReportHeader header;
  header.tool = "tarnwick-cli";
  header.version = "9.9";
  header.dbPath = store_.folder();
  header.exportPath = out.folder();
  header.start = start_;
  header.end = end_;
  header.ok = false;
  // ordered_json keeps the keys as they stand in the text. The plain json type sorts them by name,
  // and the check of their order below would then say nothing about the writer.
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(RunReportJson(header, report));
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tool", "version", "dbPath", "exportPath", "start",
                                            "end", "ok", "days", "devices"}));
  EXPECT_EQ(json["start"], "2020-03-01");
  EXPECT_EQ(json["end"], "2020-03-03");
  EXPECT_EQ(json["ok"], false);
  EXPECT_EQ(json["days"][0], nlohmann::ordered_json::parse(
                                 R"({"date":"2020-03-01","status":"exported","rowsRead":17,
                                     "repeatedTimes":1,"emptyRecords":1,"written":15})"));
  EXPECT_EQ(json["days"][1]["status"], "missing");
  EXPECT_FALSE(json["days"][1].contains("error"));
  EXPECT_EQ(json["days"][2]["error"], "file is not a database");
  const auto& c = json["devices"][0];
  EXPECT_EQ(c["devIDNO"], "C");
  EXPECT_EQ(c["trackFile"], out.folder() + "gps_C.csv");
  // Two of C's four rows: the second 08:00:00 is a repeated time and 08:01:00 has an empty record.
  // The last line is therefore that of 08:00:30, not of the last row.
  EXPECT_EQ(c["records"], 2);
  EXPECT_EQ(c["first"], "2020-03-01 08:00:00");
  EXPECT_EQ(c["last"], "2020-03-01 08:00:30");
  EXPECT_EQ(json["devices"][1]["devIDNO"], "G");
  EXPECT_EQ(json["devices"][1]["checks"], nlohmann::ordered_json::parse(
                                              R"({"gaps":{"count":2,"longestSeconds":7200},
                                                  "outOfOrder":0,"zeroPosition":0,"outOfRange":0,
                                                  "mileageDecrease":0,"speedJumps":0,
                                                  "ambiguousTimes":0,"nonexistentTimes":0,
                                                  "distanceDisagreement":0})"));

  // Checks that found nothing are left out of this line, while the JSON document lists them with
  // 0. Words follow their count, "2 gaps" but "1 speed jump", so a changed wording has to be
  // changed in both forms.
  EXPECT_EQ(RunSummaryLine(report),
            "7 devices, 15 records; days: 1 exported, 1 missing, 1 failed; checks: 2 gaps "
            "(longest 7200 s), 1 fix out of order, 1 zero position, 2 positions out of range, "
            "1 mileage decrease, 1 speed jump");
  // A run that did not complete says so after the counts of what it read.
  const std::pair<ExportOutcome, const char*> unfinished[] = {
      {ExportOutcome::kCancelled, "; cancelled, files not written"},
      {ExportOutcome::kWriteFailed, "; failed, files not written"},
      {ExportOutcome::kUnknownTimeZone, "; failed, files not written"},
  };
  // These reports are empty apart from their outcome, so the text before the tail shows how zero
  // counts read: "nothing found" in place of a list of checks.
  for (const auto& [outcome, tail] : unfinished) {
    ExportReport stopped;
    stopped.outcome = outcome;
    EXPECT_EQ(RunSummaryLine(stopped),
              std::string("0 devices, 0 records; days: 0 exported, 0 missing, 0 failed; checks: "
                          "nothing found") +
                  tail);
  }
}

// A zone name the run cannot open ends it before a day is read, with a
// failure line naming the zone, whether or not a map file needs the zone.
TEST_F(EngineTest, AZoneThatCannotBeOpenedEndsTheRunBeforeAnythingIsWritten) {
  MakeShuffledStore(store_.path(), kKinds[0]);
  const std::vector<std::vector<MapFormat>> formatSets = {{}, {MapFormat::kGpx}};
  for (const auto& formats : formatSets) {
    SCOPED_TRACE(formats.size());
    TempDir out;
    ExportRequest request;
    request.dbFolder = db_;
    request.exportFolder = out.folder();
    request.devices = {"D1"};
    request.start = start_;
    request.end = end_;
    request.mapFormats = formats;
    request.timeZone = "Mars/Olympus_Mons";
    std::vector<ProgressLine> lines;
    ExportObserver observer;
    observer.onLine = [&](const ProgressLine& line) { lines.push_back(line); };
    const ExportReport report = RunExport(manager_, request, observer);
    EXPECT_EQ(report.outcome, ExportOutcome::kUnknownTimeZone);
    // Exactly one line, the failure: a run that had begun its first day would also have told of
    // that.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].failure);
    EXPECT_NE(lines[0].text.find("Export failed, unknown time zone \"Mars/Olympus_Mons\""),
              std::string::npos)
        << lines[0].text;
    EXPECT_TRUE(FilesIn(out.path()).empty());
    // A zone that opens is taken, with or without a map file.
    request.timeZone = "UTC";
    EXPECT_TRUE(RunExport(manager_, request, {}).Ok());
  }
}

// The listing finds its numbers without writing files, so an export of the same store serves as
// the measure. Both must agree on which rows make a line: repeated times, empty records and the
// window's edges are treated alike in each.
TEST_F(EngineTest, ListingShowsWhatAnExportOfEachDeviceWouldWrite) {
  for (const StoreKind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TempDir store;
    MakeShuffledStore(store.path(), kind);
    db_ = store.folder();
    TempDir out;
    const ExportReport exported = Export(out.folder(), {}, true);
    ASSERT_TRUE(exported.Ok());

    // Small days are listed by the scan unless the index is asked for.
    for (auto [threads, indexMinRows] : {std::pair{0, 64}, {2, 64}, {0, 0}, {2, 0}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, index from " << indexMinRows);
      DeviceListingRequest request;
      request.dbFolder = db_;
      request.start = start_;
      request.end = end_;
      request.readerThreads = threads;
      request.indexMinRows = static_cast<std::size_t>(indexMinRows);
      const DeviceListingResult listing = ListStoreDevices(manager_, request);
      EXPECT_TRUE(listing.failedDays.empty());
      ASSERT_EQ(listing.devices.size(), exported.devices.size());
      for (std::size_t i = 0; i < listing.devices.size(); ++i) {
        SCOPED_TRACE(exported.devices[i].devIdno);
        // Compared position by position, so the export's report has to list its devices in the
        // same order as the listing. The check after this loop shows that order to be the byte
        // order of the names.
        EXPECT_EQ(listing.devices[i].devIdno, exported.devices[i].devIdno);
        EXPECT_EQ(listing.devices[i].records, exported.devices[i].records);
        EXPECT_EQ(listing.devices[i].first, exported.devices[i].first);
        EXPECT_EQ(listing.devices[i].last, exported.devices[i].last);
      }
      EXPECT_TRUE(std::is_sorted(
          listing.devices.begin(), listing.devices.end(),
          [](const DeviceListing& a, const DeviceListing& b) { return a.devIdno < b.devIdno; }));
    }
  }

  // A day that cannot be read is told; the others are listed.
  MakeShuffledStore(store_.path(), kKinds[0]);
  // The store has files for the 1st and the 3rd, so the bad file on the 2nd lies between two
  // readable days. The listing must go on past it to reach the 3rd.
  WriteFileBytes(store_.file("2020-03-02.dat"), std::string(4096, 'x'));
  ExportRequest request;
  request.dbFolder = store_.folder();
  request.start = start_;
  request.end = end_;
  const DeviceListingResult listing = ListDevices(manager_, request);
  ASSERT_EQ(listing.failedDays.size(), 1u);
  EXPECT_EQ(listing.failedDays[0].day, 2);
  EXPECT_EQ(listing.failedDays[0].error, "file is not a database");
  EXPECT_FALSE(listing.devices.empty());

  // A field with a comma or a quote is put in quotes and each quote inside it is doubled, so x,"y"
  // becomes "x,""y""". A device without lines keeps its two time cells, empty.
  EXPECT_EQ(DeviceListingCsv(
                {{"A1", 3, "2020-03-01 08:00:00", "2020-03-01 09:00:00"}, {"x,\"y\"", 0, "", ""}}),
            "devIDNO,records,first,last\r\n"
            "A1,3,2020-03-01 08:00:00,2020-03-01 09:00:00\r\n"
            "\"x,\"\"y\"\"\",0,,\r\n");
}

// The data lines of a track file, without its header.
std::vector<std::string> DataLines(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  std::vector<std::string> lines;
  std::size_t at = bytes.find("\r\n");
  // `at` is the line end before the next line. The loop stops once nothing follows it, so a file
  // with only its header gives no lines, as does one without any CRLF. If the last line had no
  // CRLF, `end` would be npos, substr would take the rest, and the loop would end there.
  while (at != std::string::npos && at + 2 < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", at + 2);
    lines.push_back(bytes.substr(at + 2, end - at - 2));
    at = end;
  }
  return lines;
}

// The datetime cell of a track line (no device here holds a comma).
std::string TimeCell(const std::string& line) {
  // Skips the cells No and devIDNO. In "1,D1,2020-03-01 08:00:00," the second comma is at 4, so
  // the time starts at 5.
  const std::size_t a = line.find(',', line.find(',') + 1);
  return line.substr(a + 1, kPackedTimeTextLength);
}

// Small day files worked out by hand, on each shape of file the listing
// reads in its own way: without an index (one scan), with an index on
// device and time in either direction (the index alone, and the record of
// the first and last line, when asked to use it on days this small), with an
// index on time (the scan, put in order).
// Each answer is checked against the numbers worked out here and against the
// files an export of all devices writes.
TEST_F(EngineTest, ListingCountsTheLinesAnExportWritesOnEveryShapeOfFile) {
  // kFix is a record that gives a line. The next three are the forms of an empty record, which
  // give none, and kZeroText is a text that is not empty although its first byte is zero, so a
  // length taken up to a zero byte would get it wrong.
  enum class Record { kFix, kNull, kEmptyBlob, kEmptyText, kZeroText };
  struct Row {
    const char* dev;
    const char* time;  // of 2020-03-01 unless it holds a date
    Record record = Record::kFix;
    const char* recordTime = nullptr;  // the fix's own time, when it differs
  };
  struct Expected {
    const char* dev;
    std::int64_t records;
    // First and last here are the earliest and latest time. Under a descending index the lines
    // come the other way round, and the checks below swap the two for that shape.
    const char* first;  // times of 2020-03-01; in time order
    const char* last;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<Expected> expected;
  };
  // Within each case a device's rows stand in time order. Without an index the lines follow the
  // row order, so rows out of order would give that shape another first and last line than the
  // indexed ones. Of rows with the same time the first added decides whether there is a line.
  const Case cases[] = {
      {"several devices, a line per time",
       {{"D1", "08:00:00"},
        {"D2", "08:00:00"},
        {"D1", "08:00:30"},
        {"D2", "08:01:00"},
        {"D1", "08:01:00"}},
       {{"D1", 3, "08:00:00", "08:01:00"}, {"D2", 2, "08:00:00", "08:01:00"}}},
      {"a repeated time is one line",
       {{"D1", "08:00:00"}, {"D1", "08:00:00"}, {"D1", "08:00:00"}, {"D1", "08:00:30"}},
       {{"D1", 2, "08:00:00", "08:00:30"}}},
      {"empty records give no line",
       {{"D1", "08:00:00"},
        {"D1", "08:00:10", Record::kNull},
        {"D1", "08:00:20", Record::kEmptyBlob},
        {"D1", "08:00:30", Record::kEmptyText},
        {"D1", "08:01:00"}},
       {{"D1", 2, "08:00:00", "08:01:00"}}},
      {"an empty first row of a time hides the rows after it",
       {{"D1", "08:00:00", Record::kNull}, {"D1", "08:00:00"}, {"D1", "08:00:30"}},
       {{"D1", 1, "08:00:30", "08:00:30"}}},
      {"an empty row after the first of its time changes nothing",
       {{"D1", "08:00:00"},
        {"D1", "08:00:00", Record::kEmptyBlob},
        {"D1", "08:00:30", Record::kEmptyBlob}},
       {{"D1", 1, "08:00:00", "08:00:00"}}},
      {"an empty first row hides only its own device's time",
       {{"D1", "08:00:00", Record::kEmptyBlob}, {"D2", "08:00:00"}, {"D1", "08:00:30"}},
       {{"D1", 1, "08:00:30", "08:00:30"}, {"D2", 1, "08:00:00", "08:00:00"}}},
      {"a device of empty records only is listed without lines",
       {{"D1", "08:00:00", Record::kNull},
        {"D1", "08:00:30", Record::kEmptyText},
        {"D2", "08:00:00"}},
       {{"D1", 0, "", ""}, {"D2", 1, "08:00:00", "08:00:00"}}},
      {"a text record that starts with a zero byte is a line",
       {{"D1", "08:00:00", Record::kZeroText}},
       {{"D1", 1, "2000-00-00 00:00:00", "2000-00-00 00:00:00"}}},
      {"first and last are the records' own times",
       {{"D1", "08:00:00", Record::kFix, "07:59:58"},
        {"D1", "08:00:30"},
        {"D1", "08:01:00", Record::kFix, "08:01:03"}},
       {{"D1", 3, "07:59:58", "08:01:03"}}},
      {"rows outside the window are not counted",
       {{"D1", "2020-02-29 23:59:59"},
        {"D1", "08:00:00"},
        {"D1", "2020-03-04 00:00:00"},
        {"D2", "2020-03-04 00:00:00"}},
       {{"D1", 1, "08:00:00", "08:00:00"}}},
  };
  struct Shape {
    const char* name;
    const char* index;  // null: none
    bool descending;    // lines come latest first
  } shapes[] = {
      {"no index", nullptr, false},
      {"index on device and time", "CREATE INDEX i ON drivingroute (devIDNO, gpstime)", false},
      {"index on device and time descending",
       "CREATE INDEX i ON drivingroute (devIDNO, gpstime DESC)", true},
      {"index on time", "CREATE INDEX i ON drivingroute (gpstime)", false},
  };
  // A bare clock time has eight characters and gets the date of the test's one day file; anything
  // longer is taken as a full date and time, as the rows outside the window need.
  const auto full = [](const char* time) {
    const std::string text = time;
    return text.size() == 8 ? "2020-03-01 " + text : text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.name);
      TempDir store;
      {
        std::string error;
        auto file = DayFile::Create(store.file("2020-03-01.dat"), {}, &error);
        ASSERT_TRUE(file) << error;
        int parking = 1;
        for (const Row& row : c.rows) {
          const std::string time = full(row.time);
          // A real record is built for every row, also where the switch then replaces it, so the
          // parking value is simply the row's place in the case, counted from 1.
          SqlValue record = SqlValue::Blob(
              Blob(row.recordTime != nullptr ? full(row.recordTime) : time, parking++));
          switch (row.record) {
            case Record::kFix:
              break;
            case Record::kNull:
              record = SqlValue::Null();
              break;
            case Record::kEmptyBlob:
              record = SqlValue::Blob("");
              break;
            case Record::kEmptyText:
              record = SqlValue::Text("");
              break;
            case Record::kZeroText:
              // The length is passed because a string made from the literal alone would end at the
              // zero byte and be empty, which is the kEmptyText case instead.
              record = SqlValue::Text(std::string("\0ab", 3));
              break;
          }
          ASSERT_TRUE(file->AddRowRaw(SqlValue::Text(row.dev), SqlValue::Text(time), record));
        }
        if (shape.index != nullptr) {
          ASSERT_TRUE(file->Exec(shape.index));
        }
        ASSERT_TRUE(file->Finish(&error)) << error;
      }
      db_ = store.folder();
      TempDir out;
      const ExportReport exported = Export(out.folder(), {}, true);
      ASSERT_TRUE(exported.Ok());
      for (auto [threads, indexMinRows] : {std::pair{0, 64}, {2, 64}, {0, 0}, {2, 0}}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, index from " << indexMinRows);
        DeviceListingRequest request;
        request.dbFolder = db_;
        request.start = start_;
        request.end = end_;
        request.readerThreads = threads;
        request.indexMinRows = static_cast<std::size_t>(indexMinRows);
        const DeviceListingResult listing = ListStoreDevices(manager_, request);
        EXPECT_TRUE(listing.failedDays.empty());
        // A device whose rows in the window are all empty is still listed, with 0 records. One
        // with rows only outside the window is not listed, like D2 in the last case.
        ASSERT_EQ(listing.devices.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
          const Expected& want = c.expected[i];
          const DeviceListing& got = listing.devices[i];
          SCOPED_TRACE(want.dev);
          EXPECT_EQ(got.devIdno, want.dev);
          EXPECT_EQ(got.records, want.records);
          const std::string first = want.records == 0 ? "" : full(want.first);
          const std::string last = want.records == 0 ? "" : full(want.last);
          EXPECT_EQ(got.first, shape.descending ? last : first);
          EXPECT_EQ(got.last, shape.descending ? first : last);
          // What the export wrote says the same.
          const std::vector<std::string> lines = DataLines(TrackFileName(out.folder(), want.dev));
          // The assertion also protects what follows: first and last are compared only when there
          // are lines, since front() and back() on an empty vector are undefined.
          ASSERT_EQ(static_cast<std::int64_t>(lines.size()), got.records);
          if (!lines.empty()) {
            EXPECT_EQ(TimeCell(lines.front()), got.first);
            EXPECT_EQ(TimeCell(lines.back()), got.last);
          }
        }
      }
    }
  }
}

// First asks for the clash by names alone, without a store, then runs an export whose named
// devices clash. The run must be refused for the same reason and in the same words, with the real
// folder in the path.
TEST_F(EngineTest, DevicesThatWouldShareAFileAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> devices;
    const char* message;  // null: no collision
  } cases[] = {
      {"slash and underscore",
       {"A1", "a/b", "B2", "a_b"},
       "devices a/b and a_b would both write /out/gps_a_b.csv"},
      {"two replaced characters",
       {"a:b", "A1", "a*b"},
       "devices a:b and a*b would both write /out/gps_a_b.csv"},
      {"the same number twice", {"A1", "A1"}, nullptr},
      {"different letters beyond ASCII", {"\u00C41", "\u00C51"}, nullptr},  // Ä1 Å1
#ifdef _WIN32
      {"case differs", {"A1", "a1"}, "devices A1 and a1 would both write /out/gps_a1.csv"},
      // Windows file systems fold every letter, not only A-Z.
      {"case of a Latin-1 letter differs",
       {"\u00C41", "\u00E41"},
       "devices \u00C41 and \u00E41 would both write /out/gps_\u00E41.csv"},
      {"case of a Greek letter differs",
       {"\u03A31", "B2", "\u03C31"},
       "devices \u03A31 and \u03C31 would both write /out/gps_\u03C31.csv"},
#else
      {"case differs", {"A1", "a1"}, nullptr},
      {"case of a Latin-1 letter differs", {"\u00C41", "\u00E41"}, nullptr},
      {"case of a Greek letter differs", {"\u03A31", "B2", "\u03C31"}, nullptr},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clash = FindFileNameCollision("/out/", c.devices);
    // Stops the test when the answer is of the wrong sort, so below this a clash that was found
    // has a message to be compared with.
    ASSERT_EQ(clash.has_value(), c.message != nullptr);
    if (clash) {
      EXPECT_EQ(clash->Message(), c.message);
    }
  }

  std::string error;
  auto file = DayFile::Create(store_.file("2020-03-01.dat"), {}, &error);
  ASSERT_TRUE(file) << error;
  const std::string blob = Blob("2020-03-01 08:00:00", 1);
  // The three devices all have a row on the day, so the refusal cannot come from a lack of data.
  for (const char* dev : {"A1", "a/b", "a_b"}) {
    ASSERT_TRUE(file->AddRow(dev, "2020-03-01 08:00:00", &blob));
  }
  ASSERT_TRUE(file->Finish(&error)) << error;

  // Named devices: refused before the first day, nothing written.
  TempDir out;
  std::vector<ProgressLine> lines;
  ExportObserver observer;
  observer.onLine = [&](const ProgressLine& line) { lines.push_back(line); };
  // The clash is an error here because the caller named the devices. With all devices of the store
  // the run goes on without the pair, as the next test shows.
  const ExportReport report = Export(out.folder(), {"A1", "a/b", "a_b"}, false, 0, observer);
  EXPECT_EQ(report.outcome, ExportOutcome::kNameCollision);
  EXPECT_EQ(report.error, "devices a/b and a_b would both write " + out.folder() + "gps_a_b.csv");
  EXPECT_EQ(FilesIn(out.path()), std::vector<std::string>{});
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().failure);
  EXPECT_NE(lines.back().text.find("Export failed, devices a/b and a_b"), std::string::npos);
}

// With every device of the store the store chose the numbers: a device whose
// files cannot be made, or whose files would be another's, is skipped (both
// of such a pair), and every other device is exported. The counts are those
// of the files written.
TEST_F(EngineTest, AnOpenSetSkipsDevicesWhoseFilesCannotBeMadeAndExportsTheRest) {
  // Common file systems allow 255 bytes or characters for one file name, so 300 letters are too
  // long before "gps_" and ".csv" are even added.
  const std::string longName(300, 'L');
  const std::string tooLong = "its file name is too long for the export folder";
  struct Case {
    const char* name;
    // Devices with a row on day 1 and on day 3.
    std::vector<std::string> day1, day3;
    std::vector<MapFormat> formats;
    // Reasons name the pair in the order the devices were met. In the second case a_b and a:b are
    // both set against a/b, the first to take the name, so a/b itself has one reason though it
    // clashes twice.
    std::map<std::string, std::string> skipped;  // device -> reason (folder as "/out/")
  } cases[] = {
      {"a pair met on one day",
       {"A1", "a/b", "a_b"},
       {"A1"},
       {},
       {{"a/b", "devices a/b and a_b would both write /out/gps_a_b.csv"},
        {"a_b", "devices a/b and a_b would both write /out/gps_a_b.csv"}}},
      {"the second of a pair met days after the first wrote",
       {"a/b", "A1"},
       {"A1", "a/b", "a_b", "a:b"},
       {},
       {{"a/b", "devices a/b and a_b would both write /out/gps_a_b.csv"},
        {"a_b", "devices a/b and a_b would both write /out/gps_a_b.csv"},
        {"a:b", "devices a/b and a:b would both write /out/gps_a_b.csv"}}},
      {"a number too long for a file name",
       {longName, "A1"},
       {longName, "A1"},
       {},
       {{longName, tooLong}}},
      {"map files and the combined file leave skipped devices out",
       {"A1", "a/b", longName},
       {"a_b", "A1"},
       {MapFormat::kGpx},
       {{"a/b", "devices a/b and a_b would both write /out/gps_a_b.csv"},
        {"a_b", "devices a/b and a_b would both write /out/gps_a_b.csv"},
        {longName, tooLong}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir store;
    for (const auto& [day, devices] : {std::pair{1, c.day1}, std::pair{3, c.day3}}) {
      std::string error;
      const std::string date = "2020-03-0" + std::to_string(day);
      auto file = DayFile::Create(store.file(date + ".dat"), {}, &error);
      ASSERT_TRUE(file) << error;
      int parking = 0;
      for (const std::string& dev : devices) {
        // Two records per device and day. A1 is on both days in each case, which gives the 4 lines
        // and the 2 per day expected below.
        for (const char* time : {" 08:00:00", " 08:00:30"}) {
          const std::string blob = Blob(date + time, ++parking);
          ASSERT_TRUE(file->AddRow(dev, date + time, &blob));
        }
      }
      ASSERT_TRUE(file->Finish(&error)) << error;
    }
    db_ = store.folder();
    TempDir out;
    // A file from before the run stands under the very name the clashing devices share. It must
    // outlast the run, also in the case where a/b has given lines on day 1 and its clash shows up
    // on day 3.
    WriteFileBytes(out.file("gps_a_b.csv"), "earlier export\r\n");
    ExportRequest request;
    request.dbFolder = db_;
    request.exportFolder = out.folder();
    request.allDevices = true;
    request.start = start_;
    request.end = end_;
    request.mapFormats = c.formats;
    request.combined = !c.formats.empty();
    // A named zone keeps the map files from depending on the zone of the machine the test runs on.
    request.timeZone = "UTC";
    const ExportReport report = RunExport(manager_, request, {});

    EXPECT_EQ(report.outcome, ExportOutcome::kDone) << report.error;
    EXPECT_FALSE(report.Ok()) << "a device was skipped";
    EXPECT_EQ(report.SkippedDevices(), c.skipped.size());
    std::map<std::string, std::string> skipped;
    std::int64_t exported = 0;
    for (const DeviceReport& device : report.devices) {
      if (!device.skipped.empty()) {
        // The reason holds the path of the temporary folder, which differs from run to run;
        // putting "/out/" in its place lets the table above use fixed texts.
        skipped[device.devIdno] = ReplaceAll(device.skipped, out.folder(), "/out/");
        EXPECT_EQ(device.records, 0);
        EXPECT_EQ(device.trackFile, "");
      } else {
        exported += device.records;
      }
    }
    EXPECT_EQ(skipped, c.skipped);
    // Only A1 is exported: 2 lines on each of its days, and the days' and
    // the run's counts are of those lines alone.
    EXPECT_EQ(exported, 4);
    EXPECT_EQ(report.records, 4);
    ASSERT_EQ(report.days.size(), 3u);
    // Day 1 has written lines of a/b in some cases before the clash is known, so the counts must
    // be taken back when a device is dropped, not merely stop growing.
    EXPECT_EQ(report.days[0].written, 2);
    EXPECT_EQ(report.days[2].written, 2);
    EXPECT_EQ(ReadFileBytes(out.file("gps_a_b.csv")), "earlier export\r\n");
    std::vector<std::string> files = {"gps_A1.csv", "gps_a_b.csv"};
    if (!c.formats.empty()) files = {"gps_A1.csv", "gps_A1.gpx", "gps_a_b.csv", "tracks.gpx"};
    EXPECT_EQ(FilesIn(out.path()), files);
    if (!c.formats.empty()) {
      const std::string combined = ReadFileBytes(out.file("tracks.gpx"));
      EXPECT_NE(combined.find("<name>A1</name>"), std::string::npos) << combined;
      // Looks for the start of a name element, so it catches a/b and a_b with one search; the
      // letters of the long name are looked for on the next line.
      EXPECT_EQ(combined.find("<name>a"), std::string::npos) << combined;
      EXPECT_EQ(combined.find("LLLL"), std::string::npos);
    }
    EXPECT_NE(RunSummaryLine(report).find("1 device (" + std::to_string(c.skipped.size()) +
                                          " skipped), 4 records"),
              std::string::npos)
        << RunSummaryLine(report);
  }
}

TEST_F(EngineTest, ProgressCountsDaysAndAStopLeavesEarlierFilesAsTheyWere) {
  for (int day : {1, 2, 3}) {
    std::string error;
    const std::string date = "2020-03-0" + std::to_string(day);
    auto file = DayFile::Create(store_.file(date + ".dat"), {}, &error);
    ASSERT_TRUE(file) << error;
    const std::string blob = Blob(date + " 08:00:00", day);
    ASSERT_TRUE(file->AddRow("A1", date + " 08:00:00", &blob));
    ASSERT_TRUE(file->AddRow("B2", date + " 08:00:00", &blob));
    ASSERT_TRUE(file->Finish(&error)) << error;
  }
  TempDir out;
  std::vector<std::pair<int, int>> counts;
  ExportObserver observer;
  observer.onDays = [&](int done, int total) { counts.emplace_back(done, total); };
  ASSERT_TRUE(Export(out.folder(), {"A1", "B2"}, false, 0, observer).Ok());
  // One call per finished day, with the total known from the first call on.
  EXPECT_EQ(counts, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  const std::string a1 = ReadFileBytes(out.folder() + "gps_A1.csv");
  const std::string b2 = ReadFileBytes(out.folder() + "gps_B2.csv");

  for (int threads : {0, 2}) {
    SCOPED_TRACE(threads);
    // A stop request cannot be taken back, so each round needs a source of its own; a shared one
    // would stop the second round before it began.
    std::stop_source stop;
    std::vector<ProgressLine> lines;
    observer.onDays = [&](int done, int) {
      if (done == 1) stop.request_stop();
    };
    observer.onLine = [&](const ProgressLine& line) { lines.push_back(line); };
    // From the 2nd on, each device has two lines instead of three, and C3 would get a file of its
    // own. Had the stopped run replaced anything, the bytes or the list of files below would show
    // it.
    start_ = Date(2020, 3, 2);  // a run that would write other files
    const ExportReport report =
        Export(out.folder(), {"A1", "B2", "C3"}, false, threads, observer, stop.get_token());
    EXPECT_EQ(report.outcome, ExportOutcome::kCancelled);
    EXPECT_FALSE(report.Ok());
    EXPECT_EQ(ReadFileBytes(out.folder() + "gps_A1.csv"), a1);
    EXPECT_EQ(ReadFileBytes(out.folder() + "gps_B2.csv"), b2);
    EXPECT_EQ(FilesIn(out.path()), (std::vector<std::string>{"gps_A1.csv", "gps_B2.csv"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().text.find("Export cancelled"), std::string::npos);
    EXPECT_TRUE(lines.back().failure);
  }
}

// Track files handed to the disk while the run goes on (here after every
// device's day) end with the same bytes, and a run stopped meanwhile leaves
// none of its files behind.
TEST_F(EngineTest, FlushesAheadOfTheEndChangeNoByteAndAStopLeavesNothing) {
  MakeShuffledStore(store_.path(), kKinds[0]);
  TempDir plain;
  const ExportReport expected = Export(plain.folder(), {}, true);
  ASSERT_TRUE(expected.Ok()) << expected.error;
  for (int threads : {0, 2}) {
    SCOPED_TRACE(threads);
    TempDir out;
    ExportRequest request = Request(out.folder(), {}, true, threads);
    // One byte is reached by the first line written, so flushing starts as early as it can. With a
    // larger value, a store this small might end without a flush and the test would prove nothing.
    request.flushAheadBytes = 1;
    const ExportReport report = RunExport(manager_, request, {});
    ASSERT_TRUE(report.Ok()) << report.error;
    ASSERT_EQ(report.devices.size(), expected.devices.size());
    for (const DeviceReport& device : expected.devices) {
      SCOPED_TRACE(device.devIdno);
      EXPECT_EQ(ReadFileBytes(TrackFileName(out.folder(), device.devIdno)),
                ReadFileBytes(device.trackFile));
    }
    EXPECT_EQ(FilesIn(out.path()), FilesIn(plain.path()));

    TempDir stopped;
    // The request is used again with the low flush limit still set, so data has gone to the disk
    // by the time the stop comes after the first day. The folder must be empty all the same.
    request.exportFolder = stopped.folder();
    std::stop_source stop;
    ExportObserver observer;
    observer.onDays = [&](int done, int) {
      if (done == 1) stop.request_stop();
    };
    EXPECT_EQ(RunExport(manager_, request, observer, stop.get_token()).outcome,
              ExportOutcome::kCancelled);
    EXPECT_EQ(FilesIn(stopped.path()), std::vector<std::string>{});
  }
}

// A day the run was stopped in was not read to its end: it is not reported
// as exported, nor are the days after it; none of them counts lines, and
// none gets a result line.
TEST_F(EngineTest, TheDayARunWasStoppedInAndTheDaysAfterItAreNotExported) {
  for (int day : {1, 2, 3}) {
    std::string error;
    const std::string date = "2020-03-0" + std::to_string(day);
    auto file = DayFile::Create(store_.file(date + ".dat"), {}, &error);
    ASSERT_TRUE(file) << error;
    // More rows than a reader reads between looks at a stop request.
    for (int i = 0; i < 3 * 4096; ++i) {
      char time[32];
      std::snprintf(time, sizeof time, "%s %02d:%02d:%02d", date.c_str(), i / 3600, i / 60 % 60,
                    i % 60);
      const std::string blob = Blob(time, i);
      ASSERT_TRUE(file->AddRow(i % 2 == 0 ? "A1" : "B2", time, &blob));
    }
    ASSERT_TRUE(file->Finish(&error)) << error;
  }
  for (int threads : {0, 2}) {
    SCOPED_TRACE(threads);
    TempDir out;
    std::stop_source stop;
    std::vector<ProgressLine> lines;
    ExportObserver observer;
    observer.onLine = [&](const ProgressLine& line) { lines.push_back(line); };
    ExportRequest request;
    request.dbFolder = db_;
    request.exportFolder = out.folder();
    request.devices = {"A1", "B2"};
    request.start = start_;
    request.end = end_;
    request.readerThreads = threads;
    request.rowObserver = [&](const std::string& dayFile, std::uint64_t row) {
      // The stop comes in the middle of the 2nd: 7,288 rows of it are still to be read, enough for
      // the reader to notice the request before the day's end. Requesting a stop from a reader's
      // thread is allowed, as stop_source is made for use across threads.
      if (dayFile.find("2020-03-02") != std::string::npos && row == 5000) stop.request_stop();
    };
    const ExportReport report = RunExport(manager_, request, observer, stop.get_token());
    EXPECT_EQ(report.outcome, ExportOutcome::kCancelled);
    ASSERT_EQ(report.days.size(), 3u) << "every day of the range is in the report";
    // Readers may be stopped before the first day is written too.
    if (threads == 0) {
      // On the calling thread the days are handled in turn, so the first is finished before a row
      // of the second is read. That makes its full count certain here and not with readers.
      EXPECT_EQ(report.days[0].status, DayStatus::kExported);
      EXPECT_EQ(report.days[0].written, 3 * 4096);
    }
    for (int i : {1, 2}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(report.days[i].status, DayStatus::kNotExported);
      EXPECT_EQ(report.days[i].written, 0);
    }
    // The report lists days that were not begun too, and each must carry its own date for the
    // reader of the report.
    EXPECT_EQ(std::make_tuple(report.days[2].year, report.days[2].month, report.days[2].day),
              std::make_tuple(2020, 3, 3));
    for (const ProgressLine& line : lines) {
      // The capital E matters: "Start export 2020-03-02 gps" may well be among the lines, while
      // the result line begins with "Export" and the date.
      EXPECT_EQ(line.text.find("Export 2020-03-02"), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find("Export 2020-03-03"), std::string::npos) << line.text;
    }
    EXPECT_EQ(FilesIn(out.path()), std::vector<std::string>{});

    RunReportHeader header;
    const auto json = nlohmann::ordered_json::parse(RunReportJson(header, report));
    EXPECT_EQ(json["days"][1]["status"], "not exported");
    EXPECT_EQ(json["days"][1]["written"], 0);
  }
}

// A device number that is not UTF-8 cannot be written in JSON as it is;
// its bytes (and its file's) are given in hex, so two such devices stay
// apart.
TEST(RunReportJsonTest, TextThatIsNotUtf8IsGivenInHexToo) {
  // The literals with a letter or digit after the escape are split because \x takes as many hex
  // digits as follow: "\xffB" would be read as one escape too large for a char.
  const struct {
    std::string devIdno;
    const char* hex;  // null: the text is UTF-8
  } cases[] = {
      {"A\xff"
       "B",
       "41ff42"},
      {"A\xfe"
       "B",
       "41fe42"},
      {"\xc3\x84"
       "1",
       nullptr},                         // U+00C4
      {"\xe8\xbd\xa6", nullptr},         // U+8F66
      {"\xc0\x80", "c080"},              // an overlong NUL
      {"\xed\xa0\x80", "eda080"},        // a surrogate
      {"\xf4\x90\x80\x80", "f4908080"},  // past U+10FFFF
      {"\xe8\xbd", "e8bd"},              // cut short
  };
  ExportReport report;
  for (const auto& c : cases) {
    // The reference holds only until the next emplace_back, which may move the vector's elements;
    // both fields are set before that.
    DeviceReport& device = report.devices.emplace_back();
    device.devIdno = c.devIdno;
    device.trackFile = "/out/gps_" + c.devIdno + ".csv";
  }
  const auto json = nlohmann::ordered_json::parse(RunReportJson({}, report));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& device = json["devices"][i];
    EXPECT_EQ(device["status"], "exported");
    if (cases[i].hex == nullptr) {
      EXPECT_EQ(device["devIDNO"], cases[i].devIdno);
      EXPECT_FALSE(device.contains("devIDNOHex"));
      EXPECT_FALSE(device.contains("trackFileHex"));
    } else {
      EXPECT_EQ(device["devIDNOHex"], cases[i].hex);
      // The path is given in hex as a whole: "/out/gps_" is 2f6f75742f6770735f and ".csv" is
      // 2e637376, around the bytes of the device number.
      EXPECT_EQ(device["trackFileHex"],
                "2f6f75742f6770735f" + std::string(cases[i].hex) + "2e637376");
    }
  }
}

// An output that keeps what it is fed, for the seam's tests.
struct Recorded {
  // Shared by the outputs of a run and not locked, so it relies on the run feeding its outputs
  // from one thread at a time, also when two readers read the days.
  std::map<std::string, std::vector<std::string>> lines;  // by device: each point as a CSV line
  std::map<std::string, std::vector<std::string>> times;  // by device: each point's stored time
  int created = 0, finished = 0, destroyed = 0, released = 0;
};

class RecordingOutput : public TrackOutput {
 public:
  RecordingOutput(Recorded& log, std::string dev) : log_(log), dev_(std::move(dev)) {}
  // Counted apart from Finish, so a test can tell an output that was dropped from one that was
  // completed. The log must outlive the outputs, since the destructor still writes to it.
  ~RecordingOutput() override { ++log_.destroyed; }
  bool Write(const ExportPoint& point) override {
    std::string line;
    // Numbers the points from 1 for each device, as the No column does, by taking the count of
    // lines kept so far. Pushing the line before building it would shift every number by one.
    AppendTrackLine(line, static_cast<std::int32_t>(log_.lines[dev_].size() + 1), point.devIdno,
                    point.record);
    log_.lines[dev_].push_back(line);
    log_.times[dev_].emplace_back(point.gpstime);
    return true;
  }
  bool EndDay(bool releaseDescriptor) override {
    // Counts the requests to give up the file descriptor between days, which the test expects not
    // to happen with so few devices.
    if (releaseDescriptor) ++log_.released;
    return true;
  }
  bool Finish() override {
    ++log_.finished;
    return true;
  }

 private:
  Recorded& log_;
  std::string dev_;
};

class RecordingFormat : public TrackOutputFormat {
 public:
  explicit RecordingFormat(Recorded& log) : log_(log) {}
  std::string FilePath(const std::string& folder, const std::string& dev) const override {
    return folder + "points-" + dev;  // nothing replaced: "a/b" and "a_b" stay apart
  }
  // The path is ignored and no file is made, so a run with this format leaves nothing of it in the
  // folder; what it was fed is in the log alone.
  std::unique_ptr<TrackOutput> Create(const std::string&, const std::string& dev,
                                      std::string*) override {
    ++log_.created;
    return std::make_unique<RecordingOutput>(log_, dev);
  }

 private:
  Recorded& log_;
};

TEST_F(EngineTest, OtherFormatsAreFedTheCsvFilesPointsInTheirOrder) {
  TempDir store;
  MakeShuffledStore(store.path(), kKinds[1]);
  db_ = store.folder();
  Recorded log;
  ExportRequest request;
  request.dbFolder = db_;
  request.start = start_;
  request.end = end_;
  request.allDevices = true;
  request.readerThreads = 2;
  request.formats = {std::make_shared<RecordingFormat>(log)};
  TempDir out;
  request.exportFolder = out.folder();
  const ExportReport report = RunExport(manager_, request, {});
  ASSERT_TRUE(report.Ok()) << report.error;
  // One output for each device, finished and then destroyed once each. Equal counts show that none
  // was left open or made twice.
  EXPECT_EQ(log.created, static_cast<int>(report.devices.size()));
  EXPECT_EQ(log.finished, log.created);
  EXPECT_EQ(log.destroyed, log.created);
  EXPECT_EQ(log.released, 0) << "few files: descriptors kept";
  for (const DeviceReport& device : report.devices) {
    SCOPED_TRACE(device.devIdno);
    const std::string csv = ReadFileBytes(device.trackFile);
    // The recorded lines are built by the same function that formats track lines, their CRLF
    // included, so joined after the header they must equal the CSV file. That covers the points,
    // their order and their numbers in one comparison.
    std::string fed = kHeader;
    for (const std::string& line : log.lines[device.devIdno]) fed += line;
    EXPECT_EQ(fed, csv);
    // The stored time of each point is that row's: here the record's own.
    for (std::size_t i = 0; i < log.times[device.devIdno].size(); ++i) {
      EXPECT_NE(log.lines[device.devIdno][i].find("," + log.times[device.devIdno][i] + ","),
                std::string::npos)
          << i;
    }
  }

  // A run stopped after its last day finishes none of them.
  Recorded stopped;
  request.formats = {std::make_shared<RecordingFormat>(stopped)};
  std::stop_source stop;
  // Called when the days have been read and before the outputs are finished, so a stop from here
  // reaches the run at its last chance to give up. The outputs exist by then, must not be
  // finished, and must still be destroyed.
  request.finishObserver = [&] { stop.request_stop(); };
  TempDir out2;
  request.exportFolder = out2.folder();
  request.allDevices = false;
  request.devices = {"D1", "D2"};
  EXPECT_EQ(RunExport(manager_, request, {}, stop.get_token()).outcome, ExportOutcome::kCancelled);
  request.finishObserver = nullptr;
  EXPECT_EQ(stopped.created, 2);
  EXPECT_EQ(stopped.finished, 0);
  EXPECT_EQ(stopped.destroyed, 2);

  // Their file names count when two devices would share one.
  Recorded clash;
  auto format = std::make_shared<RecordingFormat>(clash);
  EXPECT_FALSE(FindFileNameCollision("/out/", {"a_b", "x"}, {format}));
  // Gives one path for any device, while the CSV names gps_A1.csv and gps_B2.csv stay different. A
  // clash found here can therefore only come from the added format.
  struct SameName : RecordingFormat {
    using RecordingFormat::RecordingFormat;
    std::string FilePath(const std::string& folder, const std::string&) const override {
      return folder + "one-file";
    }
  };
  const auto same =
      FindFileNameCollision("/out/", {"A1", "B2"}, {std::make_shared<SameName>(clash)});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Message(), "devices A1 and B2 would both write /out/one-file");
}

}  // namespace
