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

namespace {

// The quotient as a double, written by the general formatter: for the inputs
// the digit text cannot settle.
std::size_t FormatQuotient(std::int64_t value, int decimals, char* out) {
  return FormatGeneral(static_cast<double>(value) / static_cast<double>(kPow10[decimals]), out);
}

// Writes the digits of magnitude so that they end at end, two at a time
// from the least significant (half the divisions of one at a time); returns
// the first.
char* WriteDigits(std::uint64_t magnitude, char* end) {
  char* first = end;
  while (magnitude >= 100) {
    const std::size_t pair = static_cast<std::size_t>(magnitude % 100) * 2;
    magnitude /= 100;
    *--first = kDigitPairs[pair + 1];
    *--first = kDigitPairs[pair];
  }
  if (magnitude >= 10) {
    *--first = kDigitPairs[magnitude * 2 + 1];
    *--first = kDigitPairs[magnitude * 2];
  } else {
    *--first = static_cast<char>('0' + magnitude);
  }
  return first;
}

// Rounds the digits from first to end, more than six of them, to their first
// six, half up; a carry into a new leading digit (999999.5) raises
// *exponent. An exact tie is decided by the binary quotient, which lies a
// hair above or below it, so false is returned for the caller to format the
// quotient instead; everything else rounds the same way for the quotient
// and the exact decimal, since they differ by far less than one input unit.
bool RoundToSignificantDigits(char* first, const char* end, int* exponent) {
  const char next = first[kSignificantDigits];
  bool up = next > '5';
  if (next == '5') {
    bool beyond = false;
    for (const char* d = first + kSignificantDigits + 1; d < end; ++d) beyond |= *d != '0';
    if (!beyond) return false;
    up = true;
  }
  if (!up) return true;
  int i = kSignificantDigits - 1;
  while (i >= 0 && first[i] == '9') first[i--] = '0';
  if (i >= 0) {
    ++first[i];
  } else {
    first[0] = '1';
    ++*exponent;
  }
  return true;
}

// The length without trailing zeros, which %g drops.
int LengthWithoutTrailingZeros(const char* digits, int length) {
  while (length > 1 && digits[length - 1] == '0') --length;
  return length;
}

// The forms below write `length` digits whose first stands at 10^exponent.

// 1.23457e+006, 1e-006: the exponent with at least three digits.
char* WriteExponentForm(const char* digits, int length, int exponent, char* p) {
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
  return p + eLength;
}

// A leading digit at 10^0 or above: 22.5432, 123457, 100.
char* WriteWholeForm(const char* digits, int length, int exponent, char* p) {
  const int integerDigits = exponent + 1;
  for (int i = 0; i < integerDigits; ++i) *p++ = i < length ? digits[i] : '0';
  if (length > integerDigits) {
    *p++ = '.';
    std::memcpy(p, digits + integerDigits, static_cast<std::size_t>(length - integerDigits));
    p += length - integerDigits;
  }
  return p;
}

// A leading digit from 10^-1 down to 10^-4: 0.5, 0.000125.
char* WriteFractionForm(const char* digits, int length, int exponent, char* p) {
  *p++ = '0';
  *p++ = '.';
  for (int i = -1; i > exponent; --i) *p++ = '0';
  std::memcpy(p, digits, static_cast<std::size_t>(length));
  return p + length;
}

}  // namespace

std::size_t FormatScaled(std::int64_t value, int decimals, char* out) {
  if (value == 0) {
    out[0] = '0';
    return 1;
  }
  const bool negative = value < 0;
  const std::uint64_t magnitude =
      negative ? ~static_cast<std::uint64_t>(value) + 1u : static_cast<std::uint64_t>(value);
  if (decimals < 0 || decimals > 18) return 0;  // not a scale the track file uses
  // Beyond 2^53 the quotient's input is already rounded: let the general
  // path format it.
  if (magnitude >= (1ull << 53)) return FormatQuotient(value, decimals, out);

  char buffer[24];
  char* const end = buffer + sizeof buffer;
  char* const digits = WriteDigits(magnitude, end);
  // Plain locals rather than fields set by the steps: the compiler then
  // knows at most six digits are copied below and does it inline, where
  // fields cost a memcpy call per number.
  int length = static_cast<int>(end - digits);
  int exponent = length - 1 - decimals;  // decimal exponent of the leading digit
  // Positions and mileage, three of a track line's five numbers, have more.
  if (length > kSignificantDigits) [[likely]] {
    if (!RoundToSignificantDigits(digits, end, &exponent)) {
      return FormatQuotient(value, decimals, out);
    }
    length = kSignificantDigits;
  }
  length = LengthWithoutTrailingZeros(digits, length);

  char* p = out;
  if (negative) *p++ = '-';
  if (exponent < -4 || exponent >= kSignificantDigits) {
    p = WriteExponentForm(digits, length, exponent, p);
  } else if (exponent >= 0) {
    p = WriteWholeForm(digits, length, exponent, p);
  } else {
    p = WriteFractionForm(digits, length, exponent, p);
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
