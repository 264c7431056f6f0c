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
  const DialogUnits du(dialogFont);

  const QRect iconRect = du.Rect(14, 14, 21, 20);
  auto* icon = new QLabel(this);
  icon->setObjectName(QString::number(IDR_MAINFRAME));
  icon->setPixmap(DrawAppIcon(qMin(iconRect.width(), iconRect.height())));
  icon->setGeometry(iconRect);

  auto* version = new QLabel(QStringLiteral("Tarnwick, Version 1.0.0.1"), this);
  version->setGeometry(du.Rect(42, 14, 114, 8));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QString::number(IDOK));
  ok->setDefault(true);
  ok->setGeometry(du.Rect(113, 41, 50, 14));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  setFixedSize(du.Size(170, 62));
}
