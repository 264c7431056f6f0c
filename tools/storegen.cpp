#include "tools/storegen.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <ostream>
#include <system_error>
#include <thread>

#include "xlib/platform.h"

// ---------------------------------------------------------------------------
// Blob encoding

namespace {

void PutLe16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void PutLe32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uint32_t PackGpsTime(int year, int month, int day, int hour, int minute, int second) {
  auto field = [](int value, int width, int shift) {
    return (static_cast<std::uint32_t>(value) & ((1u << width) - 1u)) << shift;
  };
  return field(year - 2000, 6, 0) | field(month, 4, 6) | field(day, 5, 10) | field(hour, 5, 15) |
         field(minute, 6, 20) | field(second, 6, 26);
}

std::string LittleEndian32(std::uint32_t value) {
  std::uint8_t bytes[4];
  PutLe32(bytes, value);
  return std::string(reinterpret_cast<const char*>(bytes), 4);
}

std::string EncodeGpsBlob(const GpsBlobHeader& header, const std::vector<GpsBlobItem>& items,
                          const GpsHeaderBytes* base) {
  GpsHeaderBytes head{};
  if (base != nullptr) head = *base;
  PutLe32(&head[4], static_cast<std::uint32_t>(header.lng));
  PutLe32(&head[8], static_cast<std::uint32_t>(header.lat));
  PutLe16(&head[14], header.speedWord);
  PutLe32(&head[20], header.packedTime);

  std::size_t size = head.size();
  for (const GpsBlobItem& item : items) {
    if (item.data.size() > 255) return {};
    size += 3 + item.data.size();
  }
  std::string blob;
  blob.reserve(size);
  blob.append(reinterpret_cast<const char*>(head.data()), head.size());
  for (const GpsBlobItem& item : items) {
    blob.push_back(static_cast<char>(item.tag & 0xFF));
    blob.push_back(static_cast<char>(item.tag >> 8));
    blob.push_back(static_cast<char>(item.data.size()));
    blob.append(item.data);
  }
  return blob;
}

GpsFixRaw RawFromFix(const GpsFix& fix) {
  GpsFixRaw raw;
  raw.packedTime = PackGpsTime(fix.year, fix.month, fix.day, fix.hour, fix.minute, fix.second);
  raw.speed = static_cast<std::uint32_t>(std::llround(fix.speedKmh * 10)) & 0x3FFFu;
  raw.fuel = static_cast<std::uint32_t>(std::llround(fix.fuelLitres * 100)) & 0x3FFFFu;
  raw.mileage = static_cast<std::uint32_t>(std::llround(fix.mileageKm * 1000));
  raw.lng = static_cast<std::int32_t>(std::lround(fix.lng * 1e6));
  raw.lat = static_cast<std::int32_t>(std::lround(fix.lat * 1e6));
  raw.parkingTime = fix.parkingSeconds;
  return raw;
}

std::ostream& operator<<(std::ostream& os, const GpsFixRaw& raw) {
  return os << "{time " << raw.packedTime << ", speed " << raw.speed << ", fuel " << raw.fuel
            << ", mileage " << raw.mileage << ", lng " << raw.lng << ", lat " << raw.lat
            << ", parkingTime " << raw.parkingTime << "}";
}

std::string WorkedExampleBlob() {
  GpsBlobHeader header;
  header.lng = 114057912;
  header.lat = 22543210;
  header.speedWord = 0x028f;
  header.packedTime = PackGpsTime(2020, 2, 25, 7, 15, 32);
  return EncodeGpsBlob(header, {{kBlobTagMileage, LittleEndian32(123456789)},
                                {kBlobTagFuel, LittleEndian32(4550)},
                                {kBlobTagParking, LittleEndian32(300)}});
}

std::string EncodeGpsFix(const GpsFix& fix) {
  const GpsFixRaw raw = RawFromFix(fix);
  const GpsBlobHeader header{raw.lng, raw.lat, static_cast<std::uint16_t>(raw.speed),
                             raw.packedTime};

  // What a terminal puts in the bytes the exporter skips: status flags,
  // altitude, heading with flag bits, satellites and signal, alarm bits.
  GpsHeaderBytes base{};
  const bool moving = raw.speed > 0;
  PutLe32(&base[0], 0x00000401u | (moving ? 0x2u : 0u));
  PutLe16(&base[12], static_cast<std::uint16_t>(18 + std::abs(raw.lat / 10000) % 60));
  const int heading = ((fix.headingDegrees % 360) + 360) % 360;
  PutLe16(&base[16], static_cast<std::uint16_t>(0x2200 | heading));
  base[18] = static_cast<std::uint8_t>(7 + fix.second % 6);
  base[19] = 0x1F;
  PutLe32(&base[24], 0x00010000u | static_cast<std::uint32_t>(fix.minute));

  // Six bytes of an item the exporter does not know, between the known ones.
  std::string unknown = LittleEndian32(0x00C0FFEEu);
  unknown.append("\x03\x01", 2);

  return EncodeGpsBlob(
      header,
      {{kBlobTagMileage, LittleEndian32(raw.mileage)},
       {kBlobTagFuel, LittleEndian32(raw.fuel)},
       {kBlobTagUnknown, unknown},
       {kBlobTagParking, LittleEndian32(static_cast<std::uint32_t>(raw.parkingTime))}},
      &base);
}

// ---------------------------------------------------------------------------
// Day names and time texts

namespace {

void PutDigits(char* at, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string DayFileName(const CivilDate& date) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d.dat", date.year, date.month, date.day);
  return text;
}

std::string FormatGpsTime(const CivilDate& date, int hour, int minute, int second) {
  if (date.year < 0 || date.year > 9999) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", date.year, date.month,
                  date.day, hour, minute, second);
    return text;
  }
  // Hand-made digits: this runs once per timestamp of a generated store.
  std::string text = "0000-00-00 00:00:00";
  PutDigits(&text[0], date.year, 4);
  PutDigits(&text[5], date.month, 2);
  PutDigits(&text[8], date.day, 2);
  PutDigits(&text[11], hour, 2);
  PutDigits(&text[14], minute, 2);
  PutDigits(&text[17], second, 2);
  return text;
}

