/*
 * Joins a CPlayback to the map view and a row of controls. While playing, a timer calls Advance,
 * which ticks the playback with clock_ and has Show pass the result to the view, the slider and
 * the readout; a move of the slider seeks first and then runs Show too. A new track in the view
 * resets everything, since the playback reads the view's own fixes.
 */
#include "app/playbackbar.h"

#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSizePolicy>
#include <QSlider>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "app/trackview.h"

namespace {

constexpr int kSpeeds[] = {1, 2, 5, 10, 30, 60, 100, 300, 1000};

QString FormatTime(double seconds) {
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(seconds)), Qt::UTC)
      .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

}  // namespace

CPlaybackBar::CPlaybackBar(CTrackView* view, QWidget* parent) : QWidget(parent), view_(view) {
  elapsed_.start();
  // Play and Tick must read the same clock: replacing it while playing would count the difference
  // between the two as elapsed time.
  clock_ = [this] { return elapsed_.elapsed(); };

  play_ = new QPushButton(QStringLiteral("Play"), this);
  play_->setObjectName(QStringLiteral("playButton"));
  play_->setAccessibleName(QStringLiteral("Play"));
  speed_ = new QComboBox(this);
  speed_->setObjectName(QStringLiteral("playbackSpeed"));
  speed_->setAccessibleName(QStringLiteral("Playback speed"));
  for (int factor : kSpeeds) speed_->addItem(QStringLiteral("%1\u00d7").arg(factor), factor);
  speed_->setCurrentIndex(5);  // 60 times: an hour a minute
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setObjectName(QStringLiteral("playbackTime"));
  slider_->setAccessibleName(QStringLiteral("Playback time"));
  readout_ = new QLabel(this);
  readout_->setObjectName(QStringLiteral("playbackReadout"));
  readout_->setTextFormat(Qt::PlainText);
  // The text changes from frame to frame; ignoring its width keeps a long one from widening the
  // window.
  readout_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  timer_ = new QTimer(this);
  timer_->setInterval(kFrameMs);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(play_);
  layout->addWidget(speed_);
  layout->addWidget(slider_, 2);
  layout->addWidget(readout_, 3);

  connect(play_, &QPushButton::clicked, this, &CPlaybackBar::TogglePlay);
  connect(view_, &CTrackView::TrackSet, this, &CPlaybackBar::TrackChanged);
  connect(timer_, &QTimer::timeout, this, &CPlaybackBar::Advance);
  connect(speed_, &QComboBox::currentIndexChanged, this, &CPlaybackBar::SetSpeedIndex);
  // The slider counts whole seconds from the first fix, because an absolute time may not fit its
  // int.
  connect(slider_, &QSlider::valueChanged, this, [this](int value) {
    playback_.Seek(static_cast<double>(playback_.FirstTime() + value));
    Show();
  });
  // Owned by the parent where there is one, so the key works with the focus anywhere inside it,
  // not just in the bar.
  auto* space = new QShortcut(QKeySequence(Qt::Key_Space), parent != nullptr ? parent : this);
  space->setContext(Qt::WidgetWithChildrenShortcut);
  connect(space, &QShortcut::activated, this, &CPlaybackBar::TogglePlay);
  auto* slower =
      new QShortcut(QKeySequence(Qt::Key_BracketLeft), parent != nullptr ? parent : this);
  slower->setContext(Qt::WidgetWithChildrenShortcut);
  connect(slower, &QShortcut::activated, this,
          [this] { speed_->setCurrentIndex(std::max(0, speed_->currentIndex() - 1)); });
  auto* faster =
      new QShortcut(QKeySequence(Qt::Key_BracketRight), parent != nullptr ? parent : this);
  faster->setContext(Qt::WidgetWithChildrenShortcut);
  connect(faster, &QShortcut::activated, this, [this] {
    speed_->setCurrentIndex(std::min(speed_->count() - 1, speed_->currentIndex() + 1));
  });
  SetSpeedIndex(speed_->currentIndex());
  // The view may already hold a track, set before the connection above was made.
  TrackChanged();
}

