// The export dialog, driven through its real controls on the offscreen
// platform, against small stores made in temporary folders.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QContextMenuEvent>
#include <QDateEdit>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/aboutdlg.h"
#include "app/backgroundjob.h"
#include "app/devicesdlg.h"
#include "app/tarnwickdlg.h"
#include "app/trackview.h"
#include "app/trackwindow.h"
#include "db/sqlitemanager.h"
#include "formats/runreport.h"
#include "tests/support/progress_lines.h"
#include "tools/storegen.h"

namespace {

const QByteArray kHeader = "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime\r\n";

// A store folder and an export folder under one temporary folder.
class Folders {
 public:
  Folders() : store_(root_.filePath("store")), out_(root_.filePath("out")) {
    QDir(root_.path()).mkpath("store");
    QDir(root_.path()).mkpath("out");
  }
  bool IsValid() const { return root_.isValid(); }
  const QString& Store() const { return store_; }
  const QString& Out() const { return out_; }
  QString TrackFile(const QString& dev = "A1") const { return out_ + "/gps_" + dev + ".csv"; }

  // One day file holding the worked example for each (device, time) row.
  bool MakeDay(const QString& day, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string error;
    auto file = DayFile::Create((store_ + "/" + day + ".dat").toStdString(), {}, &error);
    if (!file) return false;
    const std::string blob = WorkedExampleBlob();
    for (const auto& [dev, time] : rows) {
      if (!file->AddRow(dev, time, &blob)) return false;
    }
    return file->Finish(&error);
  }

  // One day file of a device named dev that drives as the generator's
  // first vehicle on 2020-02-24, a fix every intervalSeconds.
  bool MakeNamedDay(const std::string& dev, int intervalSeconds) {
    StoreOptions options;
    options.folder = store_.toStdString();
    options.year = 2020;
    options.month = 2;
    options.day = 24;
    options.days = 1;
    options.devices = 1;
    options.intervalSeconds = intervalSeconds;
    std::string error;
    auto file = DayFile::Create((store_ + "/2020-02-24.dat").toStdString(), {}, &error);
    const std::vector<GpsFix> fixes = GenerateDeviceDay(options, 0, 0);
    if (!file || fixes.empty()) return false;
    for (const GpsFix& fix : fixes) {
      const std::string time =
          FormatGpsTime({fix.year, fix.month, fix.day}, fix.hour, fix.minute, fix.second);
      const std::string blob = EncodeGpsFix(fix);
      if (!file->AddRow(dev, time, &blob)) return false;
    }
    return file->Finish(&error);
  }

  bool MakeStore(int days, std::vector<int> skipDays, int intervalSeconds) {
    StoreOptions options;
    options.folder = store_.toStdString();
    options.year = 2020;
    options.month = 2;
    options.day = 24;
    options.days = days;
    options.devices = 2;
    options.intervalSeconds = intervalSeconds;
    options.skipDays = std::move(skipDays);
    std::string error;
    StoreStats stats;
    return GenerateStore(options, &error, &stats);
  }

 private:
  QTemporaryDir root_;
  QString store_;
  QString out_;
};

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

template <typename T = QWidget>
T* Control(const CTarnwickDlg& dlg, int id) {
  return dlg.findChild<T*>(QString::number(id));
}

void Fill(const CTarnwickDlg& dlg, const QString& dev, const QString& db, const QString& out,
          QDate start, QDate end) {
  Control<QLineEdit>(dlg, 1000)->setText(dev);
  Control<QLineEdit>(dlg, 1001)->setText(db);
  Control<QLineEdit>(dlg, 1005)->setText(out);
  Control<QDateEdit>(dlg, 1002)->setDate(start);
  Control<QDateEdit>(dlg, 1003)->setDate(end);
}

// The list's lines top to bottom without their stamps. Every line must start
// with a local date and time and two blanks.
QStringList Messages(const CTarnwickDlg& dlg) {
  QStringList messages;
  const QListWidget* list = Control<QListWidget>(dlg, 1006);
  for (int row = 0; row < list->count(); ++row) {
    const QString text = list->item(row)->text();
    const std::optional<std::string> message = ProgressMessage(text.toStdString());
    messages << (message ? QString::fromStdString(*message) : "<no stamp> " + text);
  }
  return messages;
}

// Waits for the run the dialog has started to end.
bool WaitForRun(const CTarnwickDlg& dlg) {
  return QTest::qWaitFor([&] { return !dlg.IsExporting(); }, 20000);
}

// Presses Export and waits for the run to end; false when no run started or
// it did not end.
bool ExportAndWait(CTarnwickDlg& dlg) {
  QTest::mouseClick(Control(dlg, 1004), Qt::LeftButton);
  return dlg.IsExporting() && WaitForRun(dlg);
}

// Holds a run on the worker thread until the test lets it go (or 20 s
// pass, so a failed check cannot hang the tests).
class Gate {
 public:
  explicit Gate(bool open = false) : open_(open) {}
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_;
};

// Opens the gate when a test leaves, before the dialog joins its worker.
class OpenOnExit {
 public:
  explicit OpenOnExit(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ~OpenOnExit() { gate_->Open(); }

 private:
  std::shared_ptr<Gate> gate_;
};

// What the run saw on its thread.
struct RunSeen {
  std::thread::id thread;
  std::atomic<bool> stopRequested{false};
};

// The real run, held at the gate first.
CTarnwickDlg::ExportRunner GatedRunner(std::shared_ptr<Gate> gate, std::shared_ptr<RunSeen> seen) {
  return [gate, seen](CSQLiteManager& manager, const ExportJob& job, const ExportObserver& observer,
                      std::stop_token stop) {
    seen->thread = std::this_thread::get_id();
    gate->Wait();
    seen->stopRequested = stop.stop_requested();
    return RunExportJob(manager, job, observer, stop);
  };
}

// The font every test here lays the dialog out in. On the offscreen
// platform (96 dots per inch) its dialog units are 7 pixels per 4 units
// across and 14 per 8 units down at 9 points, 15 and 28 at 18 points; the
// pixel values below are worked out from them.
const char kFixedFontFamily[] = "DejaVu Sans";

// A modal window or popup that a failing test left open would hang the run;
// this closes any such window after a while. The test then fails on its
// checks instead.
void CloseStrayWindowsLater(QObject* context) {
  QTimer::singleShot(5000, context, [] {
    while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* about = qobject_cast<CAboutDlg*>(w); about && about->isVisible()) about->reject();
    }
  });
}

// The C library's locale as it was, put back on leaving a test.
class LocaleRestorer {
 public:
  LocaleRestorer() : saved_(std::setlocale(LC_ALL, nullptr)) {}
  ~LocaleRestorer() { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

}  // namespace

class TestTarnwickDlg : public QObject {
  Q_OBJECT

 private:
  // Settings live here for the whole run, emptied before every test.
  std::unique_ptr<QTemporaryDir> m_settingsDir;

 private slots:
  void initTestCase();
  void init();
  void controlsFollowTheTemplate_data();
  void controlsFollowTheTemplate();
  void dialogFrameAndInitialState();
  void layoutScalesWithTheFont();
  void tabOrderStartsOnExport();
  void escapeAndCloseBoxEndTheDialog_data();
  void escapeAndCloseBoxEndTheDialog();
  void enterInAnyFieldStartsAnExport_data();
  void enterInAnyFieldStartsAnExport();
  void foldersReachTheRunWithOneSeparator_data();
  void foldersReachTheRunWithOneSeparator();
  void threeDayRunListsNewestFirstAndAccumulates();
  void exportRunsOnAWorkerAndOnlyCancelTakesInput();
  void progressBarCountsDaysAsTheirLinesArrive();
  void cancelReachesTheRunAndIsReported();
  void closeDuringARunAsksToCancel_data();
  void closeDuringARunAsksToCancel();
  void endDateBeforeStartDateWarns_data();
  void endDateBeforeStartDateWarns();
  void everyControlHasAnAccessibleName_data();
  void everyControlHasAnAccessibleName();
  void layoutHoldsTogether();
  void settingsAreRestoredAtTheNextStart();
  void showTrackDrawsTheExportedFile();
  void showTrackListsTheRunsTripsAndStops_data();
  void showTrackListsTheRunsTripsAndStops();
  void folderButtonsSetOnlyTheirOwnEdit_data();
  void folderButtonsSetOnlyTheirOwnEdit();
  void aboutEntryOpensTheAboutBox();
  void trackFileIsTheSameUnderACommaDecimalMark();
  void managerThreadLivesWithTheDialog();
  void fleetExportWritesEveryDeviceAndSummarises();
  void fleetCancelLeavesEveryFileAsItWas();
  void deviceListIsFilledFromTheStore();
  void deviceListCancelStopsTheReadingFirst();
  void deviceListStopsTheCompletionsListing();
  void devIdnoCompletesFromTheNewestDay();
  void outputChoicesChangeTheFilesWritten_data();
  void outputChoicesChangeTheFilesWritten();
  void aZoneTheEngineCannotOpenFailsTheRun();
  void visitsBoxWritesTheVisitsOfThePlacesFile_data();
  void visitsBoxWritesTheVisitsOfThePlacesFile();
  void outputChoicesAreRestored();
  void unknownStoredChoicesGiveTheDefaults_data();
  void unknownStoredChoicesGiveTheDefaults();
  void summaryIsTheCommandLinesSummary();
};

void TestTarnwickDlg::initTestCase() {
  m_settingsDir = std::make_unique<QTemporaryDir>();
  QVERIFY(m_settingsDir->isValid());
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir->path());
  QApplication::setFont(QFont(kFixedFontFamily, 9));
  const CTarnwickDlg dlg;
  QVERIFY2(QFontInfo(dlg.font()).family() == kFixedFontFamily,
           "the fixed test font is missing; run scripts/setup.sh (fonts-dejavu-core)");
  QCOMPARE(dlg.font().pointSize(), 9);
}

void TestTarnwickDlg::init() {
  QSettings(QSettings::IniFormat, QSettings::UserScope, "Tarnwick", "tarnwick").clear();
}

