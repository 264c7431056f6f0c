// xMemoryBuf and the chained mode of xByteBuffer: block sizing, block
// accounting, the scratch copy, peeking and consuming reads, FIFO reuse of
// recycled blocks, and the allocation-failure rules.
#include "xlib/xmemorybuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "xlib/xbytebuffer.h"

namespace {

constexpr std::uint64_t kMax = xMemoryBuf::kMaxBlockSize;

// 1024 is 4 * 251 + 20, so the same offset in the next block holds a byte 20 places further along
// the cycle, and a read from the wrong block shows. Different seeds tell one write from another.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // Period 251 (prime) so that equal-looking blocks of 1024 bytes differ.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i % 251);
  return bytes;
}

// Works for the plain store and for the buffer that wraps it. GetUnread moves the read position,
// so a second call gives an empty vector unless more was written. The bytes are copied out at once
// because the pointer leads into a scratch area that a later call may overwrite or replace.
template <class Source>
std::vector<std::uint8_t> TakeUnread(Source& source) {
  std::int32_t count = 0;
  const std::uint8_t* p = source.GetUnread(count);
  if (p == nullptr) return {};
  return std::vector<std::uint8_t>(p, p + count);
}

bool AllZero(const std::uint8_t* p, std::uint64_t size) {
  return std::all_of(p, p + size, [](std::uint8_t b) { return b == 0; });
}

// Takes the bytes from from up to but not including to. Both must lie within the vector, and equal
// values give an empty result.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& v, std::size_t from,
                                std::size_t to) {
  return std::vector<std::uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                   v.begin() + static_cast<std::ptrdiff_t>(to));
}

// Block allocations follow a script ('F' fails, 'S' succeeds) and then
// succeed unless failBlocks is set; scratch allocations fail on request.
class ScriptedMemoryBuf : public xMemoryBuf {
 public:
  using xMemoryBuf::xMemoryBuf;

  // One letter is used up for every block request. While letters remain they decide the outcome,
  // whatever failBlocks says.
  std::string script;
  bool failBlocks = false;
  bool failScratch = false;
  // Counts requests for a block, failed ones included, so tests can see how many attempts were
  // made.
  int blockCalls = 0;

 protected:
  // A null return stands for failed allocation. Blocks taken from the store's pool do not come
  // through here, which is how a test can tell reuse from new memory.
  std::uint8_t* NewBlock() override {
    ++blockCalls;
    bool fail = failBlocks;
    if (!script.empty()) {
      fail = script.front() == 'F';
      script.erase(0, 1);
    }
    return fail ? nullptr : xMemoryBuf::NewBlock();
  }
  std::uint8_t* NewScratch(std::uint64_t size) override {
    return failScratch ? nullptr : xMemoryBuf::NewScratch(size);
  }
};

