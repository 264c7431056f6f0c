// The window that shows exported tracks: a device chooser when there are
// several devices, a status line, the track over its map, and the device's
// trips and stops when the run wrote them. Its buttons choose the map
// (a map file or a tile server; the built-in world otherwise) and save the
// picture. Track files are read off the interface thread.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/backgroundjob.h"
#include "formats/trackcsv.h"
#include "formats/tripscsv.h"

class CPlaybackBar;
class CTileSource;
class CTrackView;
class QComboBox;
class QLabel;
class QPushButton;
class QSplitter;
class QTableWidget;

struct TrackSource {
  QString device;  // shown in the chooser and the title
  QString path;    // its track file
};

class CTrackWindow : public QWidget {
  Q_OBJECT

 public:
  // Asks for a file to open (forSaving false) or to write; empty: cancelled.
  using FileChooser = std::function<QString(QWidget* parent, const QString& title,
                                            const QString& filter, bool forSaving)>;
  // Asks for a tile server's URL template and attribution; false: cancelled.
  using TileServerAsker = std::function<bool(QWidget* parent, QString* url, QString* attribution)>;

  explicit CTrackWindow(QWidget* parent = nullptr);
  ~CTrackWindow() override;

  // Replace the platform's dialogs (tests drive the buttons with them).
  void SetFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
  void SetTileServerAsker(TileServerAsker asker) { askTileServer_ = std::move(asker); }
  // Where tile servers' answers are cached; the user's cache folder unless
  // set.
  void SetTileCacheFolder(const QString& folder) { tileCacheFolder_ = folder; }

  // Shows these devices; the chosen one (current) is read at once.
  void SetSources(std::vector<TrackSource> sources, int current = 0);
  // Reads the current device's file again (after a run rewrote it).
  void Reload();

  // The map under the track. Each is remembered in the settings and used
  // until another is chosen; a file or URL that cannot be used leaves the
  // map as it was and says why in MapNote. An empty URL turns the server
  // off.
  bool OpenMapFile(const QString& path);
  bool SetTileServer(const QString& url, const QString& attribution);
  // The map the remembered settings name, as at start.
  void RestoreMap();
  CTileSource* MapSource() const { return source_.get(); }
  QString MapNote() const;

  // The buttons.
  void OnMapFile();
  void OnTileServer();
  void OnSavePicture();
  // "Built-in world": no tiles; the file and server stay remembered.
  void UseWorld();

  const std::vector<TrackSource>& Sources() const { return sources_; }
  CTrackView* View() const { return view_; }
  CPlaybackBar* PlaybackBar() const { return playback_; }
  QComboBox* DeviceChooser() const { return chooser_; }
  // The current device's trips and stops (start order), as the table lists
  // them.
  QTableWidget* SpanTable() const { return table_; }
  const std::vector<TripSpan>& Spans() const { return spans_; }
  QString Status() const;
  bool IsReading() const { return reading_; }

 protected:
  void hideEvent(QHideEvent* event) override;

 signals:
  // A read ended: the track is shown, or the status says why not.
  void TrackRead();

 private:
  struct ReadResult;
  void Load(int index);
  void OnRead(ReadResult* result);
  void UseSource(std::unique_ptr<CTileSource> source, const QString& note);
  void UseServer(const QString& url, const QString& attribution);
  void RestoreLayout();
  void SaveLayout();
  void RestoreView(const QString& device);
  bool SavePdf(const QString& path, QString* error);
  // "Trip 2", "Stop 1": the span a time falls in; empty in none.
  QString SpanAt(std::int64_t time) const;
  void ShowSpans();
  void OnSpanSelected();

  std::vector<TrackSource> sources_;
  QLabel* chooserLabel_ = nullptr;
  QComboBox* chooser_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* mapNote_ = nullptr;
  QPushButton* mapFileButton_ = nullptr;
  QPushButton* tileServerButton_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QPushButton* worldButton_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QByteArray splitState_;
  CTrackView* view_ = nullptr;
  CPlaybackBar* playback_ = nullptr;
  QTableWidget* table_ = nullptr;
  std::vector<TripSpan> spans_;
  std::unique_ptr<CTileSource> source_;
  QString tileCacheFolder_;
  FileChooser chooseFile_;
  TileServerAsker askTileServer_;
  bool reading_ = false;
  // Declared last: stopped and joined before the rest goes. Starting a
  // read drops an older one's result.
  BackgroundJob reader_;
};
