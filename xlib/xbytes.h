// Equality of short byte strings (device numbers, stored times) without a
// library call: a scan compares a few of them for every row it reads, and
// a call costs more than the comparison.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace xbytes {

template <typename T>
T Load(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Whether a and b hold the same bytes. Up to 24 bytes by overlapping loads
// of fixed size, which never read outside either string.
inline bool Same(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8 && n <= 24) {
    const std::size_t mid = n > 16 ? 8 : 0;
    return Load<std::uint64_t>(p) == Load<std::uint64_t>(q) &&
           Load<std::uint64_t>(p + mid) == Load<std::uint64_t>(q + mid) &&
           Load<std::uint64_t>(p + n - 8) == Load<std::uint64_t>(q + n - 8);
  }
  if (n >= 4 && n < 8) {
    return Load<std::uint32_t>(p) == Load<std::uint32_t>(q) &&
           Load<std::uint32_t>(p + n - 4) == Load<std::uint32_t>(q + n - 4);
  }
  if (n >= 2 && n < 4) {
    return Load<std::uint16_t>(p) == Load<std::uint16_t>(q) &&
           Load<std::uint16_t>(p + n - 2) == Load<std::uint16_t>(q + n - 2);
  }
  if (n == 1) return p[0] == q[0];
  return n == 0 || std::memcmp(p, q, n) == 0;
}

// Whether a sorts before b bytewise (as std::string_view's operator<).
// Strings of one length from 8 to 24 bytes, such as stored times, are
// compared eight bytes at a time.
inline bool Less(std::string_view a, std::string_view b) {
#if defined(__GNUC__)
  const std::size_t n = a.size();
  if (n == b.size() && n >= 8 && n <= 24) {
    const std::size_t at[3] = {0, n > 16 ? 8 : n - 8, n - 8};
    for (const std::size_t i : at) {
      const std::uint64_t x = __builtin_bswap64(Load<std::uint64_t>(a.data() + i));
      const std::uint64_t y = __builtin_bswap64(Load<std::uint64_t>(b.data() + i));
      if (x != y) return x < y;
    }
    return false;
  }
#endif
  return a < b;
}

}  // namespace xbytes
