#include "xlib/xthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "xlib/platform.h"

namespace {

// Generous: far above a 20 ms poll even on two shared cores under a
// sanitizer, far below the 60 s wait a missed stop request would cost.
constexpr std::uint64_t kStopNoticedWithinMs = 5000;

// A worker whose body is given by the test; it records what its hooks saw.
class Worker : public xThread {
 public:
  explicit Worker(std::function<void(Worker&)> body = {}) : body_(std::move(body)) {}
  ~Worker() override {
    RequestStop();
    WaitForExit(INFINITE);
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  int Runs() const { return runs_.load(); }
  bool StoppedWhenRunEnded() const { return stoppedWhenRunEnded_.load(); }
  bool SignalledWhenRunEnded() const { return signalledWhenRunEnded_.load(); }
  bool SignalledWhenExitHook() const { return signalledWhenExitHook_.load(); }

 protected:
  void Run() override {
    ++runs_;
    Record("run");
    if (body_) body_(*this);
  }
  void OnRunEnded() override {
    stoppedWhenRunEnded_ = IsStopped();
    signalledWhenRunEnded_ = IsExitSignalled();
    Record("run-ended");
  }
  void OnExitSignalled() override {
    signalledWhenExitHook_ = IsExitSignalled();
    Record("exit-signalled");
  }

 private:
  void Record(const char* event) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.emplace_back(event);
  }

  std::function<void(Worker&)> body_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::atomic<int> runs_{0};
  std::atomic<bool> stoppedWhenRunEnded_{false};
  std::atomic<bool> signalledWhenRunEnded_{true};
  std::atomic<bool> signalledWhenExitHook_{false};
};

// The body the system's one worker runs: poll the stop flag in long waits.
void PollUntilStopped(Worker& self) {
  while (!self.IsStopped()) self.WaitForStopSeconds(60);
}

const std::vector<std::string> kHookOrder = {"run", "run-ended", "exit-signalled"};

}  // namespace

TEST(XThread, NeverStartedIsStoppedAndWaitForExitReturns) {
  Worker worker;
  EXPECT_TRUE(worker.IsStopped());
  EXPECT_TRUE(worker.IsExitSignalled());
  EXPECT_EQ(worker.ThreadId(), 0u);
  worker.WaitForExit(INFINITE);  // would block for ever if it waited on a thread
  EXPECT_EQ(worker.Runs(), 0);
}

TEST(XThread, WaitForStopZeroSleepsOnceWhenNotStopped) {
  std::atomic<std::uint64_t> elapsed{0};
  Worker worker([&](Worker& self) {
    const std::uint64_t start = GetUpTimeMs();
    self.WaitForStop(0);
    elapsed = GetUpTimeMs() - start;
  });
  worker.Start();
  worker.WaitForExit(INFINITE);
  EXPECT_GE(elapsed.load(), 19u);  // one 20 ms sleep, at millisecond resolution
  EXPECT_LT(elapsed.load(), kStopNoticedWithinMs);
}

TEST(XThread, StopRequestEndsLongWaitQuickly) {
  Worker worker(PollUntilStopped);
  worker.Start();
  EXPECT_FALSE(worker.IsStopped());
  EXPECT_FALSE(worker.IsExitSignalled());

  // Give the body time to enter its 60 s wait.
  xplat::SleepMs(100);
  const std::uint64_t start = GetUpTimeMs();
  worker.RequestStop();
  worker.WaitForExit(INFINITE);
  EXPECT_LT(GetUpTimeMs() - start, kStopNoticedWithinMs);

  EXPECT_TRUE(worker.IsStopped());
  EXPECT_TRUE(worker.IsExitSignalled());
  EXPECT_EQ(worker.ThreadId(), 0u);
  EXPECT_EQ(worker.Events(), kHookOrder);
}

TEST(XThread, StopRequestedBeforeWaitReturnsAtOnce) {
  // With the flag already set the wait must not run to its time-out.
  std::atomic<std::uint64_t> elapsed{0};
  Worker worker([&](Worker& self) {
    while (!self.IsStopped()) xplat::SleepMs(5);
    const std::uint64_t start = GetUpTimeMs();
    self.WaitForStopSeconds(60);
    elapsed = GetUpTimeMs() - start;
  });
  worker.Start();
  worker.RequestStop();
  worker.WaitForExit(INFINITE);
  EXPECT_LT(elapsed.load(), kStopNoticedWithinMs);
}

