/*
 * Builds one workbook for a run: a summary sheet, a sheet for each analysis switched on, and the
 * devices' tracks. While the run goes on nothing reaches the workbook; TakeResults, EndDevice and
 * the track outputs fill the State they share, with the rows as raw records in a spool, in a chain
 * per device and kind. PrepareRun then replays the chains, device by device, into a book in a
 * scratch folder, closes it and copies it into a replacement file. FinishRun puts that file in
 * place, so PrepareRun has to come first.
 */
#include "formats/workbook.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "formats/fuelfiles.h"
#include "formats/motionfiles.h"
#include "xlib/xcalendar.h"

namespace {

// What each sheet keeps in the spool, by device: the analyses' rows and the
// track records as their bytes.
enum SheetKind {
  // The values are offsets into a device's block of chains, so kKinds must stay last:
  // Device::Chain multiplies by it and ForgetDevice loops up to it.
  kTripRows,
  kStopRows,
  kDayRows,
  kEpisodeRows,
  kTrackRows,
  kVisitRows,
  kFuelRows,
  kTripFuelRows,  // a SpanFuel per trip, in the trips' order
  kDayFuelRows,   // likewise per day
  kKinds
};
// The spool holds these as raw bytes that ForEachRecord copies back with memcpy, which is defined
// only for trivially copyable types. A std::string member, for one, would come back with a pointer
// to memory long freed.
static_assert(std::is_trivially_copyable_v<Trip> && std::is_trivially_copyable_v<Stop> &&
              std::is_trivially_copyable_v<DayRow> && std::is_trivially_copyable_v<SpeedEpisode> &&
              std::is_trivially_copyable_v<GpsRecord> && std::is_trivially_copyable_v<Visit> &&
              std::is_trivially_copyable_v<FuelEvent> && std::is_trivially_copyable_v<SpanFuel>);

constexpr double kSecondsPerDay = 86400.0;

// A value as the CSV files round it, so both hold the same number.
double Rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double rounded = std::round(value * scale) / scale;
  // A small negative such as -0.0004 at 3 decimals rounds to -0.0, which compares equal to 0 and
  // is returned as plain 0, so that no minus sign is stored.
  return rounded == 0 ? 0 : rounded;
}

// Nullopt when PackedTimeSeconds refuses the value: the unpacked fields are then dropped, and
// SheetWriter::Time falls back to text.
std::optional<lxw_datetime> PackedDateTime(std::uint32_t packed) {
  const GpsTimeFields f = UnpackGpsTime(packed);
  std::int64_t seconds = 0;
  if (!PackedTimeSeconds(packed, &seconds)) return std::nullopt;
  lxw_datetime out{};
  out.year = f.year;
  out.month = f.month;
  out.day = f.day;
  out.hour = f.hour;
  out.min = f.minute;
  out.sec = f.second;
  return out;
}

