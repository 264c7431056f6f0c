// The parts of TimeZone that are the same whatever the zone's rules come
// from; Open and OpenLocal are in timezone_database.cpp (with the zone
// database) or timezone_rules.cpp (without it).
#include "zones/timezone.h"

#include <algorithm>

#include "xlib/xcalendar.h"
#include "zones/posixzone.h"
#include "zones/zonerules.h"

namespace {

// Digits at fixed places; -1 when any of them is not a digit.
int Digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

void LocalTimeCounts::Add(LocalTimeKind kind) {
  switch (kind) {
    case LocalTimeKind::kAmbiguous:
      ++ambiguous;
      break;
    case LocalTimeKind::kNonexistent:
      ++nonexistent;
      break;
    case LocalTimeKind::kInvalid:
      ++invalid;
      break;
    case LocalTimeKind::kUnique:
      break;
  }
}

const std::string& TimeZone::Name() const { return name_; }

void TimeZone::Adopt(std::shared_ptr<const ZoneRules> rules, std::string name) {
  rules_ = std::move(rules);
  name_ = std::move(name);
}

bool TimeZone::OpenRule(std::string_view text, std::string& error) {
  // UTC by name, as every platform knows it.
  const bool utc = text == "UTC" || text == "Etc/UTC";
  std::string reason;
  auto rules = PosixRuleZone::Parse(utc ? std::string_view("UTC0") : text, reason);
  if (!rules) {
    error = "unknown time zone \"" + std::string(text) + "\"";
    // A name such as Asia/Shanghai fails on its "/", which says nothing;
    // what is wrong with something meant as a rule does. A rule's "/"
    // comes only after the comma of its change days ("M3.5.0/-1").
    const std::size_t slash = text.find('/');
    if (text.find_first_of("0123456789,") != std::string_view::npos &&
        (slash == std::string_view::npos || text.find(',') < slash)) {
      error += " (" + reason + ")";
    }
    return false;
  }
  Adopt(std::move(rules), std::string(text));
  return true;
}

UtcResult TimeZone::LocalTextToUtc(std::string_view text) const {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return {};
  }
  return LocalToUtc(Digits(text, 0, 4), Digits(text, 5, 2), Digits(text, 8, 2), Digits(text, 11, 2),
                    Digits(text, 14, 2), Digits(text, 17, 2));
}

UtcResult TimeZone::LocalToUtc(int year, int month, int day, int hour, int minute,
                               int second) const {
  if (!rules_ || year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return {};
  }
  const CivilDate date{year, month, day};
  if (!IsValidDate(date)) return {};
  const std::int64_t local =
      DaysFromCivil(date) * std::int64_t{86400} + hour * 3600 + minute * 60 + second;
  const LocalOffset offset = rules_->Resolve(local);
  UtcResult result;
  result.ok = true;
  result.utcSeconds = local - offset.offsetSeconds;
  result.kind = offset.kind;
  return result;
}

std::size_t FormatUtcIso(std::int64_t utcSeconds, char* out) {
  // 0000-01-01 and 9999-12-31 23:59:59 in seconds since 1970.
  constexpr std::int64_t kFirst = -62167219200;
  constexpr std::int64_t kLast = 253402300799;
  const std::int64_t t = std::clamp(utcSeconds, kFirst, kLast);
  const std::int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  const CivilDate date = CivilFromDays(days);
  const std::int64_t inDay = t - days * 86400;
  const int fields[6] = {date.year,
                         date.month,
                         date.day,
                         static_cast<int>(inDay / 3600),
                         static_cast<int>(inDay / 60 % 60),
                         static_cast<int>(inDay % 60)};
  char* p = out;
  const auto put = [&p](int value, int width) {
    p = PutZeroPadded(p, static_cast<std::uint32_t>(value), width);
  };
  put(fields[0], 4);
  *p++ = '-';
  put(fields[1], 2);
  *p++ = '-';
  put(fields[2], 2);
  *p++ = 'T';
  put(fields[3], 2);
  *p++ = ':';
  put(fields[4], 2);
  *p++ = ':';
  put(fields[5], 2);
  *p++ = 'Z';
  return kUtcIsoLength;
}
