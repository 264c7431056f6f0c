// Day-file names, both ways: the reader opens what DayFileName writes, and
// the dialog and the report check find days by ParseDayFileName.
#include "store/dayfiles.h"

#include <gtest/gtest.h>

TEST(DayFileNameTest, WrittenWithZerosAndReadBack) {
  EXPECT_EQ(DayFileName(2020, 2, 25), "2020-02-25.dat");
  EXPECT_EQ(DayFileName(CivilDate{1899, 1, 1}), "1899-01-01.dat");
  EXPECT_EQ(DayFileName(9999, 12, 31), "9999-12-31.dat");

  struct Case {
    const char* name;
    bool isDay;
    CivilDate date;
  } const cases[] = {
      {"2020-02-25.dat", true, {2020, 2, 25}},
      {"2020-02-29.dat", true, {2020, 2, 29}},
      {"2019-02-29.dat", false, {}},  // no such day
      {"2020-13-01.dat", false, {}},
      {"2020-02-25.DAT", false, {}},  // not what the reader opens
      {"2020-02-25.dat-journal", false, {}},
      {"2020-02-25.db", false, {}},
      {"2020-2-25.dat", false, {}},
      {"x2020-02-25.dat", false, {}},
      {"0000-01-01.dat", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    CivilDate date{1, 1, 1};
    EXPECT_EQ(ParseDayFileName(c.name, &date), c.isDay) << c.name;
    if (c.isDay) {
      EXPECT_EQ(date, c.date) << c.name;
    }
  }
}