// Width in characters of a cell's text, counting UTF-8 characters.
std::size_t TextWidth(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted: "né" is three bytes and gives
  // 2.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Number formats: each distinct one made once per workbook.
struct Formats {
  // The workbook owns the formats and frees them when it is closed, so these pointers are good
  // only until workbook_close.
  lxw_format* bold = nullptr;
  lxw_format* text = nullptr;
  lxw_format* integer = nullptr;
  lxw_format* dateTime = nullptr;
  lxw_format* date = nullptr;
  lxw_format* duration = nullptr;
  lxw_format* decimals[7] = {};  // by decimals; [0] unused

  void Make(lxw_workbook* book) {
    bold = workbook_add_format(book);
    format_set_bold(bold);
    text = workbook_add_format(book);
    format_set_num_format(text, "@");
    integer = workbook_add_format(book);
    format_set_num_format(integer, "0");
    dateTime = workbook_add_format(book);
    format_set_num_format(dateTime, "yyyy-mm-dd hh:mm:ss");
    date = workbook_add_format(book);
    format_set_num_format(date, "yyyy-mm-dd");
    duration = workbook_add_format(book);
    format_set_num_format(duration, "[h]:mm:ss");
    // Gives "0.0" up to "0.000000". The index is the number of decimals, so SheetWriter::Number
    // takes 1 to 6.
    for (int d = 1; d <= 6; ++d) {
      decimals[d] = workbook_add_format(book);
      format_set_num_format(decimals[d], std::string("0." + std::string(d, '0')).c_str());
    }
  }
};

// Writes one table row by row: a header row (bold, frozen, filtered), then
// typed cells; remembers each column's widest text for its width.
class SheetWriter {
 public:
  // Keeps formats by reference, so they must outlive the writer, and writes the header at once.
  // firstRow leaves room for lines above the header; in a book that streams its rows those must be
  // written before the writer is made.
  SheetWriter(lxw_worksheet* sheet, const Formats& formats, std::vector<std::string> headers,
              lxw_row_t firstRow = 0)
      : sheet_(sheet), formats_(formats), headers_(std::move(headers)), headerRow_(firstRow) {
    widths_.assign(headers_.size(), 0);
    for (std::size_t c = 0; c < headers_.size(); ++c) {
      Check(worksheet_write_string(sheet_, headerRow_, Col(c), headers_[c].c_str(), formats_.bold));
      // Bold text and the filter's button take room beyond the letters.
      widths_[c] = TextWidth(headers_[c]) * 11 / 10 + 3;
    }
    // NextRow steps before anything is written, so the first data row falls just below the header.
    row_ = headerRow_;
  }

  // Cells are then filled from left to right. Each cell call moves on by one column, so a row must
  // make its calls in the order of the headers and call Blank for a cell it leaves out.
  void NextRow() {
    ++row_;
    col_ = 0;
  }
  void Text(std::string_view value) {
    const std::string owned(value);
    Check(worksheet_write_string(sheet_, row_, Col(col_), owned.c_str(), formats_.text));
    Widen(TextWidth(value));
  }
  void Label(std::string_view value) {
    const std::string owned(value);
    Check(worksheet_write_string(sheet_, row_, Col(col_), owned.c_str(), formats_.bold));
    Widen(TextWidth(value));
  }
  void Integer(std::int64_t value) {
    Check(worksheet_write_number(sheet_, row_, Col(col_), static_cast<double>(value),
                                 formats_.integer));
    Widen(std::to_string(value).size());
  }
  void Number(double value, int decimals) {
    Check(worksheet_write_number(sheet_, row_, Col(col_), Rounded(value, decimals),
                                 formats_.decimals[decimals]));
    // An estimate that spares formatting the number: 123.4 at 1 decimal gives log10(124.4) cut to
    // 2, plus 3, plus 1, so 6, room for its five characters and a sign. The 1 added inside keeps
    // the logarithm defined for 0.
    Widen(static_cast<std::size_t>(std::log10(std::abs(value) + 1)) + 3 + decimals);
  }
  void OptionalNumber(const std::optional<double>& value, int decimals) {
    if (value) {
      Number(*value, decimals);
    } else {
      Blank();
    }
  }
  // A number whose exact value is kept, shown with the given format.
  void Exact(double value, lxw_format* format, std::size_t width) {
    // Not rounded, unlike Number. A null format leaves the cell in the general format, as
    // WriteTracks uses it for compact positions.
    Check(worksheet_write_number(sheet_, row_, Col(col_), value, format));
    Widen(width);
  }
  void Time(std::uint32_t packed) {
    if (const std::optional<lxw_datetime> when = PackedDateTime(packed)) {
      lxw_datetime value = *when;
      Check(worksheet_write_datetime(sheet_, row_, Col(col_), &value, formats_.dateTime));
      Widen(kPackedTimeTextLength);
    } else {
      // Not a calendar time: as the CSV file writes it.
      Text(PackedTimeText(packed));
    }
  }
  void OptionalTime(const std::optional<std::uint32_t>& packed) {
    if (packed) {
      Time(*packed);
    } else {
      Blank();
    }
  }
  void Date(int year, int month, int day) {
    lxw_datetime value{year, month, day, 0, 0, 0};
    Check(worksheet_write_datetime(sheet_, row_, Col(col_), &value, formats_.date));
    Widen(10);
  }
  // Stored as a fraction of a day, the way spreadsheets count time: 5400 s is 0.0625 and shows as
  // 1:30:00. The brackets in the format let the hours pass 24, so 90000 s shows as 25:00:00. The
  // width is the digits of the hours and 6 for ":mm:ss".
  void Duration(std::int64_t seconds) {
    Check(worksheet_write_number(sheet_, row_, Col(col_),
                                 static_cast<double>(seconds) / kSecondsPerDay, formats_.duration));
    Widen(std::to_string(seconds / 3600).size() + 6);
  }
  void Blank() { ++col_; }

  // Filter, frozen header and widths, once the last row is written.
  void Finish() {
    worksheet_freeze_panes(sheet_, headerRow_ + 1, 0);
    // The filter reaches from the header to the row last written, so rows added after Finish stay
    // outside it. The total row of the summary depends on that.
    Check(worksheet_autofilter(sheet_, headerRow_, 0, row_,
                               static_cast<lxw_col_t>(headers_.size() - 1)));
    for (std::size_t c = 0; c < widths_.size(); ++c) {
      // One character is added for air, and 60 is the limit so that one long text does not push
      // the other columns off the screen. With nothing wider below it, "devIDNO" gives 7 * 11 / 10
      // + 3 = 10 and so a width of 11.
      const double width = static_cast<double>(std::min<std::size_t>(widths_[c] + 1, 60));
      Check(worksheet_set_column(sheet_, Col(c), Col(c), width, nullptr));
    }
  }
  lxw_row_t Row() const { return row_; }
  lxw_error Error() const { return error_; }

 private:
  static lxw_col_t Col(std::size_t c) { return static_cast<lxw_col_t>(c); }
  void Widen(std::size_t width) {
    if (col_ < widths_.size()) widths_[col_] = std::max(widths_[col_], width);
    ++col_;
  }
  void Check(lxw_error error) {
    // The first error is kept and writing goes on, so the row functions need no test after each
    // cell and Error() is asked once per sheet.
    if (error != LXW_NO_ERROR && error_ == LXW_NO_ERROR) error_ = error;
  }

  lxw_worksheet* sheet_;
  const Formats& formats_;
  std::vector<std::string> headers_;
  std::vector<std::size_t> widths_;
  lxw_row_t headerRow_ = 0;
  lxw_row_t row_ = 0;
  std::size_t col_ = 0;
  lxw_error error_ = LXW_NO_ERROR;
};

struct LxwBook {
  void operator()(lxw_workbook* book) const {
    // Only a workbook not closed yet: close frees it too.
    if (book != nullptr) workbook_close(book);
  }
};

// Calls take for each record of type T of the chain, in order.
template <typename T>
bool ForEachRecord(const RowSpool& spool, std::size_t chain,
                   const std::function<void(const T&)>& take) {
  // Pieces need not end where a record does, so the bytes left over wait here for the next piece.
  // With records of 40 bytes, a piece of 100 yields two and leaves 20.
  std::string pending;
  return spool.Read(chain, [&](std::string_view piece) {
    pending.append(piece);
    std::size_t at = 0;
    for (; pending.size() - at >= sizeof(T); at += sizeof(T)) {
      // Copied out because the bytes in the buffer need not be aligned for T.
      T value;
      std::memcpy(&value, pending.data() + at, sizeof value);
      take(value);
    }
    pending.erase(0, at);
    return true;
  });
}

template <typename T>
void AppendRecords(std::string& bytes, const std::vector<T>& values) {
  bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

std::string ToLowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The first n UTF-8 characters of text.
std::string FirstCharacters(const std::string& text, std::size_t n) {
  std::size_t count = 0, at = 0;
  // Stops at the first byte of character n + 1, so a character of several bytes is not cut in two;
  // a shorter text comes back whole.
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && count++ == n) break;
  }
  return text.substr(0, at);
}

}  // namespace

