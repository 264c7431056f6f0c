#include "zones/posixzone.h"

#include <cstdlib>
#include <limits>

#include "xlib/xcalendar.h"

// Read and applied here, not by the date library: its reader takes change
// times from 0 to 99 hours only, while zone files close with rules such as
// America/Nuuk's "M3.5.0/-1", and without that rule a zone has no
// daylight-saving time after the last year its file lists.

namespace {

constexpr std::int64_t kDaySeconds = 24 * 3600;
constexpr std::int64_t kHourSeconds = 3600;
constexpr int kMaxChangeHours = 167;
constexpr int kFirstTabledYear = 1900;
constexpr int kLastTabledYear = 2199;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// What is left of the rule from i, for a reason that points at it. Built
// piece by piece: GCC 12 warns falsely (-Wrestrict) about chains of string
// sums at -O3.
std::string Rest(std::string_view text, std::size_t i) {
  if (i >= text.size()) return "the end";
  std::string rest = "\"";
  rest += text.substr(i);
  rest += '"';
  return rest;
}

// Up to maxDigits decimal digits at text[i...]; advances i. False when
// there is no digit.
bool Unsigned(std::string_view text, std::size_t& i, int maxDigits, int& value) {
  if (i >= text.size() || !IsDigit(text[i])) return false;
  value = 0;
  for (int n = 0; n < maxDigits && i < text.size() && IsDigit(text[i]); ++n) {
    value = value * 10 + (text[i++] - '0');
  }
  return true;
}

// "CET" (letters) or "<+0530>" (letters, digits, '+' and '-' in angle
// brackets), at least three characters either way.
bool Name(std::string_view text, std::size_t& i, std::string& reason) {
  const std::size_t at = i;
  std::size_t length = 0;
  if (i < text.size() && text[i] == '<') {
    ++i;
    while (i < text.size() &&
           (IsLetter(text[i]) || IsDigit(text[i]) || text[i] == '+' || text[i] == '-')) {
      ++i;
      ++length;
    }
    if (i >= text.size() || text[i] != '>') length = 0;
    ++i;
  } else {
    while (i < text.size() && IsLetter(text[i])) {
      ++i;
      ++length;
    }
  }
  if (length < 3) {
    reason =
        "expected a zone name of three or more letters (or such as <+08>) at " + Rest(text, at);
    return false;
  }
  return true;
}

// [+|-]hh[:mm[:ss]] as seconds, the hours up to maxHours; the sign is the
// text's (POSIX offsets count west of UTC).
bool Time(std::string_view text, std::size_t& i, int maxHours, std::int64_t& seconds,
          std::string& reason) {
  const std::size_t at = i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int hours = 0, minutes = 0, secs = 0;
  bool ok = Unsigned(text, i, 3, hours);
  if (ok && i < text.size() && text[i] == ':') {
    ++i;
    ok = Unsigned(text, i, 2, minutes) && minutes <= 59;
    if (ok && i < text.size() && text[i] == ':') {
      ++i;
      ok = Unsigned(text, i, 2, secs) && secs <= 59;
    }
  }
  if (!ok) {
    reason = "expected a time such as 2, -1 or 2:30:00 at " + Rest(text, at);
    return false;
  }
  if (hours > maxHours) {
    reason = "hours run from -" + std::to_string(maxHours) + " to " + std::to_string(maxHours) +
             ", not ";
    reason += text.substr(at, i - at);
    return false;
  }
  seconds = hours * kHourSeconds + minutes * 60 + secs;
  if (negative) seconds = -seconds;
  return true;
}

// An offset west of UTC ("5", "-5:30") as seconds east of it.
bool Offset(std::string_view text, std::size_t& i, std::int64_t& east, std::string& reason) {
  std::int64_t west = 0;
  // Any three digits are read, so that a typing error such as -30 is named
  // for what it is rather than as stray text.
  if (!Time(text, i, 999, west, reason)) return false;
  if (std::abs(west) > kDaySeconds) {
    reason = "an offset from UTC beyond 24 hours";
    return false;
  }
  east = -west;
  return true;
}

// "J60", "59" or "M3.5.0", then "/time" when the change is not at 02:00.
bool Change(std::string_view text, std::size_t& i, PosixChange& change, std::string& reason) {
  const std::size_t at = i;
  bool syntax = true, inRange = true;
  if (i < text.size() && text[i] == 'M') {
    ++i;
    change.form = PosixChange::Form::kWeekOfMonth;
    syntax = Unsigned(text, i, 2, change.month) && i < text.size() && text[i++] == '.' &&
             Unsigned(text, i, 1, change.week) && i < text.size() && text[i++] == '.' &&
             Unsigned(text, i, 1, change.weekday);
    inRange = change.month >= 1 && change.month <= 12 && change.week >= 1 && change.week <= 5 &&
              change.weekday <= 6;
  } else if (i < text.size() && text[i] == 'J') {
    ++i;
    change.form = PosixChange::Form::kJulian;
    syntax = Unsigned(text, i, 3, change.day);
    inRange = change.day >= 1 && change.day <= 365;
  } else {
    change.form = PosixChange::Form::kDayOfYear;
    syntax = Unsigned(text, i, 3, change.day);
    inRange = change.day <= 365;
  }
  if (!syntax) {
    reason = "expected a day such as M3.5.0, J60 or 59 at " + Rest(text, at);
    return false;
  }
  if (!inRange || (i < text.size() && IsDigit(text[i]))) {
    const std::size_t end = text.find_first_of(",/", at);
    reason = "no such day: " + std::string(text.substr(at, end - at));
    return false;
  }
  if (i < text.size() && text[i] == '/') {
    ++i;
    std::int64_t seconds = 0;
    if (!Time(text, i, kMaxChangeHours, seconds, reason)) return false;
    change.seconds = static_cast<std::int32_t>(seconds);
  }
  return true;
}

bool IsLeapYear(int year) { return IsValidDate({year, 2, 29}); }

// A change as an instant, for the list of a few years' changes.
struct Transition {
  std::int64_t utc = 0;
  std::int64_t offsetAfter = 0;  // seconds east of UTC
};

}  // namespace

