/*
 * Turns the argument strings of the command line into a CliOptions and supplies the usage text.
 * ParseCliOptions walks the arguments; for each one ApplyOption looks up a row of kOptionRows and
 * calls its setter, which checks the value and stores it in a ParseState, along with notes of what
 * was given. Once all arguments are in, CheckCombination tests what must be present and what goes
 * together, so these tests do not depend on the order of the options. A failure travels back as
 * false with a one-line reason in *error, and the first one ends the parse. Reading the devices
 * file is a separate step: parsing stores its path, and ReadDevicesFile opens it.
 */
#include "cli/cli_options.h"

#include "formats/workbook.h"

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xlib/xcalendar.h"
#include "xlib/xdatetime.h"

// Leaves *out untouched when the text is not a date, since the result is built in a local and
// copied at the end.
bool ParseDate(const std::string& text, SYSTEMTIME* out) {
  CivilDate date;
  if (!ParseIsoDate(text, &date)) return false;
  // The braces zero the fields not set below. Both ends of the range are therefore midnight, and
  // CheckCombination compares them by day alone. The day of the week also stays 0, whatever the
  // date.
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(date.year);
  st.wMonth = static_cast<std::uint16_t>(date.month);
  st.wDay = static_cast<std::uint16_t>(date.day);
  *out = st;
  return true;
}

// Adding the separator is repeatable: a folder that already ends in it comes back unchanged. An
// empty folder would become the separator alone, which is why FolderOption turns empty values away
// before calling this.
std::string WithTrailingSeparator(std::string folder) {
  if (folder.empty() || folder.back() != xplat::kPathSep) folder += xplat::kPathSep;
  return folder;
}

namespace {

// The fuel analysis' options, in CliUsage's words.
std::string FuelUsage() {
  // The defaults named here are plain words, not read from FuelLimits, so a change to a default or
  // to an accepted option has to be made in this text as well.
  return "  --fuel               write fuel.csv: each device's refuels and drains, decided\n"
         "                       on the settled levels while it stands; trips.csv and\n"
         "                       daily.csv gain the fuel burnt (and per 100 km), daily.csv\n"
         "                       the refuels and drains; the map files get the events\n"
         "  --refuel-min L       the least refuel in the device's units (default 5 % of\n"
         "                       the highest level shown, at least 5)\n"
         "  --drain-min L        the least drain (default as --refuel-min)\n"
         "  --drain-moving       also drains while driving: a fall faster than --drain-rate\n"
         "  --drain-rate L       litres per 100 km (default 4 x the device's median\n"
         "                       consumption)\n"
         "  --fuel-settle-minutes N  the running median's span, and the longest spike\n"
         "                       (default 3)\n";
}

}  // namespace

// The places options' lines of the usage text.
static std::string PlacesUsage() {
  // As in FuelUsage, the defaults are written out by hand and must be kept in step with
  // VisitSettings.
  return "  --places FILE        write visits.csv: when each device arrived at and left each\n"
         "                       place of FILE (GeoJSON Polygon, MultiPolygon, Point with a\n"
         "                       radius property in metres; or CSV name,lat,lng,radiusM);\n"
         "                       with --trips, stops.csv gains place and trips.csv\n"
         "                       startPlace and endPlace\n"
         "  --place-margin-m M   a vehicle comes inside only M metres inside a boundary and\n"
         "                       leaves only M metres outside it (default 25)\n"
         "  --visit-gap-minutes N  shorter exits join the visits around them (default 2)\n"
         "  --visit-minutes N    leave out visits shorter than N minutes, 0 keeps every one\n"
         "                       (default 2)\n";
}

