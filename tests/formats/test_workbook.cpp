// The workbook's sheet names and its track sheets that go on past a sheet's
// rows, read back by openpyxl.
#include "formats/workbook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace {

// The order of the cases matters, as each made name stays taken for those after it: "a1" becomes
// "a1 (2)" only because "A1" came first.
TEST(SheetNameTest, MadeValidAndUnique) {
  const std::string longX(40, 'x'), y31(31, 'y');
  std::string chinese;
  // 40 characters in 120 bytes. The cut must leave 31 whole characters, which take 93 bytes, so a
  // limit counted in bytes would fail here.
  for (int i = 0; i < 20; ++i) chinese += "车队";
  std::string chinese31;
  for (int i = 0; i < 31; ++i) chinese31 += i % 2 == 0 ? "车" : "队";
  const struct {
    const char* name;
    std::string wanted;
    std::string made;
  } cases[] = {
      {"plain", "A1", "A1"},
      {"a slash", "a/b", "a_b"},
      {"every refused character", "[x]:*?\\", "_x_____"},
      {"apostrophes at the ends", "'quoted'", "quoted"},
      {"empty", "", "Device"},
      {"kept by spreadsheets", "History", "History_"},
      {"too long", longX, std::string(31, 'x')},
      {"taken, without case", "a1", "a1 (2)"},
      {"taken and long", y31, y31},
      {"taken and long again", y31, std::string(27, 'y') + " (2)"},
      {"31 characters, not bytes", chinese, chinese31},
  };
  // The loop never adds to this list, so MakeSheetName itself has to record each name it makes.
  std::vector<std::string> taken;
  for (const auto& c : cases) {
    EXPECT_EQ(MakeSheetName(c.wanted, taken), c.made) << c.name;
  }
}

// One fix at 07:00 plus minute. The latitude also moves by a millionth of a degree a minute, so a
// lost or reordered line shows in two columns.
GpsRecord Record(int minute) {
  GpsRecord r;
  // Packed from the low bit up: years since 2000, month from bit 6, day from bit 10, hour from bit
  // 15, minute from bit 20. The seconds stay zero.
  r.time = 20u | 2u << 6 | 25u << 10 | 7u << 15 | static_cast<std::uint32_t>(minute) << 20;
  r.lat = 22'500'000 + minute;
  r.lng = 114'000'000;
  r.speed = 123;  // 12.3 km/h
  // Thousandths, read back as 1000.5; the fuel below is in hundredths, read back as 45.5.
  r.mileage = 1'000'500;
  r.fuel = 4'550;
  return r;
}

// With five rows a sheet (the device, the header and three lines), seven
// lines go on in "<device> (2)" and "(3)", numbered on.
TEST(WorkbookTrackSheetsTest, GoOnInFurtherSheets) {
  TempDir dir;
  WorkbookSettings settings;
  settings.path = dir.file("book.xlsx");
  settings.exportFolder = dir.folder();
  settings.tracks = true;
  settings.precision = TrackPrecision::kFull;
  settings.sheetRows = 5;
  WorkbookWriter writer(settings);
  std::shared_ptr<TrackOutputFormat> sheets = writer.TrackSheets();
  ASSERT_TRUE(sheets);
  EXPECT_TRUE(sheets->FilePath(dir.folder(), "a/b").empty()) << "no file of its own";
  std::string error;
  auto output = sheets->Create(dir.folder(), "a/b", &error);
  std::vector<GpsRecord> records;
  for (int i = 0; i < 7; ++i) records.push_back(Record(i));
  ASSERT_TRUE(output->WriteRecords(records));
  // The device is ended after its records and before the run is prepared and finished; the
  // workbook is read only after FinishRun.
  ASSERT_TRUE(writer.EndDevice("a/b", DeviceSummary{}, 7));
  std::string failure;
  ASSERT_TRUE(writer.PrepareRun(&failure)) << failure;
  ASSERT_TRUE(writer.FinishRun(&failure)) << failure;

  const std::string python =
      std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : SystemProgram("python3");
  const ProcessResult r = RunProgram(python, {SourceFile("tests/cli/xlsx_dump.py"), settings.path});
  // Checked before parsing, so a failed script shows its own error output instead of a JSON
  // exception.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const nlohmann::json book = nlohmann::json::parse(r.out);
  ASSERT_EQ(book.size(), 4u);
  EXPECT_EQ(book[0]["name"], "Summary");
  const char* names[] = {"a_b", "a_b (2)", "a_b (3)"};
  const std::size_t lines[] = {3, 3, 1};
  // Runs on across the sheets and is raised once a line, so number - 1 is the record's minute. The
  // second sheet's first line makes it 4 and expects 07:03:00 and 22.500003.
  int number = 0;
  for (int s = 0; s < 3; ++s) {
    const nlohmann::json& sheet = book[s + 1];
    SCOPED_TRACE(names[s]);
    EXPECT_EQ(sheet["name"], names[s]);
    const nlohmann::json& rows = sheet["rows"];
    ASSERT_EQ(rows.size(), 2 + lines[s]);
    EXPECT_EQ(rows[0][0]["v"], "a/b") << "the real device number";
    EXPECT_EQ(rows[1][0]["v"], "No");
    // Freezing at A3 keeps the two rows above it, device and header, in view.
    EXPECT_EQ(sheet["freeze"], "A3");
    for (std::size_t i = 0; i < lines[s]; ++i) {
      const nlohmann::json& row = rows[2 + i];
      EXPECT_EQ(row[0]["v"], ++number);
      EXPECT_EQ(row[1]["v"], "a/b");
      EXPECT_EQ(row[2]["v"], "2020-02-25 07:0" + std::to_string(number - 1) + ":00");
      EXPECT_DOUBLE_EQ(row[3]["v"].get<double>(), 22.5 + (number - 1) / 1e6);
      EXPECT_EQ(row[3]["f"], "0.000000");
      EXPECT_DOUBLE_EQ(row[5]["v"].get<double>(), 12.3);
      EXPECT_DOUBLE_EQ(row[6]["v"].get<double>(), 1000.5);
      EXPECT_DOUBLE_EQ(row[7]["v"].get<double>(), 45.5);
    }
  }
}

}  // namespace
