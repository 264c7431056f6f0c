// tarnwick-cli --workbook: one .xlsx of the run read back by two programs a
// person's office uses (openpyxl and LibreOffice), every sheet against the
// CSV file of the same run: the same rows and values, typed cells, device
// numbers as text, frozen bold headers, filters and a totals row; paths the
// workbook may not take; a failed run that leaves an earlier workbook.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"
#include "tools/storegen.h"

namespace {

using Json = nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

// RFC 4180 fields of the CSV files (and of LibreOffice's conversions).
Rows ParseCsv(std::string text) {
  // A byte order mark would otherwise stick to the first column's name, and comparisons with that
  // name would fail. Searching backwards from position 0 tests only the start of the text.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  // Starts with one empty row, so rows.back() is valid from the first character on; each line
  // break then opens the next row.
  Rows rows(1);
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one: "a""b" reads as a"b. This has to be tested
      // before the closing quote, or the first of the pair would end the field.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        // Commas and line breaks inside quotes are content, so the place name "Yard, north" stays
        // one field.
        field += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
    } else if (c == '\n' || c == '\r') {
      // CRLF is one line break. Without skipping the line feed, each line would be followed by an
      // extra row.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      rows.back().push_back(field);
      field.clear();
      rows.emplace_back();
    } else {
      field += c;
      any = true;
    }
  }
  // Takes in a last line that has no line break. A row that already has cells gets its final field
  // even when it is empty, as after "a,".
  if (!field.empty() || !rows.back().empty()) rows.back().push_back(field);
  // Text that ends in a line break has opened one row too many, and empty text has only the
  // starting row; either is removed here, so empty text gives no rows.
  if (rows.back().empty()) rows.pop_back();
  (void)any;
  return rows;
}

