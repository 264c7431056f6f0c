#include "xlib/xbytebuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr std::int32_t kDefaultCapacity = 1024;
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();

}  // namespace

xByteBuffer::xByteBuffer(std::int32_t capacity, bool chained)
    : chained_(chained), chain_(capacity, chained) {
  if (chained_) return;
  const std::int32_t size = capacity <= 0 ? kDefaultCapacity : capacity;
  growStep_ = size;
  storage_ = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)];
  if (storage_ != nullptr) {
    std::memset(storage_, 0, static_cast<std::size_t>(size));
    capacity_ = size;
  }
}

xByteBuffer::~xByteBuffer() {
  delete[] storage_;
  storage_ = nullptr;
  capacity_ = 0;
  chain_.Release();
}

std::int32_t xByteBuffer::Reserve(std::int32_t count) {
  if (chained_) return chain_.Reserve(count) ? 1 : 0;

  const std::int64_t need = static_cast<std::int64_t>(writePos_) + count;
  if (static_cast<std::int64_t>(capacity_) >= need + 1) return storage_ != nullptr ? 1 : 0;

  // The step follows the largest write seen, so a day of similar blobs grows
  // once rather than once per blob.
  const std::int64_t step = count > growStep_ ? static_cast<std::int64_t>(count) + 1 : growStep_;
  const std::int64_t newCapacity = need + step;
  if (newCapacity > kInt32Max) return -1;
  auto* grown = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(newCapacity)];
  if (grown == nullptr) return -1;
  // The tail is left as it comes: readers never look past writePos.
  if (storage_ != nullptr) std::memcpy(grown, storage_, static_cast<std::size_t>(writePos_));
  delete[] storage_;
  storage_ = grown;
  capacity_ = static_cast<std::int32_t>(newCapacity);
  growStep_ = static_cast<std::int32_t>(step);
  dirty_ = capacity_;  // the new tail holds whatever the allocator left
  return 1;
}

std::int32_t xByteBuffer::Write(const void* data, std::int32_t count) {
  if (count <= 0 || data == nullptr) return 0;
  if (chained_) return chain_.Write(data, count);
  if (Reserve(count) != 1) return 0;
  std::memcpy(storage_ + writePos_, data, static_cast<std::size_t>(count));
  storage_[writePos_ + count] = 0;
  writePos_ += count;
  dirty_ = std::max(dirty_, writePos_ + 1);
  return count;
}

void xByteBuffer::Clear() {
  if (chained_) {
    chain_.Clear();
    return;
  }
  writePos_ = 0;
  readPos_ = 0;
  // Every byte of the storage is zero afterwards; only the part written
  // since the last clear can be anything else. The export clears once per
  // row, and a row's blob is a few dozen bytes of a 1 KiB buffer.
  if (storage_ != nullptr) std::memset(storage_, 0, static_cast<std::size_t>(dirty_));
  dirty_ = 0;
}

const std::uint8_t* xByteBuffer::GetUnread(std::int32_t& count) {
  if (chained_) return chain_.GetUnread(count);
  if (readPos_ < 0) {
    // The unread run would start before the storage.
    count = 0;
    return nullptr;
  }
  // readPos_ >= 0 keeps the difference inside int32.
  count = writePos_ - readPos_;
  if (storage_ == nullptr) return nullptr;
  return storage_ + std::min(readPos_, writePos_);
}

void xByteBuffer::AdvanceReadPos(std::int64_t count) {
  readPos_ = static_cast<std::int32_t>(std::clamp(readPos_ + count, kInt32Min, kInt32Max));
}

void xByteBuffer::Skip(std::int32_t count) { AdvanceReadPos(count); }

std::uint8_t xByteBuffer::ByteAt(std::int64_t pos) const {
  return pos >= 0 && pos < writePos_ ? storage_[pos] : 0;
}

std::uint8_t xByteBuffer::ReadUInt8() {
  const std::uint8_t value = ByteAt(readPos_);
  AdvanceReadPos(1);
  return value;
}

std::uint16_t xByteBuffer::ReadUInt16() {
  const std::int64_t pos = readPos_;
  const unsigned b0 = ByteAt(pos);
  const unsigned b1 = ByteAt(pos + 1);
  AdvanceReadPos(2);
  return static_cast<std::uint16_t>(littleEndian_ ? (b1 << 8) | b0 : (b0 << 8) | b1);
}

std::int32_t xByteBuffer::ReadBytes(void* dest, std::int32_t count) {
  if (count > 0 && dest != nullptr) {
    auto* out = static_cast<std::uint8_t*>(dest);
    const std::int64_t start = readPos_;
    const std::int64_t end = start + count;
    // The part of [start, end) that holds written data; the rest reads as 0.
    const std::int64_t lo = std::clamp<std::int64_t>(start, 0, writePos_);
    const std::int64_t hi = std::clamp<std::int64_t>(end, 0, writePos_);
    if (hi > lo) {
      std::memset(out, 0, static_cast<std::size_t>(lo - start));
      std::memcpy(out + (lo - start), storage_ + lo, static_cast<std::size_t>(hi - lo));
      std::memset(out + (hi - start), 0, static_cast<std::size_t>(end - hi));
    } else {
      std::memset(out, 0, static_cast<std::size_t>(count));
    }
  }
  AdvanceReadPos(count);
  return count;
}