std::string CliUsage() {
  // The adjacent literals join into one at compile time. The first "+" then works because
  // PlacesUsage returns a std::string; two bare literals could not be added.
  return "usage: tarnwick-cli --db-path DIR --export-path DIR DEVICES --start YYYY-MM-DD\n"
         "                   --end YYYY-MM-DD [--report FILE] [--gap-minutes N]\n"
         "                   [--max-speed-kmh X] [--log-dir DIR] [--threads N] [--quiet]\n"
         "                   [--format LIST] [--combined] [--time-zone NAME]\n"
         "                   [--precision compact|full] [--excel] [--trips] [--daily]\n"
         "                   [--speed-limit KMH] [--speed-min-seconds N]\n"
         "                   [--stop-radius-m M] [--stop-minutes N]\n"
         "                   [--workbook FILE.xlsx [--workbook-tracks]]\n"
         "                   [--fuel [--refuel-min L] [--drain-min L] [--drain-moving\n"
         "                   [--drain-rate L]] [--fuel-settle-minutes N]]\n"
         "                   [--places FILE] [--place-margin-m M] [--visit-gap-minutes N]\n"
         "                   [--visit-minutes N]\n"
         "       tarnwick-cli --list-devices --db-path DIR --start YYYY-MM-DD --end YYYY-MM-DD\n"
         "       tarnwick-cli --help | --version\n"
         "Exports the GPS tracks of devices from the per-day databases in DIR (files\n"
         "YYYY-MM-DD.dat) into gps_<ID>.csv in the export folder, one file per device.\n"
         "DEVICES is one or more of\n"
         "  --devidno ID         a device (the option may be given again)\n"
         "  --devices-file FILE  device numbers one a line (UTF-8, blank lines ignored)\n"
         "or\n"
         "  --all-devices        every device with rows from start to end\n"
         "  --list-devices       print, as CSV, the devices with rows from start to end:\n"
         "                       devIDNO,records,first,last; nothing is exported\n"
         "                       (--excel applies; the other output options are refused)\n"
         "  --report FILE        write a JSON report of the run: days, devices, track checks\n"
         "  --gap-minutes N      fixes further apart count as a gap (default 10)\n"
         "  --max-speed-kmh X    faster between fixes counts as a jump (default 300)\n"
         "  --threads N          at most N threads reading days ahead of the writer (default\n"
         "                       and most: two per processor this process may use, 8, the\n"
         "                       days of the range); 1 reads and writes on one thread\n"
         "  --log-dir D          write the diagnostics log into folder D\n"
         "  --quiet              print only failures and the last line\n"
         "  --format LIST        comma-separated csv, gpx, geojson, kml (default csv): each\n"
         "                       map format is written as gps_<ID>.gpx, .geojson, .kml\n"
         "                       beside the CSV track file, which is always written; a new\n"
         "                       segment starts at every gap (see --gap-minutes)\n"
         "  --combined           also write tracks.gpx, .geojson, .kml with every device\n"
         "  --time-zone NAME     the zone the stored times are local to, for the UTC times\n"
         "                       of the map files: an IANA name or a POSIX rule such as\n"
         "                       CET-1CEST,M3.5.0,M10.5.0/3 (on Windows UTC or a rule;\n"
         "                       default the machine's zone)\n"
         "  --precision P        CSV numbers: compact (default, six significant digits)\n"
         "                       or full (the stored values: 6 decimals for positions)\n"
         "  --excel              CSV for spreadsheets: a UTF-8 byte-order mark, and device\n"
         "                       numbers starting = + - @ ' tab CR get a leading ';\n"
         "                       changes the bytes of the file\n"
         "  --trips              write trips.csv and stops.csv for every device: a stop is\n"
         "                       a span of at least --stop-minutes within --stop-radius-m\n"
         "                       of its centre whose mileage gains at most 0.2 km; a trip\n"
         "                       is the span between two stops; with a map format the\n"
         "                       stops go into the map files too\n"
         "  --daily              write daily.csv: a row per device and day, spans across\n"
         "                       midnight split there\n"
         "  --speed-limit KMH    write overspeed.csv: runs of fixes reporting more than KMH\n"
         "  --speed-min-seconds N  leave out speeding episodes shorter than N s (default 0)\n"
         "  --stop-radius-m M    the radius of a stop in metres (default 100)\n"
         "  --stop-minutes N     the shortest stop in minutes (default 5)\n"
         "  --workbook FILE      one spreadsheet workbook (.xlsx) of the run: a Summary\n"
         "                       sheet per device with totals, and the Daily, Trips,\n"
         "                       Stops and Speeding sheets of --daily, --trips and\n"
         "                       --speed-limit; dates, durations and numbers typed\n"
         "  --workbook-tracks    also a sheet of track lines per device in the workbook\n" +
         PlacesUsage() + FuelUsage() +
         "Each file is written under a temporary name and replaces the earlier one only\n"
         "when the whole run has written it; a run that fails or is stopped (SIGINT,\n"
         "SIGTERM) before its first rename leaves earlier files as they were; once\n"
         "it renames, it completes. Standard error ends with a summary of the run.\n"
         "Exit status: 0 exported, 1 the database folder could not be used, a track\n"
         "file or the report could not be written, a day failed with a database error,\n"
         "a device of --all-devices was skipped or a closed standard output stopped the\n"
         "run, 2 usage error (two named devices whose file names would be the same\n"
         "included).\n";
}