// "4620" as the [h]:mm:ss a spreadsheet shows: "1:17:00".
std::string Shown(long long seconds) {
  // Hours do not wrap at a day: 90000 seconds give "25:00:00". Minutes are the whole minutes
  // modulo 60, so 4620 / 60 = 77 gives 17.
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

// True for names such as durationSeconds, with something in front of the seven letters of
// "Seconds". Callers cut off those seven letters to get the sheet's heading, so the length test
// keeps that heading from being empty.
bool IsDuration(const std::string& csvColumn) {
  return csvColumn.size() > 7 && csvColumn.ends_with("Seconds");
}

// Decimals of a CSV number ("85.112" has 3).
int Decimals(const std::string& text) {
  const std::size_t dot = text.find('.');
  // For "85.112" the point is at 2 and the length is 6, so 6 - 2 - 1 = 3.
  return dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

// Each test has its own store, export folder and folder for workbooks. Keeping the last two apart
// lets tests check that the export folder is empty, or that a single workbook is left, without one
// getting in the way of the other.
class WorkbookCliTest : public testing::Test {
 protected:
  void SetUp() override {
    // Two days of four devices; three of them renamed to numbers a
    // spreadsheet would change: a leading zero, a minus, a formula.
    StoreOptions options;
    options.folder = store_.path();
    options.year = 2020, options.month = 2, options.day = 24;
    options.days = 2, options.devices = 4, options.intervalSeconds = 60;
    std::string error;
    ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
    // Both day files are changed in the same way, so a device keeps one number over the whole
    // range. The fourth device stays A4 through the ELSE branch.
    for (const char* day : {"2020-02-24.dat", "2020-02-25.dat"}) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(store_.file(day).c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db,
                             "UPDATE drivingroute SET devIDNO = CASE devIDNO WHEN 'A1' THEN '0012' "
                             "WHEN 'A2' THEN '-7' WHEN 'A3' THEN '=1+1' ELSE devIDNO END",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      // Closed before the program under test opens the same file.
      sqlite3_close(db);
    }
  }

  // Every run in a test writes to the same export folder, so files of an earlier run stay there
  // for the next. The workbook is not among the fixed arguments; tests name it themselves.
  ProcessResult Cli(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--db-path",     store_.path(), "--export-path", out_.path(),
                                     "--all-devices", "--start",     "2020-02-24",    "--end",
                                     "2020-02-25",    "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(BuiltProgram("cli/tarnwick-cli"), args);
  }

  static std::string Python() {
    // Where /usr/bin/python3 exists it is the one used, so openpyxl has to be installed for that
    // interpreter; another one is looked up only without it.
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3"
                                                       : SystemProgram("python3");
  }

  // The workbook as openpyxl reads it: sheet name -> sheet.
  std::map<std::string, Json> Dump(const std::string& book, std::vector<std::string>* order) {
    const ProcessResult r = RunProgram(Python(), {SourceFile("tests/cli/xlsx_dump.py"), book});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The map sorts sheets by name, so their order in the workbook is lost in it; a caller that
    // needs the order passes a vector, others pass null.
    std::map<std::string, Json> sheets;
    const Json all = Json::parse(r.out, nullptr, false);
    // Parsing is set not to throw, so output that is not JSON ends up here too. The test is marked
    // as failed and gets an empty map, which is why callers check that a sheet is there before
    // they use at().
    if (!all.is_array()) {
      ADD_FAILURE() << "openpyxl: " << r.out << r.err;
      return sheets;
    }
    for (const Json& sheet : all) {
      if (order) order->push_back(sheet["name"]);
      sheets[sheet["name"]] = sheet;
    }
    return sheets;
  }

  // Every cell of a sheet against the CSV file's: text as text, times as
  // date-times, durations as time values of the same seconds, numbers as
  // numbers with the CSV's decimals as their format.
  static void ExpectSheetIsCsv(const Json& sheet, const Rows& csv, bool excelGuarded) {
    const Json& rows = sheet["rows"];
    // Fatal, because the loops below index the sheet's rows by the CSV file's row numbers.
    ASSERT_EQ(rows.size(), csv.size()) << sheet["name"];
    EXPECT_EQ(sheet["freeze"], "A2");
    // A single letter, so this holds for at most 26 columns: 16 columns give 'A' + 15 = 'P'. The
    // filter then runs from A1 to P and the last row, header included.
    const std::string lastColumn(1, static_cast<char>('A' + csv[0].size() - 1));
    EXPECT_EQ(sheet["filter"], "A1:" + lastColumn + std::to_string(csv.size()));
    for (std::size_t c = 0; c < csv[0].size(); ++c) {
      const std::string& name = csv[0][c];
      const Json& head = rows[0][c];
      // A duration is shown as hours, minutes and seconds in the sheet, so its heading loses the
      // unit: durationSeconds becomes duration.
      EXPECT_EQ(head["v"], IsDuration(name) ? name.substr(0, name.size() - 7) : name);
      EXPECT_TRUE(head["b"].get<bool>()) << name << " is bold";
    }
    for (std::size_t r = 1; r < csv.size(); ++r) {
      for (std::size_t c = 0; c < csv[0].size(); ++c) {
        SCOPED_TRACE(sheet["name"].get<std::string>() + " row " + std::to_string(r) + " " +
                     csv[0][c]);
        // A fatal failure inside ExpectCell leaves only that function, so the remaining cells are
        // still compared, each with the sheet, row and column from the trace.
        ExpectCell(rows[r][c], csv[0][c], csv[r][c], excelGuarded);
      }
    }
  }

  // The column's name decides the expected type first, then the form of the text, and what is left
  // counts as a number. The order matters: a device number such as 0012 or -7 would otherwise be
  // expected as a number.
  static void ExpectCell(const Json& cell, const std::string& column, const std::string& text,
                         bool excelGuarded) {
    if (text.empty()) {
      // An empty CSV field must be a cell without a value, not an empty text or a zero.
      EXPECT_TRUE(cell.is_null()) << cell;
      return;
    }
    ASSERT_FALSE(cell.is_null()) << text;
    // The ending "lace" matches names that end in place as well as those that end in Place.
    if (column == "devIDNO" || column == "clipped" || column == "kind" ||
        column.ends_with("lace")) {
      EXPECT_EQ(cell["t"], "text");
      // The CSV guards a formula-like number; the workbook holds it as it is.
      const bool guarded = excelGuarded && text[0] == '\'';
      // With --excel the CSV has an apostrophe in front of =1+1, and the sheet must hold =1+1
      // without it. The cell is text, so a spreadsheet does not work it out as a formula.
      EXPECT_EQ(cell["v"], guarded ? text.substr(1) : text);
      EXPECT_EQ(cell["f"], "@");
    } else if (column == "date") {
      EXPECT_EQ(cell["t"], "datetime");
      // A date cell is read back as a date-time at midnight, so 2020-02-24 is expected as
      // 2020-02-24 00:00:00.
      EXPECT_EQ(cell["v"], text + " 00:00:00");
      EXPECT_EQ(cell["f"], "yyyy-mm-dd");
    } else if (text.size() == 19 && text[4] == '-' && text[13] == ':') {
      // Reached by form and not by column name: 19 characters with a dash at 4 and a colon at 13,
      // as in 2020-02-24 07:15:32.
      EXPECT_EQ(cell["t"], "datetime");
      EXPECT_EQ(cell["v"], text);
      EXPECT_EQ(cell["f"], "yyyy-mm-dd hh:mm:ss");
    } else if (IsDuration(column)) {
      EXPECT_EQ(cell["t"], "duration");
      EXPECT_EQ(cell["v"], std::stoll(text));
      // The brackets make the hours count on past 24 instead of starting again at zero each day.
      EXPECT_EQ(cell["f"], "[h]:mm:ss");
    } else {
      ASSERT_EQ(cell["t"], "number") << cell;
      const int decimals = Decimals(text);
      char shown[64];
      // The value is printed with as many decimals as the CSV has and compared as text, so tiny
      // differences in the stored double do not matter but a digit in the CSV does.
      std::snprintf(shown, sizeof shown, "%.*f", decimals, cell["v"].get<double>());
      EXPECT_EQ(shown, text);
      // Three decimals expect the format 0.000, so the sheet shows the same digits as the CSV,
      // trailing zeros included.
      EXPECT_EQ(cell["f"], decimals == 0 ? "0" : "0." + std::string(decimals, '0'));
    }
  }

  TempDir store_, out_, books_;
};

TEST_F(WorkbookCliTest, EverySheetHoldsTheCsvFilesRowsTyped) {
  // Run with --excel so that the CSV files carry the apostrophe guard, which the true passed to
  // ExpectSheetIsCsv accounts for.
  const std::string book = books_.file("run.xlsx");
  const ProcessResult r =
      Cli({"--trips", "--daily", "--speed-limit", "60", "--excel", "--workbook", book});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> order;
  const std::map<std::string, Json> sheets = Dump(book, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"Summary", "Daily", "Trips", "Stops", "Speeding"}));
  const struct {
    const char* sheet;
    const char* file;
  } pairs[] = {{"Daily", "daily.csv"},
               {"Trips", "trips.csv"},
               {"Stops", "stops.csv"},
               {"Speeding", "overspeed.csv"}};
  for (const auto& pair : pairs) {
    ASSERT_TRUE(sheets.count(pair.sheet)) << pair.sheet;
    const Rows csv = ParseCsv(ReadFileBytes(out_.file(pair.file)));
    // Checked first so that an empty file on both sides cannot pass as a match.
    ASSERT_GT(csv.size(), 4u) << pair.file << " has rows of every device";
    ExpectSheetIsCsv(sheets.at(pair.sheet), csv, true);
  }
}

