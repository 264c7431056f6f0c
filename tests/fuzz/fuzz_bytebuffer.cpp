// Fuzz target: xByteBuffer and its block store driven by operation sequences
// read from the input, each step checked against a plain container.
//
// Byte 0 picks the mode (even: flat, odd: chained) and byte 1 the capacity
// (flat) or block size (chained); the rest is a list of operations with
// their arguments. Flat mode is checked against a std::vector of the written
// bytes and a read position, where a byte outside the written data reads as
// zero; chained mode against a std::deque of the bytes not yet taken.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "xlib/xbytebuffer.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_bytebuffer: %s\n", what);
    __builtin_trap();
  }
}

// Sizes around the defaults and the block-size clamps.
constexpr std::int32_t kSizes[] = {0, -1, 1, 100, 1023, 1024, 1025, 1500, 4096, 8191};
// Few enough that a chain of the largest writes stays small.
constexpr int kMaxOperations = 256;

// Distinct-looking bytes for the n-th write, so reordered or stale bytes show.
std::vector<std::uint8_t> Payload(std::int32_t count, std::uint32_t serial) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max(count, 0)));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(serial * 37u + i * 13u + 1u);
  }
  return bytes;
}

class FlatModel {
 public:
  std::vector<std::uint8_t> bytes;
  std::int64_t readPos = 0;
  bool littleEndian = false;
  // The byte at the write position is zero after Write and Clear; a Reserve
  // that regrows the storage leaves it undefined until the next Write.
  bool tailZero = true;

  std::uint8_t At(std::int64_t pos) const {
    return pos >= 0 && pos < static_cast<std::int64_t>(bytes.size())
               ? bytes[static_cast<std::size_t>(pos)]
               : 0;
  }
  void Advance(std::int64_t count) {
    readPos = std::clamp<std::int64_t>(readPos + count, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max());
  }
};

void RunFlat(FuzzedDataProvider& in, std::int32_t capacity) {
  xByteBuffer buffer(capacity, false);
  FlatModel model;
  Check(buffer.Capacity() == (capacity <= 0 ? 1024 : capacity), "initial capacity");
  std::uint32_t serial = 0;

  for (int op = 0; op < kMaxOperations && in.remaining_bytes() > 0; ++op) {
    switch (in.ConsumeIntegralInRange<int>(0, 10)) {
      case 0: {  // Write
        const bool large = in.ConsumeBool();
        const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(-3, large ? 5000 : 300);
        const bool nullData = in.ConsumeIntegralInRange<int>(0, 15) == 0;
        const std::vector<std::uint8_t> data = Payload(count, ++serial);
        const std::int32_t written = buffer.Write(nullData ? nullptr : data.data(), count);
        if (count > 0 && !nullData) {
          Check(written == count, "Write count");
          model.bytes.insert(model.bytes.end(), data.begin(), data.end());
          model.tailZero = true;
        } else {
          Check(written == 0, "an empty Write wrote something");
        }
        break;
      }
      case 1:
        buffer.Clear();
        model.bytes.clear();
        model.readPos = 0;
        model.tailZero = true;
        break;
      case 2: {  // Skip, small steps or anything an int32 holds
        const std::int32_t count = in.ConsumeBool()
                                       ? in.ConsumeIntegralInRange<std::int32_t>(-40, 40)
                                       : in.ConsumeIntegral<std::int32_t>();
        buffer.Skip(count);
        model.Advance(count);
        break;
      }
      case 3:
        Check(buffer.ReadUInt8() == model.At(model.readPos), "ReadUInt8");
        model.Advance(1);
        break;
      case 4: {
        const unsigned b0 = model.At(model.readPos), b1 = model.At(model.readPos + 1);
        const unsigned want = model.littleEndian ? (b1 << 8 | b0) : (b0 << 8 | b1);
        Check(buffer.ReadUInt16() == want, "ReadUInt16");
        model.Advance(2);
        break;
      }
      case 5: {
        const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(-20, 600);
        // Exactly the size asked for: a copy past it hits a redzone.
        const std::size_t size = static_cast<std::size_t>(std::max(count, 0));
        std::unique_ptr<std::uint8_t[]> dest(new std::uint8_t[size]);
        std::memset(dest.get(), 0xA5, size);
        Check(buffer.ReadBytes(dest.get(), count) == count, "ReadBytes result");
        for (std::size_t i = 0; i < size; ++i) {
          Check(dest[i] == model.At(model.readPos + static_cast<std::int64_t>(i)),
                "ReadBytes bytes");
        }
        model.Advance(count);
        break;
      }
      case 6: {
        std::int32_t count = -1;
        const std::uint8_t* unread = buffer.GetUnread(count);
        if (model.readPos < 0) {
          Check(unread == nullptr && count == 0, "GetUnread before the start");
          break;
        }
        const std::int64_t want = static_cast<std::int64_t>(model.bytes.size()) - model.readPos;
        Check(count == want, "GetUnread count");
        Check(unread != nullptr, "GetUnread pointer");
        if (count > 0) {
          Check(std::memcmp(unread, model.bytes.data() + model.readPos,
                            static_cast<std::size_t>(count)) == 0,
                "GetUnread bytes");
        } else if (model.tailZero) {
          Check(*unread == 0, "GetUnread past the end does not point at the trailing zero");
        }
        break;
      }
      case 7:
        model.littleEndian = in.ConsumeBool();
        buffer.SetLittleEndian(model.littleEndian);
        break;
      case 8: {
        const std::int32_t before = buffer.Capacity();
        Check(buffer.Reserve(in.ConsumeIntegralInRange<std::int32_t>(-10, 20000)) == 1, "Reserve");
        if (buffer.Capacity() != before) model.tailZero = false;
        break;
      }
      default:
        Check(buffer.AtEnd() == (model.readPos >= static_cast<std::int64_t>(model.bytes.size())),
              "AtEnd");
        break;
    }
    Check(buffer.WritePos() == static_cast<std::int64_t>(model.bytes.size()), "write position");
    Check(buffer.ReadPos() == model.readPos, "read position");
    Check(buffer.Capacity() >= buffer.WritePos() + 1, "no room for the trailing zero");
  }
}

