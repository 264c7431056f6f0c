// tarnwick-cli: the export engine behind a command line, for batch use.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_options.h"
#include "db/sqlitemanager.h"
#include "export/exportrun.h"
#include "log/xfilelog.h"
#include "xlib/platform.h"
#include "xlib/xstring.h"

namespace {

// Set by SIGINT or SIGTERM, and when standard output is closed: the run stops
// and the process closes its connections (which removes the log and index
// files beside the day files) before it ends.
std::atomic<bool> g_stop{false};
volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void OnStopSignal(int signal) {
  g_stopSignal = signal;
  g_stop.store(true);
  // A second one ends the process at once, as it would have the first time.
  std::signal(signal, SIG_DFL);
}

}  // namespace

int main(int argc, char** argv) {
  xplat::InitProcessLocale();
  // Past a file-size limit a write must fail with an error the writer can
  // report, not kill the process.
  xplat::IgnoreFileSizeSignal();
  // A closed standard output (tarnwick-cli ... | head -1) shows as a failed
  // write, so the run can stop cleanly instead of dying where it stands.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  std::vector<std::string> args(argv + 1, argv + argc);
  CliOptions options;
  std::string error;
  if (!ParseCliOptions(args, &options, &error)) {
    std::fprintf(stderr, "tarnwick-cli: %s (see --help)\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(CliUsage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::puts("tarnwick-cli 1.0.0.1");
    return 0;
  }

  // Standard output holds exactly the progress lines; the log's echo goes
  // beside the other diagnostics.
  xFileLog::Instance().SetEchoStream(stderr);
  if (!options.logDir.empty() &&
      !xFileLog::Instance().Open(NarrowToWide(options.logDir), "tarnwick-cli", L"tarnwick-cli")) {
    std::fprintf(stderr, "tarnwick-cli: cannot open a log file in %s\n", options.logDir.c_str());
    return 1;
  }

  // The manager's worker thread serves the dialog's lifetime; a one-shot
  // export has nothing for it to do, and stopping it would cost a polling
  // step at exit.
  CSQLiteManager& manager = CSQLiteManager::Instance();
  manager.SetDBPath(options.dbPath);

  std::string lastLine;
  bool lastPrinted = false;
  bool outputClosed = false;
  CTraceValidQueryHandler handler(manager, [&](const ProgressLine& line) {
    lastLine = line.text;
    lastPrinted = !options.quiet || line.failure;
    if (lastPrinted && !outputClosed) {
      std::fwrite(line.text.data(), 1, line.text.size(), stdout);
      std::fputc('\n', stdout);
      if (std::fflush(stdout) != 0) {
        outputClosed = true;
        g_stop.store(true);
      }
    }
  });
  handler.SetCancelFlag(&g_stop);
  int threads = options.threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  handler.SetWorkerThreads(threads > 1 ? threads : 0);
  const ExportSummary summary =
      handler.DoTraceValidQueryCmd(options.exportPath, options.devIdno, options.start, options.end);
  if (!lastPrinted && !lastLine.empty() && !outputClosed) {
    std::fwrite(lastLine.data(), 1, lastLine.size(), stdout);
    std::fputc('\n', stdout);
  }
  if (!options.quiet && summary.trackFileOk) {
    // On stderr, so standard output holds exactly the progress lines.
    std::fprintf(stderr, "tarnwick-cli: %lld records written to %s\n",
                 static_cast<long long>(summary.records), summary.trackFilePath.c_str());
  }
  if (outputClosed) std::fputs("tarnwick-cli: standard output closed, export stopped\n", stderr);

  // Closed here rather than at exit, so a stop signal can end the process
  // the way the signal would have, with the store as it was found.
  manager.CloseAll();
  const int stopSignal = g_stopSignal;
  if (stopSignal != 0) {
    std::fflush(nullptr);
    std::signal(stopSignal, SIG_DFL);
    std::raise(stopSignal);
  }
  return summary.trackFileOk && summary.daysFailed == 0 ? 0 : 1;
}
