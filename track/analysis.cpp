#include "track/analysis.h"

#include <iterator>
#include <utility>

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
         motion.episodes.empty() && visits.empty();
}

void DeviceResults::Clear() {
  motion.Clear();
  visits.clear();
  stopPlaces.clear();
  tripStartPlaces.clear();
  tripEndPlaces.clear();
}

DeviceAnalyser::DeviceAnalyser(const AnalysisSettings& settings)
    : motion_(settings.limits), places_(settings.places) {
  if (!places_) return;
  VisitSettings visits = settings.visits;
  visits.gapSeconds = settings.limits.gapSeconds;
  visits_ = std::make_unique<VisitAnalyser>(*places_, visits);
  visited_.assign(places_->Size(), false);
  motion_.SetFixListener(visits_.get());
}

void DeviceAnalyser::Add(std::span<const GpsRecord> records) {
  for (const GpsRecord& record : records) motion_.Add(record);
}

void DeviceAnalyser::Finish() {
  if (finished_) return;
  motion_.Finish();
  if (visits_) visits_->Finish();
  finished_ = true;
}

DeviceResults& DeviceAnalyser::Settled() {
  MotionResults& made = motion_.Results();
  if (visits_) SettlePlaces(made);
  MoveAppend(settled_.motion.trips, made.trips);
  MoveAppend(settled_.motion.stops, made.stops);
  MoveAppend(settled_.motion.days, made.days);
  MoveAppend(settled_.motion.episodes, made.episodes);
  return settled_;
}

// Before the made rows move on: the stops are told to the visits (for their
// stopped time) and named with the places holding them.
void DeviceAnalyser::SettlePlaces(MotionResults& made) {
  for (const Stop& stop : made.stops) {
    visits_->OnStop(stop.start.seconds, stop.end.seconds);
    settled_.stopPlaces.push_back(places_->NamesHolding(stop.lat, stop.lng));
  }
  for (const Trip& trip : made.trips) {
    settled_.tripStartPlaces.push_back(places_->NamesHolding(trip.start.lat, trip.start.lng));
    settled_.tripEndPlaces.push_back(places_->NamesHolding(trip.end.lat, trip.end.lng));
  }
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

DeviceSummary DeviceAnalyser::Summary() const {
  DeviceSummary summary{motion_.Summary(), std::nullopt};
  if (visits_) summary.visits = visitSummary_;
  return summary;
}
