#include "cli/cli_options.h"

#include <cstdlib>

#include "xlib/xcalendar.h"
#include "xlib/xdatetime.h"

bool ParseDate(const std::string& text, SYSTEMTIME* out) {
  CivilDate date;
  if (!ParseIsoDate(text, &date)) return false;
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(date.year);
  st.wMonth = static_cast<std::uint16_t>(date.month);
  st.wDay = static_cast<std::uint16_t>(date.day);
  *out = st;
  return true;
}

std::string WithTrailingSeparator(std::string folder) {
  if (folder.empty() || folder.back() != xplat::kPathSep) folder += xplat::kPathSep;
  return folder;
}

std::string CliUsage() {
  return "usage: tarnwick-cli --db-path DIR --export-path DIR --devidno ID "
         "--start YYYY-MM-DD --end YYYY-MM-DD [--log-dir DIR] [--threads N] [--quiet]\n"
         "       tarnwick-cli --help | --version\n"
         "Exports the GPS track of one device from the per-day databases in DIR\n"
         "(files YYYY-MM-DD.dat) into gps_<ID>.csv in the export folder.\n"
         "  --threads N  threads reading days ahead of the writer (default: one per\n"
         "               core); 1 reads and writes on one thread\n"
         "  --log-dir D  write the diagnostics log into folder D\n"
         "  --quiet      print only failures and the last line\n"
         "Exit status: 0 exported, 1 the database folder could not be used, the\n"
         "track file could not be written, a day failed with a database error or\n"
         "standard output was closed, 2 usage error. SIGINT and SIGTERM stop the\n"
         "run; an earlier track file is only ever replaced by a complete one.\n";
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
  std::string absolute;
  if (!xplat::MakeAbsolutePath(value, &absolute)) {
    *error = "cannot tell the current folder for " + name + " " + value;
    return false;
  }
  *folder = WithTrailingSeparator(absolute);
  return true;
}

std::string DateText(const SYSTEMTIME& date) { return xDateTime(date).ToString().substr(0, 10); }

}  // namespace

bool ParseCliOptions(const std::vector<std::string>& args, CliOptions* options,
                     std::string* error) {
  CliOptions parsed;
  bool haveDb = false, haveExport = false, haveDev = false, haveStart = false, haveEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    if (arg == "--version") {
      parsed.version = true;
      continue;
    }
    if (arg == "--quiet" || arg == "-q") {
      parsed.quiet = true;
      continue;
    }
    // Options that take a value, as "--name value" or "--name=value".
    std::string name = arg, value;
    bool inlineValue = false;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    static const char* const kValued[] = {"--db-path", "--export-path", "--devidno", "--start",
                                          "--end",     "--log-dir",     "--threads"};
    bool known = false;
    for (const char* k : kValued) known = known || name == k;
    if (!known) {
      *error = "unknown option: " + arg;
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    if (name == "--db-path") {
      if (!FolderOption(name, value, &parsed.dbPath, error)) return false;
      haveDb = true;
    } else if (name == "--export-path") {
      if (!FolderOption(name, value, &parsed.exportPath, error)) return false;
      haveExport = true;
    } else if (name == "--devidno") {
      parsed.devIdno = value;
      haveDev = true;
    } else if (name == "--start" || name == "--end") {
      SYSTEMTIME* target = name == "--start" ? &parsed.start : &parsed.end;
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
      (name == "--start" ? haveStart : haveEnd) = true;
    } else if (name == "--threads") {
      char* endp = nullptr;
      const long n = std::strtol(value.c_str(), &endp, 10);
      if (value.empty() || *endp != '\0' || n < 1 || n > 64) {
        *error = "invalid thread count: " + value + " (expected 1 to 64)";
        return false;
      }
      parsed.threads = static_cast<int>(n);
    } else if (name == "--log-dir") {
      if (!FolderOption(name, value, &parsed.logDir, error)) return false;
    }
  }
  if (!parsed.help && !parsed.version) {
    const char* missing = !haveDb       ? "--db-path"
                          : !haveExport ? "--export-path"
                          : !haveDev    ? "--devidno"
                          : !haveStart  ? "--start"
                          : !haveEnd    ? "--end"
                                        : nullptr;
    if (missing != nullptr) {
      *error = std::string("missing option ") + missing;
      return false;
    }
    if (xDateTime(parsed.end) < xDateTime(parsed.start)) {
      *error = "--start " + DateText(parsed.start) + " is after --end " + DateText(parsed.end);
      return false;
    }
  }
  *options = parsed;
  return true;
}