// ---------------------------------------------------------------------------
// DayFile

DayFile::DayFile(std::string path, const DayFileOptions& options)
    : path_(std::move(path)), options_(options) {}

DayFile::~DayFile() = default;

bool DayFile::Fail(const std::string& what) {
  if (error_.empty()) {
    error_ = what;
    if (db_ != nullptr && sqlite3_errcode(db_.get()) != SQLITE_OK) {
      error_ += ": ";
      error_ += sqlite3_errmsg(db_.get());
    }
    error_ += " (" + path_ + ")";
  }
  return false;
}

std::unique_ptr<DayFile> DayFile::Create(const std::string& path, const DayFileOptions& options,
                                         std::string* error) {
  std::unique_ptr<DayFile> file(new DayFile(path, options));

  // A stale file, or a journal left by a crashed run, would mix old rows
  // into the new day.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::remove(xplat::FileSystemPath(path + suffix), ec);
    if (ec) {
      if (error != nullptr) *error = "cannot remove " + path + suffix + ": " + ec.message();
      return nullptr;
    }
  }

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(xplat::PathForSqlite(path).c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  file->db_.reset(raw);  // owned before the result is looked at: a failed open is closed too
  if (rc != SQLITE_OK) {
    file->Fail("cannot create the database");
    if (error != nullptr) *error = file->error_;
    return nullptr;
  }

  // Nothing here needs to survive a crash: no syncs, a large cache so the
  // one transaction does not spill, and the rollback journal while writing
  // (WAL would write every page twice; the mode is switched at Finish).
  std::string setup =
      "PRAGMA synchronous=OFF; PRAGMA journal_mode=DELETE; PRAGMA cache_size=-32768; "
      // Writing the header makes even a file without the table a database.
      "PRAGMA user_version=1; BEGIN;";
  if (options.createTable) {
    setup += "CREATE TABLE drivingroute (devIDNO TEXT, gpstime TEXT, gps_data_struct BLOB);";
  }
  if (!file->Exec(setup) || (options.createTable && !file->PrepareInsert())) {
    if (error != nullptr) *error = file->error_;
    return nullptr;
  }
  return file;
}

bool DayFile::Exec(const std::string& sql) {
  if (!error_.empty()) return false;
  if (finished_) return Fail("the file is already finished");
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    error_ = "\"" + sql + "\" failed: " + text + " (" + path_ + ")";
    return false;
  }
  return true;
}

bool DayFile::PrepareInsert() {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(
      db_.get(), "INSERT INTO drivingroute (devIDNO, gpstime, gps_data_struct) VALUES (?1, ?2, ?3)",
      -1, &raw, nullptr);
  insert_.reset(raw);
  if (rc != SQLITE_OK) return Fail("cannot prepare the insert");
  return true;
}

bool DayFile::StepInsert() {
  const int rc = sqlite3_step(insert_.get());
  sqlite3_reset(insert_.get());
  // The bound texts and blobs are the caller's; drop the pointers to them.
  sqlite3_clear_bindings(insert_.get());
  if (rc != SQLITE_DONE) return Fail("cannot insert a row");
  ++rows_;
  return true;
}

