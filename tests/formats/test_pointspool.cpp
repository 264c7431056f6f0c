/*
 * Checks that points appended to the numbered chains of one spool come back through cursors
 * unchanged and in order, both from memory and from the temporary file behind it. MakePoint
 * computes a point from its chain and index alone, so ExpectChain can rebuild what it should read
 * instead of keeping a copy. The tests then vary how appends and reads meet: chains fed in turns,
 * copied cursors, appends after a cursor was made, a cleared spool and a folder that cannot be
 * used.
 */
#include "formats/pointspool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

// A different point for every (chain, index), with every field in use.
TrackPoint MakePoint(std::size_t chain, std::uint64_t i) {
  TrackPoint p;
  // The product is cut to 32 bits, so the values jump over the whole range: 1 gives 2654435761 and
  // 2 gives 1013904226. The factor is odd, so no two indexes below 2^32 share a time.
  p.record.time = static_cast<std::uint32_t>(i * 2654435761u);
  // The remainders keep speed within 14 bits and fuel within 18, the same limits that
  // FieldExtremesSurvive fills.
  p.record.speed = static_cast<std::uint32_t>((i + chain) % 16384);
  p.record.fuel = static_cast<std::uint32_t>((i * 7 + chain) % 262144);
  // Above the largest signed 32-bit value, so a signed step on the way would show.
  p.record.mileage = static_cast<std::uint32_t>(4000000000u - i);
  p.record.lng = static_cast<std::int32_t>(-180000000 + static_cast<std::int64_t>(i) * 13);
  p.record.lat = static_cast<std::int32_t>(90000000 - static_cast<std::int64_t>(i) * 11 - chain);
  p.record.parkingTime = -static_cast<std::int32_t>(i);
  // Chain 1 starts at -98417385068, which needs 64 bits and a sign.
  p.utcSeconds = static_cast<std::int64_t>(1582614932) + static_cast<std::int64_t>(i) * 30 -
                 static_cast<std::int64_t>(chain) * 100000000000;
  // The two flags follow different periods, 5 and 17, so a swap or a shift by one point is
  // noticed.
  p.hasTime = i % 5 != 3;
  p.newSegment = i % 17 == 0;
  return p;
}

// Compares field by field, so a failure names the field and padding bytes play no part.
void ExpectSame(const TrackPoint& a, const TrackPoint& b) {
  EXPECT_EQ(a.record.time, b.record.time);
  EXPECT_EQ(a.record.speed, b.record.speed);
  EXPECT_EQ(a.record.fuel, b.record.fuel);
  EXPECT_EQ(a.record.mileage, b.record.mileage);
  EXPECT_EQ(a.record.lng, b.record.lng);
  EXPECT_EQ(a.record.lat, b.record.lat);
  EXPECT_EQ(a.record.parkingTime, b.record.parkingTime);
  EXPECT_EQ(a.utcSeconds, b.utcSeconds);
  EXPECT_EQ(a.hasTime, b.hasTime);
  EXPECT_EQ(a.newSegment, b.newSegment);
}

// Reads a whole chain and compares it with what was appended.
void ExpectChain(const PointSpool& spool, std::size_t chain, std::uint64_t count) {
  SCOPED_TRACE("chain " + std::to_string(chain));
  PointSpool::Cursor cursor = spool.Begin(chain);
  EXPECT_EQ(cursor.Remaining(), count);
  TrackPoint p;
  for (std::uint64_t i = 0; i < count; ++i) {
    ASSERT_TRUE(cursor.Next(p)) << "point " << i;
    ExpectSame(p, MakePoint(chain, i));
    // Stops at the first bad point instead of printing thousands. HasFailure covers the whole test
    // so far, so an earlier failure also ends this loop at its first point.
    if (::testing::Test::HasFailure()) FAIL() << "point " << i;
  }
  EXPECT_FALSE(cursor.Next(p));
}

TEST(PointSpoolTest, InterleavedChainsReadBackInOrder) {
  TempDir dir;
  PointSpool spool(dir.path());
  // Chains of very different lengths, fed in turns as a day-by-day run of
  // several devices would: blocks of different chains alternate in the file.
  const std::uint64_t lengths[] = {1000, 0, 1, 102, 103, 5000};
  std::uint64_t appended[6] = {};
  for (int turn = 0; turn < 50; ++turn) {
    for (std::size_t chain = 0; chain < 6; ++chain) {
      // The share is rounded up so that 50 turns are enough: 1000 gives 20 a turn, 102 gives 3 and
      // 0 gives none. The inner loop's second condition stops a chain at its length, 102 after 34
      // turns.
      const std::uint64_t share = (lengths[chain] + 49) / 50;
      for (std::uint64_t k = 0; k < share && appended[chain] < lengths[chain]; ++k) {
        ASSERT_TRUE(spool.Append(chain, MakePoint(chain, appended[chain]++)));
      }
    }
  }
  EXPECT_FALSE(spool.Failed());
  for (std::size_t chain = 0; chain < 6; ++chain) {
    EXPECT_EQ(spool.Count(chain), lengths[chain]);
    ExpectChain(spool, chain, lengths[chain]);
  }
  // A chain that was never written to reads as an empty one, not as an error.
  EXPECT_EQ(spool.Count(99), 0u);
  TrackPoint p;
  EXPECT_FALSE(spool.Begin(99).Next(p));
}