// Capacities below 1024 are raised and those above the maximum lowered. Negative ones end at the
// maximum, not the minimum, as they would if read as huge unsigned numbers.
TEST(XMemoryBufChainedBuffer, BlockSizeIsClampedAndOneZeroBlockIsReady) {
  struct Case {
    const char* name;
    std::int32_t capacity;
    std::uint64_t blockSize;
  };
  const Case cases[] = {
      {"zero", 0, 1024},
      {"small", 100, 1024},
      {"just below the minimum", 1023, 1024},
      {"just above the minimum", 1025, 1025},
      {"the maximum", 10485760, kMax},
      {"just above the maximum", 10485761, kMax},
      {"far above the maximum", 20000000, kMax},
      {"minus one", -1, kMax},
      {"most negative", std::numeric_limits<std::int32_t>::min(), kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xByteBuffer buffer(c.capacity, true);
    EXPECT_TRUE(buffer.IsChained());
    EXPECT_EQ(buffer.Capacity(), 0) << "no flat storage in chained mode";
    const xMemoryBuf& chain = buffer.Chain();
    EXPECT_EQ(chain.BlockSize(), c.blockSize);
    ASSERT_EQ(chain.SlotCount(), 1u);
    ASSERT_NE(chain.SlotBlock(0), nullptr);
    EXPECT_TRUE(AllZero(chain.SlotBlock(0), c.blockSize));
    EXPECT_EQ(chain.WritePos(), 0u);
    // Starting from -1 shows that GetUnread sets the count to 0 itself when it has nothing to
    // return.
    std::int32_t count = -1;
    EXPECT_EQ(buffer.GetUnread(count), nullptr);
    EXPECT_EQ(count, 0);
  }
}

// 2500 bytes fill two blocks of 1024 and 452 bytes of a third. GetUnread has to join them in one
// contiguous copy, and it moves the read position to the end while the blocks stay in their slots.
TEST(XMemoryBufChainedBuffer, WriteSpansBlocksAndGetUnreadCopiesOnce) {
  xByteBuffer buffer(1024, true);
  const std::vector<std::uint8_t> data = Pattern(2500, 5);
  // Reserving first means the write finds its three blocks ready. A count of three afterwards
  // shows that it did not add more.
  EXPECT_EQ(buffer.Reserve(2500), 1);
  ASSERT_EQ(buffer.Write(data.data(), 2500), 2500);
  EXPECT_EQ(buffer.Chain().SlotCount(), 3u);
  EXPECT_EQ(buffer.Chain().WritePos(), 2500u);

  std::int32_t count = 0;
  const std::uint8_t* p = buffer.GetUnread(count);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(count, 2500);
  EXPECT_EQ(std::vector<std::uint8_t>(p, p + count), data);
  EXPECT_EQ(buffer.Chain().ReadPos(), 2500u);
  EXPECT_EQ(buffer.Chain().SlotCount(), 3u) << "GetUnread releases no block";
  EXPECT_EQ(buffer.Chain().FreeBlockCount(), 0u);

  EXPECT_EQ(buffer.GetUnread(count), nullptr);
  EXPECT_EQ(count, 0);
}

// The blocks are filled with 0xEE first so that any byte Clear leaves behind is seen. The
// addresses of the first block and of the scratch area are kept for comparison, because equal
// sizes alone would not prove that the memory was reused.
TEST(XMemoryBufChainedBuffer, ClearKeepsBlocksAndScratchAndZeroFills) {
  xByteBuffer buffer(1024, true);
  const std::vector<std::uint8_t> data(2500, 0xEE);
  ASSERT_EQ(buffer.Write(data.data(), 2500), 2500);
  std::int32_t count = 0;
  const std::uint8_t* scratch = buffer.GetUnread(count);
  ASSERT_NE(scratch, nullptr);
  const std::uint8_t* firstBlock = buffer.Chain().SlotBlock(0);

  buffer.Clear();
  // This is a reference, so the checks after the second write see the store as it is then, not as
  // it was after Clear.
  const xMemoryBuf& chain = buffer.Chain();
  EXPECT_EQ(chain.WritePos(), 0u);
  EXPECT_EQ(chain.ReadPos(), 0u);
  ASSERT_EQ(chain.SlotCount(), 3u);
  EXPECT_EQ(chain.SlotBlock(0), firstBlock);
  for (std::size_t i = 0; i < chain.SlotCount(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(AllZero(chain.SlotBlock(i), chain.BlockSize()));
  }
  EXPECT_EQ(chain.ScratchSize(), 2500u);

  const std::vector<std::uint8_t> again = Pattern(100, 9);
  ASSERT_EQ(buffer.Write(again.data(), 100), 100);
  EXPECT_EQ(buffer.GetUnread(count), scratch) << "the scratch area is reused";
  EXPECT_EQ(count, 100);
  EXPECT_EQ(std::vector<std::uint8_t>(scratch, scratch + count), again);
  EXPECT_EQ(chain.SlotCount(), 3u) << "rewriting after Clear adds no block";
}

// Every step reads all it wrote, so the count asked of the scratch area equals the write size. Its
// size follows the largest count so far: 100, still 100 after 50, then 300, then 3000, and still
// 3000 after a single byte.
TEST(XMemoryBuf, ScratchGrowsToExactlyTheCountAndNeverShrinks) {
  xMemoryBuf store(1024, false);
  struct Step {
    std::int32_t write;
    std::uint64_t scratchAfter;
  };
  const Step steps[] = {{100, 100}, {50, 100}, {300, 300}, {3000, 3000}, {1, 3000}};
  std::uint8_t seed = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.write);
    const std::vector<std::uint8_t> data = Pattern(static_cast<std::size_t>(step.write), ++seed);
    ASSERT_EQ(store.Write(data.data(), step.write), step.write);
    EXPECT_EQ(TakeUnread(store), data);
    EXPECT_EQ(store.ScratchSize(), step.scratchAfter);
    EXPECT_EQ(store.ReadPos(), store.WritePos());
  }
}

