#include "track/gpsrecord.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Tag (2 bytes) and length (1 byte) of an item.
constexpr std::int32_t kItemHeadSize = 3;
static_assert(kGpsHeaderSize == 28, "the fixed header is 28 bytes");

std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t LoadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

GpsRecord DecodeGpsRecord(xByteBuffer& buffer) {
  // The unread bytes are the blob; the buffer's readers would only add bounds
  // checks per byte to what the blob decoder already does once.
  std::int32_t size = 0;
  const std::uint8_t* blob = buffer.GetUnread(size);
  const GpsRecord record = DecodeGpsBlob(blob, size);
  buffer.Skip(std::max(size, 0));
  return record;
}

GpsRecord DecodeGpsBlob(const void* data, std::int32_t size) {
  const auto* blob = static_cast<const std::uint8_t*>(data);
  if (blob == nullptr || size < 0) size = 0;
  GpsRecord record;
  std::array<std::uint8_t, kGpsHeaderSize> shortHeader{};
  const std::uint8_t* header = blob;
  if (size < kGpsHeaderSize) {
    // Missing header bytes read as zero, and a short blob must not expose
    // whatever lies behind it.
    if (size > 0) std::memcpy(shortHeader.data(), blob, static_cast<std::size_t>(size));
    header = shortHeader.data();
  }
  record.lng = static_cast<std::int32_t>(LoadLe32(header + 4));
  record.lat = static_cast<std::int32_t>(LoadLe32(header + 8));
  record.speed = LoadLe16(header + 14) & 0x3FFFu;
  record.time = LoadLe32(header + 20);

  // One scratch area serves the whole blob: a short item's value takes its
  // upper bytes from what longer items left behind. A value is read from its
  // first four bytes only, so only they are kept: each item puts its data
  // there, then zeros up to and including the byte after its data, leaving
  // the rest as earlier items left it.
  std::uint8_t low[4] = {};
  std::uint32_t fuel = 0;
  std::uint32_t mileage = 0;
  std::int32_t parkingTime = 0;
  std::int32_t pos = std::min(size, kGpsHeaderSize);
  while (pos < size) {
    const std::int32_t left = size - pos;
    // A lone tag byte, or a tag without its length byte, ends the list: its
    // missing length reads as zero, which would make it an empty item anyway.
    if (left < kItemHeadSize) break;
    const std::uint16_t tag = LoadLe16(blob + pos);
    const std::int32_t length = blob[pos + 2];
    pos += kItemHeadSize;
    if (length == 0) continue;
    // A truncated last item keeps the bytes it has; the rest read as zero.
    const std::int32_t present = std::min(length, left - kItemHeadSize);
    if (present >= 4) {
      std::memcpy(low, blob + pos, 4);
    } else {
      for (std::int32_t i = 0; i < 4; ++i) {
        if (i < present) {
          low[i] = blob[pos + i];
        } else if (i <= length) {
          low[i] = 0;
        }
      }
    }
    pos += present;
    switch (tag) {
      case kTagParkingTime:
        parkingTime = static_cast<std::int32_t>(LoadLe32(low));
        break;
      case kTagFuel:
        fuel = LoadLe32(low) & 0x3FFFFu;
        break;
      case kTagMileage:
        mileage = LoadLe32(low);
        break;
      default:
        break;
    }
  }
  record.fuel = fuel;
  record.mileage = mileage;
  record.parkingTime = parkingTime;
  return record;
}
