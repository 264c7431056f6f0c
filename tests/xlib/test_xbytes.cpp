// Equality of short byte strings by overlapping loads.
#include "xlib/xbytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Orders as std::string_view does: strings of every length against
// themselves, and against copies with one byte raised or lowered anywhere
// (a byte above 0x7F included, which a signed comparison would misplace),
// and against shorter and longer strings.
TEST(XBytesLess, OrdersAsTheStringsDo) {
  for (std::size_t n = 0; n <= 30; ++n) {
    std::string a(n, 'x');
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<char>('0' + i % 10);
    std::vector<std::string> others = {a, a + "0", a.substr(0, n / 2)};
    for (std::size_t i = 0; i < n; ++i) {
      for (const int change : {1, -1, 0x80}) {
        std::string b = a;
        b[i] = static_cast<char>(b[i] + change);
        others.push_back(b);
      }
    }
    for (const std::string& b : others) {
      EXPECT_EQ(xbytes::Less(a, b), std::string_view(a) < std::string_view(b)) << a << " " << b;
      EXPECT_EQ(xbytes::Less(b, a), std::string_view(b) < std::string_view(a)) << b << " " << a;
    }
  }
}

}  // namespace