bool WorkbookSupported() { return true; }

// Forbidden signs become '_', apostrophes at the ends go, and the result is then cut to the 31
// characters spreadsheets allow. taken holds the names given so far in lower case, since sheet
// names are compared without regard to case, and gains the new one.
std::string MakeSheetName(const std::string& wanted, std::vector<std::string>& taken) {
  std::string name;
  for (char c : wanted) {
    // strchr also finds the terminating zero, so a NUL is excluded here and replaced by the
    // control-character test instead.
    const bool bad = std::strchr("[]:*?/\\", c) != nullptr && c != '\0';
    name.push_back(bad || (static_cast<unsigned char>(c) < 0x20) ? '_' : c);
  }
  while (!name.empty() && name.front() == '\'') name.erase(0, 1);
  while (!name.empty() && name.back() == '\'') name.pop_back();
  if (name.empty()) name = "Device";
  // "History" is kept by spreadsheets for themselves.
  if (ToLowerAscii(name) == "history") name += "_";
  std::string made = FirstCharacters(name, 31);
  // The suffix counts towards the limit: a 31-character name already taken becomes its first 27
  // characters and " (2)", and from " (10)" on only 26 are left. Each round starts again from
  // name, so suffixes do not pile up.
  for (int n = 2; std::any_of(taken.begin(), taken.end(),
                              [&](const std::string& t) { return t == ToLowerAscii(made); });
       ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    made = FirstCharacters(name, 31 - suffix.size()) + suffix;
  }
  taken.push_back(ToLowerAscii(made));
  return made;
}

struct WorkbookWriter::Device {
  std::size_t index = 0;
  std::optional<DeviceSummary> summary;
  std::int64_t records = 0;
  std::int64_t days = 0;  // days with fixes
  std::uint64_t trackLines = 0;
  // A device has a block of kKinds chains: for index 2 and kStopRows this gives 2 * 9 + 1 = 19.
  std::size_t Chain(int kind) const { return index * kKinds + static_cast<std::size_t>(kind); }
};

struct WorkbookWriter::State {
  WorkbookSettings settings;
  RowSpool spool;
  std::map<std::string, std::unique_ptr<Device>, std::less<>> devices;  // in byte order
  std::vector<std::string> sheetNames;
  // Its tempPath stays empty until PrepareRun has written the book; AppendPendingFiles and
  // FinishRun go by that.
  PreparedFile file;
  bool outsideFolder = false;  // not in the export folder
  std::string failure;

  Device& DeviceOf(const std::string& devIdno) {
    auto found = devices.find(devIdno);
    if (found == devices.end()) {
      auto made = std::make_unique<Device>();
      made->index = devices.size();
      found = devices.emplace(devIdno, std::move(made)).first;
    }
    return *found->second;
  }
  bool SpoolFailed() {
    failure = settings.path + ": a temporary file: " + spool.Error();
    return false;
  }
  bool Write(lxw_workbook* book, std::string* why);
  void WriteSummary(lxw_workbook* book, const Formats& formats, lxw_error& error);
  bool WriteRows(lxw_workbook* book, const Formats& formats, lxw_error& error);
  template <typename T, typename Row>
  bool Table(lxw_workbook* book, const Formats& formats, const char* name,
             const std::string& header, int kind, lxw_error& error,
             const std::function<void(const Device&)>& begin, Row&& row);
  std::vector<SpanFuel> FuelOf(const Device& device, int kind, bool* ok);
  bool WriteTracks(lxw_workbook* book, const Formats& formats, lxw_error& error);
};

