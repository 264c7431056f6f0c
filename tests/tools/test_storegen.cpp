/*
 * Checks the store generator from the bytes up: packed times and blobs against worked values,
 * single day databases through DayFile, whole stores through GenerateStore, and last the
 * command-line program run as a child process. What was written is read back another way: blobs
 * through the record decoder, databases through a small SQLite wrapper, stores against fixes made
 * again by GenerateDeviceDay. A day file has to be finished before its rows can be read. The
 * fixtures own a temporary folder, so their tests start from an empty one, and tables of cases
 * name the failing case through SCOPED_TRACE.
 */
#include "tools/storegen.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "track/gpsrecord.h"
#include "xlib/xbytebuffer.h"

namespace {

namespace fs = std::filesystem;

// Makes binary mismatches readable: the two bytes 0x07 0xff become "07 ff". The loop variable is
// unsigned because a negative char would index before the digit table.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// Feeds a blob to the record decoder. The buffer is told the byte order before decoding, since the
// blob's integers are stored low byte first.
GpsRecord Decode(const std::string& blob) {
  xByteBuffer buffer(1024, false);
  buffer.SetLittleEndian(true);
  buffer.Clear();
  buffer.Write(blob.data(), static_cast<std::int32_t>(blob.size()));
  return DecodeGpsRecord(buffer);
}

// Read-only access to a written file, closed when it goes.
class Db {
 public:
  explicit Db(const std::string& path) {
    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. Write
    // access matters for WAL files even though the tests only read: the last connection to close
    // can then remove the -wal and -shm files.
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite usually hands back a handle even when opening fails, and that handle must be closed
    // too, so it is owned before anyone looks at the result.
    db_.reset(raw);
  }
  // A handle alone does not prove success, so the error code is asked as well. It belongs to the
  // most recent SQLite call, so this is meant to be called straight after opening.
  bool ok() const { return db_ != nullptr && sqlite3_errcode(db_.get()) == SQLITE_OK; }

  // Every row's columns as text, blobs as their bytes, NULL as "<null>".
  std::vector<std::vector<std::string>> Query(const std::string& sql) const {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* raw = nullptr;
    // SQL that cannot be prepared fails the test with SQLite's message and gives no rows. The test
    // itself goes on, so callers that index into the result check its size first.
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_.get());
      return rows;
    }
    // Finalizes the statement on every way out. sqlite3_close refuses to close a connection that
    // still has open statements.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    while (sqlite3_step(raw) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(raw); ++c) {
        // The type is asked before the value is fetched, because fetching can convert it. A marker
        // text keeps NULL apart from an empty blob, which comes back as an empty string.
        if (sqlite3_column_type(raw, c) == SQLITE_NULL) {
          row.push_back("<null>");
          continue;
        }
        // The pointer is fetched before the size, the order SQLite asks for. Integers are
        // converted to text on the way, which is why counts are compared with strings such as
        // "100".
        const void* data = sqlite3_column_blob(raw, c);
        const int size = sqlite3_column_bytes(raw, c);
        row.emplace_back(static_cast<const char*>(data), static_cast<std::size_t>(size));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  std::string Value(const std::string& sql) const {
    auto rows = Query(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }

 private:
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_{nullptr, sqlite3_close};
};

// The names SQLite gives the rollback journal, the write-ahead log and its shared-memory index. If
// one of them exists, the database file may not be complete by itself.
bool HasSideFiles(const std::string& path) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (fs::exists(path + suffix)) return true;
  }
  return false;
}

// Byte 18 of a database header: 1 for a rollback journal, 2 for WAL.
int HeaderJournalByte(const std::string& path) {
  const std::string bytes = ReadFileBytes(path);
  // A file of fewer than 20 bytes gives -1. The cast to unsigned keeps a byte of 0xff from looking
  // like that -1.
  return bytes.size() > 19 ? static_cast<unsigned char>(bytes[18]) : -1;
}

// ---------------------------------------------------------------------------
// Blob encoding

TEST(PackGpsTime, PutsEachFieldInItsBits) {
  // The worked example adds up as year 20 = 0x14, month 2 << 6 = 0x80, day 25 << 10 = 0x6400, hour
  // 7 << 15 = 0x38000, minute 15 << 20 = 0xF00000 and second 32 << 26 = 0x80000000, together
  // 0x80F3E494. Values too wide for their field are cut to it: month 16 leaves 0 in four bits, and
  // year 2064 leaves 64 & 63 = 0.
  struct Case {
    const char* name;
    int year, month, day, hour, minute, second;
    std::uint32_t expected;
  } cases[] = {
      {"zero point", 2000, 0, 0, 0, 0, 0, 0x00000000u},
      {"year bits 0-5", 2063, 0, 0, 0, 0, 0, 0x0000003Fu},
      {"month bits 6-9", 2000, 12, 0, 0, 0, 0, 0x00000300u},
      {"day bits 10-14", 2000, 0, 31, 0, 0, 0, 0x00007C00u},
      {"hour bits 15-19", 2000, 0, 0, 23, 0, 0, 0x000B8000u},
      {"minute bits 20-25", 2000, 0, 0, 0, 59, 0, 0x03B00000u},
      {"second bits 26-31", 2000, 0, 0, 0, 0, 59, 0xEC000000u},
      {"every bit", 2063, 15, 31, 31, 63, 63, 0xFFFFFFFFu},
      {"worked example", 2020, 2, 25, 7, 15, 32, 0x80F3E494u},
      {"too wide a month stays in its field", 2000, 16, 0, 0, 0, 0, 0x00000000u},
      {"2064 wraps to 2000", 2064, 1, 1, 0, 0, 0, 0x00000440u},
  };
  for (const Case& c : cases) {
    // Adds the case's name to failures inside this pass; EXPECT lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PackGpsTime(c.year, c.month, c.day, c.hour, c.minute, c.second), c.expected);
  }
}

