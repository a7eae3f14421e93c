// The progress meter: counts bytes and tells its observer at a bounded rate.
#include <algorithm>

#include "archive/archive.h"

namespace vellomir {
namespace {

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ProgressMeter::ProgressMeter(Observer observer, std::chrono::milliseconds interval)
    : observer_(std::move(observer)),
      interval_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count()) {}

void ProgressMeter::Begin(uint64_t total) {
  total_.store(total, std::memory_order_relaxed);
  done_.store(0, std::memory_order_relaxed);
  Report();
}

void ProgressMeter::Add(uint64_t bytes) {
  done_.fetch_add(bytes, std::memory_order_relaxed);
  ReportWhenDue();
}

void ProgressMeter::Reach(uint64_t done) {
  uint64_t current = done_.load(std::memory_order_relaxed);
  while (current < done && !done_.compare_exchange_weak(current, done, std::memory_order_relaxed)) {
  }
  ReportWhenDue();
}

void ProgressMeter::End() {
  done_.store(total(), std::memory_order_relaxed);
  Report();
}

void ProgressMeter::ReportWhenDue() {
  if (!observer_) return;
  const int64_t now = SteadyNanoseconds();
  int64_t due = next_report_ns_.load(std::memory_order_relaxed);
  if (now < due) return;
  // One of the threads that find the report due makes it; the others go on with their work.
  if (!next_report_ns_.compare_exchange_strong(due, now + interval_ns_)) return;
  Report();
}

void ProgressMeter::Report() {
  if (!observer_) return;
  // Never two reports at once: a report that would overlap another is left out, as a later one
  // tells the same and more.
  if (reporting_.exchange(true, std::memory_order_acquire)) return;
  next_report_ns_.store(SteadyNanoseconds() + interval_ns_, std::memory_order_relaxed);
  const uint64_t total = this->total();
  // Work may do more than it announced (a file that grew): the display never passes the total.
  const uint64_t done = total > 0 ? std::min(this->done(), total) : this->done();
  observer_(done, total);
  reporting_.store(false, std::memory_order_release);
}

}  // namespace vellomir
