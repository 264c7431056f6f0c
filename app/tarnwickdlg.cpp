#include "app/tarnwickdlg.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QDate>
#include <QDateEdit>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStringListModel>
#include <QTimeZone>
#include <QUrl>
#include <algorithm>
#include <string_view>
#include <utility>

#include "app/aboutdlg.h"
#include "app/appicon.h"
#include "app/appsettings.h"
#include "app/devicesdlg.h"
#include "app/dialogunits.h"
#include "app/resource.h"
#include "app/trackwindow.h"
#include "db/sqlitemanager.h"
#include "formats/runreport.h"
#include "formats/trackfile.h"
#include "formats/workbook.h"
#include "store/dayfiles.h"
#include "xlib/platform.h"
#include "xlib/xdatetime.h"

namespace {

// The workbook the Workbook box writes, in the export folder beside the
// CSV files (track files start with "gps_", so no device can name it).
constexpr const char* kWorkbookName = "workbook.xlsx";

enum class Kind {
  kDefaultButton,
  kButton,
  kStatic,
  kEdit,
  kDatePicker,
  kList,
  kWarning,
  kProgress,
  kSummary,
  kCheck,
  kZoneList,
};

// How a control follows the window when it is made larger than the
// template: moved right or down by the growth, or stretched by it.
enum Anchor : unsigned { kFixed = 0, kMoveX = 1, kMoveY = 2, kGrowX = 4, kGrowY = 8 };

struct ControlTemplate {
  int id;  // 0: a static text without an id
  Kind kind;
  const char* text;
  int x, y, cx, cy;  // dialog units
  unsigned anchor = kFixed;
  int buddy = 0;                         // a static text: the control it names
  const char* accessibleName = nullptr;  // a control no static text names
  const char* toolTip = nullptr;
};

// Template 102, in creation and tab order, then what was added to it.
constexpr ControlTemplate kControls[] = {
    {IDC_EXPORT, Kind::kDefaultButton, "Export", 134, 91, 71, 18},
    {0, Kind::kStatic, "DevIDNO:", 23, 58, 32, 8, kFixed, IDC_DEVIDNO},
    {IDC_DEVIDNO, Kind::kEdit, "", 59, 55, 66, 14},
    {0, Kind::kStatic, "DB Path:", 27, 18, 28, 8, kFixed, IDC_DBPATH},
    {IDC_DBPATH, Kind::kEdit, "", 59, 16, 143, 14, kGrowX},
    {IDC_START_DATE, Kind::kDatePicker, "", 59, 74, 66, 15},
    {0, Kind::kStatic, "Start Date:", 19, 78, 36, 8, kFixed, IDC_START_DATE},
    {IDC_END_DATE, Kind::kDatePicker, "", 59, 95, 66, 15},
    {0, Kind::kStatic, "End Date:", 23, 99, 32, 8, kFixed, IDC_END_DATE},
    {0, Kind::kStatic, "Export Path:", 15, 38, 40, 8, kFixed, IDC_EXPORTPATH},
    {IDC_EXPORTPATH, Kind::kEdit, "", 59, 36, 143, 14, kGrowX},
    {IDC_LOG, Kind::kList, "", 8, 115, 220, 147, kGrowX | kGrowY, 0, "Progress lines"},
    {IDC_BROWSE_DB, Kind::kButton, "...", 205, 16, 24, 14, kMoveX, 0, "Choose DB Path"},
    {IDC_BROWSE_EXPORT, Kind::kButton, "...", 205, 36, 24, 14, kMoveX, 0, "Choose Export Path"},
    // Beside the dates, in the room right of the start date.
    {IDC_DATE_WARNING, Kind::kWarning, "End Date is before Start Date", 129, 72, 100, 18},
    // A row under the list.
    {IDC_SHOW_TRACK, Kind::kButton, "Show track...", 8, 266, 60, 16, kMoveY},
    {IDC_PROGRESS, Kind::kProgress, "", 72, 268, 100, 12, kMoveY | kGrowX, 0, "Days exported"},
    {IDC_CANCEL_RUN, Kind::kButton, "Cancel", 176, 266, 52, 16, kMoveX | kMoveY},
    // Beside DevIDNO, in the room above the date warning.
    {IDC_DEVICES, Kind::kButton, "Devices\u2026", 129, 55, 50, 14, kFixed, 0, nullptr,
     "List the devices with rows from Start Date to End Date and choose some"},
    // Under the list: what the last run did.
    {IDC_SUMMARY, Kind::kSummary, "", 8, 284, 220, 20, kMoveY | kGrowX, 0, "Export summary"},
    // A column right of the template: the run's outputs.
    {IDC_OPEN_FOLDER, Kind::kButton, "Open folder", 240, 266, 60, 16, kMoveX | kMoveY, 0, nullptr,
     "Open the last run's export folder in the file manager"},
    {IDC_FORMAT_CSV, Kind::kCheck, "CSV", 240, 16, 60, 10, kMoveX, 0, nullptr,
     "Each device's track file gps_<DevIDNO>.csv is always written"},
    {IDC_FORMAT_GPX, Kind::kCheck, "GPX", 240, 30, 60, 10, kMoveX, 0, nullptr,
     "Also write each device's track as a GPX file, for GPS tools and map programs"},
    {IDC_FORMAT_GEOJSON, Kind::kCheck, "GeoJSON", 240, 44, 60, 10, kMoveX, 0, nullptr,
     "Also write each device's track as a GeoJSON file, for web maps and GIS programs"},
    {IDC_FORMAT_KML, Kind::kCheck, "KML", 240, 58, 60, 10, kMoveX, 0, nullptr,
     "Also write each device's track as a KML file, for globe viewers"},
    {IDC_CSV_FULL_PRECISION, Kind::kCheck, "Full precision", 310, 16, 80, 10, kMoveX, 0, nullptr,
     "CSV: write positions, speed and mileage with every stored digit instead of six "
     "significant digits"},
    {IDC_CSV_EXCEL, Kind::kCheck, "Excel-friendly", 310, 30, 80, 10, kMoveX, 0, nullptr,
     "CSV: write the file so a spreadsheet opens it with its columns and times intact"},
    {IDC_TRIPS, Kind::kCheck, "Trips and stops", 310, 44, 80, 10, kMoveX, 0, nullptr,
     "Also write trips.csv and stops.csv: when each vehicle drove and where it stopped "
     "(and the stops in the map files)"},
    {IDC_DAILY, Kind::kCheck, "Daily summary", 310, 58, 80, 10, kMoveX, 0, nullptr,
     "Also write daily.csv: distance, driving and stopped time of each vehicle per day"},
    {IDC_FUEL, Kind::kCheck, "Fuel", 310, 72, 80, 10, kMoveX, 0, nullptr,
     "Also write fuel.csv: each vehicle's refuels and drains; trips and days gain the fuel "
     "burnt, the map files the events"},
    {0, Kind::kStatic, "Time zone:", 240, 76, 40, 8, kMoveX, IDC_TIME_ZONE},
    {IDC_TIME_ZONE, Kind::kZoneList, "", 240, 87, 150, 14, kMoveX, 0, nullptr,
     "The zone the track times are written in; type to search the IANA names"},
    // Visits, under the places file they need.
    {IDC_VISITS, Kind::kCheck, "Visits", 240, 130, 80, 10, kMoveX, 0, nullptr,
     "Also write visits.csv: when each vehicle arrived at and left each place of the places "
     "file (and the places of trips and stops)"},
    {IDC_PLACES_FILE, Kind::kButton, "Places file\u2026", 240, 106, 66, 14, kMoveX, 0, nullptr,
     "Choose the places file: GeoJSON polygons and points with a radius, or CSV "
     "name,lat,lng,radiusM"},
    {IDC_PLACES_NAME, Kind::kSummary, "", 310, 108, 80, 20, kMoveX, 0, "Places file"},
    {IDC_WORKBOOK, Kind::kCheck, "Workbook", 240, 140, 80, 10, kMoveX, 0, nullptr,
     "Also write workbook.xlsx: every report of the run in one spreadsheet workbook, with "
     "real dates, durations and numbers"},
};
// The template's 236 units and a column right of it.
constexpr int kDialogWidth = 396;
// The template's 269 units, the row and the summary under the list.
constexpr int kDialogHeight = 308;

QColor WarningColour() { return QColor(176, 0, 32); }

// A date picker that Tab leaves at once, as the operator expects of a date
// field; the stock widget first steps through the date's sections (typing a
// separator or the arrow keys still do).
class CDateTimeCtrl : public QDateEdit {
 public:
  using QDateEdit::QDateEdit;

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<const QKeyEvent*>(event);
      const bool plain = !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
      if (plain && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) {
        const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
        if (QWidget::focusNextPrevChild(forward)) return true;
      }
    }
    return QDateEdit::event(event);
  }
};

