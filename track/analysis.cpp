/*
 * Turns one device's records into trips, stops, days, fuel events and place visits, and hands each
 * result on once later records can no longer change it. Add feeds the motion analyser, which
 * passes fixes on to the fuel and visit analysers as listeners; Pump then moves what they made
 * into settled_. With fuel on, trips and days wait in held queues until the fuel level is settled
 * past their end. Finish must follow the last Add to release what still waits.
 */
#include "track/analysis.h"

#include <iterator>
#include <utility>

#include "xlib/xcalendar.h"

namespace {

template <typename T>
void MoveAppend(std::vector<T>& to, std::vector<T>& from) {
  // Swapping spares the element moves when the target was drained. Either way `from` ends up
  // empty, so the next Pump does not deliver the same results twice.
  if (to.empty()) {
    std::swap(to, from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

}  // namespace

// The fuel figures and place names are not tested: they are added alongside a trip, stop, day or
// fuel event, so they hold nothing on their own.
bool DeviceResults::Empty() const {
  return motion.trips.empty() && motion.stops.empty() && motion.days.empty() &&
         motion.episodes.empty() && fuel.empty() && visits.empty();
}

// The companion lists match their results by index, so all must be cleared together; one left over
// would shift every later pairing.
void DeviceResults::Clear() {
  motion.Clear();
  fuel.clear();
  tripFuel.clear();
  dayFuel.clear();
  visits.clear();
  stopPlaces.clear();
  tripStartPlaces.clear();
  tripEndPlaces.clear();
  fuelPlaces.clear();
}

DeviceAnalyser::DeviceAnalyser(const AnalysisSettings& settings)
    : motion_(settings.limits), places_(settings.places) {
  if (settings.fuel) {
    fuel_ = std::make_unique<FuelAnalyser>(settings.fuelLimits);
    listeners_.to.push_back(fuel_.get());
  }
  if (places_) {
    VisitSettings visits = settings.visits;
    // Visits take the gap limit from the motion limits, overriding the one in their own settings,
    // so both split the track at the same gap length.
    visits.gapSeconds = settings.limits.gapSeconds;
    visits_ = std::make_unique<VisitAnalyser>(*places_, visits);
    visited_.assign(places_->Size(), false);
    listeners_.to.push_back(visits_.get());
  }
  if (!listeners_.to.empty()) motion_.SetFixListener(&listeners_);
}

DeviceAnalyser::~DeviceAnalyser() = default;

void DeviceAnalyser::Add(std::span<const GpsRecord> records) {
  for (const GpsRecord& record : records) motion_.Add(record);
  Pump();
}

void DeviceAnalyser::Finish() {
  if (finished_) return;
  motion_.Finish();
  if (visits_) visits_->Finish();
  // Set before Pump, which reads it to drop the waiting conditions and flush everything held.
  finished_ = true;
  Pump();
}

void DeviceAnalyser::Pump() {
  MotionResults& made = motion_.Results();
  if (fuel_) {
    // Stops must reach the fuel and visit analysers before MoveAppend empties the list.
    for (const Stop& stop : made.stops) fuel_->AddStop(stop);
  }
  if (visits_) SettleStops(made.stops);
  MoveAppend(settled_.motion.stops, made.stops);
  MoveAppend(settled_.motion.episodes, made.episodes);
  if (!fuel_) {
    for (Trip& trip : made.trips) SettleTrip(std::move(trip));
    made.trips.clear();
    MoveAppend(settled_.motion.days, made.days);
    if (visits_) ReleaseVisits();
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
  if (places_) {
    // Named while the events are still in the analyser's list, giving one fuelPlaces entry per
    // event in the same order.
    for (const FuelEvent& event : fuel_->Events()) {
      settled_.fuelPlaces.push_back(places_->NamesHolding(event.lat, event.lng));
    }
  }
  MoveAppend(settled_.fuel, fuel_->Events());
  ReleaseHeld();
  if (visits_) ReleaseVisits();
}

// A trip goes on with the names of the places at its ends, so both stay in
// the same order.
void DeviceAnalyser::SettleTrip(Trip&& trip) {
  if (places_) {
    settled_.tripStartPlaces.push_back(places_->NamesHolding(trip.start.lat, trip.start.lng));
    settled_.tripEndPlaces.push_back(places_->NamesHolding(trip.end.lat, trip.end.lng));
  }
  settled_.motion.trips.push_back(std::move(trip));
}

// Before the stops move on: they are told to the visits (for their stopped
// time) and named with the places holding them.
void DeviceAnalyser::SettleStops(const std::vector<Stop>& stops) {
  for (const Stop& stop : stops) {
    visits_->OnStop(stop.start.seconds, stop.end.seconds);
    settled_.stopPlaces.push_back(places_->NamesHolding(stop.lat, stop.lng));
  }
}

// Visits wait for every stop that can still overlap them.
void DeviceAnalyser::ReleaseVisits() {
  // The caller may not have drained earlier visits, so counting starts behind them: with 2 left
  // and 3 released, only indexes 2 to 4 are counted. Three visits to one place add 3 to visits but
  // 1 to placesVisited.
  const std::size_t before = settled_.visits.size();
  visits_->Release(finished_ ? std::nullopt : motion_.OpenStopsFrom(), &settled_.visits);
  for (std::size_t i = before; i < settled_.visits.size(); ++i) {
    ++visitSummary_.visits;
    const std::uint32_t place = settled_.visits[i].place;
    if (!visited_[place]) {
      visited_[place] = true;
      ++visitSummary_.placesVisited;
    }
  }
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
  // Only the front is tested, so a trip that must wait also holds back those behind it and the
  // order stays. Its fuel and end are read before SettleTrip moves it away.
  while (!heldTrips_.empty() && known && (finished_ || heldTrips_.front().end.seconds <= until)) {
    settled_.tripFuel.push_back(TripFuel(heldTrips_.front()));
    releasedTrip_ = heldTrips_.front().end.seconds;
    SettleTrip(std::move(heldTrips_.front()));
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
  // Fuel data from the earliest start still to be asked for must stay. With the last trip ended at
  // 200000, the last day at 172800 and a held trip starting at 210000, needed is 172800.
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

// The span runs from midnight to midnight, not from first to last fix, so consecutive days meet
// without a gap. A negative day counts in addition to any negative trip within it.
SpanFuel DeviceAnalyser::DayFuel(const DayRow& day) {
  const std::int64_t midnight = Midnight(day);
  SpanFuel f = fuel_->Span(midnight, midnight + 86400, day.distanceGpsKm);
  if (f.negative) ++negativeSpans_;
  return f;
}

// The caller may take results out and clear them between calls; the summary counts are kept apart
// and are unaffected.
DeviceResults& DeviceAnalyser::Settled() { return settled_; }

// Visits and fuel stay empty when that analysis is off, which differs from a count of 0. Before
// Finish, held trips and days are not yet in negativeSpans.
DeviceSummary DeviceAnalyser::Summary() const {
  DeviceSummary summary{motion_.Summary(), std::nullopt, std::nullopt};
  if (visits_) summary.visits = visitSummary_;
  if (fuel_) {
    FuelSummary fuel;
    fuel.sensor = fuel_->Sensor();
    fuel.range = fuel_->Range(summary.motion.distanceGpsKm);
    fuel.negativeSpans = negativeSpans_;
    summary.fuel = fuel;
  }
  return summary;
}
