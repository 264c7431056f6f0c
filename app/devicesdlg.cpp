/*
 * Shows the devices found in a date range and lets the user pick some. The constructor builds the
 * window and starts ListDevices on m_job; OnListed later runs on the interface thread, fills the
 * model, selects the preselected rows and emits ListingEnded. The view sees the model through a
 * sorting and filtering proxy, so Shown, Selected and the preselection count proxy rows, not model
 * rows. m_listing is set from the start of the reading until OnListed, and while it is set reject
 * asks the reading to stop instead of closing the window.
 */
#include "app/devicesdlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>
#include <utility>

#include "db/sqlitemanager.h"
#include "store/dayring.h"

namespace {

// Column numbers of the model; kColumns comes last and so is their count.
enum Column { kDevice, kRecords, kFirst, kLast, kColumns };

}  // namespace

CDevicesDlg::CDevicesDlg(QWidget* parent, std::string dbFolder, const SYSTEMTIME& start,
                         const SYSTEMTIME& end, QStringList preselect)
    : QDialog(parent), m_preselect(std::move(preselect)) {
  setWindowTitle(QStringLiteral("Devices"));
  m_model = new QStandardItemModel(0, kColumns, this);
  m_model->setHorizontalHeaderLabels({QStringLiteral("DevIDNO"), QStringLiteral("Records"),
                                      QStringLiteral("First"), QStringLiteral("Last")});
  m_proxy = new QSortFilterProxyModel(this);
  m_proxy->setSourceModel(m_model);
  m_proxy->setFilterKeyColumn(kDevice);
  m_proxy->setFilterCaseSensitivity(Qt::CaseInsensitive);
  m_proxy->setSortRole(Qt::UserRole);  // counts sort as numbers

  auto* filterLabel = new QLabel(QStringLiteral("&Filter:"), this);
  m_filter = new QLineEdit(this);
  m_filter->setObjectName(QStringLiteral("filter"));
  m_filter->setAccessibleName(QStringLiteral("Filter"));
  m_filter->setToolTip(QStringLiteral("Show only the devices whose number contains this text"));
  filterLabel->setBuddy(m_filter);
  // The typed text is matched as it stands, so a dot or a star in it is no pattern.
  connect(m_filter, &QLineEdit::textChanged, m_proxy, &QSortFilterProxyModel::setFilterFixedString);

  m_view = new QTableView(this);
  m_view->setObjectName(QStringLiteral("devices"));
  m_view->setAccessibleName(QStringLiteral("Devices"));
  m_view->setModel(m_proxy);
  m_view->setSortingEnabled(true);
  // The proxy keeps sorting as rows arrive, so what OnListed appends falls into this order without
  // another call.
  m_view->sortByColumn(kDevice, Qt::AscendingOrder);
  m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_view->verticalHeader()->hide();
  m_view->horizontalHeader()->setStretchLastSection(true);

  m_busy = new QProgressBar(this);
  m_busy->setAccessibleName(QStringLiteral("Reading the store"));
  m_busy->setRange(0, 0);  // the listing reports no count: a busy bar
  m_status = new QLabel(QStringLiteral("Reading the day files..."), this);
  m_choose = new QPushButton(QStringLiteral("Choose"), this);
  m_choose->setDefault(true);
  // Stays off until OnListed has at least one device to offer.
  m_choose->setEnabled(false);
  m_choose->setToolTip(QStringLiteral("Put the selected devices into DevIDNO"));
  m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
  m_cancel->setAutoDefault(false);
  connect(m_choose, &QPushButton::clicked, this, &QDialog::accept);
  connect(m_cancel, &QPushButton::clicked, this, &CDevicesDlg::reject);
  connect(m_view, &QTableView::doubleClicked, this, [this] {
    if (!m_listing) accept();
  });

  auto* filterRow = new QHBoxLayout;
  filterRow->addWidget(filterLabel);
  filterRow->addWidget(m_filter);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_busy, 1);
  buttons->addWidget(m_choose);
  buttons->addWidget(m_cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(filterRow);
  layout->addWidget(m_view, 1);
  layout->addWidget(m_status);
  layout->addLayout(buttons);
  resize(520, 420);

  ExportRequest request;
  request.dbFolder = std::move(dbFolder);
  request.start = start;
  request.end = end;
  request.readerThreads = DefaultReaderThreads();
  m_listing = true;
  // The work holds its own copy of the request, so the worker thread reads nothing of the dialog.
  // The second function captures this and can rely on it: it runs on the dialog's thread, and
  // destroying m_job drops a result not yet delivered.
  m_job.Start(
      [request](std::stop_token stop) {
        return ListDevices(CSQLiteManager::Instance(), request, std::move(stop));
      },
      [this](const DeviceListingResult& result) { OnListed(result); });
}

