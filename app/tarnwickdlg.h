// The export dialog (template 102): folders, device number and date range
// in, the export run's progress lines out, newest on top.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <functional>
#include <vector>

#include "export/exportrun.h"

class QDateEdit;
class QLineEdit;
class QListWidget;
class QPushButton;

class CTarnwickDlg : public QDialog {
  Q_OBJECT

 public:
  // Shows a folder chooser; returns the chosen folder, or an empty text when
  // the operator cancels.
  using FolderChooser = std::function<QString(QWidget* parent, const QString& title)>;

  explicit CTarnwickDlg(QWidget* parent = nullptr);
  ~CTarnwickDlg() override;

  // Replaces the platform folder chooser (tests drive the buttons with it).
  void SetFolderChooser(FolderChooser chooser) { m_chooseFolder = std::move(chooser); }

  // The member side of the data exchange, as the last Export or folder
  // choice left it.
  const QString& DevIdno() const { return m_strDevIdno; }
  const QString& DbPath() const { return m_strDbPath; }
  const QString& ExportPath() const { return m_strExportPath; }
  bool IsExporting() const { return m_running; }

  void OnBnClickedExport();
  void OnBnClickedBrowseDb();
  void OnBnClickedBrowseExport();
  // Window-menu command; the About entry opens the About box.
  void OnSysCommand(int id);

  void reject() override;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  class RunScope;

  void CreateControls();
  void LayOutControls();
  void AddLogLine(const ProgressLine& line);
  void BrowseFolder(const QString& title, QString* member, QLineEdit* edit);

  QIcon m_hIcon;
  QString m_strDevIdno;
  QDateEdit* m_dtStart = nullptr;
  QDateEdit* m_dtEnd = nullptr;
  QString m_strDbPath;
  QString m_strExportPath;
  // Owns the track file and its record counter, which outlive a run.
  CTraceValidQueryHandler m_handler;
  QListWidget* m_lstLog = nullptr;

  QPushButton* m_btnExport = nullptr;
  QLineEdit* m_editDevIdno = nullptr;
  QLineEdit* m_editDbPath = nullptr;
  QLineEdit* m_editExportPath = nullptr;
  std::vector<QWidget*> m_controls;  // in template order, statics included
  FolderChooser m_chooseFolder;
  bool m_running = false;
  bool m_closeRequested = false;
};
