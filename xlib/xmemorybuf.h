// A byte store kept in a chain of fixed-size blocks addressed by 64-bit
// positions. Appending never moves stored bytes; released blocks wait in a
// FIFO pool for reuse; GetUnread presents the unread bytes contiguously.
#pragma once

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

  bool Reserve(std::int32_t count);
  // Bytes written; 0 when nothing could be reserved; -1 when an empty slot
  // could not be refilled (writePos then does not move).
  std::int32_t Write(const void* data, std::int32_t count);
  // Copies every unread byte into the scratch area and consumes them; null
  // (count 0 or less) when nothing is unread or the copy cannot be allocated.
  const std::uint8_t* GetUnread(std::int32_t& count);
  void Clear();
  void Release();

  std::uint64_t BlockSize() const { return blockSize_; }
  std::uint64_t WritePos() const { return writePos_; }
  std::uint64_t ReadPos() const { return readPos_; }
  std::size_t SlotCount() const { return blocks_.size(); }
  std::size_t FreeBlockCount() const { return freeBlocks_.size(); }
  // The block in slot i, or null for an empty slot (for inspection in tests).
  const std::uint8_t* SlotBlock(std::size_t i) const { return blocks_[i]; }

  std::int32_t ReadAt(std::uint64_t& position, void* dest, std::int32_t count, bool recycle,
                      bool consume);

 protected:
  // Overridable so tests can make allocation fail.
  virtual std::uint8_t* NewBlock();

 private:
  std::uint8_t* AllocBlock();
  void RecycleBlock(std::uint8_t* block);
  void DropLeadingEmptySlots();

  std::uint64_t blockSize_;
  std::vector<std::uint8_t*> blocks_;
  std::deque<std::uint8_t*> freeBlocks_;
  std::uint64_t writePos_ = 0;
  std::uint64_t readPos_ = 0;
  std::uint64_t scratchSize_ = 0;
  std::uint8_t* scratch_ = nullptr;
};
