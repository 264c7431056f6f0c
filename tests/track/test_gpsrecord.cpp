#include "track/gpsrecord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tools/storegen.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// "07 01 04 15" -> bytes; blanks are only for reading.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c == ' ') continue;
    digits.push_back(c);
    if (digits.size() == 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// The header of the worked example: lng 114057912, lat 22543210, speed 655,
// time 2020-02-25 07:15:32.
const Bytes kHeader =
    Hex("00 00 00 00 b8 62 cc 06 6a fb 57 01 00 00 8f 02 00 00 00 00 94 e4 f3 80 00 00 00 00");
constexpr std::uint32_t kTime = 0x80f3e494;

// The same header with every unused byte set, so a field that reads a wrong
// offset or keeps too many bits shows.
const Bytes kNoisyHeader =
    Hex("ff ff ff ff b8 62 cc 06 6a fb 57 01 ff ff 8f 02 ff ff ff ff 94 e4 f3 80 ff ff ff ff");

// The stored integers a blob should decode to; compared whole.
using Expected = GpsFixRaw;

Expected Fields(const GpsRecord& r) {
  return {r.time, r.speed, r.fuel, r.mileage, r.lng, r.lat, r.parkingTime};
}

// Header fields of kHeader with the given item fields.
Expected WithItems(std::uint32_t fuel, std::uint32_t mileage, std::int32_t parkingTime) {
  return {kTime, 655, fuel, mileage, 114057912, 22543210, parkingTime};
}

// Decodes blob the way the export run hands it over. With exactFit the
// storage ends right after the blob's trailing zero byte, so under the
// address sanitizer any read past the blob beyond that byte is caught.
GpsRecord Decode(const Bytes& blob, bool exactFit = false) {
  const auto size = static_cast<std::int32_t>(blob.size());
  xByteBuffer buffer(exactFit ? size + 1 : 1024, false);
  buffer.SetLittleEndian(true);
  buffer.Clear();
  buffer.Write(blob.data(), size);
  const GpsRecord record = DecodeGpsRecord(buffer);
  EXPECT_TRUE(buffer.AtEnd()) << "the decoder leaves part of the blob unread";
  return record;
}

struct DecodeCase {
  const char* name;
  Bytes blob;
  Expected expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

const DecodeCase kDecodeCases[] = {
    {"WorkedExample",
     Cat({kHeader, Hex("07 01 04 15 cd 5b 07  06 01 04 c6 11 00 00  05 01 04 2c 01 00 00")}),
     WithItems(4550, 123456789, 300)},
    {"UnusedHeaderBytesIgnored", Cat({kNoisyHeader, Hex("07 01 04 15 cd 5b 07")}),
     WithItems(0, 123456789, 0)},
    {"HeaderOnly", kHeader, WithItems(0, 0, 0)},
    {"Empty", {}, {}},
    {"OneByte", Hex("ff"), {}},
    {"TwentySevenBytesKeepEveryUsedField", Bytes(kHeader.begin(), kHeader.begin() + 27),
     WithItems(0, 0, 0)},
    {"HeaderCutInsideTime",
     Bytes(kHeader.begin(), kHeader.begin() + 22),
     {0xe494, 655, 0, 0, 114057912, 22543210, 0}},
    {"HeaderCutInsideLat",
     Bytes(kHeader.begin(), kHeader.begin() + 10),
     {0, 0, 0, 0, 114057912, 0xfb6a, 0}},
    {"NegativeCoordinates",
     Hex("00 00 00 00 ff ff ff ff 00 00 00 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
     {0, 0, 0, 0, -1, INT32_MIN, 0}},
    {"SpeedWordAllOnes",
     Hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 ff ff 00 00 00 00 00 00 00 00 00 00 00 00"),
     {0, 16383, 0, 0, 0, 0, 0}},
    {"SpeedTopBitsIgnored",
     Hex("00 00 00 00 00 00 00 00 00 00 00 00 ff ff 05 c0 ff ff 00 00 00 00 00 00 00 00 00 00"),
     {0, 5, 0, 0, 0, 0, 0}},
    {"TagBytesLittleEndian", Cat({kHeader, Hex("07 01 04 05 00 00 00")}), WithItems(0, 5, 0)},
    {"SwappedTagBytesAreAnotherTag", Cat({kHeader, Hex("01 07 04 05 00 00 00")}),
     WithItems(0, 0, 0)},
    {"UnknownTagSkippedWithItsData",
     Cat({kHeader, Hex("08 01 06 07 01 04 09 00 00  05 01 04 2c 01 00 00")}), WithItems(0, 0, 300)},
    {"ZeroLengthItemSkipped", Cat({kHeader, Hex("07 01 00  05 01 04 2c 01 00 00")}),
     WithItems(0, 0, 300)},
    {"FuelKeepsLow18Bits", Cat({kHeader, Hex("06 01 04 ff ff ff ff")}), WithItems(0x3FFFF, 0, 0)},
    {"FuelHighBitsDropped", Cat({kHeader, Hex("06 01 04 c6 11 fc ff")}), WithItems(4550, 0, 0)},
    {"MileageUsesAll32Bits", Cat({kHeader, Hex("07 01 04 ff ff ff ff")}),
     WithItems(0, 0xFFFFFFFF, 0)},
    {"NegativeParkingTime", Cat({kHeader, Hex("05 01 04 fe ff ff ff")}), WithItems(0, 0, -2)},
    {"RepeatedTagLastWins", Cat({kHeader, Hex("07 01 04 05 00 00 00  07 01 04 07 00 00 00")}),
     WithItems(0, 7, 0)},
    {"ShortItemZeroExtended", Cat({kHeader, Hex("05 01 02 34 12")}), WithItems(0, 0, 0x1234)},
    {"ShortItemTakesLaterBytesFromEarlierItem",
     Cat({kHeader, Hex("07 01 04 11 22 33 44  05 01 01 aa")}),
     WithItems(0, 0x44332211, 0x443300aa)},
    {"LongItemUsesFirstFourBytes", Cat({kHeader, Hex("07 01 08 01 02 03 04 05 06 07 08")}),
     WithItems(0, 0x04030201, 0)},
    {"KnownItemOfLength255",
     Cat({kHeader, Hex("07 01 ff 01 02 03 04"), Repeat(0xee, 251), Hex("05 01 04 2c 01 00 00")}),
     WithItems(0, 0x04030201, 300)},
    {"ShortItemAfterLength255Item",
     Cat({kHeader, Hex("09 00 ff"), Repeat(0xee, 255), Hex("05 01 01 07")}),
     WithItems(0, 0, static_cast<std::int32_t>(0xeeee0007))},
    {"TruncatedDataReadsZero", Cat({kHeader, Hex("07 01 04 15 cd")}), WithItems(0, 0xcd15, 0)},
    {"TruncatedDataIgnoresEarlierItemBytes",
     Cat({kHeader, Hex("05 01 04 11 22 33 44  07 01 04 55")}), WithItems(0, 0x55, 0x44332211)},
    {"LengthWithoutData", Cat({kHeader, Hex("05 01 04 2c 01 00 00  07 01 04")}),
     WithItems(0, 0, 300)},
    {"TagWithoutLength", Cat({kHeader, Hex("05 01 04 2c 01 00 00  07 01")}), WithItems(0, 0, 300)},
    {"LoneTagByte", Cat({kHeader, Hex("05 01 04 2c 01 00 00  07")}), WithItems(0, 0, 300)},
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Fields) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(Fields(Decode(c.blob)), c.expected);
}

// The storage ends at the blob's trailing zero: a decoder that reads the
// header or an item in place past the blob overruns the allocation.
TEST_P(DecodeTest, ExactFitStorage) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(Fields(Decode(c.blob, /*exactFit=*/true)), c.expected);
}

// The run decodes straight from the row's bytes: the same fields.
TEST_P(DecodeTest, FromTheBytes) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(Fields(DecodeGpsBlob(c.blob.data(), static_cast<std::int32_t>(c.blob.size()))),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(Blobs, DecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(DecodeGpsRecordTest, FuelAndSpeedShareAWordWithoutMixing) {
  const GpsRecord r = Decode(Cat(
      {Hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 ff 3f 00 00 00 00 00 00 00 00 00 00 00 00"),
       Hex("06 01 04 ff ff ff ff")}));
  EXPECT_EQ(r.speed, 0x3FFFu);
  EXPECT_EQ(r.fuel, 0x3FFFFu);
}

// One buffer serves every row of a day: what a long item of one blob left in
// the scratch area must not reach a short item of the next.
TEST(DecodeGpsRecordTest, ReusedBufferStartsEachBlobAfresh) {
  xByteBuffer buffer(1024, false);
  buffer.SetLittleEndian(true);
  const Bytes first = Cat({kHeader, Hex("07 01 04 11 22 33 44")});
  buffer.Clear();
  buffer.Write(first.data(), static_cast<std::int32_t>(first.size()));
  EXPECT_EQ(DecodeGpsRecord(buffer).mileage, 0x44332211u);

  const Bytes second = Cat({kHeader, Hex("05 01 01 aa")});
  buffer.Clear();
  buffer.Write(second.data(), static_cast<std::int32_t>(second.size()));
  const GpsRecord r = DecodeGpsRecord(buffer);
  EXPECT_EQ(r.parkingTime, 0xaa);
  EXPECT_EQ(r.mileage, 0u);
}

// The blob's byte order is its own: a buffer left in its default byte order
// decodes the same, and bytes already read are no part of the blob.
TEST(DecodeGpsRecordTest, BufferGivesItsUnreadBytesWhateverItsByteOrder) {
  const Bytes blob =
      Cat({kHeader, Hex("07 01 04 15 cd 5b 07  06 01 04 c6 11 00 00  05 01 04 2c 01 00 00")});
  for (bool littleEndian : {true, false}) {
    SCOPED_TRACE(littleEndian ? "little-endian buffer" : "big-endian buffer");
    xByteBuffer buffer(1024, false);
    buffer.SetLittleEndian(littleEndian);
    buffer.Clear();
    buffer.Write("\xff\xff\xff", 3);
    buffer.Skip(3);
    buffer.Write(blob.data(), static_cast<std::int32_t>(blob.size()));
    EXPECT_EQ(Fields(DecodeGpsRecord(buffer)), WithItems(4550, 123456789, 300));
    EXPECT_TRUE(buffer.AtEnd());
  }
}

// Random blobs, many of them cut mid-item, in storage that ends right behind
// them: every one must decode (the loop ends) and leave the buffer at its
// end, and whatever the items say, the header fields come from the first
// 28 bytes alone.
TEST(DecodeGpsRecordTest, RandomBlobsStayInsideTheBlob) {
  std::mt19937 rng(20200225);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> size(0, 120);
  for (int i = 0; i < 20000; ++i) {
    Bytes blob(static_cast<std::size_t>(size(rng)));
    for (auto& b : blob) b = static_cast<std::uint8_t>(byte(rng));
    // Favour the known tags so item paths are exercised, not only skips.
    for (std::size_t at = 28; at + 1 < blob.size(); at += 7) {
      blob[at] = static_cast<std::uint8_t>(5 + i % 3);
      blob[at + 1] = 1;
    }
    SCOPED_TRACE(i);
    const GpsRecord r = Decode(blob, /*exactFit=*/true);
    ASSERT_EQ(Fields(DecodeGpsBlob(blob.data(), static_cast<std::int32_t>(blob.size()))),
              Fields(r));
    Bytes header = blob;
    header.resize(28, 0);
    const auto le32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(header[at] | header[at + 1] << 8 | header[at + 2] << 16 |
                                        static_cast<std::uint32_t>(header[at + 3]) << 24);
    };
    ASSERT_EQ(r.lng, static_cast<std::int32_t>(le32(4)));
    ASSERT_EQ(r.lat, static_cast<std::int32_t>(le32(8)));
    ASSERT_EQ(r.speed, (header[14] | header[15] << 8) & 0x3FFFu);
    ASSERT_EQ(r.time, le32(20));
    if (blob.size() <= 28) {
      ASSERT_EQ(r.fuel, 0u);
      ASSERT_EQ(r.mileage, 0u);
      ASSERT_EQ(r.parkingTime, 0);
    }
  }
}

}  // namespace