namespace {

// Devices and the total share one order of cells, which must stay that of the headers in
// WriteSummary. Only the first cell differs: bold for the total.
void SummaryRow(SheetWriter& out, std::string_view device, std::int64_t records, std::int64_t days,
                const MotionSummary& s, bool total) {
  out.NextRow();
  if (total) {
    out.Label(device);
  } else {
    out.Text(device);
  }
  out.Integer(records);
  out.Integer(days);
  out.Integer(s.trips);
  out.Integer(s.stops);
  out.Number(s.distanceGpsKm, 3);
  out.OptionalNumber(s.distanceOdometerKm, 3);
  out.Duration(s.drivingSeconds);
  out.Duration(s.stoppedSeconds);
  out.Number(s.maxSpeedKmh, 1);
  out.Integer(s.overspeedEpisodes);
}

// The cells must keep the order of kTripsHeader, which names the sheet's columns. WriteRows adds
// the place and fuel cells after them, so a new cell here needs its column in that header.
void TripRow(SheetWriter& out, std::string_view device, std::int64_t number, const Trip& trip) {
  out.NextRow();
  out.Text(device);
  out.Integer(number);
  out.Time(trip.start.time);
  out.Time(trip.end.time);
  out.Duration(trip.DurationSeconds());
  // Positions are stored in millionths of a degree: 52345678 becomes 52.345678.
  out.Number(trip.start.lat / 1e6, 6);
  out.Number(trip.start.lng / 1e6, 6);
  out.Number(trip.end.lat / 1e6, 6);
  out.Number(trip.end.lng / 1e6, 6);
  out.Number(trip.distanceGpsKm, 3);
  out.OptionalNumber(trip.distanceOdometerKm, 3);
  out.Number(trip.maxSpeedKmh, 1);
  out.Number(trip.AvgSpeedKmh(), 1);
  out.Integer(trip.fixes);
  out.Integer(trip.gaps);
  if (trip.clipped == Clipped::kNone) {
    out.Blank();
  } else {
    out.Text(ClippedText(trip.clipped));
  }
}

void StopRow(SheetWriter& out, std::string_view device, std::int64_t number, const Stop& stop) {
  out.NextRow();
  out.Text(device);
  out.Integer(number);
  out.Time(stop.start.time);
  out.Time(stop.end.time);
  out.Duration(stop.DurationSeconds());
  out.Number(stop.lat / 1e6, 6);
  out.Number(stop.lng / 1e6, 6);
  out.Integer(stop.fixes);
  if (stop.clipped == Clipped::kNone) {
    out.Blank();
  } else {
    out.Text(ClippedText(stop.clipped));
  }
}

void DayRowCells(SheetWriter& out, std::string_view device, const DayRow& day) {
  out.NextRow();
  out.Text(device);
  out.Date(day.year, day.month, day.day);
  // A day may lack these times; the cells then stay empty and the columns after them still line
  // up.
  out.OptionalTime(day.firstFix);
  out.OptionalTime(day.lastFix);
  out.Integer(day.fixes);
  out.Integer(day.trips);
  out.Integer(day.stops);
  out.Number(day.distanceGpsKm, 3);
  out.OptionalNumber(day.distanceOdometerKm, 3);
  out.Duration(day.drivingSeconds);
  out.Duration(day.stoppedSeconds);
  out.Number(day.maxSpeedKmh, 1);
  out.Number(day.AvgMovingSpeedKmh(), 1);
}

void EpisodeRow(SheetWriter& out, std::string_view device, std::int64_t number,
                const SpeedEpisode& episode) {
  out.NextRow();
  out.Text(device);
  out.Integer(number);
  out.Time(episode.start.time);
  out.Time(episode.end.time);
  out.Duration(episode.DurationSeconds());
  out.Number(episode.maxSpeedKmh, 1);
  out.Number(episode.AvgSpeedKmh(), 1);
  out.Number(episode.distanceGpsKm, 3);
  out.Number(episode.start.lat / 1e6, 6);
  out.Number(episode.start.lng / 1e6, 6);
}

// The cells --places and --fuel add to a row, as the CSV files add them.
void PlaceCell(SheetWriter& out, const std::string& names) {
  if (names.empty()) {
    out.Blank();
  } else {
    out.Text(names);
  }
}

// Adds two cells, or six for a day. When the fuel used is unknown the four counts and amounts are
// left blank, because a 0 would read as a day that was measured and had no refuels.
void FuelCells(SheetWriter& out, const SpanFuel& fuel, bool daily) {
  out.OptionalNumber(fuel.used, 2);
  out.OptionalNumber(fuel.per100Km, 2);
  if (!daily) return;
  if (!fuel.used) {
    for (int i = 0; i < 4; ++i) out.Blank();
    return;
  }
  out.Integer(fuel.refuels);
  out.Number(fuel.refuelled, 2);
  out.Integer(fuel.drains);
  out.Number(fuel.drained, 2);
}

void VisitRow(SheetWriter& out, std::string_view device, const std::string& place,
              std::int64_t number, const Visit& visit) {
  out.NextRow();
  out.Text(device);
  out.Text(place);
  out.Integer(number);
  // Visits hold their times in seconds; packing them again lets Time write them like the times on
  // the other sheets.
  out.Time(PackedTimeOfSeconds(visit.arrival));
  out.Time(PackedTimeOfSeconds(visit.departure));
  out.Duration(visit.DwellSeconds());
  out.Duration(visit.stoppedSeconds);
  out.Integer(visit.fixes);
  out.Integer(visit.gaps);
  if (visit.clipped == Clipped::kNone) {
    out.Blank();
  } else {
    out.Text(ClippedText(visit.clipped));
  }
}

void FuelRow(SheetWriter& out, std::string_view device, const FuelEvent& event) {
  out.NextRow();
  out.Text(device);
  out.Integer(event.number);
  out.Text(FuelKindText(event.kind));
  out.Time(event.startTime);
  out.Time(event.endTime);
  out.Number(event.levelBefore, 2);
  out.Number(event.levelAfter, 2);
  out.Number(event.Amount(), 2);
  out.Number(event.lat / 1e6, 6);
  out.Number(event.lng / 1e6, 6);
}

}  // namespace

