// Flat-mode xByteBuffer: construction, growth arithmetic, in-place unread view,
// readers, and the guarantee that reads outside the written data give zeros.
#include "xlib/xbytebuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

// Byte i is seed + i * 31, modulo 256: seed 3 gives 3, 34, 65. As 31 is odd, the values repeat
// only after 256 bytes, so bytes that are shifted, lost or swapped show up in a comparison.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
  return bytes;
}

// Copies what GetUnread exposes and leaves the read position alone. GetUnread may return null or a
// negative count when the position lies outside the data; both become an empty vector here.
std::vector<std::uint8_t> Unread(xByteBuffer& buffer) {
  std::int32_t count = 0;
  const std::uint8_t* p = buffer.GetUnread(count);
  if (p == nullptr || count <= 0) return {};
  return std::vector<std::uint8_t>(p, p + count);
}

TEST(XByteBufferConstruct, CapacityAndZeroFill) {
  struct Case {
    const char* name;
    std::int32_t requested;
    std::int32_t capacity;
  };
  // A request of zero or less falls back to 1024, while a positive one is taken exactly, even 1.
  // The growth step starts equal to the capacity.
  const Case cases[] = {
      {"zero", 0, 1024},
      {"negative", -5, 1024},
      {"most negative", kInt32Min, 1024},
      {"one byte", 1, 1},
      {"small", 100, 100},
      {"default", 1024, 1024},
      {"above default", 4096, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xByteBuffer buffer(c.requested, false);
    EXPECT_FALSE(buffer.IsChained());
    EXPECT_EQ(buffer.Capacity(), c.capacity);
    EXPECT_EQ(buffer.GrowStep(), c.capacity);
    EXPECT_EQ(buffer.WritePos(), 0);
    EXPECT_EQ(buffer.ReadPos(), 0);
    EXPECT_TRUE(buffer.AtEnd());
    EXPECT_EQ(buffer.Chain().SlotCount(), 0u) << "a flat buffer holds no blocks";
    // Starts at -1 so that the 0 checked below must have been set by the call. An empty buffer
    // still returns a real pointer, unlike one whose read position is negative.
    std::int32_t count = -1;
    const std::uint8_t* p = buffer.GetUnread(count);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(count, 0);
    // With the read position at 0, p is the start of the storage, so this covers the whole
    // capacity and not just the data.
    EXPECT_TRUE(std::all_of(p, p + c.capacity, [](std::uint8_t b) { return b == 0; }));
  }
}

// Each step optionally clears, writes count bytes, and states the capacity and
// growth step that must follow.
struct GrowthStep {
  bool clearFirst;
  // Bytes passed to this one Write, not the total held. After a step without a clear, the total is
  // the sum of the writes since the last clear.
  std::int32_t count;
  std::int32_t capacity;
  std::int32_t growStep;
};

struct GrowthCase {
  const char* name;
  std::int32_t initial;
  std::vector<GrowthStep> steps;
};

TEST(XByteBufferGrowth, CapacityAndGrowStepFollowTheWrites) {
  // A write needs writePos + count + 1 bytes, the last for the trailing zero. If that does not
  // fit, a count above the step raises the step to count + 1, and the capacity becomes writePos +
  // count + step. So 1500 on an empty 1024 gives step 1501 and capacity 3001, while 1000 after
  // 1000 keeps step 1024 and gives 3024.
  const GrowthCase cases[] = {
      {"1023 fits with its trailing zero", 1024, {{true, 1023, 1024, 1024}}},
      {"1024 needs one step", 1024, {{true, 1024, 2048, 1024}}},
      {"large writes raise the step", 1024, {{true, 1500, 3001, 1501}, {true, 3001, 6003, 3002}}},
      {"smaller blob after growth needs nothing",
       1024,
       {{true, 1500, 3001, 1501}, {true, 3000, 3001, 1501}}},
      {"appending grows from writePos",
       1024,
       {{true, 1000, 1024, 1024}, {false, 1000, 3024, 1024}}},
      {"one-byte buffer", 1, {{true, 1, 2, 1}, {false, 1, 3, 1}}},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.name);
    xByteBuffer buffer(c.initial, false);
    std::vector<std::uint8_t> model;
    std::uint8_t seed = 1;
    for (const GrowthStep& step : c.steps) {
      if (step.clearFirst) {
        buffer.Clear();
        model.clear();
      }
      // The seed changes with each write, so a chunk put in the wrong place cannot pass for its
      // neighbour.
      const std::vector<std::uint8_t> data = Pattern(static_cast<std::size_t>(step.count), seed++);
      ASSERT_EQ(buffer.Write(data.data(), step.count), step.count);
      model.insert(model.end(), data.begin(), data.end());
      EXPECT_EQ(buffer.Capacity(), step.capacity);
      EXPECT_EQ(buffer.GrowStep(), step.growStep);
      EXPECT_EQ(buffer.WritePos(), static_cast<std::int32_t>(model.size()));
      EXPECT_EQ(Unread(buffer), model) << "growth keeps the bytes already written";
      std::int32_t count = 0;
      const std::uint8_t* p = buffer.GetUnread(count);
      ASSERT_NE(p, nullptr);
      // Index count is one past the data but still inside the storage, because growth reserves
      // that byte.
      EXPECT_EQ(p[count], 0) << "a zero byte follows the data";
    }
  }
}

