// Drawing time of the track map: a year of one device's fixes (a
// generated store, exported by the engine as the dialog does, read back as
// the track window does), and its first month, drawn offscreen over the
// built-in world at the fit-to-track zoom. For each: a full drawing (the
// view laid out again and drawn), a pan step, a zoom step and a playback
// frame (the cursor on the next fix and the map moved with it), with PASS
// or MISS against 33 ms (30 frames a second) for the year's pan and
// playback frames.
//
//   tarnwick_map_bench [--days N] [--interval S] [--size WxH] [--repeat N]
//
// Defaults: 366 days of 2020, a fix every 30 s (1,054,080 fixes),
// 1280x800, 20 frames each.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "app/exportjob.h"
#include "app/trackview.h"
#include "app/worldmap.h"
#include "db/sqlitemanager.h"
#include "formats/trackcsv.h"
#include "tools/storegen.h"

namespace {

constexpr double kFrameBudgetMs = 33;

// This thread's processor time: on a shared machine the wall clock also
// counts other programs' turns.
double CpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Timing {
  double wallMs, cpuMs;
};

Timing Time(int repeat, const std::function<void(int)>& frame) {
  std::vector<double> wall, cpu;
  QElapsedTimer timer;
  for (int i = 0; i < repeat; ++i) {
    timer.restart();
    const double start = CpuMs();
    frame(i);
    cpu.push_back(CpuMs() - start);
    wall.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  return {Median(wall), Median(cpu)};
}

void Print(const char* what, const Timing& timing, bool judged) {
  std::printf("  %-34s %8.1f ms median (%.1f ms processor)%s\n", what, timing.wallMs, timing.cpuMs,
              judged ? (timing.wallMs <= kFrameBudgetMs ? "  PASS" : "  MISS") : "");
}

// One track's frames; judged: PASS or MISS against the budget.
void Measure(const char* label, std::vector<TrackFix> fixes, int width, int height, int repeat,
             bool judged) {
  CTrackView view;
  view.resize(width, height);
  const std::size_t count = fixes.size();
  const std::vector<TrackFix> copy = fixes;
  QElapsedTimer timer;
  timer.start();
  view.SetTrack(std::move(fixes));
  const double layoutMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
  view.render(&image);
  std::printf("%s: %zu fixes, %d x %d pixels, zoom %.2f, %zu route points drawn\n", label, count,
              width, height, view.Zoom(), view.RoutePointsDrawn());
  std::printf("  %-34s %8.1f ms\n", "set track and fit", layoutMs);
  // Half a pixel: nothing drawn before can be reused.
  Print("full draw",
        Time(repeat,
             [&](int i) {
               view.PanBy(QPointF(i % 2 == 0 ? 0.5 : -0.5, 0));
               view.render(&image);
             }),
        false);
  Print("pan step (5 px)",
        Time(repeat,
             [&](int i) {
               view.PanBy(QPointF(i % 2 == 0 ? 5 : -5, 0));
               view.render(&image);
             }),
        judged);
  const QPointF middle = view.MapArea().center();
  Print("zoom step (1/4 level)",
        Time(repeat,
             [&](int i) {
               view.ZoomBy(i % 2 == 0 ? 0.25 : -0.25, middle);
               view.render(&image);
             }),
        judged);
  // The cursor on the next fix of a replay at 60 times real time, the map
  // moved 3 pixels after it.
  std::size_t at = count / 2;
  Print("playback frame",
        Time(repeat,
             [&](int i) {
               at = std::min(at + 60, count - 1);
               view.SetCursorTime(copy[at].time);
               view.PanBy(QPointF(i % 2 == 0 ? 3 : -3, 0));
               view.render(&image);
             }),
        judged);
}

// Exports a generated store of one device over days and reads its track
// back as the track window does; false with a message printed.
bool ExportedTrack(int days, int interval, TrackData* track) {
  QTemporaryDir dir;
  if (!dir.isValid()) return false;
  StoreOptions store;
  store.folder = QFile::encodeName(dir.filePath("store")).toStdString();
  store.year = 2020;
  store.month = 1;
  store.day = 1;
  store.days = days;
  store.devices = 1;
  store.intervalSeconds = interval;
  std::string error;
  StoreStats stats;
  if (!GenerateStore(store, &error, &stats)) {
    std::fprintf(stderr, "map_bench: %s\n", error.c_str());
    return false;
  }
  QDir().mkpath(dir.filePath("out"));
  ExportJob job;
  job.dbFolder = store.folder + "/";
  job.exportFolder = QFile::encodeName(dir.filePath("out")).toStdString() + "/";
  job.devIdno = DeviceName(0);
  // The last day of the range: day N of 2020 counted from 1 January.
  const std::time_t last = 1577836800 + static_cast<std::time_t>(days - 1) * 86400;
  std::tm end{};
  gmtime_r(&last, &end);
  job.start = SYSTEMTIME{2020, 1, 0, 1, 0, 0, 0, 0};
  job.end = SYSTEMTIME{static_cast<std::uint16_t>(end.tm_year + 1900),
                       static_cast<std::uint16_t>(end.tm_mon + 1),
                       0,
                       static_cast<std::uint16_t>(end.tm_mday),
                       0,
                       0,
                       0,
                       0};
  CSQLiteManager::Instance().Start();
  const ExportJobResult result = RunExportJob(CSQLiteManager::Instance(), job, {}, {});
  const std::string file = job.exportFolder + "gps_" + job.devIdno + ".csv";
  const bool read = !result.cancelled && ReadTrackFile(file, track, &error);
  if (!read) std::fprintf(stderr, "map_bench: %s\n", error.c_str());
  CSQLiteManager::Instance().CloseAll();
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  int days = 366, interval = 30, repeat = 20, width = 1280, height = 800;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--days") == 0) days = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--interval") == 0) interval = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--size") == 0) std::sscanf(argv[i + 1], "%dx%d", &width, &height);
  }

  TrackData track;
  if (!ExportedTrack(days, interval, &track)) return 1;

  QElapsedTimer timer;
  timer.start();
  QString worldError;
  if (CWorldMap::Shared(&worldError) == nullptr) {
    std::fprintf(stderr, "map_bench: %s\n", qPrintable(worldError));
    return 1;
  }
  std::printf("map_bench: world decode (once per process) %.1f ms\n",
              static_cast<double>(timer.nsecsElapsed()) / 1e6);
  // The 1:10m world the zooms below draw, decoded on its own thread.
  timer.restart();
  while (CWorldMap::SharedAt(WorldDetail::k10m) == nullptr && timer.elapsed() < 60000) {
    QThread::msleep(1);
  }
  std::printf("map_bench: 1:10m world decode (on its own thread) %.1f ms\n",
              static_cast<double>(timer.nsecsElapsed()) / 1e6);
  // The first 31 days, then the whole range.
  std::vector<TrackFix> month;
  const std::int64_t monthEnd = track.fixes.empty() ? 0 : track.fixes.front().time + 31 * 86400;
  for (const TrackFix& fix : track.fixes) {
    if (fix.time < monthEnd) month.push_back(fix);
  }
  Measure("month", std::move(month), width, height, repeat, false);
  Measure(days >= 365 ? "year" : "whole range", std::move(track.fixes), width, height, repeat,
          true);
  return 0;
}