void WorkbookWriter::State::WriteSummary(lxw_workbook* book, const Formats& formats,
                                         lxw_error& error) {
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Summary");
  SheetWriter out(sheet, formats,
                  {"devIDNO", "records", "days", "trips", "stops", "distanceGpsKm",
                   "distanceOdometerKm", "driving", "stopped", "maxSpeedKmh", "overspeedEpisodes"});
  MotionSummary total;
  std::int64_t records = 0, days = 0;
  double odometer = 0;
  // Stays true while each device with trips has an odometer distance. A device without trips does
  // not spoil the sum, but one that drove without a reading would make the total too small, so the
  // total's cell is then left blank.
  bool odometerAll = true;
  for (const auto& entry : devices) {
    const std::string& devIdno = entry.first;
    const auto& device = entry.second;
    const MotionSummary s = device->summary ? device->summary->motion : MotionSummary{};
    SummaryRow(out, devIdno, device->records, device->days, s, false);
    records += device->records;
    days += device->days;
    total.trips += s.trips;
    total.stops += s.stops;
    // The sums of the values shown, so the row adds up on screen.
    total.distanceGpsKm += Rounded(s.distanceGpsKm, 3);
    if (s.distanceOdometerKm) {
      odometer += Rounded(*s.distanceOdometerKm, 3);
    } else if (s.trips > 0) {
      odometerAll = false;
    }
    total.drivingSeconds += s.drivingSeconds;
    total.stoppedSeconds += s.stoppedSeconds;
    total.maxSpeedKmh = std::max(total.maxSpeedKmh, s.maxSpeedKmh);
    total.overspeedEpisodes += s.overspeedEpisodes;
  }
  if (odometerAll) total.distanceOdometerKm = odometer;
  out.Finish();
  // The totals are the program's own sums, below the filtered table after a
  // blank row, so a viewer that recomputes no formula shows them too.
  out.NextRow();
  // SummaryRow steps down once more itself, which makes the gap: counted from 0, three devices
  // fill rows 1 to 3 and the total stands in row 5. The column widths are set by then and do not
  // follow it.
  SummaryRow(out, "Total", records, days, total, true);
  if (out.Error() != LXW_NO_ERROR) error = out.Error();
}

namespace {

// A table's sheet, its header the CSV file's: durations are time values,
// so their columns are named for what they show.
SheetWriter NewSheet(lxw_workbook* book, const Formats& formats, const char* name,
                     std::string_view header) {
  std::vector<std::string> headers;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string column(header.substr(0, comma));
    // "durationSeconds" becomes "duration"; the length test leaves a column called just "Seconds"
    // its name.
    if (column.size() > 7 && column.ends_with("Seconds")) column.resize(column.size() - 7);
    headers.push_back(std::move(column));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
  }
  return SheetWriter(workbook_add_worksheet(book, name), formats, std::move(headers));
}

}  // namespace

// One sheet of records of type T: each device's, in byte order, a row each.
// begin is told each device before its rows.
template <typename T, typename Row>
bool WorkbookWriter::State::Table(lxw_workbook* book, const Formats& formats, const char* name,
                                  const std::string& header, int kind, lxw_error& error,
                                  const std::function<void(const Device&)>& begin, Row&& row) {
  SheetWriter out = NewSheet(book, formats, name, header);
  bool ok = true;
  for (const auto& entry : devices) {
    const std::string& devIdno = entry.first;
    const Device& device = *entry.second;
    if (begin) begin(device);
    // Starts from 0 for each device, so that row can look up the fuel figures kept beside it; the
    // numbers shown on the sheets are n + 1.
    std::size_t n = 0;
    // After a failed read the remaining devices add no rows, but the sheet is still finished
    // below.
    ok = ok && ForEachRecord<T>(spool, device.Chain(kind),
                                [&](const T& value) { row(out, devIdno, n++, value); });
  }
  out.Finish();
  // Set only on failure, so a later sheet that went well does not clear an earlier error.
  if (out.Error() != LXW_NO_ERROR) error = out.Error();
  return ok;
}

// A row's fuel figures, kept beside its rows in a chain of their own.
std::vector<SpanFuel> WorkbookWriter::State::FuelOf(const Device& device, int kind, bool* ok) {
  // The figures come in the order they were spooled, which pairs entry n with row n of the trips
  // or days. Empty when fuel is off. *ok can only turn from true to false: the read comes first
  // and the old value is joined to it.
  std::vector<SpanFuel> all;
  if (settings.fuel) {
    *ok = ForEachRecord<SpanFuel>(spool, device.Chain(kind),
                                  [&](const SpanFuel& f) { all.push_back(f); }) &&
          *ok;
  }
  return all;
}

