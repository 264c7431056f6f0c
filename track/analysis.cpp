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
         motion.episodes.empty();
}

void DeviceResults::Clear() { motion.Clear(); }

DeviceAnalyser::DeviceAnalyser(const AnalysisSettings& settings) : motion_(settings.limits) {}

void DeviceAnalyser::Add(std::span<const GpsRecord> records) {
  for (const GpsRecord& record : records) motion_.Add(record);
}

void DeviceAnalyser::Finish() {
  if (finished_) return;
  motion_.Finish();
  finished_ = true;
}

DeviceResults& DeviceAnalyser::Settled() {
  MotionResults& made = motion_.Results();
  MoveAppend(settled_.motion.trips, made.trips);
  MoveAppend(settled_.motion.stops, made.stops);
  MoveAppend(settled_.motion.days, made.days);
  MoveAppend(settled_.motion.episodes, made.episodes);
  return settled_;
}

DeviceSummary DeviceAnalyser::Summary() const { return DeviceSummary{motion_.Summary()}; }