// The 100-byte area cannot hold 200 bytes, so it is released before the larger one is requested
// and its size drops to 0 when that request fails. The read position stays at 100, so a later call
// returns the same 200 bytes.
TEST(XMemoryBuf, FailedScratchAllocationConsumesNothing) {
  ScriptedMemoryBuf store(1024, false);
  const std::vector<std::uint8_t> first = Pattern(100, 1);
  const std::vector<std::uint8_t> second = Pattern(200, 2);
  store.Write(first.data(), 100);
  ASSERT_EQ(TakeUnread(store), first);
  store.Write(second.data(), 200);

  store.failScratch = true;
  std::int32_t count = 0;
  EXPECT_EQ(store.GetUnread(count), nullptr);
  EXPECT_EQ(store.ReadPos(), 100u);
  EXPECT_EQ(store.ScratchSize(), 0u) << "the old, too small area is gone";

  store.failScratch = false;
  EXPECT_EQ(TakeUnread(store), second);
  EXPECT_EQ(store.ScratchSize(), 200u);
}

// ReadAt on a fresh store holding 3000 bytes in three 1024-byte blocks.
struct ReadAtCase {
  const char* name;
  std::uint64_t start;
  std::int32_t count;
  bool recycle;
  bool consume;
  std::int32_t copied;
  std::uint64_t positionAfter;
  std::size_t slots;
  std::size_t freeBlocks;
  std::uint64_t writePosAfter;
};

