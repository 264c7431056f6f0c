#include "zones/posixzone.h"

#include "xlib/xcalendar.h"

// Only the header-only parts of the date library: a POSIX rule needs no
// zone database. The rule header defines a function outside any template or
// inline, so this must stay the one file that includes it.
#include <date/date.h>
// One inline function of the POSIX-rule header names hh_mm_ss unqualified
// inside "using namespace date; using namespace std::chrono;", which C++20's
// std::chrono::hh_mm_ss makes ambiguous; it means the date library's.
// An alias of a name of its own, written in both places, resolves the same.
namespace date {
template <class Duration>
using posix_rule_hh_mm_ss = hh_mm_ss<Duration>;
}
#define hh_mm_ss posix_rule_hh_mm_ss
#include <date/ptz.h>
#undef hh_mm_ss

#include <chrono>
#include <cstdlib>
#include <exception>

namespace {

constexpr std::int64_t kDaySeconds = 24 * 3600;

// The parser's own reason: the line after its first in the exception text
// (the rest repeats the input with terminal colour codes).
std::string ParserReason(const std::exception& e) {
  const std::string_view what = e.what();
  const std::size_t start = what.find('\n');
  if (start == std::string_view::npos) return std::string(what);
  std::string_view line = what.substr(start + 1);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == ':') line.remove_suffix(1);
  return std::string(line);
}

// Unsigned decimal at text[i...]; advances i. -1 when there is no digit.
int Number(std::string_view text, std::size_t& i) {
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return -1;
  int value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 100000) {
    value = value * 10 + (text[i++] - '0');
  }
  return value;
}

// The parser takes any digit where a field has a range (a month 13, a week
// 0, a day of year 400) and then computes dates from nonsense; the ranges
// are checked here, on text the parser has already accepted.
bool ChangeDatesInRange(std::string_view text, std::string& reason) {
  std::size_t comma = text.find(',');
  while (comma != std::string_view::npos) {
    std::size_t i = comma + 1;
    bool ok = true;
    if (i < text.size() && text[i] == 'M') {
      ++i;
      const int month = Number(text, i);
      ++i;
      const int week = Number(text, i);
      ++i;
      const int day = Number(text, i);
      ok = month >= 1 && month <= 12 && week >= 1 && week <= 5 && day >= 0 && day <= 6;
    } else if (i < text.size() && text[i] == 'J') {
      ++i;
      const int n = Number(text, i);
      ok = n >= 1 && n <= 365;
    } else {
      const int n = Number(text, i);
      ok = n >= 0 && n <= 365;
    }
    if (!ok) {
      const std::size_t end = text.find_first_of(",/", comma + 1);
      reason = "no such day: " + std::string(text.substr(comma + 1, end - comma - 1));
      return false;
    }
    comma = text.find(',', comma + 1);
  }
  return true;
}

}  // namespace

PosixRuleZone::PosixRuleZone(std::unique_ptr<const Posix::time_zone> zone)
    : zone_(std::move(zone)) {}

PosixRuleZone::~PosixRuleZone() = default;

std::shared_ptr<const PosixRuleZone> PosixRuleZone::Parse(std::string_view text,
                                                          std::string& error) {
  // The parser classifies bytes with <cctype>, which a negative char would
  // make undefined; a rule is printable ASCII anyway.
  for (const char c : text) {
    if (c < '!' || c > '~') {
      error = "a POSIX rule has no spaces or characters beyond ASCII";
      return nullptr;
    }
  }
  std::unique_ptr<Posix::time_zone> zone;
  try {
    zone = std::make_unique<Posix::time_zone>(text);
  } catch (const std::exception& e) {
    error = ParserReason(e);
    return nullptr;
  }
  if (!ChangeDatesInRange(text, error)) return nullptr;
  // With a daylight-saving name the parser needs the days of the change;
  // without them it would quietly keep standard time all year.
  const bool hasDaylightName = [&] {
    std::size_t i = text[0] == '<' ? text.find('>') + 1
                                   : text.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "abcdefghijklmnopqrstuvwxyz");
    i = text.find_first_not_of("+-0123456789:", i);
    return i != std::string_view::npos;
  }();
  if (hasDaylightName && text.find(',') == std::string_view::npos) {
    error =
        "daylight-saving time needs the days it begins and ends (as in "
        "\"EST5EDT,M3.2.0,M11.1.0\")";
    return nullptr;
  }
  // Offsets beyond a day (the parser reads any two-digit hour) are typing
  // errors, not zones.
  for (const int month : {1, 7}) {
    const auto info = zone->get_info(date::sys_days{date::year{2020} / month / 1});
    if (std::abs(info.offset.count()) > kDaySeconds) {
      error = "an offset from UTC beyond 24 hours";
      return nullptr;
    }
  }
  return std::shared_ptr<const PosixRuleZone>(new PosixRuleZone(std::move(zone)));
}

