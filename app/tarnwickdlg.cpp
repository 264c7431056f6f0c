#include "app/tarnwickdlg.h"

#include <QAction>
#include <QCoreApplication>
#include <QDate>
#include <QDateEdit>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <utility>

#include "app/aboutdlg.h"
#include "app/appicon.h"
#include "app/dialogunits.h"
#include "app/resource.h"
#include "db/sqlitemanager.h"
#include "xlib/platform.h"

namespace {

enum class Kind { kDefaultButton, kButton, kStatic, kEdit, kDatePicker, kList };

struct ControlTemplate {
  int id;  // 0: a static text without an id
  Kind kind;
  const char* text;
  int x, y, cx, cy;  // dialog units
};

// Template 102, in creation and tab order.
constexpr ControlTemplate kControls[] = {
    {IDC_EXPORT, Kind::kDefaultButton, "Export", 134, 91, 71, 18},
    {0, Kind::kStatic, "DevIDNO:", 23, 58, 32, 8},
    {IDC_DEVIDNO, Kind::kEdit, "", 59, 55, 66, 14},
    {0, Kind::kStatic, "DB Path:", 27, 18, 28, 8},
    {IDC_DBPATH, Kind::kEdit, "", 59, 16, 143, 14},
    {IDC_START_DATE, Kind::kDatePicker, "", 59, 74, 66, 15},
    {0, Kind::kStatic, "Start Date:", 19, 78, 36, 8},
    {IDC_END_DATE, Kind::kDatePicker, "", 59, 95, 66, 15},
    {0, Kind::kStatic, "End Date:", 23, 99, 32, 8},
    {0, Kind::kStatic, "Export Path:", 15, 38, 40, 8},
    {IDC_EXPORTPATH, Kind::kEdit, "", 59, 36, 143, 14},
    {IDC_LOG, Kind::kList, "", 8, 115, 220, 147},
    {IDC_BROWSE_DB, Kind::kButton, "...", 205, 16, 24, 14},
    {IDC_BROWSE_EXPORT, Kind::kButton, "...", 205, 36, 24, 14},
};
constexpr int kDialogWidth = 236;
constexpr int kDialogHeight = 269;

// A date picker that Tab leaves at once, as the operator expects of a date
// field; the stock widget first steps through the date's sections (typing a
// separator or the arrow keys still do).
class CDateTimeCtrl : public QDateEdit {
 public:
  using QDateEdit::QDateEdit;

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<const QKeyEvent*>(event);
      const bool plain = !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
      if (plain && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) {
        const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
        if (QWidget::focusNextPrevChild(forward)) return true;
      }
    }
    return QDateEdit::event(event);
  }
};

SYSTEMTIME ToSystemTime(const QDate& date) {
  SYSTEMTIME st{};
  st.wYear = static_cast<std::uint16_t>(date.year());
  st.wMonth = static_cast<std::uint16_t>(date.month());
  st.wDayOfWeek = static_cast<std::uint16_t>(date.dayOfWeek() % 7);  // Sunday is 0
  st.wDay = static_cast<std::uint16_t>(date.day());
  return st;
}

void AppendSeparator(QString* folder) {
  const QChar separator = QLatin1Char(xplat::kPathSep);
  if (folder->isEmpty() || folder->back() != separator) folder->append(separator);
}

std::string ToMultiByte(const QString& text) { return text.toLocal8Bit().toStdString(); }

}  // namespace

// Keeps the dialog's input blocked for the length of one run. The run holds
// the interface thread; the progress sink lets Qt paint but holds user input
// back, and the disabled dialog drops whatever input still reaches it.
class CTarnwickDlg::RunScope {
 public:
  explicit RunScope(CTarnwickDlg* dlg) : dlg_(dlg), focus_(dlg->focusWidget()) {
    dlg_->m_running = true;
    dlg_->setEnabled(false);
  }
  ~RunScope() {
    // Input that arrived during the run is still queued: deliver it while the
    // dialog is disabled, so it is dropped instead of acting late (a second
    // click on Export would start a second run).
    QCoreApplication::processEvents();
    dlg_->setEnabled(true);
    if (focus_) focus_->setFocus();
    dlg_->m_running = false;
    // A close asked for through the window frame is a request, not stray
    // input: it is kept and honoured now.
    if (std::exchange(dlg_->m_closeRequested, false)) dlg_->reject();
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  CTarnwickDlg* dlg_;
  QPointer<QWidget> focus_;
};

CTarnwickDlg::CTarnwickDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_hIcon(MakeAppIcon()),
      m_handler(CSQLiteManager::Instance(), [this](const ProgressLine& line) { AddLogLine(line); }),
      m_chooseFolder([](QWidget* owner, const QString& title) {
        return QFileDialog::getExistingDirectory(owner, title);
      }) {
  CSQLiteManager::Instance().Start();

  setObjectName(QString::number(IDD_TARNWICK_DIALOG));
  setWindowTitle(QStringLiteral("Tarnwick"));
  setWindowIcon(m_hIcon);
  QFont dialogFont = font();
  dialogFont.setPointSize(9);
  setFont(dialogFont);

  CreateControls();
  LayOutControls();

  // Linux window managers give a program no window menu of its own, so the
  // About entry sits in the dialog's context menu, after a separator.
  setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* separator = new QAction(this);
  separator->setSeparator(true);
  addAction(separator);
  auto* about = new QAction(QString::fromUtf8(kAboutEntryText), this);
  about->setObjectName(QString::number(IDM_ABOUTBOX));
  about->setData(IDM_ABOUTBOX);
  connect(about, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUTBOX); });
  addAction(about);

  // The first tab stop starts with the focus.
  m_btnExport->setFocus(Qt::OtherFocusReason);
}

