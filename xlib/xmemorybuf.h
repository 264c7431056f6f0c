// A byte store kept in a chain of fixed-size blocks addressed by 64-bit
// positions. Appending never moves stored bytes; released blocks wait in a
// FIFO pool for reuse; GetUnread presents the unread bytes contiguously.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class xMemoryBuf {
 public:
  static constexpr std::uint64_t kMinBlockSize = 1024;
  static constexpr std::uint64_t kMaxBlockSize = 10485760;

  // Block size clamped to 1024..10485760 (a negative size gives the maximum);
  // with preallocate one zero-filled block is there from the start.
  xMemoryBuf(std::int32_t blockSize, bool preallocate);
  virtual ~xMemoryBuf();
  xMemoryBuf(const xMemoryBuf&) = delete;
  xMemoryBuf& operator=(const xMemoryBuf&) = delete;

  // Adds zero-filled blocks until count more bytes fit after writePos. Gives
  // up with false at the sixth failed block allocation of the call; blocks
  // added before that stay.
  bool Reserve(std::int32_t count);
  // Bytes written; 0 when nothing could be reserved (or data is null); -1 when
  // an empty slot could not be refilled (writePos then does not move).
  std::int32_t Write(const void* data, std::int32_t count);
  // Copies every unread byte into the scratch area and consumes them (the
  // blocks stay). count is set to writePos - readPos; the result is null when
  // that is 0 or less or when the copy cannot be allocated, and then nothing
  // is consumed.
  const std::uint8_t* GetUnread(std::int32_t& count);
  // Positions to 0 and every present block zero-filled; all memory is kept.
  void Clear();
  // Frees every block, the pool and the scratch area; positions to 0.
  void Release();

  std::uint64_t BlockSize() const { return blockSize_; }
  std::uint64_t WritePos() const { return writePos_; }
  std::uint64_t ReadPos() const { return readPos_; }
  std::size_t SlotCount() const { return blocks_.size(); }
  std::size_t FreeBlockCount() const { return freeBlocks_.size(); }
  std::uint64_t ScratchSize() const { return scratchSize_; }
  // The block in slot i, or null for an empty slot (for inspection in tests).
  const std::uint8_t* SlotBlock(std::size_t i) const { return blocks_[i]; }

  // Copies up to count bytes from position (below writePos) into dest; bytes
  // of empty slots are passed over and not counted. Without consume this is
  // a peek; with consume position grows by the bytes copied, and with recycle
  // as well every block read to its end goes back to the pool, after which
  // leading empty slots are dropped (lowering writePos and readPos).
  std::int32_t ReadAt(std::uint64_t& position, void* dest, std::int32_t count, bool recycle,
                      bool consume);

 protected:
  // Allocation hooks, overridable so tests can make allocation fail. An
  // override returns null or what the base version returns, because the
  // memory is given back with delete[].
  virtual std::uint8_t* NewBlock();
  virtual std::uint8_t* NewScratch(std::uint64_t size);

 private:
  std::uint8_t* AllocBlock();
  void RecycleBlock(std::uint8_t* block);
  void DropLeadingEmptySlots();
  // Appends a zero-filled block as a new slot; false (block freed) when the
  // slot list itself cannot grow.
  bool AppendSlot(std::uint8_t* block);

  std::uint64_t blockSize_;
  std::vector<std::uint8_t*> blocks_;
  std::deque<std::uint8_t*> freeBlocks_;
  std::uint64_t writePos_ = 0;
  std::uint64_t readPos_ = 0;
  std::uint64_t scratchSize_ = 0;
  std::uint8_t* scratch_ = nullptr;
};