// With places and fuel, the Visits and Fuel sheets hold visits.csv's and
// fuel.csv's rows, and the other sheets the columns both add.
TEST_F(WorkbookCliTest, PlacesAndFuelSheetsAndColumnsHoldTheirCsvFiles) {
  // A store of its own, made with fuel data, which the fixture's options do not ask for. Cli
  // always reads the fixture's store, so the program is run directly below.
  TempDir fuelStore;
  StoreOptions options;
  options.folder = fuelStore.path();
  options.year = 2020, options.month = 2, options.day = 24;
  options.days = 2, options.devices = 3, options.intervalSeconds = 60;
  options.fuel = true;
  std::string error;
  ASSERT_TRUE(GenerateStore(options, &error, nullptr)) << error;
  // One place holding every route, and a small one beside it.
  WriteFileBytes(books_.file("places.csv"),
                 "name,lat,lng,radiusM\r\nArea,22.35,114.05,60000\r\n\"Yard, north\",22.3,"
                 "114.1,500\r\n");
  const std::string book = books_.file("run.xlsx");
  const ProcessResult r = RunProgram(
      BuiltProgram("cli/tarnwick-cli"),
      {"--db-path", fuelStore.path(), "--export-path", out_.path(), "--all-devices", "--start",
       "2020-02-24", "--end", "2020-02-25", "--quiet", "--trips", "--daily", "--fuel", "--places",
       books_.file("places.csv"), "--visit-minutes", "0", "--workbook", book});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> order;
  const std::map<std::string, Json> sheets = Dump(book, &order);
  // There is no Speeding sheet since no speed limit is given; Visits and Fuel follow the sheets of
  // the other files.
  EXPECT_EQ(order,
            (std::vector<std::string>{"Summary", "Daily", "Trips", "Stops", "Visits", "Fuel"}));
  for (const auto& [sheet, file] : std::map<std::string, std::string>{{"Daily", "daily.csv"},
                                                                      {"Trips", "trips.csv"},
                                                                      {"Stops", "stops.csv"},
                                                                      {"Visits", "visits.csv"},
                                                                      {"Fuel", "fuel.csv"}}) {
    ASSERT_TRUE(sheets.count(sheet)) << sheet;
    const Rows csv = ParseCsv(ReadFileBytes(out_.file(file)));
    ASSERT_GT(csv.size(), 3u) << file << " has rows";
    // No --excel in this run, so the CSV has no guard to take off.
    ExpectSheetIsCsv(sheets.at(sheet), csv, false);
  }
}

