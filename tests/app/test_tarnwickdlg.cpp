// The export dialog, driven through its real controls on the offscreen
// platform, against small stores made in temporary folders.
#include <QApplication>
#include <QContextMenuEvent>
#include <QDateEdit>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <clocale>
#include <string>
#include <utility>
#include <vector>

#include "app/aboutdlg.h"
#include "app/tarnwickdlg.h"
#include "db/sqlitemanager.h"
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
  static const QRegularExpression kLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  (.*)$)");
  QStringList messages;
  const QListWidget* list = Control<QListWidget>(dlg, 1006);
  for (int row = 0; row < list->count(); ++row) {
    const QRegularExpressionMatch match = kLine.match(list->item(row)->text());
    messages << (match.hasMatch() ? match.captured(1) : "<no stamp> " + list->item(row)->text());
  }
  return messages;
}

// Dialog units to pixels: a quarter of the average width of the Latin
// letters, an eighth of the font's height, edges rounded.
QRect UnitsToPixels(const QFont& font, const QRect& units) {
  const QFontMetrics metrics(font);
  const int letters =
      metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  const double baseX = (letters / 26 + 1) / 2;
  const double baseY = metrics.height();
  auto px = [](int value, double base, int parts) { return qRound(value * base / parts); };
  return QRect(QPoint(px(units.left(), baseX, 4), px(units.top(), baseY, 8)),
               QPoint(px(units.left() + units.width(), baseX, 4) - 1,
                      px(units.top() + units.height(), baseY, 8) - 1));
}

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

 private slots:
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
  void inputIsBlockedWhileExporting();
  void folderButtonsSetOnlyTheirOwnEdit_data();
  void folderButtonsSetOnlyTheirOwnEdit();
  void aboutEntryOpensTheAboutBox();
  void trackFileIsTheSameUnderACommaDecimalMark();
  void managerThreadLivesWithTheDialog();
};

void TestTarnwickDlg::controlsFollowTheTemplate_data() {
  QTest::addColumn<int>("id");  // 0: a static text, found by its text
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QRect>("units");

  QTest::newRow("1004 Export") << 1004 << "QPushButton"
                               << "Export" << QRect(134, 91, 71, 18);
  QTest::newRow("DevIDNO:") << 0 << "QLabel"
                            << "DevIDNO:" << QRect(23, 58, 32, 8);
  QTest::newRow("1000 DevIDNO") << 1000 << "QLineEdit"
                                << "" << QRect(59, 55, 66, 14);
  QTest::newRow("DB Path:") << 0 << "QLabel"
                            << "DB Path:" << QRect(27, 18, 28, 8);
  QTest::newRow("1001 DB Path") << 1001 << "QLineEdit"
                                << "" << QRect(59, 16, 143, 14);
  QTest::newRow("1002 Start Date") << 1002 << "QDateEdit"
                                   << "" << QRect(59, 74, 66, 15);
  QTest::newRow("Start Date:") << 0 << "QLabel"
                               << "Start Date:" << QRect(19, 78, 36, 8);
  QTest::newRow("1003 End Date") << 1003 << "QDateEdit"
                                 << "" << QRect(59, 95, 66, 15);
  QTest::newRow("End Date:") << 0 << "QLabel"
                             << "End Date:" << QRect(23, 99, 32, 8);
  QTest::newRow("Export Path:") << 0 << "QLabel"
                                << "Export Path:" << QRect(15, 38, 40, 8);
  QTest::newRow("1005 Export Path") << 1005 << "QLineEdit"
                                    << "" << QRect(59, 36, 143, 14);
  QTest::newRow("1006 list") << 1006 << "QListWidget"
                             << "" << QRect(8, 115, 220, 147);
  QTest::newRow("1007 browse db") << 1007 << "QPushButton"
                                  << "..." << QRect(205, 16, 24, 14);
  QTest::newRow("1008 browse export") << 1008 << "QPushButton"
                                      << "..." << QRect(205, 36, 24, 14);
}