bool WorkbookWriter::State::WriteRows(lxw_workbook* book, const Formats& formats,
                                      lxw_error& error) {
  const PlaceSet* places = settings.places.get();
  const bool fuel = settings.fuel;
  const std::string placeColumn = places ? kStopPlacesColumns : "";
  bool ok = true;
  std::vector<SpanFuel> spans;  // the device's, for its trips or days
  // A row beyond the figures gets a default SpanFuel instead of a read past the end.
  const auto spanOf = [&](std::size_t n) { return n < spans.size() ? spans[n] : SpanFuel{}; };
  const auto named = [&](SheetWriter& out, std::int32_t lat, std::int32_t lng) {
    if (places) PlaceCell(out, places->NamesHolding(lat, lng));
  };
  if (settings.daily) {
    // Table has to stand before ok in the &&: begin may clear ok through FuelOf while Table runs,
    // and ok is read only afterwards. The other way round would miss that failure, and would leave
    // the sheet out after an earlier one.
    ok = Table<DayRow>(
             book, formats, "Daily", std::string(kDailyHeader) + (fuel ? kDailyFuelColumns : ""),
             kDayRows, error, [&](const Device& d) { spans = FuelOf(d, kDayFuelRows, &ok); },
             [&](SheetWriter& out, const std::string& dev, std::size_t n, const DayRow& day) {
               DayRowCells(out, dev, day);
               if (fuel) FuelCells(out, spanOf(n), true);
             }) &&
         ok;
  }
  if (settings.trips) {
    const std::string header = std::string(kTripsHeader) + (places ? kTripPlacesColumns : "") +
                               (fuel ? kTripsFuelColumns : "");
    ok = Table<Trip>(
             book, formats, "Trips", header, kTripRows, error,
             [&](const Device& d) { spans = FuelOf(d, kTripFuelRows, &ok); },
             [&](SheetWriter& out, const std::string& dev, std::size_t n, const Trip& t) {
               TripRow(out, dev, static_cast<std::int64_t>(n + 1), t);
               named(out, t.start.lat, t.start.lng);
               named(out, t.end.lat, t.end.lng);
               if (fuel) FuelCells(out, spanOf(n), false);
             }) &&
         ok;
    ok = Table<Stop>(book, formats, "Stops", kStopsHeader + placeColumn, kStopRows, error, {},
                     [&](SheetWriter& out, const std::string& dev, std::size_t n, const Stop& s) {
                       StopRow(out, dev, static_cast<std::int64_t>(n + 1), s);
                       named(out, s.lat, s.lng);
                     }) &&
         ok;
  }
  if (places) {
    ok = Table<Visit>(book, formats, "Visits", kVisitsHeader, kVisitRows, error, {},
                      [&](SheetWriter& out, const std::string& dev, std::size_t n, const Visit& v) {
                        VisitRow(out, dev, places->Name(v.place), static_cast<std::int64_t>(n + 1),
                                 v);
                      }) &&
         ok;
  }
  if (fuel) {
    ok = Table<FuelEvent>(
             book, formats, "Fuel", kFuelHeader + placeColumn, kFuelRows, error, {},
             [&](SheetWriter& out, const std::string& dev, std::size_t, const FuelEvent& e) {
               FuelRow(out, dev, e);
               named(out, e.lat, e.lng);
             }) &&
         ok;
  }
  if (settings.speeding) {
    ok = Table<SpeedEpisode>(
             book, formats, "Speeding", kOverspeedHeader, kEpisodeRows, error, {},
             [&](SheetWriter& out, const std::string& dev, std::size_t n, const SpeedEpisode& e) {
               EpisodeRow(out, dev, static_cast<std::int64_t>(n + 1), e);
             }) &&
         ok;
  }
  return ok;
}

namespace {

const char* const kTrackColumns[] = {"No",    "devIDNO", "datetime", "Lat",        "Lng",
                                     "Speed", "Mileage", "Fuel",     "ParkingTime"};

void TrackRow(SheetWriter& out, std::string_view device, std::uint64_t number, const GpsRecord& r,
              lxw_format* position) {
  out.NextRow();
  out.Integer(static_cast<std::int64_t>(number));
  out.Text(device);
  out.Time(r.time);
  // Written without rounding, and 11 is the width of "-179.123456", the longest form at six
  // decimals.
  out.Exact(r.lat / 1e6, position, 11);
  out.Exact(r.lng / 1e6, position, 11);
  // The record counts in tenths, thousandths and hundredths: 605 shows as 60.5, 12345 as 12.345
  // and 4250 as 42.50.
  out.Number(r.speed / 10.0, 1);
  out.Number(r.mileage / 1000.0, 3);
  out.Number(r.fuel / 100.0, 2);
  out.Integer(r.parkingTime);
}

}  // namespace

bool WorkbookWriter::State::WriteTracks(lxw_workbook* book, const Formats& formats,
                                        lxw_error& error) {
  // Full precision shows the stored value's six decimals; the compact form
  // a general number, as the CSV file does.
  lxw_format* position = nullptr;
  if (settings.precision == TrackPrecision::kFull) position = formats.decimals[6];
  // The device number above the header: a sheet's name may have had to
  // change it.
  const lxw_row_t perSheet = std::max<std::uint32_t>(settings.sheetRows, 3) - 2;
  const std::vector<std::string> headers(std::begin(kTrackColumns), std::end(kTrackColumns));
  bool ok = true;
  for (const auto& entry : devices) {
    const std::string& devIdno = entry.first;
    const auto& device = entry.second;
    // Lives outside begin, so the numbering runs on from one part of a device's track to the next.
    std::uint64_t number = 0;
    int part = 1;
    std::optional<SheetWriter> out;
    const auto begin = [&] {
      const std::string wanted = part == 1 ? devIdno : devIdno + " (" + std::to_string(part) + ")";
      lxw_worksheet* sheet =
          workbook_add_worksheet(book, MakeSheetName(wanted, sheetNames).c_str());
      // Row 0 has to be written before the SheetWriter puts the header in row 1: with
      // constant_memory the library has let go of a row once a later one is begun.
      worksheet_write_string(sheet, 0, 0, devIdno.c_str(), formats.bold);
      out.emplace(sheet, formats, headers, 1);
    };
    const auto end = [&] {
      out->Finish();
      if (out->Error() != LXW_NO_ERROR) error = out->Error();
    };
    // Called before any record is read, so a device without records still gets a sheet with its
    // number and header.
    begin();
    ok = ok && ForEachRecord<GpsRecord>(spool, device->Chain(kTrackRows), [&](const GpsRecord& r) {
           // Row() is the last row written and the header is in row 1, so Row() - 1 is the number
           // of records on the sheet. The test comes before the row is written, so a full sheet is
           // followed by a new one only when another record comes.
           if (out->Row() - 1 == perSheet) {
             end();
             ++part;
             begin();
           }
           TrackRow(*out, devIdno, ++number, r, position);
         });
    end();
  }
  return ok;
}

