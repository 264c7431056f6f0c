// The device list behind "Devices…": every device with rows in the chosen
// date range, with its record count and first and last time, sortable,
// filterable and multi-select. The store is read on a worker thread with a
// busy bar and Cancel; the window stays responsive meanwhile.
#pragma once

#include <QDialog>
#include <QStringList>
#include <stop_token>
#include <string>

#include "app/backgroundjob.h"
#include "export/exportengine.h"
#include "xlib/platform.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTableView;

class CDevicesDlg : public QDialog {
  Q_OBJECT

 public:
  // Lists the devices of dbFolder (ending in a separator) from start to
  // end; the devices in preselect start selected once the list is there.
  CDevicesDlg(QWidget* parent, std::string dbFolder, const SYSTEMTIME& start, const SYSTEMTIME& end,
              QStringList preselect);
  ~CDevicesDlg() override;

  bool IsListing() const { return m_listing; }
  // The rows' device numbers in the order the view shows them.
  QStringList Shown() const;
  // The selected devices in the order the view shows them.
  QStringList Selected() const;
  QTableView* View() const { return m_view; }
  QLineEdit* Filter() const { return m_filter; }

  void reject() override;

 signals:
  void ListingEnded();

 private:
  void OnListed(const DeviceListingResult& result);

  QStandardItemModel* m_model = nullptr;
  QSortFilterProxyModel* m_proxy = nullptr;
  QTableView* m_view = nullptr;
  QLineEdit* m_filter = nullptr;
  QProgressBar* m_busy = nullptr;
  QLabel* m_status = nullptr;
  QPushButton* m_choose = nullptr;
  QPushButton* m_cancel = nullptr;
  QStringList m_preselect;
  bool m_listing = false;
  // Declared last: stopped and joined before the rest goes.
  BackgroundJob m_job;
};
