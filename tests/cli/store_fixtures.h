// What the end-to-end tests of tarnwick-cli share: stores of the documented
// example fix, the track files they give, progress lines without their
// stamps, and snapshots of a store to show that an export left it as it was.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "tests/support/progress_lines.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

inline const std::string kHeader = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";
// The columns after the time of the documented example fix.
inline const std::string kExampleTail = ",22.5432,114.058,65.5,123457,45.5,300\r\n";

inline constexpr CivilDate kDay1{2020, 2, 24};
inline constexpr CivilDate kDay2{2020, 2, 25};
inline constexpr CivilDate kDay3{2020, 2, 26};

inline std::string DateText(const CivilDate& d) { return DayFileName(d).substr(0, 10); }

inline GpsBlobHeader ExampleHeader() {
  GpsBlobHeader header;
  header.lng = 114057912;
  header.lat = 22543210;
  header.speedWord = 0x028f;
  header.packedTime = PackGpsTime(2020, 2, 25, 7, 15, 32);
  return header;
}

inline std::vector<GpsBlobItem> ExampleItems() {
  return {{kBlobTagMileage, LittleEndian32(123456789)},
          {kBlobTagFuel, LittleEndian32(4550)},
          {kBlobTagParking, LittleEndian32(300)}};
}

// The documented example fix, stamped with the row's own time, so every row
// gives a line that tells which row it came from.
struct Fix {
  CivilDate date;
  int secondOfDay = 0;
  std::string Time() const {
    return FormatGpsTime(date, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60);
  }
  std::string Blob() const {
    GpsBlobHeader header = ExampleHeader();
    header.packedTime = PackGpsTime(date.year, date.month, date.day, secondOfDay / 3600,
                                    secondOfDay / 60 % 60, secondOfDay % 60);
    return EncodeGpsBlob(header, ExampleItems());
  }
};

inline std::vector<Fix> FixesOf(const CivilDate& date, int count, int everySeconds) {
  std::vector<Fix> fixes;
  for (int i = 0; i < count; ++i) fixes.push_back({date, i * everySeconds});
  return fixes;
}

inline void WriteDay(const std::string& path, const std::vector<Fix>& fixes, bool wal = false,
                     const std::string& dev = "A1") {
  std::string error;
  DayFileOptions options;
  options.wal = wal;
  auto file = DayFile::Create(path, options, &error);
  ASSERT_TRUE(file) << error;
  for (const Fix& fix : fixes) {
    const std::string blob = fix.Blob();
    ASSERT_TRUE(file->AddRow(dev, fix.Time(), &blob));
  }
  ASSERT_TRUE(file->Finish(&error)) << error;
}

// The track file the fixes give when exported in this order, numbered from 1.
inline std::string TrackOf(const std::vector<Fix>& fixes, const std::string& devField = "A1") {
  std::string text = kHeader;
  int no = 1;
  for (const Fix& fix : fixes)
    text += std::to_string(no++) + "," + devField + "," + fix.Time() + kExampleTail;
  return text;
}

inline std::vector<Fix> Concat(std::initializer_list<std::vector<Fix>> parts) {
  std::vector<Fix> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline std::vector<std::string> DayLines(const CivilDate& d, const std::string& outcome) {
  return {"Start export " + DateText(d) + " gps", "Export " + DateText(d) + " gps " + outcome};
}

inline std::vector<std::string> Lines(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Every regular file of a folder by name, with its bytes.
inline std::map<std::string, std::string> Snapshot(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
    }
  }
  return files;
}

// What a day file holds after a copy of `before` is switched to write-ahead
// logging the way opening a day does, and closed (which folds the log back
// in and removes it). That switch rewrites header bytes 18-19 and the change
// counters; nothing else of the file may differ after an export.
inline std::string WalSwitched(const std::string& before) {
  TempDir scratch;
  const std::string path = scratch.file("copy.dat");
  WriteFileBytes(path, before);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  return ReadFileBytes(path);
}

// The store holds the same files as before, each byte-identical or differing
// only by the journal-mode switch; no -wal, -shm or -journal file is left.
inline void ExpectStoreUnchanged(const std::map<std::string, std::string>& before,
                                 const std::string& folder) {
  const std::map<std::string, std::string> after = Snapshot(folder);
  std::vector<std::string> namesBefore, namesAfter;
  for (const auto& [name, bytes] : before) namesBefore.push_back(name);
  for (const auto& [name, bytes] : after) namesAfter.push_back(name);
  ASSERT_EQ(namesAfter, namesBefore);
  for (const auto& [name, bytes] : before) {
    SCOPED_TRACE(name);
    const std::string& now = after.at(name);
    if (now != bytes) {
      EXPECT_TRUE(now == WalSwitched(bytes)) << "changed beyond the journal-mode switch";
    }
  }
}

// (devIDNO, gpstime, blob) of every row in rowid order, read through the
// library; empty when the file cannot be read.
inline std::vector<std::string> TableRows(const std::string& path) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(
            db, "select devIDNO, gpstime, gps_data_struct from drivingroute order by rowid", -1,
            &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < 3; ++c) {
          const void* bytes = sqlite3_column_blob(stmt, c);
          row.append(static_cast<const char*>(bytes),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
          row.push_back('|');
        }
        rows.push_back(row);
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

inline std::string IntegrityCheck(const std::string& path) {
  std::string result = "cannot open";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

inline void DropOrDie() {
  if (!DropToNobody()) _exit(99);
}
