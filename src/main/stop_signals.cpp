#include "main/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "linux/process.hpp"

namespace ks {
namespace {

// SIGTERM first, so that a step can tidy up; whatever still runs then is killed, well within 2 s.
constexpr std::chrono::milliseconds kChildrenGrace{1000};

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void end_children_with_the_server() {
  const sigset_t set = stop_signals();
  // Inherited by every thread made from here on; children get an empty mask at their start.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  try {
    std::thread([set] {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      (void)proc::end_child_groups(kChildrenGrace);
      // Ended by the signal itself, as before: the same exit status for whoever started us.
      std::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace ks