CDevicesDlg::~CDevicesDlg() = default;

// Runs after a stop request too, with the devices found up to then, so m_listing is cleared and
// ListingEnded emitted on both ways out.
void CDevicesDlg::OnListed(const DeviceListingResult& result) {
  m_listing = false;
  // Leaves the busy range of 0 to 0 and shows a full bar, 1 of 1.
  m_busy->setRange(0, 1);
  m_busy->setValue(1);
  for (const DeviceListing& device : result.devices) {
    QList<QStandardItem*> row;
    const QString number = QString::fromLocal8Bit(device.devIdno);
    auto* name = new QStandardItem(number);
    // Every item needs its key under Qt::UserRole, the role the proxy sorts by. For the counts it
    // is a number, so 200 comes before 1000; as text 1000 would come first.
    name->setData(number, Qt::UserRole);
    auto* records = new QStandardItem(QString::number(device.records));
    records->setData(QVariant::fromValue<qlonglong>(device.records), Qt::UserRole);
    records->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* first = new QStandardItem(QString::fromLocal8Bit(device.first));
    first->setData(first->text(), Qt::UserRole);
    auto* last = new QStandardItem(QString::fromLocal8Bit(device.last));
    last->setData(last->text(), Qt::UserRole);
    m_model->appendRow({name, records, first, last});
  }
  m_view->resizeColumnsToContents();
  QString status = result.cancelled ? QStringLiteral("Cancelled: %1 devices found so far")
                                    : QStringLiteral("%1 devices");
  status = status.arg(result.devices.size());
  // Added to either form of the status, for example "Cancelled: 3 devices found so far; 2 day
  // files could not be read".
  if (!result.failedDays.empty()) {
    status += QStringLiteral("; %1 day files could not be read").arg(result.failedDays.size());
  }
  m_status->setText(status);
  QItemSelectionModel* selection = m_view->selectionModel();
  // These are the rows the filter lets through now: a device hidden by text typed during the
  // reading is not selected. The match is exact, letter case included, unlike the filter's.
  for (int row = 0; row < m_proxy->rowCount(); ++row) {
    const QModelIndex index = m_proxy->index(row, kDevice);
    if (m_preselect.contains(index.data().toString())) {
      selection->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }
  m_choose->setEnabled(!result.devices.empty());
  // Comes last, when m_listing is already false: the slot that reject connected turns Cancel on
  // again, and the next press closes the window.
  emit ListingEnded();
}

QStringList CDevicesDlg::Shown() const {
  QStringList devices;
  for (int row = 0; row < m_proxy->rowCount(); ++row) {
    devices << m_proxy->index(row, kDevice).data().toString();
  }
  return devices;
}

// A row the filter hides leaves the proxy and the selection with it, so a device selected first
// and filtered out afterwards is not returned.
QStringList CDevicesDlg::Selected() const {
  QStringList devices;
  const QItemSelectionModel* selection = m_view->selectionModel();
  for (int row = 0; row < m_proxy->rowCount(); ++row) {
    if (selection->isRowSelected(row, QModelIndex())) {
      devices << m_proxy->index(row, kDevice).data().toString();
    }
  }
  return devices;
}

// QDialog sends Esc and the window's close button here as well, so they too stop a running listing
// first.
void CDevicesDlg::reject() {
  // Cancel while the store is read stops the reading and keeps what was
  // found; once the list is there it closes the window.
  if (m_listing) {
    m_job.RequestStop();
    m_cancel->setEnabled(false);
    // Connected for one emission, so the connections of earlier presses do not pile up on later
    // signals.
    connect(
        this, &CDevicesDlg::ListingEnded, m_cancel, [this] { m_cancel->setEnabled(true); },
        Qt::SingleShotConnection);
    return;
  }
  QDialog::reject();
}
