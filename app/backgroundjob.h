// One piece of work off the interface thread: the dialogs' export run,
// device listings and track file reads all go through this, so stopping,
// waiting and handing results back happen one way everywhere.
//
// Start runs work(std::stop_token) on a thread of its own; its result goes
// to done(result) on the thread that made the job, queued behind whatever
// the work posted before it (Post), so a run's progress always arrives
// before its end. Starting again, Stop and the destructor ask the running
// work to stop, wait for its thread and drop a result not yet handed over:
// only the latest Start's result is ever delivered. RequestStop only asks;
// the work's result still comes.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

// Runs call on context's thread, after whatever was posted to it before.
// Safe from any thread.
//
// Qt's queue hands the call over under a lock of its own, which a thread
// sanitizer cannot see (Qt is not built with it): every queued call would
// be reported as a race on what it carries. Held on both sides, this lock
// shows the hand-over; it is taken once per call, and the receiving thread
// holds it for no longer than the taking.
inline std::mutex& QueuedHandOver() {
  static std::mutex lock;
  return lock;
}
template <typename Call>
void PostQueued(QObject* context, Call call) {
  const std::lock_guard<std::mutex> posting(QueuedHandOver());
  QMetaObject::invokeMethod(
      context,
      [call = std::move(call)]() mutable {
        // Before anything the call carries is read.
        { const std::lock_guard<std::mutex> taken(QueuedHandOver()); }
        call();
      },
      Qt::QueuedConnection);
}

class BackgroundJob {
 public:
  BackgroundJob() = default;
  ~BackgroundJob() { Stop(); }
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  template <typename Work, typename Done>
  void Start(Work work, Done done) {
    Stop();
    const unsigned run = run_;
    thread_ = std::jthread(
        [this, run, work = std::move(work), done = std::move(done)](std::stop_token stop) mutable {
          auto result = work(std::move(stop));
          // The thread's last act: nothing of this job is touched after it.
          Post([this, run, done = std::move(done), result = std::move(result)]() mutable {
            if (run != run_) return;  // stopped or started again meanwhile
            Join();
            done(std::move(result));
          });
        });
  }

  // Asks the work to stop; it ends when it next looks, and its result is
  // still delivered.
  void RequestStop() { thread_.request_stop(); }
  // Asks the work to stop, waits for it and drops its result.
  void Stop() {
    ++run_;
    thread_.request_stop();
    Join();
  }
  // Whether work was started and its result has not been delivered or
  // dropped yet.
  bool IsActive() const { return thread_.joinable(); }

  // Runs call on the job's thread of origin, after everything posted
  // before it. Safe from any thread.
  template <typename Call>
  void Post(Call call) {
    PostQueued(&context_, std::move(call));
  }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // Calls posted to it die with it, so none reaches a job that is gone.
  QObject context_;
  unsigned run_ = 0;  // changed on the job's own thread only
  std::jthread thread_;
};
