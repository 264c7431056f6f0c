// The window that shows exported tracks: a device chooser when there are
// several devices, a status line and the track picture. Track files are read
// off the interface thread.
#pragma once

#include <QString>
#include <QWidget>
#include <vector>

#include "app/backgroundjob.h"
#include "app/trackcsv.h"

class CTrackView;
class QComboBox;
class QLabel;

struct TrackSource {
  QString device;  // shown in the chooser and the title
  QString path;    // its track file
};

class CTrackWindow : public QWidget {
  Q_OBJECT

 public:
  explicit CTrackWindow(QWidget* parent = nullptr);
  ~CTrackWindow() override;

  // Shows these devices; the chosen one (current) is read at once.
  void SetSources(std::vector<TrackSource> sources, int current = 0);
  // Reads the current device's file again (after a run rewrote it).
  void Reload();

  const std::vector<TrackSource>& Sources() const { return sources_; }
  CTrackView* View() const { return view_; }
  QComboBox* DeviceChooser() const { return chooser_; }
  QString Status() const;
  bool IsReading() const { return reading_; }

 signals:
  // A read ended: the track is shown, or the status says why not.
  void TrackRead();

 private:
  void Load(int index);
  void OnRead(TrackData* track, bool ok, const QString& error);

  std::vector<TrackSource> sources_;
  QLabel* chooserLabel_ = nullptr;
  QComboBox* chooser_ = nullptr;
  QLabel* status_ = nullptr;
  CTrackView* view_ = nullptr;
  bool reading_ = false;
  // Declared last: stopped and joined before the rest goes. Starting a
  // read drops an older one's result.
  BackgroundJob reader_;
};
