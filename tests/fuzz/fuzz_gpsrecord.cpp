// Fuzz target: any bytes as a gps_data_struct blob, loaded the way the export
// run loads a row, decoded, and written as a track line.
//
// Input: byte 0 is the length of the device text, bytes 1-4 the record
// number (little-endian), then the device text, then the blob. Inputs too
// short for that are a blob alone.
//
// Checks: the decoder reads nothing outside the blob (the blob is copied to
// an allocation of exactly its size, and the buffer storage around it is
// poisoned while the decoder runs), its record equals an independent
// decoding of the documented layout, and the line is one CSV record of nine
// fields that read back to the record.
#include <sanitizer/asan_interface.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/trackfile.h"
#include "track/gpsrecord.h"
#include "xlib/xbytebuffer.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_gpsrecord: %s\n", what);
    __builtin_trap();
  }
}

// The blob as if zeros followed it: the documented value of missing header
// bytes and of the missing data of a truncated last item.
struct ZeroExtended {
  const std::uint8_t* data;
  std::size_t size;
  std::uint32_t At(std::size_t i) const { return i < size ? data[i] : 0u; }
  std::uint32_t Le16(std::size_t i) const { return At(i) | At(i + 1) << 8; }
  std::uint32_t Le32(std::size_t i) const { return Le16(i) | Le16(i + 2) << 16; }
};

struct Expected {
  std::uint32_t time, speed, fuel, mileage;
  std::int32_t lng, lat, parkingTime;
};

// Header fields at 4, 8, 14 (low 14 bits) and 20; then tag (2), length (1),
// data items from offset 28. A value is the first 4 bytes of a 257-byte
// scratch area that keeps what earlier, longer items left, with a zero
// written after each item's data.
Expected ReferenceDecode(const std::uint8_t* data, std::size_t size) {
  const ZeroExtended blob{data, size};
  Expected e{};
  e.lng = static_cast<std::int32_t>(blob.Le32(4));
  e.lat = static_cast<std::int32_t>(blob.Le32(8));
  e.speed = blob.Le16(14) & 0x3FFFu;
  e.time = blob.Le32(20);
  std::uint8_t scratch[257] = {};
  for (std::size_t pos = 28; pos < size;) {
    const std::uint32_t tag = blob.Le16(pos);
    const std::uint32_t length = blob.At(pos + 2);
    pos += 3;
    if (length == 0) continue;
    for (std::uint32_t i = 0; i < length; ++i)
      scratch[i] = static_cast<std::uint8_t>(blob.At(pos + i));
    scratch[length] = 0;
    pos += length;
    const std::uint32_t value = ZeroExtended{scratch, sizeof scratch}.Le32(0);
    if (tag == 261) e.parkingTime = static_cast<std::int32_t>(value);
    if (tag == 262) e.fuel = value & 0x3FFFFu;
    if (tag == 263) e.mileage = value;
  }
  return e;
}

// Splits one CSV record (without its line end); quoted fields may hold
// commas, doubled quotes, CR and LF. False when the text is not one record.
bool SplitRecord(std::string_view line, std::vector<std::string>* fields) {
  std::size_t i = 0;
  for (;;) {
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return false;
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(line[i++]);
      }
      if (i < line.size() && line[i] != ',') return false;
    } else {
      while (i < line.size() && line[i] != ',') {
        if (line[i] == '"' || line[i] == '\r' || line[i] == '\n') return false;
        field.push_back(line[i++]);
      }
    }
    fields->push_back(std::move(field));
    if (i == line.size()) return true;
    ++i;  // the comma
  }
}

// Six significant digits, as the file promises: the text read back lies
// within half a unit of the sixth digit of the value.
bool CloseTo(const std::string& text, double value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double read = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  return std::fabs(read - value) <= 5.000001e-6 * std::fabs(value);
}