TEST(EncodeGpsBlob, ReproducesTheWorkedExampleByteForByte) {
  // Longitude and latitude in millionths of a degree, then the speed in tenths of a km/h: 0x028f
  // is 655, or 65.5 km/h.
  const GpsBlobHeader header{114057912, 22543210, 0x028f, PackGpsTime(2020, 2, 25, 7, 15, 32)};
  const GpsHeaderBytes zeros{};
  // An item is a two-byte tag, low byte first, one length byte and the data. Mileage has tag 263 =
  // 0x0107 and so starts "07 01 04", followed by 123456789 = 0x075BCD15 as "15 cd 5b 07".
  const std::string blob = EncodeGpsBlob(header,
                                         {{kBlobTagMileage, LittleEndian32(123456789)},
                                          {kBlobTagFuel, LittleEndian32(4550)},
                                          {kBlobTagParking, LittleEndian32(300)}},
                                         &zeros);
  EXPECT_EQ(Hex(blob),
            "00 00 00 00 b8 62 cc 06 6a fb 57 01 00 00 8f 02 00 00 00 00 94 e4 f3 80 00 00 00 00 "
            "07 01 04 15 cd 5b 07 06 01 04 c6 11 00 00 05 01 04 2c 01 00 00");
  // The shared fixture other tests build their stores from is this blob.
  EXPECT_EQ(Hex(WorkedExampleBlob()), Hex(blob));
}

TEST(EncodeGpsBlob, KeepsTheBaseBytesOnlyWhereTheExporterDoesNotRead) {
  GpsHeaderBytes base;
  // A filler that is not zero shows both mistakes: a kept byte that was cleared and a header field
  // that was not written. The fields take bytes 4-11, 14-15 and 20-23; the other 14 of the 28
  // header bytes must still read aa.
  base.fill(0xAA);
  // Negative coordinates are stored in two's complement, so -2 appears as "fe ff ff ff".
  const std::string blob = EncodeGpsBlob({-1, -2, 0x1234, 0x89ABCDEFu}, {}, &base);
  EXPECT_EQ(Hex(blob),
            "aa aa aa aa ff ff ff ff fe ff ff ff aa aa 34 12 aa aa aa aa ef cd ab 89 aa aa aa aa");
  EXPECT_EQ(Hex(EncodeGpsBlob({}, {})), Hex(std::string(28, '\0'))) << "no base: zeros";
}

TEST(EncodeGpsBlob, ItemDataUpTo255BytesFitsTheLengthByte) {
  struct Case {
    const char* name;
    // 28 header bytes, 3 bytes of tag and length, then the data: the longest item gives 286 bytes.
    // At 256 the length no longer fits its byte, and the encoder answers with an empty string.
    std::size_t size;
    std::size_t expectedBlob;  // 0: refused
  } cases[] = {
      {"empty item", 0, 28 + 3},
      {"longest item", 255, 28 + 3 + 255},
      {"one byte too long", 256, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string blob = EncodeGpsBlob({}, {{0x0102, std::string(c.size, 'x')}});
    ASSERT_EQ(blob.size(), c.expectedBlob);
    // A refused blob is empty, and substr(28, 3) on it would throw.
    if (c.expectedBlob != 0) {
      EXPECT_EQ(Hex(blob.substr(28, 3)),
                Hex(std::string("\x02\x01", 2) + static_cast<char>(c.size)));
    }
  }
}

TEST(EncodeGpsFix, DecodesToTheFixRoundedToItsStoredUnits) {
  // The two types order their fields differently: a fix has latitude before longitude and mileage
  // before fuel, the raw form the other way round. The last number of a fix has no counterpart in
  // GpsFixRaw, so it is not compared here.
  struct Case {
    const char* name;
    GpsFix fix;
    GpsFixRaw expected;
  } cases[] = {
      {"worked example",
       {2020, 2, 25, 7, 15, 32, 22.54321, 114.057912, 65.5, 123456.789, 45.5, 300, 90},
       {0x80F3E494u, 655, 4550, 123456789u, 114057912, 22543210, 300}},
      {"rounds to the nearest unit",
       {2021, 12, 31, 23, 59, 59, 22.5432104, 114.0579126, 12.36, 1234.5678, 45.678, 0, 0},
       {PackGpsTime(2021, 12, 31, 23, 59, 59), 124, 4568, 1234568u, 114057913, 22543210, 0}},
      {"south and west are negative",
       {2030, 6, 1, 12, 0, 0, -33.8688197, -151.2092955, 0, 0, 0, 86400, 270},
       {PackGpsTime(2030, 6, 1, 12, 0, 0), 0, 0, 0, -151209296, -33868820, 86400}},
      {"largest speed and fuel the fields hold",
       {2000, 1, 1, 0, 0, 0, 0, 0, 1638.3, 4294967.295, 2621.43, 2147483647, 359},
       {PackGpsTime(2000, 1, 1, 0, 0, 0), 16383, 262143, 4294967295u, 0, 0, 2147483647}},
  };
  // Scaling is by 10 for speed, 100 for fuel, 1000 for mileage and a million for degrees, then
  // rounding to the nearest integer. So 12.36 km/h is 123.6 and becomes 124, and 45.678 litres
  // become 4568. In the largest case 16383 is 2^14 - 1 and 262143 is 2^18 - 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every field of the decoded record, compared whole.
    const GpsRecord got = Decode(EncodeGpsFix(c.fix));
    // The decoded fields are put in GpsFixRaw order, so one comparison also catches two fields
    // that were swapped.
    EXPECT_EQ(
        (GpsFixRaw{got.time, got.speed, got.fuel, got.mileage, got.lng, got.lat, got.parkingTime}),
        c.expected);
    // Tests of the exporter predict its output through RawFromFix.
    EXPECT_EQ(RawFromFix(c.fix), c.expected);
  }
}

