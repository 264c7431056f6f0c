// The controls of a replay under the map: Play (named "Pause" while
// playing), the speed (1 to 1,000 times real time), a time slider, and a
// line telling the distance, time, speed and the trip or stop at that
// time. It moves the view's vehicle marker, the strip's cursor and the
// map with it. Space plays and pauses, [ and ] change the speed; the
// slider takes the arrow keys. The clock can be replaced (tests move
// their own and call Advance).
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "app/playback.h"

class CTrackView;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;

class CPlaybackBar : public QWidget {
  Q_OBJECT

 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds
  // What the vehicle was doing at a time ("Trip 2", "Stop 1"); empty: nothing known.
  using SpanAt = std::function<QString(std::int64_t time)>;
  static constexpr int kFrameMs = 33;

  CPlaybackBar(CTrackView* view, QWidget* parent = nullptr);

  void SetClock(Clock clock) { clock_ = std::move(clock); }
  void SetSpanAt(SpanAt spanAt) { spanAt_ = std::move(spanAt); }
  // The view's track changed (its TrackSet does this).
  void TrackChanged();

  void TogglePlay();
  // The clock moved on: one frame.
  void Advance();
  const CPlayback& Playback() const { return playback_; }
  QString Readout() const;

 private:
  void SetSpeedIndex(int index);
  void Show();

  CTrackView* view_;
  CPlayback playback_;
  QElapsedTimer elapsed_;
  Clock clock_;
  SpanAt spanAt_;
  QPushButton* play_ = nullptr;
  QComboBox* speed_ = nullptr;
  QSlider* slider_ = nullptr;
  QLabel* readout_ = nullptr;
  QTimer* timer_ = nullptr;
};
