/*
 * Stores independent chains of points in fixed-size blocks, keeping the last block of each chain
 * in memory and writing a block to one shared temporary file when the next point finds it full.
 * Append gives each block a slot number, which fixes its file offset, and a full block links to
 * its successor by slot. A Cursor follows those links and takes the last block from memory. The
 * first failed read or write sets failed_, after which Append refuses points and cursors stop.
 */
#include "formats/pointspool.h"

#include <cstdlib>
#include <cstring>

#include "xlib/platform.h"

namespace {

// A block: the slot of the chain's next block, then fixed-size records. The
// file never leaves this process, so records are in the machine's own byte
// order.
constexpr std::size_t kBlockSize = 4096;
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kRecordSize = 40;
// 4088 / 40 gives 102 records, with 8 bytes left unused at the end.
constexpr std::size_t kRecordsPerBlock = (kBlockSize - kHeaderSize) / kRecordSize;
// Equal to the 0xFF bytes put in a fresh block's header, so a block without a successor holds this
// as its link.
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

enum : unsigned char { kHasTime = 1, kNewSegment = 2 };

// Layout: 8 bytes of time, six 32-bit words, the flags at 32 and zeros up to 40. speed has the low
// 14 bits of its word and fuel the 18 above, so speed 100 and fuel 3 give 100 + 3 * 16384 = 49252;
// a speed above 16383 would run into fuel. GetRecord must mirror any change.
void PutRecord(unsigned char* at, const TrackPoint& p) {
  const std::uint32_t speedFuel =
      static_cast<std::uint32_t>(p.record.speed) | static_cast<std::uint32_t>(p.record.fuel) << 14;
  const std::uint32_t words[6] = {p.record.time,
                                  speedFuel,
                                  p.record.mileage,
                                  static_cast<std::uint32_t>(p.record.lng),
                                  static_cast<std::uint32_t>(p.record.lat),
                                  static_cast<std::uint32_t>(p.record.parkingTime)};
  std::memcpy(at, &p.utcSeconds, 8);
  std::memcpy(at + 8, words, sizeof words);
  at[32] =
      static_cast<unsigned char>((p.hasTime ? kHasTime : 0) | (p.newSegment ? kNewSegment : 0));
  std::memset(at + 33, 0, kRecordSize - 33);
}

void GetRecord(const unsigned char* at, TrackPoint& p) {
  std::uint32_t words[6];
  std::memcpy(&p.utcSeconds, at, 8);
  std::memcpy(words, at + 8, sizeof words);
  p.record.time = words[0];
  p.record.speed = words[1] & 0x3FFFu;
  p.record.fuel = words[1] >> 14;
  p.record.mileage = words[2];
  p.record.lng = static_cast<std::int32_t>(words[3]);
  p.record.lat = static_cast<std::int32_t>(words[4]);
  p.record.parkingTime = static_cast<std::int32_t>(words[5]);
  p.hasTime = (at[32] & kHasTime) != 0;
  p.newSegment = (at[32] & kNewSegment) != 0;
}

std::string DefaultFolder() { return xplat::TempFolder(); }

}  // namespace

struct PointSpool::Chain {
  std::uint32_t headSlot = kNoSlot;
  std::uint32_t tailSlot = kNoSlot;  // the block still in memory
  std::uint64_t count = 0;
  std::size_t inTail = 0;
  std::unique_ptr<unsigned char[]> tail;
};

PointSpool::PointSpool(std::string folder)
    : folder_(folder.empty() ? DefaultFolder() : std::move(folder)) {}

// Defined here, where Chain is complete, as destroying the vector of chains requires.
PointSpool::~PointSpool() = default;

bool PointSpool::Append(std::size_t chain, const TrackPoint& point) {
  if (failed_) return false;
  if (chain >= chains_.size()) chains_.resize(chain + 1);
  Chain& c = chains_[chain];
  if (!c.tail) {
    c.tail = std::make_unique<unsigned char[]>(kBlockSize);
    std::memset(c.tail.get(), 0xFF, kHeaderSize);
    // The slot is taken now though the block is written only once full, so the slots of different
    // chains interleave, and a chain of up to 102 points never touches the file.
    c.headSlot = c.tailSlot = nextSlot_++;
  } else if (c.inTail == kRecordsPerBlock) {
    // The block is full: its place in the file was fixed when it was
    // started, and the next one's is fixed now, so the link can be written
    // with it.
    const std::uint32_t next = nextSlot_++;
    std::memcpy(c.tail.get(), &next, sizeof next);
    if (!WriteBlock(c.tailSlot, c.tail.get())) return false;
    std::memset(c.tail.get(), 0xFF, kHeaderSize);
    c.tailSlot = next;
    c.inTail = 0;
  }
  PutRecord(c.tail.get() + kHeaderSize + c.inTail * kRecordSize, point);
  ++c.inTail;
  ++c.count;
  return true;
}

