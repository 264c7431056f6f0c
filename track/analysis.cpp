#include "track/analysis.h"

#include <iterator>
#include <utility>

#include "xlib/xcalendar.h"

namespace {

template <typename T>
void MoveAppend(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty()) {
    std::swap(to, from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

}  // namespace

bool DeviceResults::Empty() const {
  return motion.trips.empty() && motion.stops.empty() && motion.days.empty() &&
         motion.episodes.empty() && fuel.empty();
}

void DeviceResults::Clear() {
  motion.Clear();
  fuel.clear();
  tripFuel.clear();
  dayFuel.clear();
}

DeviceAnalyser::DeviceAnalyser(const AnalysisSettings& settings) : motion_(settings.limits) {
  if (settings.fuel) {
    fuel_ = std::make_unique<FuelAnalyser>(settings.fuelLimits);
    motion_.SetFixListener(fuel_.get());
  }
}

DeviceAnalyser::~DeviceAnalyser() = default;

void DeviceAnalyser::Add(std::span<const GpsRecord> records) {
  for (const GpsRecord& record : records) motion_.Add(record);
  Pump();
}

void DeviceAnalyser::Finish() {
  if (finished_) return;
  motion_.Finish();
  finished_ = true;
  Pump();
}

void DeviceAnalyser::Pump() {
  MotionResults& made = motion_.Results();
  if (fuel_) {
    for (const Stop& stop : made.stops) fuel_->AddStop(stop);
  }
  MoveAppend(settled_.motion.stops, made.stops);
  MoveAppend(settled_.motion.episodes, made.episodes);
  if (!fuel_) {
    MoveAppend(settled_.motion.trips, made.trips);
    MoveAppend(settled_.motion.days, made.days);
    return;
  }
  for (Trip& trip : made.trips) heldTrips_.push_back(std::move(trip));
  for (DayRow& day : made.days) heldDays_.push_back(std::move(day));
  made.trips.clear();
  made.days.clear();
  if (finished_) {
    fuel_->Finish();
  } else {
    fuel_->Process();
  }
  MoveAppend(settled_.fuel, fuel_->Events());
  ReleaseHeld();
}

namespace {

std::int64_t Midnight(const DayRow& day) {
  return DaysFromCivil({day.year, day.month, day.day}) * 86400;
}

}  // namespace

void DeviceAnalyser::ReleaseHeld() {
  // Until the level has changed once, a device may turn out to have no
  // sensor, and then its figures are empty rather than 0.
  const bool known = finished_ || fuel_->Sensor();
  const std::int64_t until = fuel_->SettledUntil();
  while (!heldTrips_.empty() && known && (finished_ || heldTrips_.front().end.seconds <= until)) {
    settled_.tripFuel.push_back(TripFuel(heldTrips_.front()));
    releasedTrip_ = heldTrips_.front().end.seconds;
    settled_.motion.trips.push_back(std::move(heldTrips_.front()));
    heldTrips_.pop_front();
  }
  while (!heldDays_.empty() && known &&
         (finished_ || Midnight(heldDays_.front()) + 86400 <= until)) {
    settled_.dayFuel.push_back(DayFuel(heldDays_.front()));
    releasedDay_ = Midnight(heldDays_.front()) + 86400;
    settled_.motion.days.push_back(std::move(heldDays_.front()));
    heldDays_.pop_front();
  }
  // The next trip starts where the last one released ended, the next day
  // at the midnight after the last one released; nothing released yet:
  // nothing may go.
  if (!releasedTrip_ || !releasedDay_) return;
  std::int64_t needed = std::min(*releasedTrip_, *releasedDay_);
  if (!heldTrips_.empty()) needed = std::min(needed, heldTrips_.front().start.seconds);
  if (!heldDays_.empty()) needed = std::min(needed, Midnight(heldDays_.front()));
  if (!finished_) fuel_->Forget(needed);
}

SpanFuel DeviceAnalyser::TripFuel(const Trip& trip) {
  SpanFuel f = fuel_->Span(trip.start.seconds, trip.end.seconds, trip.distanceGpsKm);
  if (f.negative) ++negativeSpans_;
  return f;
}

SpanFuel DeviceAnalyser::DayFuel(const DayRow& day) {
  const std::int64_t midnight = Midnight(day);
  SpanFuel f = fuel_->Span(midnight, midnight + 86400, day.distanceGpsKm);
  if (f.negative) ++negativeSpans_;
  return f;
}

DeviceResults& DeviceAnalyser::Settled() { return settled_; }

DeviceSummary DeviceAnalyser::Summary() const {
  DeviceSummary summary{motion_.Summary(), std::nullopt};
  if (fuel_) {
    FuelSummary fuel;
    fuel.sensor = fuel_->Sensor();
    fuel.range = fuel_->Range(summary.motion.distanceGpsKm);
    fuel.negativeSpans = negativeSpans_;
    summary.fuel = fuel;
  }
  return summary;
}
