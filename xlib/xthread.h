// Locks, the millisecond clock and the worker-thread base class.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "xlib/xobject.h"

// A recursive mutual-exclusion lock: the holder may lock it again and must
// unlock it as often.
class xCriticalSection : public xObject {
 public:
  xCriticalSection() = default;
  ~xCriticalSection() override = default;
  xCriticalSection(const xCriticalSection&) = delete;
  xCriticalSection& operator=(const xCriticalSection&) = delete;

  void Lock() { mutex_.lock(); }
  void Unlock() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a lock for the length of a scope; a null lock is ignored.
class xAutoLock {
 public:
  explicit xAutoLock(xCriticalSection* lock);
  virtual ~xAutoLock();
  xAutoLock(const xAutoLock&) = delete;
  xAutoLock& operator=(const xAutoLock&) = delete;

 private:
  xCriticalSection* lock_;
  bool held_ = false;
};

// Milliseconds on a monotonic clock (does not wrap).
std::uint64_t GetUpTimeMs();

// A manual-reset event.
class xEvent {
 public:
  explicit xEvent(bool signalled) : signalled_(signalled) {}
  void Set();
  void Reset();
  bool IsSet() const;
  // True when the event was signalled within timeoutMs (INFINITE: no limit).
  bool Wait(std::uint32_t timeoutMs) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool signalled_;
};

// Base of worker objects that own one thread. The body polls IsStopped; the
// owner calls RequestStop, then WaitForExit.
class xThread : public xObject {
 public:
  xThread();
  // Asks a thread that is still running to stop and joins it: the object must
  // not go away under its own thread.
  ~xThread() override;
  xThread(const xThread&) = delete;
  xThread& operator=(const xThread&) = delete;

  // Runs the body on a new thread. Does nothing while a body of this object
  // is still running; a thread that has ended is joined first.
  void Start();
  void RequestStop();
  bool IsStopped();
  // Sleeps in 20 ms steps until a stop is requested or timeoutMs has passed.
  void WaitForStop(std::uint32_t timeoutMs);
  void WaitForStopSeconds(std::int32_t seconds);
  // Waits for the body to end (at most timeoutMs) and joins the thread once it
  // has; returns at once for a thread never started.
  void WaitForExit(std::uint32_t timeoutMs);

  // 0 when no thread runs.
  std::uint32_t ThreadId() const { return threadId_.load(); }
  bool IsExitSignalled() const { return exitEvent_.IsSet(); }

 protected:
  virtual void Run() {}
  virtual void OnRunEnded() {}
  virtual void OnExitSignalled() {}

 private:
  void EntryRoutine();

  std::thread thread_;
  std::atomic<std::uint32_t> threadId_{0};
  bool stopFlag_ = true;
  xCriticalSection stateLock_;
  xEvent exitEvent_{true};
};
