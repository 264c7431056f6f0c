// TimeZone::Open and OpenLocal with the system's zone database (IANA
// tzdata, through the date library's tz part): every zone with its
// historical rules.
#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>

#include "zones/posixzone.h"
#include "zones/timezone.h"
#include "zones/zonerules.h"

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

class DatabaseZone final : public ZoneRules {
 public:
  explicit DatabaseZone(const date::time_zone* zone) : zone_(zone) {
    const std::string footer = ReadFooterRule(std::string(zone->name()));
    // Only a rule with changes (a comma) differs from the last explicit
    // period; one the parser does not take leaves the explicit periods.
    if (footer.find(',') == std::string::npos) return;
    std::string ignored;
    future_ = PosixRuleZone::Parse(footer, ignored);
    if (!future_) return;
    const date::sys_info last = zone->get_info(date::sys_days{date::year{2200} / 1 / 1});
    // A day past the last explicit change, in local time: no zone changes
    // twice within a day, so up to there the explicit period is right.
    futureFrom_ =
        (date::local_seconds{last.begin.time_since_epoch()} + last.offset + std::chrono::hours{24})
            .time_since_epoch()
            .count();
  }

  LocalOffset Resolve(std::int64_t localSeconds) const override {
    if (future_ && localSeconds >= futureFrom_) return future_->Resolve(localSeconds);
    const date::local_info info =
        zone_->get_info(date::local_seconds{std::chrono::seconds{localSeconds}});
    return LocalOffsetOf(info);
  }

 private:
  const date::time_zone* zone_;
  // The zone files hold explicit changes only up to some year (2037 in
  // Debian's) and a POSIX rule for every year after the last; the zone
  // library reads the changes but not that rule, so without it a Berlin
  // summer of 2040 would have no daylight-saving time.
  std::shared_ptr<const PosixRuleZone> future_;
  std::int64_t futureFrom_ = 0;  // local times from here on use future_
};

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

}  // namespace

bool TimeZone::Open(std::string_view name, std::string& error) {
  const date::time_zone* zone = FindZone(name, error);
  // A POSIX rule is taken as the Windows build takes it, so one command
  // line serves both.
  if (zone == nullptr) return OpenRule(name, error);
  Adopt(std::make_shared<DatabaseZone>(zone), std::string(name));
  return true;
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
    Adopt(std::make_shared<DatabaseZone>(zone), std::string(zone->name()));
    return true;
  } catch (const std::exception&) {
    // No /etc/localtime (a bare container): the C library takes UTC then.
    return Open("UTC", error);
  }
}