void TestTarnwickDlg::controlsFollowTheTemplate_data() {
  QTest::addColumn<int>("id");  // 0: a static text, found by its text
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("text");
  // Position and size in pixels for the fixed font; the template's dialog
  // units are in the row's comment. Edges are converted, so neighbours that
  // touch in units touch in pixels, and sizes of equal units may differ by
  // one pixel.
  QTest::addColumn<QRect>("pixels");

  // clang-format off
  QTest::newRow("1004 Export")      << 1004 << "QPushButton" << "Export"      << QRect(235, 159, 124, 32);  // 134, 91, 71 x 18
  QTest::newRow("DevIDNO:")         << 0    << "QLabel"      << "DevIDNO:"    << QRect(40, 102, 56, 14);    // 23, 58, 32 x 8
  QTest::newRow("1000 DevIDNO")     << 1000 << "QLineEdit"   << ""            << QRect(103, 96, 116, 25);   // 59, 55, 66 x 14
  QTest::newRow("DB Path:")         << 0    << "QLabel"      << "DB Path:"    << QRect(47, 32, 49, 14);     // 27, 18, 28 x 8
  QTest::newRow("1001 DB Path")     << 1001 << "QLineEdit"   << ""            << QRect(103, 28, 251, 25);   // 59, 16, 143 x 14
  QTest::newRow("1002 Start Date")  << 1002 << "QDateEdit"   << ""            << QRect(103, 130, 116, 26);  // 59, 74, 66 x 15
  QTest::newRow("Start Date:")      << 0    << "QLabel"      << "Start Date:" << QRect(33, 137, 63, 14);    // 19, 78, 36 x 8
  QTest::newRow("1003 End Date")    << 1003 << "QDateEdit"   << ""            << QRect(103, 166, 116, 27);  // 59, 95, 66 x 15
  QTest::newRow("End Date:")        << 0    << "QLabel"      << "End Date:"   << QRect(40, 173, 56, 14);    // 23, 99, 32 x 8
  QTest::newRow("Export Path:")     << 0    << "QLabel"      << "Export Path:" << QRect(26, 67, 70, 14);    // 15, 38, 40 x 8
  QTest::newRow("1005 Export Path") << 1005 << "QLineEdit"   << ""            << QRect(103, 63, 251, 25);   // 59, 36, 143 x 14
  QTest::newRow("1006 list")        << 1006 << "QListWidget" << ""            << QRect(14, 201, 385, 258);  // 8, 115, 220 x 147
  QTest::newRow("1007 browse db")   << 1007 << "QPushButton" << "..."         << QRect(359, 28, 42, 25);    // 205, 16, 24 x 14
  QTest::newRow("1008 browse export") << 1008 << "QPushButton" << "..."       << QRect(359, 63, 42, 25);    // 205, 36, 24 x 14
  // Added after the template's own controls.
  QTest::newRow("1009 date warning") << 1009 << "QLabel"    << "End Date is before Start Date" << QRect(226, 126, 175, 32);  // 129, 72, 100 x 18
  QTest::newRow("1010 show track")  << 1010 << "QPushButton" << "Show track..." << QRect(14, 466, 105, 28);   // 8, 266, 60 x 16
  QTest::newRow("1011 progress")    << 1011 << "QProgressBar" << ""            << QRect(126, 469, 175, 21);  // 72, 268, 100 x 12
  QTest::newRow("1012 cancel")      << 1012 << "QPushButton" << "Cancel"      << QRect(308, 466, 91, 28);   // 176, 266, 52 x 16
  QTest::newRow("1013 devices")     << 1013 << "QPushButton" << "Devices\u2026" << QRect(226, 96, 87, 25);    // 129, 55, 50 x 14
  QTest::newRow("1014 summary")     << 1014 << "QLabel"      << ""            << QRect(14, 497, 385, 35);   // 8, 284, 220 x 20
  QTest::newRow("1015 open folder") << 1015 << "QPushButton" << "Open folder" << QRect(420, 466, 105, 28);  // 240, 266, 60 x 16
  QTest::newRow("1016 csv")         << 1016 << "QCheckBox"   << "CSV"         << QRect(420, 28, 105, 18);   // 240, 16, 60 x 10
  QTest::newRow("1017 gpx")         << 1017 << "QCheckBox"   << "GPX"         << QRect(420, 53, 105, 17);   // 240, 30, 60 x 10
  QTest::newRow("1018 geojson")     << 1018 << "QCheckBox"   << "GeoJSON"     << QRect(420, 77, 105, 18);   // 240, 44, 60 x 10
  QTest::newRow("1019 kml")         << 1019 << "QCheckBox"   << "KML"         << QRect(420, 102, 105, 17);  // 240, 58, 60 x 10
  QTest::newRow("1020 zone")        << 1020 << "QComboBox"   << ""            << QRect(420, 152, 263, 25);  // 240, 87, 150 x 14
  QTest::newRow("zone label")       << 0    << "QLabel"      << "Time zone:"  << QRect(420, 133, 70, 14);   // 240, 76, 40 x 8
  QTest::newRow("1021 full precision") << 1021 << "QCheckBox" << "Full precision" << QRect(543, 28, 140, 18);  // 310, 16, 80 x 10
  QTest::newRow("1022 excel")       << 1022 << "QCheckBox"   << "Excel-friendly" << QRect(543, 53, 140, 17);  // 310, 30, 80 x 10
  QTest::newRow("1023 trips")       << 1023 << "QCheckBox"   << "Trips and stops" << QRect(543, 77, 140, 18);  // 310, 44, 80 x 10
  QTest::newRow("1024 daily")       << 1024 << "QCheckBox"   << "Daily summary" << QRect(543, 102, 140, 17);  // 310, 58, 80 x 10
  QTest::newRow("1030 fuel")        << 1030 << "QCheckBox"   << "Fuel"          << QRect(543, 126, 140, 18);  // 310, 72, 80 x 10
  QTest::newRow("1050 workbook")    << 1050 << "QCheckBox"   << "Workbook"    << QRect(420, 245, 140, 18);  // 240, 140, 80 x 10
  QTest::newRow("1040 visits")      << 1040 << "QCheckBox"   << "Visits"      << QRect(420, 228, 140, 17);  // 240, 130, 80 x 10
  QTest::newRow("1041 places file") << 1041 << "QPushButton" << "Places file\u2026" << QRect(420, 186, 116, 24);  // 240, 106, 66 x 14
  QTest::newRow("1042 places name") << 1042 << "QLabel"      << ""            << QRect(543, 189, 140, 35);  // 310, 108, 80 x 20
  // clang-format on
}

void TestTarnwickDlg::controlsFollowTheTemplate() {
  QFETCH(int, id);
  QFETCH(QString, kind);
  QFETCH(QString, text);
  QFETCH(QRect, pixels);

  CTarnwickDlg dlg;
  QWidget* control = nullptr;
  if (id != 0) {
    control = Control(dlg, id);
  } else {
    for (QLabel* label : dlg.findChildren<QLabel*>()) {
      if (label->text() == text) control = label;
    }
  }
  QVERIFY(control != nullptr);
  QVERIFY2(control->inherits(kind.toLatin1().constData()), control->metaObject()->className());
  if (auto* button = qobject_cast<QAbstractButton*>(control)) QCOMPARE(button->text(), text);
  if (auto* edit = qobject_cast<QLineEdit*>(control)) QCOMPARE(edit->text(), QString());

  const QRect& expected = pixels;
  const QRect actual = control->geometry();
  if (id != 0) {
    QCOMPARE(actual, expected);
  } else {
    // A label may grow to the left to show its whole text, never elsewhere.
    QCOMPARE(actual.right(), expected.right());
    QCOMPARE(actual.top(), expected.top());
    QCOMPARE(actual.height(), expected.height());
    QVERIFY(actual.width() >= expected.width());
    QVERIFY(actual.width() >= control->sizeHint().width());
  }
}

void TestTarnwickDlg::dialogFrameAndInitialState() {
  CTarnwickDlg dlg;
  QCOMPARE(dlg.windowTitle(), QString("Tarnwick"));
  QCOMPARE(dlg.objectName(), QString("102"));
  const Qt::WindowFlags flags = dlg.windowFlags();
  QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
  QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
  QVERIFY(flags & Qt::WindowCloseButtonHint);
  QVERIFY(flags & Qt::WindowSystemMenuHint);
  QVERIFY(dlg.minimumSize() != dlg.maximumSize());  // resizable
  QVERIFY(!dlg.windowIcon().isNull());
  QVERIFY(Control<QPushButton>(dlg, 1004)->isDefault());
  QVERIFY(!Control<QPushButton>(dlg, 1007)->isDefault());
  QVERIFY(!Control<QListWidget>(dlg, 1006)->isSortingEnabled());
  QCOMPARE(Control<QListWidget>(dlg, 1006)->count(), 0);
  for (int id : {1002, 1003}) {
    const QDateEdit* picker = Control<QDateEdit>(dlg, id);
    QVERIFY(picker->calendarPopup());
    QCOMPARE(picker->date(), QDate::currentDate());
    QCOMPARE(picker->displayFormat(), QLocale().dateFormat(QLocale::ShortFormat));
    // The dates the export can name, no others.
    QCOMPARE(picker->minimumDate(), QDate(1899, 1, 1));
    QCOMPARE(picker->maximumDate(), QDate(9999, 12, 31));
  }
  QVERIFY(dlg.DevIdno().isEmpty());
  QVERIFY(dlg.DbPath().isEmpty());
  QVERIFY(dlg.ExportPath().isEmpty());
}

void TestTarnwickDlg::layoutScalesWithTheFont() {
  CTarnwickDlg dlg;
  const QSize small = dlg.size();
  const QRect exportSmall = Control(dlg, 1004)->geometry();
  QFont big = dlg.font();
  big.setPointSize(big.pointSize() * 2);
  dlg.setFont(big);
  const QSize large = dlg.size();
  const QRect exportLarge = Control(dlg, 1004)->geometry();
  // Twice the font, about twice the pixels: 236 x 269 units and the button
  // keep their proportions (a few pixels of rounding either way).
  QVERIFY2(qAbs(large.width() - 2 * small.width()) <= 0.15 * small.width(),
           qPrintable(QString("%1 -> %2").arg(small.width()).arg(large.width())));
  QVERIFY(qAbs(large.height() - 2 * small.height()) <= 0.15 * small.height());
  QVERIFY(qAbs(exportLarge.left() - 2 * exportSmall.left()) <= 0.15 * exportSmall.left());
  QVERIFY(qAbs(exportLarge.width() - 2 * exportSmall.width()) <= 0.15 * exportSmall.width());
  // And exactly where the fixed font's dialog units put them: the
  // template's 236 x 269 units, a row of 17 and the summary under the list
  // and a column of 160 right of it (396 x 308 units), and Export at
  // 134, 91, 71 x 18.
  QCOMPARE(small, QSize(693, 539));
  QCOMPARE(exportSmall, QRect(235, 159, 124, 32));
  QCOMPARE(large, QSize(1485, 1078));
  QCOMPARE(exportLarge, QRect(503, 319, 266, 63));
}

void TestTarnwickDlg::tabOrderStartsOnExport() {
  CTarnwickDlg dlg;
  dlg.show();
  dlg.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&dlg));
  QCOMPARE(QApplication::focusWidget(), Control(dlg, 1004));

  QStringList order;
  for (int i = 0; i < 23; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order << QApplication::focusWidget()->objectName();
  }
  // Static texts are no tab stops; a date picker is left with one Tab. What
  // was added comes after the template's own controls: Show track, then
  // Cancel and Open folder, which are disabled between runs (before the
  // first) and so skipped, then Devices, the formats (CSV, always written,
  // is no choice), the CSV's form, trips, the daily summary and fuel, the
  // zone, the visits with their places file, and the workbook.
  QCOMPARE(order, QStringList({"1000", "1001", "1002", "1003", "1005", "1006", "1007", "1008",
                               "1010", "1013", "1017", "1018", "1019", "1021", "1022", "1023",
                               "1024", "1030", "1020", "1040", "1041", "1050", "1004"}));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  QCOMPARE(QApplication::focusWidget()->objectName(), QString("1050"));
}