// The Summary: a row per device in byte order whose counts are those of the
// CSV files, then a blank row and the program's own totals.
TEST_F(WorkbookCliTest, SummaryCountsTheCsvFilesAndTotalsThem) {
  const std::string book = books_.file("run.xlsx");
  ASSERT_EQ(Cli({"--trips", "--workbook", book}).exitCode, 0);
  const std::map<std::string, Json> sheets = Dump(book, nullptr);
  ASSERT_TRUE(sheets.count("Summary"));
  const Json& rows = sheets.at("Summary")["rows"];
  // Byte order: the dash comes before the digits, these before the equals sign, and that before
  // the letters.
  const std::vector<std::string> devices = {"-7", "0012", "=1+1", "A4"};
  // A header, four devices, a blank row and the totals make 7 rows. The filter checked next ends
  // at row 5, so filtering or sorting leaves the totals out.
  ASSERT_EQ(rows.size(), 1 + devices.size() + 2);
  EXPECT_EQ(sheets.at("Summary")["filter"], "A1:K5");
  std::map<std::string, int> trips, stops;
  // The header line is counted as well, but under the name devIDNO, which none of the devices has.
  for (const auto& row : ParseCsv(ReadFileBytes(out_.file("trips.csv")))) ++trips[row[0]];
  for (const auto& row : ParseCsv(ReadFileBytes(out_.file("stops.csv")))) ++stops[row[0]];
  long long records = 0, tripTotal = 0;
  double distance = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const Json& row = rows[i + 1];
    SCOPED_TRACE(devices[i]);
    EXPECT_EQ(row[0]["v"], devices[i]);
    EXPECT_EQ(row[0]["t"], "text");
    const std::string track = devices[i] == "=1+1" ? "gps_=1+1.csv" : "gps_" + devices[i] + ".csv";
    const long long lines =
        static_cast<long long>(ParseCsv(ReadFileBytes(out_.file(track))).size()) - 1;
    // The track file's lines without its header are the records of the device.
    EXPECT_EQ(row[1]["v"], lines);
    EXPECT_EQ(row[2]["v"], 2) << "days with fixes";
    EXPECT_EQ(row[3]["v"], trips[devices[i]]);
    EXPECT_EQ(row[4]["v"], stops[devices[i]]);
    records += lines;
    tripTotal += trips[devices[i]];
    // Added up from the sheet's own rows, so the total is checked against what the reader sees
    // above it. The small tolerance below allows for rounding in the sum.
    distance += row[5]["v"].get<double>();
  }
  EXPECT_TRUE(rows[devices.size() + 1][0].is_null()) << "a blank row before the totals";
  const Json& total = rows.back();
  EXPECT_EQ(total[0]["v"], "Total");
  EXPECT_TRUE(total[0]["b"].get<bool>());
  EXPECT_EQ(total[1]["v"], records);
  EXPECT_EQ(total[3]["v"], tripTotal);
  EXPECT_NEAR(total[5]["v"].get<double>(), distance, 1e-6);
}