QLabel* MakeWarning(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setWordWrap(true);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, WarningColour());
  label->setPalette(palette);
  label->hide();
  return label;
}

QDateEdit* MakeDatePicker(QWidget* parent) {
  auto* picker = new CDateTimeCtrl(QDate::currentDate(), parent);
  // Only the dates the export can name: earlier years would be read as
  // another day.
  picker->setDateRange(QDate(xDateTime::kFirstYear, 1, 1), QDate(xDateTime::kLastYear, 12, 31));
  picker->setCalendarPopup(true);
  picker->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat));
  return picker;
}

QLabel* MakeSummary(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QComboBox* MakeZoneList(QWidget* parent) {
  auto* zones = new QComboBox(parent);
  QList<QByteArray> ids = QTimeZone::availableTimeZoneIds();
  // The machine's zone is the default even where the list lacks its
  // name (a container's Etc/UTC).
  const QByteArray own = QTimeZone::systemTimeZoneId();
  if (!own.isEmpty() && !ids.contains(own)) ids.prepend(own);
  for (const QByteArray& id : ids) zones->addItem(QString::fromLatin1(id));
  // Typing searches: any part of a name, case ignored.
  zones->setEditable(true);
  zones->setInsertPolicy(QComboBox::NoInsert);
  zones->completer()->setFilterMode(Qt::MatchContains);
  zones->completer()->setCaseSensitivity(Qt::CaseInsensitive);
  zones->completer()->setCompletionMode(QCompleter::PopupCompletion);
  return zones;
}

QProgressBar* MakeProgressBar(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 1);
  bar->setValue(0);
  bar->setTextVisible(false);  // until a run gives it something to count
  return bar;
}