TEST(XMemoryBuf, ReadAtPeeksConsumesAndRecycles) {
  // A block is recycled when both flags are set and the read covers it to its end. Dropping two
  // leading blocks moves writePos to 3000 - 2048 = 952, while the caller's position stays on the
  // old scale at 2048. Emptying the middle block leaves the slot count and writePos alone, since
  // the first block still stands before it. The last block holds just 952 bytes, so it is kept
  // even when they are all read.
  const ReadAtCase cases[] = {
      {"peek across a boundary", 1000, 100, false, false, 100, 1000, 3, 0, 3000},
      {"recycle without consume is a peek", 0, 2048, true, false, 2048, 0, 3, 0, 3000},
      {"consume without recycle keeps blocks", 0, 2048, false, true, 2048, 2048, 3, 0, 3000},
      {"capped at writePos", 2900, 500, false, true, 100, 3000, 3, 0, 3000},
      {"at writePos", 3000, 10, false, true, 0, 3000, 3, 0, 3000},
      {"beyond writePos", 5000, 10, false, true, 0, 5000, 3, 0, 3000},
      {"zero count", 0, 0, true, true, 0, 0, 3, 0, 3000},
      {"negative count", 0, -5, true, true, 0, 0, 3, 0, 3000},
      {"partial block is not recycled", 0, 1000, true, true, 1000, 1000, 3, 0, 3000},
      {"a middle block leaves an empty slot", 1024, 1024, true, true, 1024, 2048, 3, 1, 3000},
      {"leading blocks are dropped", 0, 2048, true, true, 2048, 2048, 1, 2, 952},
      {"everything up to writePos", 0, 4000, true, true, 3000, 3000, 1, 2, 952},
  };
  const std::vector<std::uint8_t> data = Pattern(3000, 3);
  for (const ReadAtCase& c : cases) {
    SCOPED_TRACE(c.name);
    xMemoryBuf store(1024, false);
    ASSERT_EQ(store.Write(data.data(), 3000), 3000);
    // The marker byte 0xAA shows where the copy stopped. At most 3000 of the 4096 bytes are
    // written, so the byte after the copy can always be looked at.
    std::vector<std::uint8_t> out(4096, 0xAA);
    std::uint64_t position = c.start;
    EXPECT_EQ(store.ReadAt(position, out.data(), c.count, c.recycle, c.consume), c.copied);
    EXPECT_EQ(position, c.positionAfter);
    EXPECT_EQ(store.SlotCount(), c.slots);
    EXPECT_EQ(store.FreeBlockCount(), c.freeBlocks);
    EXPECT_EQ(store.WritePos(), c.writePosAfter);
    if (c.copied > 0) {
      EXPECT_EQ(Slice(out, 0, static_cast<std::size_t>(c.copied)),
                Slice(data, c.start, c.start + static_cast<std::size_t>(c.copied)));
    }
    EXPECT_EQ(out[static_cast<std::size_t>(c.copied)], 0xAA) << "nothing written past the copy";
  }
}

// With the middle block gone, a read of 3072 bytes from position 0 takes the first and third
// blocks back to back and reports 2048. The returned count is therefore the bytes copied, not the
// distance covered in the store.
TEST(XMemoryBuf, ReadAtPassesOverEmptySlotsWithoutCountingThem) {
  xMemoryBuf store(1024, false);
  const std::vector<std::uint8_t> data = Pattern(3072, 4);
  ASSERT_EQ(store.Write(data.data(), 3072), 3072);
  std::vector<std::uint8_t> out(3072);
  std::uint64_t position = 1024;
  ASSERT_EQ(store.ReadAt(position, out.data(), 1024, true, true), 1024);
  ASSERT_EQ(store.SlotBlock(1), nullptr);

  position = 0;
  EXPECT_EQ(store.ReadAt(position, out.data(), 3072, false, false), 2048);
  std::vector<std::uint8_t> expected = Slice(data, 0, 1024);
  const std::vector<std::uint8_t> third = Slice(data, 2048, 3072);
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(Slice(out, 0, 2048), expected);
}

