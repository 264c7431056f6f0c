// tarnwick-cli on broken, locked, read-only and odd stores, and with outputs
// that cannot be written: each case is the real program on a store made in a
// temporary folder, checked by its exit status, its progress lines, what the
// track file kept, and what became of the source day files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/store_fixtures.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

namespace {

class BadStoreTest : public testing::Test {
 protected:
  ProcessResult Export(const std::string& dev, const CivilDate& start, const CivilDate& end,
                       const std::function<void()>& inChild = nullptr) {
    return RunProgram(cli_,
                      {"--db-path", store_.path(), "--export-path", out_.path(), "--devidno", dev,
                       "--start", DateText(start), "--end", DateText(end)},
                      inChild);
  }
  std::string Track(const std::string& dev = "A1") const {
    return ReadFileBytes(out_.file("gps_" + dev + ".csv"));
  }
  // Folders made by root must be reachable by nobody for the cases that run
  // the program as nobody.
  void OpenFoldersToNobody() {
    chmod(store_.path().c_str(), 0755);
    chmod(out_.path().c_str(), 0777);
  }

  std::string cli_ = ProgramForAnyUser(BuiltProgram("cli/tarnwick-cli"));
  TempDir store_;
  TempDir out_;
};

// ------------------------------------------------------------ damaged days

std::uint32_t Be16(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8 |
         static_cast<unsigned char>(b[at + 1]);
}

// A database varint at `at`; moves `at` past it.
std::uint64_t Varint(const std::string& b, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    const auto byte = static_cast<unsigned char>(b[at++]);
    if (i == 8) return value << 8 | byte;
    value = value << 7 | (byte & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

// Overwrites the first table leaf page at or after the middle of the file
// with 0xFF bytes; returns the rowid of that page's first row, or 0.
std::int64_t DamageMiddleLeaf(const std::string& path) {
  std::string bytes = ReadFileBytes(path);
  std::size_t pageSize = Be16(bytes, 16);
  if (pageSize == 1) pageSize = 65536;
  const std::size_t pages = bytes.size() / pageSize;
  for (std::size_t page = pages / 2; page < pages; ++page) {
    const std::size_t base = page * pageSize;
    if (bytes[base] != 0x0D || Be16(bytes, base + 3) == 0) continue;  // not a table leaf with rows
    std::size_t cell = base + Be16(bytes, base + 8);  // cells are in key order: this is the lowest
    Varint(bytes, cell);                              // payload size
    const auto rowid = static_cast<std::int64_t>(Varint(bytes, cell));
    bytes.replace(base, pageSize, pageSize, '\xFF');
    WriteFileBytes(path, bytes);
    return rowid;
  }
  return 0;
}

TEST_F(BadStoreTest, ABrokenDayFailsWithTheDatabaseErrorKeepsEarlierRowsAndTheRunGoesOn) {
  // Many pages (about 50 rows a page), no index: rows are read in rowid order.
  const std::vector<Fix> day1 = FixesOf(kDay1, 3, 3600);
  const std::vector<Fix> day2 = FixesOf(kDay2, 2000, 40);
  const std::vector<Fix> day3 = FixesOf(kDay3, 3, 3600);
  // Each case breaks the middle day's file and returns how many of its rows
  // must be kept, or nullopt when any leading part of them may be.
  struct Case {
    const char* name;
    std::function<std::optional<std::size_t>(const std::string&)> breakFile;
    const char* error;
  };
  const Case cases[] = {
      {"text that is not a database",
       [](const std::string& path) {
         WriteFileBytes(path, std::string(8192, 'x'));
         return std::optional<std::size_t>(0);
       },
       "file is not a database"},
      {"a database without the drivingroute table",
       [](const std::string& path) {
         std::string error;
         DayFileOptions options;
         options.createTable = false;
         auto file = DayFile::Create(path, options, &error);
         EXPECT_TRUE(file && file->Exec("create table other (x)") && file->Finish(&error)) << error;
         return std::optional<std::size_t>(0);
       },
       "no such table: drivingroute"},
      {"an empty file",
       [](const std::string& path) {
         WriteFileBytes(path, "");
         return std::optional<std::size_t>(0);
       },
       "no such table: drivingroute"},
      {"cut in half at a page boundary",
       [](const std::string& path) {
         const std::string bytes = ReadFileBytes(path);
         WriteFileBytes(path, bytes.substr(0, bytes.size() / 2 / 4096 * 4096));
         return std::optional<std::size_t>();
       },
       "database disk image is malformed"},
      {"cut inside a page",
       [](const std::string& path) {
         const std::string bytes = ReadFileBytes(path);
         WriteFileBytes(path, bytes.substr(0, bytes.size() / 2 + 1000));
         return std::optional<std::size_t>();
       },
       "database disk image is malformed"},
      {"a damaged table page in the middle",
       [](const std::string& path) {
         const std::int64_t firstLost = DamageMiddleLeaf(path);
         EXPECT_GT(firstLost, 1) << "no leaf page found to damage";
         // Rows are numbered 1, 2, ... in insertion order; those on earlier
         // leaves come before the damage.
         return std::optional<std::size_t>(static_cast<std::size_t>(firstLost - 1));
       },
       "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out_.path());
    std::filesystem::create_directory(out_.path());
    for (const auto& entry : std::filesystem::directory_iterator(store_.path()))
      std::filesystem::remove(entry);
    WriteDay(store_.file(DayFileName(kDay1)), day1);
    WriteDay(store_.file(DayFileName(kDay2)), day2);
    WriteDay(store_.file(DayFileName(kDay3)), day3);
    const std::optional<std::size_t> kept = c.breakFile(store_.file(DayFileName(kDay2)));
    const auto before = Snapshot(store_.path());

    const ProcessResult r = Export("A1", kDay1, kDay3);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(ProgressMessages(r.out), Lines({DayLines(kDay1, "success"),
                                              DayLines(kDay2, std::string("failed, ") + c.error),
                                              DayLines(kDay3, "success"),
                                              {"Export Finished!"}}));

    // The broken day's rows up to the damage, then the next day's.
    const std::string track = Track();
    std::size_t lines = 0;
    for (char ch : track) lines += ch == '\n';
    const std::size_t day2Lines = lines - 1 - day1.size() - day3.size();
    ASSERT_LT(day2Lines, day2.size()) << "the broken day cannot have given every row";
    if (kept) {
      EXPECT_EQ(day2Lines, *kept);
    }
    const std::vector<Fix> keptFixes(day2.begin(),
                                     day2.begin() + static_cast<std::ptrdiff_t>(day2Lines));
    EXPECT_TRUE(track == TrackOf(Concat({day1, keptFixes, day3}))) << track.substr(0, 2000);
    ExpectStoreUnchanged(before, store_.path());
  }
}

// A day whose table lacks the columns the export reads fails as its query
// is prepared. The library's words for that are a diagnostic: they go to the
// log, whose echo is on standard error, and never among the progress lines.
TEST_F(BadStoreTest, AQueryThatCannotBePreparedLeavesStandardOutputToTheProgressLines) {
  WriteDay(store_.file(DayFileName(kDay1)), FixesOf(kDay1, 2, 3600));
  std::string error;
  DayFileOptions options;
  options.createTable = false;
  auto day2 = DayFile::Create(store_.file(DayFileName(kDay2)), options, &error);
  ASSERT_TRUE(day2 && day2->Exec("create table drivingroute (devIDNO text, x)") &&
              day2->Finish(&error))
      << error;
  day2.reset();
  TempDir logs;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool logged;  // the diagnostic is in the log and its echo
  };
  const Case cases[] = {
      {"without a log", {}, false},
      {"with a log", {"--log-dir", logs.path()}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--db-path", store_.path(),  "--export-path", out_.path(),
                                     "--devidno", "A1",           "--start",       DateText(kDay1),
                                     "--end",     DateText(kDay2)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessResult r = RunProgram(cli_, args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::vector<std::string> messages = ProgressMessages(r.out);
    EXPECT_EQ(messages, Lines({DayLines(kDay1, "success"),
                               DayLines(kDay2, "failed, no such column: gpstime"),
                               {"Export Finished!"}}));
    // Every line of standard output is a progress line.
    EXPECT_EQ(LineCount(r.out), messages.size()) << r.out;
    EXPECT_EQ(r.out.find("SQLiteStatement"), std::string::npos) << r.out;

    const std::string diagnostic = "SQLiteStatement ,error=no such column: gpstime\r\n";
    std::string logText;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.path())) {
      if (entry.is_regular_file()) logText += ReadFileBytes(entry.path().string());
    }
    EXPECT_EQ(r.err.find(diagnostic) != std::string::npos, c.logged) << r.err;
    EXPECT_EQ(logText.find(diagnostic) != std::string::npos, c.logged) << logText;
  }
}

// ------------------------------------------------------------ locked day

TEST_F(BadStoreTest, ADayLockedByAnotherWriterIsNeverReadHalfWritten) {
  struct Case {
    const char* name;
    bool wal;
    bool dayExported;  // false: the day fails as locked
  };
  // A rollback-journal file cannot even be read while another process holds
  // its exclusive lock; a write-ahead-log file can, up to the last commit.
  const Case cases[] = {{"rollback journal", false, false}, {"write-ahead log", true, true}};
  const std::vector<Fix> day1 = FixesOf(kDay1, 2, 3600);
  const std::vector<Fix> day2 = FixesOf(kDay2, 3, 3600);
  const std::vector<Fix> day3 = FixesOf(kDay3, 2, 3600);
  const Fix pending{kDay2, 12 * 3600};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out_.file("gps_A1.csv"));
    WriteDay(store_.file(DayFileName(kDay1)), day1, c.wal);
    WriteDay(store_.file(DayFileName(kDay2)), day2, c.wal);
    WriteDay(store_.file(DayFileName(kDay3)), day3, c.wal);
    const std::string lockedPath = store_.file(DayFileName(kDay2));
    const std::vector<std::string> rowsBefore = TableRows(lockedPath);

    // The other writer: this process, through its own connection, with an
    // exclusive transaction and a row not yet committed.
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open_v2(lockedPath.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(holder, "insert into drivingroute values ('A1', ?1, ?2)", -1,
                                 &insert, nullptr),
              SQLITE_OK);
    const std::string time = pending.Time(), blob = pending.Blob();
    sqlite3_bind_text(insert, 1, time.data(), static_cast<int>(time.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);

    const ProcessResult r = Export("A1", kDay1, kDay3);

    // The holder's transaction survives the run and commits.
    EXPECT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(holder);
    sqlite3_close(holder);
    std::vector<std::string> rowsAfter = rowsBefore;
    rowsAfter.push_back("A1|" + time + "|" + blob + "|");
    EXPECT_TRUE(TableRows(lockedPath) == rowsAfter) << "the holder's data changed";
    EXPECT_EQ(IntegrityCheck(lockedPath), "ok");

    if (c.dayExported) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(ProgressMessages(r.out), Lines({DayLines(kDay1, "success"),
                                                DayLines(kDay2, "success"),
                                                DayLines(kDay3, "success"),
                                                {"Export Finished!"}}));
      // The committed rows, not the pending one.
      EXPECT_EQ(Track(), TrackOf(Concat({day1, day2, day3})));
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_EQ(ProgressMessages(r.out), Lines({DayLines(kDay1, "success"),
                                                DayLines(kDay2, "failed, database is locked"),
                                                DayLines(kDay3, "success"),
                                                {"Export Finished!"}}));
      EXPECT_EQ(Track(), TrackOf(Concat({day1, day3})));
    }
  }
}

// ------------------------------------------------------- read-only stores

#ifndef _WIN32  // read-only stores through permission bits: Linux
std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char ch : bytes) {
    hex += "0123456789abcdef"[ch >> 4];
    hex += "0123456789abcdef"[ch & 15];
  }
  return hex;
}