namespace {

bool BindBytes(sqlite3_stmt* stmt, int index, std::string_view bytes, bool blob) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int size = static_cast<int>(bytes.size());
  // A zero-length blob from a null pointer would be bound as NULL.
  const char* data = bytes.data() != nullptr ? bytes.data() : "";
  const int rc = blob ? sqlite3_bind_blob(stmt, index, data, size, SQLITE_STATIC)
                      : sqlite3_bind_text(stmt, index, data, size, SQLITE_STATIC);
  return rc == SQLITE_OK;
}

bool BindValue(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  switch (value.kind) {
    case SqlValue::Kind::kNull:
      return sqlite3_bind_null(stmt, index) == SQLITE_OK;
    case SqlValue::Kind::kInteger:
      return sqlite3_bind_int64(stmt, index, value.integer) == SQLITE_OK;
    case SqlValue::Kind::kReal:
      return sqlite3_bind_double(stmt, index, value.real) == SQLITE_OK;
    case SqlValue::Kind::kText:
      return BindBytes(stmt, index, value.bytes, false);
    case SqlValue::Kind::kBlob:
      return BindBytes(stmt, index, value.bytes, true);
  }
  return false;
}

}  // namespace

bool DayFile::AddRow(std::string_view devIdno, std::string_view gpstime, const std::string* blob) {
  if (!error_.empty()) return false;
  if (finished_) return Fail("the file is already finished");
  if (insert_ == nullptr && !PrepareInsert()) return false;
  sqlite3_stmt* stmt = insert_.get();
  const bool bound =
      BindBytes(stmt, 1, devIdno, false) && BindBytes(stmt, 2, gpstime, false) &&
      (blob != nullptr ? BindBytes(stmt, 3, *blob, true) : sqlite3_bind_null(stmt, 3) == SQLITE_OK);
  if (!bound) {
    sqlite3_clear_bindings(stmt);
    return Fail("cannot bind a row");
  }
  return StepInsert();
}

bool DayFile::AddRowRaw(const SqlValue& devIdno, const SqlValue& gpstime, const SqlValue& blob) {
  if (!error_.empty()) return false;
  if (finished_) return Fail("the file is already finished");
  if (insert_ == nullptr && !PrepareInsert()) return false;
  sqlite3_stmt* stmt = insert_.get();
  if (!BindValue(stmt, 1, devIdno) || !BindValue(stmt, 2, gpstime) || !BindValue(stmt, 3, blob)) {
    sqlite3_clear_bindings(stmt);
    return Fail("cannot bind a row");
  }
  return StepInsert();
}

bool DayFile::Finish(std::string* error) {
  auto report = [&](bool ok) {
    if (!ok && error != nullptr) *error = error_;
    return ok;
  };
  if (!error_.empty()) {
    insert_.reset();
    db_.reset();  // rolls back
    finished_ = true;
    return report(false);
  }
  if (finished_) return report(Fail("the file is already finished"));

  insert_.reset();
  // Built after the rows: one sort instead of a b-tree update per insert.
  if (options_.index &&
      !Exec("CREATE INDEX idx_drivingroute_dev_time ON drivingroute (devIDNO, gpstime)")) {
    return report(false);
  }
  if (options_.timeIndex && !Exec("CREATE INDEX idx_drivingroute_time ON drivingroute (gpstime)")) {
    return report(false);
  }
  if (!Exec("COMMIT")) return report(false);
  if (options_.wal) {
    if (!Exec("PRAGMA journal_mode=WAL")) return report(false);
    // The switch is refused silently (the pragma answers the old mode), so
    // read the mode back.
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db_.get(), "PRAGMA journal_mode", -1, &raw, nullptr);
    SQLiteStmtHandle mode(raw);
    const bool isWal =
        mode != nullptr && sqlite3_step(mode.get()) == SQLITE_ROW &&
        sqlite3_column_text(mode.get(), 0) != nullptr &&
        std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0))) ==
            "wal";
    if (!isWal) return report(Fail("cannot switch to WAL journal mode"));
    mode.reset();
    if (sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                  nullptr) != SQLITE_OK) {
      return report(Fail("cannot checkpoint"));
    }
  }
  // The last connection's close removes the -wal and -shm files.
  const int rc = sqlite3_close(db_.get());
  if (rc != SQLITE_OK) return report(Fail("cannot close"));
  db_.release();
  finished_ = true;
  return report(true);
}

// ---------------------------------------------------------------------------
// Simulated vehicles

namespace {

constexpr int kSecondsPerDay = 86400;
// Longest simulation step; the route looks alike whatever the fix interval.
constexpr int kMaxStepSeconds = 30;

// splitmix64: the standard library's distributions differ between
// implementations, and a store must be the same everywhere for one seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
  bool Chance(double p) { return Uniform() < p; }

 private:
  std::uint64_t state_;
};

constexpr double kKmPerDegree = 111.32;
constexpr double kDegToRad = std::numbers::pi / 180.0;

