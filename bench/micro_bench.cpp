// Micro-benchmarks of the export's per-row work: decoding a blob, formatting
// a number, writing a track line, and a whole day's rows through both. The
// blobs come from the store generator, so they have the shape and the value
// ranges of the rows an export reads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "formats/maptrack.h"
#include "formats/numformat.h"
#include "formats/trackfile.h"
#include "tools/storegen.h"
#include "track/gpsrecord.h"
#include "xlib/platform.h"
#include "xlib/xbytebuffer.h"
#include "zones/timezone.h"

namespace {

constexpr int kFixInterval = 30;

StoreOptions OneDeviceOneDay() {
  StoreOptions options;
  options.folder = "unused";  // generating fixes writes nothing, but the options must be valid
  options.days = 1;
  options.devices = 1;
  options.intervalSeconds = kFixInterval;
  return options;
}

// The blobs one device writes over one day, in time order.
const std::vector<std::string>& DayBlobs() {
  static const std::vector<std::string> blobs = [] {
    std::vector<std::string> out;
    for (const GpsFix& fix : GenerateDeviceDay(OneDeviceOneDay(), 0, 0)) {
      out.push_back(EncodeGpsFix(fix));
    }
    return out;
  }();
  return blobs;
}

// The row buffer as the export keeps it (flat, little-endian), reused for
// every row: each blob is copied in, then decoded.
class RowBuffer {
 public:
  RowBuffer() { buffer_.SetLittleEndian(true); }
  GpsRecord Decode(const std::string& blob) {
    buffer_.Clear();
    buffer_.Write(blob.data(), static_cast<std::int32_t>(blob.size()));
    return DecodeGpsRecord(buffer_);
  }