void TestTarnwickDlg::escapeAndCloseBoxEndTheDialog_data() {
  QTest::addColumn<bool>("escape");
  QTest::newRow("Escape") << true;
  QTest::newRow("close box") << false;
}

void TestTarnwickDlg::escapeAndCloseBoxEndTheDialog() {
  QFETCH(bool, escape);
  CTarnwickDlg dlg;
  dlg.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dlg));
  dlg.setResult(-1);
  if (escape) {
    QTest::keyClick(Control(dlg, 1000), Qt::Key_Escape);
  } else {
    QVERIFY(dlg.close());
  }
  QVERIFY(!dlg.isVisible());
  QCOMPARE(dlg.result(), int(QDialog::Rejected));
  QCOMPARE(Control<QListWidget>(dlg, 1006)->count(), 0);  // and exported nothing
}

void TestTarnwickDlg::enterInAnyFieldStartsAnExport_data() {
  QTest::addColumn<int>("field");
  QTest::newRow("1000 DevIDNO") << 1000;
  QTest::newRow("1001 DB Path") << 1001;
  QTest::newRow("1005 Export Path") << 1005;
  QTest::newRow("1002 Start Date") << 1002;
  QTest::newRow("1003 End Date") << 1003;
}

void TestTarnwickDlg::enterInAnyFieldStartsAnExport() {
  QFETCH(int, field);
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeDay("2020-02-25", {{"A1", "2020-02-25 07:15:32"}}));

  CTarnwickDlg dlg;
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 25), QDate(2020, 2, 25));
  dlg.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dlg));
  Control(dlg, field)->setFocus();
  QTest::keyClick(Control(dlg, field), Qt::Key_Return);
  QVERIFY(dlg.IsExporting());
  QVERIFY(WaitForRun(dlg));

  QCOMPARE(Messages(dlg), QStringList({"Export Finished!", "Export 2020-02-25 gps success",
                                       "Start export 2020-02-25 gps"}));
  QVERIFY(ReadAll(folders.TrackFile()).startsWith(kHeader));
  QVERIFY(dlg.isVisible());  // Enter exports; it does not end the dialog
}

void TestTarnwickDlg::foldersReachTheRunWithOneSeparator_data() {
  QTest::addColumn<QString>("dbSuffix");   // after the store folder; "-" for an empty field
  QTest::addColumn<QString>("outSuffix");  // after the export folder
  QTest::addColumn<QString>("managerSuffix");
  // "success", "missing" (the day is not in that folder) or "no folder"
  QTest::addColumn<QString>("outcome");

  QTest::newRow("typed without separators") << ""
                                            << ""
                                            << "/"
                                            << "success";
  QTest::newRow("typed with separators") << "/"
                                         << "/"
                                         << "/"
                                         << "success";
  QTest::newRow("doubled separator kept") << "//"
                                          << "/"
                                          << "//"
                                          << "success";
  // A backslash is no folder separator here: it stays part of the name, of
  // a folder that does not exist.
  QTest::newRow("backslash gets a separator") << "\\"
                                              << ""
                                              << "\\/"
                                              << "no folder";
  QTest::newRow("empty DB Path") << "-"
                                 << ""
                                 << ""
                                 << "missing";
}

void TestTarnwickDlg::foldersReachTheRunWithOneSeparator() {
  QFETCH(QString, dbSuffix);
  QFETCH(QString, outSuffix);
  QFETCH(QString, managerSuffix);
  QFETCH(QString, outcome);
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeDay("2020-02-25", {{"A1", "2020-02-25 07:15:32"}}));

  const QString typedDb = dbSuffix == "-" ? QString() : folders.Store() + dbSuffix;
  const QString expectedDb = dbSuffix == "-" ? QString("/") : folders.Store() + managerSuffix;
  const QString typedOut = folders.Out() + outSuffix;
  CTarnwickDlg dlg;
  Fill(dlg, "A1", typedDb, typedOut, QDate(2020, 2, 25), QDate(2020, 2, 25));
  dlg.show();
  QVERIFY(ExportAndWait(dlg));

  QCOMPARE(QString::fromLocal8Bit(CSQLiteManager::Instance().GetDBPath()), expectedDb);
  QCOMPARE(dlg.DbPath(), expectedDb);
  QCOMPARE(dlg.ExportPath(), folders.Out() + "/");
  // The edits keep showing what was typed.
  QCOMPARE(Control<QLineEdit>(dlg, 1001)->text(), typedDb);
  QCOMPARE(Control<QLineEdit>(dlg, 1005)->text(), typedOut);

  const QStringList messages = Messages(dlg);
  if (outcome == "no folder") {
    // A failure line before anything is written: no track file. The reason
    // is the system's, in the user's language.
    QCOMPARE(messages.size(), 1);
    const QString prefix = "Export failed, cannot open database folder " + expectedDb + ": ";
    QVERIFY2(messages[0].startsWith(prefix) && messages[0].size() > prefix.size(),
             qPrintable(messages[0]));
    QVERIFY(!QFile::exists(folders.TrackFile()));
    return;
  }
  QCOMPARE(messages.size(), 3);
  QCOMPARE(messages[1], outcome == "success"
                            ? QString("Export 2020-02-25 gps success")
                            : QString("Export 2020-02-25 gps failed, not found this date gps"));
  // The track file lands inside the export folder whichever way it was typed.
  const QByteArray track = ReadAll(folders.TrackFile());
  QVERIFY(track.startsWith(kHeader));
  QCOMPARE(track.count("\r\n"), outcome == "success" ? 2 : 1);
}

void TestTarnwickDlg::threeDayRunListsNewestFirstAndAccumulates() {
  Folders folders;
  QVERIFY(folders.IsValid());
  constexpr int kInterval = 1200;
  QVERIFY(folders.MakeStore(3, {1}, kInterval));  // 2020-02-24 and -26; the 25th is missing

  CTarnwickDlg dlg;
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 26));
  dlg.show();
  QVERIFY(ExportAndWait(dlg));

  const QStringList firstRun = {
      "Export Finished!",
      "Export 2020-02-26 gps success",
      "Start export 2020-02-26 gps",
      "Export 2020-02-25 gps failed, not found this date gps",
      "Start export 2020-02-25 gps",
      "Export 2020-02-24 gps success",
      "Start export 2020-02-24 gps",
  };
  QCOMPARE(Messages(dlg), firstRun);
  const QByteArray track = ReadAll(folders.TrackFile());
  QCOMPARE(track.count("\r\n"), 1 + 2 * FixesPerDay(kInterval));
  QVERIFY(track.contains(",A1,2020-02-24 00:00:00,"));
  QVERIFY(track.contains(",A1,2020-02-26 23:40:00,"));
  QVERIFY(!track.contains(",A2,"));

  // A second run, one day only: its lines go above the first run's, which
  // stay as they were.
  Control<QDateEdit>(dlg, 1002)->setDate(QDate(2020, 2, 26));
  QVERIFY(ExportAndWait(dlg));
  QCOMPARE(Messages(dlg), QStringList({"Export Finished!", "Export 2020-02-26 gps success",
                                       "Start export 2020-02-26 gps"}) +
                              firstRun);
  QCOMPARE(ReadAll(folders.TrackFile()).count("\r\n"), 1 + FixesPerDay(kInterval));
}

void TestTarnwickDlg::exportRunsOnAWorkerAndOnlyCancelTakesInput() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeStore(3, {}, 1200));

  CTarnwickDlg dlg;
  const auto gate = std::make_shared<Gate>();
  const auto seen = std::make_shared<RunSeen>();
  dlg.SetExportRunner(GatedRunner(gate, seen));
  const OpenOnExit release(gate);
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 26));
  dlg.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dlg));
  QSignalSpy started(&dlg, &CTarnwickDlg::ExportStarted);
  QSignalSpy ended(&dlg, &CTarnwickDlg::ExportEnded);

  QTest::mouseClick(Control(dlg, 1004), Qt::LeftButton);
  // The click returned while the run is held on its thread.
  QVERIFY(dlg.IsExporting());
  QCOMPARE(started.count(), 1);
  for (int id : {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1010, 1013, 1015, 1016, 1017,
                 1018, 1019, 1020, 1021, 1022}) {
    QVERIFY2(!Control(dlg, id)->isEnabled(), qPrintable(QString::number(id)));
  }
  QVERIFY(Control(dlg, 1012)->isEnabled());
  QCOMPARE(QApplication::focusWidget(), Control(dlg, 1012));

  // The window goes on living: timers fire, a resize moves the controls,
  // the window paints.
  int ticks = 0;
  QTimer timer;
  connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  QTest::qWait(100);
  QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
  const QSize listBefore = Control(dlg, 1006)->size();
  dlg.resize(dlg.size() + QSize(40, 30));
  QTRY_COMPARE(Control(dlg, 1006)->size(), listBefore + QSize(40, 30));
  QVERIFY(!dlg.grab().isNull());

  // Input meant for the idle dialog starts nothing.
  QTest::mouseClick(Control(dlg, 1004), Qt::LeftButton);
  QTest::keyClick(Control(dlg, 1000), Qt::Key_Return);
  QTest::keyClick(&dlg, Qt::Key_Return);
  QTest::keyClick(Control(dlg, 1012), Qt::Key_Return);  // Enter on Cancel cancels nothing
  QCOMPARE(started.count(), 1);
  QVERIFY(dlg.IsExporting());
  QVERIFY(Control(dlg, 1012)->isEnabled());

  gate->Open();
  QVERIFY(WaitForRun(dlg));
  QCOMPARE(ended.count(), 1);
  QVERIFY(seen->thread != std::thread::id());
  QVERIFY(seen->thread != std::this_thread::get_id());
  // The same lines in the same order as a run on the interface thread.
  QCOMPARE(Messages(dlg), QStringList({
                              "Export Finished!",
                              "Export 2020-02-26 gps success",
                              "Start export 2020-02-26 gps",
                              "Export 2020-02-25 gps success",
                              "Start export 2020-02-25 gps",
                              "Export 2020-02-24 gps success",
                              "Start export 2020-02-24 gps",
                          }));
  QCOMPARE(ReadAll(folders.TrackFile()).count("\r\n"), 1 + 3 * FixesPerDay(1200));
  for (int id : {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1010, 1013, 1015, 1017, 1018,
                 1019, 1020, 1021, 1022}) {
    QVERIFY2(Control(dlg, id)->isEnabled(), qPrintable(QString::number(id)));
  }
  QVERIFY(!Control(dlg, 1012)->isEnabled());
  QVERIFY(!Control(dlg, 1016)->isEnabled());  // CSV is always written, never a choice
  QCOMPARE(QApplication::focusWidget(), Control(dlg, 1004));  // where the run was started
  QCOMPARE(started.count(), 1);
}