std::int64_t PosixChange::LocalSecondsIn(int year) const {
  std::int64_t days = 0;
  switch (form) {
    case Form::kJulian:
      // J60 is 1 March in every year: 29 February is never counted.
      days = DaysFromCivil({year, 1, 1}) + day - 1 + (day >= 60 && IsLeapYear(year) ? 1 : 0);
      break;
    case Form::kDayOfYear:
      days = DaysFromCivil({year, 1, 1}) + day;
      break;
    case Form::kWeekOfMonth: {
      const std::int64_t first = DaysFromCivil({year, month, 1});
      int dayOfMonth = 1 + (weekday - WeekdayFromDays(first) + 7) % 7 + 7 * (week - 1);
      // Week 5 is the last such weekday, which may be the fourth.
      while (!IsValidDate({year, month, dayOfMonth})) dayOfMonth -= 7;
      days = first + dayOfMonth - 1;
      break;
    }
  }
  return days * kDaySeconds + seconds;
}

std::shared_ptr<const PosixRuleZone> PosixRuleZone::Parse(std::string_view text,
                                                          std::string& error) {
  for (const char c : text) {
    if (c < '!' || c > '~') {
      error = "a POSIX rule has no spaces or characters beyond ASCII";
      return nullptr;
    }
  }
  std::shared_ptr<PosixRuleZone> zone(new PosixRuleZone());
  std::size_t i = 0;
  if (!Name(text, i, error) || !Offset(text, i, zone->standard_, error)) return nullptr;
  if (i == text.size()) return zone;
  if (!Name(text, i, error)) return nullptr;
  zone->hasDaylight_ = true;
  zone->daylight_ = zone->standard_ + kHourSeconds;  // POSIX's default: an hour ahead
  if (i < text.size() && text[i] != ',' && !Offset(text, i, zone->daylight_, error)) {
    return nullptr;
  }
  // Without the days of the change a rule would quietly keep standard time
  // all year, or whatever days an implementation guesses.
  if (i == text.size()) {
    error =
        "daylight-saving time needs the days it begins and ends (as in "
        "\"EST5EDT,M3.2.0,M11.1.0\")";
    return nullptr;
  }
  if (text[i] != ',') {
    error = "expected ',' and the days of the change at " + Rest(text, i);
    return nullptr;
  }
  ++i;
  if (!Change(text, i, zone->start_, error)) return nullptr;
  if (i == text.size() || text[i] != ',') {
    error = "expected ',' and the ending rule at " + Rest(text, i);
    return nullptr;
  }
  ++i;
  if (!Change(text, i, zone->end_, error)) return nullptr;
  if (i != text.size()) {
    error = "unexpected text at " + Rest(text, i);
    return nullptr;
  }
  zone->tabled_.reserve(kLastTabledYear - kFirstTabledYear + 1);
  for (int year = kFirstTabledYear; year <= kLastTabledYear; ++year) {
    zone->tabled_.push_back(zone->ComputeChanges(year));
  }
  return zone;
}

