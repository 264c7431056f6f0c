#include "export/timezone.h"

#include <date/tz.h>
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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>

struct TimeZone::Rules {
  const date::time_zone* zone = nullptr;
  std::string name;
  // The zone files hold explicit changes only up to some year (2037 in
  // Debian's) and a POSIX rule for every year after the last; the zone
  // library reads the changes but not that rule, so without it a Berlin
  // summer of 2040 would have no daylight-saving time.
  std::optional<Posix::time_zone> future;
  date::local_seconds futureFrom{};  // local times from here on use `future`
};

namespace {

constexpr std::string_view kZoneFolder = "/usr/share/zoneinfo/";

// The POSIX rule at the end of a version 2+ zone file ("CET-1CEST,M3.5.0,
// M10.5.0/3"), or empty.
std::string ReadFooterRule(const std::string& zoneName) {
  std::ifstream in(std::string(kZoneFolder) + zoneName, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff tail = std::min<std::streamoff>(size, 128);
  in.seekg(size - tail);
  std::string bytes(static_cast<std::size_t>(tail), '\0');
  if (!in.read(bytes.data(), tail)) return {};
  if (bytes.size() < 2 || bytes.back() != '\n') return {};
  const std::size_t start = bytes.rfind('\n', bytes.size() - 2);
  if (start == std::string::npos) return {};
  return bytes.substr(start + 1, bytes.size() - start - 2);
}

// The zone database reports a missing zone or an unreadable database by
// throwing; this is the one place that turns that into a result.
const date::time_zone* FindZone(std::string_view name, std::string& error) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    error = "unknown time zone \"" + std::string(name) + "\"";
    return nullptr;
  }
}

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

const std::string& TimeZone::Name() const {
  static const std::string kNone;
  return rules_ ? rules_->name : kNone;
}

bool TimeZone::Open(std::string_view name, std::string& error) {
  const date::time_zone* zone = FindZone(name, error);
  if (zone == nullptr) return false;
  Adopt(zone, std::string(name));
  return true;
}

void TimeZone::Adopt(const date::time_zone* zone, std::string name) {
  auto rules = std::make_shared<Rules>();
  rules->zone = zone;
  rules->name = std::move(name);
  const std::string footer = ReadFooterRule(std::string(zone->name()));
  // Only a rule with changes (a comma) differs from the last explicit period.
  if (footer.find(',') != std::string::npos) {
    try {
      rules->future.emplace(footer);
      const date::sys_info last = zone->get_info(date::sys_days{date::year{2200} / 1 / 1});
      // A day past the last explicit change, in local time: no zone changes
      // twice within a day, so up to there the explicit period is right.
      rules->futureFrom =
          date::local_seconds{last.begin.time_since_epoch()} + last.offset + std::chrono::hours{24};
    } catch (const std::exception&) {
      rules->future.reset();  // a rule the parser does not take: keep the explicit periods
    }
  }
  rules_ = std::move(rules);
}

bool TimeZone::OpenLocal(std::string& error) {
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && *tz == '\0') return Open("UTC", error);  // as the C library reads it
  if (tz != nullptr) {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    const std::size_t dir = name.rfind("zoneinfo/");
    if (!name.empty() && name.front() == '/' && dir != std::string_view::npos) {
      name.remove_prefix(dir + 9);
    }
    if (!Open(name, error)) {
      error = "the TZ variable names " + error;
      return false;
    }
    return true;
  }
  try {
    const date::time_zone* zone = date::current_zone();
    Adopt(zone, std::string(zone->name()));
    return true;
  } catch (const std::exception&) {
    // No /etc/localtime (a bare container): the C library takes UTC then.
    return Open("UTC", error);
  }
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
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return {};
  const date::local_seconds local = date::local_days{ymd} + std::chrono::hours{hour} +
                                    std::chrono::minutes{minute} + std::chrono::seconds{second};
  const date::local_info info = rules_->future && local >= rules_->futureFrom
                                    ? rules_->future->get_info(local)
                                    : rules_->zone->get_info(local);
  // first holds the offset in force before the local time: for a time that
  // occurs twice that is the earlier instant, and for a time in a gap it is
  // the offset before the clocks went forward, which lands the instant as
  // far after the change as the local time lies after it — moved forward by
  // the gap.
  UtcResult result;
  result.ok = true;
  result.utcSeconds = (local.time_since_epoch() - info.first.offset).count();
  switch (info.result) {
    case date::local_info::unique:
      result.kind = LocalTimeKind::kUnique;
      break;
    case date::local_info::ambiguous:
      result.kind = LocalTimeKind::kAmbiguous;
      break;
    default:
      result.kind = LocalTimeKind::kNonexistent;
      break;
  }
  return result;
}

std::size_t FormatUtcIso(std::int64_t utcSeconds, char* out) {
  // 0000-01-01 and 9999-12-31 23:59:59 in seconds since 1970.
  constexpr std::int64_t kFirst = -62167219200;
  constexpr std::int64_t kLast = 253402300799;
  const std::int64_t t = std::clamp(utcSeconds, kFirst, kLast);
  const date::sys_seconds instant{std::chrono::seconds{t}};
  const date::sys_days day = date::floor<date::days>(instant);
  const date::year_month_day ymd{day};
  const std::int64_t inDay = (instant - day).count();
  const int fields[6] = {static_cast<int>(ymd.year()),
                         static_cast<int>(static_cast<unsigned>(ymd.month())),
                         static_cast<int>(static_cast<unsigned>(ymd.day())),
                         static_cast<int>(inDay / 3600),
                         static_cast<int>(inDay / 60 % 60),
                         static_cast<int>(inDay % 60)};
  char* p = out;
  const auto put = [&p](int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    p += width;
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
