/*
 * Reads a CSV track file into a TrackData, from one buffer in ParseTrackCsv or block by block in
 * ReadTrackFile. Both pass their bytes to TrackCsvParser::Feed, which lets SplitCsvRecord cut off
 * one record at a time and then converts its fields. A wrong header, an empty file or a stop
 * request ends the parse, while a damaged record is counted and passed over. A record cut off by
 * the end of a block is not consumed, so the caller must offer its bytes again with more behind
 * them, and must say when no more will come.
 */
#include "formats/trackcsv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "formats/trackfile.h"
#include "xlib/platform.h"
#include "xlib/xcalendar.h"

namespace {

// Derived from the header's commas, so the field count AddRecord insists on follows the header
// text.
constexpr std::size_t kTrackColumns = std::ranges::count(std::string_view(kTrackHeader), ',') + 1;
constexpr std::size_t kBlockBytes = 1 << 20;
constexpr std::int64_t kStopCheckEvery = 4096;

// Sets (*fields)[*count] to text, reusing the strings' storage.
void PutField(std::vector<std::string>* fields, std::size_t* count, std::string_view text) {
  // The vector may still hold fields of a longer record before. Only the first *count are current,
  // and SplitCsvRecord cuts off the rest when the record ends.
  if (*count < fields->size()) {
    (*fields)[*count].assign(text);
  } else {
    fields->emplace_back(text);
  }
  ++*count;
}

// Records are cut at the line feed, which leaves the carriage return of a CRLF line end on the
// last field.
std::string_view WithoutTrailingCr(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// Gives -1 unless both characters are digits. The caller must have checked that at + 1 lies inside
// the text.
int TwoDigits(std::string_view text, std::size_t at) {
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

// Consumes records as they become complete, from one buffer or block by
// block.
class TrackCsvParser {
 public:
  // The target is emptied here, so no fixes of an earlier file remain even if the header is then
  // refused.
  TrackCsvParser(TrackData* track, std::stop_token stop) : track_(track), stop_(std::move(stop)) {
    *track_ = TrackData();
  }

  // Parses the complete records at the front of data; *used is what they
  // took. False on a fatal error (see Error()).
  bool Feed(std::string_view data, bool atEnd, std::size_t* used) {
    *used = 0;
    if (!bomChecked_) {
      if (data.size() < kUtf8ByteOrderMark.size() && !atEnd &&
          kUtf8ByteOrderMark.substr(0, data.size()) == data) {
        return true;  // too little to tell yet
      }
      bomChecked_ = true;
      if (data.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark) {
        *used = kUtf8ByteOrderMark.size();
        excel_ = true;
      }
    }
    while (*used < data.size()) {
      std::size_t consumed = 0;
      int lineEnds = 0;
      const CsvRecordResult result =
          SplitCsvRecord(data.substr(*used), atEnd, &fields_, &consumed, &lineEnds);
      // *used still points at the start of this record, so the caller keeps it whole for the next
      // call.
      if (result == CsvRecordResult::kIncomplete) break;
      *used += consumed;
      // Taken before the line ends are added, so damage in a record that spans several lines is
      // reported at its first line.
      const std::int64_t line = line_;
      line_ += lineEnds;
      if (!headerSeen_) {
        if (result != CsvRecordResult::kComplete || !IsHeader()) {
          error_ =
              std::string("not a track file: the first line is not the header ") + kTrackHeader;
          return false;
        }
        headerSeen_ = true;
        continue;
      }
      if (result == CsvRecordResult::kMalformed) {
        Damaged(line, "broken quoting");
      } else if (!(fields_.size() == 1 && fields_[0].empty())) {  // a blank line says nothing
        AddRecord(line);
      }
      // Damaged and blank lines count too, so a file full of them can still be stopped.
      if (++records_ % kStopCheckEvery == 0 && stop_.stop_requested()) {
        error_ = "stopped";
        return false;
      }
    }
    if (atEnd && !headerSeen_) {
      error_ = "not a track file: it is empty";
      return false;
    }
    return true;
  }

  const std::string& Error() const { return error_; }

 private:
  bool IsHeader() const { return IsCsvHeader(fields_, kTrackHeader); }

  void Damaged(std::int64_t line, const std::string& why) {
    // Only the first damage keeps its text; later ones just raise the count.
    if (track_->damagedRecords++ == 0) {
      track_->firstDamage = "line " + std::to_string(line) + ": " + why;
    }
  }

  void AddRecord(std::int64_t line) {
    if (fields_.size() != kTrackColumns) {
      Damaged(line, std::to_string(kTrackColumns) + " fields expected, " +
                        std::to_string(fields_.size()) + " found");
      return;
    }
    TrackFix fix;
    const char* bad = nullptr;
    // The chain ends at the first column that fails, and that one is named. A fix is stored only
    // when all its numeric columns and its time were read.
    if (!ParseCsvInteger(fields_[0], &fix.recordNo)) {
      bad = "No";
    } else if (!ParseTrackDateTime(fields_[2], &fix.time)) {
      bad = "datetime";
    } else if (!ParseCsvNumber(fields_[3], &fix.lat)) {
      bad = "Lat";
    } else if (!ParseCsvNumber(fields_[4], &fix.lng)) {
      bad = "Lng";
    } else if (!ParseCsvNumber(fields_[5], &fix.speedKmh)) {
      bad = "Speed";
    } else if (!ParseCsvNumber(fields_[6], &fix.mileageKm)) {
      bad = "Mileage";
    } else if (!ParseCsvNumber(fields_[7], &fix.fuel)) {
      bad = "Fuel";
    } else if (!ParseCsvInteger(fields_[8], &fix.parkingSeconds)) {
      bad = "ParkingTime";
    }
    if (bad != nullptr) {
      Damaged(line, std::string("column ") + bad + " cannot be read");
      return;
    }
    // The device comes from the first record that could be read. In the excel form its cell is
    // freed of its guard first.
    if (track_->fixes.empty()) track_->device = excel_ ? ExcelUnguarded(fields_[1]) : fields_[1];
    track_->fixes.push_back(fix);
  }

  TrackData* track_;
  std::stop_token stop_;
  std::vector<std::string> fields_;
  std::int64_t line_ = 1;  // line number of the next record's first line
  std::int64_t records_ = 0;
  bool bomChecked_ = false;
  bool excel_ = false;  // the byte-order mark says the device cells are guarded
  bool headerSeen_ = false;
  std::string error_;
};

// Reads the quoted field whose opening quote is at *pos: anything up to the
// closing quote, "" standing for ". kComplete: *quoted holds it and *pos is
// just past the closing quote. kIncomplete: the data may end inside it.
// kMalformed: the data ends without a closing quote (*pos at the end).
CsvRecordResult ReadQuotedField(std::string_view data, bool atEnd, std::size_t* pos,
                                std::string* quoted, int* lineEnds) {
  quoted->clear();
  ++*pos;
  for (;;) {
    const std::size_t quote = data.find('"', *pos);
    if (quote == std::string_view::npos) {
      if (!atEnd) return CsvRecordResult::kIncomplete;
      *pos = data.size();
      return CsvRecordResult::kMalformed;
    }
    const std::string_view part = data.substr(*pos, quote - *pos);
    // Line feeds inside quotes belong to the field but still count, or later line numbers would
    // fall behind.
    for (char c : part) *lineEnds += c == '\n' ? 1 : 0;
    quoted->append(part);
    *pos = quote + 1;
    // A quote at the very end of a block may be the first half of a doubled one, which only the
    // next byte can tell.
    if (*pos == data.size() && !atEnd) return CsvRecordResult::kIncomplete;
    if (*pos < data.size() && data[*pos] == '"') {
      quoted->push_back('"');
      ++*pos;
      continue;
    }
    return CsvRecordResult::kComplete;
  }
}

}  // namespace

CsvRecordResult SplitCsvRecord(std::string_view data, bool atEnd, std::vector<std::string>* fields,
                               std::size_t* consumed, int* lineEnds) {
  std::size_t count = 0;
  std::size_t pos = 0;
  *consumed = 0;
  *lineEnds = 0;
  std::string quoted;

  // Skips the rest of a broken record, up to and including its line end.
  auto skipLine = [&]() {
    // Reading resumes after the next line feed, so text after a closing quote costs one record and
    // not the file.
    const std::size_t newline = data.find('\n', pos);
    if (newline == std::string_view::npos) {
      if (!atEnd) return CsvRecordResult::kIncomplete;
      *consumed = data.size();
    } else {
      *consumed = newline + 1;
      ++*lineEnds;
    }
    fields->resize(count);
    return CsvRecordResult::kMalformed;
  };
  auto finish = [&](std::size_t end) {
    fields->resize(count);
    *consumed = end;
    return CsvRecordResult::kComplete;
  };

  // Each pass reads one field, and a comma always leads to another pass. So "a," at the end of the
  // data gives two fields, the second empty.
  for (;;) {
    if (pos < data.size() && data[pos] == '"') {
      const CsvRecordResult read = ReadQuotedField(data, atEnd, &pos, &quoted, lineEnds);
      if (read == CsvRecordResult::kIncomplete) return read;
      if (read == CsvRecordResult::kMalformed) return skipLine();
      PutField(fields, &count, quoted);
      // Possible only with atEnd set, as ReadQuotedField otherwise asks for more data when the
      // quote is the last byte.
      if (pos == data.size()) return finish(pos);
      if (data[pos] == ',') {
        ++pos;
        continue;
      }
      if (data[pos] == '\n') {
        ++*lineEnds;
        return finish(pos + 1);
      }
      if (data[pos] == '\r') {
        // The line feed of a CRLF may be in the next block; at the end of the data a lone carriage
        // return closes the record.
        if (pos + 1 == data.size()) return atEnd ? finish(pos + 1) : CsvRecordResult::kIncomplete;
        if (data[pos + 1] == '\n') {
          ++*lineEnds;
          return finish(pos + 2);
        }
      }
      return skipLine();  // text after a closing quote
    }

    // A quote counts only as a field's first character; further on it is ordinary text.
    const std::size_t stop = data.find_first_of(",\n", pos);
    if (stop == std::string_view::npos) {
      if (!atEnd) return CsvRecordResult::kIncomplete;
      PutField(fields, &count, WithoutTrailingCr(data.substr(pos)));
      return finish(data.size());
    }
    if (data[stop] == ',') {
      PutField(fields, &count, data.substr(pos, stop - pos));
      pos = stop + 1;
      continue;
    }
    PutField(fields, &count, WithoutTrailingCr(data.substr(pos, stop - pos)));
    ++*lineEnds;
    return finish(stop + 1);
  }
}

bool IsCsvHeader(const std::vector<std::string>& fields, std::string_view header) {
  std::size_t begin = 0;
  for (const std::string& field : fields) {
    // Also keeps substr from throwing, since begin goes one past the header's size after its last
    // name.
    if (begin > header.size()) return false;  // more fields than the header's
    const std::size_t comma = std::min(header.find(',', begin), header.size());
    if (header.substr(begin, comma - begin) != field) return false;
    begin = comma + 1;
  }
  // True only if the last name was matched too. For the header "a,b" of size 3, the fields a and b
  // move begin to 2 and then 4, while a alone leaves it at 2.
  return begin == header.size() + 1;
}

bool ParseCsvInteger(std::string_view text, std::int64_t* value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  // The whole text must be used up: "12x" stops at the x and is refused, as is a number too large
  // for 64 bits.
  return !text.empty() && ec == std::errc() && ptr == end;
}

bool ParseCsvNumber(std::string_view text, double* value) {
  // from_chars takes no leading '+', which no writer of these files puts.
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *value, std::chars_format::general);
  // from_chars also reads "inf" and "nan", which the last test refuses.
  return !text.empty() && ec == std::errc() && ptr == end && std::isfinite(*value);
}

bool ParseTrackDate(std::string_view text, std::int64_t* days) {
  // The size is tested first, which makes the fixed positions below valid to index.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const int century = TwoDigits(text, 0), yy = TwoDigits(text, 2);
  const int month = TwoDigits(text, 5), day = TwoDigits(text, 8);
  if (century < 0 || yy < 0 || month < 0 || day < 0) return false;
  // Year 0000 is read too (ParseIsoDate refuses it), as this reader always
  // has: a track file is shown as it was written.
  const CivilDate date{century * 100 + yy, month, day};
  if (!IsValidDate(date)) return false;
  *days = DaysFromCivil(date);
  return true;
}

bool ParseTrackDateTime(std::string_view text, std::int64_t* seconds) {
  std::int64_t days = 0;
  if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':' ||
      !ParseTrackDate(text.substr(0, 10), &days)) {
    return false;
  }
  // Each part is range-checked before it is added up: day number 1 at 01:02:03 gives 86400 + 3600
  // + 120 + 3 = 90123. A second of 60 is refused.
  const int hour = TwoDigits(text, 11), minute = TwoDigits(text, 14), second = TwoDigits(text, 17);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return false;
  }
  *seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