TEST(EncodeGpsFix, FillsTheSkippedBytesAndCarriesAnUnknownItem) {
  const std::string blob =
      EncodeGpsFix({2020, 2, 25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // an all-zero fix
  // The ranges and the item walk below index into the header, so a shorter blob stops the test
  // here.
  ASSERT_GE(blob.size(), 28u);
  struct Range {
    // The parts of the 28-byte header outside longitude, latitude, speed and time.
    std::size_t offset, size;
  } skipped[] = {{0, 4}, {12, 2}, {16, 4}, {24, 4}};
  for (const Range& r : skipped) {
    SCOPED_TRACE(r.offset);
    EXPECT_NE(blob.substr(r.offset, r.size), std::string(r.size, '\0'))
        << "the bytes the exporter skips should hold something";
  }
  // Items: tag and length of each, in order.
  std::vector<std::pair<int, int>> items;
  // Steps from item to item by the length byte. With the lengths expected below, the items start
  // at 28, 35, 42 and 51, and the walk ends at 58, the blob's size.
  for (std::size_t at = 28; at + 3 <= blob.size();) {
    const int tag = static_cast<unsigned char>(blob[at]) | static_cast<unsigned char>(blob[at + 1])
                                                               << 8;
    const int length = static_cast<unsigned char>(blob[at + 2]);
    items.emplace_back(tag, length);
    at += 3 + static_cast<std::size_t>(length);
    if (at == blob.size()) break;
    // A length that points past the end of the blob fails the test here.
    ASSERT_LT(at, blob.size());
  }
  // The item 0x0201 sits before parking time (261) and has 6 data bytes, not 4. A decoder reaches
  // the parking time only if it skips unknown items by their length.
  const std::vector<std::pair<int, int>> expected = {{263, 4}, {262, 4}, {0x0201, 6}, {261, 4}};
  EXPECT_EQ(items, expected);
}

// ---------------------------------------------------------------------------
// Day names and time texts

TEST(Calendar, NamesAndTimeTexts) {
  // Months, days, hours, minutes and seconds are padded to two digits. That makes text order the
  // same as time order, which a later test relies on when it compares gpstime strings.
  EXPECT_EQ(DayFileName({2020, 2, 5}), "2020-02-05.dat");
  EXPECT_EQ(FormatGpsTime({2020, 2, 5}, 7, 5, 9), "2020-02-05 07:05:09");
  EXPECT_EQ(FormatGpsTime({2063, 12, 31}, 23, 59, 59), "2063-12-31 23:59:59");
}

// ---------------------------------------------------------------------------
// DayFile

class DayFileTest : public testing::Test {
 protected:
  std::unique_ptr<DayFile> Create(const DayFileOptions& options = {}) {
    std::string error;
    auto file = DayFile::Create(path_, options, &error);
    // ASSERT cannot be used in a function that returns a value, so the helper only records the
    // failure. Callers check the pointer again with ASSERT_NE before using it.
    EXPECT_NE(file, nullptr) << error;
    return file;
  }

  // Must stay declared before path_, whose initializer calls dir_.file().
  TempDir dir_;
  std::string path_ = dir_.file("2020-02-25.dat");
};

TEST_F(DayFileTest, StoresTextsAndBlobsAndNullAsGiven) {
  auto file = Create();
  ASSERT_NE(file, nullptr);
  // The explicit length is needed because the blob starts with a zero byte, where a plain C string
  // would end.
  const std::string blob("\x00\x01\xff", 3);
  const std::string empty;
  EXPECT_TRUE(file->AddRow("A1", "2020-02-25 00:00:00", &blob));
  EXPECT_TRUE(file->AddRow("A2", "2020-02-25 00:00:30", nullptr));
  // A pointer to an empty string stores a blob of length zero, while nullptr stores SQL NULL. The
  // typeof columns read back below tell the two apart.
  EXPECT_TRUE(file->AddRow("A3", "2020-02-25 00:01:00", &empty));
  EXPECT_EQ(file->rows(), 3);
  std::string error;
  ASSERT_TRUE(file->Finish(&error)) << error;

  Db db(path_);
  ASSERT_TRUE(db.ok());
  const auto rows = db.Query(
      "SELECT devIDNO, typeof(devIDNO), gpstime, typeof(gpstime), gps_data_struct, "
      "typeof(gps_data_struct) FROM drivingroute ORDER BY rowid");
  const std::vector<std::vector<std::string>> expected = {
      {"A1", "text", "2020-02-25 00:00:00", "text", blob, "blob"},
      {"A2", "text", "2020-02-25 00:00:30", "text", "<null>", "null"},
      {"A3", "text", "2020-02-25 00:01:00", "text", "", "blob"},
  };
  EXPECT_EQ(rows, expected);
}

TEST_F(DayFileTest, RawRowsKeepTheirStorageClass) {
  auto file = Create();
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->AddRowRaw(SqlValue::Text("A1"), SqlValue::Text("2020-02-25 00:00:00"),
                              SqlValue::Text("not a blob")));
  EXPECT_TRUE(file->AddRowRaw(SqlValue::Null(), SqlValue::Null(), SqlValue::Integer(7)));
  // The number 1.5 goes into gpstime, a text column, and comes back as text. The integer 7 in the
  // row before stays an integer, because gps_data_struct does not convert what it is given.
  EXPECT_TRUE(file->AddRowRaw(SqlValue::Text("A1"), SqlValue::Real(1.5), SqlValue::Blob("xy")));
  std::string error;
  ASSERT_TRUE(file->Finish(&error)) << error;

  Db db(path_);
  const auto rows = db.Query(
      "SELECT typeof(devIDNO), typeof(gpstime), typeof(gps_data_struct) FROM drivingroute "
      "ORDER BY rowid");
  // The text columns turn numbers into text, as any writer's would.
  const std::vector<std::vector<std::string>> expected = {
      {"text", "text", "text"}, {"null", "null", "integer"}, {"text", "text", "blob"}};
  EXPECT_EQ(rows, expected);
}

TEST_F(DayFileTest, JournalModeAndIndexAsAskedAndNothingLeftBeside) {
  struct Case {
    const char* name;
    // The three flags are, in order: index, WAL, and whether Create makes the drivingroute table.
    DayFileOptions options;
    const char* mode;
    int headerByte;
  } cases[] = {
      {"rollback", {false, false, true}, "delete", 1},
      {"rollback, indexed", {true, false, true}, "delete", 1},
      {"wal", {false, true, true}, "wal", 2},
      {"wal, indexed", {true, true, true}, "wal", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases write to the same path, so from the second pass on Create also has to replace the
    // file of the case before, including a change from rollback to WAL.
    auto file = Create(c.options);
    ASSERT_NE(file, nullptr);
    const std::string blob = EncodeGpsBlob({}, {});
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(file->AddRow("A1", "2020-02-25 00:00:00", &blob));
    std::string error;
    ASSERT_TRUE(file->Finish(&error)) << error;
    // Drops the DayFile first, so the checks below see only what is on disk.
    file.reset();

    EXPECT_FALSE(HasSideFiles(path_)) << "the file is closed and complete";
    EXPECT_EQ(HeaderJournalByte(path_), c.headerByte);
    {
      // The inner block closes this connection before the side files are looked for again. An open
      // WAL database has -wal and -shm files beside it, and they go when its last connection
      // closes.
      Db db(path_);
      ASSERT_TRUE(db.ok());
      EXPECT_EQ(db.Value("PRAGMA journal_mode"), c.mode);
      EXPECT_EQ(db.Value("SELECT count(*) FROM drivingroute"), "100");
      // Joins each index's columns in index order and keeps the indexes that read
      // "devIDNO,gpstime". An index over the same columns the other way round would not count.
      const auto indexes = db.Query(
          "SELECT l.name FROM pragma_index_list('drivingroute') AS l WHERE "
          "(SELECT group_concat(name) FROM (SELECT name FROM pragma_index_info(l.name) "
          "ORDER BY seqno)) = 'devIDNO,gpstime'");
      EXPECT_EQ(indexes.size(), c.options.index ? 1u : 0u);
    }
    EXPECT_FALSE(HasSideFiles(path_)) << "reading it back leaves nothing either";
  }
}

TEST_F(DayFileTest, ReplacesAStaleFile) {
  {
    // The old file is in WAL mode and the new one is not, so the header byte checked below shows
    // whether the file was really made anew.
    auto old = Create({false, true, true});
    ASSERT_NE(old, nullptr);
    for (int i = 0; i < 5; ++i) old->AddRow("OLD", "2020-02-25 00:00:00", nullptr);
    ASSERT_TRUE(old->Finish(nullptr));
  }
  // A leftover rollback journal full of junk. SQLite looks for a journal of this name when it
  // reads a database, so Create has to clear it away along with the old file.
  WriteFileBytes(path_ + "-journal", std::string(4096, '\x5a'));

  auto file = Create();
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->AddRow("NEW", "2020-02-25 00:00:00", nullptr));
  std::string error;
  ASSERT_TRUE(file->Finish(&error)) << error;
  EXPECT_FALSE(HasSideFiles(path_));
  EXPECT_EQ(HeaderJournalByte(path_), 1) << "the old file's WAL mode is gone with it";
  Db db(path_);
  const std::vector<std::vector<std::string>> expected = {{"NEW"}};
  EXPECT_EQ(db.Query("SELECT devIDNO FROM drivingroute"), expected);
}

TEST_F(DayFileTest, WithoutTheTableRowsFailAndFinishReportsTheFirstFailure) {
  auto file = Create({false, false, false});
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->AddRow("A1", "2020-02-25 00:00:00", nullptr));
  // The statement is valid by itself and would create the very table that was missing. It is
  // refused because the row before it failed.
  EXPECT_FALSE(
      file->Exec("CREATE TABLE drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB)"))
      << "a failed file stays failed";
  std::string error;
  EXPECT_FALSE(file->Finish(&error));
  // The message names the file, so a failure among many days can be traced to one of them.
  EXPECT_NE(error.find(path_), std::string::npos) << error;
  EXPECT_FALSE(HasSideFiles(path_));
  Db db(path_);
  ASSERT_TRUE(db.ok());
  // No tables at all shows that the refused CREATE TABLE did not reach the file.
  EXPECT_EQ(db.Value("SELECT count(*) FROM sqlite_master"), "0");
}