CTarnwickDlg::~CTarnwickDlg() {
  CSQLiteManager& manager = CSQLiteManager::Instance();
  manager.RequestStop();
  manager.WaitForExit(INFINITE);
}

void CTarnwickDlg::CreateControls() {
  QWidget* previous = nullptr;
  for (const ControlTemplate& tpl : kControls) {
    const QString text = QString::fromUtf8(tpl.text);
    QWidget* control = nullptr;
    switch (tpl.kind) {
      case Kind::kDefaultButton:
      case Kind::kButton: {
        auto* button = new QPushButton(text, this);
        button->setDefault(tpl.kind == Kind::kDefaultButton);
        control = button;
        break;
      }
      case Kind::kStatic: {
        auto* label = new QLabel(text, this);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        control = label;
        break;
      }
      case Kind::kEdit:
        control = new QLineEdit(this);
        break;
      case Kind::kDatePicker: {
        auto* picker = new CDateTimeCtrl(QDate::currentDate(), this);
        picker->setCalendarPopup(true);
        picker->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat));
        control = picker;
        break;
      }
      case Kind::kList: {
        auto* list = new QListWidget(this);
        // Lines stay in the order they were inserted: newest on top.
        list->setSortingEnabled(false);
        control = list;
        break;
      }
    }
    if (tpl.id != 0) control->setObjectName(QString::number(tpl.id));
    if (tpl.kind != Kind::kStatic) {
      if (previous != nullptr) setTabOrder(previous, control);
      previous = control;
    }
    m_controls.push_back(control);
  }

  auto control = [this](int id) { return findChild<QWidget*>(QString::number(id)); };
  m_btnExport = static_cast<QPushButton*>(control(IDC_EXPORT));
  m_editDevIdno = static_cast<QLineEdit*>(control(IDC_DEVIDNO));
  m_editDbPath = static_cast<QLineEdit*>(control(IDC_DBPATH));
  m_editExportPath = static_cast<QLineEdit*>(control(IDC_EXPORTPATH));
  m_dtStart = static_cast<QDateEdit*>(control(IDC_START_DATE));
  m_dtEnd = static_cast<QDateEdit*>(control(IDC_END_DATE));
  m_lstLog = static_cast<QListWidget*>(control(IDC_LOG));

  connect(m_btnExport, &QPushButton::clicked, this, &CTarnwickDlg::OnBnClickedExport);
  connect(static_cast<QPushButton*>(control(IDC_BROWSE_DB)), &QPushButton::clicked, this,
          &CTarnwickDlg::OnBnClickedBrowseDb);
  connect(static_cast<QPushButton*>(control(IDC_BROWSE_EXPORT)), &QPushButton::clicked, this,
          &CTarnwickDlg::OnBnClickedBrowseExport);
}

void CTarnwickDlg::LayOutControls() {
  if (m_controls.size() != std::size(kControls)) return;  // still being built
  const DialogUnits du(font());
  for (std::size_t i = 0; i < m_controls.size(); ++i) {
    const ControlTemplate& tpl = kControls[i];
    QRect rect = du.Rect(tpl.x, tpl.y, tpl.cx, tpl.cy);
    // Label boxes were sized for a narrower font than most desktops use; a
    // label that would be cut off grows to the left, its right edge (next to
    // its field) staying put.
    if (tpl.kind == Kind::kStatic) {
      const int needed = m_controls[i]->sizeHint().width();
      if (needed > rect.width()) rect.setLeft(rect.right() + 1 - needed);
    }
    m_controls[i]->setGeometry(rect);
  }
  resize(du.Size(kDialogWidth, kDialogHeight));
}

void CTarnwickDlg::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) LayOutControls();
  QDialog::changeEvent(event);
}

void CTarnwickDlg::OnBnClickedExport() {
  if (m_running) return;
  m_strDevIdno = m_editDevIdno->text();
  m_strDbPath = m_editDbPath->text();
  m_strExportPath = m_editExportPath->text();
  // The members get the separator; the edits keep showing what was typed.
  AppendSeparator(&m_strDbPath);
  AppendSeparator(&m_strExportPath);

  CSQLiteManager::Instance().SetDBPath(ToMultiByte(m_strDbPath));
  const RunScope scope(this);
  m_handler.DoTraceValidQueryCmd(ToMultiByte(m_strExportPath), ToMultiByte(m_strDevIdno),
                                 ToSystemTime(m_dtStart->date()), ToSystemTime(m_dtEnd->date()));
}

void CTarnwickDlg::AddLogLine(const ProgressLine& line) {
  m_lstLog->insertItem(0, QString::fromLocal8Bit(line.text));
  // Paint now, so a long export is seen to advance; user input waits.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void CTarnwickDlg::OnBnClickedBrowseDb() {
  BrowseFolder(QStringLiteral("Select db file path:"), &m_strDbPath, m_editDbPath);
}

void CTarnwickDlg::OnBnClickedBrowseExport() {
  BrowseFolder(QStringLiteral("Select export file path:"), &m_strExportPath, m_editExportPath);
}

void CTarnwickDlg::BrowseFolder(const QString& title, QString* member, QLineEdit* edit) {
  if (!m_chooseFolder) return;
  const QString folder = m_chooseFolder(this, title);
  if (folder.isEmpty()) return;  // cancelled
  *member = QDir::toNativeSeparators(folder);
  // Only this folder's edit: what the operator typed into the others and
  // has not exported yet stays.
  edit->setText(*member);
}

void CTarnwickDlg::OnSysCommand(int id) {
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about(this);
    about.setWindowIcon(m_hIcon);
    about.exec();
  }
}

void CTarnwickDlg::reject() {
  if (m_running) {
    m_closeRequested = true;
    return;
  }
  QDialog::reject();
}