std::string TimeText(std::uint32_t t) {
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", (t & 0x3Fu) + 2000u,
                (t >> 6) & 0xFu, (t >> 10) & 0x1Fu, (t >> 15) & 0x1Fu, (t >> 20) & 0x3Fu, t >> 26);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view device = "A1";
  std::int32_t recordNo = 1;
  const std::uint8_t* blobBytes = data;
  std::size_t blobSize = size;
  if (size >= 5 && static_cast<std::size_t>(data[0]) <= size - 5) {
    const std::size_t deviceLength = data[0];
    std::uint32_t no = 0;
    std::memcpy(&no, data + 1, 4);
    recordNo = static_cast<std::int32_t>(no);
    device = std::string_view(reinterpret_cast<const char*>(data + 5), deviceLength);
    blobBytes = data + 5 + deviceLength;
    blobSize = size - 5 - deviceLength;
  }

  // Exactly sized, so a read past the blob's end while it is copied in hits
  // a redzone.
  std::unique_ptr<std::uint8_t[]> blob(new std::uint8_t[blobSize]);
  if (blobSize > 0) std::memcpy(blob.get(), blobBytes, blobSize);

  xByteBuffer buffer(1024, false);
  buffer.SetLittleEndian(true);
  buffer.Clear();
  const auto count = static_cast<std::int32_t>(blobSize);
  Check(buffer.Write(blob.get(), count) == count, "Write did not take the whole blob");

  std::int32_t unread = -1;
  const std::uint8_t* storage = buffer.GetUnread(unread);
  Check(storage != nullptr && unread == count, "GetUnread does not show the blob");
  Check(blobSize == 0 || std::memcmp(storage, blob.get(), blobSize) == 0, "buffer bytes differ");
  // The storage behind the blob (its trailing zero included) is out of
  // bounds for the decoder: it must go through the buffer's readers, which
  // stop at the write position.
  const std::size_t tail = static_cast<std::size_t>(buffer.Capacity()) - blobSize;
  ASAN_POISON_MEMORY_REGION(storage + blobSize, tail);
  const GpsRecord record = DecodeGpsRecord(buffer);
  ASAN_UNPOISON_MEMORY_REGION(storage + blobSize, tail);
  Check(buffer.AtEnd(), "the decoder left bytes unread");

  const Expected want = ReferenceDecode(blob.get(), blobSize);
  Check(record.time == want.time, "time");
  Check(record.speed == want.speed, "speed");
  Check(record.fuel == want.fuel, "fuel");
  Check(record.mileage == want.mileage, "mileage");
  Check(record.lng == want.lng, "lng");
  Check(record.lat == want.lat, "lat");
  Check(record.parkingTime == want.parkingTime, "parkingTime");
  // The run's decoder, straight from the bytes, gives the same record.
  const GpsRecord direct = DecodeGpsBlob(blob.get(), count);
  Check(direct.time == record.time && direct.speed == record.speed && direct.fuel == record.fuel &&
            direct.mileage == record.mileage && direct.lng == record.lng &&
            direct.lat == record.lat && direct.parkingTime == record.parkingTime,
        "DecodeGpsBlob differs");

  const std::string before = "earlier line\r\n";
  std::string out = before;
  AppendTrackLine(out, recordNo, device, record);
  Check(out.compare(0, before.size(), before) == 0, "AppendTrackLine changed what was there");
  const std::string_view line = std::string_view(out).substr(before.size());
  Check(line.size() >= 2 && line.substr(line.size() - 2) == "\r\n", "line does not end in CRLF");

  std::vector<std::string> fields;
  Check(SplitRecord(line.substr(0, line.size() - 2), &fields), "line is not one CSV record");
  Check(fields.size() == 9, "line does not have nine fields");
  Check(fields[0] == std::to_string(recordNo), "record number");
  Check(fields[1] == device, "device text does not read back");
  Check(fields[2] == TimeText(record.time), "time text");
  Check(CloseTo(fields[3], record.lat / 1000000.0), "latitude text");
  Check(CloseTo(fields[4], record.lng / 1000000.0), "longitude text");
  Check(CloseTo(fields[5], record.speed / 10.0), "speed text");
  Check(CloseTo(fields[6], record.mileage / 1000.0), "mileage text");
  Check(CloseTo(fields[7], record.fuel / 100.0), "fuel text");
  Check(fields[8] == std::to_string(record.parkingTime), "parking time text");
  return 0;
}
