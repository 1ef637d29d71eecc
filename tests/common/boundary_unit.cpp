// The exception boundary of the C-linkage calls: every kind of exception
// comes back as the result asked for, a result without one passes through,
// and a thread cancelled inside a guarded call still unwinds to its end.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/boundary.h"
#include "os2pipe.h"
#include "os2proc.h"
#include "support.h"

namespace {

constexpr APIRET kRcNoMemory = ERROR_NOT_ENOUGH_MEMORY;
constexpr APIRET kRcOther = ERROR_BAD_PIPE;
constexpr APIRET kRcAny = 4711;  // no code of the layer's: it can only come from the boundary

struct NotAnException {};

struct ThrowCase {
  const char *pszKind;
  std::function<void()> pfnThrow;
  bool bNoMemory;  // a std::bad_alloc, or of its kin
};

const std::vector<ThrowCase> &ThrowCases() {
  static const std::vector<ThrowCase> cases = {
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, true},
      {"std::bad_array_new_length", [] { throw std::bad_array_new_length(); }, true},
      {"std::length_error", [] { std::string().reserve(std::string().max_size() + 1); }, false},
      {"std::runtime_error", [] { throw std::runtime_error("broken"); }, false},
      {"std::system_error", [] { throw std::system_error(EDEADLK, std::generic_category()); }, false},
      {"int", [] { throw 7; }, false},
      {"a type not derived from std::exception", [] { throw NotAnException(); }, false},
  };
  return cases;
}

// Set when a local of the guarded work is destroyed: the unwinding ran.
struct Unwound {
  bool &bUnwound;
  ~Unwound() { bUnwound = true; }
};

TEST(Boundary, EveryKindOfExceptionBecomesTheResultAsked) {
  for (const ThrowCase &c : ThrowCases()) {
    SCOPED_TRACE(c.pszKind);
    auto work = [&]() -> APIRET {
      c.pfnThrow();
      return NO_ERROR;
    };
    EXPECT_EQ(kvt::Guarded(kRcAny, work), kRcAny);
    EXPECT_EQ(kvt::Guarded(kRcNoMemory, kRcOther, work), c.bNoMemory ? kRcNoMemory : kRcOther);
    // The handler runs once, after the work's locals are gone (a lock the
    // work held is free for a rollback to take).
    bool bUnwound = false;
    int nHandled = 0;
    bool bUnwoundFirst = false;
    APIRET rc = kvt::GuardedElse(
        [&]() -> APIRET {
          Unwound u{bUnwound};
          c.pfnThrow();
          return NO_ERROR;
        },
        [&] {
          ++nHandled;
          bUnwoundFirst = bUnwound;
          return kRcAny;
        });
    EXPECT_EQ(rc, kRcAny);
    EXPECT_EQ(nHandled, 1);
    EXPECT_TRUE(bUnwoundFirst);
  }
}

TEST(Boundary, AResultPassesThroughAndNoHandlerRuns) {
  const APIRET results[] = {NO_ERROR, kRcNoMemory, kRcOther, ERROR_INVALID_PARAMETER};
  for (APIRET rcWork : results) {
    SCOPED_TRACE(rcWork);
    auto work = [&] { return rcWork; };
    EXPECT_EQ(kvt::Guarded(kRcAny, work), rcWork);
    EXPECT_EQ(kvt::Guarded(kRcAny, kRcAny + 1, work), rcWork);
    bool bHandled = false;
    EXPECT_EQ(kvt::GuardedElse(work,
                               [&] {
                                 bHandled = true;
                                 return kRcAny;
                               }),
              rcWork);
    EXPECT_FALSE(bHandled);
  }
  // Results of other types, as the service library's calls have them.
  EXPECT_EQ(kvt::Guarded(-1, [] { return 5; }), 5);
  EXPECT_STREQ(kvt::Guarded(static_cast<PCSZ>("fallback"), []() -> PCSZ { return "text"; }), "text");
  EXPECT_STREQ(kvt::Guarded(static_cast<PCSZ>("fallback"), []() -> PCSZ { throw 1; }), "fallback");
  int nRan = 0;
  bool bHandled = false;
  kvt::GuardedElse([&] { ++nRan; }, [&] { bHandled = true; });
  kvt::GuardedElse([&] { throw std::bad_alloc(); }, [&] { bHandled = true; });
  EXPECT_EQ(nRan, 1);
  EXPECT_TRUE(bHandled);
}

// Cancellation -------------------------------------------------------------

// AddressSanitizer's runtime does not follow a cancellation's unwinding:
// the frames it leaves stay poisoned, and the runtime's own check fails at
// the next clean-up on that stack, whatever the boundary does.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

enum class Form { OneCode, TwoCodes, Else };

// A thread blocked in read() of an empty pipe inside a guarded call; what
// happened to it is in the flags, read after the join.
struct Blocked {
  Form form;
  int fdRead;                         // a pipe nobody writes to
  std::atomic<bool> bEntered{false};  // the thread is inside the guarded work
  bool bUnwound = false;              // the work's local was destroyed
  bool bHandled = false;              // the boundary took the cancellation for a failure
  bool bReturned = false;             // the guarded call returned
};

