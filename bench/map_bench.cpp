// Drawing time of the track map: a month of one device's fixes (a
// generated store, exported by the engine as the dialog does, read back as
// the track window does), drawn offscreen at the fit-to-track zoom over the
// built-in world. Prints the times; no pass or fail.
//
//   tarnwick_map_bench [--days N] [--interval S] [--size WxH] [--repeat N]
//
// Defaults: 31 days, a fix every 30 s (89 280 fixes), 1280x800, 20 frames.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/exportjob.h"
#include "app/trackview.h"
#include "app/worldmap.h"
#include "db/sqlitemanager.h"
#include "formats/trackcsv.h"
#include "tools/storegen.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  int days = 31, interval = 30, repeat = 20, width = 1280, height = 800;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--days") == 0) days = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--interval") == 0) interval = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--size") == 0) std::sscanf(argv[i + 1], "%dx%d", &width, &height);
  }

  QTemporaryDir dir;
  if (!dir.isValid()) return 1;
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
    return 1;
  }
  QDir().mkpath(dir.filePath("out"));
  ExportJob job;
  job.dbFolder = store.folder + "/";
  job.exportFolder = QFile::encodeName(dir.filePath("out")).toStdString() + "/";
  job.devIdno = DeviceName(0);
  job.start = SYSTEMTIME{2020, 1, 0, 1, 0, 0, 0, 0};
  job.end = SYSTEMTIME{2020, 1, 0, static_cast<std::uint16_t>(days), 0, 0, 0, 0};
  CSQLiteManager::Instance().Start();
  CSQLiteManager::Instance().SetDBPath(job.dbFolder);
  const ExportJobResult result = RunExportJob(CSQLiteManager::Instance(), job, {}, {});
  TrackData track;
  const std::string file = job.exportFolder + "gps_" + job.devIdno + ".csv";
  if (!ReadTrackFile(file, &track, &error)) {
    std::fprintf(stderr, "map_bench: %s\n", error.c_str());
    return 1;
  }

  QElapsedTimer timer;
  timer.start();
  QString worldError;
  if (CWorldMap::Shared(&worldError) == nullptr) {
    std::fprintf(stderr, "map_bench: %s\n", qPrintable(worldError));
    return 1;
  }
  const double decodeMs = timer.nsecsElapsed() / 1e6;

  CTrackView view;
  view.resize(width, height);
  const std::size_t fixes = track.fixes.size();
  timer.restart();
  view.SetTrack(std::move(track.fixes));
  const double layoutMs = timer.nsecsElapsed() / 1e6;

  QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
  // A full drawing: the view projected again (same place and zoom), then
  // drawn, which draws the route anew; then repaints that reuse it (tiles
  // arriving, the cursor moving); then drag steps.
  std::vector<double> frames, frameCpu, repaints, repaintCpu, pans, panCpu;
  for (int i = 0; i < repeat; ++i) {
    view.SetView(view.Centre(), view.Zoom());
    timer.restart();
    const double cpu = CpuMs();
    view.render(&image);
    frameCpu.push_back(CpuMs() - cpu);
    frames.push_back(timer.nsecsElapsed() / 1e6);
  }
  for (int i = 0; i < repeat; ++i) {
    timer.restart();
    const double cpu = CpuMs();
    view.render(&image);
    repaintCpu.push_back(CpuMs() - cpu);
    repaints.push_back(timer.nsecsElapsed() / 1e6);
  }
  for (int i = 0; i < repeat; ++i) {
    timer.restart();
    const double cpu = CpuMs();
    view.PanBy(QPointF(i % 2 == 0 ? 5 : -5, 0));
    view.render(&image);
    panCpu.push_back(CpuMs() - cpu);
    pans.push_back(timer.nsecsElapsed() / 1e6);
  }
  std::printf("map_bench: %zu fixes over %d days (%d s apart), %d x %d pixels, zoom %.2f\n", fixes,
              days, interval, width, height, view.Zoom());
  std::printf("  world decode (once per process)   %8.1f ms\n", decodeMs);
  std::printf("  set track and fit (projection)    %8.1f ms\n", layoutMs);
  std::printf(
      "  draw at fit-to-track zoom         %8.1f ms median (%.1f ms processor), %.1f ms best"
      " of %d\n",
      Median(frames), Median(frameCpu), *std::min_element(frames.begin(), frames.end()), repeat);
  std::printf("  repaint, route reused              %8.1f ms median (%.1f ms processor)\n",
              Median(repaints), Median(repaintCpu));
  std::printf("  pan step (project and draw)       %8.1f ms median (%.1f ms processor)\n",
              Median(pans), Median(panCpu));
  CSQLiteManager::Instance().CloseAll();
  return result.cancelled ? 1 : 0;
}
