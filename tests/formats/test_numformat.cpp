#include "formats/numformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

constexpr std::size_t kCanary = 8;

// Formats into a buffer followed by a canary, and fails when anything is
// written past kGeneralNumberMax.
std::string Format(double value) {
  char buf[kGeneralNumberMax + kCanary];
  std::memset(buf, '#', sizeof buf);
  const std::size_t n = FormatGeneral(value, buf);
  EXPECT_LE(n, kGeneralNumberMax);
  for (std::size_t i = kGeneralNumberMax; i < sizeof buf; ++i) {
    EXPECT_EQ(buf[i], '#') << "wrote past the buffer at " << i;
  }
  return std::string(buf, std::min(n, kGeneralNumberMax));
}

// The C library's %g (the process runs with LC_NUMERIC "C") with its exponent
// widened to three digits: what the track files carry.
std::string Reference(double value) {
  // A NaN keeps its sign, as glibc writes it; mingw-w64's printf drops it,
  // and the track file's bytes are the same on every system.
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%g", value);
  std::string text(buf, static_cast<std::size_t>(n));
  const std::size_t e = text.find('e');  // "inf" and "nan" hold none
  if (e != std::string::npos) {
    const std::size_t digits = text.size() - (e + 2);
    if (digits < 3) text.insert(e + 2, 3 - digits, '0');
  }
  return text;
}

struct FormatCase {
  double value;
  const char* text;
};

const FormatCase kFormatCases[] = {
    // The values of the track file's worked example.
    {22543210 / 1000000.0, "22.5432"},
    {114057912 / 1000000.0, "114.058"},
    {655 / 10.0, "65.5"},
    {123456789 / 1000.0, "123457"},
    {4550 / 100.0, "45.5"},
    // Zero and its sign.
    {0.0, "0"},
    {-0.0, "-0"},
    // Trailing zeros and point dropped.
    {1.0, "1"},
    {100000.0, "100000"},
    {0.5, "0.5"},
    {-22.54321, "-22.5432"},
    {1.10, "1.1"},
    // Where fixed form turns into exponent form, including by rounding.
    {999999.0, "999999"},
    {999999.4, "999999"},
    {999999.5, "1e+006"},
    {1000000.0, "1e+006"},
    {1234567.0, "1.23457e+006"},
    {0.0001, "0.0001"},
    {0.000099999951, "0.0001"},
    {0.0000999994, "9.99994e-005"},
    {0.000001, "1e-006"},
    {-2.5e10, "-2.5e+010"},
    // Exponents that need no padding.
    {1e100, "1e+100"},
    {1e-300, "1e-300"},
    {DBL_MAX, "1.79769e+308"},
    {4.9406564584124654e-324, "4.94066e-324"},
    // Extremes of the record's fields once scaled.
    {INT32_MIN / 1000000.0, "-2147.48"},
    {4294967295u / 1000.0, "4.29497e+006"},
    {16383 / 10.0, "1638.3"},
    {262143 / 100.0, "2621.43"},
    // Not numbers: as the C library writes them.
    {std::numeric_limits<double>::infinity(), "inf"},
    {-std::numeric_limits<double>::infinity(), "-inf"},
    {std::numeric_limits<double>::quiet_NaN(), "nan"},
    {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
};

TEST(FormatGeneralTest, Table) {
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Format(c.value), c.text);
  }
}

// The table above pins the exponent fix-up of Reference too, so the sweeps
// below compare against a reference that is known to be right.
TEST(FormatGeneralTest, ReferenceAgreesWithTable) {
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Reference(c.value), c.text);
  }
}

// Every scale the track file applies, over random raw integers.
TEST(FormatGeneralTest, MatchesCLibraryOnScaledIntegers) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::int32_t> raw(std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max());
  std::uniform_int_distribution<std::int32_t> small(-2000000, 2000000);
  for (const double divisor : {1000000.0, 10.0, 100.0, 1000.0}) {
    for (int i = 0; i < 50000; ++i) {
      const std::int32_t n = (i % 2 == 0) ? raw(rng) : small(rng);
      const double value = n / divisor;
      ASSERT_EQ(Format(value), Reference(value)) << n << " / " << divisor;
    }
  }
}

// Random bit patterns reach every magnitude, subnormals, infinities and NaNs
// of both signs.
TEST(FormatGeneralTest, MatchesCLibraryOnRandomDoubles) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const double value = std::bit_cast<double>(rng());
    ASSERT_EQ(Format(value), Reference(value)) << std::hexfloat << value;
  }
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-12, 12);
  for (int i = 0; i < 200000; ++i) {
    const double value = mantissa(rng) * std::pow(10.0, exponent(rng));
    ASSERT_EQ(Format(value), Reference(value)) << std::hexfloat << value;
  }
}

}  // namespace