void CPlaybackBar::SetSpeedIndex(int index) {
  playback_.SetSpeed(speed_->itemData(index).toDouble());
}

void CPlaybackBar::TrackChanged() {
  timer_->stop();
  playback_.SetTrack(&view_->Track(), view_->GapMinutes() * 60);
  SetSpeedIndex(speed_->currentIndex());
  {
    const QSignalBlocker block(slider_);
    // A range longer than an int can hold is cut to 2147483647 seconds.
    slider_->setRange(0, static_cast<int>(std::min<std::int64_t>(
                             playback_.LastTime() - playback_.FirstTime(), 0x7fffffff)));
    slider_->setValue(0);
    // In seconds: a minute for an arrow key, an hour for a page.
    slider_->setSingleStep(60);
    slider_->setPageStep(3600);
  }
  setEnabled(playback_.HasTrack());
  view_->SetPlayback(std::nullopt, {}, false);
  play_->setText(QStringLiteral("Play"));
  play_->setAccessibleName(QStringLiteral("Play"));
  readout_->setText(QString());
}

void CPlaybackBar::TogglePlay() {
  // The shortcuts may sit on the parent, so disabling the bar does not stop them.
  if (!playback_.HasTrack()) return;
  if (playback_.Playing()) {
    playback_.Pause();
    timer_->stop();
  } else {
    playback_.Play(clock_());
    timer_->start();
  }
  Show();
}

void CPlaybackBar::Advance() {
  if (playback_.Tick(clock_())) Show();
  // Tick ends the playing itself at the last fix, so the timer is stopped here, after Show has
  // turned the button back to Play.
  if (!playback_.Playing()) timer_->stop();
}

QString CPlaybackBar::Readout() const { return readout_->text(); }

void CPlaybackBar::Show() {
  const bool playing = playback_.Playing();
  play_->setText(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
  play_->setAccessibleName(play_->text());
  if (!playback_.HasTrack()) return;
  const auto [lat, lng] = playback_.Position();
  view_->SetPlayback(static_cast<std::int64_t>(std::llround(playback_.Time())), QPointF(lat, lng),
                     playing);
  {
    // Unblocked, valueChanged would seek to the slider's whole second: 61.98 would fall back to
    // 61, and the jumped gap would be forgotten before the readout tells it.
    const QSignalBlocker block(slider_);
    slider_->setValue(
        static_cast<int>(playback_.Time() - static_cast<double>(playback_.FirstTime())));
  }
  // The index fits the view's fixes because TrackChanged handed over that same vector. The speed
  // is the reached fix's own, not interpolated, and shows as 0 when it is not finite.
  const TrackFix& fix = view_->Track()[playback_.FixIndex()];
  const QLocale locale;
  QString text = locale.toString(playback_.DistanceKm(), 'f', 1) + QStringLiteral(" km, ") +
                 FormatTime(playback_.Time()) + QStringLiteral(", ") +
                 locale.toString(std::isfinite(fix.speedKmh) ? fix.speedKmh : 0, 'f', 0) +
                 QStringLiteral(" km/h");
  // Floored like the printed time, so at 59.6 both speak of second 59.
  const QString span =
      spanAt_ ? spanAt_(static_cast<std::int64_t>(std::floor(playback_.Time()))) : QString();
  if (!span.isEmpty()) text += QStringLiteral(", ") + span;
  if (const std::optional<double> gap = playback_.JumpedGap()) {
    // Rounded to whole minutes, then split: 4990 seconds give 83 minutes, shown as 1:23.
    const qint64 minutes = static_cast<qint64>(std::llround(*gap / 60));
    text += QStringLiteral(" (skipped a gap of %1:%2)")
                .arg(minutes / 60)
                .arg(minutes % 60, 2, 10, QLatin1Char('0'));
  }
  readout_->setText(text);
}
