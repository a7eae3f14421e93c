/*
 * The gate keeps a count of closes and the signal is one-shot. Waiters block on a condition
 * variable with the lock released, and notification happens after the lock is dropped.
 */
#include "shell/run_thread.h"

namespace vellomir {

void RunGate::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++closed_;
}

void RunGate::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An Open with no matching Close is ignored, so the count never goes below zero.
    if (closed_ > 0) --closed_;
  }
  opened_.notify_all();
}

void RunGate::OpenAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = 0;
  }
  opened_.notify_all();
}

void RunGate::Pass() {
  std::unique_lock<std::mutex> lock(mutex_);
  opened_.wait(lock, [this] { return closed_ == 0; });
}

void DoneSignal::Signal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  signalled_.notify_all();
}

void DoneSignal::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  signalled_.wait(lock, [this] { return done_; });
}

RunThread::~RunThread() {
  if (thread_.joinable()) thread_.join();
}

void RunThread::Start() {
  thread_ = std::thread([this] {
    body_();
    finished_.store(true);
  });
}

}  // namespace vellomir