// The track file's scaled numbers go through integer arithmetic; they must
// read exactly as the general formatter writes the double quotient.
TEST(FormatScaled, MatchesTheGeneralFormOfTheQuotient) {
  struct Case {
    std::int64_t value;
    int decimals;
  };
  // The last rows take each way out of the digit text: past 2^53, an exact
  // tie, a carry into a new leading digit, both exponent signs, the widest
  // scales.
  constexpr std::int64_t kPast53 = (std::int64_t{1} << 53) + 1;
  const Case cases[] = {
      {22543210, 6},    {114057912, 6},  {655, 1},        {123456789, 3}, {4550, 2},
      {-22543210, 6},   {0, 6},          {1, 6},          {99, 6},        {100, 6},
      {-5, 6},          {22543250, 6},   {22543350, 6},   {9999995, 6},   {999999949, 3},
      {999999950, 3},   {999999951, 3},  {4294967295, 3}, {16383, 1},     {262143, 2},
      {-2147483648, 6}, {2147483647, 6}, {1000000, 0},    {999999, 0},    {1234565, 1},
      {125, 1},         {5, 1},          {100000000, 2},  {kPast53, 0},   {-kPast53, 18},
      {99999950, 2},    {9999996, 1},    {123456789, 12}, {12345, 9},     {1, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " / 10^" << c.decimals);
    char expected[kGeneralNumberMax];
    char actual[kGeneralNumberMax];
    double divisor = 1;
    for (int i = 0; i < c.decimals; ++i) divisor *= 10;
    const std::size_t e = FormatGeneral(static_cast<double>(c.value) / divisor, expected);
    const std::size_t a = FormatScaled(c.value, c.decimals, actual);
    EXPECT_EQ(std::string(actual, a), std::string(expected, e));
  }
}

TEST(FormatScaled, AgreesWithTheGeneralFormOverRandomValues) {
  std::mt19937_64 rng(20200225);
  const int scales[] = {1, 2, 3, 6};
  const double divisors[] = {10.0, 100.0, 1000.0, 1000000.0};
  char expected[kGeneralNumberMax];
  char actual[kGeneralNumberMax];
  for (int i = 0; i < 400000; ++i) {
    const int s = static_cast<int>(rng() % 4);
    std::int64_t value;
    switch (rng() % 3) {
      case 0:
        value = static_cast<std::int32_t>(rng());
        break;  // any int32
      case 1:
        value = static_cast<std::int64_t>(rng() % 4294967296ull);
        break;  // any uint32
      default:
        value = static_cast<std::int64_t>(rng() % 2000000) - 1000000;
        break;
    }
    const std::size_t e = FormatGeneral(static_cast<double>(value) / divisors[s], expected);
    const std::size_t a = FormatScaled(value, scales[s], actual);
    ASSERT_EQ(std::string(actual, a), std::string(expected, e)) << value << " / 10^" << scales[s];
  }
}

TEST(FormatScaled, RefusesScalesItDoesNotKnow) {
  char out[kGeneralNumberMax];
  EXPECT_EQ(FormatScaled(5, -1, out), 0u);
  EXPECT_EQ(FormatScaled(5, 19, out), 0u);
}

namespace {

TEST(FormatFixedTest, Table) {
  const struct {
    std::int64_t value;
    int decimals;
    const char* text;
  } cases[] = {
      // The worked example's values, exactly.
      {22543210, 6, "22.543210"},
      {114057912, 6, "114.057912"},
      {655, 1, "65.5"},
      {123456789, 3, "123456.789"},
      {4550, 2, "45.50"},
      // Zero, signs and the digits before the point.
      {0, 6, "0.000000"},
      {0, 0, "0"},
      {-5, 6, "-0.000005"},
      {5, 1, "0.5"},
      {-114057912, 6, "-114.057912"},
      {1000000, 6, "1.000000"},
      {300, 0, "300"},
      {-300, 0, "-300"},
      // Where the general form turns to exponents, this one never does.
      {4294967295, 3, "4294967.295"},
      {1, 6, "0.000001"},
      {INT32_MIN, 6, "-2147.483648"},
      // The whole range.
      {INT64_MIN, 18, "-9.223372036854775808"},
      {INT64_MAX, 0, "9223372036854775807"},
      {INT64_MIN, 0, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[kFixedNumberMax + kCanary];
    std::memset(buf, '#', sizeof buf);
    const std::size_t n = FormatFixed(c.value, c.decimals, buf);
    EXPECT_EQ(std::string(buf, std::min(n, kFixedNumberMax)), c.text);
    for (std::size_t i = kFixedNumberMax; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#');
  }
}

TEST(FormatFixedTest, RefusesScalesItDoesNotKnow) {
  char buf[kFixedNumberMax];
  EXPECT_EQ(FormatFixed(5, -1, buf), 0u);
  EXPECT_EQ(FormatFixed(5, 19, buf), 0u);
}

TEST(FormatFixedTest, ReadsBackAsTheExactQuotient) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 100000; ++i) {
    const std::int64_t value = static_cast<std::int32_t>(random());
    const int decimals = static_cast<int>(random() % 7);
    char buf[kFixedNumberMax];
    const std::string text(buf, FormatFixed(value, decimals, buf));
    // Digits with the point removed are the integer itself.
    std::string digits = text;
    if (decimals > 0) {
      ASSERT_EQ(text[text.size() - decimals - 1], '.') << text;
      digits.erase(text.size() - decimals - 1, 1);
    }
    ASSERT_EQ(std::stoll(digits), value) << text;
  }
}

}  // namespace