bool WorkbookWriter::State::Write(lxw_workbook* book, std::string* why) {
  Formats formats;
  formats.Make(book);
  lxw_error error = LXW_NO_ERROR;
  WriteSummary(book, formats, error);
  bool ok = WriteRows(book, formats, error);
  if (ok && settings.tracks) ok = WriteTracks(book, formats, error);
  // ok tells of reading the spool and error of the library, so each failure takes its reason from
  // its own source.
  if (!ok) {
    *why = spool.Error();
    return false;
  }
  if (error != LXW_NO_ERROR) {
    *why = lxw_strerror(error);
    return false;
  }
  return true;
}

WorkbookWriter::WorkbookWriter(WorkbookSettings settings) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
}

WorkbookWriter::~WorkbookWriter() = default;

bool WorkbookWriter::TakeResults(const std::string& devIdno, const DeviceResults& settled) {
  Device& device = state_->DeviceOf(devIdno);
  const MotionResults& m = settled.motion;
  // Adds up over calls. A day without fixes can still have its row on the Daily sheet but is not
  // counted here.
  for (const DayRow& day : m.days) device.days += day.fixes > 0;
  std::string bytes;
  // Nothing to store counts as success, so the chain of tests below goes on to the next kind.
  const auto put = [&](int kind, const auto& rows, bool wanted) {
    if (!wanted || rows.empty()) return true;
    bytes.clear();
    AppendRecords(bytes, rows);
    return state_->spool.Append(device.Chain(kind), bytes);
  };
  const WorkbookSettings& s = state_->settings;
  // Trips and stops share one setting, as in WriteRows, and fuel figures are kept only together
  // with the rows they stand beside. The first append that fails ends the chain; kinds appended
  // before it are not taken back.
  if (!put(kTripRows, m.trips, s.trips) || !put(kStopRows, m.stops, s.trips) ||
      !put(kDayRows, m.days, s.daily) || !put(kEpisodeRows, m.episodes, s.speeding) ||
      !put(kVisitRows, settled.visits, s.places != nullptr) ||
      !put(kFuelRows, settled.fuel, s.fuel) ||
      !put(kTripFuelRows, settled.tripFuel, s.fuel && s.trips) ||
      !put(kDayFuelRows, settled.dayFuel, s.fuel && s.daily)) {
    failure_ = s.path + ": a temporary file: " + state_->spool.Error();
    return false;
  }
  return true;
}

bool WorkbookWriter::EndDevice(const std::string& devIdno, const DeviceSummary& summary,
                               std::int64_t records) {
  Device& device = state_->DeviceOf(devIdno);
  device.summary = summary;
  device.records = records;
  return true;
}

void WorkbookWriter::ForgetDevice(const std::string& devIdno) {
  const auto found = state_->devices.find(devIdno);
  if (found == state_->devices.end()) return;
  // The chains go first, because their numbers come from the entry that is erased below.
  for (int kind = 0; kind < kKinds; ++kind) state_->spool.Drop(found->second->Chain(kind));
  state_->devices.erase(found);
}