TEST(XByteBufferGrowth, FailedGrowthLeavesTheBufferUnchanged) {
  xByteBuffer buffer(1024, false);
  const std::vector<std::uint8_t> data = Pattern(10, 7);
  ASSERT_EQ(buffer.Write(data.data(), 10), 10);

  // These sizes cannot be held in a signed 32-bit capacity.
  for (std::int32_t count : {kInt32Max, kInt32Max - 5, kInt32Max / 2 + 100}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(buffer.Reserve(count), -1);
    // Only 10 bytes stand behind the pointer, so Write has to refuse before it copies anything. It
    // reports this as 0 bytes written, where Reserve returns -1.
    EXPECT_EQ(buffer.Write(data.data(), count), 0);
    EXPECT_EQ(buffer.Capacity(), 1024);
    EXPECT_EQ(buffer.GrowStep(), 1024);
    EXPECT_EQ(buffer.WritePos(), 10);
    EXPECT_EQ(Unread(buffer), data);
  }
  // Still usable afterwards, with the old step.
  const std::vector<std::uint8_t> more = Pattern(1020, 9);
  EXPECT_EQ(buffer.Write(more.data(), 1020), 1020);
  // 10 + 1020 + 1 exceeds 1024, so the buffer grows to 1030 plus the step. A step left raised by
  // one of the failed attempts would show here as a larger capacity.
  EXPECT_EQ(buffer.Capacity(), 1030 + 1024);
}

TEST(XByteBufferWrite, NothingToWriteGivesZero) {
  xByteBuffer buffer(16, false);
  const std::uint8_t byte = 0xAB;
  // An empty, negative or null write returns 0 and changes neither position nor capacity, so a
  // result of 0 alone does not tell a refused write from an empty one.
  EXPECT_EQ(buffer.Write(&byte, 0), 0);
  EXPECT_EQ(buffer.Write(&byte, -3), 0);
  EXPECT_EQ(buffer.Write(nullptr, 4), 0);
  EXPECT_EQ(buffer.WritePos(), 0);
  EXPECT_EQ(buffer.Capacity(), 16);
  EXPECT_EQ(buffer.Reserve(15), 1) << "15 bytes plus the trailing zero fit";
  EXPECT_EQ(buffer.Capacity(), 16);
}