// One vehicle: parked overnight, trips by day with cruising, traffic stops
// and parking breaks, refuelling when low.
// What the truth pass of a fuel store records of one vehicle.
struct FuelTruth {
  struct Event {
    bool refuel = true;
    std::int64_t start = 0, end = 0;  // clocks of the first and last change
    double amount = 0;
  };
  std::vector<Event> events;
  std::map<std::int64_t, double> usedByDay;  // litres burnt, by day offset
};

// Mixes a vehicle's key with a clock into a uniform draw in [0, 1): the
// sensor's readings depend only on the time, so that days written in
// parallel from copied vehicles read alike.
double Hashed(std::uint64_t key, std::int64_t clock, std::uint64_t salt) {
  std::uint64_t z = key ^ (static_cast<std::uint64_t>(clock) * 0x9E3779B97F4A7C15ull) ^
                    (salt * 0xD6E8FEB86659FD93ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

class Vehicle {
 public:
  Vehicle(std::uint32_t seed, int device, bool fuel = false)
      : rng_((static_cast<std::uint64_t>(seed) << 32) ^
             (0xA5A5u + static_cast<std::uint64_t>(device) * 0x1F123BB5u)),
        fuelRng_((static_cast<std::uint64_t>(seed) << 32) ^
                 (0xF0E1u + static_cast<std::uint64_t>(device) * 0x7A3D2C41u)),
        fuelOn_(fuel) {
    homeLat_ = 22.5 + rng_.Uniform(-0.25, 0.25);
    homeLng_ = 114.0 + rng_.Uniform(-0.25, 0.25);
    lat_ = homeLat_;
    lng_ = homeLng_;
    heading_ = rng_.Uniform(0, 360);
    mileage_ = rng_.Uniform(2000, 250000);
    tank_ = std::round(rng_.Uniform(60, 400));
    fuel_ = tank_ * rng_.Uniform(0.4, 1.0);
    litresPerKm_ = rng_.Uniform(0.07, 0.35);
    // Parked from before midnight until the morning.
    parkedFor_ = rng_.Uniform(5.5, 8.0) * 3600;
    parking_ = rng_.Uniform(0, 4 * 3600);
    // Its own draws, so that the routes are those of a store without fuel.
    sensor_ = fuelRng_.Chance(0.85);
    level_ = tank_ * fuelRng_.Uniform(0.35, 0.95);
    sensorKey_ = fuelRng_.Next();
  }

  // Where the true refuels, drains and consumption go; null: nowhere.
  void SetTruth(FuelTruth* truth) { truth_.to = truth; }
  double Tank() const { return tank_; }
  bool Sensor() const { return sensor_; }

  // Runs the vehicle up to `clock` seconds after the store's first midnight.
  void AdvanceTo(std::int64_t clock) {
    while (clock_ < clock) {
      const int dt = static_cast<int>(std::min<std::int64_t>(kMaxStepSeconds, clock - clock_));
      Step(dt, static_cast<int>(clock_ % kSecondsPerDay));
      clock_ += dt;
    }
  }

  GpsFix Fix(const CivilDate& firstDay) const {
    GpsFix fix;
    const CivilDate date = AddDays(firstDay, static_cast<int>(clock_ / kSecondsPerDay));
    const int second = static_cast<int>(clock_ % kSecondsPerDay);
    fix.year = date.year;
    fix.month = date.month;
    fix.day = date.day;
    fix.hour = second / 3600;
    fix.minute = second / 60 % 60;
    fix.second = second % 60;
    fix.lat = lat_;
    fix.lng = lng_;
    fix.speedKmh = speed_;
    fix.mileageKm = mileage_;
    fix.fuelLitres = fuelOn_ ? Reading() : fuel_;
    fix.parkingSeconds = static_cast<std::int32_t>(parking_);
    fix.headingDegrees = static_cast<int>(std::lround(heading_)) % 360;
    return fix;
  }

 private:
  void Step(int dt, int secondOfDay) {
    if (parkedFor_ > 0) {
      speed_ = 0;
      parking_ += dt;
      parkedFor_ -= dt;
      if (fuelOn_) FuelEventStep(dt);
      if (parkedFor_ <= 0) {
        tripLeft_ = rng_.Uniform(15, 150) * 60;
        cruise_ = rng_.Uniform(30, 110);
      }
      return;
    }
    tripLeft_ -= dt;
    if (haltLeft_ > 0) {  // traffic light, jam, loading
      speed_ = 0;
      parking_ += dt;
      haltLeft_ -= dt;
    } else {
      const bool fromStandstill = speed_ == 0;
      if (rng_.Chance(dt / 300.0)) cruise_ = rng_.Uniform(20, 118);
      const double next = speed_ + (cruise_ - speed_) * std::min(1.0, dt / 60.0) +
                          rng_.Uniform(-6, 6) * dt / kMaxStepSeconds;
      const double previous = speed_;
      speed_ = std::clamp(next, 3.0, 120.0);
      parking_ = 0;
      Steer(dt);
      const double km = (previous + speed_) / 2 * dt / 3600.0;
      const double north = std::cos(heading_ * kDegToRad);
      const double east = std::sin(heading_ * kDegToRad);
      lat_ += km * north / kKmPerDegree;
      lng_ += km * east / (kKmPerDegree * std::cos(lat_ * kDegToRad));
      mileage_ += km;
      fuel_ = std::max(0.0, fuel_ - km * litresPerKm_);
      if (fuelOn_) Burn(km);
      // A vehicle that moved off since the last fix is seen moving: a stop
      // that starts at once would show two standing fixes at two places.
      if (fromStandstill) return;
      if (rng_.Chance(dt / 600.0)) {
        haltLeft_ = rng_.Uniform(20, 150);
        speed_ = 0;
      }
    }
    if (tripLeft_ <= 0 || fuel_ < 0.08 * tank_) Park(secondOfDay);
  }

  void Steer(int dt) {
    heading_ += rng_.Uniform(-15, 15) * dt / kMaxStepSeconds;
    // Turn back towards home when the route has wandered off too far.
    const double north = lat_ - homeLat_;
    const double east = (lng_ - homeLng_) * std::cos(lat_ * kDegToRad);
    if (std::hypot(north, east) > 0.35) {
      heading_ = std::atan2(-east, -north) / kDegToRad + rng_.Uniform(-30, 30);
    }
    heading_ = std::fmod(heading_ + 360.0, 360.0);
  }

  void Park(int secondOfDay) {
    speed_ = 0;
    haltLeft_ = 0;
    const int hour = secondOfDay / 3600;
    if (hour >= 20 || hour < 5) {
      // Overnight: until some time between 06:00 and 08:00.
      const int untilMorning =
          (hour >= 20 ? kSecondsPerDay - secondOfDay + 6 * 3600 : 6 * 3600 - secondOfDay);
      parkedFor_ = untilMorning + rng_.Uniform(0, 2 * 3600);
    } else {
      parkedFor_ = rng_.Uniform(5, 120) * 60;
    }
    if (fuel_ < 0.3 * tank_) fuel_ = tank_ * rng_.Uniform(0.95, 1.0);
    if (fuelOn_) PlanFuelEvent(hour >= 20 || hour < 5);
  }

  void Burn(double km) {
    // A tank lasts at least 600 km: a vehicle that ran dry mid-trip would
    // drive on empty, its routes being those of a store without fuel.
    const double used = std::min(level_, km * std::min(litresPerKm_, tank_ / 600));
    level_ -= used;
    if (truth_.to != nullptr) truth_.to->usedByDay[clock_ / kSecondsPerDay] += used;
  }

  // At the start of a parking: a refuel when the tank runs low (or now and
  // then when half empty), a drain on some nights and a few long breaks.
  void PlanFuelEvent(bool overnight) {
    event_ = {};
    if (!overnight && (level_ < 0.35 * tank_ || (level_ < 0.6 * tank_ && fuelRng_.Chance(0.15)))) {
      const double amount = std::min(tank_ * fuelRng_.Uniform(0.2, 0.95), tank_ * 0.99 - level_);
      const double rate = fuelRng_.Uniform(0.4, 1.0);  // litres a second at the pump
      const double delay = fuelRng_.Uniform(60, 180);
      const double needed = delay + amount / rate + 240;
      // A nearly empty tank is filled whatever the driver planned.
      if (level_ < 0.1 * tank_) parkedFor_ = std::max(parkedFor_, needed);
      if (amount < 0.2 * tank_ || parkedFor_ < needed) return;
      event_ = {true, delay, rate, amount, 0};
      return;
    }
    const bool drain = overnight ? fuelRng_.Chance(0.08) : fuelRng_.Chance(0.02);
    if (!drain || parkedFor_ < 40 * 60) return;
    const double amount = std::min(tank_ * fuelRng_.Uniform(0.03, 0.40), level_ - 0.02 * tank_);
    const double rate = fuelRng_.Uniform(0.05, 0.3);
    const double duration = amount / rate;
    if (amount < 0.03 * tank_ || parkedFor_ < duration + 30 * 60) return;
    const double delay = fuelRng_.Uniform(10 * 60, parkedFor_ - duration - 15 * 60);
    event_ = {false, delay, rate, amount, 0};
  }

  void FuelEventStep(int dt) {
    if (event_.left <= 0) return;
    if (event_.delay > 0) {
      event_.delay -= dt;
      return;
    }
    if (event_.done == 0) eventStart_ = clock_ + dt;
    const double change = std::min(event_.left, event_.rate * dt);
    event_.left -= change;
    event_.done += change;
    level_ += event_.refuel ? change : -change;
    if (event_.left <= 1e-9) {
      event_.left = 0;
      if (truth_.to != nullptr) {
        truth_.to->events.push_back({event_.refuel, eventStart_, clock_ + dt, event_.done});
      }
    }
  }

  // What the sensor reports now: the level with its noise, slosh while
  // moving, nothing during a power cut, and now and then a spike.
  double Reading() const {
    if (!sensor_) return 0;
    const std::int64_t block = clock_ / 600;  // a power cut takes part of a block
    if (Hashed(sensorKey_, block, 1) < 0.01 &&
        clock_ % 600 < 30 + static_cast<std::int64_t>(Hashed(sensorKey_, block, 2) * 240)) {
      return 0;
    }
    double value = level_ + tank_ * Hashed(sensorKey_, clock_, 3) * 0.04 - tank_ * 0.02;
    if (speed_ > 0) {
      const double phase = Hashed(sensorKey_, clock_ / 3600, 4) * 2 * std::numbers::pi;
      const double t = static_cast<double>(clock_ % 3600);
      value += tank_ * 0.05 *
               (0.6 * std::sin(2 * std::numbers::pi * t / 90 + phase) +
                0.4 * std::sin(2 * std::numbers::pi * t / 37 + 2 * phase));
    }
    if (Hashed(sensorKey_, clock_, 5) < 0.0005) value += 0.3 * tank_;
    return std::max(0.0, value);
  }

  Rng rng_;
  std::int64_t clock_ = 0;
  double homeLat_ = 0, homeLng_ = 0;
  double lat_ = 0, lng_ = 0;
  double heading_ = 0;
  double speed_ = 0, cruise_ = 0;
  double mileage_ = 0;
  double fuel_ = 0, tank_ = 0, litresPerKm_ = 0;
  double parking_ = 0;
  double parkedFor_ = 0, tripLeft_ = 0, haltLeft_ = 0;

  // Fuel, when asked: the true level and the event under way.
  struct FuelEvent {
    bool refuel = true;
    double delay = 0;  // seconds of the parking before it starts
    double rate = 0;   // litres a second
    double left = 0, done = 0;
  };
  Rng fuelRng_;
  bool fuelOn_ = false;
  bool sensor_ = false;
  double level_ = 0;
  std::uint64_t sensorKey_ = 0;
  FuelEvent event_;
  std::int64_t eventStart_ = 0;
  // Where the truth goes: a copy of the vehicle (one that writes a day)
  // records none, a moved one keeps it.
  struct TruthLink {
    TruthLink() = default;
    TruthLink(const TruthLink&) {}
    TruthLink(TruthLink&& other) noexcept : to(other.to) {}
    TruthLink& operator=(const TruthLink&) {
      to = nullptr;
      return *this;
    }
    FuelTruth* to = nullptr;
  };
  TruthLink truth_;
};

CivilDate FirstDay(const StoreOptions& options) {
  return {options.year, options.month, options.day};
}

// Clock of a day's k-th fix.
std::int64_t FixClock(int dayOffset, int k, int interval) {
  return static_cast<std::int64_t>(dayOffset) * kSecondsPerDay +
         static_cast<std::int64_t>(k) * interval;
}

}  // namespace

std::string DeviceName(int index) {
  // Appended rather than "A" + text: GCC 12 at -O3 warns about that sum
  // (-Wrestrict, a known false positive).
  std::string name = "A";
  name += std::to_string(index + 1);
  return name;
}

int FixesPerDay(int intervalSeconds) {
  if (intervalSeconds <= 0) return 0;
  return (kSecondsPerDay + intervalSeconds - 1) / intervalSeconds;
}

bool ValidateStoreOptions(const StoreOptions& options, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
  };
  if (options.folder.empty()) return fail("no output folder given");
  const CivilDate first = FirstDay(options);
  if (!IsValidDate(first)) return fail("the start date is not a calendar date");
  if (options.days < 1 || options.days > 36600) return fail("days must be from 1 to 36600");
  // The blob's packed time holds the years 2000 to 2063 only.
  const CivilDate last = AddDays(first, options.days - 1);
  if (first.year < 2000 || last.year > 2063) {
    return fail("the days must lie in the years 2000 to 2063");
  }
  if (options.devices < 1 || options.devices > 100000) {
    return fail("devices must be from 1 to 100000");
  }
  if (options.intervalSeconds < 1 || options.intervalSeconds > kSecondsPerDay) {
    return fail("the interval must be from 1 to 86400 seconds");
  }
  for (int skip : options.skipDays) {
    if (skip < 0 || skip >= options.days) {
      return fail("skipped day " + std::to_string(skip) + " is not from 0 to " +
                  std::to_string(options.days - 1));
    }
  }
  if (options.latePercent < 0 || options.resendPercent < 0 ||
      options.latePercent + options.resendPercent > 100) {
    return fail("late and resent fixes must together be from 0 to 100 percent");
  }
  return true;
}