// The widget a template line asks for, with its kind's settings.
QWidget* MakeControl(const ControlTemplate& tpl, QWidget* parent) {
  const QString text = QString::fromUtf8(tpl.text);
  switch (tpl.kind) {
    case Kind::kDefaultButton:
    case Kind::kButton: {
      auto* button = new QPushButton(text, parent);
      button->setDefault(tpl.kind == Kind::kDefaultButton);
      return button;
    }
    case Kind::kStatic: {
      auto* label = new QLabel(text, parent);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      return label;
    }
    case Kind::kWarning:
      return MakeWarning(text, parent);
    case Kind::kEdit:
      return new QLineEdit(parent);
    case Kind::kDatePicker:
      return MakeDatePicker(parent);
    case Kind::kList: {
      auto* list = new QListWidget(parent);
      // Lines stay in the order they were inserted: newest on top.
      list->setSortingEnabled(false);
      return list;
    }
    case Kind::kSummary:
      return MakeSummary(parent);
    case Kind::kCheck:
      return new QCheckBox(text, parent);
    case Kind::kZoneList:
      return MakeZoneList(parent);
    case Kind::kProgress:
      return MakeProgressBar(parent);
  }
  return nullptr;
}

// What only shows, and so is no tab stop.
bool ShowsOnly(Kind kind) {
  return kind == Kind::kStatic || kind == Kind::kWarning || kind == Kind::kSummary ||
         kind == Kind::kProgress;
}

SYSTEMTIME ToSystemTime(const QDate& date) {
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(date.year());
  st.wMonth = static_cast<std::uint16_t>(date.month());
  st.wDayOfWeek = static_cast<std::uint16_t>(date.dayOfWeek() % 7);  // Sunday is 0
  st.wDay = static_cast<std::uint16_t>(date.day());
  return st;
}

void AppendSeparator(QString* folder) {
  const QChar separator = QLatin1Char(xplat::kPathSep);
  if (folder->isEmpty() || folder->back() != separator) folder->append(separator);
}

std::string ToMultiByte(const QString& text) { return text.toLocal8Bit().toStdString(); }

}  // namespace

