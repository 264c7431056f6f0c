#include "export/exportrun.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "export/gpsrecord.h"
#include "log/xfilelog.h"
#include "xlib/xbytebuffer.h"
#include "xlib/xdatetime.h"
#include "xlib/xstring.h"

namespace {

// The device number and the window are bound, never pasted into the text.
constexpr const char* kTrackQuery =
    "select devIDNO, gpstime, gps_data_struct from drivingroute "
    "where devIDNO = ?1 and gpstime >= ?2 and gpstime < ?3";

SYSTEMTIME AtTimeOfDay(SYSTEMTIME st, int hour, int minute, int second) {
  st.wHour = static_cast<std::uint16_t>(hour);
  st.wMinute = static_cast<std::uint16_t>(minute);
  st.wSecond = static_cast<std::uint16_t>(second);
  return st;
}

}  // namespace

std::string MakeTimeStamp() {
  SYSTEMTIME now;
  xplat::GetLocalTime(&now);
  char text[64] = {};  // room for any 16-bit field values
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d ", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  return text;
}

CTraceValidQueryHandler::CTraceValidQueryHandler(CSQLiteManager& manager, ProgressSink sink)
    : manager_(manager), sink_(std::move(sink)) {}

void CTraceValidQueryHandler::AddLine(std::string text, bool failure) {
  if (sink_) sink_(ProgressLine{std::move(text), failure});
}

ExportSummary CTraceValidQueryHandler::DoTraceValidQueryCmd(const std::string& exportFolder,
                                                            const std::string& devIdno,
                                                            const SYSTEMTIME& start,
                                                            const SYSTEMTIME& end) {
  ExportSummary summary;
  const xDateTime windowStart(AtTimeOfDay(start, 0, 0, 0));
  const xDateTime limit(AtTimeOfDay(end, 23, 59, 59));
  // The window ends at the start of the day after the end date, so a fix
  // stamped 23:59:59 on the end date is exported too.
  SYSTEMTIME endMidnight = AtTimeOfDay(end, 0, 0, 0);
  endMidnight.wMilliseconds = 0;
  const xDateTime windowEnd = xDateTime::AddDays(xDateTime(endMidnight), 1);
  const std::string windowStartText = windowStart.ToString();
  const std::string windowEndText = windowEnd.ToString();

  summary.trackFilePath = TrackFileName(exportFolder, devIdno);
  if (!m_trackFile.OpenTrackFile(exportFolder, devIdno)) {
    AddLine(FormatString("%s Export failed, cannot create track file %s", MakeTimeStamp().c_str(),
                         summary.trackFilePath.c_str()),
            true);
    return summary;
  }

  bool writeFailed = false;
  for (xDateTime cursor = windowStart; cursor < limit && !writeFailed;
       cursor = xDateTime::AddDays(cursor, 1)) {
    const int year = cursor.GetYear(), month = cursor.GetMonth(), day = cursor.GetDay();
    const std::string fileName = FormatString("%04d-%02d-%02d.dat", year, month, day);
    std::string openError;
    SQLiteDb* db = manager_.GetSQLDb(fileName, &openError);
    AddLine(FormatString("%s Start export %04d-%02d-%02d gps", MakeTimeStamp().c_str(), year,
                         month, day),
            false);
    if (db == nullptr) {
      if (openError.empty()) {
        ++summary.daysMissing;
        AddLine(FormatString("%s Export %04d-%02d-%02d gps failed, not found this date gps",
                             MakeTimeStamp().c_str(), year, month, day),
                false);
      } else {
        ++summary.daysFailed;
        AddLine(FormatString("%s Export %04d-%02d-%02d gps failed, %s", MakeTimeStamp().c_str(),
                             year, month, day, openError.c_str()),
                true);
      }
      continue;
    }

    std::string dayError;
    try {
      std::unique_ptr<SQLiteStatement> result = db->ExecQuery(kTrackQuery);
      if (!result) {
        dayError = db->GetErrorMsg();
        xFileLog::Instance().WriteLog(
            "CTraceValidQueryHandler::DoTraceValidQueryCmd, Failed to execsql=%s, error=%s",
            kTrackQuery, dayError.c_str());
      } else if (!result->IsPrepared() || !result->BindText(1, devIdno) ||
                 !result->BindText(2, windowStartText) || !result->BindText(3, windowEndText)) {
        dayError = db->GetErrorMsg();
      } else {
        xByteBuffer buffer(1024, false);
        buffer.SetLittleEndian(true);
        std::string lastTime;
        while (result->Step()) {
          const std::string_view rowTime = result->GetColumnTextView(1);
          // Consecutive rows with the same time text are one fix.
          if (rowTime == lastTime) continue;
          lastTime.assign(rowTime);
          int length = 0;
          const void* blob = result->GetColumnBlob(2, length);
          if (length <= 0) continue;
          buffer.Clear();
          buffer.Write(blob, length);
          const GpsRecord record = DecodeGpsRecord(buffer);
          if (!m_trackFile.WriteTrackLine(result->GetColumnTextView(0), record)) {
            writeFailed = true;
            break;
          }
          ++summary.records;
        }
        if (!writeFailed && result->Failed()) dayError = db->GetErrorMsg();
        result->Finalize();
      }
      // Each finished day reaches the disk, so an interrupted run keeps it.
      if (!writeFailed && !m_trackFile.Flush()) writeFailed = true;
    } catch (const std::exception& e) {
      dayError = e.what();
    } catch (...) {
      dayError = "unexpected error";
    }
    manager_.ReleaseSQLDb(db);

    if (writeFailed) break;
    if (dayError.empty()) {
      ++summary.daysExported;
      AddLine(FormatString("%s Export %04d-%02d-%02d gps success", MakeTimeStamp().c_str(), year,
                           month, day),
              false);
    } else {
      ++summary.daysFailed;
      AddLine(FormatString("%s Export %04d-%02d-%02d gps failed, %s", MakeTimeStamp().c_str(),
                           year, month, day, dayError.c_str()),
              true);
    }
  }

  const bool closed = m_trackFile.CloseTrackFile();
  if (writeFailed || !closed) {
    AddLine(FormatString("%s Export failed, cannot write track file %s", MakeTimeStamp().c_str(),
                         summary.trackFilePath.c_str()),
            true);
    return summary;
  }
  summary.trackFileOk = true;
  AddLine(FormatString("%s Export Finished!", MakeTimeStamp().c_str()), false);
  return summary;
}