LocalOffset PosixRuleZone::Resolve(std::int64_t localSeconds) const {
  const date::local_info info =
      zone_->get_info(date::local_seconds{std::chrono::seconds{localSeconds}});
  return LocalOffsetOf(info);
}

namespace {

// "<+0530>": a zone name that says its offset, as tzdata writes zones
// without a common abbreviation; minutesWest as Windows counts a bias.
std::string OffsetName(int minutesWest) {
  const int east = -minutesWest;
  const int a = std::abs(east);
  std::string name = east < 0 ? "<-" : "<+";
  AppendZeroPadded(name, a / 60, 2);
  if (a % 60 != 0) AppendZeroPadded(name, a % 60, 2);
  return name + ">";
}

// ":mm" or ":ss" of a POSIX time. Appended piece by piece: GCC 12 warns
// falsely (-Wrestrict) about chains of string sums at -O3.
void AppendTwoDigits(std::string& text, int value) {
  text += value < 10 ? ":0" : ":";
  text += std::to_string(value);
}

// POSIX counts offsets west of UTC, as a Windows bias does: "-1", "5",
// "-5:30".
std::string PosixOffset(int minutesWest) {
  const int a = std::abs(minutesWest);
  std::string text = minutesWest < 0 ? "-" : "";
  text += std::to_string(a / 60);
  if (a % 60 != 0) AppendTwoDigits(text, a % 60);
  return text;
}

bool IsYearlyRule(const SYSTEMTIME& t) {
  return t.wYear == 0 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 && t.wDay <= 5 &&
         t.wDayOfWeek <= 6 && t.wHour <= 23 && t.wMinute <= 59 && t.wSecond <= 59;
}

// "M3.5.0" (last Sunday of March) and the local time of the change when it
// is not 02:00, the POSIX default. Windows writes "end of the day" as
// 23:59:59.999: that is the next midnight, /24.
std::string ChangeRule(const SYSTEMTIME& t) {
  std::string text = "M";
  for (const int field : {int{t.wMonth}, int{t.wDay}, int{t.wDayOfWeek}}) {
    if (text.size() > 1) text += '.';
    text += std::to_string(field);
  }
  int seconds = t.wHour * 3600 + t.wMinute * 60 + t.wSecond + (t.wMilliseconds >= 500 ? 1 : 0);
  if (seconds != 2 * 3600) {
    text += '/';
    text += std::to_string(seconds / 3600);
    seconds %= 3600;
    if (seconds != 0) {
      AppendTwoDigits(text, seconds / 60);
      if (seconds % 60 != 0) AppendTwoDigits(text, seconds % 60);
    }
  }
  return text;
}

}  // namespace

std::string WindowsZoneRule(const xplat::SystemTimeZone& zone) {
  const int standard = zone.bias + zone.standardBias;
  const int daylight = zone.bias + zone.daylightBias;
  std::string rule = OffsetName(standard) + PosixOffset(standard);
  // A change date with a year (wYear != 0) holds for that one year only,
  // which no yearly POSIX rule can say; such zones (rare, for a year of
  // special changes) get their standard offset alone, as do zones whose
  // dates are not a valid day-of-week-in-month.
  const bool hasDaylight = !zone.daylightDisabled && zone.daylightDate.wMonth != 0 &&
                           daylight != standard && IsYearlyRule(zone.daylightDate) &&
                           IsYearlyRule(zone.standardDate);
  if (!hasDaylight) return rule;
  rule += OffsetName(daylight);
  if (daylight != standard - 60) rule += PosixOffset(daylight);  // POSIX assumes one hour ahead
  return rule + "," + ChangeRule(zone.daylightDate) + "," + ChangeRule(zone.standardDate);
}