TEST(XThread, BodyEndingByItselfStopsAndSignalsInHookOrder) {
  Worker worker;  // the body returns at once
  worker.Start();
  // No RequestStop: only the body's own end may set the flag and the event.
  worker.WaitForExit(INFINITE);
  EXPECT_TRUE(worker.IsStopped());
  EXPECT_TRUE(worker.IsExitSignalled());
  EXPECT_EQ(worker.Events(), kHookOrder);
  EXPECT_TRUE(worker.StoppedWhenRunEnded());
  EXPECT_FALSE(worker.SignalledWhenRunEnded());
  EXPECT_TRUE(worker.SignalledWhenExitHook());
}

TEST(XThread, WaitForExitGivesUpAfterTimeOut) {
  Worker worker(PollUntilStopped);
  worker.Start();
  worker.WaitForExit(50);
  EXPECT_FALSE(worker.IsExitSignalled());
  EXPECT_EQ(worker.Runs(), 1);
  worker.RequestStop();
  worker.WaitForExit(INFINITE);
  EXPECT_TRUE(worker.IsExitSignalled());
}

namespace {

// Keeps using the object after the exit event, as a hook may.
class SlowExitHookWorker : public xThread {
 public:
  std::atomic<bool> hookFinished{false};
  int touchedAfterSignal = 0;

 protected:
  void Run() override {
    while (!IsStopped()) WaitForStop(1000);
  }
  void OnExitSignalled() override {
    xplat::SleepMs(50);
    touchedAfterSignal = 1;
    hookFinished = true;
  }
};

// A body that outlives its owner's interest; it touches nothing of the
// derived object once stopped.
class UnstoppedWorker : public xThread {
 public:
  UnstoppedWorker(std::atomic<bool>* bodyStarted, std::atomic<bool>* bodyEnded)
      : bodyStarted_(bodyStarted), bodyEnded_(bodyEnded) {}

 protected:
  void Run() override {
    std::atomic<bool>* bodyEnded = bodyEnded_;
    *bodyStarted_ = true;
    while (!IsStopped()) WaitForStop(1000);
    *bodyEnded = true;
  }

 private:
  std::atomic<bool>* bodyStarted_;
  std::atomic<bool>* bodyEnded_;
};

}  // namespace

TEST(XThread, ObjectMayBeFreedRightAfterWaitForExit) {
  auto* worker = new SlowExitHookWorker;
  worker->Start();
  worker->RequestStop();
  worker->WaitForExit(INFINITE);
  // The hook after the signal has finished: nothing runs on the object now.
  EXPECT_TRUE(worker->hookFinished.load());
  EXPECT_EQ(worker->touchedAfterSignal, 1);
  delete worker;
}

TEST(XThread, DestroyingRunningWorkerStopsAndJoinsIt) {
  std::atomic<bool> bodyStarted{false};
  std::atomic<bool> bodyEnded{false};
  auto* worker = new UnstoppedWorker(&bodyStarted, &bodyEnded);
  worker->Start();
  while (!bodyStarted.load()) xplat::SleepMs(1);
  delete worker;  // no RequestStop, no WaitForExit
  EXPECT_TRUE(bodyEnded.load());
}

TEST(XThread, RestartAfterBodyEndedRunsAgain) {
  Worker worker;
  worker.Start();
  // Wait for the end without WaitForExit, so the first thread is not joined.
  while (!worker.IsExitSignalled()) xplat::SleepMs(5);
  worker.Start();
  worker.WaitForExit(INFINITE);
  EXPECT_EQ(worker.Runs(), 2);
  EXPECT_TRUE(worker.IsStopped());
}

TEST(XThread, StartWhileRunningKeepsTheOneThread) {
  Worker worker(PollUntilStopped);
  worker.Start();
  worker.Start();
  worker.RequestStop();
  worker.WaitForExit(INFINITE);
  EXPECT_EQ(worker.Runs(), 1);
}

