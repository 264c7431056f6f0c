// The CSV track file: a header line and one numbered line per GPS record,
// CRLF line ends, identical bytes on every platform and in every locale.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/numformat.h"
#include "track/gpsrecord.h"
#include "xlib/platform.h"

inline constexpr const char* kTrackHeader =
    "No,devIDNO,datetime,Lat,Lng,Speed,Mileage,Fuel,ParkingTime";

// "gps_" + device number + ".csv" inside the export folder (which ends in a
// separator). Characters of the device number that could leave the folder or
// are not allowed in file names (\ / : * ? " < > | and control characters)
// become "_".
std::string TrackFileName(const std::string& exportFolder, const std::string& devIdno);
// The same name with another extension (".gpx"), for the files written beside
// the track file.
std::string TrackFileName(const std::string& exportFolder, const std::string& devIdno,
                          std::string_view extension);

// How the cells of a track line are written. The default is the historical
// form, byte for byte, which other programs read.
enum class TrackPrecision {
  kCompact,  // general numbers: at most six significant digits (114.058)
  kFull,     // the stored value exactly: latitude and longitude with 6 decimals,
             // speed 1, mileage 3, fuel 2, never an exponent (114.057912)
};
struct TrackLineFormat {
  TrackPrecision precision = TrackPrecision::kCompact;
  // For spreadsheets: the file starts with a UTF-8 byte-order mark, and a
  // text cell (the device number) gets ExcelGuard's leading ' where a
  // spreadsheet would run it as a formula. Numbers are never touched.
  // Changes the bytes of the file.
  bool excel = false;
};
// The excel form's files start with it, and only they do: a reader that
// finds it undoes the guard below.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// What the excel form writes before a text cell: "'" when a spreadsheet
// would run the text as a formula (it starts with = + - @, a tab or CR; tab
// and CR because some strip them and then see the next character), and
// when it starts with ' itself, so that "'-7" and "-7" stay two cells;
// empty before any other text.
std::string_view ExcelGuard(std::string_view text);
// Its inverse, for a cell of a file in the excel form (quoting already
// undone): the text the writer was given.
std::string_view ExcelUnguarded(std::string_view cell);

// Appends the start of the file: the byte-order mark in excel form, then the
// header line with its CRLF.
void AppendTrackHeader(std::string& out, const TrackLineFormat& format);

// The datetime column of a track line for a packed fix time,
// "yyyy-mm-dd hh:mm:ss".
inline constexpr std::size_t kPackedTimeTextLength = 19;
std::string PackedTimeText(std::uint32_t time);

// Appends a field as the track file writes the device text: quoted, inner
// quotes doubled, when it holds a comma, a double quote, CR or LF; else
// unchanged. With excelGuard, ExcelGuard's prefix goes first (inside the
// quotes).
void AppendCsvField(std::string& out, std::string_view field, bool excelGuard = false);

// Appends one data line (with its CRLF). A device text holding a comma, a
// double quote, CR or LF is written as a quoted field with inner quotes
// doubled; everything else is written unchanged.
void AppendTrackLine(std::string& out, std::int32_t recordNo, std::string_view devIdno,
                     const GpsRecord& record);
// The same line without its number and the comma after it, so lines can be
// made before their numbers are known.
void AppendTrackLineBody(std::string& out, std::string_view devIdno, const GpsRecord& record);
// The same two in the given form; with the default form they write what the
// functions above write.
void AppendTrackLine(std::string& out, std::int32_t recordNo, std::string_view devIdno,
                     const GpsRecord& record, const TrackLineFormat& format);
void AppendTrackLineBody(std::string& out, std::string_view devIdno, const GpsRecord& record,
                         const TrackLineFormat& format);

// Makes the lines of one device's track one after the other, as
// AppendTrackLineBody does, but a cell whose value equals the line before's
// (a parked vehicle's position, mileage and fuel) is copied from that line
// instead of being formatted again, and so is the device's cell.
class TrackLineMaker {
 public:
  TrackLineMaker() = default;
  explicit TrackLineMaker(const TrackLineFormat& format) : format_(format) {}
  void AppendBody(std::string& out, std::string_view devIdno, const GpsRecord& record);

 private:
  struct Cell {
    std::int64_t value = 0;
    std::uint8_t size = 0;  // 0: nothing kept yet
    char text[kGeneralNumberMax] = {};
  };
  char* PutCell(char* p, Cell& cell, std::int64_t value, int decimals);
  char* PutTime(char* p, std::uint32_t time);

