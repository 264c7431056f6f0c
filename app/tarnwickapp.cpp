#include "app/tarnwickapp.h"

#include <QApplication>
#include <clocale>

#include "app/appicon.h"
#include "app/tarnwickdlg.h"
#include "xlib/platform.h"

CTarnwickApp::CTarnwickApp(int& argc, char** argv)
    : app_(std::make_unique<QApplication>(argc, argv)) {
  // Qt has just set every locale category from the environment. Narrow text
  // stays in the user's multibyte encoding, but numbers are formatted
  // without the user's decimal mark.
  std::setlocale(LC_NUMERIC, "C");
  xplat::InitProcessLocale();

  QApplication::setApplicationName(QStringLiteral("Tarnwick"));
  QApplication::setApplicationVersion(QStringLiteral("1.0.0.1"));
  QApplication::setWindowIcon(MakeAppIcon());
}

CTarnwickApp::~CTarnwickApp() = default;

bool CTarnwickApp::InitInstance() {
  CTarnwickDlg dlg;
  dlg.exec();
  return false;
}
