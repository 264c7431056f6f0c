// The About box (template 100): the tool's icon, name and version, its
// copyright and licence, and the licence under which it uses Qt.
#pragma once

#include <QDialog>

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
  ~CAboutDlg() override = default;
};