void TestTarnwickDlg::controlsFollowTheTemplate() {
  QFETCH(int, id);
  QFETCH(QString, kind);
  QFETCH(QString, text);
  QFETCH(QRect, units);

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
  if (auto* button = qobject_cast<QPushButton*>(control)) QCOMPARE(button->text(), text);
  if (auto* edit = qobject_cast<QLineEdit*>(control)) QCOMPARE(edit->text(), QString());

  const QRect expected = UnitsToPixels(dlg.font(), units);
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
  // And exactly where the new font's dialog units put them.
  QCOMPARE(exportLarge, UnitsToPixels(big, QRect(134, 91, 71, 18)));
  QCOMPARE(large, UnitsToPixels(big, QRect(0, 0, 236, 269)).size());
}

void TestTarnwickDlg::tabOrderStartsOnExport() {
  CTarnwickDlg dlg;
  dlg.show();
  dlg.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&dlg));
  QCOMPARE(QApplication::focusWidget(), Control(dlg, 1004));

  QStringList order;
  for (int i = 0; i < 9; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order << QApplication::focusWidget()->objectName();
  }
  // Static texts are no tab stops; a date picker is left with one Tab.
  QCOMPARE(order,
           QStringList({"1000", "1001", "1002", "1003", "1005", "1006", "1007", "1008", "1004"}));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  QCOMPARE(QApplication::focusWidget()->objectName(), QString("1008"));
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

  QCOMPARE(Messages(dlg), QStringList({"Export Finished!", "Export 2020-02-25 gps success",
                                       "Start export 2020-02-25 gps"}));
  QVERIFY(ReadAll(folders.TrackFile()).startsWith(kHeader));
  QVERIFY(dlg.isVisible());  // Enter exports; it does not end the dialog
}

void TestTarnwickDlg::foldersReachTheRunWithOneSeparator_data() {
  QTest::addColumn<QString>("dbSuffix");   // after the store folder; "-" for an empty field
  QTest::addColumn<QString>("outSuffix");  // after the export folder
  QTest::addColumn<QString>("managerSuffix");
  QTest::addColumn<bool>("dayFound");

  QTest::newRow("typed without separators") << ""
                                            << ""
                                            << "/" << true;
  QTest::newRow("typed with separators") << "/"
                                         << "/"
                                         << "/" << true;
  QTest::newRow("doubled separator kept") << "//"
                                          << "/"
                                          << "//" << true;
  // A backslash is no folder separator here: it stays part of the name.
  QTest::newRow("backslash gets a separator") << "\\"
                                              << ""
                                              << "\\/" << false;
  QTest::newRow("empty DB Path") << "-"
                                 << ""
                                 << "" << false;
}

void TestTarnwickDlg::foldersReachTheRunWithOneSeparator() {
  QFETCH(QString, dbSuffix);
  QFETCH(QString, outSuffix);
  QFETCH(QString, managerSuffix);
  QFETCH(bool, dayFound);
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeDay("2020-02-25", {{"A1", "2020-02-25 07:15:32"}}));

  const QString typedDb = dbSuffix == "-" ? QString() : folders.Store() + dbSuffix;
  const QString expectedDb = dbSuffix == "-" ? QString("/") : folders.Store() + managerSuffix;
  const QString typedOut = folders.Out() + outSuffix;
  CTarnwickDlg dlg;
  Fill(dlg, "A1", typedDb, typedOut, QDate(2020, 2, 25), QDate(2020, 2, 25));
  dlg.show();
  QTest::mouseClick(Control(dlg, 1004), Qt::LeftButton);

  QCOMPARE(QString::fromLocal8Bit(CSQLiteManager::Instance().GetDBPath()), expectedDb);
  QCOMPARE(dlg.DbPath(), expectedDb);
  QCOMPARE(dlg.ExportPath(), folders.Out() + "/");
  // The edits keep showing what was typed.
  QCOMPARE(Control<QLineEdit>(dlg, 1001)->text(), typedDb);
  QCOMPARE(Control<QLineEdit>(dlg, 1005)->text(), typedOut);

  const QStringList messages = Messages(dlg);
  QCOMPARE(messages.size(), 3);
  QCOMPARE(messages[1], dayFound
                            ? QString("Export 2020-02-25 gps success")
                            : QString("Export 2020-02-25 gps failed, not found this date gps"));
  // The track file lands inside the export folder whichever way it was typed.
  const QByteArray track = ReadAll(folders.TrackFile());
  QVERIFY(track.startsWith(kHeader));
  QCOMPARE(track.count("\r\n"), dayFound ? 2 : 1);
}