// Bytes are written and consumed with GetUnread in two steps, then a
// recycling read from position 0 frees the first two blocks; the positions
// drop by two blocks, or to 0 where they were inside the dropped blocks.
TEST(XMemoryBuf, RecycledBlocksAreDroppedAndReusedInFifoOrder) {
  // The read position after the drop is what lies beyond 2048 bytes: 3000 becomes 952, 2500
  // becomes 452, and 1000, inside the dropped blocks, becomes 0.
  struct Case {
    const char* name;
    std::size_t consumedFirst;  // of 3000 bytes
    std::uint64_t readPosAfter;
  };
  const Case cases[] = {
      {"all consumed", 3000, 952},
      {"read position in the third block", 2500, 452},
      {"read position in a dropped block", 1000, 0},
  };
  const std::vector<std::uint8_t> data = Pattern(3000, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMemoryBuf store(1024, false);
    // The first write is consumed in full to set the read position, and the second brings the
    // total to 3000 bytes. When all 3000 are consumed first, the second write has a count of 0 and
    // changes nothing.
    store.Write(data.data(), static_cast<std::int32_t>(c.consumedFirst));
    TakeUnread(store);
    store.Write(data.data() + c.consumedFirst, static_cast<std::int32_t>(3000 - c.consumedFirst));
    ASSERT_EQ(store.SlotCount(), 3u);
    const std::uint8_t* first = store.SlotBlock(0);
    const std::uint8_t* second = store.SlotBlock(1);
    const std::uint8_t* third = store.SlotBlock(2);

    std::vector<std::uint8_t> out(2048);
    // ReadAt goes by the caller's position and not by the store's read position, so it can read
    // and recycle bytes GetUnread has already handed out.
    std::uint64_t position = 0;
    ASSERT_EQ(store.ReadAt(position, out.data(), 2048, true, true), 2048);
    EXPECT_EQ(store.SlotCount(), 1u);
    EXPECT_EQ(store.SlotBlock(0), third);
    EXPECT_EQ(store.FreeBlockCount(), 2u);
    EXPECT_EQ(store.WritePos(), 952u);
    EXPECT_EQ(store.ReadPos(), c.readPosAfter);
    // This also empties the store, so the last check of the loop can expect the new bytes alone.
    EXPECT_EQ(TakeUnread(store),
              Slice(data, 2048 + static_cast<std::size_t>(c.readPosAfter), 3000));

    const int callsBefore = store.blockCalls;
    // 952 + 2000 = 2952 bytes need three blocks. One is in place and the pool holds the other two,
    // so no new memory should be requested.
    const std::vector<std::uint8_t> more = Pattern(2000, 7);
    ASSERT_EQ(store.Write(more.data(), 2000), 2000);
    EXPECT_EQ(store.blockCalls, callsBefore) << "pooled blocks come before new memory";
    ASSERT_EQ(store.SlotCount(), 3u);
    EXPECT_EQ(store.SlotBlock(1), first) << "the pool hands out its oldest block first";
    EXPECT_EQ(store.SlotBlock(2), second);
    EXPECT_EQ(store.FreeBlockCount(), 0u);
    EXPECT_EQ(TakeUnread(store), more);
  }
}

