// A growable byte buffer with write and read positions. Flat mode keeps one
// contiguous array with a zero byte after the written data; chained mode
// keeps the bytes in an xMemoryBuf.
#pragma once

#include <cstdint>

#include "xlib/xmemorybuf.h"

class xByteBuffer {
 public:
  // Flat: a capacity of 0 or less becomes 1024, zero-filled. Chained: the
  // capacity is the block size.
  xByteBuffer(std::int32_t capacity, bool chained);
  virtual ~xByteBuffer();
  xByteBuffer(const xByteBuffer&) = delete;
  xByteBuffer& operator=(const xByteBuffer&) = delete;

  void SetLittleEndian(bool littleEndian) { littleEndian_ = littleEndian; }

  // Room for count more bytes plus the trailing zero. 1 room is there, 0 no
  // storage, -1 allocation failed (buffer unchanged, growth step included).
  std::int32_t Reserve(std::int32_t count);
  // Bytes written, 0 on failure (or null data).
  std::int32_t Write(const void* data, std::int32_t count);
  // Positions to 0; flat storage zero-filled and kept.
  void Clear();
  // Flat: the unread bytes in place, position unchanged; count is
  // writePos - readPos, negative after a Skip past the end (the pointer then
  // is that of the trailing zero). A negative readPos gives null and 0.
  // Chained: a contiguous copy, consumed.
  const std::uint8_t* GetUnread(std::int32_t& count);

  // Flat-mode readers. They move readPos as if every byte were there; a byte
  // asked for outside the written data reads as 0, so nothing is ever read
  // outside the storage.
  bool AtEnd() const { return readPos_ >= writePos_; }
  // Unchecked, but saturating at the int32 limits.
  void Skip(std::int32_t count);
  std::uint8_t ReadUInt8();
  std::uint16_t ReadUInt16();
  std::int32_t ReadBytes(void* dest, std::int32_t count);

  std::int32_t Capacity() const { return capacity_; }
  std::int32_t WritePos() const { return writePos_; }
  std::int32_t ReadPos() const { return readPos_; }
  std::int32_t GrowStep() const { return growStep_; }
  bool IsChained() const { return chained_; }
  const xMemoryBuf& Chain() const { return chain_; }

 private:
  std::uint8_t ByteAt(std::int64_t pos) const;
  void AdvanceReadPos(std::int64_t count);

  std::uint8_t* storage_ = nullptr;
  std::int32_t capacity_ = 0;
  std::int32_t writePos_ = 0;
  std::int32_t readPos_ = 0;
  std::int32_t growStep_ = 0;
  std::int32_t dirty_ = 0;  // storage bytes that may be non-zero: [0, dirty_)
  bool chained_;
  xMemoryBuf chain_;
  bool littleEndian_ = false;
};
