// tarnwick-genstore: writes a sample store of per-day track databases.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/storegen.h"
#include "xlib/platform.h"

namespace {

// Turns the command line into one StoreOptions, has it checked as a whole, and passes it to
// GenerateStore, which does the writing. Arguments are read left to right over the default
// options, so the last of a repeated option wins and the first bad argument ends the run. Syntax
// is judged here and ranges in ValidateStoreOptions; both kinds of mistake leave through
// UsageError with status 2, a failed generation with 1.
constexpr const char* kUsage =
    "usage: tarnwick-genstore --out DIR [--start YYYY-MM-DD] [--days N] [--devices N]\n"
    "                         [--interval SECONDS] [--index] [--index-time]\n"
    "                         [--journal wal|rollback] [--seed N] [--skip-days 1,3]\n"
    "                         [--late PERCENT] [--resend PERCENT] [--fuel]\n"
    "\n"
    "Writes one database YYYY-MM-DD.dat per day into DIR (created if missing), each with\n"
    "a drivingroute table holding a fix every SECONDS for devices A1, A2, ...\n"
    "\n"
    "  --out DIR            folder of the store\n"
    "  --start YYYY-MM-DD   first day (default 2020-02-01)\n"
    "  --days N             number of days (default 3)\n"
    "  --devices N          number of devices (default 3)\n"
    "  --interval SECONDS   time between fixes (default 30)\n"
    "  --index              index each table on (devIDNO, gpstime)\n"
    "  --index-time         index each table on gpstime alone\n"
    "  --journal MODE       wal or rollback (default rollback)\n"
    "  --seed N             seed of the routes (default 1)\n"
    "  --skip-days LIST     0-based day offsets to leave out, comma-separated\n"
    "  --late PERCENT       share of fixes written after the rest of their day\n"
    "  --resend PERCENT     share of fixes written in place and again at the end\n"
    "  --fuel               realistic fuel levels (noise, slosh, power cuts, refuels,\n"
    "                       drains, devices without a sensor) and their ground truth\n"
    "                       in DIR/fuel_truth.csv\n"
    "  --help               this text\n"
    "  --version            the version\n"
    "\n"
    "Exit status: 0 the store was written, 1 it could not be written, 2 usage error.\n";

// Accepts text only if the whole of it is a number: from_chars skips no leading spaces, takes no
// plus sign and reports overflow in ec. "30s" stops at the s, so ptr differs from end and the
// result is false, yet *value already holds 30; callers must drop it on failure.
template <typename T>
bool ParseNumber(std::string_view text, T* value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && ptr == end && !text.empty();
}

// The options are touched only once the date has parsed, so a bad text leaves the start date as it
// was.
bool ParseDate(std::string_view text, StoreOptions* options) {
  CivilDate date;
  if (!ParseIsoDate(text, &date)) return false;
  options->year = date.year;
  options->month = date.month;
  options->day = date.day;
  return true;
}

// Splits at commas: "1,3" yields 1, then remove_prefix(2) leaves "3", which has no comma and ends
// the loop. "1," and "1,,3" fail because ParseNumber refuses an empty piece.
bool ParseList(std::string_view text, std::vector<int>* values) {
  values->clear();
  while (true) {
    const std::size_t comma = text.find(',');
    int value = 0;
    // Without a comma the count is npos, and substr then takes all the rest.
    if (!ParseNumber(text.substr(0, comma), &value)) return false;
    values->push_back(value);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "tarnwick-genstore: %s (try --help)\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // On Windows argv has only what the ANSI code page holds; a folder named
  // in any other script needs the wide command line.
  const std::vector<std::string> args = xplat::ProgramArguments(argc, argv);
  StoreOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts("tarnwick-genstore 1.0.0.1");
      return 0;
    }
    if (arg == "--index") {
      options.index = true;
      continue;
    }
    if (arg == "--fuel") {
      options.fuel = true;
      continue;
    }
    if (arg == "--index-time") {
      options.timeIndex = true;
      continue;
    }
    // This list and the chain below must agree: the chain's last branch takes whatever is left, so
    // an option added only here would be parsed as a list of days to skip.
    const bool takesValue = arg == "--out" || arg == "--start" || arg == "--days" ||
                            arg == "--devices" || arg == "--interval" || arg == "--journal" ||
                            arg == "--seed" || arg == "--skip-days" || arg == "--late" ||
                            arg == "--resend";
    if (!takesValue) return UsageError("unknown argument " + std::string(arg));
    if (i + 1 >= args.size()) return UsageError(std::string(arg) + " needs a value");
    // The next argument is taken as it stands, even if it looks like an option: "--out --index"
    // names a folder "--index".
    const std::string_view value = args[++i];
    bool ok = true;
    if (arg == "--out") {
      options.folder = value;
      ok = !value.empty();
    } else if (arg == "--start") {
      ok = ParseDate(value, &options);
    } else if (arg == "--days") {
      ok = ParseNumber(value, &options.days);
    } else if (arg == "--devices") {
      ok = ParseNumber(value, &options.devices);
    } else if (arg == "--interval") {
      ok = ParseNumber(value, &options.intervalSeconds);
    } else if (arg == "--journal") {
      ok = value == "wal" || value == "rollback";
      options.wal = value == "wal";
    } else if (arg == "--seed") {
      ok = ParseNumber(value, &options.seed);
    } else if (arg == "--late") {
      ok = ParseNumber(value, &options.latePercent);
    } else if (arg == "--resend") {
      ok = ParseNumber(value, &options.resendPercent);
    } else {
      ok = ParseList(value, &options.skipDays);
    }
    if (!ok) return UsageError("bad value for " + std::string(arg) + ": " + std::string(value));
  }
  if (options.folder.empty()) return UsageError("--out DIR is required");
  std::string error;
  // Waits for the whole command line because limits depend on each other: "--skip-days 4 --days 5"
  // is valid, though 4 is out of range for the default 3 days.
  if (!ValidateStoreOptions(options, &error)) return UsageError(error);

  StoreStats stats;
  // Days finished before a failure stay in the folder.
  if (!GenerateStore(options, &error, &stats)) {
    std::fprintf(stderr, "tarnwick-genstore: %s\n", error.c_str());
    return 1;
  }
  // Skipped days and the fuel truth file are not counted as files; a resent fix counts as two
  // rows.
  std::printf("wrote %d files, %lld rows to %s\n", stats.files, static_cast<long long>(stats.rows),
              options.folder.c_str());
  return 0;
}
