/*
 * Builds the whole About box in its constructor: an icon, four lines of text and an OK button,
 * placed in dialog units inside a window of fixed size. The children are parented to the dialog,
 * which deletes them.
 */
#include "app/aboutdlg.h"

#include <QLabel>
#include <QPushButton>

#include "app/appicon.h"
#include "app/dialogunits.h"
#include "app/resource.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QString::number(IDD_ABOUTBOX));
  setWindowTitle(QStringLiteral("关于 Tarnwick"));
  QFont dialogFont = font();
  dialogFont.setPointSize(9);
  setFont(dialogFont);
  // Taken from the font just set: units measured from another font would not fit the text.
  const DialogUnits du(dialogFont);

  const QRect iconRect = du.Rect(14, 14, 21, 20);
  auto* icon = new QLabel(this);
  icon->setObjectName(QString::number(IDR_MAINFRAME));
  // The cell need not be square in pixels, so the icon takes its shorter side.
  icon->setPixmap(DrawAppIcon(qMin(iconRect.width(), iconRect.height())));
  icon->setGeometry(iconRect);

  // The version, then the notices the licences ask for: the tool's own
  // (LICENSE) and Qt's, which is linked dynamically.
  const char* const kLines[] = {
      "Tarnwick, Version 1.0.0.1",
      "Copyright (C) 2026 the Tarnwick authors",
      "Released under the MIT License.",
      "Uses Qt under the GNU LGPL version 3.",
  };
  int y = 14;
  for (const char* line : kLines) {
    auto* label = new QLabel(QString::fromUtf8(line), this);
    label->setGeometry(du.Rect(42, y, 150, 8));
    // Lines start at 14, 26, 38 and 50, so the last ends at 58, above the button at 64.
    y += 12;
  }

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QString::number(IDOK));
  ok->setDefault(true);
  ok->setGeometry(du.Rect(143, 64, 50, 14));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  setFixedSize(du.Size(200, 84));
}
