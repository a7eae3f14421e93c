// The peak resident size of a process, and a piece of work measured in a child process of its
// own: what it allocates is then measured apart from what the program built before, and is gone
// when the child ends.
#ifndef VELLOMIR_BENCH_PROCESS_FIGURES_H_
#define VELLOMIR_BENCH_PROCESS_FIGURES_H_

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

namespace vellomir::bench {

// The peak resident size of this process so far, in KiB.
inline long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Gives the free heap back to the system and starts the peak resident size afresh from the
// present size, so that a later peak is that of the work that follows and not of what this process
// built and freed before. False where the system does not allow it: the peak then still counts
// that.
inline bool RestartPeakResident() {
  malloc_trim(0);
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr) return false;
  const bool written = std::fputs("5", refs) >= 0;  // 5: reset the peak resident size
  return std::fclose(refs) == 0 && written;
}

// What a child process did.
struct ChildOutcome {
  bool succeeded = false;  // it ran, and its work returned true
  long peak_kib = 0;       // its peak resident size, as the system measured it
  std::string reply;       // what the work handed back to this process
};

// Runs `work` in a forked child process and waits for it. The child starts with this process's
// pages, so its peak resident size counts those too: measure in the child where the work begins.
// What `work` puts into `reply` comes back through a pipe.
inline ChildOutcome RunInChild(const std::function<bool(std::string* reply)>& work) {
  std::fflush(stdout);  // else the child would print this process's buffered output again
  int channel[2];
  if (pipe(channel) != 0) return {};
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    return {};
  }
  if (child == 0) {
    close(channel[0]);
    std::string reply;
    bool sent = work(&reply);
    for (size_t at = 0; sent && at < reply.size();) {
      const ssize_t written = write(channel[1], reply.data() + at, reply.size() - at);
      if (written < 0 && errno == EINTR) continue;
      sent = written > 0;
      if (sent) at += static_cast<size_t>(written);
    }
    std::fflush(stdout);  // _exit flushes nothing
    _exit(sent ? 0 : 1);
  }
  close(channel[1]);
  ChildOutcome outcome;
  // The whole reply is read before waiting: a reply larger than the pipe holds would otherwise
  // keep the child from ending.
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(channel[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    outcome.reply.append(buffer, static_cast<size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) return {};
  }
  outcome.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  outcome.peak_kib = usage.ru_maxrss;
  return outcome;
}

}  // namespace vellomir::bench

#endif  // VELLOMIR_BENCH_PROCESS_FIGURES_H_