TEST_F(DayFileTest, WithoutTheTableTheFileIsADatabaseWithNoTables) {
  auto file = Create({false, false, false});
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Finish(nullptr));
  // SQLite leaves a new database at zero bytes until something is written. A size above zero means
  // that Finish left a real database header, even without tables.
  EXPECT_GT(ReadFileBytes(path_).size(), 0u);
  Db db(path_);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Value("SELECT count(*) FROM sqlite_master"), "0");
}

TEST_F(DayFileTest, ExecShapesATableOfAnotherLayoutForTheRows) {
  auto file = Create({false, false, false});
  ASSERT_NE(file, nullptr);
  // The table has five columns, with an extra one at each end. A row still fits only if AddRow
  // names its columns: id then numbers itself as 1 and extra takes its default 7.
  ASSERT_TRUE(
      file->Exec("CREATE TABLE drivingroute (id INTEGER PRIMARY KEY, devIDNO TEXT, gpstime TEXT, "
                 "gps_data_struct BLOB, extra INTEGER DEFAULT 7)"));
  EXPECT_TRUE(file->AddRow("A1", "2020-02-25 00:00:00", nullptr));
  std::string error;
  ASSERT_TRUE(file->Finish(&error)) << error;
  Db db(path_);
  const std::vector<std::vector<std::string>> expected = {{"1", "A1", "7"}};
  EXPECT_EQ(db.Query("SELECT id, devIDNO, extra FROM drivingroute"), expected);
}

TEST_F(DayFileTest, DroppedWithoutFinishLeavesNoRows) {
  {
    // The file object goes at the end of this block without Finish. AddRow succeeded, yet neither
    // the row nor the table itself may remain, while the file must still open as a database.
    auto file = Create();
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->AddRow("A1", "2020-02-25 00:00:00", nullptr));
  }
  EXPECT_FALSE(HasSideFiles(path_));
  Db db(path_);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.Value("SELECT count(*) FROM sqlite_master WHERE name = 'drivingroute'"), "0");
}

TEST_F(DayFileTest, FinishedFileTakesNoMoreRows) {
  auto file = Create();
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Finish(nullptr));
  // After a successful Finish, rows are refused, and a second Finish is an error with a message of
  // its own, not a repeat of the first success.
  EXPECT_FALSE(file->AddRow("A1", "2020-02-25 00:00:00", nullptr));
  std::string error;
  EXPECT_FALSE(file->Finish(&error));
  EXPECT_FALSE(error.empty());
}

