// The stop signals' handler and flag, shared by kvtmon and kvtexport.
#include "signals.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

namespace kvt {

// A stop signal does no more here than store 1 in a flag, which a handler may do at any point of
// the program it interrupts. Programs poll the flag and wind down in their own code.
volatile sig_atomic_t g_bStop = 0;

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnStopSignal(int) { g_bStop = 1; }

}  // namespace

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

bool InstallStopSignals(bool bRestart, std::string *pWhy) {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = bRestart ? SA_RESTART : 0;
  for (int sig : kStopSignals) {
    if (sigaction(sig, &sa, nullptr) != 0) {
      *pWhy = std::string("cannot handle ") + strsignal(sig) + ": " + strerror(errno);
      return false;
    }
  }
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (sigaction(SIGPIPE, &ign, nullptr) != 0) {
    *pWhy = std::string("cannot ignore SIGPIPE: ") + strerror(errno);
    return false;
  }
  // Last, because a stop signal that was pending while blocked is delivered as soon as it is
  // unblocked, and must meet the handler instead of the default action, which ends the process.
  sigset_t set = StopSignals();
  if (int err = pthread_sigmask(SIG_UNBLOCK, &set, nullptr)) {
    *pWhy = std::string("cannot unblock the stop signals: ") + strerror(err);
    return false;
  }
  return true;
}

}  // namespace kvt
