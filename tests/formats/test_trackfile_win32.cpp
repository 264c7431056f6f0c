// The track file on Windows: a file another program holds open (a
// spreadsheet showing the last export) cannot be replaced there. The run
// then fails with the reason, and both the earlier file and the folder are
// left as they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/trackfile.h"
#include "tests/support/temp_dir.h"

namespace {

GpsRecord Record(int i) {
  GpsRecord r;
  r.time = 0x80f3e494;
  r.speed = 655;
  r.fuel = 4550;
  r.mileage = 123456789u + static_cast<std::uint32_t>(i);
  r.lng = 114057912;
  r.lat = 22543210;
  r.parkingTime = i;
  return r;
}

std::vector<std::string> FolderNames(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  return names;
}

TEST(TrackFileWin32, AFileHeldOpenElsewhereIsKeptAndTheRunFails) {
  TempDir dir;
  const std::string earlier = "an earlier export\r\n";
  WriteFileBytes(dir.file("gps_A1.csv"), earlier);
  // Held the way most programs open a file: shared for reading and writing,
  // not for deleting or renaming.
  std::FILE* holder = std::fopen(dir.file("gps_A1.csv").c_str(), "rb");
  ASSERT_NE(holder, nullptr);

  CTrackFile file;
  ASSERT_TRUE(file.OpenTrackFile(dir.folder(), "A1")) << file.Reason();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(file.WriteTrackLine("A1", Record(i)));
  EXPECT_FALSE(file.CloseTrackFile());
  EXPECT_TRUE(file.Failed());
  EXPECT_EQ(file.Reason(), "Permission denied");
  std::fclose(holder);

  EXPECT_EQ(ReadFileBytes(dir.file("gps_A1.csv")), earlier);
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"gps_A1.csv"});

  // Once the other program lets go, the next run replaces it.
  CTrackFile again;
  ASSERT_TRUE(again.OpenTrackFile(dir.folder(), "A1"));
  ASSERT_TRUE(again.WriteTrackLine("A1", Record(1)));
  ASSERT_TRUE(again.CloseTrackFile()) << again.Reason();
  std::string expected = kTrackHeader;
  expected += "\r\n";
  AppendTrackLine(expected, 1, "A1", Record(1));
  EXPECT_EQ(ReadFileBytes(dir.file("gps_A1.csv")), expected);
}

TEST(TrackFileWin32, AReadOnlyTrackFileIsKept) {
  TempDir dir;
  WriteFileBytes(dir.file("gps_A1.csv"), "kept\r\n");
  std::filesystem::permissions(dir.file("gps_A1.csv"), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  CTrackFile file;
  EXPECT_FALSE(file.OpenTrackFile(dir.folder(), "A1"));
  EXPECT_EQ(file.Reason(), "Permission denied");
  EXPECT_EQ(ReadFileBytes(dir.file("gps_A1.csv")), "kept\r\n");
  EXPECT_EQ(FolderNames(dir), std::vector<std::string>{"gps_A1.csv"});
}

}  // namespace