CTarnwickDlg::CTarnwickDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_hIcon(MakeAppIcon()),
      m_chooseFolder([](QWidget* owner, const QString& title) {
        return QFileDialog::getExistingDirectory(owner, title);
      }),
      m_askCancel([](QWidget* owner) {
        return QMessageBox::question(owner, QStringLiteral("Tarnwick"),
                                     QStringLiteral("An export is running. Cancel it and close?"),
                                     QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
      }),
      m_openUrl([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      m_chooseFile([](QWidget* owner, const QString& title, const QString& filter) {
        return QFileDialog::getOpenFileName(owner, title, QString(), filter);
      }) {
  CSQLiteManager::Instance().Start();

  setObjectName(QString::number(IDD_TARNWICK_DIALOG));
  setWindowTitle(QStringLiteral("Tarnwick"));
  setWindowIcon(m_hIcon);
  QFont dialogFont = font();
  dialogFont.setPointSize(9);
  setFont(dialogFont);

  CreateControls();
  LayOutControls();
  RestoreSettings();
  UpdateCompletion();

  // Linux window managers give a program no window menu of its own, so the
  // About entry sits in the dialog's context menu, after a separator.
  setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* separator = new QAction(this);
  separator->setSeparator(true);
  addAction(separator);
  auto* about = new QAction(QString::fromUtf8(kAboutEntryText), this);
  about->setObjectName(QString::number(IDM_ABOUTBOX));
  about->setData(IDM_ABOUTBOX);
  connect(about, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUTBOX); });
  addAction(about);

  // The first tab stop starts with the focus.
  m_btnExport->setFocus(Qt::OtherFocusReason);
}

CTarnwickDlg::~CTarnwickDlg() {
  // The workers use the manager: they go first.
  m_exportJob.Stop();
  m_completionJob.Stop();
  // Its listing uses the manager too; its closing starts no new one.
  if (m_devicesDlg != nullptr) m_devicesDlg->disconnect(this);
  delete m_devicesDlg.data();
  CSQLiteManager& manager = CSQLiteManager::Instance();
  manager.RequestStop();
  manager.WaitForExit(INFINITE);
}

void CTarnwickDlg::CreateControls() {
  QWidget* previous = nullptr;
  for (const ControlTemplate& tpl : kControls) {
    QWidget* control = MakeControl(tpl, this);
    if (tpl.id != 0) control->setObjectName(QString::number(tpl.id));
    if (tpl.accessibleName != nullptr) {
      control->setAccessibleName(QString::fromUtf8(tpl.accessibleName));
    }
    if (tpl.toolTip != nullptr) control->setToolTip(QString::fromUtf8(tpl.toolTip));
    if (!ShowsOnly(tpl.kind)) {
      if (previous != nullptr) setTabOrder(previous, control);
      previous = control;
    }
    m_controls.push_back(control);
  }
  NameFieldsByTheirLabels();
  FindControls();
  ConnectControls();
}

QWidget* CTarnwickDlg::Control(int id) const { return findChild<QWidget*>(QString::number(id)); }

void CTarnwickDlg::NameFieldsByTheirLabels() {
  // Each static text is its control's buddy and gives it its accessible
  // name, so a screen reader names every field as the label shows it.
  for (std::size_t i = 0; i < std::size(kControls); ++i) {
    const ControlTemplate& tpl = kControls[i];
    if (tpl.kind != Kind::kStatic || tpl.buddy == 0) continue;
    auto* label = static_cast<QLabel*>(m_controls[i]);
    QWidget* named = Control(tpl.buddy);
    label->setBuddy(named);
    QString name = label->text();
    if (name.endsWith(QLatin1Char(':'))) name.chop(1);
    named->setAccessibleName(name);
  }
}

void CTarnwickDlg::FindControls() {
  m_btnExport = static_cast<QPushButton*>(Control(IDC_EXPORT));
  m_editDevIdno = static_cast<QLineEdit*>(Control(IDC_DEVIDNO));
  m_editDbPath = static_cast<QLineEdit*>(Control(IDC_DBPATH));
  m_editExportPath = static_cast<QLineEdit*>(Control(IDC_EXPORTPATH));
  m_dtStart = static_cast<QDateEdit*>(Control(IDC_START_DATE));
  m_dtEnd = static_cast<QDateEdit*>(Control(IDC_END_DATE));
  m_lstLog = static_cast<QListWidget*>(Control(IDC_LOG));
  m_dateWarning = static_cast<QLabel*>(Control(IDC_DATE_WARNING));
  m_btnShowTrack = static_cast<QPushButton*>(Control(IDC_SHOW_TRACK));
  m_progressBar = static_cast<QProgressBar*>(Control(IDC_PROGRESS));
  m_btnCancel = static_cast<QPushButton*>(Control(IDC_CANCEL_RUN));
  m_btnCancel->setEnabled(false);  // only a run can be cancelled
  // It has the focus during a run: Enter, pressed out of habit, must not
  // cancel it (Space still does).
  m_btnCancel->setAutoDefault(false);
  m_btnShowTrack->setToolTip(
      QStringLiteral("Draw the track file of DevIDNO in the Export Path folder"));
  m_btnDevices = static_cast<QPushButton*>(Control(IDC_DEVICES));
  m_summary = static_cast<QLabel*>(Control(IDC_SUMMARY));
  m_btnOpenFolder = static_cast<QPushButton*>(Control(IDC_OPEN_FOLDER));
  m_btnOpenFolder->setEnabled(false);  // until a run has written somewhere
  m_chkCsv = static_cast<QCheckBox*>(Control(IDC_FORMAT_CSV));
  m_chkGpx = static_cast<QCheckBox*>(Control(IDC_FORMAT_GPX));
  m_chkGeoJson = static_cast<QCheckBox*>(Control(IDC_FORMAT_GEOJSON));
  m_chkKml = static_cast<QCheckBox*>(Control(IDC_FORMAT_KML));
  m_cmbTimeZone = static_cast<QComboBox*>(Control(IDC_TIME_ZONE));
  m_chkFullPrecision = static_cast<QCheckBox*>(Control(IDC_CSV_FULL_PRECISION));
  m_chkExcel = static_cast<QCheckBox*>(Control(IDC_CSV_EXCEL));
  m_chkTrips = static_cast<QCheckBox*>(Control(IDC_TRIPS));
  m_chkDaily = static_cast<QCheckBox*>(Control(IDC_DAILY));
  m_chkFuel = static_cast<QCheckBox*>(Control(IDC_FUEL));
  m_chkWorkbook = static_cast<QCheckBox*>(Control(IDC_WORKBOOK));
  // A build without the workbook library has nothing to write it with.
  m_chkWorkbook->setEnabled(WorkbookSupported());
  m_chkVisits = static_cast<QCheckBox*>(Control(IDC_VISITS));
  m_lblPlacesFile = static_cast<QLabel*>(Control(IDC_PLACES_NAME));
  // Every run writes the CSV track file; the box says so and cannot be
  // cleared, so no choice seems to do what it does not.
  m_chkCsv->setChecked(true);
  m_chkCsv->setEnabled(false);
}

void CTarnwickDlg::ConnectControls() {
  // DevIDNO completes from the devices of the store's newest day file.
  m_completionModel = new QStringListModel(this);
  m_completer = new QCompleter(m_completionModel, this);
  m_completer->setCaseSensitivity(Qt::CaseInsensitive);
  m_editDevIdno->setCompleter(m_completer);
  connect(m_editDbPath, &QLineEdit::editingFinished, this, &CTarnwickDlg::UpdateCompletion);
  connect(m_btnDevices, &QPushButton::clicked, this, &CTarnwickDlg::OnBnClickedDevices);
  connect(m_btnOpenFolder, &QPushButton::clicked, this, &CTarnwickDlg::OnBnClickedOpenFolder);
  connect(static_cast<QPushButton*>(Control(IDC_PLACES_FILE)), &QPushButton::clicked, this,
          &CTarnwickDlg::OnBnClickedPlacesFile);

  connect(m_btnExport, &QPushButton::clicked, this, &CTarnwickDlg::OnBnClickedExport);
  connect(static_cast<QPushButton*>(Control(IDC_BROWSE_DB)), &QPushButton::clicked, this,
          &CTarnwickDlg::OnBnClickedBrowseDb);
  connect(static_cast<QPushButton*>(Control(IDC_BROWSE_EXPORT)), &QPushButton::clicked, this,
          &CTarnwickDlg::OnBnClickedBrowseExport);
  connect(m_btnCancel, &QPushButton::clicked, this, &CTarnwickDlg::OnBnClickedCancel);
  connect(m_btnShowTrack, &QPushButton::clicked, this, &CTarnwickDlg::OnBnClickedShowTrack);
  connect(m_dtStart, &QDateEdit::dateChanged, this, &CTarnwickDlg::UpdateDateWarning);
  connect(m_dtEnd, &QDateEdit::dateChanged, this, &CTarnwickDlg::UpdateDateWarning);
}

void CTarnwickDlg::LayOutControls() {
  if (m_controls.size() != std::size(kControls)) return;  // still being built
  const DialogUnits du(font());
  m_baseRects.clear();
  for (std::size_t i = 0; i < m_controls.size(); ++i) {
    const ControlTemplate& tpl = kControls[i];
    QRect rect = du.Rect(tpl.x, tpl.y, tpl.cx, tpl.cy);
    // Label boxes were sized for a narrower font than most desktops use; a
    // label that would be cut off grows to the left, its right edge (next to
    // its field) staying put.
    if (tpl.kind == Kind::kStatic) {
      const int needed = m_controls[i]->sizeHint().width();
      if (needed > rect.width()) rect.setLeft(rect.right() + 1 - needed);
    }
    m_baseRects.push_back(rect);
  }
  m_baseSize = du.Size(kDialogWidth, kDialogHeight);
  resize(m_baseSize);
  PlaceControls();
}

void CTarnwickDlg::PlaceControls() {
  if (m_baseRects.size() != m_controls.size()) return;
  // Made smaller than the template, the window cuts controls off instead of
  // squeezing them.
  const int dx = std::max(0, width() - m_baseSize.width());
  const int dy = std::max(0, height() - m_baseSize.height());
  for (std::size_t i = 0; i < m_controls.size(); ++i) {
    const unsigned anchor = kControls[i].anchor;
    QRect rect = m_baseRects[i];
    rect.translate((anchor & kMoveX) ? dx : 0, (anchor & kMoveY) ? dy : 0);
    if (anchor & kGrowX) rect.setWidth(rect.width() + dx);
    if (anchor & kGrowY) rect.setHeight(rect.height() + dy);
    m_controls[i]->setGeometry(rect);
  }
}

void CTarnwickDlg::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) LayOutControls();
  QDialog::changeEvent(event);
}

void CTarnwickDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  PlaceControls();
}

ExportJob CTarnwickDlg::CurrentJob() const {
  QString dbFolder = m_editDbPath->text();
  QString exportFolder = m_editExportPath->text();
  AppendSeparator(&dbFolder);
  AppendSeparator(&exportFolder);
  ExportJob job;
  job.dbFolder = ToMultiByte(dbFolder);
  job.exportFolder = ToMultiByte(exportFolder);
  job.devIdno = ToMultiByte(m_editDevIdno->text());
  job.start = ToSystemTime(m_dtStart->date());
  job.end = ToSystemTime(m_dtEnd->date());
  const std::pair<QCheckBox*, MapFormat> maps[] = {{m_chkGpx, MapFormat::kGpx},
                                                   {m_chkGeoJson, MapFormat::kGeoJson},
                                                   {m_chkKml, MapFormat::kKml}};
  for (const auto& [box, format] : maps) {
    if (box->isChecked()) job.outputs.mapFormats.push_back(format);
  }
  const QString zone = m_cmbTimeZone->currentText();
  // The machine's own zone is stored as no choice, so a move follows it.
  job.outputs.timeZone = zone == QString::fromLatin1(QTimeZone::systemTimeZoneId())
                             ? std::string()
                             : zone.toStdString();
  job.outputs.fullPrecision = m_chkFullPrecision->isChecked();
  job.outputs.excel = m_chkExcel->isChecked();
  job.outputs.trips = m_chkTrips->isChecked();
  job.outputs.daily = m_chkDaily->isChecked();
  job.outputs.fuel = m_chkFuel->isChecked();
  if (m_chkWorkbook->isChecked()) job.outputs.workbookPath = job.exportFolder + kWorkbookName;
  if (m_chkVisits->isChecked()) job.placesFile = ToMultiByte(m_strPlacesFile);
  return job;
}

