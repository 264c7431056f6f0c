// Equality of short byte strings by overlapping loads.
#include "xlib/xbytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every length up to past the longest the loads cover, with one byte
// changed at every position: each must tell the strings apart, and the
// strings must be found equal to copies of themselves held elsewhere.
TEST(XBytesSame, FindsEveryDifferenceAtEveryLength) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'x');
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    const std::string copy = a;
    EXPECT_TRUE(xbytes::Same(a, copy)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = static_cast<char>(b[i] ^ 0x80);
      EXPECT_FALSE(xbytes::Same(a, b)) << n << " at " << i;
    }
    // A prefix is not the same.
    if (n > 0) {
      EXPECT_FALSE(xbytes::Same(a, std::string_view(a).substr(0, n - 1))) << n;
    }
  }
  EXPECT_TRUE(xbytes::Same(std::string_view(), std::string_view("", 0)));
}

}  // namespace