 private:
  xByteBuffer buffer_{1024, false};
};

void BM_DecodeGpsRecord(benchmark::State& state) {
  const std::vector<std::string>& blobs = DayBlobs();
  if (blobs.empty()) {
    state.SkipWithError("the store generator produced no fixes");
    return;
  }
  RowBuffer buffer;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& blob = blobs[i];
    if (++i == blobs.size()) i = 0;
    // The copy into the buffer is part of each row's cost in the export.
    GpsRecord record = buffer.Decode(blob);
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeGpsRecord);

// The export run's decoder, straight from the row's bytes with no buffer.
void BM_DecodeGpsBlob(benchmark::State& state) {
  const std::vector<std::string>& blobs = DayBlobs();
  if (blobs.empty()) {
    state.SkipWithError("the store generator produced no fixes");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& blob = blobs[i];
    if (++i == blobs.size()) i = 0;
    GpsRecord record = DecodeGpsBlob(blob.data(), static_cast<std::int32_t>(blob.size()));
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeGpsBlob);

std::vector<GpsRecord> DayRecords() {
  std::vector<GpsRecord> records;
  RowBuffer buffer;
  for (const std::string& blob : DayBlobs()) records.push_back(buffer.Decode(blob));
  return records;
}

// The five quotients a track line formats, taken from a day of real-shaped
// records so the digit counts are the usual ones.
std::vector<double> DayQuotients() {
  std::vector<double> values;
  for (const GpsRecord& r : DayRecords()) {
    values.push_back(r.lat / 1000000.0);
    values.push_back(r.lng / 1000000.0);
    values.push_back(r.speed / 10.0);
    values.push_back(r.mileage / 1000.0);
    values.push_back(r.fuel / 100.0);
  }
  return values;
}

// Formats the values in turn, round and round, through format(value, out),
// which gives the length of the text.
template <typename Value, typename Format>
void FormatInTurn(benchmark::State& state, const std::vector<Value>& values, Format format) {
  if (values.empty()) {
    state.SkipWithError("no values to format");
    return;
  }
  char out[kGeneralNumberMax];
  std::size_t i = 0;
  for (auto _ : state) {
    const std::size_t n = format(values[i], out);
    if (++i == values.size()) i = 0;
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same five numbers as the track writer formats them: raw integers over
// a power of ten, through the integer path.
void BM_FormatScaled(benchmark::State& state) {
  struct Scaled {
    std::int64_t value;
    int decimals;
  };
  std::vector<Scaled> values;
  for (const GpsRecord& r : DayRecords()) {
    values.push_back({r.lat, 6});
    values.push_back({r.lng, 6});
    values.push_back({r.speed, 1});
    values.push_back({r.mileage, 3});
    values.push_back({r.fuel, 2});
  }
  FormatInTurn(state, values,
               [](const Scaled& v, char* out) { return FormatScaled(v.value, v.decimals, out); });
}
BENCHMARK(BM_FormatScaled);

void BM_FormatGeneral(benchmark::State& state) {
  FormatInTurn(state, DayQuotients(), [](double v, char* out) { return FormatGeneral(v, out); });
}
BENCHMARK(BM_FormatGeneral);

// Exponent form: the slower path with the exponent fix-up.
void BM_FormatGeneralExponent(benchmark::State& state) {
  FormatInTurn(state, std::vector<double>{1.23456789e7, 4.2e-5, 9.99e9, 1.0e-6},
               [](double v, char* out) { return FormatGeneral(v, out); });
}
BENCHMARK(BM_FormatGeneralExponent);

void BM_AppendTrackLine(benchmark::State& state) {
  const std::vector<GpsRecord> records = DayRecords();
  if (records.empty()) {
    state.SkipWithError("no records to write");
    return;
  }
  std::string line;
  line.reserve(256);
  std::size_t i = 0;
  std::int32_t recordNo = 1;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    line.clear();  // keeps the capacity, as the writer's pending buffer does
    AppendTrackLine(line, recordNo++, "A1", records[i]);
    if (++i == records.size()) i = 0;
    bytes += static_cast<std::int64_t>(line.size());
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_AppendTrackLine);

// One device's day (2880 rows at one fix every 30 s): copy into the row
// buffer, decode, append the line. What the export does per day apart from
// reading the database and writing the file.
void BM_DayDecodeAndWrite(benchmark::State& state) {
  const std::vector<std::string>& blobs = DayBlobs();
  if (blobs.empty()) {
    state.SkipWithError("the store generator produced no fixes");
    return;
  }
  RowBuffer buffer;
  std::string out;
  out.reserve(blobs.size() * 96);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    std::int32_t recordNo = 1;
    for (const std::string& blob : blobs) {
      AppendTrackLine(out, recordNo++, "A1", buffer.Decode(blob));
    }
    bytes += static_cast<std::int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["rows"] = static_cast<double>(blobs.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(blobs.size()));
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_DayDecodeAndWrite)->Unit(benchmark::kMicrosecond);

// The stored local time text to UTC, in a zone with daylight-saving time.
void BM_LocalTextToUtc(benchmark::State& state) {
  TimeZone zone;
  std::string error;
  if (!zone.Open("Europe/Berlin", error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // A day of texts, one every 30 s.
  std::vector<std::string> texts;
  for (int s = 0; s < 86400; s += kFixInterval) {
    char text[32];
    std::snprintf(text, sizeof text, "2020-10-25 %02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
    texts.emplace_back(text);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zone.LocalTextToUtc(texts[i]));
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalTextToUtc);

// Peak resident memory since the last reset, in MiB (Linux).
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double PeakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One device's track of range(1) points through a map-format writer into
// /dev/null, a new segment every 1000 points. peakMiB shows that memory stays
// flat from 10 thousand to a million points: GeoJSON and KML keep the open
// device's points in a spool file, not in memory.
void BM_MapTrackDevice(benchmark::State& state) {
  const auto format = static_cast<MapFormat>(state.range(0));
  const std::int64_t points = state.range(1);
  const std::vector<GpsRecord> records = DayRecords();
  if (records.empty()) {
    state.SkipWithError("no records to write");
    return;
  }
  std::string reason;
  xplat::File sink = xplat::File::CreateForWriting("/dev/null", &reason);
  if (!sink.IsOpen()) {
    state.SkipWithError(("cannot open /dev/null: " + reason).c_str());
    return;
  }
  // The spool where a run keeps it, not beside the sink in /dev.
  MapWriterOptions options;
  options.spoolFolder = xplat::TempFolder();
  double peak = 0;
  for (auto _ : state) {
    ResetPeakMemory();
    auto writer = CMapTrackWriter::Create(format, options);
    bool ok = writer->AttachFile(sink, "/dev/null") && writer->BeginDevice("A1");
    for (std::int64_t i = 0; i < points && ok; ++i) {
      TrackPoint p;
      p.record = records[static_cast<std::size_t>(i) % records.size()];
      p.utcSeconds = 1577836800 + i * kFixInterval;
      p.hasTime = true;
      p.newSegment = i % 1000 == 0;
      ok = writer->AddPoint(p);
    }
    ok = ok && writer->Finish();
    if (!ok) {
      state.SkipWithError(writer->Error().c_str());
      break;
    }
    peak = std::max(peak, PeakMemoryMiB());
  }
  state.counters["peakMiB"] = peak;
  state.SetItemsProcessed(state.iterations() * points);
}
BENCHMARK(BM_MapTrackDevice)
    ->ArgNames({"format", "points"})
    ->ArgsProduct({{static_cast<int>(MapFormat::kGpx), static_cast<int>(MapFormat::kGeoJson),
                    static_cast<int>(MapFormat::kKml)},
                   {10000, 1000000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
