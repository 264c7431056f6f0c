/*
 * Stores a byte stream in equal blocks, where a position divided by the block size gives the slot
 * and the remainder gives the offset inside it. Writing first reserves slots up to the end of the
 * new data, then copies piece by piece and advances writePos_. Reading copies out the same way
 * and, on request, hands fully read blocks to a pool from which later allocations are served
 * first. A recycled block leaves a null slot behind, so the loops that visit slots must cope with
 * null. Dropping leading null slots shifts both positions down together, so a position is relative
 * to the current first slot.
 */
#include "xlib/xmemorybuf.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Failed block allocations tolerated within one Reserve call.
constexpr int kReserveFailureLimit = 6;
// Attempts to refill one empty slot during a Write.
constexpr int kRefillAttempts = 3;

// Works in signed 64 bits so that a negative request is not turned into a huge unsigned number by
// the comparison. For example, 0 gives 1024 and 5000 stays 5000, as sizes are not rounded.
std::uint64_t ClampBlockSize(std::int32_t requested) {
  const std::int64_t size = requested;
  if (size < 0 || size > static_cast<std::int64_t>(xMemoryBuf::kMaxBlockSize)) {
    return xMemoryBuf::kMaxBlockSize;
  }
  if (size < static_cast<std::int64_t>(xMemoryBuf::kMinBlockSize)) {
    return xMemoryBuf::kMinBlockSize;
  }
  return static_cast<std::uint64_t>(size);
}

}  // namespace

xMemoryBuf::xMemoryBuf(std::int32_t blockSize, bool preallocate)
    : blockSize_(ClampBlockSize(blockSize)) {
  if (preallocate) {
    // Virtual dispatch is not active yet: this always uses the base NewBlock.
    std::uint8_t* block = AllocBlock();
    if (block != nullptr) {
      std::memset(block, 0, blockSize_);
      AppendSlot(block);
    }
  }
}

xMemoryBuf::~xMemoryBuf() { Release(); }

std::uint8_t* xMemoryBuf::NewBlock() { return new (std::nothrow) std::uint8_t[blockSize_]; }

std::uint8_t* xMemoryBuf::NewScratch(std::uint64_t size) {
  return new (std::nothrow) std::uint8_t[size];
}

// A pooled block still holds its old bytes and a new one is uninitialised, so callers zero the
// result before using it.
std::uint8_t* xMemoryBuf::AllocBlock() {
  if (!freeBlocks_.empty()) {
    std::uint8_t* block = freeBlocks_.front();
    freeBlocks_.pop_front();
    return block;
  }
  return NewBlock();
}

void xMemoryBuf::RecycleBlock(std::uint8_t* block) {
  if (block == nullptr) return;
  try {
    freeBlocks_.push_back(block);
  } catch (const std::bad_alloc&) {
    // The pool is only a cache; a block that cannot join it is simply freed.
    delete[] block;
  }
}

// Takes ownership in either case: after false the block is already freed and the caller must not
// touch it.
bool xMemoryBuf::AppendSlot(std::uint8_t* block) {
  try {
    blocks_.push_back(block);
    return true;
  } catch (const std::bad_alloc&) {
    delete[] block;
    return false;
  }
}

void xMemoryBuf::DropLeadingEmptySlots() {
  std::size_t empty = 0;
  while (empty < blocks_.size() && blocks_[empty] == nullptr) ++empty;
  if (empty == 0) return;
  // One erase instead of one per slot: the slots behind move only once.
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(empty));
  const std::uint64_t dropped = static_cast<std::uint64_t>(empty) * blockSize_;
  // Both positions are unsigned, so the test stops them wrapping below zero. With two slots of
  // 1024 dropped, 2500 becomes 452.
  writePos_ = writePos_ > dropped ? writePos_ - dropped : 0;
  readPos_ = readPos_ > dropped ? readPos_ - dropped : 0;
}

bool xMemoryBuf::Reserve(std::int32_t count) {
  const std::int64_t blockSize = static_cast<std::int64_t>(blockSize_);
  // Signed arithmetic, because spare room makes this negative. With one 1024-byte block, writePos_
  // 1000 and count 100, need is 76, which rounds up to one block.
  const std::int64_t need = static_cast<std::int64_t>(count) +
                            static_cast<std::int64_t>(writePos_) -
                            static_cast<std::int64_t>(blocks_.size()) * blockSize;
  if (need <= 0) return true;

  std::int64_t missing = (need + blockSize - 1) / blockSize;
  int failures = 0;
  while (missing > 0) {
    std::uint8_t* block = AllocBlock();
    if (block != nullptr) {
      std::memset(block, 0, blockSize_);
      if (AppendSlot(block)) {
        --missing;
        continue;
      }
    }
    if (++failures >= kReserveFailureLimit) return false;
  }
  return true;
}

