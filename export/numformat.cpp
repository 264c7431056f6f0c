#include "export/numformat.h"

#include <charconv>
#include <cstring>

namespace {

constexpr int kSignificantDigits = 6;
constexpr std::size_t kMinExponentDigits = 3;

}  // namespace

std::size_t FormatGeneral(double value, char* out) {
  // to_chars with a precision is printf's %g in the "C" locale, whatever the
  // process locale says, and allocates nothing.
  char* const end = out + kGeneralNumberMax;
  const auto result =
      std::to_chars(out, end, value, std::chars_format::general, kSignificantDigits);
  if (result.ec != std::errc{}) return 0;  // cannot happen: 32 bytes hold any %g text
  std::size_t length = static_cast<std::size_t>(result.ptr - out);

  // Track files have always been written with three exponent digits
  // (1e+006); to_chars writes at least two. "inf" and "nan" hold no 'e'.
  char* const e = static_cast<char*>(std::memchr(out, 'e', length));
  if (e == nullptr || e + 1 >= out + length || (e[1] != '+' && e[1] != '-')) return length;
  char* const digits = e + 2;
  const std::size_t digitCount = static_cast<std::size_t>(out + length - digits);
  if (digitCount >= kMinExponentDigits) return length;
  const std::size_t pad = kMinExponentDigits - digitCount;
  std::memmove(digits + pad, digits, digitCount);
  std::memset(digits, '0', pad);
  length += pad;
  return length;
}

namespace {

constexpr std::uint64_t kPow10[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

}  // namespace

std::size_t FormatScaled(std::int64_t value, int decimals, char* out) {
  if (value == 0) {
    out[0] = '0';
    return 1;
  }
  const bool negative = value < 0;
  std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(value) + 1u : static_cast<std::uint64_t>(value);
  if (decimals < 0 || decimals > 18) return 0;  // not a scale the track file uses
  // Beyond 2^53 the quotient's input is already rounded: let the general
  // path format it.
  if (magnitude >= (1ull << 53)) {
    return FormatGeneral(static_cast<double>(value) / static_cast<double>(kPow10[decimals]), out);
  }

  char digits[20];
  int length = static_cast<int>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
  int exponent = length - 1 - decimals;  // decimal exponent of the leading digit

  std::uint64_t significand = magnitude;
  if (length > kSignificantDigits) {
    const std::uint64_t unit = kPow10[length - kSignificantDigits];
    const std::uint64_t rest = magnitude % unit;
    significand = magnitude / unit;
    // An exact tie is decided by the binary quotient, which lies a hair above
    // or below it; everything else rounds the same way for the quotient and
    // the exact decimal, since they differ by far less than one input unit.
    if (rest * 2 == unit) {
      return FormatGeneral(static_cast<double>(value) / static_cast<double>(kPow10[decimals]), out);
    }
    if (rest * 2 > unit) ++significand;
    if (significand == kPow10[kSignificantDigits]) {
      significand = kPow10[kSignificantDigits - 1];
      ++exponent;
    }
  }
  length = static_cast<int>(std::to_chars(digits, digits + sizeof digits, significand).ptr - digits);
  while (length > 1 && digits[length - 1] == '0') --length;  // %g drops trailing zeros

  char* p = out;
  if (negative) *p++ = '-';
  if (exponent < -4 || exponent >= kSignificantDigits) {
    *p++ = digits[0];
    if (length > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(length - 1));
      p += length - 1;
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    const int absExponent = exponent < 0 ? -exponent : exponent;
    char e[4] = {'0', '0', '0', '0'};
    const int eLength = static_cast<int>(std::to_chars(e, e + sizeof e, absExponent).ptr - e);
    for (int i = eLength; i < static_cast<int>(kMinExponentDigits); ++i) *p++ = '0';
    std::memcpy(p, e, static_cast<std::size_t>(eLength));
    p += eLength;
  } else if (exponent >= 0) {
    const int integerDigits = exponent + 1;
    for (int i = 0; i < integerDigits; ++i) *p++ = i < length ? digits[i] : '0';
    if (length > integerDigits) {
      *p++ = '.';
      std::memcpy(p, digits + integerDigits, static_cast<std::size_t>(length - integerDigits));
      p += length - integerDigits;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int i = -1; i > exponent; --i) *p++ = '0';
    std::memcpy(p, digits, static_cast<std::size_t>(length));
    p += length;
  }
  return static_cast<std::size_t>(p - out);
}