void TestTarnwickDlg::progressBarCountsDaysAsTheirLinesArrive() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeStore(3, {1}, 3600));  // the 25th is missing

  CTarnwickDlg dlg;
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 26));
  dlg.show();
  auto* bar = Control<QProgressBar>(dlg, 1011);
  QVERIFY(!bar->isTextVisible());  // nothing to count before the first run
  QList<int> values;               // the bar as each line arrived
  connect(Control<QListWidget>(dlg, 1006)->model(), &QAbstractItemModel::rowsInserted, &dlg,
          [&] { values << bar->value(); });
  QVERIFY(ExportAndWait(dlg));

  QCOMPARE(bar->maximum(), 3);
  // Start 24, result 24, start 25, missing 25, start 26, result 26, finished.
  QCOMPARE(values, QList<int>({0, 1, 1, 2, 2, 3, 3}));
  QCOMPARE(bar->value(), 3);
  QVERIFY(bar->isTextVisible());
  QCOMPARE(bar->text(), QString("Days: 3 of 3"));
}

void TestTarnwickDlg::cancelReachesTheRunAndIsReported() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeStore(2, {}, 3600));
  const QByteArray before = "an earlier export\r\n";
  {
    QFile earlier(folders.TrackFile());
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write(before);
  }

  CTarnwickDlg dlg;
  // The real run, asked to stop before it reads its first day: it stops
  // without touching the track file and says so itself.
  const auto gate = std::make_shared<Gate>();
  const auto seen = std::make_shared<RunSeen>();
  dlg.SetExportRunner(GatedRunner(gate, seen));
  const OpenOnExit release(gate);
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 25));
  dlg.show();
  QTest::mouseClick(Control(dlg, 1004), Qt::LeftButton);
  QVERIFY(dlg.IsExporting());
  QTest::mouseClick(Control(dlg, 1012), Qt::LeftButton);
  QVERIFY(!Control(dlg, 1012)->isEnabled());  // asked once
  QVERIFY(dlg.IsExporting());                 // until the run has stopped
  gate->Open();
  QVERIFY(WaitForRun(dlg));

  QVERIFY(seen->stopRequested);
  QVERIFY(dlg.LastResult().cancelled);
  QCOMPARE(Messages(dlg), QStringList({"Export cancelled"}));
  QCOMPARE(ReadAll(folders.TrackFile()), before);
  // The summary is the engine's, and says the files were not written.
  QCOMPARE(Control<QLabel>(dlg, 1014)->text(),
           QString::fromStdString(RunSummaryLine(dlg.LastResult().report)));
  QVERIFY2(Control<QLabel>(dlg, 1014)->text().endsWith("; cancelled, files not written"),
           qPrintable(Control<QLabel>(dlg, 1014)->text()));
  QVERIFY(Control<QProgressBar>(dlg, 1011)->value() < Control<QProgressBar>(dlg, 1011)->maximum());
  QVERIFY(Control(dlg, 1004)->isEnabled());

  // The next run is not cancelled by the last one's request.
  const auto next = std::make_shared<RunSeen>();
  dlg.SetExportRunner(GatedRunner(std::make_shared<Gate>(true), next));
  QVERIFY(ExportAndWait(dlg));
  QVERIFY(!next->stopRequested);
  QCOMPARE(Messages(dlg).first(), QString("Export Finished!"));
  QVERIFY(ReadAll(folders.TrackFile()).startsWith(kHeader));
}

void TestTarnwickDlg::closeDuringARunAsksToCancel_data() {
  QTest::addColumn<QString>("how");        // "close box" or "Escape"
  QTest::addColumn<bool>("answer");        // yes: cancel and close
  QTest::addColumn<bool>("realQuestion");  // the message box itself, not a stand-in

  QTest::newRow("close box, keep running") << "close box" << false << false;
  QTest::newRow("close box, cancel") << "close box" << true << false;
  QTest::newRow("Escape, cancel") << "Escape" << true << false;
  QTest::newRow("message box, No") << "close box" << false << true;
  QTest::newRow("message box, Yes") << "close box" << true << true;
}

void TestTarnwickDlg::closeDuringARunAsksToCancel() {
  QFETCH(QString, how);
  QFETCH(bool, answer);
  QFETCH(bool, realQuestion);
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeStore(3, {}, 3600));
  CSQLiteManager& manager = CSQLiteManager::Instance();

  const auto gate = std::make_shared<Gate>();
  const auto seen = std::make_shared<RunSeen>();
  {
    CTarnwickDlg dlg;
    dlg.SetExportRunner(GatedRunner(gate, seen));
    const OpenOnExit release(gate);
    int asked = 0;
    QString question;
    QTimer answerer;  // answers the real message box when it shows
    if (realQuestion) {
      connect(&answerer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* box = qobject_cast<QMessageBox*>(w);
          if (box == nullptr || !box->isVisible()) continue;
          ++asked;
          question = box->text();
          box->button(answer ? QMessageBox::Yes : QMessageBox::No)->click();
        }
      });
      answerer.start(10);
    } else {
      dlg.SetCancelQuestion([&](QWidget* parent) {
        ++asked;
        question = parent == &dlg ? "asked over the dialog" : "asked elsewhere";
        return answer;
      });
    }
    Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 26));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QTest::mouseClick(Control(dlg, 1004), Qt::LeftButton);
    QVERIFY(dlg.IsExporting());

    if (how == "Escape") {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    } else {
      dlg.close();
    }
    QCOMPARE(asked, 1);
    QVERIFY2(realQuestion ? question.contains("Cancel") : question == "asked over the dialog",
             qPrintable(question));
    // The window stays while the worker runs, and asks only once.
    QVERIFY(dlg.isVisible());
    QVERIFY(dlg.IsExporting());
    if (answer) {
      QVERIFY(!Control(dlg, 1012)->isEnabled());  // the cancel was requested
      dlg.close();
      QCOMPARE(asked, 1);
    }
    QVERIFY(!manager.IsExitSignalled());

    gate->Open();
    if (answer) {
      QTRY_VERIFY_WITH_TIMEOUT(!dlg.isVisible(), 20000);
      QCOMPARE(dlg.result(), int(QDialog::Rejected));
      QVERIFY(seen->stopRequested);
    } else {
      QVERIFY(WaitForRun(dlg));
      QVERIFY(dlg.isVisible());
      QVERIFY(!seen->stopRequested);
      QCOMPARE(Messages(dlg).first(), QString("Export Finished!"));
    }
    QVERIFY(!dlg.IsExporting());
    QVERIFY(!manager.IsExitSignalled());  // the manager's worker lives with the dialog
  }
  QVERIFY(manager.IsStopped());
  QCOMPARE(manager.ThreadId(), 0u);
}

void TestTarnwickDlg::endDateBeforeStartDateWarns_data() {
  QTest::addColumn<QDate>("start");
  QTest::addColumn<QDate>("end");
  QTest::addColumn<bool>("warns");
  QTest::newRow("one day") << QDate(2020, 2, 25) << QDate(2020, 2, 25) << false;
  QTest::newRow("forwards") << QDate(2020, 2, 24) << QDate(2020, 3, 1) << false;
  QTest::newRow("a day backwards") << QDate(2020, 2, 25) << QDate(2020, 2, 24) << true;
  QTest::newRow("a year backwards") << QDate(2021, 1, 1) << QDate(2020, 1, 1) << true;
}

void TestTarnwickDlg::endDateBeforeStartDateWarns() {
  QFETCH(QDate, start);
  QFETCH(QDate, end);
  QFETCH(bool, warns);
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeDay("2020-02-24", {{"A1", "2020-02-24 07:15:32"}}));
  QVERIFY(folders.MakeDay("2020-02-25", {{"A1", "2020-02-25 07:15:32"}}));

  CTarnwickDlg dlg;
  dlg.show();
  auto* warning = Control<QLabel>(dlg, 1009);
  QVERIFY(!warning->isVisible());
  Fill(dlg, "A1", folders.Store(), folders.Out(), start, end);
  QCOMPARE(warning->isVisible(), warns);
  QCOMPARE(warning->text(), QString("End Date is before Start Date"));
  QCOMPARE(Control(dlg, 1003)->accessibleDescription(), warns ? warning->text() : QString());

  // The run goes as it always went: nothing between the dates, and a
  // header-only file.
  QVERIFY(ExportAndWait(dlg));
  if (warns) {
    QCOMPARE(Messages(dlg), QStringList({"Export Finished!"}));
    QCOMPARE(ReadAll(folders.TrackFile()), kHeader);
    QCOMPARE(Control<QProgressBar>(dlg, 1011)->text(), QString("No days in the range"));
  } else {
    QCOMPARE(Messages(dlg).size(), 1 + 2 * int(start.daysTo(end) + 1));
  }
  // Put right, the warning goes.
  Control<QDateEdit>(dlg, 1003)->setDate(start);
  QVERIFY(!warning->isVisible());
}

void TestTarnwickDlg::everyControlHasAnAccessibleName_data() {
  QTest::addColumn<int>("id");
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("label");  // the static text naming it, if any
  QTest::newRow("1000") << 1000 << "DevIDNO"
                        << "DevIDNO:";
  QTest::newRow("1001") << 1001 << "DB Path"
                        << "DB Path:";
  QTest::newRow("1002") << 1002 << "Start Date"
                        << "Start Date:";
  QTest::newRow("1003") << 1003 << "End Date"
                        << "End Date:";
  QTest::newRow("1005") << 1005 << "Export Path"
                        << "Export Path:";
  QTest::newRow("1004") << 1004 << "Export"
                        << "";
  QTest::newRow("1006") << 1006 << "Progress lines"
                        << "";
  QTest::newRow("1007") << 1007 << "Choose DB Path"
                        << "";
  QTest::newRow("1008") << 1008 << "Choose Export Path"
                        << "";
  QTest::newRow("1010") << 1010 << "Show track..."
                        << "";
  QTest::newRow("1011") << 1011 << "Days exported"
                        << "";
  QTest::newRow("1012") << 1012 << "Cancel"
                        << "";
  QTest::newRow("1013") << 1013 << "Devices\u2026"
                        << "";
  QTest::newRow("1014") << 1014 << "Export summary"
                        << "";
  QTest::newRow("1015") << 1015 << "Open folder"
                        << "";
  QTest::newRow("1016") << 1016 << "CSV"
                        << "";
  QTest::newRow("1020") << 1020 << "Time zone"
                        << "Time zone:";
  QTest::newRow("1022") << 1022 << "Excel-friendly"
                        << "";
}

void TestTarnwickDlg::everyControlHasAnAccessibleName() {
  QFETCH(int, id);
  QFETCH(QString, name);
  QFETCH(QString, label);
  CTarnwickDlg dlg;
  dlg.show();
  QWidget* control = Control(dlg, id);
  QVERIFY(control != nullptr);
  // What a screen reader or a UI-automation tool is given.
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
  QVERIFY(accessible != nullptr);
  // An editable list's name on Linux is its text; the label reaches a
  // screen reader through the buddy relation, checked below.
  const bool named = qobject_cast<QComboBox*>(control) != nullptr;
  QCOMPARE(named ? control->accessibleName() : accessible->text(QAccessible::Name), name);
  if (!label.isEmpty()) {
    QLabel* buddyOf = nullptr;
    for (QLabel* l : dlg.findChildren<QLabel*>()) {
      if (l->buddy() == control) buddyOf = l;
    }
    QVERIFY(buddyOf != nullptr);
    QCOMPARE(buddyOf->text(), label);
  }
  // And no control that takes the focus is left without a name.
  for (QWidget* w : dlg.findChildren<QWidget*>()) {
    if (w->parentWidget() != &dlg || w->focusPolicy() == Qt::NoFocus) continue;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    QVERIFY2(a != nullptr && !a->text(QAccessible::Name).isEmpty(), qPrintable(w->objectName()));
  }
}