PosixRuleZone::YearChanges PosixRuleZone::ComputeChanges(int year) const {
  // A change's time is the local time of the clock it ends.
  return {start_.LocalSecondsIn(year) - standard_, end_.LocalSecondsIn(year) - daylight_};
}

PosixRuleZone::YearChanges PosixRuleZone::ChangesIn(int year) const {
  if (year >= kFirstTabledYear && year <= kLastTabledYear) {
    return tabled_[static_cast<std::size_t>(year - kFirstTabledYear)];
  }
  return ComputeChanges(year);
}

LocalOffset PosixRuleZone::Resolve(std::int64_t localSeconds) const {
  if (!hasDaylight_) return {standard_, LocalTimeKind::kUnique};
  const std::int64_t day =
      localSeconds >= 0 ? localSeconds / kDaySeconds : -((-localSeconds - 1) / kDaySeconds) - 1;
  const int year = CivilFromDays(day).year;
  // The changes of five years around the local time, in time order. A
  // change lies at most 167 hours (and an offset) outside its year, so
  // those of the years two before and two after lie wholly before and after
  // every instant this local time can be, and the ones between decide it,
  // whichever comes first in the year (in the south summer time spans the
  // new year) and whatever year a change's hours push it into.
  Transition changes[10];
  std::size_t count = 0;
  for (int y = year - 2; y <= year + 2; ++y) {
    const YearChanges c = ChangesIn(y);
    changes[count++] = {c.start, daylight_};
    changes[count++] = {c.end, standard_};
  }
  // Stable, so changes at one instant keep the rule's order: the end of
  // one year's summer time and the start of the next at one instant (as in
  // "EST5EDT,0/0,J365/25") mean summer time all year.
  for (std::size_t k = 1; k < count; ++k) {
    const Transition t = changes[k];
    std::size_t j = k;
    for (; j > 0 && changes[j - 1].utc > t.utc; --j) changes[j] = changes[j - 1];
    changes[j] = t;
  }

  // Each span between two changes holds the local time when the instant it
  // gives lies within the span: once (unique), in two spans (the clocks went
  // back: the earlier is taken) or in none (a gap: the offset before it).
  std::int64_t offset = changes[0].offsetAfter == daylight_ ? standard_ : daylight_;
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  std::int64_t gapOffset = offset;
  LocalOffset result;
  int found = 0;
  for (std::size_t k = 0; k <= count; ++k) {
    const std::int64_t to = k < count ? changes[k].utc : std::numeric_limits<std::int64_t>::max();
    const std::int64_t utc = localSeconds - offset;
    if (utc >= from && utc < to) {
      if (found == 0) result.offsetSeconds = offset;
      ++found;
    }
    if (k == count) break;
    if (to + offset <= localSeconds) gapOffset = offset;
    from = to;
    offset = changes[k].offsetAfter;
  }
  if (found == 0) return {gapOffset, LocalTimeKind::kNonexistent};
  result.kind = found == 1 ? LocalTimeKind::kUnique : LocalTimeKind::kAmbiguous;
  return result;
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