TEST(XByteBufferClear, ZeroFillsAllStorageAndKeepsIt) {
  xByteBuffer buffer(1024, false);
  const std::vector<std::uint8_t> big(1500, 0xFF);
  ASSERT_EQ(buffer.Write(big.data(), 1500), 1500);
  // Moves the read position off zero, so that the check after Clear proves it was reset too.
  buffer.Skip(3);
  buffer.Clear();
  EXPECT_EQ(buffer.WritePos(), 0);
  EXPECT_EQ(buffer.ReadPos(), 0);
  // Clear gives back no memory: the capacity 3001 = 1500 + 1501 and the raised step both survive
  // it.
  EXPECT_EQ(buffer.Capacity(), 3001);
  EXPECT_EQ(buffer.GrowStep(), 1501);
  std::int32_t count = -1;
  const std::uint8_t* p = buffer.GetUnread(count);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(std::all_of(p, p + buffer.Capacity(), [](std::uint8_t b) { return b == 0; }));

  // Cycles of short and long writes (as rows of a day are) leave nothing
  // behind either.
  for (std::int32_t n : {900, 10, 2000, 1}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> fill(static_cast<std::size_t>(n), 0xAB);
    ASSERT_EQ(buffer.Write(fill.data(), n), n);
    buffer.Clear();
    // Fetched again after each round, since a pointer from GetUnread is tied to the storage and
    // position of that moment.
    p = buffer.GetUnread(count);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::all_of(p, p + buffer.Capacity(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(XByteBufferGetUnread, ViewsUnreadBytesInPlaceWithoutConsuming) {
  xByteBuffer buffer(1024, false);
  const std::vector<std::uint8_t> data = Pattern(40, 3);
  ASSERT_EQ(buffer.Write(data.data(), 40), 40);

  std::int32_t count = 0;
  const std::uint8_t* first = buffer.GetUnread(count);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(count, 40);
  EXPECT_EQ(buffer.ReadPos(), 0);
  EXPECT_EQ(buffer.GetUnread(count), first) << "a second look sees the same bytes";

  buffer.Skip(28);
  const std::uint8_t* rest = buffer.GetUnread(count);
  // The same address moved on by 28, with 40 - 28 = 12 bytes left. GetUnread hands out the storage
  // itself, so there is no copy for the caller to free.
  EXPECT_EQ(rest, first + 28);
  EXPECT_EQ(count, 12);
  EXPECT_EQ(std::vector<std::uint8_t>(rest, rest + count),
            std::vector<std::uint8_t>(data.begin() + 28, data.end()));
}

TEST(XByteBufferGetUnread, ReadPosOutsideTheDataExposesNothing) {
  const std::vector<std::uint8_t> data = Pattern(10, 1);
  {
    SCOPED_TRACE("past the end: negative count");
    xByteBuffer buffer(1024, false);
    buffer.Write(data.data(), 10);
    std::int32_t count = 0;
    const std::uint8_t* start = buffer.GetUnread(count);
    buffer.Skip(5000);
    const std::uint8_t* p = buffer.GetUnread(count);
    // The count is written minus position, 10 - 5000, and is not clamped, although the pointer is.
    // Callers must test for count <= 0 before using it as a length.
    EXPECT_EQ(count, -4990);
    EXPECT_TRUE(buffer.AtEnd());
    EXPECT_EQ(p, start + 10) << "the trailing zero, never an address past the storage";
  }
  {
    SCOPED_TRACE("before the start: nothing");
    xByteBuffer buffer(1024, false);
    buffer.Write(data.data(), 10);
    buffer.Skip(-4);
    // Starts at 99 so that the 0 below shows the call set the count even though it returned null.
    std::int32_t count = 99;
    EXPECT_EQ(buffer.GetUnread(count), nullptr);
    EXPECT_EQ(count, 0);
  }
}

TEST(XByteBufferRead, UInt16ByteOrder) {
  struct Case {
    const char* name;
    bool littleEndian;
    std::uint16_t expected;
  };
  const Case cases[] = {{"big-endian by default", false, 0x0501}, {"little-endian", true, 0x0105}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xByteBuffer buffer(1024, false);
    // Called only for the little-endian case, so the other case tests the order a fresh buffer
    // has.
    if (c.littleEndian) buffer.SetLittleEndian(true);
    const std::uint8_t bytes[] = {0x05, 0x01, 0xFE, 0xCA};
    ASSERT_EQ(buffer.Write(bytes, 4), 4);
    // The bytes 05 01 give 0x05 * 256 + 0x01 = 0x0501 in big-endian order and 0x0105 in
    // little-endian order.
    EXPECT_EQ(buffer.ReadUInt16(), c.expected);
    EXPECT_EQ(buffer.ReadPos(), 2);
    EXPECT_EQ(buffer.ReadUInt16(), c.littleEndian ? 0xCAFE : 0xFECA);
    EXPECT_EQ(buffer.ReadPos(), 4);
    EXPECT_TRUE(buffer.AtEnd());
  }
}

TEST(XByteBufferRead, ReadersReturnTheWrittenBytesInOrder) {
  xByteBuffer buffer(1024, false);
  buffer.SetLittleEndian(true);
  // A record-like layout: tag, length, payload, repeated.
  const std::uint8_t bytes[] = {0x34, 0x12, 3, 'a', 'b', 'c', 0x02, 0x00, 0};
  ASSERT_EQ(buffer.Write(bytes, sizeof bytes), 9);

  EXPECT_EQ(buffer.ReadUInt16(), 0x1234);
  EXPECT_EQ(buffer.ReadUInt8(), 3);
  // One byte more than the payload and zero-filled, because ReadBytes adds no terminator that the
  // string comparison could rely on.
  char payload[4] = {};
  EXPECT_EQ(buffer.ReadBytes(payload, 3), 3);
  EXPECT_STREQ(payload, "abc");
  EXPECT_FALSE(buffer.AtEnd());
  // The second record has tag 2 and length 0. Its last byte is the final one written, so the
  // position reaches 9 and the buffer is at its end without a payload read.
  EXPECT_EQ(buffer.ReadUInt16(), 0x0002);
  EXPECT_EQ(buffer.ReadUInt8(), 0);
  EXPECT_EQ(buffer.ReadPos(), 9);
  EXPECT_TRUE(buffer.AtEnd()) << "after the last byte";
}

TEST(XByteBufferRead, AtEndFollowsSkip) {
  xByteBuffer buffer(1024, false);
  EXPECT_TRUE(buffer.AtEnd()) << "empty buffer";
  const std::vector<std::uint8_t> data = Pattern(30, 2);
  buffer.Write(data.data(), 30);
  EXPECT_FALSE(buffer.AtEnd());
  buffer.Skip(29);
  EXPECT_FALSE(buffer.AtEnd());
  buffer.Skip(1000);
  EXPECT_TRUE(buffer.AtEnd()) << "a Skip beyond the data";
  EXPECT_EQ(buffer.ReadPos(), 1029) << "Skip does not stop at the data";
  // Going back from 1029 to 29 leaves the last of the 30 bytes unread. The end is therefore worked
  // out from the position and not remembered once reached.
  buffer.Skip(-1000);
  EXPECT_FALSE(buffer.AtEnd());
}

TEST(XByteBufferRead, SkipSaturatesAtTheInt32Limits) {
  xByteBuffer buffer(1024, false);
  buffer.Skip(kInt32Max);
  buffer.Skip(kInt32Max);
  EXPECT_EQ(buffer.ReadPos(), kInt32Max);
  EXPECT_TRUE(buffer.AtEnd());
  // A read at the limit also saturates instead of wrapping to a negative position, which would
  // make AtEnd false again.
  buffer.ReadUInt16();
  EXPECT_EQ(buffer.ReadPos(), kInt32Max);
  buffer.Skip(kInt32Min);
  // 2147483647 - 2147483648 = -1, so this step is exact; the next one would pass the lower limit
  // and stops there.
  EXPECT_EQ(buffer.ReadPos(), -1);
  buffer.Skip(kInt32Min);
  EXPECT_EQ(buffer.ReadPos(), kInt32Min);
  std::uint8_t out[4];
  // A negative count comes back as given, and the position, already at its minimum, stays there.
  EXPECT_EQ(buffer.ReadBytes(out, -4), -4);
  EXPECT_EQ(buffer.ReadPos(), kInt32Min);
}

// Whatever the storage holds outside [0, writePos) - the trailing zero, the
// zeros of Clear, the untouched tail of a regrown array, or nothing at all -
// every reader sees zeros there and still moves readPos by its full width.
struct OutsideCase {
  const char* name;
  std::vector<std::int32_t> chunks;  // written in turn, all 0xFF bytes
  // Clear runs after the first chunk only, so later chunks are written over storage that once held
  // 0xFF.
  bool clearAfterFirst;
  std::int32_t skip;  // start position of the reads
};

TEST(XByteBufferRead, BytesOutsideTheWrittenDataReadAsZero) {
  // Where old or unset bytes could lie, the start is inside the capacity. 1023 then 2 grows the
  // storage to 1025 + 1024 = 2049, so a read at 2000 stays in the untouched tail. A read at 1020
  // sees five 0xFF bytes and then eleven zeros.
  const OutsideCase cases[] = {
      {"at the write position", {10}, false, 10},
      {"straddling the end", {10}, false, 8},
      {"old bytes behind a Clear", {1500, 10}, true, 10},
      {"regrown tail, not zero-filled", {1023, 2}, false, 1020},
      {"regrown tail, far into it", {1023, 2}, false, 2000},
      {"past the capacity", {10}, false, 5000},
      {"negative position", {10}, false, -3},
      {"most negative position", {10}, false, kInt32Min},
      {"next to the largest position", {10}, false, kInt32Max - 1},
      {"nothing written", {}, false, 0},
  };
  constexpr std::int32_t kSpan = 16;
  for (const OutsideCase& c : cases) {
    SCOPED_TRACE(c.name);
    xByteBuffer buffer(1024, false);
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.chunks[i]), 0xFF);
      ASSERT_EQ(buffer.Write(bytes.data(), c.chunks[i]), c.chunks[i]);
      if (i == 0 && c.clearAfterFirst) buffer.Clear();
    }
    // Held in 64 bits so that start + i cannot overflow for the case next to the largest position.
    const std::int64_t written = buffer.WritePos();
    const std::int64_t start = c.skip;
    auto expected = [&](std::int64_t pos) -> std::uint8_t {
      return pos >= 0 && pos < written ? 0xFF : 0;
    };
    // Mirrors the saturation of the read position: from kInt32Max - 1, a two-byte read moves it by
    // only one.
    auto advanced = [&](std::int64_t by) {
      return static_cast<std::int32_t>(std::min<std::int64_t>(start + by, kInt32Max));
    };

    buffer.Skip(c.skip);
    ASSERT_EQ(buffer.ReadPos(), c.skip);
    EXPECT_EQ(buffer.ReadUInt8(), expected(start));
    EXPECT_EQ(buffer.ReadPos(), advanced(1));

    // Goes back by the distance really moved, not by the width of the last read, since the move
    // may have been cut short at the limit.
    buffer.Skip(start - buffer.ReadPos());
    // The buffer keeps its default big-endian order, so the first byte is the high one. At
    // position 8 of 10 both are 0xFF, while at position 10 both are zero.
    EXPECT_EQ(buffer.ReadUInt16(), expected(start) * 256 + expected(start + 1));
    EXPECT_EQ(buffer.ReadPos(), advanced(2));

    buffer.Skip(start - buffer.ReadPos());
    // 0xAA is neither a data byte nor zero, so any output byte that ReadBytes failed to set is
    // noticed.
    std::vector<std::uint8_t> out(kSpan, 0xAA);
    EXPECT_EQ(buffer.ReadBytes(out.data(), kSpan), kSpan);
    EXPECT_EQ(buffer.ReadPos(), advanced(kSpan));
    for (std::int32_t i = 0; i < kSpan; ++i) {
      EXPECT_EQ(out[static_cast<std::size_t>(i)], expected(start + i)) << "offset " << i;
    }
  }
}

// Random blobs and random reads against a plain vector: the export run's
// Clear/Write/decode cycle, with reads that often run past the end.
TEST(XByteBufferModel, RandomWritesAndReadsMatchAVector) {
  // A fixed seed gives the same operations on each run, so the op number in a failure trace leads
  // back to the same state.
  std::mt19937 rng(20240229);
  xByteBuffer buffer(0, false);
  buffer.SetLittleEndian(true);
  std::vector<std::uint8_t> model;
  std::int64_t readPos = 0;
  // The model's rule for one byte: the stored value inside the data and zero on either side of it.
  // readPos is 64-bit and may be negative or beyond the data.
  auto at = [&](std::int64_t pos) -> unsigned {
    return pos >= 0 && pos < static_cast<std::int64_t>(model.size()) ? model[pos] : 0u;
  };
  for (int op = 0; op < 4000; ++op) {
    SCOPED_TRACE(op);
    switch (rng() % 6) {
      case 0: {
        buffer.Clear();
        model.clear();
        readPos = 0;
        break;
      }
      case 1: {
        const auto n = static_cast<std::int32_t>(rng() % 700);
        std::vector<std::uint8_t> blob(static_cast<std::size_t>(n));
        // Setting the lowest bit makes each written byte nonzero, so a zero from a reader can only
        // mean a position outside the data.
        for (auto& b : blob) b = static_cast<std::uint8_t>(rng() | 1);
        ASSERT_EQ(buffer.Write(blob.data(), n), n);
        model.insert(model.end(), blob.begin(), blob.end());
        break;
      }
      case 2: {
        EXPECT_EQ(buffer.ReadUInt8(), at(readPos));
        readPos += 1;
        break;
      }
      case 3: {
        // The shift binds before the or, so the second byte becomes the high half, as
        // SetLittleEndian requires.
        EXPECT_EQ(buffer.ReadUInt16(), at(readPos) | at(readPos + 1) << 8);
        readPos += 2;
        break;
      }
      case 4: {
        const auto n = static_cast<std::int32_t>(rng() % 64);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(n), 0xAA);
        ASSERT_EQ(buffer.ReadBytes(out.data(), n), n);
        for (std::int32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], at(readPos + i));
        readPos += n;
        break;
      }
      default: {
        // Ranges from -50 to 149, so the position can go below zero but tends to run past the end.
        // 4000 operations cannot bring it near the 32-bit limits, so the model needs no
        // saturation.
        const auto n = static_cast<std::int32_t>(rng() % 200) - 50;
        buffer.Skip(n);
        readPos += n;
        break;
      }
    }
    ASSERT_EQ(buffer.ReadPos(), readPos);
    ASSERT_EQ(buffer.WritePos(), static_cast<std::int32_t>(model.size()));
    ASSERT_EQ(buffer.AtEnd(), readPos >= static_cast<std::int64_t>(model.size()));
    std::int32_t count = 0;
    const std::uint8_t* p = buffer.GetUnread(count);
    // The view is compared only for positions from 0 up to and including the end, where the count
    // is 0. Outside that range it is null or has a negative count, which would make p + count
    // meaningless.
    if (readPos >= 0 && readPos <= static_cast<std::int64_t>(model.size())) {
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(count, static_cast<std::int32_t>(model.size() - readPos));
      ASSERT_TRUE(std::equal(p, p + count, model.begin() + readPos));
      ASSERT_EQ(p[count], 0);
    }
  }
}

}  // namespace