void CTarnwickDlg::OnBnClickedExport() {
  if (m_running) return;
  if (m_chkVisits->isChecked() && m_strPlacesFile.isEmpty()) {
    AddLogLine("Visits needs a places file: choose one with Places file...");
    return;
  }
  m_strDevIdno = m_editDevIdno->text();
  m_strDbPath = m_editDbPath->text();
  m_strExportPath = m_editExportPath->text();
  // The members get the separator; the edits keep showing what was typed.
  AppendSeparator(&m_strDbPath);
  AppendSeparator(&m_strExportPath);
  SaveSettings();

  // The completion's reading of a day file must not meet the run's: it is
  // stopped (within a few thousand rows) and awaited first.
  m_completionJob.Stop();
  CSQLiteManager::Instance().SetDBPath(ToMultiByte(m_strDbPath));
  const ExportJob job = CurrentJob();
  const std::size_t devices = DevicesOfText(job.devIdno).size();

  // The engine reports the days as it goes; until it does, the range's.
  const int days = DaysInRange(job.start, job.end);
  m_progressBar->setRange(0, std::max(1, days));
  m_progressBar->setValue(0);
  QString format =
      days > 0 ? QStringLiteral("Days: %v of %m") : QStringLiteral("No days in the range");
  if (devices > 1) format += QStringLiteral(", %1 devices").arg(devices);
  m_progressBar->setFormat(format);
  m_progressBar->setTextVisible(true);
  m_summary->clear();
  SetRunning(true);
  emit ExportStarted();

  // Called on the worker thread: lines and counts are handed to the
  // interface thread, in order, and the worker goes on at once. The result
  // is queued behind them, so it arrives last.
  ExportObserver observer;
  observer.onLine = [this](const ProgressLine& line) {
    m_exportJob.Post([this, text = line.text] { AddLogLine(text); });
  };
  observer.onDays = [this](int done, int total) {
    m_exportJob.Post([this, done, total] {
      if (total > 0 && m_progressBar->maximum() != total) m_progressBar->setMaximum(total);
      if (done > m_progressBar->value()) m_progressBar->setValue(done);
    });
  };
  m_exportJob.Start(
      [job, observer, run = m_runExport](std::stop_token stop) {
        return run(CSQLiteManager::Instance(), job, observer, std::move(stop));
      },
      [this](const ExportJobResult& outcome) { OnRunEnded(outcome); });
}

void CTarnwickDlg::SetRunning(bool running) {
  if (running) m_focusBeforeRun = focusWidget();
  m_running = running;
  for (std::size_t i = 0; i < m_controls.size(); ++i) {
    if (m_controls[i] == m_chkCsv) continue;  // always written, never a choice
    switch (kControls[i].kind) {
      case Kind::kStatic:
      case Kind::kWarning:
      case Kind::kProgress:
        break;  // shows, takes no input
      default:
        m_controls[i]->setEnabled(m_controls[i] == m_btnCancel ? running : !running);
    }
  }
  if (!running) m_btnOpenFolder->setEnabled(!m_lastExportFolder.isEmpty());
  if (running) {
    m_btnCancel->setFocus(Qt::OtherFocusReason);
  } else if (m_focusBeforeRun && m_focusBeforeRun->isEnabled()) {
    m_focusBeforeRun->setFocus(Qt::OtherFocusReason);
  } else {
    m_btnExport->setFocus(Qt::OtherFocusReason);
  }
}

void CTarnwickDlg::OnRunEnded(const ExportJobResult& outcome) {
  m_lastResult = outcome;
  if (outcome.report.FilesComplete()) m_progressBar->setValue(m_progressBar->maximum());
  // The engine's own summary, the line tarnwick-cli prints.
  const QString summary = QString::fromLocal8Bit(RunSummaryLine(outcome.report));
  m_summary->setText(summary);
  m_summary->setToolTip(summary);
  m_lastExportFolder = m_strExportPath;
  SetRunning(false);
  if (m_trackWindow != nullptr && m_trackWindow->isVisible()) m_trackWindow->Reload();
  UpdateCompletion();
  emit ExportEnded();
  if (std::exchange(m_closeAfterRun, false)) CloseNow();
}

void CTarnwickDlg::OnBnClickedCancel() {
  if (!m_running) return;
  m_exportJob.RequestStop();
  m_btnCancel->setEnabled(false);  // asked once; the run stops when the engine next looks
}

void CTarnwickDlg::AddLogLine(const std::string& line) {
  m_lstLog->insertItem(0, QString::fromLocal8Bit(line));
}

void CTarnwickDlg::UpdateDateWarning() {
  const bool backwards = m_dtEnd->date() < m_dtStart->date();
  m_dateWarning->setVisible(backwards);
  m_dtEnd->setAccessibleDescription(backwards ? m_dateWarning->text() : QString());
}