bool ParseTrackCsv(std::string_view bytes, TrackData* track, std::string* error,
                   std::stop_token stop) {
  TrackCsvParser parser(track, std::move(stop));
  std::size_t used = 0;
  // The buffer is the whole file, so atEnd is true and what was used needs no look.
  if (!parser.Feed(bytes, true, &used)) {
    *error = parser.Error();
    return false;
  }
  return true;
}

bool ReadTrackFile(const std::string& path, TrackData* track, std::string* error,
                   std::stop_token stop) {
  xplat::File file = xplat::File::OpenForReading(path, nullptr);
  // No parser exists yet to empty the track, so this path does it itself.
  if (!file.IsOpen()) {
    *error = "cannot open " + path;
    *track = TrackData();
    return false;
  }
  TrackCsvParser parser(track, std::move(stop));
  // Bytes read but not yet consumed: at most the start of one unfinished record once Feed has
  // succeeded.
  std::string pending;
  std::vector<char> block(kBlockBytes);
  for (;;) {
    // A whole block, unless the file ends first: a short read is no end.
    std::size_t got = 0;
    long long n = 1;
    while (got < block.size() &&
           (n = file.Read(block.data() + got, block.size() - got, nullptr)) > 0) {
      got += static_cast<std::size_t>(n);
    }
    if (n < 0) {
      *error = "cannot read " + path;
      return false;
    }
    // A block left partly empty means Read returned 0. A file that fills its last block exactly
    // takes one more pass, which reads nothing and calls Feed with atEnd set.
    const bool atEnd = got < block.size();
    pending.append(block.data(), got);
    std::size_t used = 0;
    if (!parser.Feed(pending, atEnd, &used)) {
      *error = parser.Error();
      return false;
    }
    // What stays is the start of a cut-off record. The next block is appended to it, so a record
    // longer than a block simply lets pending grow.
    pending.erase(0, used);
    if (atEnd) return true;
  }
}