namespace {

// A folder option: never empty (it would name the file-system root once a
// separator is added); a relative one is taken from the current folder, not
// by the runtime's rules (which look beside the executable).
bool FolderOption(const std::string& name, const std::string& value, std::string* folder,
                  std::string* error) {
  if (value.empty()) {
    *error = "empty folder for " + name;
    return false;
  }
  // The absolute path goes into a local first, so *folder keeps its earlier value when the current
  // folder cannot be told.
  std::string absolute;
  if (!xplat::MakeAbsolutePath(value, &absolute)) {
    *error = "cannot tell the current folder for " + name + " " + value;
    return false;
  }
  *folder = WithTrailingSeparator(absolute);
  return true;
}

// Keeps the first ten characters, the length of YYYY-MM-DD, and so relies on ToString beginning
// with the date in that form. It serves the error text about a reversed range.
std::string DateText(const SYSTEMTIME& date) { return xDateTime(date).ToString().substr(0, 10); }

// Numbers are written as people write them: an optional "+" before the
// digits, nothing else around them, for whole numbers and others alike.
template <typename T>
bool ParseValue(const std::string& text, T low, T high, T* out) {
  // Writes *out on success alone, so a caller's default survives a rejected text.
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars accepts a leading "-" but no "+", so the plus is stepped over by hand. The test of
  // the next character keeps "+-5" from being read as -5, and a lone "+" is left in place so that
  // from_chars rejects it.
  if (begin != end && *begin == '+' && begin + 1 != end && begin[1] != '-') ++begin;
  T value{};
  // from_chars ignores the locale, so the decimal separator is a point on any machine: "1,5" stops
  // at the comma and fails the test for leftover characters below.
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  // ptr short of end means trailing characters, as in "12x"; ec also reports a number too large
  // for T. The range is written as a negated "inside" test because from_chars reads "nan" as a
  // double, and every comparison with NaN is false: this form rejects it, while "value < low ||
  // value > high" would let it through.
  if (begin == end || ec != std::errc() || ptr != end || !(value >= low && value <= high)) {
    return false;
  }
  *out = value;
  return true;
}

// Parses as long and narrows afterwards. The cast loses nothing as long as low and high fit an
// int; the largest bound passed in this file is 1000000.
bool ParseInt(const std::string& text, long low, long high, int* out) {
  long value = 0;
  if (!ParseValue(text, low, high, &value)) return false;
  *out = static_cast<int>(value);
  return true;
}

// Both bounds are inclusive. Setters that need a number above 0 but pass 0 as the low bound, such
// as SetFuelUnits, add their own test for that. Exponent form is accepted too: "1e3" is 1000.
bool ParseNumber(const std::string& text, double low, double high, double* out) {
  return ParseValue(text, low, high, out);
}

}  // namespace

