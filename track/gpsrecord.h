// The binary GPS record of a drivingroute row and its decoder.
#pragma once

#include <cstdint>

#include "xlib/xbytebuffer.h"

// One decoded fix, raw integers; scaled only when written.
struct GpsRecord {
  std::uint32_t time = 0;        // packed: year-2000 (6 bits), month, day, hour, minute, second
  std::uint32_t speed : 14 = 0;  // tenths
  std::uint32_t fuel : 18 = 0;   // hundredths
  std::uint32_t mileage = 0;     // thousandths
  std::int32_t lng = 0;          // millionths of a degree
  std::int32_t lat = 0;
  std::int32_t parkingTime = 0;
};

// The fields of a packed fix time, low bits first: year-2000 (6 bits),
// month (4), day (5), hour (5), minute (6), second (6). No field is range
// checked: a month of 15 comes out as 15. The one place that unpacks it.
struct GpsTimeFields {
  int year = 2000, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
constexpr GpsTimeFields UnpackGpsTime(std::uint32_t packed) {
  return {static_cast<int>(packed & 0x3Fu) + 2000,  static_cast<int>((packed >> 6) & 0xFu),
          static_cast<int>((packed >> 10) & 0x1Fu), static_cast<int>((packed >> 15) & 0x1Fu),
          static_cast<int>((packed >> 20) & 0x3Fu), static_cast<int>(packed >> 26)};
}
// The date bits of a packed time (year, month and day), which fixes of one
// day share.
inline constexpr std::uint32_t kGpsTimeDateBits = 0x7FFFu;

inline constexpr int kGpsHeaderSize = 28;
inline constexpr std::uint16_t kTagParkingTime = 261;
inline constexpr std::uint16_t kTagFuel = 262;
inline constexpr std::uint16_t kTagMileage = 263;

// Decodes the blob's bytes; the export run decodes every row this way. Never
// fails and never reads outside the blob: missing header bytes and the
// missing bytes of a truncated last item read as zero. A null blob or a size
// of 0 or less is an empty one. The blob is little-endian whatever the
// machine.
GpsRecord DecodeGpsBlob(const void* data, std::int32_t size);

// The same decoding of the one blob the buffer holds (its unread bytes),
// leaving the buffer at its end. The blob's byte order is fixed, so the
// buffer's own byte-order setting plays no part.
GpsRecord DecodeGpsRecord(xByteBuffer& buffer);
