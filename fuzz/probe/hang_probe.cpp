// A target that never returns for an input starting with "loop" (it spins)
// or "wait" (it sleeps), that uses a second and a half of processor time for
// one starting with "spin", and that for one starting with "starved" makes its
// own busy machine: eight processes that never sleep on its core, itself at
// the lowest priority, until it has waited two and a half seconds for the
// processor (using some tens of milliseconds of it). The driver's per-input limits are tested with it,
// so a driver that lost a limit fails its test instead of passing by never
// finishing, one whose limit no longer grows with large inputs reports a hang,
// and one that counts the time an input waits for a processor reports a hang
// on a busy machine.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

double processor_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// How long this thread has waited for a processor, from the scheduler's
// account (the second field).
double waited_seconds() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long on = 0;
  long long waited = 0;
  if (!(in >> on >> waited)) std::abort();
  return static_cast<double>(waited) / 1e9;
}

void starve() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) std::abort();
  const pid_t parent = ::getpid();
  pid_t busy[8];
  for (auto& pid : busy) {
    pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      // Gone with the probe, even when the driver ends it as a hang.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      volatile bool forever = true;
      while (forever) {
      }
    }
  }
  if (::setpriority(PRIO_PROCESS, 0, 19) != 0) std::abort();
  const double until = waited_seconds() + 2.5;
  while (waited_seconds() < until) {
  }
  for (const pid_t pid : busy) ::kill(pid, SIGKILL);
  for (const pid_t pid : busy) ::waitpid(pid, nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 4 && std::memcmp(data, "loop", 4) == 0) {
    volatile bool forever = true;
    while (forever) {
    }
  }
  if (size >= 4 && std::memcmp(data, "wait", 4) == 0) {
    for (;;) ::pause();
  }
  if (size >= 7 && std::memcmp(data, "starved", 7) == 0) starve();
  if (size >= 4 && std::memcmp(data, "spin", 4) == 0) {
    const double until = processor_seconds() + 1.5;
    while (processor_seconds() < until) {
    }
  }
  return 0;
}