std::uint64_t PointSpool::Count(std::size_t chain) const {
  return chain < chains_.size() ? chains_[chain].count : 0;
}

// Slots begin at 0 again, so cursors made earlier must not be used afterwards. failed_ is kept: a
// spool that has failed still refuses points.
void PointSpool::Clear() {
  chains_.clear();
  nextSlot_ = 0;
  if (file_.IsOpen()) file_.Truncate(0, nullptr);
}

PointSpool::Cursor PointSpool::Begin(std::size_t chain) const {
  Cursor cursor;
  cursor.spool_ = this;
  cursor.chain_ = chain;
  if (chain < chains_.size()) {
    cursor.slot_ = chains_[chain].headSlot;
    cursor.remaining_ = chains_[chain].count;
  }
  return cursor;
}

bool PointSpool::Cursor::Load() {
  const Chain& c = spool_->chains_[chain_];
  block_.resize(kBlockSize);
  if (slot_ == c.tailSlot) {
    // A copy, so later appends to the tail do not reach this block. A block that was the tail at
    // Begin but has since been written is read from the file instead.
    std::memcpy(block_.data(), c.tail.get(), kBlockSize);
  } else if (!spool_->ReadBlock(slot_, block_.data())) {
    remaining_ = 0;
    return false;
  }
  loaded_ = true;
  return true;
}

bool PointSpool::Cursor::Peek(TrackPoint& point) {
  if (remaining_ == 0 || spool_->failed_) return false;
  // Reached only with points remaining, so a successor exists and the link was set before the
  // block was written. The count taken in Begin, not the link, ends the reading.
  if (index_ == kRecordsPerBlock) {
    std::uint32_t next;
    std::memcpy(&next, block_.data(), sizeof next);
    slot_ = next;
    index_ = 0;
    loaded_ = false;
  }
  if (!loaded_ && !Load()) return false;
  GetRecord(block_.data() + kHeaderSize + index_ * kRecordSize, point);
  return true;
}

bool PointSpool::Cursor::Next(TrackPoint& point) {
  if (!Peek(point)) return false;
  ++index_;
  --remaining_;
  return true;
}

bool PointSpool::EnsureFile() {
  if (file_.IsOpen()) return true;
  std::string reason;
  file_ = xplat::File::CreateUnnamedTemp(folder_, &reason);
  if (!file_.IsOpen()) {
    Fail("cannot create a temporary file in " + folder_ + ": " + reason);
    return false;
  }
  return true;
}

bool PointSpool::WriteBlock(std::uint32_t slot, const unsigned char* data) {
  if (!EnsureFile()) return false;
  // Widened first: from slot 1048576 on the offset no longer fits 32 bits.
  const std::uint64_t at = static_cast<std::uint64_t>(slot) * kBlockSize;
  std::size_t done = 0;
  while (done < kBlockSize) {
    std::string reason;
    const long long n = file_.WriteAt(data + done, kBlockSize - done, at + done, &reason);
    // 0 counts as failure as well, or the loop would make no progress.
    if (n <= 0) {
      Fail("cannot write the temporary file: " + (n < 0 ? reason : std::string("no space")));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool PointSpool::ReadBlock(std::uint32_t slot, unsigned char* data) const {
  const std::uint64_t at = static_cast<std::uint64_t>(slot) * kBlockSize;
  std::size_t done = 0;
  while (done < kBlockSize) {
    std::string reason;
    const long long n = file_.ReadAt(data + done, kBlockSize - done, at + done, &reason);
    if (n <= 0) {
      failed_ = true;
      error_ = "cannot read the temporary file: " +
               (n < 0 ? reason : std::string("it is shorter than written"));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void PointSpool::Fail(const std::string& what) {
  failed_ = true;
  error_ = what;
}