void TestTarnwickDlg::layoutHoldsTogether() {
  CTarnwickDlg dlg;
  // The warning shown, so it is checked too.
  Control<QDateEdit>(dlg, 1003)->setDate(QDate::currentDate().addDays(-1));
  dlg.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dlg));
  const qreal scale = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                          ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                          : dlg.devicePixelRatioF();
  QCOMPARE(dlg.devicePixelRatioF(), scale);

  QList<QWidget*> shown;
  for (QWidget* w : dlg.findChildren<QWidget*>()) {
    if (w->parentWidget() == &dlg && w->isVisible()) shown << w;
  }
  QCOMPARE(shown.size(), 36);
  for (QWidget* w : shown) {
    const QString what =
        w->objectName().isEmpty() ? w->property("text").toString() : w->objectName();
    QVERIFY2(dlg.rect().contains(w->geometry()), qPrintable(what));
    if (auto* label = qobject_cast<QLabel*>(w)) {
      if (label->wordWrap()) {
        QVERIFY2(label->heightForWidth(label->width()) <= label->height(), qPrintable(what));
      } else {
        QVERIFY2(label->sizeHint().width() <= label->width(), qPrintable(what));
      }
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
      QVERIFY2(button->fontMetrics().horizontalAdvance(button->text()) + 4 <= button->width(),
               qPrintable(what));
    }
    for (QWidget* other : shown) {
      if (other != w) {
        QVERIFY2(!w->geometry().intersects(other->geometry()),
                 qPrintable(what + " overlaps " + other->objectName()));
      }
    }
  }
  // Drawn at the screen's scale, and small enough for a 1280 x 720 desktop
  // at that scale.
  const QImage shot = dlg.grab().toImage();
  QCOMPARE(shot.size(), dlg.size() * scale);
  QVERIFY2(dlg.width() <= 1280 && dlg.height() <= 720,
           qPrintable(QString("%1 x %2").arg(dlg.width()).arg(dlg.height())));
}

void TestTarnwickDlg::settingsAreRestoredAtTheNextStart() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeDay("2020-02-25", {{"B7", "2020-02-25 07:15:32"}}));
  QRect geometry;
  {
    CTarnwickDlg first;
    Fill(first, "A1", "/typed/store", "/typed/out", QDate(2020, 2, 25), QDate(2020, 2, 25));
    first.show();
    QVERIFY(QTest::qWaitForWindowExposed(&first));
    first.setGeometry(QRect(QPoint(31, 47), first.size() + QSize(50, 20)));
    geometry = first.geometry();
    QVERIFY(first.close());
  }
  QVERIFY(QFile::exists(m_settingsDir->filePath("Tarnwick/tarnwick.ini")));
  {
    CTarnwickDlg second;
    QCOMPARE(Control<QLineEdit>(second, 1000)->text(), QString("A1"));
    QCOMPARE(Control<QLineEdit>(second, 1001)->text(), QString("/typed/store"));
    QCOMPARE(Control<QLineEdit>(second, 1005)->text(), QString("/typed/out"));
    // The members wait for an Export, as the data exchange always had them.
    QVERIFY(second.DbPath().isEmpty());
    second.show();
    QVERIFY(QTest::qWaitForWindowExposed(&second));
    QCOMPARE(second.geometry(), geometry);
    // What an Export used is kept even if the window never closes normally.
    Fill(second, "B7", folders.Store(), folders.Out(), QDate(2020, 2, 25), QDate(2020, 2, 25));
    QVERIFY(ExportAndWait(second));
  }
  CTarnwickDlg third;
  QCOMPARE(Control<QLineEdit>(third, 1000)->text(), QString("B7"));
  QCOMPARE(Control<QLineEdit>(third, 1001)->text(), folders.Store());
  QCOMPARE(Control<QLineEdit>(third, 1005)->text(), folders.Out());
  // Dates are not remembered: the pickers open on today.
  QCOMPARE(Control<QDateEdit>(third, 1002)->date(), QDate::currentDate());
}

void TestTarnwickDlg::showTrackListsTheRunsTripsAndStops_data() {
  QTest::addColumn<QString>("device");
  QTest::addColumn<bool>("excel");
  QTest::addColumn<QByteArray>("cell");  // the device's cell in the run's files
  QTest::addColumn<bool>("fuel");        // trips.csv with the fuel columns
  QTest::newRow("plain") << "A1" << false << QByteArray("A1") << false;
  QTest::newRow("a formula-like device") << "-7" << false << QByteArray("-7") << false;
  QTest::newRow("the same, Excel-friendly") << "-7" << true << QByteArray("'-7") << false;
  QTest::newRow("non-ASCII, Excel-friendly") << "车-7" << true << QByteArray("车-7") << false;
  QTest::newRow("with Fuel ticked too") << "A1" << false << QByteArray("A1") << true;
}

// A run with Trips and stops ticked: the track window lists the device's
// trips and stops as the run wrote them, also where Excel-friendly guarded
// the device's cells.
void TestTarnwickDlg::showTrackListsTheRunsTripsAndStops() {
  QFETCH(QString, device);
  QFETCH(bool, excel);
  QFETCH(QByteArray, cell);
  QFETCH(bool, fuel);
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeNamedDay(device.toStdString(), 60));

  CTarnwickDlg dlg;
  Control<QCheckBox>(dlg, 1023)->setChecked(true);
  Control<QCheckBox>(dlg, 1022)->setChecked(excel);
  Control<QCheckBox>(dlg, 1030)->setChecked(fuel);
  Fill(dlg, device, folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 24));
  dlg.setWindowModality(Qt::ApplicationModal);
  dlg.show();
  QVERIFY(ExportAndWait(dlg));
  // The starts of the device's rows in the run's files, in time order.
  QStringList starts;
  for (const char* name : {"trips.csv", "stops.csv"}) {
    const QByteArray bytes = ReadAll(folders.Out() + "/" + name);
    QCOMPARE(bytes.startsWith("\xEF\xBB\xBF"), excel);
    if (std::string_view(name) == "trips.csv") {
      QCOMPARE(bytes.left(bytes.indexOf('\r')).endsWith(",fuelUsed,fuelPer100Km"), fuel);
    }
    for (const QByteArray& line : bytes.split('\n').mid(1)) {
      if (!line.startsWith(cell + ",")) continue;
      const QList<QByteArray> cells = line.mid(cell.size() + 1).trimmed().split(',');
      starts << QString::fromLatin1(cells[1]);
    }
  }
  starts.sort();
  QVERIFY2(starts.size() >= 2, "the generated day has trips and stops");

  QTest::mouseClick(Control(dlg, 1010), Qt::LeftButton);
  CTrackWindow* window = dlg.TrackWindow();
  QVERIFY(window != nullptr);
  QTRY_VERIFY(!window->IsReading());
  QVERIFY(window->windowTitle().contains(device));
  QTableWidget* table = window->SpanTable();
  QVERIFY(table->isVisible());
  QCOMPARE(table->rowCount(), int(starts.size()));
  for (int row = 0; row < table->rowCount(); ++row) {
    QCOMPARE(table->item(row, 1)->text(), starts[row]);
  }
}

void TestTarnwickDlg::showTrackDrawsTheExportedFile() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeStore(1, {}, 600));

  CTarnwickDlg dlg;
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 24));
  dlg.setWindowModality(Qt::ApplicationModal);  // as the application runs it
  dlg.show();
  QVERIFY(ExportAndWait(dlg));
  QTest::mouseClick(Control(dlg, 1010), Qt::LeftButton);

  CTrackWindow* window = dlg.TrackWindow();
  QVERIFY(window != nullptr);
  QVERIFY(window->isVisible());
  QTRY_VERIFY(!window->IsReading());
  QVERIFY(window->windowTitle().contains("A1"));
  QVERIFY(!window->DeviceChooser()->isVisible());  // one device: nothing to choose
  const std::vector<TrackFix>& track = window->View()->Track();
  QCOMPARE(int(track.size()), FixesPerDay(600));
  // The picture's data is the file's: its first record, read back.
  const QList<QByteArray> first =
      ReadAll(folders.TrackFile()).split('\n').at(1).trimmed().split(',');
  QCOMPARE(first.at(2), QByteArray("2020-02-24 00:00:00"));
  QCOMPARE(track.front().lat, first.at(3).toDouble());
  QCOMPARE(track.front().lng, first.at(4).toDouble());
  QCOMPARE(track.front().speedKmh, first.at(5).toDouble());
  QVERIFY(window->View()->PieceCount() >= 1);

  // The modal dialog does not block its track window: its chooser opens.
  CloseStrayWindowsLater(&dlg);
  window->SetSources({{"A1", folders.TrackFile()}, {"A1 again", folders.TrackFile()}});
  QTRY_VERIFY(!window->IsReading());
  // A click given to the window (not the widget) goes the way of the
  // window system, where input to blocked windows is dropped.
  QComboBox* chooser = window->DeviceChooser();
  QVERIFY(window->windowHandle() != nullptr);
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {},
                    chooser->mapTo(window, chooser->rect().center()));
  QTRY_VERIFY(QApplication::activePopupWidget() != nullptr);
  QApplication::activePopupWidget()->close();

  // A device without a file says so instead of drawing.
  Control<QLineEdit>(dlg, 1000)->setText("Z9");
  QTest::mouseClick(Control(dlg, 1010), Qt::LeftButton);
  QTRY_VERIFY(!window->IsReading());
  QVERIFY2(window->Status().contains("gps_Z9.csv"), qPrintable(window->Status()));
  QVERIFY(window->View()->Track().empty());
}

void TestTarnwickDlg::folderButtonsSetOnlyTheirOwnEdit_data() {
  QTest::addColumn<int>("button");
  QTest::addColumn<QString>("chosen");  // empty: the operator cancels
  QTest::addColumn<QString>("title");
  QTest::addColumn<int>("ownEdit");

  QTest::newRow("1007 chooses") << 1007 << "/srv/track store"
                                << "Select db file path:" << 1001;
  QTest::newRow("1008 chooses") << 1008 << "/srv/exports"
                                << "Select export file path:" << 1005;
  QTest::newRow("1007 cancelled") << 1007 << ""
                                  << "Select db file path:" << 1001;
  QTest::newRow("1008 cancelled") << 1008 << ""
                                  << "Select export file path:" << 1005;
}