void CTarnwickDlg::OnBnClickedPlacesFile() {
  if (!m_chooseFile) return;
  const QString file =
      m_chooseFile(this, QStringLiteral("Select places file:"),
                   QStringLiteral("Places (*.geojson *.json *.csv);;All files (*)"));
  if (file.isEmpty()) return;  // cancelled
  m_strPlacesFile = QDir::toNativeSeparators(file);
  m_lblPlacesFile->setText(QFileInfo(file).fileName());
  m_lblPlacesFile->setToolTip(m_strPlacesFile);
  // A file is chosen to be used.
  m_chkVisits->setChecked(true);
}

void CTarnwickDlg::OnBnClickedBrowseDb() {
  BrowseFolder(QStringLiteral("Select db file path:"), &m_strDbPath, m_editDbPath);
}

void CTarnwickDlg::OnBnClickedBrowseExport() {
  BrowseFolder(QStringLiteral("Select export file path:"), &m_strExportPath, m_editExportPath);
}

void CTarnwickDlg::BrowseFolder(const QString& title, QString* member, QLineEdit* edit) {
  if (!m_chooseFolder) return;
  const QString folder = m_chooseFolder(this, title);
  if (folder.isEmpty()) return;  // cancelled
  *member = QDir::toNativeSeparators(folder);
  // Only this folder's edit: what the operator typed into the others and
  // has not exported yet stays.
  edit->setText(*member);
}

void CTarnwickDlg::OnBnClickedShowTrack() {
  QString folder = m_editExportPath->text();
  AppendSeparator(&folder);
  // Several devices: the window's chooser switches between their files.
  std::vector<TrackSource> sources;
  for (const std::string& device : DevicesOfText(ToMultiByte(m_editDevIdno->text()))) {
    sources.push_back(
        TrackSource{QString::fromLocal8Bit(device),
                    QString::fromLocal8Bit(TrackFileName(ToMultiByte(folder), device))});
  }
  if (m_trackWindow == nullptr) m_trackWindow = new CTrackWindow(this);
  m_trackWindow->SetSources(std::move(sources));
  m_trackWindow->show();
  m_trackWindow->raise();
  m_trackWindow->activateWindow();
}

void CTarnwickDlg::OnBnClickedDevices() {
  if (m_running) return;
  if (m_devicesDlg != nullptr) {
    m_devicesDlg->raise();
    m_devicesDlg->activateWindow();
    return;
  }
  const ExportJob job = CurrentJob();
  QStringList current;
  for (const std::string& device : DevicesOfText(job.devIdno)) {
    if (!device.empty()) current << QString::fromLocal8Bit(device);
  }
  // One listing at a time: the completion's is stopped and awaited before
  // the list's starts, and made again once the list is closed.
  m_completionJob.Stop();
  auto* dlg = new CDevicesDlg(this, job.dbFolder, job.start, job.end, current);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  m_devicesDlg = dlg;
  connect(dlg, &QDialog::finished, this, &CTarnwickDlg::UpdateCompletion);
  connect(dlg, &QDialog::accepted, this, [this, dlg] {
    const QStringList chosen = dlg->Selected();
    if (chosen.isEmpty()) return;
    std::vector<std::string> devices;
    for (const QString& device : chosen) devices.push_back(ToMultiByte(device));
    m_editDevIdno->setText(QString::fromLocal8Bit(TextOfDevices(devices)));
  });
  dlg->open();
}

void CTarnwickDlg::OnBnClickedOpenFolder() {
  if (m_lastExportFolder.isEmpty() || !m_openUrl) return;
  m_openUrl(QUrl::fromLocalFile(QDir(m_lastExportFolder).absolutePath()));
}

CDevicesDlg* CTarnwickDlg::DevicesDialog() const { return m_devicesDlg.data(); }

QStringList CTarnwickDlg::CompletionDevices() const { return m_completionModel->stringList(); }

void CTarnwickDlg::UpdateCompletion() {
  QString folder = m_editDbPath->text();
  if (folder.isEmpty() || m_running) return;
  AppendSeparator(&folder);
  // The newest day file by its name; one day is quick to read, but on a
  // worker all the same so a large one cannot stall the window.
  QStringList days = QDir(folder).entryList({QStringLiteral("*.dat")}, QDir::Files, QDir::Name);
  QDate newest;
  for (auto it = days.crbegin(); it != days.crend() && !newest.isValid(); ++it) {
    CivilDate date;
    if (ParseDayFileName(it->toStdString(), &date)) newest = QDate(date.year, date.month, date.day);
  }
  if (!newest.isValid()) return;
  ExportRequest request;
  request.dbFolder = ToMultiByte(folder);
  request.start = ToSystemTime(newest);
  request.end = request.start;
  m_completionJob.Start(
      [request](std::stop_token stop) {
        return ListDevices(CSQLiteManager::Instance(), request, std::move(stop));
      },
      [this](const DeviceListingResult& result) {
        if (result.cancelled) return;
        QStringList devices;
        for (const DeviceListing& device : result.devices) {
          devices << QString::fromLocal8Bit(device.devIdno);
        }
        m_completionModel->setStringList(devices);
        emit CompletionUpdated();
      });
}

