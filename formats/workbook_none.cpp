// A build without the workbook library: --workbook is refused before a run
// (WorkbookSupported), so these are never reached by a front end.
#include "formats/workbook.h"

struct WorkbookWriter::State {};

bool WorkbookSupported() { return false; }

std::string MakeSheetName(const std::string& wanted, std::vector<std::string>& taken) {
  taken.push_back(wanted);
  return wanted;
}

WorkbookWriter::WorkbookWriter(WorkbookSettings /*settings*/) {}
WorkbookWriter::~WorkbookWriter() = default;

bool WorkbookWriter::TakeResults(const std::string& /*devIdno*/, const DeviceResults& /*settled*/) {
  return true;
}
bool WorkbookWriter::EndDevice(const std::string& /*devIdno*/, const DeviceSummary& /*summary*/,
                               std::int64_t /*records*/) {
  return true;
}
void WorkbookWriter::ForgetDevice(const std::string& /*devIdno*/) {}
bool WorkbookWriter::PrepareRun(std::string* failure) {
  *failure = "this build cannot write workbooks";
  return false;
}
void WorkbookWriter::AppendPendingFiles(std::vector<PendingFile>& /*files*/) const {}
bool WorkbookWriter::FinishRun(std::string* /*failure*/) { return true; }
std::shared_ptr<TrackOutputFormat> WorkbookWriter::TrackSheets() { return nullptr; }