void TestTarnwickDlg::threeDayRunListsNewestFirstAndAccumulates() {
  Folders folders;
  QVERIFY(folders.IsValid());
  constexpr int kInterval = 1200;
  QVERIFY(folders.MakeStore(3, {1}, kInterval));  // 2020-02-24 and -26; the 25th is missing

  CTarnwickDlg dlg;
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 26));
  dlg.show();
  QTest::mouseClick(Control(dlg, 1004), Qt::LeftButton);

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
  QTest::mouseClick(Control(dlg, 1004), Qt::LeftButton);
  QCOMPARE(Messages(dlg), QStringList({"Export Finished!", "Export 2020-02-26 gps success",
                                       "Start export 2020-02-26 gps"}) +
                              firstRun);
  QCOMPARE(ReadAll(folders.TrackFile()).count("\r\n"), 1 + FixesPerDay(kInterval));
}

void TestTarnwickDlg::inputIsBlockedWhileExporting() {
  Folders folders;
  QVERIFY(folders.IsValid());
  QVERIFY(folders.MakeStore(3, {}, 1200));

  CTarnwickDlg dlg;
  Fill(dlg, "A1", folders.Store(), folders.Out(), QDate(2020, 2, 24), QDate(2020, 2, 26));
  dlg.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dlg));
  QWidget* exportButton = Control(dlg, 1004);

  // Runs inside the export, from the first moment Qt gets to process events.
  int linesDuringRun = -1;
  bool exportingDuringRun = false, exportEnabledDuringRun = true, openAfterClose = false;
  QTimer::singleShot(0, &dlg, [&] {
    linesDuringRun = Control<QListWidget>(dlg, 1006)->count();
    exportingDuringRun = dlg.IsExporting();
    exportEnabledDuringRun = exportButton->isEnabled();
    QTest::mouseClick(exportButton, Qt::LeftButton);
    QTest::keyClick(Control(dlg, 1000), Qt::Key_Return);
    dlg.close();
    openAfterClose = dlg.isVisible();
  });
  QTest::mouseClick(exportButton, Qt::LeftButton);

  QVERIFY(exportingDuringRun);
  // Lines were on screen before the run ended...
  QVERIFY2(linesDuringRun >= 1 && linesDuringRun < 7, qPrintable(QString::number(linesDuringRun)));
  // ...while the controls took no input: the click and the Enter started no
  // second run, and the close waited for the run.
  QVERIFY(!exportEnabledDuringRun);
  QVERIFY(openAfterClose);
  QCOMPARE(Messages(dlg).size(), 7);
  QVERIFY(!dlg.isVisible());
  QCOMPARE(dlg.result(), int(QDialog::Rejected));
  QVERIFY(!dlg.IsExporting());
  QVERIFY(exportButton->isEnabled());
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
  QVERIFY2(aboutTexts.join('\n').contains("Tarnwick"), qPrintable(aboutTexts.join('|')));
  QVERIFY2(aboutTexts.join('\n').contains("1.0.0.1"), qPrintable(aboutTexts.join('|')));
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
  QTest::mouseClick(Control(dlg, 1004), Qt::LeftButton);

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

QTEST_MAIN(TestTarnwickDlg)
#include "test_tarnwickdlg.moc"