// Only the sheets of the files asked for, and track sheets on request with
// the track file's lines.
TEST_F(WorkbookCliTest, SheetsFollowTheOptions) {
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> sheets;
  } cases[] = {
      {{}, {"Summary"}},
      {{"--daily"}, {"Summary", "Daily"}},
      {{"--speed-limit", "60"}, {"Summary", "Speeding"}},
      {{"--trips", "--workbook-tracks"}, {"Summary", "Trips", "Stops", "-7", "0012", "=1+1", "A4"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new workbook for each case, so its sheets can only come from that case's options.
    const std::string book = books_.file("case" + std::to_string(n++) + ".xlsx");
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--workbook", book});
    // The workbook option has been added by now, so front() is valid even for the case without
    // options.
    ASSERT_EQ(Cli(args).exitCode, 0) << args.front();
    std::vector<std::string> order;
    const auto sheets = Dump(book, &order);
    EXPECT_EQ(order, c.sheets);
    // Only the last case asks for track sheets, and one device stands for the four.
    if (sheets.count("0012")) {
      const Json& rows = sheets.at("0012")["rows"];
      const Rows csv = ParseCsv(ReadFileBytes(out_.file("gps_0012.csv")));
      // The device's number takes the first row and the header the second, so line r of the CSV is
      // row r + 1 of the sheet, and the frozen part ends above A3 rather than A2.
      ASSERT_EQ(rows.size(), csv.size() + 1) << "the device above the header";
      EXPECT_EQ(rows[0][0]["v"], "0012");
      EXPECT_EQ(sheets.at("0012")["freeze"], "A3");
      for (std::size_t r = 1; r < csv.size(); r += 97) {
        EXPECT_EQ(rows[r + 1][0]["v"], std::stoll(csv[r][0]));
        EXPECT_EQ(rows[r + 1][1]["v"], "0012");
        EXPECT_EQ(rows[r + 1][2]["v"], csv[r][2]);
        // The compact CSV rounds to six significant digits; the sheet keeps
        // the stored value.
        EXPECT_NEAR(rows[r + 1][3]["v"].get<double>(), std::stod(csv[r][3]), 5e-4);
        // Six significant digits leave a number in the thousands two decimals, as in 1234.56, so
        // rounding can move it by up to 0.005; the tolerance lies just above that.
        EXPECT_NEAR(rows[r + 1][6]["v"].get<double>(), std::stod(csv[r][6]), 5.1e-3);
        EXPECT_EQ(rows[r + 1][8]["v"], std::stoll(csv[r][8]));
      }
    }
  }
}

// LibreOffice opens it without complaint, and its own CSV of each sheet is
// the run's CSV file, durations shown as [h]:mm:ss.
TEST_F(WorkbookCliTest, LibreOfficeConvertsEachSheetToTheCsvFile) {
  const std::string office = SystemProgram("libreoffice");
  if (office.empty()) GTEST_SKIP() << "libreoffice is not installed: run scripts/setup.sh";
  const std::string book = books_.file("run.xlsx");
  ASSERT_EQ(Cli({"--trips", "--daily", "--workbook", book}).exitCode, 0);
  TempDir converted;
  // The profile in the temporary folder keeps this run apart from the user's own LibreOffice,
  // which may be open. The -1 at the end of the filter options writes every sheet to a file of its
  // own, named like run-Daily.csv.
  const ProcessResult r = RunProgram(
      office,
      {"-env:UserInstallation=file://" + converted.file("profile"), "--headless", "--convert-to",
       "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1", "--outdir",
       converted.path(), book});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const auto& [sheet, file] : std::map<std::string, std::string>{
           {"Daily", "daily.csv"}, {"Trips", "trips.csv"}, {"Stops", "stops.csv"}}) {
    SCOPED_TRACE(sheet);
    // The expected text is the run's CSV with only the durations rewritten, heading and values.
    // All other cells must be shown by LibreOffice just as the CSV has them, which tests the
    // number and date formats as well as the values.
    Rows expected = ParseCsv(ReadFileBytes(out_.file(file)));
    for (std::size_t c = 0; c < expected[0].size(); ++c) {
      if (!IsDuration(expected[0][c])) continue;
      expected[0][c].resize(expected[0][c].size() - 7);
      for (std::size_t row = 1; row < expected.size(); ++row) {
        expected[row][c] = Shown(std::stoll(expected[row][c]));
      }
    }
    EXPECT_EQ(ParseCsv(ReadFileBytes(converted.file("run-" + sheet + ".csv"))), expected);
  }
}

