#include "formats/numformat.h"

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

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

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

  // Digits of the magnitude, most significant first, two at a time.
  char digits[24];
  char* const digitsEnd = digits + sizeof digits;
  char* first = digitsEnd;
  std::uint64_t rest = magnitude;
  while (rest >= 100) {
    const std::size_t pair = static_cast<std::size_t>(rest % 100) * 2;
    rest /= 100;
    *--first = kDigitPairs[pair + 1];
    *--first = kDigitPairs[pair];
  }
  if (rest >= 10) {
    *--first = kDigitPairs[rest * 2 + 1];
    *--first = kDigitPairs[rest * 2];
  } else {
    *--first = static_cast<char>('0' + rest);
  }
  int length = static_cast<int>(digitsEnd - first);
  int exponent = length - 1 - decimals;  // decimal exponent of the leading digit

  if (length > kSignificantDigits) {
    // Rounding to six significant digits on the digit text. An exact tie is
    // decided by the binary quotient, which lies a hair above or below it;
    // everything else rounds the same way for the quotient and the exact
    // decimal, since they differ by far less than one input unit.
    const char next = first[kSignificantDigits];
    bool up = next > '5';
    if (next == '5') {
      bool beyond = false;
      for (const char* d = first + kSignificantDigits + 1; d < digitsEnd; ++d) beyond |= *d != '0';
      if (!beyond) {
        return FormatGeneral(static_cast<double>(value) / static_cast<double>(kPow10[decimals]),
                             out);
      }
      up = true;
    }
    length = kSignificantDigits;
    if (up) {
      int i = kSignificantDigits - 1;
      while (i >= 0 && first[i] == '9') first[i--] = '0';
      if (i >= 0) {
        ++first[i];
      } else {
        // 999999.5 and the like carry into a new leading digit.
        first[0] = '1';
        ++exponent;
      }
    }
  }
  while (length > 1 && first[length - 1] == '0') --length;  // %g drops trailing zeros
  const char* const digitText = first;

  char* p = out;
  if (negative) *p++ = '-';
  if (exponent < -4 || exponent >= kSignificantDigits) {
    *p++ = digitText[0];
    if (length > 1) {
      *p++ = '.';
      std::memcpy(p, digitText + 1, static_cast<std::size_t>(length - 1));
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
    for (int i = 0; i < integerDigits; ++i) *p++ = i < length ? digitText[i] : '0';
    if (length > integerDigits) {
      *p++ = '.';
      std::memcpy(p, digitText + integerDigits, static_cast<std::size_t>(length - integerDigits));
      p += length - integerDigits;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    for (int i = -1; i > exponent; --i) *p++ = '0';
    std::memcpy(p, digitText, static_cast<std::size_t>(length));
    p += length;
  }
  return static_cast<std::size_t>(p - out);
}

std::size_t FormatFixed(std::int64_t value, int decimals, char* out) {
  if (decimals < 0 || decimals > 18) return 0;
  const bool negative = value < 0;
  std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(value) + 1u : static_cast<std::uint64_t>(value);

  // Digits from the least significant, padded so there is at least one
  // digit before the point.
  char digits[24];
  char* const digitsEnd = digits + sizeof digits;
  char* first = digitsEnd;
  do {
    *--first = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (digitsEnd - first < decimals + 1) *--first = '0';

  const std::size_t count = static_cast<std::size_t>(digitsEnd - first);
  const std::size_t integerDigits = count - static_cast<std::size_t>(decimals);
  char* p = out;
  if (negative) *p++ = '-';
  std::memcpy(p, first, integerDigits);
  p += integerDigits;
  if (decimals > 0) {
    *p++ = '.';
    std::memcpy(p, first + integerDigits, static_cast<std::size_t>(decimals));
    p += decimals;
  }
  return static_cast<std::size_t>(p - out);
}