bool WorkbookWriter::PrepareRun(std::string* failure) {
  State& state = *state_;
  std::string path = state.settings.path;
  std::string reason;
  // Both folders are made absolute so that they can be compared below; if that fails here, the
  // path is used as it was given.
  if (!xplat::MakeAbsolutePath(state.settings.path, &path)) path = state.settings.path;
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);
  std::string exportFolder = state.settings.exportFolder;
  if (!xplat::MakeAbsolutePath(exportFolder, &exportFolder)) exportFolder.clear();
  state.outsideFolder = xplat::FileNameKey(folder) != xplat::FileNameKey(exportFolder);
  // The folder the book goes to needs a mark. The run's own serves when it is held and the book
  // lies in the export folder; otherwise one is taken here and kept in the settings, so that it
  // lives as long as the state.
  if (state.outsideFolder || !state.settings.mark || !state.settings.mark->IsHeld()) {
    state.settings.mark = std::make_shared<xplat::RunMark>();
    if (!state.settings.mark->Take(folder, &reason)) {
      *failure = path + ": " + reason;
      return false;
    }
  }
  // The library writes by name: into a folder no one else may enter, and
  // from there into the run's temporary file.
  xplat::PrivateTempFolder scratch;
  if (!scratch.Create(&reason)) {
    *failure = path + ": cannot make a temporary folder: " + reason;
    return false;
  }
  const std::string bookPath = scratch.Path() + "/book.xlsx";
  lxw_workbook_options options{};
  // Track sheets stream row by row so memory stays bounded however long
  // the range; the report sheets alone (a fraction of the fixes' rows) are
  // written a fifth faster with the library's cells in memory.
  options.constant_memory = state.settings.tracks ? LXW_TRUE : LXW_FALSE;
  options.tmpdir = const_cast<char*>(scratch.Path().c_str());
  // Without the 64-bit extension an entry of a ZIP file stops at 4 GB, so it is switched on for
  // the track sheets.
  options.use_zip64 = state.settings.tracks ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* book = workbook_new_opt(bookPath.c_str(), &options);
  if (book == nullptr) {
    *failure = path + ": cannot make the workbook";
    return false;
  }
  std::string why;
  const bool written = state.Write(book, &why);
  // Closing is what assembles the file and frees the book, so it is done even when Write failed.
  // The reason from Write then goes before the one from closing.
  const lxw_error closed = workbook_close(book);
  if (!written || closed != LXW_NO_ERROR) {
    *failure = path + ": " + (written ? std::string(lxw_strerror(closed)) : why);
    return false;
  }
  // Moves the finished book into the replacement file in pieces of 1 MiB. It can run only after
  // the close, since the file is not complete before; a short write counts as a failure.
  const auto copy = [&](xplat::File& handle, const std::string& /*tempPath*/, std::string* err) {
    xplat::File from = xplat::File::OpenForReading(bookPath, err);
    if (!from.IsOpen()) return false;
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
      const long long n = from.Read(buffer.data(), buffer.size(), err);
      if (n < 0) return false;
      if (n == 0) return true;
      const auto size = static_cast<std::size_t>(n);
      if (handle.Write(buffer.data(), size, err) != size) return false;
    }
  };
  if (!WriteReplacementFile(path, *state.settings.mark, copy, &state.file.tempPath, &reason)) {
    *failure = reason.empty() ? path : path + ": " + reason;
    return false;
  }
  state.file.path = path;
  if (state.outsideFolder) {
    // Not flushed with the export folder's files: on disk before its rename.
    xplat::File written = xplat::ReopenReplacementFile(state.file.tempPath, &reason);
    if (!written.IsOpen() || !written.FlushToDisk(&reason) || !written.Close(&reason)) {
      *failure = path + ": " + reason;
      return false;
    }
  }
  return true;
}

void WorkbookWriter::AppendPendingFiles(std::vector<PendingFile>& files) const {
  // Only the export folder's files are noted for its switch.
  if (state_->outsideFolder || state_->file.tempPath.empty()) return;
  files.push_back({state_->file.tempPath, state_->file.path});
}

bool WorkbookWriter::FinishRun(std::string* failure) {
  // Nothing was prepared, so there is nothing to put in place, and that is no failure.
  if (state_->file.tempPath.empty()) return true;
  std::string reason;
  // This also serves a book outside the export folder, which AppendPendingFiles leaves out.
  if (state_->file.Commit(&reason)) return true;
  *failure = reason.empty() ? state_->file.path : state_->file.path + ": " + reason;
  return false;
}

namespace {

// Keeps each device's records for its track sheets; writes no file itself.
class TrackSheetOutput : public TrackOutput {
 public:
  TrackSheetOutput(std::shared_ptr<WorkbookWriter::State> state, std::string devIdno)
      : state_(std::move(state)), devIdno_(std::move(devIdno)) {}
  // A span of one over the point's own record, so both ways in end in the same append.
  bool Write(const ExportPoint& point) override { return WriteRecords({&point.record, 1}); }
  bool WriteRecords(std::span<const GpsRecord> records) override;
  // This output holds no open file of its own, so there is no descriptor to give up; the day ends
  // well unless the spool has failed.
  bool EndDay(bool /*releaseDescriptor*/) override { return !state_->spool.Failed(); }
  bool Finish() override { return true; }
  std::string Failure() const override {
    return state_->settings.path + ": a temporary file: " + state_->spool.Error();
  }

 private:
  // Shared with the WorkbookWriter, so the spool stays alive whichever of the two is destroyed
  // first.
  std::shared_ptr<WorkbookWriter::State> state_;
  std::string devIdno_;
};

class TrackSheetFormat : public TrackOutputFormat {
 public:
  explicit TrackSheetFormat(std::shared_ptr<WorkbookWriter::State> state)
      : state_(std::move(state)) {}
  // Records without texts are enough: the device cell is written from the key in State::devices
  // and the time from the record.
  ReaderNeeds Needs() const override { return {true, false}; }
  std::string FilePath(const std::string& /*exportFolder*/,
                       const std::string& /*devIdno*/) const override {
    return {};
  }
  std::unique_ptr<TrackOutput> Create(const std::string& /*exportFolder*/,
                                      const std::string& devIdno, std::string* /*error*/) override {
    return std::make_unique<TrackSheetOutput>(state_, devIdno);
  }

 private:
  std::shared_ptr<WorkbookWriter::State> state_;
};

}  // namespace

// The order of the calls becomes the order of the rows, because WriteTracks numbers the records as
// the chain gives them back.
bool TrackSheetOutput::WriteRecords(std::span<const GpsRecord> records) {
  WorkbookWriter::Device& device = state_->DeviceOf(devIdno_);
  device.trackLines += records.size();
  return state_->spool.Append(
      device.Chain(kTrackRows),
      std::string_view(reinterpret_cast<const char*>(records.data()), records.size_bytes()));
}

std::shared_ptr<TrackOutputFormat> WorkbookWriter::TrackSheets() {
  // Null when the tracks are switched off, so the caller must test for it.
  if (!state_->settings.tracks) return nullptr;
  return std::make_shared<TrackSheetFormat>(state_);
}
