// The export dialog (template 102): folders, device number and date range
// in, the export run's progress lines out, newest on top. The run goes on a
// worker thread; the window stays responsive and offers Cancel while it
// runs.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QString>
#include <functional>
#include <vector>

#include "app/backgroundjob.h"
#include "app/exportjob.h"
#include "db/sqlitemanager.h"
#include "export/exportengine.h"

class CDevicesDlg;
class CTrackWindow;
class QCheckBox;
class QComboBox;
class QCompleter;
class QDateEdit;
class QStringListModel;
class QUrl;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;

class CTarnwickDlg : public QDialog {
  Q_OBJECT

 public:
  // Shows a folder chooser; returns the chosen folder, or an empty text when
  // the operator cancels.
  using FolderChooser = std::function<QString(QWidget* parent, const QString& title)>;
  // Asked when the window is closed during a run; true: cancel the run and
  // close when it has stopped.
  using CancelQuestion = std::function<bool(QWidget* parent)>;
  // Runs one export on the worker thread; RunExportJob unless replaced.
  using ExportRunner = std::function<ExportJobResult(CSQLiteManager&, const ExportJob&,
                                                     const ExportObserver&, std::stop_token)>;
  // Opens a folder in the desktop's file manager; QDesktopServices unless
  // replaced.
  using UrlOpener = std::function<bool(const QUrl&)>;
  // Shows a file chooser; returns the chosen file, or an empty text.
  using FileChooser =
      std::function<QString(QWidget* parent, const QString& title, const QString& filter)>;

  explicit CTarnwickDlg(QWidget* parent = nullptr);
  ~CTarnwickDlg() override;

  // Replace the platform's dialogs (tests drive the buttons with them).
  void SetFolderChooser(FolderChooser chooser) { m_chooseFolder = std::move(chooser); }
  void SetCancelQuestion(CancelQuestion question) { m_askCancel = std::move(question); }
  void SetExportRunner(ExportRunner runner) { m_runExport = std::move(runner); }
  void SetUrlOpener(UrlOpener opener) { m_openUrl = std::move(opener); }
  void SetFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }

  // The member side of the data exchange, as the last Export or folder
  // choice left it.
  const QString& DevIdno() const { return m_strDevIdno; }
  const QString& DbPath() const { return m_strDbPath; }
  const QString& ExportPath() const { return m_strExportPath; }
  bool IsExporting() const { return m_running; }
  // The last run's result; empty before the first run ends.
  const ExportJobResult& LastResult() const { return m_lastResult; }
  // The track window, once Show track has opened it.
  CTrackWindow* TrackWindow() const { return m_trackWindow; }
  // The device list, while Devices… has it open.
  CDevicesDlg* DevicesDialog() const;
  // What the dialog's fields ask of a run now.
  ExportJob CurrentJob() const;
  // The devices DevIDNO offers to complete, once read from the store.
  QStringList CompletionDevices() const;

  void OnBnClickedExport();
  void OnBnClickedBrowseDb();
  void OnBnClickedBrowseExport();
  void OnBnClickedCancel();
  void OnBnClickedShowTrack();
  void OnBnClickedDevices();
  void OnBnClickedOpenFolder();
  void OnBnClickedPlacesFile();
  // Window-menu command; the About entry opens the About box.
  void OnSysCommand(int id);

  void reject() override;

 signals:
  void ExportStarted();
  // The worker has stopped and the controls are enabled again.
  void ExportEnded();
  // The devices DevIDNO completes from have been read again.
  void CompletionUpdated();

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void CreateControls();
  QWidget* Control(int id) const;
  void NameFieldsByTheirLabels();
  void FindControls();
  void ConnectControls();
  void LayOutControls();
  void PlaceControls();
  void AddLogLine(const std::string& line);
  void BrowseFolder(const QString& title, QString* member, QLineEdit* edit);
  void SetRunning(bool running);
  void OnRunEnded(const ExportJobResult& outcome);
  void UpdateDateWarning();
  void RestoreSettings();
  void SaveSettings();
  void CloseNow();
  void UpdateCompletion();

  QIcon m_hIcon;
  QString m_strDevIdno;
  QDateEdit* m_dtStart = nullptr;
  QDateEdit* m_dtEnd = nullptr;
  QString m_strDbPath;
  QString m_strExportPath;
  QListWidget* m_lstLog = nullptr;

  QPushButton* m_btnExport = nullptr;
  QLineEdit* m_editDevIdno = nullptr;
  QLineEdit* m_editDbPath = nullptr;
  QLineEdit* m_editExportPath = nullptr;
  QLabel* m_dateWarning = nullptr;
  QPushButton* m_btnShowTrack = nullptr;
  QProgressBar* m_progressBar = nullptr;
  QPushButton* m_btnCancel = nullptr;
  QPushButton* m_btnDevices = nullptr;
  QLabel* m_summary = nullptr;
  QPushButton* m_btnOpenFolder = nullptr;
  QCheckBox* m_chkCsv = nullptr;
  QCheckBox* m_chkGpx = nullptr;
  QCheckBox* m_chkGeoJson = nullptr;
  QCheckBox* m_chkKml = nullptr;
  QComboBox* m_cmbTimeZone = nullptr;
  QCheckBox* m_chkFullPrecision = nullptr;
  QCheckBox* m_chkExcel = nullptr;
  QCheckBox* m_chkTrips = nullptr;
  QCheckBox* m_chkDaily = nullptr;
  QCheckBox* m_chkWorkbook = nullptr;
  QCheckBox* m_chkFuel = nullptr;
  QCheckBox* m_chkVisits = nullptr;
  QLabel* m_lblPlacesFile = nullptr;
  QString m_strPlacesFile;  // the places file chosen; empty: none
  QCompleter* m_completer = nullptr;
  QStringListModel* m_completionModel = nullptr;
  QPointer<CDevicesDlg> m_devicesDlg;
  QString m_lastExportFolder;        // the last run's, for Open folder
  std::vector<QWidget*> m_controls;  // in creation order, statics included
  std::vector<QRect> m_baseRects;    // each control at the template's size
  QSize m_baseSize;
  FolderChooser m_chooseFolder;
  CancelQuestion m_askCancel;
  ExportRunner m_runExport = RunExportJob;
  UrlOpener m_openUrl;
  FileChooser m_chooseFile;
  CTrackWindow* m_trackWindow = nullptr;

  ExportJobResult m_lastResult;
  QPointer<QWidget> m_focusBeforeRun;
  bool m_running = false;
  bool m_asking = false;         // the close question is open
  bool m_closeAfterRun = false;  // closing waits for the worker
  // Declared last: destroyed (stopped and joined) before what they use.
  BackgroundJob m_completionJob;  // reads the devices DevIDNO completes from
  BackgroundJob m_exportJob;
};
