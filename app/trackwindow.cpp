#include "app/trackwindow.h"

#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/trackview.h"

namespace {

// What a read on the reader's thread hands back.
struct TrackReadResult {
  TrackData track;
  bool ok = false;
  std::string error;
};

QString FormatTime(std::int64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
      .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

}  // namespace

CTrackWindow::CTrackWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("trackWindow"));
  setWindowTitle(QStringLiteral("Track"));

  chooserLabel_ = new QLabel(QStringLiteral("Device:"), this);
  chooser_ = new QComboBox(this);
  chooser_->setObjectName(QStringLiteral("deviceChooser"));
  chooser_->setAccessibleName(QStringLiteral("Device"));
  chooserLabel_->setBuddy(chooser_);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("trackStatus"));
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_->setWordWrap(true);
  view_ = new CTrackView(this);
  view_->setObjectName(QStringLiteral("trackView"));

  auto* top = new QHBoxLayout;
  top->addWidget(chooserLabel_);
  top->addWidget(chooser_);
  top->addWidget(status_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(view_, 1);

  connect(chooser_, &QComboBox::currentIndexChanged, this, [this](int index) { Load(index); });
  resize(720, 600);
}

CTrackWindow::~CTrackWindow() = default;

void CTrackWindow::SetSources(std::vector<TrackSource> sources, int current) {
  sources_ = std::move(sources);
  {
    const QSignalBlocker block(chooser_);
    chooser_->clear();
    for (const TrackSource& source : sources_) chooser_->addItem(source.device);
    if (current >= 0 && current < chooser_->count()) chooser_->setCurrentIndex(current);
  }
  const bool several = sources_.size() > 1;
  chooserLabel_->setVisible(several);
  chooser_->setVisible(several);
  Load(chooser_->currentIndex());
}

void CTrackWindow::Reload() { Load(chooser_->currentIndex()); }

QString CTrackWindow::Status() const { return status_->text(); }

void CTrackWindow::Load(int index) {
  reader_.Stop();  // a read of another file is of no use now
  view_->SetTrack({});
  if (index < 0 || index >= static_cast<int>(sources_.size())) {
    reading_ = false;
    setWindowTitle(QStringLiteral("Track"));
    status_->setText(QStringLiteral("No track file to show"));
    emit TrackRead();
    return;
  }
  const TrackSource& source = sources_[static_cast<std::size_t>(index)];
  setWindowTitle(QStringLiteral("Track of ") + source.device);
  status_->setText(QStringLiteral("Reading ") + source.path + QStringLiteral("..."));
  reading_ = true;
  const std::string path = QFile::encodeName(source.path).toStdString();
  reader_.Start(
      [path](std::stop_token stop) {
        TrackReadResult result;
        result.ok = ReadTrackFile(path, &result.track, &result.error, std::move(stop));
        return result;
      },
      [this](TrackReadResult result) {
        OnRead(&result.track, result.ok, QString::fromLocal8Bit(result.error));
      });
}

void CTrackWindow::OnRead(TrackData* track, bool ok, const QString& error) {
  reading_ = false;
  if (!ok) {
    status_->setText(error);
  } else {
    const QLocale locale;
    QString text;
    if (track->fixes.empty()) {
      text = QStringLiteral("No fixes in this track file");
    } else {
      text = locale.toString(static_cast<qlonglong>(track->fixes.size())) +
             QStringLiteral(" fixes, ") + FormatTime(track->fixes.front().time) +
             QStringLiteral(" to ") + FormatTime(track->fixes.back().time);
    }
    if (track->damagedRecords > 0) {
      text += QStringLiteral("; ") +
              locale.toString(static_cast<qlonglong>(track->damagedRecords)) +
              QStringLiteral(" damaged lines skipped (") +
              QString::fromStdString(track->firstDamage) + QStringLiteral(")");
    }
    status_->setText(text);
    view_->SetTrack(std::move(track->fixes));
  }
  emit TrackRead();
}
