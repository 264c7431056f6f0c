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