TEST(XThread, ThreadIdIsTheBodysOwn) {
  std::atomic<std::uint32_t> seenInside{0};
  std::atomic<std::uint32_t> reported{0};
  Worker worker([&](Worker& self) {
    seenInside = xplat::GetCurrentThreadId();
    reported = self.ThreadId();
  });
  worker.Start();
  worker.WaitForExit(INFINITE);
  EXPECT_NE(seenInside.load(), 0u);
  EXPECT_NE(seenInside.load(), xplat::GetCurrentThreadId());
  EXPECT_EQ(reported.load(), seenInside.load());
  EXPECT_EQ(worker.ThreadId(), 0u);
}

TEST(XEvent, ManualResetStaysSignalledUntilReset) {
  xEvent event(false);
  EXPECT_FALSE(event.Wait(0));
  EXPECT_FALSE(event.Wait(30));

  std::thread setter([&] {
    xplat::SleepMs(50);
    event.Set();
  });
  EXPECT_TRUE(event.Wait(INFINITE));
  setter.join();
  // Every later waiter sees it too.
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.IsSet());

  event.Reset();
  EXPECT_FALSE(event.IsSet());
  EXPECT_FALSE(event.Wait(0));
}

TEST(GetUpTimeMs, AdvancesWithSleep) {
  const std::uint64_t before = GetUpTimeMs();
  xplat::SleepMs(50);
  const std::uint64_t after = GetUpTimeMs();
  EXPECT_GE(after - before, 49u);
}

TEST(XAutoLock, NullLockIsIgnoredAndLeavesARealHoldAlone) {
  xCriticalSection section;
  { xAutoLock none(nullptr); }
  std::optional<xAutoLock> real(std::in_place, &section);
  // A holder of nothing, made and dropped inside a real hold, must not
  // release or take anything.
  { xAutoLock none(nullptr); }
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    xAutoLock again(&section);
    acquired = true;
  });
  xplat::SleepMs(50);
  EXPECT_FALSE(acquired.load());  // still held by `real`
  real.reset();
  other.join();
  EXPECT_TRUE(acquired.load());
}

namespace {

// Runs a second holder on another thread and records when it got the lock.
class Contender {
 public:
  Contender(xCriticalSection* section, std::vector<std::string>* log, std::mutex* logMutex)
      : thread_([=, this] {
          started_ = true;
          xAutoLock hold(section);
          acquired_ = true;
          std::lock_guard<std::mutex> guard(*logMutex);
          log->emplace_back("second acquired");
        }) {}
  ~Contender() {
    if (thread_.joinable()) thread_.join();
  }
  void Join() { thread_.join(); }
  bool Started() const { return started_.load(); }
  bool Acquired() const { return acquired_.load(); }

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> acquired_{false};
  std::thread thread_;
};

}  // namespace

TEST(XAutoLock, SecondHolderBlocksUntilFirstGoes) {
  xCriticalSection section;
  std::mutex logMutex;
  std::vector<std::string> log;
  std::optional<xAutoLock> first(std::in_place, &section);
  Contender second(&section, &log, &logMutex);
  while (!second.Started()) xplat::SleepMs(1);
  xplat::SleepMs(100);
  EXPECT_FALSE(second.Acquired());
  {
    std::lock_guard<std::mutex> guard(logMutex);
    log.emplace_back("first releasing");
  }
  first.reset();
  second.Join();
  EXPECT_TRUE(second.Acquired());
  EXPECT_EQ(log, (std::vector<std::string>{"first releasing", "second acquired"}));
}

TEST(XAutoLock, HolderMayLockAgainAndOuterKeepsIt) {
  xCriticalSection section;
  std::mutex logMutex;
  std::vector<std::string> log;
  std::optional<xAutoLock> outer(std::in_place, &section);
  {
    xAutoLock inner(&section);  // would deadlock on a non-recursive lock
  }
  // After the inner holder is gone the outer one still has the lock.
  Contender other(&section, &log, &logMutex);
  while (!other.Started()) xplat::SleepMs(1);
  xplat::SleepMs(100);
  EXPECT_FALSE(other.Acquired());
  outer.reset();
  other.Join();
  EXPECT_TRUE(other.Acquired());
}