TEST(PointSpoolTest, FieldExtremesSurvive) {
  PointSpool spool;
  TrackPoint extreme;
  extreme.record.time = 0xFFFFFFFF;
  extreme.record.speed = 0x3FFF;
  extreme.record.fuel = 0x3FFFF;
  extreme.record.mileage = 0xFFFFFFFF;
  extreme.record.lng = INT32_MIN;
  extreme.record.lat = INT32_MAX;
  extreme.record.parkingTime = INT32_MIN;
  extreme.utcSeconds = INT64_MIN;
  extreme.hasTime = true;
  extreme.newSegment = true;
  TrackPoint zero;
  // Extremes and zeros alternate, so bits that leak from one point into its neighbour show up. The
  // 300 points also fill more than one block.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(spool.Append(0, i % 2 ? zero : extreme));
  PointSpool::Cursor cursor = spool.Begin(0);
  TrackPoint p;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(cursor.Next(p));
    ExpectSame(p, i % 2 ? zero : extreme);
  }
}

TEST(PointSpoolTest, CopiedCursorsReadOnIndependently) {
  PointSpool spool;
  for (std::uint64_t i = 0; i < 500; ++i) ASSERT_TRUE(spool.Append(0, MakePoint(0, i)));
  PointSpool::Cursor a = spool.Begin(0);
  TrackPoint p;
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(a.Next(p));
  PointSpool::Cursor b = a;  // at point 150, in the second block
  for (int i = 150; i < 400; ++i) ASSERT_TRUE(a.Next(p));
  // Peek shows without moving on.
  ASSERT_TRUE(b.Peek(p));
  ExpectSame(p, MakePoint(0, 150));
  ASSERT_TRUE(b.Next(p));
  ExpectSame(p, MakePoint(0, 150));
  ASSERT_TRUE(a.Next(p));
  ExpectSame(p, MakePoint(0, 400));
  // b has read 151 of the 500 points and a has read 401. Peek did not count.
  EXPECT_EQ(b.Remaining(), 349u);
  EXPECT_EQ(a.Remaining(), 99u);
}

TEST(PointSpoolTest, CursorSeesOnlyWhatWasThereWhenMade) {
  PointSpool spool;
  for (std::uint64_t i = 0; i < 50; ++i) ASSERT_TRUE(spool.Append(0, MakePoint(0, i)));
  PointSpool::Cursor early = spool.Begin(0);
  for (std::uint64_t i = 50; i < 300; ++i) ASSERT_TRUE(spool.Append(0, MakePoint(0, i)));
  TrackPoint p;
  int seen = 0;
  while (early.Next(p)) ++seen;
  // The 250 later points, which run past the first block, must not reach the older cursor.
  EXPECT_EQ(seen, 50);
  ExpectChain(spool, 0, 300);
}

TEST(PointSpoolTest, ClearStartsAfresh) {
  PointSpool spool;
  // Chain 3 gets points made for chain 9, so anything left after Clear would not match what is
  // read below.
  for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(spool.Append(3, MakePoint(9, i)));
  spool.Clear();
  EXPECT_EQ(spool.Count(3), 0u);
  for (std::uint64_t i = 0; i < 700; ++i) ASSERT_TRUE(spool.Append(0, MakePoint(0, i)));
  ExpectChain(spool, 0, 700);
}

TEST(PointSpoolTest, UnusableFolderFailsOnlyWhenTheFileIsNeeded) {
  TempDir dir;
  const std::string missing = dir.file("no-such-folder");
  PointSpool spool(missing);
  // One block's worth stays in memory.
  for (std::uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(spool.Append(0, MakePoint(0, i)));
  ExpectChain(spool, 0, 100);
  bool refused = false;
  for (std::uint64_t i = 100; i < 1000 && !refused; ++i)
    refused = !spool.Append(0, MakePoint(0, i));
  EXPECT_TRUE(refused);
  EXPECT_TRUE(spool.Failed());
  EXPECT_NE(spool.Error().find(missing), std::string::npos) << spool.Error();
  // A failure holds for the whole spool: chain 1 is still empty, yet its first point is refused.
  EXPECT_FALSE(spool.Append(1, MakePoint(1, 0)));
}

TEST(PointSpoolTest, LeavesNoFileBehind) {
  TempDir dir;
  // A default-made directory_iterator is the end iterator, so the two are equal only when the
  // folder has no entry.
  const auto empty = [&dir] {
    return std::filesystem::directory_iterator(dir.path()) == std::filesystem::directory_iterator();
  };
  {
    // The inner scope destroys the spool before the last check, while the folder still exists.
    PointSpool spool(dir.path());
    for (std::uint64_t i = 0; i < 5000; ++i) ASSERT_TRUE(spool.Append(0, MakePoint(0, i)));
#ifndef _WIN32
    // The file has no name even while in use, so a killed run leaves none.
    EXPECT_TRUE(empty());
#endif  // Windows: named while open, deleted by the system when closed or the process ends
    ExpectChain(spool, 0, 5000);
  }
  EXPECT_TRUE(empty());
}

}  // namespace