void TestTarnwickDlg::folderButtonsSetOnlyTheirOwnEdit() {
  QFETCH(int, button);
  QFETCH(QString, chosen);
  QFETCH(QString, title);
  QFETCH(int, ownEdit);

  CTarnwickDlg dlg;
  QStringList titles;
  QWidget* owner = nullptr;
  dlg.SetFolderChooser([&](QWidget* parent, const QString& caption) {
    titles << caption;
    owner = parent;
    return chosen;
  });
  const QMap<int, QString> typed = {{1000, "B7"}, {1001, "/typed/db"}, {1005, "/typed/out"}};
  for (auto it = typed.begin(); it != typed.end(); ++it) {
    Control<QLineEdit>(dlg, it.key())->setText(it.value());
  }
  dlg.show();
  QTest::mouseClick(Control(dlg, button), Qt::LeftButton);

  QCOMPARE(titles, QStringList({title}));
  QCOMPARE(owner, &dlg);
  for (auto it = typed.begin(); it != typed.end(); ++it) {
    const QString expected = it.key() == ownEdit && !chosen.isEmpty() ? chosen : it.value();
    QCOMPARE(Control<QLineEdit>(dlg, it.key())->text(), expected);
  }
  const QString& member = button == 1007 ? dlg.DbPath() : dlg.ExportPath();
  QCOMPARE(member, chosen);
  QVERIFY(dlg.DevIdno().isEmpty());
  QCOMPARE(Control<QListWidget>(dlg, 1006)->count(), 0);
}

void TestTarnwickDlg::aboutEntryOpensTheAboutBox() {
  CTarnwickDlg dlg;
  dlg.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dlg));
  CloseStrayWindowsLater(&dlg);

  QStringList menu;
  QVariant command;
  bool aboutVisible = false, aboutModal = false, aboutHasIcon = false;
  QStringList aboutTexts;
  QTimer::singleShot(0, &dlg, [&] {
    QMenu* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (popup == nullptr) return;
    for (QAction* action : popup->actions()) {
      menu << (action->isSeparator() ? QString("-") : action->text());
      if (!action->isSeparator()) command = action->data();
    }
    QTimer::singleShot(0, &dlg, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* about = qobject_cast<CAboutDlg*>(w);
        if (about == nullptr || !about->isVisible()) continue;
        aboutVisible = true;
        aboutModal = about->isModal();
        for (QLabel* label : about->findChildren<QLabel*>()) {
          if (!label->text().isEmpty()) aboutTexts << label->text();
          if (!label->pixmap().isNull()) aboutHasIcon = true;
          // Every text shown whole.
          if (label->sizeHint().width() > label->width()) aboutTexts << "<cut> " + label->text();
        }
        auto* ok = about->findChild<QPushButton*>("1");
        if (ok != nullptr) QTest::mouseClick(ok, Qt::LeftButton);
      }
    });
    QTest::keyClick(popup, Qt::Key_A);  // the entry's mnemonic
  });
  // A right click on the progress list, where an operator is most likely to
  // try one.
  QWidget* viewport = Control<QListWidget>(dlg, 1006)->viewport();
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10),
                          viewport->mapToGlobal(QPoint(10, 10)));
  QApplication::sendEvent(viewport, &event);

  QCOMPARE(menu, QStringList({"-", QString::fromUtf8("关于 Tarnwick(&A)...")}));
  QCOMPARE(command.toInt(), 16);
  QVERIFY(aboutVisible);
  QVERIFY(aboutModal);
  QVERIFY(aboutHasIcon);
  QCOMPARE(
      aboutTexts,
      QStringList({"Tarnwick, Version 1.0.0.1", "Copyright (C) 2026 the Tarnwick authors",
                   "Released under the MIT License.", "Uses Qt under the GNU LGPL version 3."}));
  QVERIFY(dlg.isVisible());  // the About box's OK leaves the dialog open
}

void TestTarnwickDlg::trackFileIsTheSameUnderACommaDecimalMark() {
  const LocaleRestorer restore;
  // Qt has set the C library's locale from the environment at start-up. The
  // second registration of these tests runs them under de_DE.UTF-8; without
  // such an environment the locale is switched here.
  if (std::string(std::localeconv()->decimal_point) != ",") {
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
      QSKIP("no locale with a comma decimal mark is installed (de_DE.UTF-8)");
    }
  }
  QCOMPARE(QString(std::localeconv()->decimal_point), QString(","));

  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeDay("2020-02-25", {{"A1", "2020-02-25 07:15:32"}}));
  CTarnwickDlg dlg;
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 25), QDate(2020, 2, 25));
  dlg.show();
  QVERIFY(ExportAndWait(dlg));

  QCOMPARE(ReadAll(folders.TrackFile()),
           kHeader + "1,A1,2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300\r\n");
}

void TestTarnwickDlg::managerThreadLivesWithTheDialog() {
  CSQLiteManager& manager = CSQLiteManager::Instance();
  QVERIFY(manager.IsExitSignalled());  // no worker before the dialog
  {
    CTarnwickDlg dlg;
    QVERIFY(!manager.IsExitSignalled());
    QVERIFY(!manager.IsStopped());
  }
  // Asked to stop and awaited: nothing of the worker is left running.
  QVERIFY(manager.IsStopped());
  QVERIFY(manager.IsExitSignalled());
  QCOMPARE(manager.ThreadId(), 0u);
}

void TestTarnwickDlg::fleetExportWritesEveryDeviceAndSummarises() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeStore(3, {1}, 3600));  // the 25th is missing

  CTarnwickDlg dlg;
  QUrl opened;
  dlg.SetUrlOpener([&](const QUrl& url) {
    opened = url;
    return true;
  });
  // Several devices, typed the way the device list writes them; a repeat
  // and an empty part count for nothing.
  Fill(dlg, "A1, A2,,A1", folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 26));
  dlg.show();
  QVERIFY(!Control(dlg, 1015)->isEnabled());  // nothing exported yet
  QVERIFY(ExportAndWait(dlg));

  // One run for both: the lines of a single-device run, once.
  QCOMPARE(
      Messages(dlg),
      QStringList(
          {"Export Finished!", "Export 2020-02-26 gps success", "Start export 2020-02-26 gps",
           "Export 2020-02-25 gps failed, not found this date gps", "Start export 2020-02-25 gps",
           "Export 2020-02-24 gps success", "Start export 2020-02-24 gps"}));
  const int perDevice = 2 * FixesPerDay(3600);
  for (const QString dev : {"A1", "A2"}) {
    QCOMPARE(ReadAll(folders.TrackFile(dev)).count("\r\n"), 1 + perDevice);
  }
  QCOMPARE(dlg.LastResult().report.devices.size(), std::size_t{2});
  auto* bar = Control<QProgressBar>(dlg, 1011);
  QCOMPARE(bar->text(), QString("Days: 3 of 3, 2 devices"));
  const QString summary = Control<QLabel>(dlg, 1014)->text();
  QVERIFY2(summary.startsWith(QString("2 devices, %1 records; days: 2 exported, 1 missing, "
                                      "0 failed")
                                  .arg(2 * perDevice)),
           qPrintable(summary));

  QVERIFY(Control(dlg, 1015)->isEnabled());
  QTest::mouseClick(Control(dlg, 1015), Qt::LeftButton);
  QCOMPARE(opened, QUrl::fromLocalFile(QDir(folders.Out()).absolutePath()));
}

void TestTarnwickDlg::fleetCancelLeavesEveryFileAsItWas() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeStore(3, {}, 600));
  const QByteArray before = "an earlier export\r\n";
  for (const QString dev : {"A1", "A2"}) {
    QFile earlier(folders.TrackFile(dev));
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write(before + dev.toLatin1());
  }

  CTarnwickDlg dlg;
  // Stopped after the first day has been read: the engine writes nothing
  // under the final names.
  std::atomic<bool> cancelled{false};
  dlg.SetExportRunner([&](CSQLiteManager& manager, const ExportJob& job,
                          const ExportObserver& observer, std::stop_token stop) {
    ExportObserver held = observer;
    held.onDays = [&, observer](int done, int total) {
      observer.onDays(done, total);
      if (done == 1) {
        PostQueued(&dlg, [&] { QTest::mouseClick(Control(dlg, 1012), Qt::LeftButton); });
        // The stop arrives before the next day is handed out.
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cancelled = true;
      }
    };
    return RunExportJob(manager, job, held, stop);
  });
  Fill(dlg, "A1,A2", folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 26));
  dlg.show();
  QVERIFY(ExportAndWait(dlg));

  QVERIFY(cancelled);
  QVERIFY(dlg.LastResult().cancelled);
  for (const QString dev : {"A1", "A2"}) {
    QCOMPARE(ReadAll(folders.TrackFile(dev)), before + dev.toLatin1());
  }
  // No temporary file is left beside them.
  QCOMPARE(QDir(folders.Out()).entryList(QDir::Files), QStringList({"gps_A1.csv", "gps_A2.csv"}));
  const QStringList messages = Messages(dlg);
  QCOMPARE(messages.first(), QString("Export cancelled"));
  QCOMPARE(messages.count("Export cancelled"), 1);
  // The days read before the stop keep their lines; nothing says the
  // export finished.
  QVERIFY2(!messages.contains("Export Finished!"), qPrintable(messages.join('|')));
  QVERIFY(!messages.contains("Start export 2020-02-26 gps"));
  QVERIFY2(Control<QLabel>(dlg, 1014)->text().endsWith("; cancelled, files not written"),
           qPrintable(Control<QLabel>(dlg, 1014)->text()));
}

void TestTarnwickDlg::deviceListIsFilledFromTheStore() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeStore(3, {}, 3600));
  // A device with rows on one day only, outside the range asked for.
  QVERIFY(folders.MakeDay("2020-02-27", {{"Z9", "2020-02-27 07:15:32"}}));

  CTarnwickDlg dlg;
  Fill(dlg, "A2", folders.Store(), folders.Out(), QDate(2020, 2, 25), QDate(2020, 2, 26));
  dlg.show();
  QTest::mouseClick(Control(dlg, 1013), Qt::LeftButton);
  CDevicesDlg* list = dlg.DevicesDialog();
  QVERIFY(list != nullptr);
  QVERIFY(list->isVisible());
  QTRY_VERIFY_WITH_TIMEOUT(!list->IsListing(), 20000);

  QCOMPARE(list->Shown(), QStringList({"A1", "A2"}));
  QCOMPARE(list->Selected(), QStringList({"A2"}));  // what DevIDNO named
  const QAbstractItemModel* model = list->View()->model();
  for (int row = 0; row < 2; ++row) {
    QCOMPARE(model->index(row, 1).data().toLongLong(), 2 * FixesPerDay(3600));
    QCOMPARE(model->index(row, 2).data().toString(), QString("2020-02-25 00:00:00"));
    QVERIFY(model->index(row, 3).data().toString().startsWith("2020-02-26 "));
  }
  // Sortable: by device, descending.
  list->View()->sortByColumn(0, Qt::DescendingOrder);
  QCOMPARE(list->Shown(), QStringList({"A2", "A1"}));
  // Filterable, case ignored.
  list->Filter()->setText("a1");
  QCOMPARE(list->Shown(), QStringList({"A1"}));
  list->Filter()->clear();

  list->View()->selectAll();
  list->accept();
  QCOMPARE(Control<QLineEdit>(dlg, 1000)->text(), QString("A2, A1"));
  QTRY_VERIFY(dlg.DevicesDialog() == nullptr);  // deleted on close
}