// Writes `fixes` to a day file at `livePath`, then, through a connection that
// stays open, runs `change`; `copy` then takes the files as a crash at that
// moment would leave them.
void CatchWriterMidway(const std::string& livePath, const std::vector<Fix>& fixes, bool wal,
                       const std::string& change, const std::function<void()>& copy) {
  WriteDay(livePath, fixes, wal);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(livePath.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(writer, change.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(writer);
  copy();
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

// Copies a day file and the named companions of it (suffixes such as "-wal").
void CopyDay(const std::string& from, const std::string& to,
             std::initializer_list<const char*> companions) {
  std::filesystem::copy_file(from, to);
  for (const char* suffix : companions) std::filesystem::copy_file(from + suffix, to + suffix);
}

// A day whose last row is committed to the write-ahead log only, copied to
// day with the log files named; returns the committed rows.
std::vector<Fix> DayWithARowInTheLog(const std::string& live, const std::string& day,
                                     std::initializer_list<const char*> logFiles) {
  const std::vector<Fix> inFile = FixesOf(kDay2, 1, 3600);
  const Fix inLog{kDay2, 2 * 3600};
  CatchWriterMidway(live, inFile, true,
                    "PRAGMA wal_autocheckpoint=0; insert into drivingroute values ('A1', '" +
                        inLog.Time() + "', x'" + Hex(inLog.Blob()) + "')",
                    [&] { CopyDay(live, day, logFiles); });
  return Concat({inFile, {inLog}});
}

// A day on read-only media whose file alone is not the committed state:
// rows committed to the write-ahead log but not yet copied into the file, or
// a transaction that died after writing changed pages into the file while
// its rollback journal (the "hot" journal) holds the pages as they were.
// Nobody can fold the log in or roll the journal back here, so the day must
// give exactly the committed rows or fail; never succeed with other rows.
TEST_F(BadStoreTest, AReadOnlyDayWithPendingChangesGivesTheCommittedRowsOrFails) {
  struct Case {
    const char* name;
    // Makes the day's files in the store; returns the committed rows.
    std::function<std::vector<Fix>(const std::string& live, const std::string& day)> make;
  };
  const Case cases[] = {
      {"write-ahead log with its index",
       [](const std::string& live, const std::string& day) {
         return DayWithARowInTheLog(live, day, {"-wal", "-shm"});
       }},
      {"write-ahead log without its index",
       [](const std::string& live, const std::string& day) {
         return DayWithARowInTheLog(live, day, {"-wal"});
       }},
      {"hot rollback journal",
       [](const std::string& live, const std::string& day) {
         const std::vector<Fix> committed = FixesOf(kDay2, 600, 60);
         // A tiny page cache makes the transaction spill changed pages into
         // the file before it commits, as a large transaction does.
         CatchWriterMidway(live, committed, false,
                           "PRAGMA cache_size=2; BEGIN; "
                           "UPDATE drivingroute SET devIDNO = 'gone' WHERE rowid % 2 = 0;",
                           [&] { CopyDay(live, day, {"-journal"}); });
         return committed;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFoldersToNobody();
    for (const auto& entry : std::filesystem::directory_iterator(store_.path()))
      std::filesystem::remove(entry);
    std::filesystem::remove(out_.file("gps_A1.csv"));
    TempDir live;
    const std::vector<Fix> committed =
        c.make(live.file("day.dat"), store_.file(DayFileName(kDay2)));
    // The writer's own file, closed, holds the committed state; the copy
    // taken midway must not.
    ASSERT_NE(ReadFileBytes(store_.file(DayFileName(kDay2))), ReadFileBytes(live.file("day.dat")));
    for (const auto& entry : std::filesystem::directory_iterator(store_.path())) {
      chmod(entry.path().c_str(), 0444);
    }
    chmod(store_.path().c_str(), 0555);
    const auto before = Snapshot(store_.path());

    const ProcessResult r = Export("A1", kDay2, kDay2, DropOrDie);
    const std::vector<std::string> messages = ProgressMessages(r.out);
    ASSERT_EQ(messages.size(), 3u) << r.out << r.err;
    if (messages[1] == "Export " + DateText(kDay2) + " gps success") {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_TRUE(Track() == TrackOf(committed))
          << "success reported without exactly the committed rows: " << Track().size()
          << " bytes instead of " << TrackOf(committed).size();
    } else {
      EXPECT_EQ(messages[1].rfind("Export " + DateText(kDay2) + " gps failed, ", 0), 0u)
          << messages[1];
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(Track(), kHeader);
    }
    // Nothing in the read-only store changed, and nothing was added to it.
    EXPECT_TRUE(Snapshot(store_.path()) == before);
    chmod(store_.path().c_str(), 0755);
  }
}
#endif  // _WIN32

// ------------------------------------------------ outputs that fail

#ifndef _WIN32  // permission bits and file-size limits: Linux
TEST_F(BadStoreTest, ATrackFileThatCannotBeCreatedFailsBeforeAnyDay) {
  struct Case {
    const char* name;
    mode_t exportFolderMode;
    const char* existingTrack;  // a read-only file already there, or null
  };
  const Case cases[] = {
      {"export folder not writable", 0555, nullptr},
      {"read-only track file already there", 0777, "kept as it was\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFoldersToNobody();
    const std::string trackPath = out_.file("gps_A1.csv");
    std::filesystem::remove(trackPath);
    WriteDay(store_.file(DayFileName(kDay1)), FixesOf(kDay1, 2, 60));
    if (c.existingTrack != nullptr) {
      WriteFileBytes(trackPath, c.existingTrack);
      chmod(trackPath.c_str(), 0444);
    }
    chmod(out_.path().c_str(), c.exportFolderMode);
    const auto storeBefore = Snapshot(store_.path());

    const ProcessResult r = Export("A1", kDay1, kDay1, DropOrDie);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(ProgressMessages(r.out),
              std::vector<std::string>{"Export failed, cannot create track file " + out_.folder() +
                                       "gps_A1.csv: Permission denied"});
    if (c.existingTrack != nullptr) {
      EXPECT_EQ(ReadFileBytes(trackPath), c.existingTrack);
    } else {
      EXPECT_FALSE(std::filesystem::exists(trackPath));
    }
    ExpectStoreUnchanged(storeBefore, store_.path());
    chmod(out_.path().c_str(), 0777);
  }
}

TEST_F(BadStoreTest, AWriteFailurePartWayStopsTheRunAndLeavesTheEarlierFile) {
  const std::vector<Fix> day1 = FixesOf(kDay1, 3, 3600);
  const std::vector<Fix> day2 = FixesOf(kDay2, 3000, 20);  // about 200 KB of lines
  const std::vector<Fix> day3 = FixesOf(kDay3, 3, 3600);
  WriteDay(store_.file(DayFileName(kDay1)), day1);
  WriteDay(store_.file(DayFileName(kDay2)), day2);
  WriteDay(store_.file(DayFileName(kDay3)), day3);
  const auto before = Snapshot(store_.path());
  // The export of an earlier run, which a failed run must leave alone.
  const std::string earlier = TrackOf(day1);
  WriteFileBytes(out_.file("gps_A1.csv"), earlier);
  // A file-size limit in the child: writes past it fail (the program ignores
  // the signal that would otherwise end it). It binds the program's output
  // files too, so it stays well above what the progress lines need.
  constexpr rlim_t kLimit = 60000;

  const ProcessResult r = Export("A1", kDay1, kDay3, [] {
    const rlimit fileSize{kLimit, kLimit};
    if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) _exit(98);
  });
  EXPECT_EQ(r.exitCode, 1) << r.err;
  // The first day is written; the run stops inside the second.
  EXPECT_EQ(ProgressMessages(r.out), Lines({DayLines(kDay1, "success"),
                                            {"Start export " + DateText(kDay2) + " gps",
                                             "Export failed, cannot write track file " +
                                                 out_.folder() + "gps_A1.csv: File too large"}}));
  EXPECT_EQ(Snapshot(out_.path()), (std::map<std::string, std::string>{{"gps_A1.csv", earlier}}));
  ExpectStoreUnchanged(before, store_.path());
}
#endif  // _WIN32

// --------------------------------------------------------- odd blobs

TEST_F(BadStoreTest, BlobsOfEveryOddSizeGiveTheirDocumentedLines) {
  const std::string example = EncodeGpsBlob(ExampleHeader(), ExampleItems());
  // Unknown items of 255 bytes up to exactly 1 MiB, the known ones last.
  std::vector<GpsBlobItem> megabyteItems(4064,
                                         GpsBlobItem{kBlobTagUnknown, std::string(255, '\x5A')});
  megabyteItems.push_back({kBlobTagUnknown, std::string(12, '\x01')});
  for (const GpsBlobItem& item : ExampleItems()) megabyteItems.push_back(item);
  const std::string megabyte = EncodeGpsBlob(ExampleHeader(), megabyteItems);
  ASSERT_EQ(megabyte.size(), 1u << 20);
  // Full-length items: short items after them take their upper bytes from
  // what the long ones left (zero right after the item's own data).
  std::string longMileage = LittleEndian32(123456789) + std::string(251, '\xEE');
  const std::string longItems =
      EncodeGpsBlob(ExampleHeader(), {{kBlobTagMileage, longMileage},
                                      {kBlobTagUnknown, std::string(255, '\x5A')},
                                      {kBlobTagParking, "\x2C"},
                                      {kBlobTagFuel, "\xC6\x11"}});
  struct Case {
    const char* name;
    std::optional<std::string> blob;  // nullopt: NULL
    const char* line;                 // after "N,A1,"; null: no line
  };
  const Case cases[] = {
      {"NULL", std::nullopt, nullptr},
      {"0 bytes", std::string(), nullptr},
      {"1 byte", std::string("\x07"), "2000-00-00 00:00:00,0,0,0,0,0,0"},
      {"27 bytes", example.substr(0, 27), "2020-02-25 07:15:32,22.5432,114.058,65.5,0,0,0"},
      {"28 bytes", example.substr(0, 28), "2020-02-25 07:15:32,22.5432,114.058,65.5,0,0,0"},
      {"1 MiB", megabyte, "2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300"},
      {"items of 255 bytes", longItems,
       "2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,1515847724"},
  };
  std::string error;
  auto file = DayFile::Create(store_.file(DayFileName(kDay2)), {}, &error);
  ASSERT_TRUE(file) << error;
  std::string expected = kHeader;
  int second = 0, no = 1;
  for (const Case& c : cases) {
    ASSERT_TRUE(file->AddRow("A1", Fix{kDay2, second++}.Time(), c.blob ? &*c.blob : nullptr))
        << c.name;
    if (c.line != nullptr) expected += std::to_string(no++) + ",A1," + c.line + "\r\n";
  }
  ASSERT_TRUE(file->Finish(&error)) << error;
  const auto before = Snapshot(store_.path());

  const ProcessResult r = Export("A1", kDay2, kDay2);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ProgressMessages(r.out), Lines({DayLines(kDay2, "success"), {"Export Finished!"}}));
  EXPECT_EQ(Track(), expected);
  ExpectStoreUnchanged(before, store_.path());
}

// ------------------------------------------------------ odd device numbers

#ifndef _WIN32  // file names as bytes, the file system's name limit: Linux
TEST_F(BadStoreTest, OddDeviceNumbersExportOrFailCleanly) {
  // The longest device number whose track-file name the file system takes.
  const long nameMax = pathconf(out_.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(nameMax, 8);
  const std::size_t fits = static_cast<std::size_t>(nameMax) - std::string("gps_.csv").size();
  struct Case {
    std::string name;
    std::string dev;
    std::string fileName;  // empty: the file cannot be created
    std::string field;     // the devIDNO column as written
  };
  const Case cases[] = {
      {"10,000 characters", std::string(10000, 'D'), "", ""},
      {"longest that fits", std::string(fits, 'L'), "gps_" + std::string(fits, 'L') + ".csv",
       std::string(fits, 'L')},
      {"one character too long", std::string(fits + 1, 'L'), "", ""},
      {"non-ASCII text", "Fahrzeug-\xC3\x84-\xE8\xBD\xA6", "gps_Fahrzeug-\xC3\x84-\xE8\xBD\xA6.csv",
       "Fahrzeug-\xC3\x84-\xE8\xBD\xA6"},
      {"bytes that are not UTF-8", "\xFF\xFE\x80-A\xC3", "gps_\xFF\xFE\x80-A\xC3.csv",
       "\xFF\xFE\x80-A\xC3"},
      {"comma, quote and line break", "A,\"7\n", "gps_A,_7_.csv", "\"A,\"\"7\n\""},
  };
  const Fix fix{kDay2, 3600};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(out_.path()))
      std::filesystem::remove(entry);
    std::string error;
    auto file = DayFile::Create(store_.file(DayFileName(kDay2)), {}, &error);
    ASSERT_TRUE(file) << error;
    const std::string blob = fix.Blob();
    ASSERT_TRUE(file->AddRow("A1", fix.Time(), &blob));
    ASSERT_TRUE(file->AddRow(c.dev, fix.Time(), &blob));
    ASSERT_TRUE(file->Finish(&error)) << error;

    const ProcessResult r = Export(c.dev, kDay2, kDay2);
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(out_.path())) {
      written.push_back(entry.path().filename().string());
    }
    if (c.fileName.empty()) {
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_TRUE(ProgressMessages(r.out) ==
                  std::vector<std::string>{"Export failed, cannot create track file " +
                                           out_.folder() + "gps_" + c.dev +
                                           ".csv: File name too long"})
          << r.out.substr(0, 300);
      EXPECT_TRUE(written.empty());
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(ProgressMessages(r.out), Lines({DayLines(kDay2, "success"), {"Export Finished!"}}));
      ASSERT_EQ(written, std::vector<std::string>{c.fileName});
      // Only the device's own row, its number written back byte for byte.
      EXPECT_EQ(ReadFileBytes(out_.file(c.fileName)),
                kHeader + "1," + c.field + "," + fix.Time() + kExampleTail);
    }
  }
}
#endif  // _WIN32

// ------------------------------------------------------ a sparse decade

TEST_F(BadStoreTest, ATenYearStoreWithAHandfulOfDaysExportsThemAndReportsTheRest) {
  const CivilDate first{2015, 1, 1}, last{2024, 12, 31};
  const CivilDate present[] = {
      {2015, 1, 1}, {2016, 2, 29}, {2020, 6, 15}, {2023, 11, 5}, {2024, 12, 31}};
  std::vector<Fix> exported;
  for (const CivilDate& d : present) {
    const std::vector<Fix> fixes = FixesOf(d, 2, 7200);
    WriteDay(store_.file(DayFileName(d)), fixes);
    exported.insert(exported.end(), fixes.begin(), fixes.end());
  }
  const auto before = Snapshot(store_.path());

  const ProcessResult r = Export("A1", first, last);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> expected;
  for (CivilDate d = first; DaysFromCivil(d) <= DaysFromCivil(last); d = AddDays(d, 1)) {
    bool here = false;
    for (const CivilDate& p : present) here = here || p == d;
    const auto lines = DayLines(d, here ? "success" : "failed, not found this date gps");
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  expected.push_back("Export Finished!");
  ASSERT_EQ(expected.size(), 2u * 3653 + 1);
  EXPECT_TRUE(ProgressMessages(r.out) == expected);
  EXPECT_EQ(Track(), TrackOf(exported));
  ExpectStoreUnchanged(before, store_.path());
}

}  // namespace
