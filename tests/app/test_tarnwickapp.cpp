// The application object: its start-up leaves the C library's locale as the
// engine needs it, and it runs the dialog modally until the dialog closes.
// Registered with LC_ALL=de_DE.UTF-8, whose decimal mark is a comma.
#include <locale.h>
#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "app/tarnwickapp.h"
#include "app/tarnwickdlg.h"
#include "db/sqlitemanager.h"

namespace {
CTarnwickApp* g_app = nullptr;
}

class TestTarnwickApp : public QObject {
  Q_OBJECT

 private slots:
  void numbersStayNeutralAndTextFollowsTheEnvironment();
  void initInstanceRunsTheDialogModallyAndReturnsFalse();
};

void TestTarnwickApp::numbersStayNeutralAndTextFollowsTheEnvironment() {
  const char* wanted = std::getenv("LC_ALL");
  if (wanted == nullptr || std::strstr(wanted, "de_DE") == nullptr) {
    QSKIP("runs with LC_ALL=de_DE.UTF-8");
  }
  locale_t probe = newlocale(LC_ALL_MASK, wanted, nullptr);
  if (probe == nullptr) QSKIP("the de_DE.UTF-8 locale is not installed");
  freelocale(probe);

  // Qt took every category from the environment; the application put the
  // numbers back and kept the character encoding.
  QCOMPARE(QString(std::localeconv()->decimal_point), QString("."));
  QVERIFY(QString(std::setlocale(LC_CTYPE, nullptr)).startsWith("de_DE"));
  QVERIFY(MB_CUR_MAX > 1);
}

void TestTarnwickApp::initInstanceRunsTheDialogModallyAndReturnsFalse() {
  QString title;
  bool modal = false, managerRunning = false, found = false;
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dlg = qobject_cast<CTarnwickDlg*>(w);
      if (dlg == nullptr || !dlg->isVisible()) continue;
      found = true;
      title = dlg->windowTitle();
      modal = dlg->isModal();
      managerRunning = !CSQLiteManager::Instance().IsExitSignalled();
      dlg->reject();
    }
  });
  QVERIFY(!g_app->InitInstance());

  QVERIFY(found);
  QCOMPARE(title, QString("Tarnwick"));
  QVERIFY(modal);
  QVERIFY(managerRunning);
  // Closing the dialog stopped the manager's worker and destroyed the dialog.
  QVERIFY(CSQLiteManager::Instance().IsExitSignalled());
  QCOMPARE(CSQLiteManager::Instance().ThreadId(), 0u);
  for (QWidget* w : QApplication::topLevelWidgets())
    QVERIFY(qobject_cast<CTarnwickDlg*>(w) == nullptr);
}

int main(int argc, char** argv) {
  CTarnwickApp app(argc, argv);
  // The dialog remembers its fields on closing: never in the user's settings.
  QTemporaryDir settings;
  if (!settings.isValid()) return 1;
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
  g_app = &app;
  TestTarnwickApp test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_tarnwickapp.moc"