APIRET ReadForever(Blocked &b) {
  Unwound u{b.bUnwound};
  b.bEntered.store(true);
  char c;
  return read(b.fdRead, &c, 1) == 1 ? NO_ERROR : ERROR_BROKEN_PIPE;
}

void *RunBlocked(void *pv) {
  Blocked &b = *static_cast<Blocked *>(pv);
  auto work = [&] { return ReadForever(b); };
  switch (b.form) {
    case Form::OneCode:
      kvt::Guarded(kRcAny, work);
      break;
    case Form::TwoCodes:
      kvt::Guarded(kRcNoMemory, kRcOther, work);
      break;
    case Form::Else:
      kvt::GuardedElse(work, [&] {
        b.bHandled = true;
        return kRcAny;
      });
      break;
  }
  b.bReturned = true;
  return nullptr;
}

// Runs fn in a forked child and returns its wait status: a boundary that
// swallows a cancellation makes the C library abort the whole process,
// which the test must report, not die of.
int StatusInChild(const std::function<int()> &fn) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

std::string Describe(int status) {
  if (status == -1) return "the child could not be run";
  if (WIFSIGNALED(status)) return std::string("the child died of signal ") + strsignal(WTERMSIG(status));
  return "the child exited with " + std::to_string(WEXITSTATUS(status));
}

// The child's exit code for a failure, said on its standard error.
int Failed(int code, const char *pszWhy, int err = 0) {
  fprintf(stderr, "%s%s%s\n", pszWhy, err ? ": " : "", err ? strerror(err) : "");
  return code;
}

// Cancels a thread once it runs inside work; 0 when it ended by the
// cancellation, else the code of Failed.
int CancelInside(void *(*pfnThread)(void *), void *pv, const std::atomic<bool> &bEntered) {
  pthread_t t;
  if (int err = pthread_create(&t, nullptr, pfnThread, pv)) return Failed(10, "pthread_create", err);
  while (!bEntered.load()) sched_yield();
  if (int err = pthread_cancel(t)) return Failed(11, "pthread_cancel", err);
  void *pvResult = nullptr;
  if (int err = pthread_join(t, &pvResult)) return Failed(12, "pthread_join", err);
  if (pvResult != PTHREAD_CANCELED) return Failed(13, "the thread returned instead of ending by its cancellation");
  return 0;
}

TEST(Boundary, ACancelledThreadUnwindsThroughEveryForm) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot follow a thread's cancellation";
  const struct {
    const char *pszForm;
    Form form;
  } forms[] = {
      {"Guarded(rc)", Form::OneCode}, {"Guarded(rcNoMemory, rcOther)", Form::TwoCodes}, {"GuardedElse", Form::Else}};
  for (const auto &f : forms) {
    SCOPED_TRACE(f.pszForm);
    int status = StatusInChild([&] {
      int fds[2];
      if (pipe(fds) != 0) return Failed(20, "pipe", errno);
      Blocked b{f.form, fds[0]};
      if (int rc = CancelInside(RunBlocked, &b, b.bEntered)) return rc;
      if (!b.bUnwound) return Failed(21, "the guarded work's locals were never destroyed");
      if (b.bHandled) return Failed(22, "the handler ran as for an error");
      if (b.bReturned) return Failed(23, "the guarded call returned to its caller");
      return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  }
}

// The same through calls of the layer that wait in a cancellation point
// inside their boundary.
struct LayerWait {
  std::function<void()> pfnWait;  // blocks until cancelled
  std::atomic<bool> bEntered{false};
};

void *RunLayerWait(void *pv) {
  LayerWait &w = *static_cast<LayerWait *>(pv);
  w.bEntered.store(true);  // cancellation is deferred: it strikes in the wait itself
  w.pfnWait();
  return nullptr;
}

TEST(Boundary, AThreadCancelledInAWaitingCallEnds) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot follow a thread's cancellation";
  const std::string pipeName = "\\PIPE\\" + kvttest::TestName("");
  HPIPE hpipe = 0;
  const struct {
    const char *pszCall;
    std::function<APIRET()> pfnSetUp;  // in the child, before the thread starts
    std::function<void()> pfnWait;
  } calls[] = {
      {"DosSleep", [] { return APIRET{NO_ERROR}; }, [] { DosSleep(600000); }},
      {"DosConnectNPipe",
       [&] {
         return DosCreateNPipe(pipeName.c_str(), &hpipe, NP_ACCESS_DUPLEX | NP_NOINHERIT,
                               NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_MESSAGE | NP_UNLIMITED_INSTANCES, 4096, 4096, 0);
       },
       [&] { DosConnectNPipe(hpipe); }},
  };
  for (const auto &c : calls) {
    SCOPED_TRACE(c.pszCall);
    int status = StatusInChild([&] {
      if (APIRET rc = c.pfnSetUp()) return Failed(30, ("set-up failed with " + std::to_string(rc)).c_str());
      LayerWait w;
      w.pfnWait = c.pfnWait;
      return CancelInside(RunLayerWait, &w, w.bEntered);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Describe(status);
  }
}

}  // namespace