std::vector<GpsFix> GenerateDeviceDay(const StoreOptions& options, int device, int dayOffset) {
  std::vector<GpsFix> fixes;
  if (!ValidateStoreOptions(options, nullptr) || device < 0 || device >= options.devices ||
      dayOffset < 0 || dayOffset >= options.days) {
    return fixes;
  }
  const int perDay = FixesPerDay(options.intervalSeconds);
  Vehicle vehicle(options.seed, device, options.fuel);
  for (int d = 0; d < dayOffset; ++d) {
    for (int k = 0; k < perDay; ++k) vehicle.AdvanceTo(FixClock(d, k, options.intervalSeconds));
  }
  fixes.reserve(static_cast<std::size_t>(perDay));
  for (int k = 0; k < perDay; ++k) {
    vehicle.AdvanceTo(FixClock(dayOffset, k, options.intervalSeconds));
    fixes.push_back(vehicle.Fix(FirstDay(options)));
  }
  return fixes;
}

namespace {

// Writes one day from the vehicles' states at the end of the day before.
bool WriteDay(const StoreOptions& options, int dayOffset, std::vector<Vehicle> vehicles,
              std::int64_t* rows, std::string* error) {
  const CivilDate first = FirstDay(options);
  const CivilDate date = AddDays(first, dayOffset);
  std::string path = options.folder;
  if (!path.empty() && path.back() != '/' && path.back() != xplat::kPathSep) {
    path += xplat::kPathSep;
  }
  path += DayFileName(date);
  DayFileOptions fileOptions;
  fileOptions.index = options.index;
  fileOptions.wal = options.wal;
  fileOptions.timeIndex = options.timeIndex;
  std::unique_ptr<DayFile> file = DayFile::Create(path, fileOptions, error);
  if (file == nullptr) return false;

  std::vector<std::string> names;
  for (int i = 0; i < options.devices; ++i) names.push_back(DeviceName(i));
  const int perDay = FixesPerDay(options.intervalSeconds);
  // Which fixes come late or twice: a draw per fix, the same for a seed.
  Rng draw((static_cast<std::uint64_t>(options.seed) << 32) ^ 0x5EEDu ^
           static_cast<std::uint64_t>(dayOffset) * 0x9E3779B97F4A7C15ull);
  const bool outOfOrder = options.latePercent > 0 || options.resendPercent > 0;
  struct Row {
    int device;
    std::string gpstime;
    std::string blob;
  };
  std::vector<Row> delivered;  // written after every fix of the day
  for (int k = 0; k < perDay; ++k) {
    const std::int64_t clock = FixClock(dayOffset, k, options.intervalSeconds);
    const int second = static_cast<int>(clock % kSecondsPerDay);
    const std::string gpstime = FormatGpsTime(date, second / 3600, second / 60 % 60, second % 60);
    for (int i = 0; i < options.devices; ++i) {
      vehicles[i].AdvanceTo(clock);
      const std::string blob = EncodeGpsFix(vehicles[i].Fix(first));
      bool inPlace = true;
      if (outOfOrder) {
        const double share = draw.Uniform() * 100;
        if (share < options.latePercent) {
          inPlace = false;
          delivered.push_back({i, gpstime, blob});
        } else if (share < options.latePercent + options.resendPercent) {
          delivered.push_back({i, gpstime, blob});
        }
      }
      if (inPlace && !file->AddRow(names[i], gpstime, &blob)) break;
    }
  }
  for (const Row& row : delivered) {
    if (!file->AddRow(names[row.device], row.gpstime, &row.blob)) break;
  }
  *rows = file->rows();
  return file->Finish(error);
}

std::string TruthTime(const CivilDate& first, std::int64_t clock) {
  const CivilDate date = AddDays(first, static_cast<int>(clock / kSecondsPerDay));
  const int second = static_cast<int>(clock % kSecondsPerDay);
  return FormatGpsTime(date, second / 3600, second / 60 % 60, second % 60);
}

bool WriteFuelTruth(const StoreOptions& options, const std::vector<Vehicle>& vehicles,
                    const std::vector<FuelTruth>& truths, std::string* error) {
  std::string path = options.folder;
  if (path.back() != '/' && path.back() != xplat::kPathSep) path += xplat::kPathSep;
  path += kFuelTruthFile;
  std::string text = "devIDNO,kind,start,end,amount,tank,sensor\n";
  const CivilDate first = FirstDay(options);
  char number[64];
  for (std::size_t i = 0; i < truths.size(); ++i) {
    const std::string tail = [&] {
      std::snprintf(number, sizeof number, ",%.0f,%d\n", vehicles[i].Tank(),
                    vehicles[i].Sensor() ? 1 : 0);
      return std::string(number);
    }();
    // Events and days merged by time: a day row sorts at its midnight.
    auto event = truths[i].events.begin();
    auto day = truths[i].usedByDay.begin();
    for (int d = 0; d < options.days; ++d) {
      for (; event != truths[i].events.end() && event->start < (d + 1) * std::int64_t{86400};
           ++event) {
        std::snprintf(number, sizeof number, "%.2f", event->amount);
        text += DeviceName(static_cast<int>(i)) + (event->refuel ? ",refuel," : ",drain,") +
                TruthTime(first, event->start) + "," + TruthTime(first, event->end) + "," + number +
                tail;
      }
      double used = 0;
      if (day != truths[i].usedByDay.end() && day->first == d) used = (day++)->second;
      std::snprintf(number, sizeof number, "%.2f", used);
      text += DeviceName(static_cast<int>(i)) + ",day," +
              TruthTime(first, std::int64_t{d} * kSecondsPerDay) + "," +
              TruthTime(first, std::int64_t{d} * kSecondsPerDay + kSecondsPerDay - 1) + "," +
              number + tail;
    }
  }
  std::ofstream file(xplat::FileSystemPath(path), std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (!file) {
    if (error != nullptr) *error = "cannot write " + path;
    return false;
  }
  return true;
}

std::vector<Vehicle> MakeVehicles(const StoreOptions& options, std::vector<FuelTruth>& truths) {
  std::vector<Vehicle> vehicles;
  vehicles.reserve(static_cast<std::size_t>(options.devices));
  for (int i = 0; i < options.devices; ++i) {
    vehicles.emplace_back(options.seed, i, options.fuel);
    if (options.fuel) vehicles.back().SetTruth(&truths[static_cast<std::size_t>(i)]);
  }
  return vehicles;
}

}  // namespace

bool GenerateStore(const StoreOptions& options, std::string* error, StoreStats* stats) {
  if (stats != nullptr) *stats = {};
  std::string failure;
  if (!ValidateStoreOptions(options, &failure)) {
    if (error != nullptr) *error = failure;
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(xplat::FileSystemPath(options.folder), ec);
  if (ec) {
    if (error != nullptr) *error = "cannot create " + options.folder + ": " + ec.message();
    return false;
  }

  // Every day starts from where the day before left the vehicles, so the
  // states at each midnight are found first (cheap next to the writing);
  // then the days are independent and are written in parallel.
  const int perDay = FixesPerDay(options.intervalSeconds);
  // The vehicles of this pass record the fuel truth.
  std::vector<FuelTruth> truths(options.fuel ? static_cast<std::size_t>(options.devices) : 0);
  std::vector<Vehicle> vehicles = MakeVehicles(options, truths);
  struct DayJob {
    int dayOffset;
    std::vector<Vehicle> start;
    std::int64_t rows = 0;
    std::string error;
    bool ok = false;
  };
  std::vector<DayJob> jobs;
  for (int d = 0; d < options.days; ++d) {
    const bool skipped =
        std::find(options.skipDays.begin(), options.skipDays.end(), d) != options.skipDays.end();
    if (!skipped) jobs.push_back({d, vehicles, 0, {}, false});
    if (d + 1 == options.days && !options.fuel) break;
    for (Vehicle& vehicle : vehicles) {
      for (int k = 0; k < perDay; ++k) vehicle.AdvanceTo(FixClock(d, k, options.intervalSeconds));
    }
  }
  if (options.fuel && !WriteFuelTruth(options, vehicles, truths, error)) return false;

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (std::size_t j = next++; j < jobs.size() && !failed; j = next++) {
      DayJob& job = jobs[j];
      job.ok = WriteDay(options, job.dayOffset, std::move(job.start), &job.rows, &job.error);
      if (!job.ok) failed = true;
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t helpers = std::min<std::size_t>(std::min(cores, 8u) - 1, jobs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads, same result
    }
  }
  work();
  for (std::thread& thread : threads) thread.join();

  StoreStats total;
  std::string firstError;
  for (const DayJob& job : jobs) {
    if (job.ok) {
      ++total.files;
      total.rows += job.rows;
    } else if (firstError.empty() && !job.error.empty()) {
      firstError = job.error;
    }
  }
  if (stats != nullptr) *stats = total;
  if (failed) {
    if (error != nullptr) *error = firstError;
    return false;
  }
  return true;
}