// The failures are counted over the whole call, not for one block at a time. FFSFFSFS has five
// failures and three blocks, so it succeeds after 8 calls; FFSFFSFF reaches the sixth failure on
// call 8 and keeps its two blocks. A count of zero or less succeeds without a request.
TEST(XMemoryBuf, ReserveGivesUpAtTheSixthFailedAllocation) {
  struct Case {
    const char* name;
    std::int32_t count;
    const char* script;
    bool result;
    std::size_t slots;
    int calls;
  };
  const Case cases[] = {
      {"no room needed", 0, "", true, 0, 0},
      {"negative count", -10, "", true, 0, 0},
      {"five failures then a block", 1, "FFFFF", true, 1, 6},
      {"sixth failure", 1, "FFFFFF", false, 0, 6},
      {"failures counted over all blocks", 3000, "FFSFFSFS", true, 3, 8},
      {"blocks added before the sixth failure stay", 3000, "FFSFFSFF", false, 2, 8},
      {"exactly one block for 1024 bytes", 1024, "", true, 1, 1},
      {"two blocks for 1025 bytes", 1025, "", true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMemoryBuf store(1024, false);
    store.script = c.script;
    EXPECT_EQ(store.Reserve(c.count), c.result);
    EXPECT_EQ(store.SlotCount(), c.slots);
    EXPECT_EQ(store.blockCalls, c.calls);
    // Blocks must come zeroed from Reserve, including those kept after a call that gave up.
    for (std::size_t i = 0; i < store.SlotCount(); ++i) {
      EXPECT_TRUE(AllZero(store.SlotBlock(i), store.BlockSize()));
    }
  }
}

// A write that cannot get its first block returns 0 after the six attempts of Reserve and leaves
// writePos alone. A zero count, a null source and a negative count also give 0.
TEST(XMemoryBuf, WriteGivesZeroWhenNothingCanBeReserved) {
  ScriptedMemoryBuf store(1024, false);
  store.failBlocks = true;
  const std::vector<std::uint8_t> data = Pattern(10, 1);
  EXPECT_EQ(store.Write(data.data(), 10), 0);
  EXPECT_EQ(store.blockCalls, 6);
  EXPECT_EQ(store.WritePos(), 0u);
  EXPECT_EQ(store.Write(data.data(), 0), 0);
  EXPECT_EQ(store.Write(nullptr, 10), 0);

  xByteBuffer chained(1024, true);
  EXPECT_EQ(chained.Write(data.data(), -1), 0);
  EXPECT_EQ(chained.Reserve(5000), 1);
  // 5000 bytes are 4 full blocks and 904 bytes more, hence five. The block that was ready from the
  // start counts towards them.
  EXPECT_EQ(chained.Chain().SlotCount(), 5u);
}

// A recycled middle block leaves an empty slot that a later Write, after
// Clear, must refill: three attempts, then -1 without moving writePos.
TEST(XMemoryBuf, WriteRefillsAnEmptySlotWithThreeAttempts) {
  struct Case {
    const char* name;
    const char* script;
    std::int32_t result;
    int calls;
  };
  // Filling an empty slot has its own limit of three attempts and its own result of -1, unlike
  // Reserve, whose failure makes Write return 0.
  const Case cases[] = {
      {"first attempt", "S", 2048, 1},
      {"third attempt", "FFS", 2048, 3},
      {"three failures", "FFF", -1, 3},
  };
  const std::vector<std::uint8_t> data = Pattern(3000, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMemoryBuf store(1024, false);
    ASSERT_EQ(store.Write(data.data(), 3000), 3000);
    std::vector<std::uint8_t> out(1024);
    std::uint64_t position = 1024;
    ASSERT_EQ(store.ReadAt(position, out.data(), 1024, true, true), 1024);
    ASSERT_EQ(store.SlotBlock(1), nullptr);
    // Drain the pool into a fourth slot so the refill needs new memory.
    ASSERT_TRUE(store.Reserve(100));
    ASSERT_EQ(store.SlotCount(), 4u);
    ASSERT_EQ(store.FreeBlockCount(), 0u);
    // Clear sets writePos back to 0 but leaves slot 1 empty, so the next write has to pass through
    // it.
    store.Clear();

    // The counter restarts so that the set-up's requests are not counted. The four slots already
    // cover 2048 bytes, which leaves the refill as the one reason to ask for a block.
    store.blockCalls = 0;
    store.script = c.script;
    store.failBlocks = true;  // whatever the script leaves over fails
    EXPECT_EQ(store.Write(data.data(), 2048), c.result);
    EXPECT_EQ(store.blockCalls, c.calls);
    if (c.result < 0) {
      // The first block had room for 1024 bytes, yet a failed refill leaves writePos at 0, so the
      // store still counts nothing as written.
      EXPECT_EQ(store.WritePos(), 0u);
      EXPECT_EQ(store.SlotBlock(1), nullptr);
    } else {
      EXPECT_EQ(store.WritePos(), 2048u);
      EXPECT_EQ(TakeUnread(store), Slice(data, 0, 2048));
    }
  }
}

// Stale bytes are planted in the second block to see the zero-fill that a
// write reaching the end of the first block performs on the next one.
TEST(XMemoryBuf, WriteReachingABoundaryZeroFillsTheNextBlock) {
  struct Case {
    const char* name;
    std::int32_t count;
  };
  const Case cases[] = {{"ends exactly at the boundary", 1024}, {"crosses it", 1030}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xMemoryBuf store(1024, false);
    ASSERT_TRUE(store.Reserve(2048));
    // SlotBlock gives read access, so the const is cast away to plant the stale bytes. The pointer
    // stays good because the write keeps the block in its slot.
    auto* next = const_cast<std::uint8_t*>(store.SlotBlock(1));
    std::fill(next, next + 1024, 0x55);
    const std::vector<std::uint8_t> data(static_cast<std::size_t>(c.count), 0x11);
    ASSERT_EQ(store.Write(data.data(), c.count), c.count);
    // The spill is 0 bytes for 1024 and 6 for 1030. The zero-fill has to come before the spilled
    // bytes are copied, or it would wipe them; the rest of the block must read as zero.
    const std::size_t spill = static_cast<std::size_t>(c.count) - 1024;
    EXPECT_TRUE(std::all_of(next, next + spill, [](std::uint8_t b) { return b == 0x11; }));
    EXPECT_TRUE(AllZero(next + spill, 1024 - spill));
  }
}

// The set-up leaves blocks in a slot and in the pool and a scratch area in use, so Release has
// something to free in all three places. The asserts before it guard against a test that passes on
// a store already empty.
TEST(XMemoryBuf, ReleaseFreesEverythingAndTheStoreStaysUsable) {
  xMemoryBuf store(1024, true);
  const std::vector<std::uint8_t> data = Pattern(3000, 9);
  store.Write(data.data(), 3000);
  std::vector<std::uint8_t> out(2048);
  std::uint64_t position = 0;
  store.ReadAt(position, out.data(), 2048, true, true);
  TakeUnread(store);
  ASSERT_GT(store.FreeBlockCount(), 0u);
  ASSERT_GT(store.ScratchSize(), 0u);

  store.Release();
  EXPECT_EQ(store.SlotCount(), 0u);
  EXPECT_EQ(store.FreeBlockCount(), 0u);
  EXPECT_EQ(store.ScratchSize(), 0u);
  EXPECT_EQ(store.WritePos(), 0u);
  EXPECT_EQ(store.ReadPos(), 0u);

  // With no slot left after Release, this write has to get its first block again.
  ASSERT_EQ(store.Write(data.data(), 10), 10);
  EXPECT_EQ(store.SlotCount(), 1u);
  EXPECT_EQ(TakeUnread(store), Slice(data, 0, 10));
}

// Random Write/GetUnread/Clear on a chained buffer against a deque.
TEST(XMemoryBufModel, ChainedBufferMatchesADeque) {
  std::mt19937 rng(7321);
  xByteBuffer buffer(1024, true);
  std::deque<std::uint8_t> model;
  for (int op = 0; op < 3000; ++op) {
    SCOPED_TRACE(op);
    const unsigned pick = rng() % 10;
    if (pick < 6) {
      // A length of 0 can be drawn, and such a write must return 0 and leave the store as it was.
      const auto n = static_cast<std::int32_t>(rng() % 3000);
      std::vector<std::uint8_t> blob(static_cast<std::size_t>(n));
      for (auto& b : blob) b = static_cast<std::uint8_t>(rng());
      ASSERT_EQ(buffer.Write(blob.data(), n), n);
      model.insert(model.end(), blob.begin(), blob.end());
    } else if (pick < 9) {
      std::int32_t count = -1;
      const std::uint8_t* p = buffer.GetUnread(count);
      // One read returns everything unread, so the count has to equal the whole model, after which
      // the model is emptied too.
      ASSERT_EQ(count, static_cast<std::int32_t>(model.size()));
      if (model.empty()) {
        ASSERT_EQ(p, nullptr);
      } else {
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(std::equal(model.begin(), model.end(), p));
        model.clear();
      }
    } else {
      buffer.Clear();
      model.clear();
    }
    const xMemoryBuf& chain = buffer.Chain();
    // The order of the positions is checked first because they are unsigned: a read position
    // beyond the write position would make the next subtraction wrap to a huge number.
    ASSERT_LE(chain.ReadPos(), chain.WritePos());
    ASSERT_EQ(chain.WritePos() - chain.ReadPos(), model.size());
    // Nothing here recycles blocks, and writePos counts from the first slot, so the slots together
    // must hold at least that many bytes.
    ASSERT_GE(chain.SlotCount() * chain.BlockSize(), chain.WritePos());
  }
}

}  // namespace