// Where the workbook may not go, found before anything is written.
TEST_F(WorkbookCliTest, PathsItMayNotTakeAreRefusedFirst) {
  // The content stands for an earlier report, so the case that names this path twice can show that
  // a refused run leaves it alone.
  WriteFileBytes(books_.file("report.json"), "earlier");
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> more;
    const char* says;
  } cases[] = {
      {"a folder", books_.path(), {}, "is a folder"},
      {"in a missing folder",
       books_.file("missing/run.xlsx"),
       {},
       "is in a folder that is not there"},
      {"a track file", out_.file("gps_A4.csv"), {}, "would replace"},
      {"a motion file", out_.file("trips.csv"), {"--trips"}, "would replace"},
      {"a day file", store_.file("2020-02-24.dat"), {}, "would replace"},
      {"the report",
       books_.file("report.json"),
       {"--report", books_.file("report.json")},
       "is the report's file too"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.more;
    args.insert(args.end(), {"--workbook", c.path});
    const ProcessResult r = Cli(args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    // The message must name the path as well as the reason, so each case is known to fail for its
    // own reason and not for another usage error.
    EXPECT_NE(r.err.find("the workbook " + c.path + " " + c.says), std::string::npos) << r.err;
    // The export folder is shared by the cases, so nothing may have been written by this one or by
    // those before it.
    EXPECT_TRUE(FilesIn(out_.path()).empty()) << "nothing written";
  }
  EXPECT_EQ(ReadFileBytes(books_.file("report.json")), "earlier");
  const ProcessResult r = Cli({"--workbook-tracks"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--workbook-tracks needs --workbook"), std::string::npos) << r.err;
}

// Put in place with the run's files: a run that fails keeps the earlier one.
TEST_F(WorkbookCliTest, AFailedRunLeavesTheEarlierWorkbook) {
  const std::string book = books_.file("run.xlsx");
  WriteFileBytes(book, "earlier workbook");
  // The store folder does not exist, but the options themselves are in order, so the run fails
  // with exit code 1 and not with the 2 of a usage error.
  const ProcessResult r = RunProgram(
      BuiltProgram("cli/tarnwick-cli"),
      {"--db-path", store_.file("missing"), "--export-path", out_.path(), "--devidno", "A4",
       "--start", "2020-02-24", "--end", "2020-02-25", "--quiet", "--workbook", book});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(ReadFileBytes(book), "earlier workbook");
  // The folder holds the earlier workbook and nothing else, so a failed run may not leave a partly
  // written file beside it either.
  EXPECT_EQ(FilesIn(books_.path()), std::vector<std::string>{"run.xlsx"});
}

}  // namespace