TEST_F(DayFileTest, CreateInAMissingFolderFails) {
  std::string error;
  // DayFile does not make folders; GenerateStore does, as its calendar test shows with the nested
  // folder "a/b".
  EXPECT_EQ(DayFile::Create(dir_.file("no/such/2020-02-25.dat"), {}, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

// ---------------------------------------------------------------------------
// GenerateStore

TEST(StoreNames, DevicesAndFixCounts) {
  // Devices are counted from 0 but named from 1.
  EXPECT_EQ(DeviceName(0), "A1");
  EXPECT_EQ(DeviceName(19), "A20");
  // Fixes start at midnight, so the count is 86400 divided by the interval, rounded up. Every 7
  // seconds gives 12342.86, so 12343 fixes; every 86399 seconds gives two, at second 0 and at the
  // day's last second.
  struct Case {
    int interval, fixes;
  } cases[] = {{30, 2880}, {3600, 24}, {7, 12343}, {86399, 2}, {86400, 1}, {1, 86400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    EXPECT_EQ(FixesPerDay(c.interval), c.fixes);
  }
}

TEST(ValidateStoreOptions, RefusesWhatCannotBeWritten) {
  struct Case {
    const char* name;
    // Each case spoils one thing in otherwise valid options. With three days the skip offsets run
    // from 0 to 2, so 3 is already outside.
    void (*change)(StoreOptions&);
  } cases[] = {
      {"no folder", [](StoreOptions& o) { o.folder.clear(); }},
      {"no days", [](StoreOptions& o) { o.days = 0; }},
      {"no devices", [](StoreOptions& o) { o.devices = 0; }},
      {"zero interval", [](StoreOptions& o) { o.intervalSeconds = 0; }},
      {"interval over a day", [](StoreOptions& o) { o.intervalSeconds = 86401; }},
      {"no such date", [](StoreOptions& o) { o.year = 2021, o.month = 2, o.day = 29; }},
      {"before 2000", [](StoreOptions& o) { o.year = 1999, o.month = 12, o.day = 31; }},
      {"runs past 2063",
       [](StoreOptions& o) { o.year = 2063, o.month = 12, o.day = 31, o.days = 2; }},
      {"skipped day past the end", [](StoreOptions& o) { o.skipDays = {3}; }},
      {"negative skipped day", [](StoreOptions& o) { o.skipDays = {-1}; }},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreOptions options;
    options.folder = dir.file("store");
    options.days = 3;
    std::string error;
    // Proves that the options are good before the change, so the refusal below can only come from
    // that change.
    ASSERT_TRUE(ValidateStoreOptions(options, &error)) << error;
    c.change(options);
    error.clear();
    EXPECT_FALSE(ValidateStoreOptions(options, &error));
    EXPECT_FALSE(error.empty());
    StoreStats stats;
    // The generator has to refuse the same options by itself, before it makes the folder or counts
    // a file.
    EXPECT_FALSE(GenerateStore(options, &error, &stats));
    EXPECT_EQ(stats.files, 0);
    EXPECT_FALSE(fs::exists(dir.file("store")));
  }
}

// A small store: three days from Feb 28 of a leap year with the leap day
// skipped, two devices, a fix an hour.
class SmallStoreTest : public testing::Test {
 protected:
  // The tests adjust these options before they call Generate. days counts skipped days too, and
  // skipDays holds offsets from the start: offset 1 is February 29, which leaves February 28 and
  // March 1.
  void SetUp() override {
    options_.folder = dir_.file("store");
    options_.year = 2020;
    options_.month = 2;
    options_.day = 28;
    options_.days = 3;
    options_.devices = 2;
    options_.intervalSeconds = 3600;
    options_.skipDays = {1};
    options_.seed = 7;
  }
  // Can be called repeatedly in one test: a later store replaces the day files of the earlier one.
  // The result is returned so that the caller can stop with ASSERT_TRUE.
  bool Generate(StoreStats* stats = nullptr) {
    std::string error;
    const bool ok = GenerateStore(options_, &error, stats);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  std::string Path(const char* name) const { return options_.folder + "/" + name; }

  TempDir dir_;
  StoreOptions options_;
};

TEST_F(SmallStoreTest, WritesTheDaysNotSkippedWithTheirOwnRows) {
  StoreStats stats;
  ASSERT_TRUE(Generate(&stats));
  EXPECT_EQ(stats.files, 2);
  // Files times devices times hours.
  EXPECT_EQ(stats.rows, 2 * 2 * 24);
  const std::vector<std::string> expectedFiles = {"2020-02-28.dat", "2020-03-01.dat"};
  EXPECT_EQ(FilesIn(options_.folder), expectedFiles);

  for (const char* day : {"2020-02-28", "2020-03-01"}) {
    SCOPED_TRACE(day);
    Db db(Path((std::string(day) + ".dat").c_str()));
    ASSERT_TRUE(db.ok());
    const std::vector<std::vector<std::string>> perDevice = {{"A1", "24"}, {"A2", "24"}};
    EXPECT_EQ(db.Query("SELECT devIDNO, count(*) FROM drivingroute GROUP BY devIDNO"), perDevice);
    EXPECT_EQ(db.Value("SELECT count(*) FROM drivingroute WHERE substr(gpstime, 1, 10) <> '" +
                       std::string(day) + "'"),
              "0");

    // A live server's order: each hour, A1 then A2.
    const auto rows =
        db.Query("SELECT devIDNO, gpstime, gps_data_struct FROM drivingroute ORDER BY rowid");
    // Stops before the loop relies on two rows for each hour.
    ASSERT_EQ(rows.size(), 48u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      // Two rows share an hour: row 5 is hour 2, device A2.
      const int hour = static_cast<int>(i / 2);
      EXPECT_EQ(rows[i][0], i % 2 == 0 ? "A1" : "A2");
      char time[32];
      std::snprintf(time, sizeof time, "%s %02d:00:00", day, hour);
      EXPECT_EQ(rows[i][1], time);
      const GpsRecord record = Decode(rows[i][2]);
      // The month is read from its second digit only, which is enough for 02 and 03. For
      // "2020-03-01" this gives month 3 and day 0 * 10 + 1 = 1.
      EXPECT_EQ(record.time,
                PackGpsTime(2020, day[6] - '0', (day[8] - '0') * 10 + (day[9] - '0'), hour, 0, 0))
          << "the blob's time is the row's time";
    }
  }
}

TEST_F(SmallStoreTest, RowsAreTheFixesOfEachDeviceDay) {
  ASSERT_TRUE(Generate());
  struct Day {
    const char* file;
    // Days from the start of the store, skipped ones included, so March 1 is day 2 although it is
    // the second file.
    int offset;
  } days[] = {{"2020-02-28.dat", 0}, {"2020-03-01.dat", 2}};
  for (const Day& day : days) {
    Db db(Path(day.file));
    for (int device = 0; device < options_.devices; ++device) {
      SCOPED_TRACE(testing::Message() << day.file << " " << DeviceName(device));
      // Makes one device's day again without a store. The comparison holds only if the result
      // depends on nothing but the options, the device and the day, not on which days were
      // generated before it.
      const std::vector<GpsFix> fixes = GenerateDeviceDay(options_, device, day.offset);
      const auto rows = db.Query("SELECT gps_data_struct FROM drivingroute WHERE devIDNO = '" +
                                 DeviceName(device) + "' ORDER BY rowid");
      ASSERT_EQ(rows.size(), fixes.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // ASSERT stops at the first row that differs, since one shift would make all later rows
        // differ too.
        ASSERT_EQ(rows[i][0], EncodeGpsFix(fixes[i])) << "row " << i;
      }
    }
  }
}

TEST_F(SmallStoreTest, RoutesArePlausible) {
  // This test writes no files; it looks at the fixes directly. Thirty seconds between fixes is
  // fine enough to follow single stops.
  options_.intervalSeconds = 30;
  options_.skipDays.clear();
  options_.days = 2;
  for (int device = 0; device < options_.devices; ++device) {
    SCOPED_TRACE(DeviceName(device));
    std::vector<GpsFix> fixes = GenerateDeviceDay(options_, device, 0);
    const std::vector<GpsFix> next = GenerateDeviceDay(options_, device, 1);
    // The two days are joined into one run, so the checks on neighbouring fixes also cover the
    // step over midnight.
    fixes.insert(fixes.end(), next.begin(), next.end());
    ASSERT_EQ(fixes.size(), 2u * 2880u);
    bool moved = false, stopped = false;
    for (std::size_t i = 0; i < fixes.size(); ++i) {
      const GpsFix& f = fixes[i];
      SCOPED_TRACE(i);
      ASSERT_NEAR(f.lat, 22.5, 1.0);
      ASSERT_NEAR(f.lng, 114.0, 1.0);
      ASSERT_GE(f.speedKmh, 0);
      ASSERT_LE(f.speedKmh, 120);
      ASSERT_GE(f.fuelLitres, 0);
      if (f.speedKmh > 0) {
        moved = true;
        ASSERT_EQ(f.parkingSeconds, 0) << "parking time only while standing";
      } else {
        stopped = true;
      }
      if (i == 0) continue;
      const GpsFix& p = fixes[i - 1];
      ASSERT_GE(f.mileageKm, p.mileageKm) << "mileage never goes back, over midnight too";
      // At 120 km/h, 30 s cover 1 km.
      ASSERT_LE(f.mileageKm - p.mileageKm, 1.0);
      // Between two fixes fuel may only rise if the vehicle stands at the later one.
      if (f.fuelLitres > p.fuelLitres) {
        ASSERT_EQ(f.speedKmh, 0) << "refuelling happens standing";
      }
      // Only pairs of standing fixes are compared. The first fix after driving may start with any
      // parking time; from there it has to grow by the 30-second interval while the position stays
      // exactly the same.
      if (f.speedKmh == 0 && p.speedKmh == 0) {
        ASSERT_EQ(f.parkingSeconds, p.parkingSeconds + 30) << "parking time counts up";
        ASSERT_EQ(f.lat, p.lat);
        ASSERT_EQ(f.lng, p.lng);
      }
    }
    EXPECT_TRUE(moved);
    EXPECT_TRUE(stopped);
  }
}

TEST_F(SmallStoreTest, SameSeedSameStoreOtherSeedOtherRoutes) {
  ASSERT_TRUE(Generate());
  // The temporary Db is closed at the end of this statement, before the next Generate replaces the
  // file.
  const auto first = Db(Path("2020-03-01.dat")).Query("SELECT * FROM drivingroute ORDER BY rowid");

  ASSERT_TRUE(Generate());
  EXPECT_EQ(Db(Path("2020-03-01.dat")).Query("SELECT * FROM drivingroute ORDER BY rowid"), first);

  // Only the seed changes, so different rows can only come from it.
  options_.seed = 8;
  ASSERT_TRUE(Generate());
  EXPECT_NE(Db(Path("2020-03-01.dat")).Query("SELECT * FROM drivingroute ORDER BY rowid"), first);
}

// A fuel store: the same routes as without fuel, sensors that read what
// the truth file says happened, give or take the sensor's noise.
TEST_F(SmallStoreTest, FuelLevelsFollowTheirTruth) {
  options_.intervalSeconds = 30;
  options_.skipDays.clear();
  options_.days = 6;
  options_.devices = 10;
  options_.fuel = true;
  ASSERT_TRUE(Generate());
  const std::string truth = ReadFileBytes(Path(kFuelTruthFile));
  // The cells below are picked by position, so the column order is checked first.
  ASSERT_EQ(truth.substr(0, truth.find('\n')), "devIDNO,kind,start,end,amount,tank,sensor");

  struct Totals {
    // Sums for one device over the whole store, collected from the truth file.
    double refuelled = 0, drained = 0, used = 0, tank = 0;
    int refuels = 0, drains = 0, days = 0;
    bool sensor = false;
  };
  std::map<std::string, Totals> totals;
  std::istringstream lines(truth.substr(truth.find('\n') + 1));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream cellStream(line);
    for (std::string cell; std::getline(cellStream, cell, ',');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), 7u) << line;
    Totals& t = totals[cells[0]];
    const double amount = std::stod(cells[4]);
    t.tank = std::stod(cells[5]);
    t.sensor = cells[6] == "1";
    // A "day" line gives the fuel used on that day; the other lines are single refuellings or
    // drains.
    if (cells[1] == "day") {
      ++t.days;
      t.used += amount;
      continue;
    }
    const bool refuel = cells[1] == "refuel";
    ASSERT_TRUE(refuel || cells[1] == "drain") << line;
    EXPECT_LE(cells[2], cells[3]) << line;
    // A refuelling is 20 to 95 % of the tank, a drain 3 to 40 %, with 0.01 to spare for rounding
    // in the file. For a tank of 400 that allows refuellings from 79.99 to 380.01 and drains from
    // 11.99 to 160.01.
    EXPECT_GE(amount, (refuel ? 0.2 : 0.03) * t.tank - 0.01) << line;
    EXPECT_LE(amount, (refuel ? 0.95 : 0.40) * t.tank + 0.01) << line;
    (refuel ? t.refuelled : t.drained) += amount;
    ++(refuel ? t.refuels : t.drains);
  }
  // Devices without a sensor are in the truth file as well.
  ASSERT_EQ(totals.size(), 10u);

  StoreOptions plain = options_;
  // The same options without fuel. Switching fuel on must not disturb the routes, so position,
  // speed and mileage are compared exactly.
  plain.fuel = false;
  int sensors = 0, zeros = 0, refuels = 0, drains = 0;
  for (int device = 0; device < options_.devices; ++device) {
    SCOPED_TRACE(DeviceName(device));
    const Totals& t = totals[DeviceName(device)];
    EXPECT_EQ(t.days, 6);
    std::vector<double> levels;
    for (int day = 0; day < options_.days; ++day) {
      const std::vector<GpsFix> fixes = GenerateDeviceDay(options_, device, day);
      const std::vector<GpsFix> route = GenerateDeviceDay(plain, device, day);
      ASSERT_EQ(fixes.size(), route.size());
      for (std::size_t i = 0; i < fixes.size(); ++i) {
        ASSERT_EQ(fixes[i].lat, route[i].lat);
        ASSERT_EQ(fixes[i].speedKmh, route[i].speedKmh);
        ASSERT_EQ(fixes[i].mileageKm, route[i].mileageKm);
        if (fixes[i].fuelLitres == 0) ++zeros;
        levels.push_back(fixes[i].fuelLitres);
      }
    }
    if (!t.sensor) {
      // The highest reading is zero, so a device without a sensor reports no fuel at any time.
      EXPECT_EQ(*std::max_element(levels.begin(), levels.end()), 0);
      continue;
    }
    ++sensors;
    refuels += t.refuels;
    drains += t.drains;
    // The vehicles stand at midnight: the median of a few readings there is
    // the level within the noise (2 % of the tank).
    auto median = [](std::vector<double> v) {
      // Works on a copy, so the readings keep their time order. Of 15 values it takes the one that
      // would be eighth when sorted, which a few outliers cannot move far.
      std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
      return v[v.size() / 2];
    };
    const double first = median({levels.begin(), levels.begin() + 15});
    const double last = median({levels.end() - 15, levels.end()});
    // The fuel balance: what was there at first, less what is left, plus refuelled, minus drained,
    // is what was used. From 200 down to 150, with 300 refuelled and 50 drained, the use is 300.
    // For a tank of 400 the sum may be off by 8.
    EXPECT_NEAR(first - last + t.refuelled - t.drained, t.used, 0.02 * t.tank);
    EXPECT_GT(t.used, 0);
  }
  EXPECT_GT(sensors, 5) << "most devices have a sensor";
  EXPECT_LT(sensors, 10) << "some have none";
  EXPECT_GT(zeros, 0) << "power cuts read zero";
  EXPECT_GT(refuels, 5);
  EXPECT_GT(drains, 0);
}

TEST_F(SmallStoreTest, IndexAndJournalModeAsAsked) {
  struct Case {
    const char* name;
    bool index, timeIndex, wal;
    // Columns within an index are separated by commas, the indexes themselves by semicolons.
    const char* indexed;  // the indexes' columns
  } cases[] = {{"plain", false, false, false, ""},
               {"indexed wal", true, false, true, "devIDNO,gpstime"},
               {"wal", false, false, true, ""},
               {"time index", false, true, false, "gpstime"},
               {"both indexes", true, true, false, "devIDNO,gpstime;gpstime"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.index = c.index;
    options_.timeIndex = c.timeIndex;
    options_.wal = c.wal;
    ASSERT_TRUE(Generate());
    for (const std::string& name : FilesIn(options_.folder)) {
      SCOPED_TRACE(name);
      // A day file's name, such as "2020-02-28.dat", has 14 characters. A leftover
      // "2020-02-28.dat-wal" would have 18.
      ASSERT_EQ(name.size(), 14u) << "only day files in the folder";
      Db db(Path(name.c_str()));
      EXPECT_EQ(db.Value("PRAGMA journal_mode"), c.wal ? "wal" : "delete");
      // Lists the columns of every index, sorted so that the order of creation does not matter.
      // group_concat over no rows gives NULL, which coalesce turns into the empty text of the
      // cases without an index.
      EXPECT_EQ(db.Value("SELECT coalesce(group_concat(cols, ';'), '') FROM (SELECT (SELECT "
                         "group_concat(name) FROM (SELECT name FROM pragma_index_info(l.name) "
                         "ORDER BY seqno)) AS cols FROM pragma_index_list('drivingroute') AS l "
                         "ORDER BY cols)"),
                c.indexed);
    }
  }
}

TEST_F(SmallStoreTest, LateAndResentFixesComeAfterTheRestOfTheirDay) {
  // A fix every ten minutes gives 144 for each device, 288 in all.
  options_.intervalSeconds = 600;
  options_.skipDays.clear();
  options_.days = 1;
  options_.latePercent = 20;
  options_.resendPercent = 20;
  StoreStats stats;
  ASSERT_TRUE(Generate(&stats));
  Db db(Path("2020-02-28.dat"));
  const auto rows =
      db.Query("SELECT devIDNO, gpstime, gps_data_struct FROM drivingroute ORDER BY rowid");
  ASSERT_EQ(static_cast<std::int64_t>(rows.size()), stats.rows);

  // Every fix is there, in place or later, once or twice, and nothing else.
  std::map<std::pair<std::string, std::string>, int> copies;
  for (int device = 0; device < options_.devices; ++device) {
    for (const GpsFix& fix : GenerateDeviceDay(options_, device, 0)) {
      const std::string time =
          FormatGpsTime({fix.year, fix.month, fix.day}, fix.hour, fix.minute, fix.second);
      // Every expected fix starts at zero copies, so one that never reached the store is still in
      // the map and fails the count below.
      copies[{DeviceName(device), time}] = 0;
      for (const auto& row : rows) {
        if (row[0] == DeviceName(device) && row[1] == time) {
          // A resent copy has to match the original byte for byte.
          EXPECT_EQ(row[2], EncodeGpsFix(fix));
          ++copies[{DeviceName(device), time}];
        }
      }
    }
  }
  int resent = 0;
  for (const auto& [key, count] : copies) {
    ASSERT_TRUE(count == 1 || count == 2) << key.first << " " << key.second;
    resent += count - 1;
  }
  const int fixes = 2 * FixesPerDay(600);
  // Equal sizes mean that no two fixes share a device and a time.
  EXPECT_EQ(static_cast<int>(copies.size()), fixes);
  // The copies found add up to the fixes plus the resent ones. If the table holds exactly that
  // many rows, none of them is a stranger.
  EXPECT_EQ(static_cast<int>(rows.size()), fixes + resent);
  // About a fifth each of 288 fixes.
  EXPECT_GT(resent, 25);
  // A fifth of 288 is about 58. The limits are wide because the test pins the share, not an exact
  // number.
  EXPECT_LT(resent, 95);

  // Two runs in time order: the fixes in place, then the late and resent
  // ones; the last in-place fix is the day's last.
  int fallsBack = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // Two devices with the same time do not count as a step back, since only a smaller text does.
    // The single step allowed is the one from the fixes in place to the late and resent ones.
    if (rows[i][1] < rows[i - 1][1]) ++fallsBack;
  }
  EXPECT_EQ(fallsBack, 1);
}

TEST(GenerateStore, FileNamesFollowTheCalendar) {
  struct Case {
    const char* name;
    CivilDate start;
    int days;
    std::vector<int> skip;
    std::vector<std::string> files;
  } cases[] = {
      {"leap day", {2020, 2, 28}, 3, {}, {"2020-02-28.dat", "2020-02-29.dat", "2020-03-01.dat"}},
      {"common February", {2021, 2, 28}, 2, {}, {"2021-02-28.dat", "2021-03-01.dat"}},
      {"year end", {2020, 12, 31}, 2, {}, {"2020-12-31.dat", "2021-01-01.dat"}},
      {"first and last skipped", {2020, 4, 29}, 4, {0, 3}, {"2020-04-30.dat", "2020-05-01.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StoreOptions options;
    // Neither folder exists yet, so the generator has to make both levels.
    options.folder = dir.file("a/b");
    options.year = c.start.year;
    options.month = c.start.month;
    options.day = c.start.day;
    options.days = c.days;
    options.devices = 1;
    // One fix a day from one device makes the number of rows equal to the number of files.
    options.intervalSeconds = 86400;
    options.skipDays = c.skip;
    std::string error;
    StoreStats stats;
    ASSERT_TRUE(GenerateStore(options, &error, &stats)) << error;
    EXPECT_EQ(FilesIn(options.folder), c.files);
    EXPECT_EQ(stats.files, static_cast<int>(c.files.size()));
    EXPECT_EQ(stats.rows, static_cast<std::int64_t>(c.files.size()));
  }
}

TEST(GenerateStore, ReportsAFolderThatCannotBeMade) {
  TempDir dir;
  // A plain file stands where the parent folder would have to be.
  WriteFileBytes(dir.file("plain"), "x");
  StoreOptions options;
  options.folder = dir.file("plain/store");
  std::string error;
  EXPECT_FALSE(GenerateStore(options, &error, nullptr));
  EXPECT_FALSE(error.empty());
}

// ---------------------------------------------------------------------------
// The command

TEST(GenstoreCommand, ExitCodes) {
  const std::string program = BuiltProgram("tools/tarnwick-genstore");
  // A program that was not built stops the test here with its path, instead of showing up as wrong
  // exit codes.
  ASSERT_TRUE(fs::exists(program)) << program;
  TempDir dir;
  WriteFileBytes(dir.file("plain"), "x");
  const std::string out = dir.file("new/store");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // 2 means that the command line was refused, 1 that it was accepted but the store could not be
    // written. The last case gives only --out, so the other options have usable defaults.
    int exitCode;
  } cases[] = {
      {"no arguments", {}, 2},
      {"unknown argument", {"--out", out, "--bogus"}, 2},
      {"missing value", {"--out", out, "--days"}, 2},
      {"not a number", {"--out", out, "--days", "two"}, 2},
      {"number with trailing text", {"--out", out, "--devices", "3x"}, 2},
      {"bad date", {"--out", out, "--start", "2021-02-29"}, 2},
      {"bad journal", {"--out", out, "--journal", "memory"}, 2},
      {"skip outside the days", {"--out", out, "--days", "2", "--skip-days", "2"}, 2},
      {"more late and resent than fixes", {"--out", out, "--late", "60", "--resend", "50"}, 2},
      {"negative share", {"--out", out, "--late", "-1"}, 2},
      {"bad skip list", {"--out", out, "--skip-days", "1,,2"}, 2},
      {"folder under a file", {"--out", dir.file("plain/store")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = RunProgram(program, c.args);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, "");
    // An error is exactly one line on standard error. Counting '\n' gives the same result for CR
    // LF line ends.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(fs::exists(out)) << "nothing written";
  }
}

TEST(GenstoreCommand, WritesTheStoreAsAsked) {
  const std::string program = BuiltProgram("tools/tarnwick-genstore");
  TempDir dir;
  const std::string out = dir.file("new/store");
  // Sets both indexes, WAL, a skipped day and late and resent fixes in one run, so an option that
  // is parsed but not passed on shows in the comparison below.
  const ProcessResult result = RunProgram(
      program, {"--out", out,           "--start", "2020-02-28",   "--days", "3",       "--devices",
                "2",     "--interval",  "3600",    "--journal",    "wal",    "--index", "--seed",
                "7",     "--skip-days", "1",       "--index-time", "--late", "10",      "--resend",
                "5"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Three days less the skipped one.
  EXPECT_NE(result.out.find("2 files, "), std::string::npos) << result.out;
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1);
  const std::vector<std::string> expectedFiles = {"2020-02-28.dat", "2020-03-01.dat"};
  ASSERT_EQ(FilesIn(out), expectedFiles);

  // The same store as the library makes from the same options.
  StoreOptions options;
  // A folder of its own, so both stores exist side by side and can be read together.
  options.folder = dir.file("library");
  options.year = 2020, options.month = 2, options.day = 28;
  options.days = 3, options.devices = 2, options.intervalSeconds = 3600;
  options.wal = true, options.index = true, options.seed = 7, options.skipDays = {1};
  options.timeIndex = true, options.latePercent = 10, options.resendPercent = 5;
  std::string error;
  ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  for (const std::string& name : expectedFiles) {
    SCOPED_TRACE(name);
    Db command(out + "/" + name);
    Db library(options.folder + "/" + name);
    EXPECT_EQ(command.Value("PRAGMA journal_mode"), "wal");
    // Compares the rows in the order they were written, not the bytes of the files. The order
    // matters because late and resent fixes are placed by it.
    EXPECT_EQ(command.Query("SELECT * FROM drivingroute ORDER BY rowid"),
              library.Query("SELECT * FROM drivingroute ORDER BY rowid"));
    // One index over device and time, one over time alone.
    EXPECT_EQ(command.Value("SELECT count(*) FROM sqlite_master WHERE type = 'index'"), "2");
  }

  // Both --help and --version succeed without --out.
  const ProcessResult help = RunProgram(program, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--out DIR"), std::string::npos);
  const ProcessResult version = RunProgram(program, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Standard output is text: on Windows its line ends are CR LF.
#ifdef _WIN32
  EXPECT_EQ(version.out, "tarnwick-genstore 1.0.0.1\r\n");
#else
  EXPECT_EQ(version.out, "tarnwick-genstore 1.0.0.1\n");
#endif
}

}  // namespace