// Appends to *devices without clearing it or dropping duplicates. Nothing is appended until the
// whole file has been read and its encoding checked, so a failure leaves the list as it was. An
// empty file succeeds and adds nothing.
bool ReadDevicesFile(const std::string& path, std::vector<std::string>* devices,
                     std::string* error) {
  std::string reason;
  xplat::File file = xplat::File::OpenForReading(path, &reason);
  if (!file.IsOpen()) {
    *error = "cannot read the devices file " + path + ": " + reason;
    return false;
  }
  std::string text;
  char chunk[4096];
  long long got;
  // A read may deliver less than a full chunk, so the loop goes on until 0 for the end of the file
  // or a negative count for an error. got has to be signed for the two to be told apart.
  while ((got = file.Read(chunk, sizeof chunk, nullptr)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  // An error part way through discards what was read; otherwise a cut-off list would pass for a
  // complete one and devices would be missing without notice.
  if (got < 0) {
    *error = "cannot read the devices file " + path;
    return false;
  }
  // What an editor saves as "Unicode" is UTF-16: read as bytes, every
  // device number would get NUL bytes, match nothing and name a mangled file.
  if (text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0 ||
      text.find('\0') != std::string::npos) {
    *error = "the devices file " + path + " is not UTF-8 (save it as UTF-8)";
    return false;
  }
  // A UTF-8 byte-order mark would otherwise become part of the first device number. It has to go
  // before the text is split into lines.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text. For "A1\r\nB2" the first pass
    // takes bytes 0 to 2 and sets start to 4; the second finds no newline, takes "B2" and sets
    // start to 7, past the size of 6, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Files with Windows line ends leave a carriage return before the newline. It is removed
    // before the blank test, so that an empty line of such a file counts as blank.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines of nothing but spaces and tabs are skipped. Any other line is kept whole, including
    // spaces around the number.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    devices->push_back(std::move(line));
  }
  return true;
}

namespace {

// What the options say so far, and which of the required ones were given.
struct ParseState {
  // Starts with the defaults of CliOptions, and the setters overwrite fields in place. A setter
  // that fails may leave a field half changed, which does no harm because ParseCliOptions then
  // drops the whole state.
  CliOptions parsed;
  bool haveDb = false;
  // Besides proving that the required option is there, this lets CheckCombination refuse
  // --export-path together with --list-devices.
  bool haveExport = false;
  bool haveStart = false;
  bool haveEnd = false;
  // Keeps the first such option, because ApplyOption fills it while it is still empty. The refusal
  // under --list-devices quotes it.
  std::string exportOnly;  // an option given that only an export uses
  // A flag is needed because 0 is a valid number of seconds, so the value cannot show whether the
  // option was given.
  bool speedMinGiven = false;
  // Holds the name as given, so the message can quote it; when several stop thresholds are given,
  // the last one stays.
  std::string stopGiven;  // a threshold of stops given (its option)
  std::string fuelGiven;  // a threshold of the fuel analysis given (its option)
  // Kept apart from fuelGiven because --drain-rate has a further condition: it needs
  // --drain-moving as well as --fuel.
  bool drainRateGiven = false;
  std::string visitGiven;  // a threshold of visits given (its option)
};

// Sets what one option says; false with a one-line reason in *error. name is
// the option as given (--start and --end share a setter); a flag gets an
// empty value.
using OptionSetter = bool (*)(const std::string& name, const std::string& value, ParseState& state,
                              std::string* error);

// One entry of the option table. takesValue decides whether ApplyOption consumes the following
// argument, so a wrong value there would shift the reading of everything after it.
struct OptionRow {
  const char* name;
  const char* shortName;  // or null
  bool takesValue;        // as "--name value" or "--name=value"
  OptionSetter set;
  bool exportOnly = false;  // says how files are written: --list-devices refuses it
};

// The field is a template argument because OptionSetter is a plain function pointer and can carry
// no data: each field gets its own function with the common signature.
template <bool CliOptions::*Field>
bool SetFlag(const std::string&, const std::string&, ParseState& state, std::string*) {
  state.parsed.*Field = true;
  return true;
}

// The same for flags that sit one level deeper, in parsed.outputs.
template <bool OutputChoices::*Field>
bool SetOutputFlag(const std::string&, const std::string&, ParseState& state, std::string*) {
  state.parsed.outputs.*Field = true;
  return true;
}

// Given, when not null, records that the option was there.
template <std::string CliOptions::*Folder, bool ParseState::*Given = nullptr>
bool SetFolder(const std::string& name, const std::string& value, ParseState& state,
               std::string* error) {
  if (!FolderOption(name, value, &(state.parsed.*Folder), error)) return false;
  // With the default null pointer this statement is dropped at compile time. --log-dir uses that
  // form, since it is optional and nothing asks later whether it was given.
  if constexpr (Given != nullptr) state.*Given = true;
  return true;
}

// Collects across repeated options, keeping order and duplicates, where most other setters replace
// the earlier value.
bool AddDevice(const std::string&, const std::string& value, ParseState& state, std::string*) {
  state.parsed.devices.push_back(value);
  return true;
}

bool SetDevicesFile(const std::string&, const std::string& value, ParseState& state,
                    std::string* error) {
  // There is room for one path, so a second file would silently replace the first and its devices
  // would be lost. Because an empty name is refused below, a non-empty path reliably means that
  // the option was given; CheckCombination counts on that too.
  if (!state.parsed.devicesFile.empty()) {
    *error = "--devices-file may be given once";
    return false;
  }
  if (value.empty()) {
    *error = "--devices-file needs a file name";
    return false;
  }
  state.parsed.devicesFile = value;
  return true;
}

bool SetReport(const std::string&, const std::string& value, ParseState& state,
               std::string* error) {
  // Refusing an empty name lets CheckCombination take a non-empty reportPath as the sign that
  // --report was given.
  if (value.empty()) {
    *error = "--report needs a file name";
    return false;
  }
  state.parsed.reportPath = value;
  return true;
}

bool SetWorkbook(const std::string&, const std::string& value, ParseState& state,
                 std::string* error) {
  if (value.empty()) {
    *error = "--workbook needs a file name";
    return false;
  }
  // Asked while parsing, so a build without workbook support says so before the run has done any
  // work.
  if (!WorkbookSupported()) {
    *error = "--workbook: this build cannot write workbooks";
    return false;
  }
  state.parsed.outputs.workbookPath = value;
  return true;
}

bool SetDate(const std::string& name, const std::string& value, ParseState& state,
             std::string* error) {
  // Anything but "--start" is taken as the end date, so a further option given this setter in the
  // table would overwrite the end. The name arrives without its "=value" part, which makes the
  // comparison hold for both spellings.
  const bool start = name == "--start";
  SYSTEMTIME* target = start ? &state.parsed.start : &state.parsed.end;
  // ParseDate writes straight into the state, and the year check below then reads it from there.
  if (!ParseDate(value, target)) {
    *error = "invalid date for " + name + ": " + value + " (expected an existing YYYY-MM-DD)";
    return false;
  }
  // Earlier years would silently become another day, later ones have no
  // day file name.
  if (target->wYear < xDateTime::kFirstYear || target->wYear > xDateTime::kLastYear) {
    *error = "date out of range for " + name + ": " + value + " (dates from " +
             std::to_string(xDateTime::kFirstYear) + "-01-01 to " +
             std::to_string(xDateTime::kLastYear) + "-12-31)";
    return false;
  }
  (start ? state.haveStart : state.haveEnd) = true;
  return true;
}

bool SetThreads(const std::string&, const std::string& value, ParseState& state,
                std::string* error) {
  if (ParseInt(value, 1, 64, &state.parsed.threads)) return true;
  *error = "invalid thread count: " + value + " (expected 1 to 64)";
  return false;
}

bool SetGapMinutes(const std::string&, const std::string& value, ParseState& state,
                   std::string* error) {
  if (ParseInt(value, 1, 1000000, &state.parsed.gapMinutes)) return true;
  *error = "invalid --gap-minutes: " + value + " (expected whole minutes, 1 to 1000000)";
  return false;
}

bool SetMaxSpeed(const std::string&, const std::string& value, ParseState& state,
                 std::string* error) {
  if (ParseNumber(value, 0.001, 1e6, &state.parsed.maxSpeedKmh)) return true;
  *error = "invalid --max-speed-kmh: " + value + " (expected a number above 0)";
  return false;
}

// A number of the analysis' thresholds: low to high, and given at all.
template <double MotionLimits::*Field, int Low, int High>
bool SetMotionNumber(const std::string& name, const std::string& value, ParseState& state,
                     std::string* error) {
  // ParseNumber accepts the low bound itself, so with a Low of 0 the extra test is what refuses a
  // zero. The bounds are int because floating-point template arguments are not available in every
  // C++ standard.
  double number = 0;
  if (ParseNumber(value, Low, High, &number) && number > 0) {
    state.parsed.motion.limits.*Field = number;
    return true;
  }
  *error = "invalid " + name + ": " + value + " (expected a number above 0, at most " +
           std::to_string(High) + ")";
  return false;
}

// Stores seconds whatever unit the option uses: Scale is 1 for --speed-min-seconds and 60 for
// --stop-minutes, so "--stop-minutes 5" is stored as 300. Low and High apply to the number as
// typed, before scaling.
template <std::int64_t MotionLimits::*Field, int Scale, int Low, int High>
bool SetMotionSeconds(const std::string& name, const std::string& value, ParseState& state,
                      std::string* error) {
  int number = 0;
  if (ParseInt(value, Low, High, &number)) {
    state.parsed.motion.limits.*Field = static_cast<std::int64_t>(number) * Scale;
    // Field is fixed for each instantiation, so exactly one of these two notes applies to each of
    // the options now in the table. A new option using this template gets no note, and so no check
    // in CheckCombination, unless a line is added here.
    if (Field == &MotionLimits::speedMinSeconds) state.speedMinGiven = true;
    if (Field == &MotionLimits::stopSeconds) state.stopGiven = name;
    return true;
  }
  *error = "invalid " + name + ": " + value + " (expected a whole number, " + std::to_string(Low) +
           " to " + std::to_string(High) + ")";
  return false;
}

bool SetPlaces(const std::string&, const std::string& value, ParseState& state,
               std::string* error) {
  if (value.empty()) {
    *error = "--places needs a file name";
    return false;
  }
  state.parsed.placesFile = value;
  return true;
}

bool SetPlaceMargin(const std::string& name, const std::string& value, ParseState& state,
                    std::string* error) {
  // Zero is allowed here, unlike for the stop radius: it puts the margin on the boundary itself.
  if (ParseNumber(value, 0, 100000, &state.parsed.visits.marginM)) {
    state.visitGiven = name;
    return true;
  }
  *error = "invalid " + name + ": " + value + " (expected metres, 0 to 100000)";
  return false;
}

// Serves both visit options, whose minutes become seconds: 2 is stored as 120. The upper bound of
// 10080 minutes is one week, and 0 is a valid choice.
template <std::int64_t VisitSettings::*Field>
bool SetVisitMinutes(const std::string& name, const std::string& value, ParseState& state,
                     std::string* error) {
  int minutes = 0;
  if (ParseInt(value, 0, 10080, &minutes)) {
    state.parsed.visits.*Field = static_cast<std::int64_t>(minutes) * 60;
    state.visitGiven = name;
    return true;
  }
  *error = "invalid " + name + ": " + value + " (expected whole minutes, 0 to 10080)";
  return false;
}

// Wraps SetMotionNumber because that template leaves no note that the option was given, and a stop
// radius without an output that uses stops has to be refused later.
bool SetStopRadius(const std::string& name, const std::string& value, ParseState& state,
                   std::string* error) {
  if (!SetMotionNumber<&MotionLimits::stopRadiusM, 0, 100000>(name, value, state, error)) {
    return false;
  }
  state.stopGiven = name;
  return true;
}

// A comma-separated list; csv is always written, so naming it adds nothing,
// and a map format named twice counts once.
bool SetFormats(const std::string&, const std::string& value, ParseState& state,
                std::string* error) {
  std::vector<MapFormat>& formats = state.parsed.outputs.mapFormats;
  // A second --format replaces the first rather than adding to it.
  formats.clear();
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = value.find(',', begin);
    // Without a further comma, comma is npos and the count becomes huge; substr cuts it at the end
    // of the string. For "gpx,kml" the first pass takes 3 characters from 0, and the second takes
    // the rest from 4.
    const std::string item = value.substr(begin, comma - begin);
    MapFormat format;
    if (item == "csv") {
    } else if (ParseMapFormat(item, format)) {
      if (std::find(formats.begin(), formats.end(), format) == formats.end()) {
        formats.push_back(format);
      }
    } else {
      *error = "unknown format in --format: \"" + item + "\" (expected csv, gpx, geojson, kml)";
      return false;
    }
    // Tested after the item is handled, so the last one is not lost. It also means that an empty
    // value is looked at as one empty item, not as an empty list.
    if (comma == std::string::npos) return true;
    begin = comma + 1;
  }
}

bool SetTimeZone(const std::string&, const std::string& value, ParseState& state,
                 std::string* error) {
  // Emptiness is the one thing checked here; the name is stored as given, so a zone that does not
  // exist passes the parse.
  if (value.empty()) {
    *error = "--time-zone needs a zone name";
    return false;
  }
  state.parsed.outputs.timeZone = value;
  return true;
}

bool SetPrecision(const std::string&, const std::string& value, ParseState& state,
                  std::string* error) {
  if (value == "compact") {
    state.parsed.outputs.fullPrecision = false;
  } else if (value == "full") {
    state.parsed.outputs.fullPrecision = true;
  } else {
    *error = "invalid --precision: " + value + " (expected compact or full)";
    return false;
  }
  return true;
}

// The fuel analysis' thresholds: a number of units above 0.
template <std::optional<double> FuelLimits::*Field>
bool SetFuelUnits(const std::string& name, const std::string& value, ParseState& state,
                  std::string* error) {
  // The fields are optional and stay empty unless the option is given, which keeps "not given"
  // distinct from any number. That matters because the usage text describes defaults that depend
  // on the device.
  double number = 0;
  if (ParseNumber(value, 0, 1e6, &number) && number > 0) {
    state.parsed.fuel.*Field = number;
    state.fuelGiven = name;
    if (Field == &FuelLimits::drainRate) state.drainRateGiven = true;
    return true;
  }
  *error = "invalid " + name + ": " + value + " (expected a number above 0)";
  return false;
}

// Not a SetFlag, because the field lies in parsed.fuel and the use has to be noted: --drain-moving
// without --fuel is refused just as the thresholds are.
bool SetDrainMoving(const std::string& name, const std::string&, ParseState& state, std::string*) {
  state.parsed.fuel.drainMoving = true;
  state.fuelGiven = name;
  return true;
}

bool SetFuelSettle(const std::string& name, const std::string& value, ParseState& state,
                   std::string* error) {
  int minutes = 0;
  // At least one minute and at most a day (1440), stored in seconds: 3 becomes 180.
  if (ParseInt(value, 1, 1440, &minutes)) {
    state.parsed.fuel.settleSeconds = std::int64_t{minutes} * 60;
    state.fuelGiven = name;
    return true;
  }
  *error = "invalid " + name + ": " + value + " (expected whole minutes, 1 to 1440)";
  return false;
}

// The last column marks the options that --list-devices refuses by name. --export-path, --report
// and the device options lack it because CheckCombination refuses those with a message of its own;
// --excel lacks it because it applies to the list too. A new option needs a row here and its lines
// in CliUsage.
const OptionRow kOptionRows[] = {
    {"--help", "-h", false, SetFlag<&CliOptions::help>},
    {"--version", nullptr, false, SetFlag<&CliOptions::version>},
    {"--quiet", "-q", false, SetFlag<&CliOptions::quiet>},
    {"--all-devices", nullptr, false, SetFlag<&CliOptions::allDevices>},
    {"--list-devices", nullptr, false, SetFlag<&CliOptions::listDevices>},
    {"--combined", nullptr, false, SetOutputFlag<&OutputChoices::combined>, true},
    {"--excel", nullptr, false, SetOutputFlag<&OutputChoices::excel>},
    {"--db-path", nullptr, true, SetFolder<&CliOptions::dbPath, &ParseState::haveDb>},
    {"--export-path", nullptr, true, SetFolder<&CliOptions::exportPath, &ParseState::haveExport>},
    {"--log-dir", nullptr, true, SetFolder<&CliOptions::logDir>},
    {"--devidno", nullptr, true, AddDevice},
    {"--devices-file", nullptr, true, SetDevicesFile},
    {"--report", nullptr, true, SetReport},
    {"--start", nullptr, true, SetDate},
    {"--end", nullptr, true, SetDate},
    {"--threads", nullptr, true, SetThreads},
    {"--gap-minutes", nullptr, true, SetGapMinutes},
    {"--max-speed-kmh", nullptr, true, SetMaxSpeed},
    {"--format", nullptr, true, SetFormats, true},
    {"--time-zone", nullptr, true, SetTimeZone, true},
    {"--precision", nullptr, true, SetPrecision, true},
    {"--trips", nullptr, false, SetOutputFlag<&OutputChoices::trips>, true},
    {"--workbook", nullptr, true, SetWorkbook, true},
    {"--workbook-tracks", nullptr, false, SetOutputFlag<&OutputChoices::workbookTracks>, true},
    {"--daily", nullptr, false, SetOutputFlag<&OutputChoices::daily>, true},
    {"--speed-limit", nullptr, true, SetMotionNumber<&MotionLimits::speedLimitKmh, 0, 100000>,
     true},
    {"--speed-min-seconds", nullptr, true,
     SetMotionSeconds<&MotionLimits::speedMinSeconds, 1, 0, 86400>, true},
    {"--stop-radius-m", nullptr, true, SetStopRadius, true},
    {"--stop-minutes", nullptr, true, SetMotionSeconds<&MotionLimits::stopSeconds, 60, 1, 10080>,
     true},
    {"--fuel", nullptr, false, SetOutputFlag<&OutputChoices::fuel>, true},
    {"--refuel-min", nullptr, true, SetFuelUnits<&FuelLimits::refuelMin>, true},
    {"--drain-min", nullptr, true, SetFuelUnits<&FuelLimits::drainMin>, true},
    {"--drain-moving", nullptr, false, SetDrainMoving, true},
    {"--drain-rate", nullptr, true, SetFuelUnits<&FuelLimits::drainRate>, true},
    {"--fuel-settle-minutes", nullptr, true, SetFuelSettle, true},
    {"--places", nullptr, true, SetPlaces, true},
    {"--place-margin-m", nullptr, true, SetPlaceMargin, true},
    {"--visit-gap-minutes", nullptr, true, SetVisitMinutes<&VisitSettings::joinSeconds>, true},
    {"--visit-minutes", nullptr, true, SetVisitMinutes<&VisitSettings::minSeconds>, true},
};

// The row an argument names exactly, long or short; null when none does.
const OptionRow* FindOption(const std::string& arg) {
  // The whole argument has to match, so abbreviations such as "--db" find nothing. The names
  // differ from one another, so the order of the rows does not affect the result.
  for (const OptionRow& row : kOptionRows) {
    if (arg == row.name || (row.shortName != nullptr && arg == row.shortName)) return &row;
  }
  return nullptr;
}

// Applies the option that starts at args[*i], moving *i past a value taken
// from the next argument. A flag never takes "=value": "--quiet=1" is an
// unknown option.
bool ApplyOption(const std::vector<std::string>& args, std::size_t* i, ParseState& state,
                 std::string* error) {
  const std::string& arg = args[*i];
  const OptionRow* row = FindOption(arg);
  if (row != nullptr && row->exportOnly && state.exportOnly.empty()) state.exportOnly = row->name;
  // A flag is finished here, without looking at the next argument. The setter gets the name as
  // typed, which may be the short form.
  if (row != nullptr && !row->takesValue) return row->set(arg, std::string(), state, error);
  std::string name = arg, value;
  const std::size_t eq = arg.find('=');
  // An argument is split when it matched no row as a whole, begins with two dashes and contains
  // "=". A short form such as "-q=1" is therefore not split and ends as an unknown option.
  const bool inlineValue = row == nullptr && arg.rfind("--", 0) == 0 && eq != std::string::npos;
  if (inlineValue) {
    // The cut is at the first "=", so a value may contain more of them: "--report=a=b.json" gives
    // the file name "a=b.json".
    name = arg.substr(0, eq);
    value = arg.substr(eq + 1);
    row = FindOption(name);
    // The same note as above, needed again because in this form the first lookup found no row.
    if (row != nullptr && row->exportOnly && state.exportOnly.empty()) state.exportOnly = row->name;
  }
  // Catches both a name without a row and a flag written with "=value". The message shows the
  // argument in full, as it was typed.
  if (row == nullptr || !row->takesValue) {
    *error = "unknown option: " + arg;
    return false;
  }
  if (!inlineValue) {
    if (*i + 1 >= args.size()) {
      *error = "option " + name + " needs a value";
      return false;
    }
    // The next argument is taken as it stands, even when it begins with dashes: "--report --quiet"
    // names a file "--quiet". Moving *i here keeps the loop in ParseCliOptions from reading the
    // value as an option.
    value = args[++*i];
  }
  return row->set(name, value, state, error);
}

// Options that must be there, and those that do not go together; --help
// and --version need none of them.
bool CheckCombination(const ParseState& state, std::string* error) {
  const CliOptions& parsed = state.parsed;
  // This skips the checks below but not the setters, which have already run: "--help" beside an
  // unknown option still fails.
  if (parsed.help || parsed.version) return true;
  const bool named = !parsed.devices.empty() || !parsed.devicesFile.empty();
  // Picks the first gap in a fixed order, so one missing option is reported at a time.
  // --list-devices needs neither an export folder nor a device, but still needs the database
  // folder and both dates.
  const char* missing = !state.haveDb                                         ? "--db-path"
                        : !state.haveExport && !parsed.listDevices            ? "--export-path"
                        : !named && !parsed.allDevices && !parsed.listDevices ? "--devidno"
                        : !state.haveStart                                    ? "--start"
                        : !state.haveEnd                                      ? "--end"
                                                                              : nullptr;
  if (missing != nullptr) {
    *error = std::string("missing option ") + missing;
    return false;
  }
  // Comes after the test for missing options, because a date that was not given is all zeros and
  // not worth comparing. Equal dates pass and mean a single day.
  if (xDateTime(parsed.end) < xDateTime(parsed.start)) {
    *error = "--start " + DateText(parsed.start) + " is after --end " + DateText(parsed.end);
    return false;
  }
  if (parsed.allDevices && named) {
    *error = "--all-devices exports every device: leave out --devidno and --devices-file";
    return false;
  }
  // mapFormats is also empty when --format names csv alone, so that case is refused as well.
  if (parsed.outputs.combined && parsed.outputs.mapFormats.empty()) {
    *error = "--combined needs a map format in --format (gpx, geojson, kml)";
    return false;
  }
  // A threshold that changes no file is a mistake in the command.
  if (state.speedMinGiven && parsed.motion.limits.speedLimitKmh <= 0) {
    *error = "--speed-min-seconds needs --speed-limit";
    return false;
  }
  // --list-devices is let through here on purpose: the stop options are marked exportOnly, so the
  // last check refuses them with the fitting reason instead of advising --trips, which would be
  // refused in turn. The fuel and visit checks below do the same.
  if (!state.stopGiven.empty() && !parsed.outputs.trips && !parsed.outputs.daily &&
      parsed.outputs.workbookPath.empty() && !parsed.listDevices) {
    *error = state.stopGiven + " needs --trips, --daily or --workbook";
    return false;
  }
  if (!state.fuelGiven.empty() && !parsed.outputs.fuel && !parsed.listDevices) {
    *error = state.fuelGiven + " needs --fuel";
    return false;
  }
  if (state.drainRateGiven && !parsed.fuel.drainMoving) {
    *error = "--drain-rate needs --drain-moving";
    return false;
  }
  if (parsed.outputs.workbookTracks && parsed.outputs.workbookPath.empty()) {
    *error = "--workbook-tracks needs --workbook";
    return false;
  }
  if (!state.visitGiven.empty() && parsed.placesFile.empty() && !parsed.listDevices) {
    *error = state.visitGiven + " needs --places";
    return false;
  }
  if (parsed.listDevices &&
      (state.haveExport || named || parsed.allDevices || !parsed.reportPath.empty())) {
    *error =
        "--list-devices exports nothing: leave out --export-path, the device options and "
        "--report";
    return false;
  }
  // Must stay behind the checks that let --list-devices pass, since it is what finally refuses
  // those options.
  if (parsed.listDevices && !state.exportOnly.empty()) {
    *error = "--list-devices writes no track file: leave out " + state.exportOnly +
             " (--excel is taken)";
    return false;
  }
  return true;
}

}  // namespace

// args must hold the arguments without the program's name, because reading starts at index 0 and a
// program name would be reported as an unknown option. *options is assigned after all checks have
// passed, so on failure the caller's copy is unchanged.
bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* options,
                     std::string* error) {
  ParseState state;
  // ApplyOption may advance i as well, by one for a value in its own argument, so a pass covers
  // one or two arguments.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!ApplyOption(args, &i, state, error)) return false;
  }
  if (!CheckCombination(state, error)) return false;
  *options = state.parsed;
  return true;
}