void CTarnwickDlg::OnSysCommand(int id) {
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about(this);
    about.setWindowIcon(m_hIcon);
    about.exec();
  }
}

void CTarnwickDlg::RestoreSettings() {
  const CAppSettings settings;
  m_editDbPath->setText(settings.Text(Setting::kDbPath));
  m_editExportPath->setText(settings.Text(Setting::kExportPath));
  // One device fills DevIDNO as typed; several as the device list puts
  // them there.
  std::vector<std::string> devices;
  for (const QString& device : settings.List(Setting::kDevices)) {
    devices.push_back(ToMultiByte(device));
  }
  m_editDevIdno->setText(QString::fromLocal8Bit(TextOfDevices(devices)));
  const QStringList formats = settings.List(Setting::kFormats);
  m_chkGpx->setChecked(formats.contains(QStringLiteral("gpx")));
  m_chkGeoJson->setChecked(formats.contains(QStringLiteral("geojson")));
  m_chkKml->setChecked(formats.contains(QStringLiteral("kml")));
  // No zone stored, or one the list does not hold (another machine's, a
  // name this Qt does not know): the machine's own, the default.
  const QString zone = settings.Text(Setting::kTimeZone);
  int zoneIndex = zone.isEmpty() ? -1 : m_cmbTimeZone->findText(zone);
  if (zoneIndex < 0) {
    zoneIndex = m_cmbTimeZone->findText(QString::fromLatin1(QTimeZone::systemTimeZoneId()));
  }
  if (zoneIndex >= 0) m_cmbTimeZone->setCurrentIndex(zoneIndex);
  // The settings give "compact" for anything but the two known texts.
  m_chkFullPrecision->setChecked(settings.Text(Setting::kCsvPrecision) == QLatin1String("full"));
  m_chkExcel->setChecked(settings.Flag(Setting::kCsvExcel));
  m_chkTrips->setChecked(settings.Flag(Setting::kTrips));
  m_chkDaily->setChecked(settings.Flag(Setting::kDaily));
  m_chkFuel->setChecked(settings.Flag(Setting::kFuel));
  m_chkWorkbook->setChecked(settings.Flag(Setting::kWorkbook) && WorkbookSupported());
  m_strPlacesFile = settings.Text(Setting::kPlacesFile);
  m_lblPlacesFile->setText(QFileInfo(m_strPlacesFile).fileName());
  m_lblPlacesFile->setToolTip(m_strPlacesFile);
  m_chkVisits->setChecked(settings.Flag(Setting::kVisits) && !m_strPlacesFile.isEmpty());
  const QByteArray geometry = settings.Bytes(Setting::kWindowGeometry);
  if (!geometry.isEmpty()) restoreGeometry(geometry);
}

void CTarnwickDlg::SaveSettings() {
  CAppSettings settings;
  settings.SetValue(Setting::kDbPath, m_editDbPath->text());
  settings.SetValue(Setting::kExportPath, m_editExportPath->text());
  const ExportJob job = CurrentJob();
  QStringList devices;
  for (const std::string& device : DevicesOfText(job.devIdno)) {
    if (!device.empty()) devices << QString::fromLocal8Bit(device);
  }
  settings.SetValue(Setting::kDevices, devices);
  QStringList formats{QStringLiteral("csv")};
  for (MapFormat format : job.outputs.mapFormats) {
    formats << QString::fromLatin1(MapFormatName(format));
  }
  settings.SetValue(Setting::kFormats, formats);
  settings.SetValue(Setting::kTimeZone, QString::fromStdString(job.outputs.timeZone));
  settings.SetValue(Setting::kCsvPrecision,
                    job.outputs.fullPrecision ? QStringLiteral("full") : QStringLiteral("compact"));
  settings.SetValue(Setting::kCsvExcel, job.outputs.excel);
  settings.SetValue(Setting::kTrips, job.outputs.trips);
  settings.SetValue(Setting::kDaily, job.outputs.daily);
  settings.SetValue(Setting::kFuel, job.outputs.fuel);
  settings.SetValue(Setting::kWorkbook, !job.outputs.workbookPath.empty());
  settings.SetValue(Setting::kPlacesFile, m_strPlacesFile);
  settings.SetValue(Setting::kVisits, m_chkVisits->isChecked());
  settings.SetValue(Setting::kWindowGeometry, saveGeometry());
  settings.Sync();  // a settings file that cannot be written costs the next start its defaults
}

void CTarnwickDlg::CloseNow() {
  SaveSettings();
  QDialog::reject();
}

void CTarnwickDlg::reject() {
  if (!m_running) {
    CloseNow();
    return;
  }
  // Escape or the close box during a run: ask once; the window stays until
  // the worker has stopped.
  if (m_asking || m_closeAfterRun) return;
  m_asking = true;
  const bool cancel = m_askCancel && m_askCancel(this);
  m_asking = false;
  if (!cancel) return;
  if (!m_running) {  // the run ended while the question was open
    CloseNow();
    return;
  }
  m_closeAfterRun = true;
  OnBnClickedCancel();
}
