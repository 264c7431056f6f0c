/*
 * Shows one device's track over a map with a table of its trips and stops, and keeps window layout
 * and map choice in the settings. A device change, SetSources and Reload all go through Load,
 * which empties the display and starts a background read; OnRead then fills the status, the view,
 * spans_ and the table. Maps are swapped through UseSource: source_ owns the tile source while the
 * view holds a bare pointer to it. An index into spans_ is also the table row and the row carried
 * by the map label, so the three must be rebuilt together, as ShowSpans does.
 */
#include "app/trackwindow.h"

#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStandardPaths>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/appsettings.h"
#include "app/maptiles.h"
#include "app/playbackbar.h"
#include "app/trackview.h"

// What a read on the reader's thread hands back.
struct CTrackWindow::ReadResult {
  TrackData track;
  // False until the track file has been read; the trips and stops files have no say in it.
  bool ok = false;
  // Shown in the status line when ok is false, and not looked at otherwise.
  std::string error;
  // Trips and stops in one list, ordered by start; stays empty when the track itself could not be
  // read.
  std::vector<TripSpan> spans;
};

namespace {

// Formatted in UTC, so the same fix reads the same whatever time zone the machine is set to.
QString FormatTime(std::int64_t seconds) {
  return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
      .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// Hours and minutes, rounded to the nearest minute with halves going up; a negative duration
// counts as zero. 89 seconds gives (89 + 30) / 60 = 1, so "0:01", while 90 gives 2, so "0:02".
// 3570 seconds gives 60 minutes, so "1:00".
QString FormatDuration(std::int64_t seconds) {
  const std::int64_t minutes = (std::max<std::int64_t>(0, seconds) + 30) / 60;
  return QStringLiteral("%1:%2").arg(minutes / 60).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// Texts holding outside text (a map file's name, a path) at most this long
// in a label; the middle gives way.
QString Shown(const QString& text, qsizetype most = 300) {
  // With the default of 300, a 400-character text becomes its first 150 characters, an ellipsis
  // and its last 150, which keeps both the start of a message and the file name at the end of a
  // path.
  if (text.size() <= most) return text;
  const qsizetype half = most / 2;
  return text.left(half) + QChar(0x2026) + text.right(half);
}

// A label for outside text: shown as it is (never as rich text, which
// would load pictures and follow links) and never widening the window.
void MakePlain(QLabel* label) {
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
}

// The trips and stops table, hidden until there are rows.
QTableWidget* MakeSpanTable(QWidget* parent) {
  auto* table = new QTableWidget(0, 5, parent);
  table->setObjectName(QStringLiteral("tripsTable"));
  table->setAccessibleName(QStringLiteral("Trips and stops"));
  table->setHorizontalHeaderLabels({QStringLiteral(""), QStringLiteral("Start"),
                                    QStringLiteral("End"), QStringLiteral("Duration"),
                                    QStringLiteral("Distance")});
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Hidden, but its default section size still serves the constructor as the height of one row.
  table->verticalHeader()->hide();
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table->hide();
  return table;
}

// Both dialogs return an empty string when cancelled, which is what the callers test for.
QString DefaultFileChooser(QWidget* parent, const QString& title, const QString& filter,
                           bool forSaving) {
  return forSaving ? QFileDialog::getSaveFileName(parent, title, QString(), filter)
                   : QFileDialog::getOpenFileName(parent, title, QString(), filter);
}

// url and attribution carry the present values in and the edited ones out. They are written only
// after OK, so a cancelled dialog leaves the caller's strings untouched. An empty address is
// accepted here and means "no server" to SetTileServer.
bool DefaultTileServerAsker(QWidget* parent, QString* url, QString* attribution) {
  QDialog dialog(parent);
  dialog.setWindowTitle(QStringLiteral("Tile server"));
  auto* urlEdit = new QLineEdit(*url, &dialog);
  urlEdit->setPlaceholderText(QStringLiteral("https://host/{z}/{x}/{y}.png"));
  auto* attributionEdit = new QLineEdit(*attribution, &dialog);
  auto* note = new QLabel(
      QStringLiteral("Tiles are asked of this server only while an address is set; leave it "
                     "empty for the built-in world. Use a server whose terms allow it, and give "
                     "the attribution they ask for."),
      &dialog);
  note->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* form = new QFormLayout(&dialog);
  form->addRow(QStringLiteral("&URL template:"), urlEdit);
  form->addRow(QStringLiteral("&Attribution:"), attributionEdit);
  form->addRow(note);
  form->addRow(buttons);
  dialog.resize(520, dialog.sizeHint().height());
  if (dialog.exec() != QDialog::Accepted) return false;
  *url = urlEdit->text().trimmed();
  *attribution = attributionEdit->text().trimmed();
  return true;
}

}  // namespace

// Builds the widgets first, then connects them, and restores layout and map last, because
// RestoreLayout and RestoreMap already work on the view, the labels and the settings-driven map.
// No track is read until SetSources is called.
CTrackWindow::CTrackWindow(QWidget* parent)
    : QWidget(parent, Qt::Window),
      chooseFile_(DefaultFileChooser),
      askTileServer_(DefaultTileServerAsker) {
  setObjectName(QStringLiteral("trackWindow"));
  setWindowTitle(QStringLiteral("Track"));
  // Set before RestoreMap runs below, since a remembered tile server is created with this folder.
  // A folder set later through SetTileCacheFolder reaches only servers created after that.
  tileCacheFolder_ =
      QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/tiles");

  chooserLabel_ = new QLabel(QStringLiteral("Device:"), this);
  chooser_ = new QComboBox(this);
  chooser_->setObjectName(QStringLiteral("deviceChooser"));
  chooser_->setAccessibleName(QStringLiteral("Device"));
  chooserLabel_->setBuddy(chooser_);
  chooserLabel_->setTextFormat(Qt::PlainText);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("trackStatus"));
  MakePlain(status_);
  view_ = new CTrackView(this);
  view_->setObjectName(QStringLiteral("trackView"));
  mapFileButton_ = new QPushButton(QStringLiteral("&Map file..."), this);
  tileServerButton_ = new QPushButton(QStringLiteral("&Tile server..."), this);
  worldButton_ = new QPushButton(QStringLiteral("Built-in &world"), this);
  saveButton_ = new QPushButton(QStringLiteral("Save &picture..."), this);
  mapNote_ = new QLabel(this);
  mapNote_->setObjectName(QStringLiteral("mapNote"));
  MakePlain(mapNote_);

  table_ = MakeSpanTable(this);

  auto* top = new QHBoxLayout;
  top->addWidget(chooserLabel_);
  top->addWidget(chooser_);
  // The stretch gives the status the width left over; its size policy ignores the text's own
  // width, so without the stretch it would have no claim to space.
  top->addWidget(status_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(mapFileButton_);
  buttons->addWidget(tileServerButton_);
  buttons->addWidget(worldButton_);
  buttons->addWidget(mapNote_, 1);
  buttons->addWidget(saveButton_);
  splitter_ = new QSplitter(Qt::Vertical, this);
  splitter_->addWidget(view_);
  splitter_->addWidget(table_);
  splitter_->setStretchFactor(0, 3);
  splitter_->setStretchFactor(1, 1);
  // Room for a few trips and stops at any size.
  table_->setMinimumHeight(table_->horizontalHeader()->sizeHint().height() +
                           5 * table_->verticalHeader()->defaultSectionSize() +
                           2 * table_->frameWidth());
  playback_ = new CPlaybackBar(view_, this);
  // The playback bar asks the window for the span's name by time, so it needs no copy of spans_
  // that could go stale after a new read.
  playback_->SetSpanAt([this](std::int64_t time) { return SpanAt(time); });
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(buttons);
  layout->addWidget(playback_);
  layout->addWidget(splitter_, 1);

  // Picking a device starts its read. SetSources blocks this signal while it refills the list.
  connect(chooser_, &QComboBox::currentIndexChanged, this, [this](int index) { Load(index); });
  connect(mapFileButton_, &QPushButton::clicked, this, &CTrackWindow::OnMapFile);
  connect(tileServerButton_, &QPushButton::clicked, this, &CTrackWindow::OnTileServer);
  connect(saveButton_, &QPushButton::clicked, this, &CTrackWindow::OnSavePicture);
  connect(worldButton_, &QPushButton::clicked, this, &CTrackWindow::UseWorld);
  connect(table_, &QTableWidget::itemSelectionChanged, this, &CTrackWindow::OnSpanSelected);
  // A click on a map label selects the matching row, and the selection change then highlights the
  // span, so clicks on the map and in the table share one path.
  connect(view_, &CTrackView::LabelClicked, table_, &QTableWidget::selectRow);
  RestoreLayout();
  RestoreMap();
}

// The layout is saved while the child widgets still exist. The view is a child, deleted by the
// QWidget base after this class's members are gone, so it must let go of the tile source before
// source_ frees it.
CTrackWindow::~CTrackWindow() {
  SaveLayout();
  view_->SetTileSource(nullptr);
}

// Both ends count as inside, and the first match wins. Since spans_ is in start order, a stop
// ending at 1000 and a trip starting at 1000 give the stop's name at exactly 1000.
QString CTrackWindow::SpanAt(std::int64_t time) const {
  for (const TripSpan& span : spans_) {
    if (time >= span.start && time <= span.end) {
      return (span.kind == TripSpan::Kind::kTrip ? QStringLiteral("Trip ")
                                                 : QStringLiteral("Stop ")) +
             QString::number(span.number);
    }
  }
  return QString();
}

// A closed window may only be hidden and live on for a long time, so the layout is written here
// too and not just in the destructor.
void CTrackWindow::hideEvent(QHideEvent* event) {
  SaveLayout();
  QWidget::hideEvent(event);
}

void CTrackWindow::RestoreLayout() {
  const CAppSettings settings;
  // With no geometry stored yet, or one that Qt rejects, the window gets this default size.
  if (!restoreGeometry(settings.Bytes(Setting::kTrackWindowGeometry))) resize(760, 720);
  // Applied whenever the table shows: while it is hidden the splitter has
  // nothing to split.
  splitState_ = settings.Bytes(Setting::kTrackWindowSplit);
}

void CTrackWindow::SaveLayout() {
  CAppSettings settings;
  settings.SetValue(Setting::kTrackWindowGeometry, saveGeometry());
  // isHidden tells whether the table itself was hidden, whereas isVisible would also be false once
  // the whole window is hidden, which is the case in hideEvent. When the table is hidden, the last
  // split seen is written again instead of a meaningless one.
  if (!table_->isHidden()) splitState_ = splitter_->saveState();
  settings.SetValue(Setting::kTrackWindowSplit, splitState_);
  const int index = chooser_->currentIndex();
  // A view the user chose is kept; one that follows the track is not.
  QString view;
  if (!view_->FollowsTrack() && index >= 0 && index < static_cast<int>(sources_.size())) {
    // Stored as device|x|y|zoom. 17 significant digits bring a double back exactly, so the view
    // does not drift over repeated saves.
    view = QStringLiteral("%1|%2|%3|%4")
               .arg(sources_[static_cast<std::size_t>(index)].device)
               .arg(view_->Centre().x(), 0, 'g', 17)
               .arg(view_->Centre().y(), 0, 'g', 17)
               .arg(view_->Zoom(), 0, 'g', 17);
  }
  // An empty string is written when the view follows the track, which wipes an older kept view.
  settings.SetValue(Setting::kTrackWindowView, view);
  settings.Sync();
}

// The view kept for this device, if any.
void CTrackWindow::RestoreView(const QString& device) {
  const QStringList parts = CAppSettings().Text(Setting::kTrackWindowView).split(QLatin1Char('|'));
  // An empty setting splits into one part, not four, so "nothing kept" ends here, as does a view
  // kept for another device.
  if (parts.size() != 4 || parts[0] != device) return;
  bool okX = false, okY = false, okZoom = false;
  const QPointF centre(parts[1].toDouble(&okX), parts[2].toDouble(&okY));
  const double zoom = parts[3].toDouble(&okZoom);
  // All three numbers must parse; a half-readable entry changes nothing.
  if (okX && okY && okZoom) view_->SetView(centre, zoom);
}

// Replaces the whole device list and reads one of them. A current out of range leaves the combo
// box on its first entry; an empty list leaves index -1, for which Load reports that there is no
// track.
void CTrackWindow::SetSources(std::vector<TrackSource> sources, int current) {
  sources_ = std::move(sources);
  {
    // Clearing the box and adding the first item both change its index, and each change would
    // start a read. The signal stays blocked and Load is called once at the end.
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

QString CTrackWindow::MapNote() const { return mapNote_->text(); }

// The one place where the map changes hands. A null source stands for the built-in world.
void CTrackWindow::UseSource(std::unique_ptr<CTileSource> source, const QString& note) {
  // The view is given the new source first; the assignment below destroys the old one, which the
  // view must no longer point to by then.
  view_->SetTileSource(source.get());
  source_ = std::move(source);
  mapNote_->setText(Shown(note));
}

// Records just the choice. The map file and server address keep their own settings.
void CTrackWindow::UseWorld() {
  UseSource(nullptr, QStringLiteral("Built-in world"));
  CAppSettings settings;
  settings.SetValue(Setting::kMapSource, QStringLiteral("world"));
  settings.Sync();
}

bool CTrackWindow::OpenMapFile(const QString& path) {
  auto file = std::make_unique<CMbTilesSource>();
  QString error;
  // A failed open returns before UseSource and before any setting is written, so the map in use
  // and the remembered one both survive.
  if (!file->Open(path, &error)) {
    mapNote_->setText(Shown(error));
    return false;
  }
  const QString note = QStringLiteral("Map file %1, zoom %2 to %3")
                           .arg(Shown(file->Name(), 80))
                           .arg(file->MinZoom())
                           .arg(file->MaxZoom());
  UseSource(std::move(file), note);
  CAppSettings settings;
  settings.SetValue(Setting::kMapFile, path);
  settings.SetValue(Setting::kMapSource, QStringLiteral("file"));
  settings.Sync();
  return true;
}

// Returns false only for an address that fails the template check, and then neither the map nor
// the settings have changed. Turning the server off counts as success.
bool CTrackWindow::SetTileServer(const QString& url, const QString& attribution) {
  CAppSettings settings;
  if (url.trimmed().isEmpty()) {
    // The server is off; a map file in use stays, and stays remembered.
    settings.SetValue(Setting::kTileUrl, QString());
    settings.Sync();
    // Falls back to the world when a server was in use, or when there was no source at all, which
    // also refreshes the note. With a map file open the cast gives null and source_ is set, so
    // nothing happens to the map.
    if (qobject_cast<CTileServerSource*>(source_.get()) != nullptr || source_ == nullptr)
      UseWorld();
    return true;
  }
  QString error;
  if (!CTileServerSource::IsValidTemplate(url.trimmed(), &error)) {
    mapNote_->setText(Shown(error));
    return false;
  }
  UseServer(url.trimmed(), attribution);
  settings.SetValue(Setting::kTileUrl, url.trimmed());
  settings.SetValue(Setting::kTileAttribution, attribution);
  settings.SetValue(Setting::kMapSource, QStringLiteral("server"));
  settings.Sync();
  return true;
}

// Expects an address that IsValidTemplate has accepted; both callers check first. It writes no
// settings, so RestoreMap can use it without storing again what it just read.
void CTrackWindow::UseServer(const QString& url, const QString& attribution) {
  auto server = std::make_unique<CTileServerSource>(url, attribution, tileCacheFolder_);
  // The host a tile comes from, not the template, which may hold a key.
  const QString host = server->TileUrl({0, 0, 0}).host();
  UseSource(std::move(server), QStringLiteral("Tile server ") + host);
}

void CTrackWindow::RestoreMap() {
  const CAppSettings settings;
  const QString file = settings.Text(Setting::kMapFile);
  const QString url = settings.Text(Setting::kTileUrl);
  QString choice = settings.Text(Setting::kMapSource);
  // Settings with an address or file but no recorded choice: a map file goes before a server, and
  // a server before the world.
  if (choice.isEmpty()) {
    choice = !file.isEmpty()  ? QStringLiteral("file")
             : !url.isEmpty() ? QStringLiteral("server")
                              : QStringLiteral("world");
  }
  if (choice == QLatin1String("file") && !file.isEmpty()) {
    OpenMapFile(file);  // which says why when it cannot be used
    return;
  }
  // A remembered address that fails the check is not reported; control falls through to the
  // built-in world's note.
  if (choice == QLatin1String("server") && !url.isEmpty()) {
    QString error;
    if (CTileServerSource::IsValidTemplate(url, &error)) {
      UseServer(url, settings.Text(Setting::kTileAttribution));
      return;
    }
  }
  // Without its data file the world cannot be drawn; say so rather than
  // leave an empty map unexplained.
  mapNote_->setText(view_->WorldError().isEmpty()
                        ? QStringLiteral("Built-in world")
                        : Shown(QStringLiteral("No built-in world: ") + view_->WorldError()));
}

void CTrackWindow::OnMapFile() {
  const QString path =
      chooseFile_(this, QStringLiteral("Map file"),
                  QStringLiteral("MBTiles map files (*.mbtiles);;All files (*)"), false);
  if (!path.isEmpty()) OpenMapFile(path);
}

void CTrackWindow::OnTileServer() {
  const CAppSettings settings;
  QString url = settings.Text(Setting::kTileUrl);
  QString attribution = settings.Text(Setting::kTileAttribution);
  // Pressing OK with the address cleared passes an empty URL on, which turns the server off.
  if (askTileServer_(this, &url, &attribution)) SetTileServer(url, attribution);
}

void CTrackWindow::OnSavePicture() {
  QString path = chooseFile_(
      this, QStringLiteral("Save picture"),
      QStringLiteral("PNG picture (*.png);;SVG drawing (*.svg);;PDF page (*.pdf)"), true);
  if (path.isEmpty()) return;
  // A name without an extension gets the picture format's.
  if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".png");
  QString error;
  // The extension decides the writer: "track.PDF" goes to SavePdf, whatever its case, and other
  // names go to the view. It is tested after ".png" is added, so a bare name is saved by the view.
  const bool pdf = QFileInfo(path).suffix().compare(QLatin1String("pdf"), Qt::CaseInsensitive) == 0;
  if (pdf ? SavePdf(path, &error) : view_->SavePicture(path, &error)) {
    mapNote_->setText(Shown(QStringLiteral("Saved ") + QDir::toNativeSeparators(path)));
  } else {
    mapNote_->setText(Shown(error));
  }
}

// One landscape A4 page: the title and the track's time range, the view
// (map, scale, legend, speed strip) as large as fits, then the trips and
// stops table as far as the page goes.
bool CTrackWindow::SavePdf(const QString& path, QString* error) {
  QPdfWriter writer(path);
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setPageOrientation(QPageLayout::Landscape);
  writer.setPageMargins(QMarginsF(12, 12, 12, 12), QPageLayout::Millimeter);
  writer.setResolution(96);  // a pixel of the view a pixel of the page
  writer.setTitle(windowTitle());
  writer.setCreator(QStringLiteral("Tarnwick"));
  QPainter painter;
  if (!painter.begin(&writer)) {
    *error = QStringLiteral("Cannot write ") + path;
    return false;
  }
  // In page pixels: A4 landscape less the margins is 273 by 186 mm, about 1031 by 703 at 96 per
  // inch.
  const QRectF page(QPointF(0, 0), QSizeF(writer.width(), writer.height()));
  painter.setFont(font());
  const QFontMetricsF metrics(font());
  // drawText places the baseline, so the first line starts one ascent down to stay inside the
  // page.
  double y = metrics.ascent();
  const std::vector<TrackFix>& fixes = view_->Track();
  painter.drawText(QPointF(0, y), windowTitle());
  y += metrics.height();
  if (!fixes.empty()) {
    painter.drawText(QPointF(0, y), FormatTime(fixes.front().time) + QStringLiteral(" to ") +
                                        FormatTime(fixes.back().time));
  }
  y += metrics.height();
  const QSizeF viewSize = view_->size();
  // The smaller ratio wins, so the view keeps its shape and fits both ways. With a table to
  // follow, the view gets 62% of the page height: a 760 by 500 view has ratios of about 1.36 and
  // 436 / 500 = 0.87, so it is drawn at 0.87. Without spans it may use all the height left.
  const double scale =
      std::min(page.width() / viewSize.width(),
               (spans_.empty() ? page.bottom() - y : page.height() * 0.62) / viewSize.height());
  // Shift and scale apply to the view alone; restore brings back page units for the table text
  // below.
  painter.save();
  painter.translate(0, y);
  painter.scale(scale, scale);
  view_->render(&painter);
  painter.restore();
  y += viewSize.height() * scale + metrics.height();
  // Column widths as fractions of the page width, one for each of the five table columns.
  const double widths[] = {0.14, 0.26, 0.26, 0.14, 0.14};
  const int rows = table_->rowCount();
  // Row -1 stands for the header line. With no rows the loop starts at 0 and ends at once, so no
  // lone header is drawn. It stops at the first line that would cross the bottom edge.
  for (int row = rows > 0 ? -1 : 0; row < rows && y + metrics.height() <= page.bottom(); ++row) {
    double x = 0;
    for (int column = 0; column < 5; ++column) {
      const QString text = row < 0 ? table_->horizontalHeaderItem(column)->text()
                                   : table_->item(row, column)->text();
      painter.drawText(QPointF(x, y), text);
      x += widths[column] * page.width();
    }
    y += metrics.height();
  }
  // end must come first, since it finishes the document; only then do the file's existence and
  // size say whether the page was written.
  if (!painter.end() || !QFileInfo(path).isFile() || QFileInfo(path).size() == 0) {
    *error = QStringLiteral("Cannot write ") + path;
    return false;
  }
  return true;
}

// Starts over for the given device. It returns while the read is still running, and TrackRead
// tells when it has ended. An index outside the list emits TrackRead before Load returns, so
// listeners must be connected beforehand.
void CTrackWindow::Load(int index) {
  reader_.Stop();  // a read of another file is of no use now
  // Emptied before the new read, so the previous device's track never stands under the new title,
  // nor remains when the read fails.
  view_->SetTrack({});
  spans_.clear();
  ShowSpans();
  if (index < 0 || index >= static_cast<int>(sources_.size())) {
    reading_ = false;
    setWindowTitle(QStringLiteral("Track"));
    status_->setText(QStringLiteral("No track file to show"));
    emit TrackRead();
    return;
  }
  const TrackSource& source = sources_[static_cast<std::size_t>(index)];
  setWindowTitle(QStringLiteral("Track of ") + source.device);
  status_->setText(Shown(QStringLiteral("Reading ") + source.path + QStringLiteral("...")));
  reading_ = true;
  // The file's name in the bytes the file system uses, as the reader takes a std::string and not a
  // QString.
  const std::string path = QFile::encodeName(source.path).toStdString();
  const QDir folder = QFileInfo(source.path).dir();
  // A run with trips and stops wrote them beside the track files.
  const std::string tripsPath =
      QFile::encodeName(folder.filePath(QStringLiteral("trips.csv"))).toStdString();
  const std::string stopsPath =
      QFile::encodeName(folder.filePath(QStringLiteral("stops.csv"))).toStdString();
  const std::string device = source.device.toStdString();
  // The worker gets its own copies of the strings and does not touch the window, whose sources_
  // may be replaced while it runs.
  reader_.Start(
      [path, tripsPath, stopsPath, device](std::stop_token stop) {
        ReadResult result;
        // The stop token lets a long read be given up when Load or the destructor stops the
        // reader.
        result.ok = ReadTrackFile(path, &result.track, &result.error, std::move(stop));
        if (result.ok) {
          // Trips are appended before stops, and the sort below is stable, so a trip and a stop
          // with the same start keep the trip first.
          for (const std::string& file : {tripsPath, stopsPath}) {
            std::vector<TripSpan> spans;
            std::string ignored;  // a missing or foreign file only means no rows
            if (ReadTripSpans(file, device, &spans, &ignored)) {
              result.spans.insert(result.spans.end(), spans.begin(), spans.end());
            }
          }
          std::stable_sort(result.spans.begin(), result.spans.end(),
                           [](const TripSpan& a, const TripSpan& b) { return a.start < b.start; });
        }
        return result;
      },
      [this](ReadResult result) { OnRead(&result); });
}

// Takes the result apart by moving out of it; the pointer is good only for this call. After a
// failure the view and table stay empty, as Load left them.
void CTrackWindow::OnRead(ReadResult* result) {
  reading_ = false;
  if (!result->ok) {
    status_->setText(Shown(QString::fromLocal8Bit(result->error)));
  } else {
    TrackData* track = &result->track;
    const QLocale locale;
    QString text;
    if (track->fixes.empty()) {
      text = QStringLiteral("No fixes in this track file");
    } else {
      // Count and time range are read here because the fixes are moved into the view further down.
      const std::size_t count = track->fixes.size();
      text = (count == 1
                  ? QStringLiteral("1 fix, ")
                  : locale.toString(static_cast<qlonglong>(count)) + QStringLiteral(" fixes, ")) +
             FormatTime(track->fixes.front().time) + QStringLiteral(" to ") +
             FormatTime(track->fixes.back().time);
    }
    if (track->damagedRecords > 0) {
      text += QStringLiteral("; ") +
              locale.toString(static_cast<qlonglong>(track->damagedRecords)) +
              QStringLiteral(" damaged lines skipped (") +
              QString::fromStdString(track->firstDamage) + QStringLiteral(")");
    }
    view_->SetTrack(std::move(track->fixes));
    // Asked after SetTrack, as the note concerns the track just handed over.
    if (!view_->OffMapNote().isEmpty()) text += QStringLiteral("; ") + view_->OffMapNote();
    status_->setText(Shown(text));
    spans_ = std::move(result->spans);
    ShowSpans();
    // Still the device that was read: choosing another one goes through Load, which stops this
    // read. The kept view is applied after SetTrack so that it has the last word.
    const int index = chooser_->currentIndex();
    if (index >= 0 && index < static_cast<int>(sources_.size())) {
      RestoreView(sources_[static_cast<std::size_t>(index)].device);
    }
  }
  emit TrackRead();
}

void CTrackWindow::ShowSpans() {
  // Emptying the table may drop a selection, and OnSpanSelected must not run while rows and spans_
  // are out of step.
  const QSignalBlocker block(table_);
  table_->clearContents();
  table_->setRowCount(static_cast<int>(spans_.size()));
  std::vector<MapStop> stops;
  std::vector<MapLabel> labels;
  const QLocale locale;
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const TripSpan& span = spans_[i];
    const bool trip = span.kind == TripSpan::Kind::kTrip;
    const int row = static_cast<int>(i);
    // Blank for stops, and for a trip whose distance is not a finite number.
    const QString distance = trip && std::isfinite(span.distanceKm)
                                 ? locale.toString(span.distanceKm, 'f', 1) + QStringLiteral(" km")
                                 : QString();
    const QString cells[] = {
        (trip ? QStringLiteral("Trip ") : QStringLiteral("Stop ")) + QString::number(span.number),
        FormatTime(span.start), FormatTime(span.end), FormatDuration(span.durationSeconds),
        distance};
    for (int column = 0; column < 5; ++column) {
      auto* item = new QTableWidgetItem(cells[column]);
      if (column >= 3) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      table_->setItem(row, column, item);
    }
    if (!trip) stops.push_back({span.lat, span.lng, span.durationSeconds});
    // A trip's label is its name, such as "Trip 2"; a stop adds its duration, such as "Stop 1,
    // 0:25". The row goes along so that a click can find its table row.
    labels.push_back(
        {span.lat, span.lng, trip ? cells[0] : cells[0] + QStringLiteral(", ") + cells[3], row});
  }
  view_->SetLabels(std::move(labels));
  // The split is noted before the table may be hidden, because it cannot be read afterwards. Every
  // Load hides the table through an empty spans_, so without this the user's split would be lost
  // on each read.
  if (!table_->isHidden()) splitState_ = splitter_->saveState();
  table_->setVisible(!spans_.empty());
  // Restored after the table is shown, since a splitter gives a hidden child no room.
  if (!spans_.empty() && !splitState_.isEmpty()) splitter_->restoreState(splitState_);
  view_->SetStops(std::move(stops));
}

void CTrackWindow::OnSpanSelected() {
  const QList<QTableWidgetSelectionRange> ranges = table_->selectedRanges();
  if (ranges.isEmpty()) {
    view_->ClearHighlight();
    return;
  }
  // Whole rows and single selection mean at most one row is chosen, so the first range's top row
  // is that row, and it indexes spans_ directly.
  const int row = ranges.front().topRow();
  if (row < 0 || row >= static_cast<int>(spans_.size())) return;
  const TripSpan& span = spans_[static_cast<std::size_t>(row)];
  view_->HighlightSpan(span.start, span.end);
}