void TestTarnwickDlg::deviceListCancelStopsTheReadingFirst() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeStore(3, {}, 600));

  CTarnwickDlg dlg;
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 26));
  dlg.show();
  QTest::mouseClick(Control(dlg, 1013), Qt::LeftButton);
  QPointer<CDevicesDlg> list = dlg.DevicesDialog();
  QVERIFY(list != nullptr);
  // The reading's result waits for the event loop: the listing is still on.
  QVERIFY(list->IsListing());
  QSignalSpy ended(list.data(), &CDevicesDlg::ListingEnded);
  list->reject();              // Cancel or Escape while the store is read
  QVERIFY(list->isVisible());  // stops the reading, keeps the window
  QVERIFY(ended.wait(20000) || ended.count() == 1);
  QVERIFY(!list->IsListing());
  QVERIFY(list->isVisible());
  // What was found so far (all of it, when the reading ended first) stays
  // to choose from; nothing reached DevIDNO.
  QCOMPARE(Control<QLineEdit>(dlg, 1000)->text(), QString("A1"));
  list->reject();  // now it closes
  QTRY_VERIFY(list.isNull());
  QCOMPARE(Control<QLineEdit>(dlg, 1000)->text(), QString("A1"));
}

void TestTarnwickDlg::deviceListStopsTheCompletionsListing() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeStore(3, {}, 600));

  CTarnwickDlg dlg;
  QSignalSpy updated(&dlg, &CTarnwickDlg::CompletionUpdated);
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 26));
  dlg.show();
  // Leaving DB Path lists the newest day for the completion; Devices...
  // lists the range. The event loop has not run between them, so the
  // completion's result, even if it is read already, is still to come.
  emit Control<QLineEdit>(dlg, 1001)->editingFinished();
  QTest::mouseClick(Control(dlg, 1013), Qt::LeftButton);
  QPointer<CDevicesDlg> list = dlg.DevicesDialog();
  QVERIFY(list != nullptr);
  QTRY_VERIFY_WITH_TIMEOUT(!list->IsListing(), 20000);
  QCOMPARE(list->Shown(), QStringList({"A1", "A2"}));
  QCoreApplication::processEvents();
  // The first listing was stopped: it never delivers.
  QCOMPARE(updated.count(), 0);
  QVERIFY(dlg.CompletionDevices().isEmpty());

  // Once the list is closed the completion is read again.
  list->reject();
  QTRY_VERIFY(list.isNull());
  QVERIFY(updated.count() == 1 || updated.wait(20000));
  QCOMPARE(dlg.CompletionDevices(), QStringList({"A1", "A2"}));
}

void TestTarnwickDlg::devIdnoCompletesFromTheNewestDay() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeDay("2020-02-24", {{"OLD1", "2020-02-24 07:15:32"}}));
  QVERIFY(folders.MakeDay("2020-02-26",
                          {{"C3", "2020-02-26 07:15:32"}, {"B7", "2020-02-26 08:15:32"}}));
  QFile stray(folders.Store() + "/notes.dat");  // no day file
  QVERIFY(stray.open(QIODevice::WriteOnly));
  stray.close();

  CTarnwickDlg dlg;
  QSignalSpy updated(&dlg, &CTarnwickDlg::CompletionUpdated);
  auto* db = Control<QLineEdit>(dlg, 1001);
  db->setText(folders.Store());
  emit db->editingFinished();
  QVERIFY(updated.wait(20000));
  QCOMPARE(dlg.CompletionDevices(), QStringList({"B7", "C3"}));
  auto* dev = Control<QLineEdit>(dlg, 1000);
  QVERIFY(dev->completer() != nullptr);
  dev->completer()->setCompletionPrefix("c");
  QCOMPARE(dev->completer()->currentCompletion(), QString("C3"));
}

void TestTarnwickDlg::outputChoicesChangeTheFilesWritten_data() {
  QTest::addColumn<QList<int>>("ticked");  // boxes ticked besides CSV
  QTest::addColumn<QString>("zone");       // typed into the zone list; empty: left as it is
  QTest::addColumn<QStringList>("files");  // the export folder afterwards
  QTest::addColumn<QString>("file");       // one of them, which
  QTest::addColumn<QByteArray>("begins");  // starts with this
  QTest::addColumn<QByteArray>("holds");   // and holds this

  const QStringList csv{"gps_A1.csv"};
  const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // clang-format off
  QTest::newRow("defaults: CSV, six significant digits") << QList<int>{} << QString()
      << csv << "gps_A1.csv" << kHeader
      << QByteArray("1,A1,2020-02-25 07:15:32,22.5432,114.058,65.5,123457,45.5,300\r\n");
  QTest::newRow("Full precision") << QList<int>{1021} << QString()
      << csv << "gps_A1.csv" << kHeader
      << QByteArray("1,A1,2020-02-25 07:15:32,22.543210,114.057912,65.5,123456.789,45.50,300\r\n");
  QTest::newRow("Excel-friendly") << QList<int>{1022} << QString()
      << csv << "gps_A1.csv" << QByteArray("\xEF\xBB\xBF") + kHeader
      << QByteArray("1,A1,2020-02-25 07:15:32,22.5432,");
  QTest::newRow("GPX in UTC") << QList<int>{1017} << "UTC"
      << QStringList{"gps_A1.csv", "gps_A1.gpx"} << "gps_A1.gpx" << xml
      << QByteArray("<trkpt lat=\"22.543210\" lon=\"114.057912\"><time>2020-02-25T07:15:32Z</time>");
  QTest::newRow("GPX in Asia/Shanghai") << QList<int>{1017} << "Asia/Shanghai"
      << QStringList{"gps_A1.csv", "gps_A1.gpx"} << "gps_A1.gpx" << xml
      << QByteArray("<trkpt lat=\"22.543210\" lon=\"114.057912\"><time>2020-02-24T23:15:32Z</time>");
  QTest::newRow("GeoJSON") << QList<int>{1018} << "UTC"
      << QStringList{"gps_A1.csv", "gps_A1.geojson"} << "gps_A1.geojson" << QByteArray("{")
      << QByteArray("[114.057912,22.543210]");
  QTest::newRow("KML") << QList<int>{1019} << "UTC"
      << QStringList{"gps_A1.csv", "gps_A1.kml"} << "gps_A1.kml" << xml
      << QByteArray("<gx:coord>114.057912 22.543210</gx:coord>");
  QTest::newRow("every format, KML in Asia/Shanghai") << QList<int>{1017, 1018, 1019} << "Asia/Shanghai"
      << QStringList{"gps_A1.csv", "gps_A1.geojson", "gps_A1.gpx", "gps_A1.kml"} << "gps_A1.kml"
      << xml << QByteArray("<when>2020-02-24T23:15:32Z</when>");
  QTest::newRow("Trips and stops") << QList<int>{1023} << QString()
      << QStringList{"gps_A1.csv", "stops.csv", "trips.csv"} << "trips.csv"
      << QByteArray("devIDNO,trip,start,end,durationSeconds,startLat,startLng,endLat,endLng,"
                    "distanceGpsKm,distanceOdometerKm,maxSpeedKmh,avgSpeedKmh,fixes,gaps,clipped\r\n")
      << QByteArray("\r\n");
  QTest::newRow("Trips and stops put the stops in the map files") << QList<int>{1023, 1017} << "UTC"
      << QStringList{"gps_A1.csv", "gps_A1.gpx", "stops.csv", "trips.csv"} << "stops.csv"
      << QByteArray("devIDNO,stop,start,end,durationSeconds,lat,lng,fixes,clipped\r\n")
      << QByteArray("\r\n");
  QTest::newRow("Daily summary") << QList<int>{1024} << QString()
      << QStringList{"daily.csv", "gps_A1.csv"} << "daily.csv"
      << QByteArray("devIDNO,date,firstFix,lastFix,fixes,trips,stops,distanceGpsKm,"
                    "distanceOdometerKm,drivingSeconds,stoppedSeconds,maxSpeedKmh,"
                    "avgMovingSpeedKmh\r\n")
      << QByteArray("\r\nA1,2020-02-25,2020-02-25 07:15:32,2020-02-25 07:15:32,1,");
  // A zip whose parts are a workbook's: its contents are read back by the
  // command line's tests.
  QTest::newRow("Workbook") << QList<int>{1050} << QString()
      << QStringList{"gps_A1.csv", "workbook.xlsx"} << "workbook.xlsx"
      << QByteArray("PK\x03\x04") << QByteArray("xl/worksheets/sheet1.xml");
  QTest::newRow("Workbook with daily summary") << QList<int>{1050, 1024} << QString()
      << QStringList{"daily.csv", "gps_A1.csv", "workbook.xlsx"} << "workbook.xlsx"
      << QByteArray("PK\x03\x04") << QByteArray("xl/worksheets/sheet2.xml");
  QTest::newRow("Fuel") << QList<int>{1030} << QString()
      << QStringList{"fuel.csv", "gps_A1.csv"} << "fuel.csv"
      << QByteArray("devIDNO,event,kind,start,end,levelBefore,levelAfter,amount,lat,lng\r\n")
      << QByteArray("\r\n");
  // One fix: its level never changes, so the device has no sensor and its
  // fuel cells are empty.
  QTest::newRow("Fuel adds its columns to the daily summary") << QList<int>{1024, 1030} << QString()
      << QStringList{"daily.csv", "fuel.csv", "gps_A1.csv"} << "daily.csv"
      << QByteArray("devIDNO,date,firstFix,lastFix,fixes,trips,stops,distanceGpsKm,"
                    "distanceOdometerKm,drivingSeconds,stoppedSeconds,maxSpeedKmh,"
                    "avgMovingSpeedKmh,fuelUsed,fuelPer100Km,refuels,refuelled,drains,drained\r\n")
      << QByteArray(",,,,,,\r\n");
  // clang-format on
}

// Each choice, ticked in the dialog, changes what the real run writes.
void TestTarnwickDlg::outputChoicesChangeTheFilesWritten() {
  QFETCH(QList<int>, ticked);
  QFETCH(QString, zone);
  QFETCH(QStringList, files);
  QFETCH(QString, file);
  QFETCH(QByteArray, begins);
  QFETCH(QByteArray, holds);
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeDay("2020-02-25", {{"A1", "2020-02-25 07:15:32"}}));

  CTarnwickDlg dlg;
  QVERIFY(Control<QCheckBox>(dlg, 1016)->isChecked());
  QVERIFY(!Control<QCheckBox>(dlg, 1016)->isEnabled());  // always written
  for (int id : ticked) Control<QCheckBox>(dlg, id)->setChecked(true);
  if (!zone.isEmpty()) Control<QComboBox>(dlg, 1020)->setEditText(zone);
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 25), QDate(2020, 2, 25));
  dlg.show();
  QVERIFY(ExportAndWait(dlg));

  QCOMPARE(Messages(dlg).first(), QString("Export Finished!"));
  QCOMPARE(QDir(folders.Out()).entryList(QDir::Files, QDir::Name), files);
  const QByteArray bytes = ReadAll(folders.Out() + "/" + file);
  QVERIFY2(bytes.startsWith(begins), bytes.left(80).constData());
  QVERIFY2(bytes.contains(holds), bytes.constData());
  QVERIFY(!Control<QCheckBox>(dlg, 1016)->isEnabled());  // still, after the run
}