std::int32_t xMemoryBuf::Write(const void* data, std::int32_t count) {
  if (count <= 0 || data == nullptr) return 0;
  if (!Reserve(count)) return 0;

  const auto* src = static_cast<const std::uint8_t*>(data);
  const std::uint64_t total = static_cast<std::uint64_t>(count);
  std::uint64_t index = writePos_ / blockSize_;
  std::uint64_t offset = writePos_ % blockSize_;
  std::uint64_t copied = 0;
  while (copied < total && index < blocks_.size()) {
    // Reserve counts null slots as room, so a missing block has to be supplied here.
    if (blocks_[index] == nullptr) {
      std::uint8_t* block = nullptr;
      for (int attempt = 0; attempt < kRefillAttempts && block == nullptr; ++attempt) {
        block = AllocBlock();
      }
      // Pieces copied before this point stay in their blocks but lie beyond writePos_, so they do
      // not count as stored.
      if (block == nullptr) return -1;
      std::memset(block, 0, blockSize_);
      blocks_[index] = block;
    }
    // With 1024-byte blocks, offset 1000 and 100 bytes to write, the pieces are 24 and then 76.
    const std::uint64_t piece = std::min(blockSize_ - offset, total - copied);
    std::memcpy(blocks_[index] + offset, src + copied, piece);
    copied += piece;
    offset += piece;
    if (offset == blockSize_) {
      ++index;
      offset = 0;
      // The block after a full one starts clean even when nothing more is
      // written into it now.
      if (index < blocks_.size() && blocks_[index] != nullptr) {
        std::memset(blocks_[index], 0, blockSize_);
      }
    }
  }
  writePos_ += copied;
  return static_cast<std::int32_t>(copied);
}

std::int32_t xMemoryBuf::ReadAt(std::uint64_t& position, void* dest, std::int32_t count,
                                bool recycle, bool consume) {
  if (count <= 0 || position >= writePos_ || dest == nullptr) return 0;

  auto* out = static_cast<std::uint8_t*>(dest);
  const std::uint64_t amount = std::min(writePos_ - position, static_cast<std::uint64_t>(count));
  std::uint64_t index = position / blockSize_;
  std::uint64_t offset = position % blockSize_;
  std::uint64_t copied = 0;
  bool recycled = false;
  while (copied < amount && index < blocks_.size()) {
    const std::uint64_t piece = std::min(blockSize_ - offset, amount - copied);
    if (blocks_[index] != nullptr) {
      std::memcpy(out + copied, blocks_[index] + offset, piece);
      copied += piece;
    }
    offset += piece;
    if (offset == blockSize_) {
      // Only a block read to its last byte is given up; a partly read one may still hold unread
      // bytes or receive new ones.
      if (consume && recycle && blocks_[index] != nullptr) {
        RecycleBlock(blocks_[index]);
        blocks_[index] = nullptr;
        recycled = true;
      }
      ++index;
      offset = 0;
    }
  }
  if (consume) {
    position += copied;
    // Done after the loop because erasing slots would invalidate index, and after position has
    // advanced because position may be readPos_ itself, which the drop lowers.
    if (recycled) DropLeadingEmptySlots();
  }
  return static_cast<std::int32_t>(copied);
}

const std::uint8_t* xMemoryBuf::GetUnread(std::int32_t& count) {
  // Modular narrowing is intended: the count is a signed 32-bit figure.
  count = static_cast<std::int32_t>(writePos_ - readPos_);
  if (count <= 0) return nullptr;
  const std::uint64_t wanted = static_cast<std::uint64_t>(count);
  // The scratch area only grows and is reused, so a returned pointer's contents last until the
  // next successful call or Release.
  if (scratchSize_ < wanted) {
    delete[] scratch_;
    scratch_ = NewScratch(wanted);
    scratchSize_ = scratch_ != nullptr ? wanted : 0;
    if (scratch_ == nullptr) return nullptr;
  }
  ReadAt(readPos_, scratch_, count, false, true);
  return scratch_;
}

void xMemoryBuf::Clear() {
  writePos_ = 0;
  readPos_ = 0;
  // Null slots stay null here and are refilled when a Write reaches them.
  for (std::uint8_t* block : blocks_) {
    if (block != nullptr) std::memset(block, 0, blockSize_);
  }
}

// Frees with delete[] directly and calls no virtual hook, so it also works from the destructor.
// Everything is left empty, so the buffer can be written again.
void xMemoryBuf::Release() {
  for (std::uint8_t* block : freeBlocks_) delete[] block;
  freeBlocks_.clear();
  for (std::uint8_t* block : blocks_) delete[] block;
  blocks_.clear();
  writePos_ = 0;
  readPos_ = 0;
  delete[] scratch_;
  scratch_ = nullptr;
  scratchSize_ = 0;
}