void RunChained(FuzzedDataProvider& in, std::int32_t blockSize) {
  xByteBuffer buffer(blockSize, true);
  std::deque<std::uint8_t> model;
  const auto block = static_cast<std::int32_t>(buffer.Chain().BlockSize());
  Check(block >= 1024 && block <= 10485760, "block size outside its bounds");
  Check(buffer.Chain().SlotCount() == 1, "a chained buffer starts with one block");
  std::uint32_t serial = 0;

  for (int op = 0; op < kMaxOperations && in.remaining_bytes() > 0; ++op) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        const std::int32_t count = in.ConsumeIntegralInRange<std::int32_t>(-3, 2 * block + 1);
        const std::vector<std::uint8_t> data = Payload(count, ++serial);
        const std::int32_t written = buffer.Write(data.data(), count);
        Check(written == std::max(count, 0), "chained Write count");
        model.insert(model.end(), data.begin(), data.end());
        break;
      }
      case 1: {
        std::int32_t count = -1;
        const std::uint8_t* unread = buffer.GetUnread(count);
        Check(count == static_cast<std::int64_t>(model.size()), "chained GetUnread count");
        if (model.empty()) {
          Check(unread == nullptr, "chained GetUnread of nothing");
        } else {
          Check(unread != nullptr, "chained GetUnread pointer");
          Check(std::equal(model.begin(), model.end(), unread), "chained GetUnread bytes");
        }
        model.clear();  // taken
        break;
      }
      case 2:
        buffer.Clear();
        model.clear();
        break;
      default:
        Check(buffer.Reserve(in.ConsumeIntegralInRange<std::int32_t>(-3, 2 * block + 1)) == 1,
              "chained Reserve");
        break;
    }
    const xMemoryBuf& chain = buffer.Chain();
    Check(chain.ReadPos() <= chain.WritePos(), "read position past the write position");
    Check(chain.WritePos() - chain.ReadPos() == model.size(), "chained unread size");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool chained = (in.ConsumeIntegral<std::uint8_t>() & 1) != 0;
  const std::int32_t capacity =
      kSizes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSizes) - 1)];
  // A negative size gives 10 MiB blocks; the chained run keeps to small ones.
  if (chained) {
    RunChained(in, capacity < 0 ? 1024 : capacity);
  } else {
    RunFlat(in, capacity);
  }
  return 0;
}
