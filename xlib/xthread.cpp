#include "xlib/xthread.h"

#include <chrono>
#include <system_error>

#include "xlib/platform.h"

xAutoLock::xAutoLock(xCriticalSection* lock) : lock_(lock) {
  if (lock_ != nullptr) {
    lock_->Lock();
    held_ = true;
  }
}

xAutoLock::~xAutoLock() {
  if (held_) {
    held_ = false;
    if (lock_ != nullptr) lock_->Unlock();
    lock_ = nullptr;
  }
}

std::uint64_t GetUpTimeMs() { return xplat::MonotonicMs(); }

void xEvent::Set() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    signalled_ = true;
  }
  cv_.notify_all();
}

void xEvent::Reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  signalled_ = false;
}

bool xEvent::IsSet() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return signalled_;
}

bool xEvent::Wait(std::uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> hold(mutex_);
  if (timeoutMs == INFINITE) {
    cv_.wait(hold, [this] { return signalled_; });
    return true;
  }
  return cv_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return signalled_; });
}

xThread::xThread() = default;

xThread::~xThread() {
  // A std::thread destroyed while joinable ends the process, and a body still
  // running would use a freed object: stop it and wait for it instead.
  if (thread_.joinable()) {
    RequestStop();
    thread_.join();
  }
  threadId_ = 0;
}

void xThread::Start() {
  if (thread_.joinable()) {
    // One thread per object at a time; a body that has not ended yet keeps
    // the object.
    if (!exitEvent_.IsSet()) return;
    // The previous body has ended; only its last steps may still be running.
    thread_.join();
  }
  exitEvent_.Reset();
  {
    xAutoLock hold(&stateLock_);
    stopFlag_ = false;
  }
  threadId_ = 0;
  try {
    thread_ = std::thread(&xThread::EntryRoutine, this);
  } catch (const std::system_error&) {
    // No thread: the body never runs and WaitForExit returns at once.
  }
}

void xThread::EntryRoutine() {
  threadId_ = xplat::GetCurrentThreadId();
  Run();
  {
    xAutoLock hold(&stateLock_);
    stopFlag_ = true;
  }
  OnRunEnded();
  exitEvent_.Set();
  OnExitSignalled();
  threadId_ = 0;
}

void xThread::RequestStop() {
  xAutoLock hold(&stateLock_);
  stopFlag_ = true;
}

bool xThread::IsStopped() {
  xAutoLock hold(&stateLock_);
  return stopFlag_;
}

void xThread::WaitForStop(std::uint32_t timeoutMs) {
  const std::uint64_t start = GetUpTimeMs();
  for (;;) {
    if (IsStopped()) return;
    xplat::SleepMs(20);
    const auto elapsed = static_cast<std::int64_t>(GetUpTimeMs() - start);
    if (elapsed >= static_cast<std::int64_t>(timeoutMs)) return;
  }
}

void xThread::WaitForStopSeconds(std::int32_t seconds) {
  WaitForStop(static_cast<std::uint32_t>(static_cast<std::int64_t>(seconds) * 1000));
}

void xThread::WaitForExit(std::uint32_t timeoutMs) {
  if (!thread_.joinable()) return;
  // Joining once the body has signalled lets the owner free the object as
  // soon as this returns: the hooks after the signal have finished too.
  if (exitEvent_.Wait(timeoutMs)) thread_.join();
}
