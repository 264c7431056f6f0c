/*
 * Keeps many append-only byte streams in one temporary file as linked lists of fixed-size blocks.
 * Append fills a chain's tail in memory and hands it to WriteBlock once full, while Read follows
 * the slots from the head until it meets the tail still in memory. The chains draw their slots
 * from one shared counter, so their blocks lie mixed in the file. A failed read or write is
 * recorded by Fail, after which Append and Read refuse every chain.
 */
#include "formats/rowspool.h"

#include <cstring>
#include <utility>

namespace {

// A block: the slot of the chain's next block, then bytes. Small blocks
// keep a fleet's tails small (5,000 devices with four files each hold
// 20 MiB); the file never leaves this process, so the slot is in the
// machine's own byte order.
constexpr std::size_t kBlockSize = 1024;
// Must equal the size of the std::uint32_t slot that Append and Read copy to and from the block's
// start.
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kDataSize = kBlockSize - kHeaderSize;
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

}  // namespace

struct RowSpool::Chain {
  std::uint32_t headSlot = kNoSlot;
  std::uint32_t tailSlot = kNoSlot;  // the block still in memory
  std::unique_ptr<char[]> tail;
  // Data bytes only, without the header; below kDataSize between successful calls, as Append
  // writes a block out when it fills.
  std::size_t inTail = 0;
  std::uint64_t size = 0;
};

RowSpool::RowSpool(std::string folder)
    : folder_(folder.empty() ? xplat::TempFolder() : std::move(folder)) {}

RowSpool::~RowSpool() = default;

bool RowSpool::Append(std::size_t chain, std::string_view bytes) {
  if (failed_) return false;
  if (chain >= chains_.size()) chains_.resize(chain + 1);
  Chain& c = chains_[chain];
  while (!bytes.empty()) {
    if (!c.tail) {
      c.tail = std::make_unique<char[]>(kBlockSize);
      c.tailSlot = nextSlot_++;
      if (c.headSlot == kNoSlot) c.headSlot = c.tailSlot;
      c.inTail = 0;
    }
    // With 1020 data bytes to a block, 2,500 bytes appended to an empty chain write two blocks and
    // leave 460 bytes in the tail.
    const std::size_t room = kDataSize - c.inTail;
    const std::size_t n = bytes.size() < room ? bytes.size() : room;
    std::memcpy(c.tail.get() + kHeaderSize + c.inTail, bytes.data(), n);
    c.inTail += n;
    c.size += n;
    bytes.remove_prefix(n);
    if (c.inTail == kDataSize) {
      // Full: it goes to the file, pointing at the slot its successor takes.
      const std::uint32_t next = nextSlot_++;
      std::memcpy(c.tail.get(), &next, kHeaderSize);
      if (!WriteBlock(c.tailSlot, c.tail.get())) return false;
      c.tailSlot = next;
      c.inTail = 0;
    }
  }
  return true;
}

void RowSpool::Drop(std::size_t chain) {
  if (chain < chains_.size()) chains_[chain] = Chain{};
}

std::uint64_t RowSpool::Size(std::size_t chain) const {
  return chain < chains_.size() ? chains_[chain].size : 0;
}

bool RowSpool::Read(std::size_t chain, const std::function<bool(std::string_view)>& take) const {
  if (failed_) return false;
  if (chain >= chains_.size()) return true;
  const Chain& c = chains_[chain];
  std::vector<char> block(kBlockSize);
  std::uint32_t slot = c.headSlot;
  while (slot != kNoSlot) {
    // Tested before ReadBlock, because the tail's slot is reserved while its block is not yet in
    // the file. After an exact fill the tail is empty, and take is spared an empty piece.
    if (slot == c.tailSlot) {
      return c.inTail == 0 || take(std::string_view(c.tail.get() + kHeaderSize, c.inTail));
    }
    if (!ReadBlock(slot, block.data())) return false;
    if (!take(std::string_view(block.data() + kHeaderSize, kDataSize))) return false;
    std::memcpy(&slot, block.data(), kHeaderSize);
  }
  return true;
}

bool RowSpool::WriteBlock(std::uint32_t slot, const char* data) {
  if (!file_.IsOpen()) {
    std::string reason;
    file_ = xplat::File::CreateUnnamedTemp(folder_, &reason);
    if (!file_.IsOpen()) {
      Fail("cannot create a temporary file in " + folder_ + ": " + reason);
      return false;
    }
  }
  // Widened before multiplying: in 32 bits the offset would wrap from slot 4,194,304 on.
  const std::uint64_t at = static_cast<std::uint64_t>(slot) * kBlockSize;
  std::size_t done = 0;
  while (done < kBlockSize) {
    std::string reason;
    const long long n = file_.WriteAt(data + done, kBlockSize - done, at + done, &reason);
    // A short write is continued by the loop, but zero bytes must count as failure or the loop
    // would never end.
    if (n <= 0) {
      Fail("cannot write the temporary file: " + (n < 0 ? reason : std::string("no space")));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool RowSpool::ReadBlock(std::uint32_t slot, char* data) const {
  const std::uint64_t at = static_cast<std::uint64_t>(slot) * kBlockSize;
  std::size_t done = 0;
  while (done < kBlockSize) {
    std::string reason;
    const long long n = file_.ReadAt(data + done, kBlockSize - done, at + done, &reason);
    if (n <= 0) {
      Fail("cannot read the temporary file: " +
           (n < 0 ? reason : std::string("it is shorter than written")));
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void RowSpool::Fail(const std::string& what) const {
  failed_ = true;
  error_ = what;
}