// A zone typed that the engine cannot open: the run's own failure line names
// it, and nothing is written.
void TestTarnwickDlg::aZoneTheEngineCannotOpenFailsTheRun() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeDay("2020-02-25", {{"A1", "2020-02-25 07:15:32"}}));
  CTarnwickDlg dlg;
  Control<QCheckBox>(dlg, 1017)->setChecked(true);
  Control<QComboBox>(dlg, 1020)->setEditText("Mars/Olympus_Mons");
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 25), QDate(2020, 2, 25));
  dlg.show();
  QVERIFY(ExportAndWait(dlg));

  QCOMPARE(Messages(dlg), QStringList({"Export failed, unknown time zone \"Mars/Olympus_Mons\""}));
  QCOMPARE(QDir(folders.Out()).entryList(QDir::Files), QStringList());
  QVERIFY(Control<QLabel>(dlg, 1014)->text().endsWith("; failed, files not written"));
}

void TestTarnwickDlg::visitsBoxWritesTheVisitsOfThePlacesFile_data() {
  QTest::addColumn<QByteArray>("places");  // the CSV places file's bytes
  QTest::addColumn<bool>("untick");        // the box cleared once the file is chosen
  QTest::addColumn<bool>("inExport");      // the file is the export folder's visits.csv
  QTest::addColumn<QByteArray>("visits");  // visits.csv; empty: none written
  QTest::addColumn<QString>("line");       // the run's last line
  const QByteArray header =
      "devIDNO,place,visit,arrival,departure,dwellSeconds,stoppedSeconds,fixes,gaps,clipped\r\n";
  const QByteArray good = "name,lat,lng,radiusM\nDepot,22.5432,114.0579,100\nFar,0,0,10\n";
  // The worked example's one fix lies 12 m from the depot's centre: a visit
  // under way at the first and last fix.
  QTest::newRow("chosen")
      << good << false << false
      << header + "A1,Depot,1,2020-02-25 07:15:32,2020-02-25 07:15:32,0,0,1,0,both\r\n"
      << "Export Finished!";
  QTest::newRow("chosen, box cleared")
      << good << true << false << QByteArray() << "Export Finished!";
  QTest::newRow("a bad file")
      << QByteArray("name,lat,lng,radiusM\nDepot,22.5,114,0\n") << false << false << QByteArray()
      << "Export failed, PLACES: row 1 (\"Depot\"): the radius must be above zero metres";
  QTest::newRow("the export's own visits.csv")
      << good << false << true << QByteArray()
      << "Export failed, the places file PLACES is a file the export writes";
}

// The places file chosen with its button ticks Visits; the real run writes
// the visits, and a bad file is the run's failure line.
void TestTarnwickDlg::visitsBoxWritesTheVisitsOfThePlacesFile() {
  QFETCH(QByteArray, places);
  QFETCH(QByteArray, visits);
  QFETCH(QString, line);
  QFETCH(bool, untick);
  QFETCH(bool, inExport);
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeDay("2020-02-25", {{"A1", "2020-02-25 07:15:32"}}));
  const QString placesPath =
      inExport ? folders.Out() + "/visits.csv" : folders.Store() + "/../places.csv";
  {
    QFile file(placesPath);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(file.write(places) == places.size());
  }
  CTarnwickDlg dlg;
  QVERIFY(!Control<QCheckBox>(dlg, 1040)->isChecked());
  dlg.SetFileChooser([&](QWidget*, const QString&, const QString&) { return placesPath; });
  QTest::mouseClick(Control<QPushButton>(dlg, 1041), Qt::LeftButton);
  QVERIFY(Control<QCheckBox>(dlg, 1040)->isChecked());
  QCOMPARE(Control<QLabel>(dlg, 1042)->text(), QFileInfo(placesPath).fileName());
  if (untick) Control<QCheckBox>(dlg, 1040)->setChecked(false);
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 25), QDate(2020, 2, 25));
  dlg.show();
  QVERIFY(ExportAndWait(dlg));

  line.replace("PLACES", QDir::toNativeSeparators(placesPath));
  QCOMPARE(Messages(dlg).first(), line);
  const QString written = folders.Out() + "/visits.csv";
  if (inExport) {
    QCOMPARE(ReadAll(written), places);  // the run never writes over the file it reads
  } else {
    QCOMPARE(QFile::exists(written), !visits.isEmpty());
    if (!visits.isEmpty()) QCOMPARE(ReadAll(written), visits);
  }
  QVERIFY(dlg.close());
  // The file and the box come back.
  CTarnwickDlg again;
  QCOMPARE(Control<QCheckBox>(again, 1040)->isChecked(), !untick);
  QCOMPARE(Control<QLabel>(again, 1042)->text(), QFileInfo(placesPath).fileName());
}

void TestTarnwickDlg::outputChoicesAreRestored() {
  {
    CTarnwickDlg first;
    // The defaults: CSV only, the machine's zone, the usual CSV.
    QVERIFY(Control<QCheckBox>(first, 1016)->isChecked());
    for (int id : {1017, 1018, 1019, 1021, 1022, 1023, 1024, 1030}) {
      QVERIFY2(!Control<QCheckBox>(first, id)->isChecked(), qPrintable(QString::number(id)));
      QVERIFY(!Control(first, id)->toolTip().isEmpty());
    }
    auto* zone = Control<QComboBox>(first, 1020);
    QCOMPARE(zone->currentText(), QString::fromLatin1(QTimeZone::systemTimeZoneId()));
    QVERIFY(zone->findText("Europe/Berlin") >= 0);

    Control<QCheckBox>(first, 1017)->setChecked(true);
    Control<QCheckBox>(first, 1019)->setChecked(true);
    Control<QCheckBox>(first, 1022)->setChecked(true);
    Control<QCheckBox>(first, 1024)->setChecked(true);
    zone->setCurrentIndex(zone->findText("Europe/Berlin"));
    first.show();
    QVERIFY(first.close());
  }
  CTarnwickDlg second;
  const std::pair<int, bool> checks[] = {{1016, true},  {1017, true}, {1018, false}, {1019, true},
                                         {1021, false}, {1022, true}, {1023, false}, {1024, true}};
  for (const auto& [id, checked] : checks) {
    QCOMPARE(Control<QCheckBox>(second, id)->isChecked(), checked);
  }
  QCOMPARE(Control<QComboBox>(second, 1020)->currentText(), QString("Europe/Berlin"));

  // Several devices come back as the list wrote them.
  {
    CTarnwickDlg third;
    Control<QLineEdit>(third, 1000)->setText("B7,A1");
    third.show();
    QVERIFY(third.close());
  }
  CTarnwickDlg fourth;
  QCOMPARE(Control<QLineEdit>(fourth, 1000)->text(), QString("B7, A1"));
}

void TestTarnwickDlg::unknownStoredChoicesGiveTheDefaults_data() {
  QTest::addColumn<QByteArray>("ini");  // the [export] section of the settings file
  QTest::newRow("unknown precision") << QByteArray("csvPrecision=extra\n");
  QTest::newRow("precision spec, a value no more") << QByteArray("csvPrecision=spec\n");
  QTest::newRow("unknown format name") << QByteArray("formats=csv, gpx, shp\n");
  QTest::newRow("zone the list does not hold") << QByteArray("timeZone=Mars/Olympus_Mons\n");
}

// A settings file from another version or edited by hand: a value the
// dialog does not know gives that choice's default, and closing writes the
// default back by its current name.
void TestTarnwickDlg::unknownStoredChoicesGiveTheDefaults() {
  QFETCH(QByteArray, ini);
  const QString path = m_settingsDir->filePath("Tarnwick/tarnwick.ini");
  QVERIFY(QDir().mkpath(m_settingsDir->filePath("Tarnwick")));
  {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(file.write("[export]\n" + ini) > 0);
  }
  // A machine zone that is not the list's first entry, so a zone left as
  // the list starts cannot pass for the default.
  const QByteArray savedTz = qgetenv("TZ");
  const bool hadTz = qEnvironmentVariableIsSet("TZ");
  qputenv("TZ", "Europe/Berlin");
  const auto restoreTz = qScopeGuard([&] {
    if (hadTz) {
      qputenv("TZ", savedTz);
    } else {
      qunsetenv("TZ");
    }
    tzset();
  });
  QCOMPARE(QTimeZone::systemTimeZoneId(), QByteArray("Europe/Berlin"));
  {
    CTarnwickDlg dlg;
    auto* zone = Control<QComboBox>(dlg, 1020);
    QVERIFY(zone->itemText(0) != "Europe/Berlin");
    QCOMPARE(zone->currentText(), QString("Europe/Berlin"));
    QVERIFY(Control<QCheckBox>(dlg, 1016)->isChecked());
    for (int id : {1017, 1018, 1019, 1021, 1022}) {
      QVERIFY2(!Control<QCheckBox>(dlg, id)->isChecked(), qPrintable(QString::number(id)));
    }
    dlg.show();
    QVERIFY(dlg.close());
  }
  const QSettings stored(path, QSettings::IniFormat);
  QCOMPARE(stored.value("export/csvPrecision").toString(), QString("compact"));
  QCOMPARE(stored.value("export/formats").toStringList(), QStringList({"csv"}));
  QCOMPARE(stored.value("export/timeZone").toString(), QString());  // the machine's zone
}

// The line under the list is the one tarnwick-cli prints for the same store
// and window: one summary for both front ends.
void TestTarnwickDlg::summaryIsTheCommandLinesSummary() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeStore(3, {1}, 3600));  // hourly fixes: gaps; the 25th missing
  QTemporaryDir cliOut;
  QVERIFY(cliOut.isValid());

  CTarnwickDlg dlg;
  Control<QCheckBox>(dlg, 1017)->setChecked(true);
  Control<QComboBox>(dlg, 1020)->setEditText("UTC");
  Fill(dlg, "A1,A2", folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 26));
  dlg.show();
  QVERIFY(ExportAndWait(dlg));

  QProcess cli;
  cli.start(QStringLiteral(TARNWICK_CLI),
            {"--db-path", folders.Store(), "--export-path", cliOut.path(), "--devidno", "A1",
             "--devidno", "A2", "--start", "2020-02-24", "--end", "2020-02-26", "--format",
             "csv,gpx", "--time-zone", "UTC", "--quiet"});
  QVERIFY(cli.waitForFinished(60000));
  QCOMPARE(cli.exitCode(), 0);
  const QStringList err =
      QString::fromUtf8(cli.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
  QVERIFY(!err.isEmpty());
  const QString summary = Control<QLabel>(dlg, 1014)->text();
  QCOMPARE("tarnwick-cli: " + summary, err.last());
  // Hourly fixes and a missing day: the checks are in it too.
  QVERIFY2(summary.contains(" gaps (longest 90000 s)"), qPrintable(summary));
}

QTEST_MAIN(TestTarnwickDlg)
#include "test_tarnwickdlg.moc"