  TrackLineFormat format_;
  // "yyyy-mm-dd " of the last line's date bits, which a day's lines share.
  std::uint32_t dateBits_ = 0;
  bool haveDate_ = false;
  char dateText_[11] = {};
  std::string devText_;
  std::string devCell_;
  char shortDevCell_[32] = {};  // devCell_'s first bytes, to copy whole
  bool haveDev_ = false;
  Cell lat_, lng_, speed_, mileage_, fuel_;
};

// The track file of one run. Lines go to a new file beside the track file,
// which takes the track file's place only when the run closes it complete and
// on disk: until then, and whenever the run fails or is stopped, an earlier
// track file stays exactly as it was. Runs writing the same track file at
// once each write their own new file; the last to finish wins.
class CTrackFile {
 public:
  CTrackFile() = default;
  // Abandons a file still open.
  ~CTrackFile();
  CTrackFile(const CTrackFile&) = delete;
  CTrackFile& operator=(const CTrackFile&) = delete;

  // Abandons any file still open, starts the new file and writes the
  // header line; record numbers restart at 1. Creates no folder. False,
  // with the reason in Reason(), when the new file cannot be made, when the
  // track file could not be replaced (a read-only file or a folder stands
  // in its place) or the header not written; every later write is then
  // refused. What killed runs left is the run's to remove
  // (xplat::RemoveAbandonedFiles), once for all its files.
  bool OpenTrackFile(const std::string& exportFolder, const std::string& devIdno);
  // The mark of the run the files opened from now on belong to (held in
  // their folder); without one each file takes a mark of its own while it
  // is open.
  void SetRunMark(std::shared_ptr<xplat::RunMark> mark) { runMark_ = std::move(mark); }
  // The form of the lines of the files opened from now on (the default: the
  // historical bytes).
  void SetLineFormat(const TrackLineFormat& format) { format_ = format; }
  // Appends one numbered line and counts it (lines are buffered and handed
  // to the OS in large chunks). False once a write has failed. Refused
  // lines are counted too, so numbers stay in step with the rows.
  bool WriteTrackLine(std::string_view devIdno, const GpsRecord& record);
  // Numbers and appends lines made by AppendTrackLineBody: bodies holds them
  // back to back, ends the offset just past each. False once a write failed.
  bool WriteTrackBodies(std::string_view bodies, const std::vector<std::uint32_t>& ends);
  // Hands buffered lines to the OS; false on a write error.
  bool Flush();
  // Starts handing what was handed to the OS to the disk on flusher's
  // thread, while the run goes on (lines still buffered wait for the next).
  void FlushAhead(xplat::FlushAhead& flusher) const;
  // Hands buffered lines to the OS and gives up the descriptor while the
  // file stays open for the run: the next write opens the new file again.
  // Runs with more files than the descriptor limit allows keep only some of
  // them open at a time. The run's mark keeps the new file from being taken
  // for a killed run's meanwhile.
  bool ReleaseDescriptor();
  // Writes what is buffered, flushes the new file to disk and puts it in the
  // track file's place. False when any of that failed: the new file is then
  // removed and an earlier track file is left as it was.
  bool CloseTrackFile();
  // CloseTrackFile in two steps, for runs that complete many files: the
  // flushes of several files at once (the file system commits them
  // together), then each file put in place, the folder's entries flushed once
  // for all of them (xplat::SyncFolder). False as CloseTrackFile; the file
  // stays open after a failed FlushToDisk, for AbandonTrackFile.
  bool FlushToDisk();
  bool PutInPlace(bool syncFolder);
  // Drops the new file; an earlier track file is left as it was.
  void AbandonTrackFile();

  bool IsOpen() const { return file_.IsOpen() || released_; }
  bool Failed() const { return failed_; }
  // The track file's name (not the new file's).
  const std::string& Path() const { return path_; }
  // The new file's name while it is open, empty otherwise.
  const std::string& PendingPath() const { return pendingPath_; }
  // Why the last failure happened, as the OS said it.
  const std::string& Reason() const { return reason_; }
  // Number of the next data line.
  std::int32_t RecordNo() const { return m_nRecordNo; }

 private:
  TrackLineFormat format_;
  bool WritePending();
  // Writes size bytes at the file's end; false, the file failed, when it could not.
  bool WriteBytes(const char* data, std::size_t size);
  bool EnsureDescriptor();

  std::shared_ptr<xplat::RunMark> runMark_;  // of the files opened from now on
  std::shared_ptr<xplat::RunMark> mark_;     // of the open file: held until it is gone
  xplat::File file_;                         // open on pendingPath_, when it is
  bool released_ = false;                    // open for the run, its descriptor given up
  std::string path_;
  std::string pendingPath_;
  std::string pending_;  // whole lines not yet handed to the OS
  std::string reason_;
  bool failed_ = false;
  std::int32_t m_nRecordNo = 1;
};
