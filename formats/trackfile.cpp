#include "formats/trackfile.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "formats/numformat.h"
#include "xlib/xbytes.h"
#include "xlib/xcalendar.h"

namespace {

constexpr std::string_view kLineEnd = "\r\n";
// Lines are handed to the OS in chunks of about this size: a write per line
// would cost more than decoding and formatting it.
constexpr std::size_t kFlushThreshold = 256 * 1024;

bool IsFileNameUnsafe(unsigned char c) {
  if (c < 0x20 || c == 0x7F) return true;
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

bool NeedsQuoting(std::string_view field) {
  return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

// The field with the guard's prefix (empty or "'") in front.
void AppendField(std::string& out, std::string_view field, std::string_view guard = {}) {
  if (!NeedsQuoting(field)) {
    if (!guard.empty()) out.append(guard);
    out.append(field);
    return;
  }
  out.push_back('"');
  if (!guard.empty()) out.append(guard);
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

char* PutScaled(char* p, std::int64_t value, int decimals) {
  return p + FormatScaled(value, decimals, p);
}

char* PutFixed(char* p, std::int64_t value, int decimals) {
  return p + FormatFixed(value, decimals, p);
}

char* PutInt(char* p, std::int32_t value) { return std::to_chars(p, p + 11, value).ptr; }

// "yyyy-mm-dd hh:mm:ss" of a packed time; a month of 15 is written as 15.
char* PutPackedTime(char* p, std::uint32_t time) {
  const GpsTimeFields fields = UnpackGpsTime(time);
  p = PutZeroPadded(p, static_cast<std::uint32_t>(fields.year), 4);
  *p++ = '-';
  p = PutZeroPadded(p, static_cast<std::uint32_t>(fields.month), 2);
  *p++ = '-';
  p = PutZeroPadded(p, static_cast<std::uint32_t>(fields.day), 2);
  *p++ = ' ';
  p = PutZeroPadded(p, static_cast<std::uint32_t>(fields.hour), 2);
  *p++ = ':';
  p = PutZeroPadded(p, static_cast<std::uint32_t>(fields.minute), 2);
  *p++ = ':';
  return PutZeroPadded(p, static_cast<std::uint32_t>(fields.second), 2);
}

}  // namespace

std::string_view ExcelGuard(std::string_view text) {
  if (text.empty()) return {};
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
    case '\'':
      return "'";
    default:
      return {};
  }
}

std::string_view ExcelUnguarded(std::string_view cell) {
  if (cell.size() >= 2 && cell.front() == '\'' && !ExcelGuard(cell.substr(1)).empty()) {
    return cell.substr(1);
  }
  return cell;
}

void AppendCsvField(std::string& out, std::string_view field, bool excelGuard) {
  AppendField(out, field, excelGuard ? ExcelGuard(field) : std::string_view());
}

std::string PackedTimeText(std::uint32_t time) {
  char text[kPackedTimeTextLength];
  return std::string(text, PutPackedTime(text, time));
}

std::string TrackFileName(const std::string& exportFolder, const std::string& devIdno) {
  return TrackFileName(exportFolder, devIdno, ".csv");
}

std::string TrackFileName(const std::string& exportFolder, const std::string& devIdno,
                          std::string_view extension) {
  std::string name;
  name.reserve(exportFolder.size() + devIdno.size() + 4 + extension.size());
  name.append(exportFolder).append("gps_");
  for (char c : devIdno) name.push_back(IsFileNameUnsafe(static_cast<unsigned char>(c)) ? '_' : c);
  name.append(extension);
  return name;
}

namespace {

// Everything after the device cell. Both precisions fit in a fixed buffer: 19
// for the time, 5 numbers of at most kGeneralNumberMax (kFixedNumberMax is
// smaller), 11 for the parking time, 7 separators and the line end.
template <TrackPrecision precision>
void AppendRecordCells(std::string& out, const GpsRecord& record) {
  static_assert(kFixedNumberMax <= kGeneralNumberMax);
  constexpr auto put = precision == TrackPrecision::kCompact ? PutScaled : PutFixed;
  char buf[19 + 5 * kGeneralNumberMax + 11 + 7 + 2];
  char* p = buf;
  *p++ = ',';
  p = PutPackedTime(p, record.time);
  *p++ = ',';
  p = put(p, record.lat, 6);
  *p++ = ',';
  p = put(p, record.lng, 6);
  *p++ = ',';
  p = put(p, record.speed, 1);
  *p++ = ',';
  p = put(p, record.mileage, 3);
  *p++ = ',';
  p = put(p, record.fuel, 2);
  *p++ = ',';
  p = PutInt(p, record.parkingTime);
  std::memcpy(p, kLineEnd.data(), kLineEnd.size());
  p += kLineEnd.size();
  out.append(buf, static_cast<std::size_t>(p - buf));
}

void AppendRecordNumber(std::string& out, std::int32_t recordNo) {
  char number[12];
  char* p = PutInt(number, recordNo);
  *p++ = ',';
  out.append(number, static_cast<std::size_t>(p - number));
}

}  // namespace

void AppendTrackLineBody(std::string& out, std::string_view devIdno, const GpsRecord& record) {
  AppendField(out, devIdno);
  AppendRecordCells<TrackPrecision::kCompact>(out, record);
}

char* TrackLineMaker::PutTime(char* p, std::uint32_t time) {
  // As PutPackedTime, with the date made once for the lines that share it.
  const std::uint32_t dateBits = time & kGpsTimeDateBits;
  if (!haveDate_ || dateBits != dateBits_) {
    char text[kPackedTimeTextLength];
    PutPackedTime(text, dateBits);
    std::memcpy(dateText_, text, sizeof dateText_);
    dateBits_ = dateBits;
    haveDate_ = true;
  }
  std::memcpy(p, dateText_, sizeof dateText_);
  p += sizeof dateText_;
  // Each field has at most six bits: two digits.
  static constexpr char kPairs[] =
      "0001020304050607080910111213141516171819202122232425262728293031"
      "3233343536373839404142434445464748495051525354555657585960616263";
  const GpsTimeFields fields = UnpackGpsTime(time);
  std::memcpy(p, kPairs + 2 * fields.hour, 2);
  p[2] = ':';
  std::memcpy(p + 3, kPairs + 2 * fields.minute, 2);
  p[5] = ':';
  std::memcpy(p + 6, kPairs + 2 * fields.second, 2);
  return p + 8;
}

char* TrackLineMaker::PutCell(char* p, Cell& cell, std::int64_t value, int decimals) {
  if (cell.size == 0 || cell.value != value) {
    const std::size_t size = format_.precision == TrackPrecision::kFull
                                 ? FormatFixed(value, decimals, cell.text)
                                 : FormatScaled(value, decimals, cell.text);
    cell.size = static_cast<std::uint8_t>(size);
    cell.value = value;
  }
  std::memcpy(p, cell.text, sizeof cell.text);
  return p + cell.size;
}

void TrackLineMaker::AppendBody(std::string& out, std::string_view devIdno,
                                const GpsRecord& record) {
  if (!haveDev_ || !xbytes::Same(devIdno, devText_)) {
    devText_.assign(devIdno);
    devCell_.clear();
    AppendField(devCell_, devIdno, format_.excel ? ExcelGuard(devIdno) : std::string_view());
    haveDev_ = true;
    std::memcpy(shortDevCell_, devCell_.data(), std::min(devCell_.size(), sizeof shortDevCell_));
  }
  // The whole line is made in one buffer and appended once; the pieces are
  // copied whole, at their largest size, so no copy needs a call. A device
  // cell longer than that is appended first.
  char buf[sizeof shortDevCell_ + 19 + 5 * kGeneralNumberMax + 11 + 7 + 2];
  char* p = buf;
  if (devCell_.size() <= sizeof shortDevCell_) {
    std::memcpy(p, shortDevCell_, sizeof shortDevCell_);
    p += devCell_.size();
  } else {
    out.append(devCell_);
  }
  *p++ = ',';
  p = PutTime(p, record.time);
  *p++ = ',';
  p = PutCell(p, lat_, record.lat, 6);
  *p++ = ',';
  p = PutCell(p, lng_, record.lng, 6);
  *p++ = ',';
  p = PutCell(p, speed_, record.speed, 1);
  *p++ = ',';
  p = PutCell(p, mileage_, record.mileage, 3);
  *p++ = ',';
  p = PutCell(p, fuel_, record.fuel, 2);
  *p++ = ',';
  p = PutInt(p, record.parkingTime);
  std::memcpy(p, kLineEnd.data(), kLineEnd.size());
  p += kLineEnd.size();
  out.append(buf, static_cast<std::size_t>(p - buf));
}

void AppendTrackLine(std::string& out, std::int32_t recordNo, std::string_view devIdno,
                     const GpsRecord& record) {
  AppendRecordNumber(out, recordNo);
  AppendTrackLineBody(out, devIdno, record);
}

void AppendTrackLineBody(std::string& out, std::string_view devIdno, const GpsRecord& record,
                         const TrackLineFormat& format) {
  AppendField(out, devIdno, format.excel ? ExcelGuard(devIdno) : std::string_view());
  if (format.precision == TrackPrecision::kFull) {
    AppendRecordCells<TrackPrecision::kFull>(out, record);
  } else {
    AppendRecordCells<TrackPrecision::kCompact>(out, record);
  }
}

void AppendTrackLine(std::string& out, std::int32_t recordNo, std::string_view devIdno,
                     const GpsRecord& record, const TrackLineFormat& format) {
  AppendRecordNumber(out, recordNo);
  AppendTrackLineBody(out, devIdno, record, format);
}

void AppendTrackHeader(std::string& out, const TrackLineFormat& format) {
  if (format.excel) out.append(kUtf8ByteOrderMark);
  out.append(kTrackHeader).append(kLineEnd);
}

CTrackFile::~CTrackFile() { AbandonTrackFile(); }

bool CTrackFile::OpenTrackFile(const std::string& exportFolder, const std::string& devIdno) {
  AbandonTrackFile();
  path_ = TrackFileName(exportFolder, devIdno);
  pending_.clear();
  reason_.clear();
  failed_ = false;
  m_nRecordNo = 1;

  if (runMark_ && runMark_->IsHeld()) {
    mark_ = runMark_;
  } else {
    mark_ = std::make_shared<xplat::RunMark>();
    mark_->Take(exportFolder, &reason_);
  }
  if (mark_->IsHeld()) file_ = xplat::CreateReplacementFile(path_, *mark_, &pendingPath_, &reason_);
  if (!file_.IsOpen()) {
    mark_.reset();
    // Every later line is refused, so a run into a missing folder writes
    // nothing anywhere.
    failed_ = true;
    return false;
  }
  AppendTrackHeader(pending_, format_);
  // Written at once so that a file that cannot be written shows here.
  if (WritePending()) return true;
  AbandonTrackFile();
  failed_ = true;
  return false;
}

bool CTrackFile::WriteTrackLine(std::string_view devIdno, const GpsRecord& record) {
  // Counted even when refused, so a line's number always matches the row it
  // came from.
  const std::int32_t recordNo = m_nRecordNo++;
  if (!IsOpen() || failed_) return false;
  AppendTrackLine(pending_, recordNo, devIdno, record, format_);
  if (pending_.size() >= kFlushThreshold) return WritePending();
  return true;
}

bool CTrackFile::WriteTrackBodies(std::string_view bodies, const std::vector<std::uint32_t>& ends) {
  if (!pending_.empty() || !file_.IsOpen() || failed_) {
    // Lines buffered already, or a file whose descriptor is given up
    // between days: the lines join the file's own buffer.
    std::size_t begin = 0;
    for (std::uint32_t end : ends) {
      const std::int32_t recordNo = m_nRecordNo++;
      if (!IsOpen() || failed_) return false;
      char number[12];
      char* p = PutInt(number, recordNo);
      *p++ = ',';
      pending_.append(number, static_cast<std::size_t>(p - number));
      pending_.append(bodies.data() + begin, end - begin);
      begin = end;
      if (pending_.size() >= kFlushThreshold && !WritePending()) return false;
    }
    return IsOpen() && !failed_;
  }
  // Otherwise the lines go out through a buffer of the thread's, about
  // kFlushThreshold bytes at a time, each made with two copies: a buffer of
  // every file's own would be memory the OS hands over a page at a time,
  // for each file of a fleet.
  thread_local std::vector<char> buffer;
  constexpr std::size_t kNumberMax = 12;  // a sign, ten digits and the comma
  std::size_t used = 0;
  std::size_t begin = 0;
  for (std::uint32_t end : ends) {
    const std::size_t line = end - begin;
    if (buffer.size() < used + kNumberMax + line) {
      if (used > 0 && !WriteBytes(buffer.data(), used)) return false;
      used = 0;
      if (buffer.size() < kNumberMax + line)
        buffer.resize(std::max(kFlushThreshold, kNumberMax + line));
    }
    char* p = PutInt(buffer.data() + used, m_nRecordNo++);
    *p++ = ',';
    std::memcpy(p, bodies.data() + begin, line);
    used = static_cast<std::size_t>(p - buffer.data()) + line;
    begin = end;
  }
  return used == 0 || WriteBytes(buffer.data(), used);
}

bool CTrackFile::Flush() {
  if (!IsOpen() || failed_) return false;
  if (!WritePending()) return false;
  // The disk gets the lines while the run goes on, not all at its end.
  if (file_.IsOpen()) file_.StartWriteBack();
  return true;
}

void CTrackFile::FlushAhead(xplat::FlushAhead& flusher) const {
  if (!failed_ && file_.IsOpen()) flusher.Start(file_, path_);
}

bool CTrackFile::ReleaseDescriptor() {
  if (!IsOpen() || failed_) return false;
  if (!file_.IsOpen()) return true;
  bool ok = WritePending();
  if (ok) file_.StartWriteBack();
  ok = file_.Close(ok ? &reason_ : nullptr) && ok;
  released_ = true;
  if (!ok) failed_ = true;
  return ok;
}

bool CTrackFile::EnsureDescriptor() {
  if (file_.IsOpen()) return true;
  if (!released_) return false;
  file_ = xplat::ReopenReplacementFile(pendingPath_, &reason_);
  if (!file_.IsOpen()) return false;
  released_ = false;
  return true;
}

bool CTrackFile::CloseTrackFile() {
  if (FlushToDisk()) return PutInPlace(true);
  AbandonTrackFile();
  return false;
}

bool CTrackFile::FlushToDisk() {
  if (!IsOpen()) return false;
  // A late write error (NFS, quota) shows at the flush or the close.
  if (!failed_ && EnsureDescriptor() && WritePending() && file_.FlushToDisk(&reason_)) {
    return true;
  }
  failed_ = true;
  return false;
}

bool CTrackFile::PutInPlace(bool syncFolder) {
  if (!IsOpen()) return false;
  bool ok = !failed_ && pending_.empty();
  if (file_.IsOpen()) ok = file_.Close(ok ? &reason_ : nullptr) && ok;
  released_ = false;
  ok = ok && xplat::ReplaceFile(pendingPath_, path_, &reason_, syncFolder);
  if (!ok) {
    xplat::RemoveFile(pendingPath_);
    failed_ = true;
  }
  pendingPath_.clear();
  pending_.clear();
  mark_.reset();
  return ok;
}

void CTrackFile::AbandonTrackFile() {
  if (!IsOpen()) return;
  if (file_.IsOpen()) file_.Close(nullptr);
  released_ = false;
  xplat::RemoveFile(pendingPath_);
  pendingPath_.clear();
  pending_.clear();
  mark_.reset();
}

bool CTrackFile::WritePending() {
  if (pending_.empty()) return true;
  const bool ok = WriteBytes(pending_.data(), pending_.size());
  pending_.clear();
  return ok;
}

bool CTrackFile::WriteBytes(const char* data, std::size_t size) {
  if (!EnsureDescriptor()) {
    failed_ = true;
    return false;
  }
  // On a failure (a full disk, the file-size limit, a failed device) the run
  // ends and the new file is dropped, so its torn end never matters.
  const bool ok = file_.Write(data, size, &reason_) == size;
  if (!ok) failed_ = true;
  return ok;
}
