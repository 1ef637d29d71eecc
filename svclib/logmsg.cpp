// The trace: one line per entry, kept in a buffer of the process and
// appended to the file in chunks of whole lines, under an exclusive flock
// of the file, so that the threads of a process, and processes sharing one
// file, never tear a line. Also the sink through which the platform
// layer's diagnostics land.
// An entry: "YYYY-MM-DD HH:MM:SS.uuuuuu pid=<pid> tid=<tid> msg=<n> rc=<rc> <text>"
// in local time; control characters of the text appear as \n, \t, \xHH.
//
// The buffer is written out by LogMsgFlush, when the next entry would not
// fit its 64 KiB, by LogMsgStop or a move to another file, at every end of
// the process that the platform layer sees (exit, DosExit, a termination
// signal: its end hook), by an atexit routine of its own, and, as a best
// effort, on a fatal signal. After the end of the process has begun every
// entry is written at once.
//
// A write that would take the file past KVT_TRACE_MAX_BYTES first renames
// it to NAME.1 (replacing the older one) and starts NAME anew; a process
// whose descriptor no longer names NAME (another one rotated it) opens
// NAME again first. Both happen under the flock, so a chunk lands whole in
// one of the two files, and NAME.1 followed by NAME holds the newest
// entries in order.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "boundary.h"
#include "hostdiag.h"
#include "logmsg.h"
#include "nodestroy.h"
#include "ownfile.h"
#include "tracesettings.h"

namespace {

constexpr size_t kBufferBytes = size_t{64} * 1024;  // written out when the next entry would not fit
constexpr size_t kHeadBytes = 128;                  // room for stamp, pid, tid, msg and rc

struct Trace {
  std::mutex m;                                               // guards everything below but bOn; held around each write
  int fd = -1;                                                // the open trace, or -1 when the trace is off
  std::string path;                                           // where fd points
  unsigned long long ullMaxBytes = svclib::kDefaultMaxBytes;  // 0: no bound
  bool bReopen = false;        // a forked child: its descriptor is its parent's open file
  bool bWriteThrough = false;  // the end of the process has begun: no more buffering
  bool bRotateFailed = false;  // told once that NAME.1 cannot be made
  bool bFlushing = false;      // a write of the buffer is under way (for the fatal-signal path)
  char szPending[700] = "";    // a complaint to make once the lock is let go
  // The prefix "YYYY-MM-DD HH:MM:SS." of the second in secStamp.
  time_t secStamp = -1;
  char szStamp[32] = "";
  size_t cbStamp = 0;
  size_t cbUsed = 0;  // of ab: whole entries not yet written
  char ab[kBufferBytes];
  // fd >= 0, readable without the lock: a trace that is off costs callers
  // one load, which matters to loops that trace every step.
  std::atomic<bool> bOn{false};
  // The thread holding m (for the fatal-signal path), or 0.
  std::atomic<pid_t> tidOwner{0};
};

Trace &TheTrace() {
  static kvt::NoDestroy<Trace> trace;  // exit routines log after static destructors ran
  return *trace;
}

// m with its holder noted.
struct Locked {
  explicit Locked(Trace &t);
  ~Locked() {
    t_.tidOwner.store(0, std::memory_order_relaxed);
    t_.m.unlock();
  }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
  Trace &t_;
};

// The process's id, cached; a forked child's is set by the fork handler.
std::atomic<pid_t> g_pid{0};
pid_t Pid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The calling thread's id, cached per thread and taken anew in a forked
// child, with the entry's middle " pid=<pid> tid=<tid> msg=" made once.
// Initial-exec: read without a call to __tls_get_addr; svclib is loaded
// with its programs (a later load of it by name finds it loaded).
struct ThreadId {
  pid_t pid = 0, tid = 0;
  unsigned char cbMiddle = 0;
  char szMiddle[56] = {};
};
constinit thread_local ThreadId t_id __attribute__((tls_model("initial-exec")));

char *PutUnsigned(char *p, unsigned long long ull);

// A literal's characters without its NUL.
template <size_t N>
char *PutLiteral(char *p, const char (&sz)[N]) {
  std::copy_n(sz, N - 1, p);
  return p + N - 1;
}

ThreadId &ThisThread() {
  ThreadId &me = t_id;
  pid_t pid = Pid();
  if (me.pid != pid) {
    me.tid = gettid();
    me.pid = pid;
    char *q = me.szMiddle;
    q = PutUnsigned(PutLiteral(q, " pid="), static_cast<unsigned long long>(pid));
    q = PutUnsigned(PutLiteral(q, " tid="), static_cast<unsigned long long>(me.tid));
    q = PutLiteral(q, " msg=");
    me.cbMiddle = static_cast<unsigned char>(q - me.szMiddle);
  }
  return me;
}
pid_t Tid() { return ThisThread().tid; }

Locked::Locked(Trace &t) : t_(t) {
  t.m.lock();
  t.tidOwner.store(Tid(), std::memory_order_relaxed);
}

// Says why the trace stays off, the way the platform layer reports.
void Complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Complain(const char *fmt, ...) {
  char szText[700];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(szText, sizeof szText, fmt, ap);
  va_end(ap);
  HostDiag(0, szText);
}

// The complaint left while the lock was held, made now that it is not.
void ReportPending(Trace &t) {
  char szText[sizeof t.szPending];
  {
    Locked g(t);
    if (t.szPending[0] == '\0') return;
    memcpy(szText, t.szPending, sizeof szText);
    t.szPending[0] = '\0';
  }
  HostDiag(0, szText);
}

bool PlainName(const char *psz) {
  if (psz == nullptr || *psz == '\0') return false;
  if (strcmp(psz, ".") == 0 || strcmp(psz, "..") == 0) return false;
  return strchr(psz, '/') == nullptr;
}

// ---- Formatting ------------------------------------------------------------

char *PutUnsigned(char *p, unsigned long long ull) {
  if (ull < 10) {
    *p = static_cast<char>('0' + ull);
    return p + 1;
  }
  char sz[24];
  int n = 0;
  do {
    sz[n++] = static_cast<char>('0' + ull % 10);
    ull /= 10;
  } while (ull != 0);
  while (n > 0) *p++ = sz[--n];
  return p;
}

// Control characters would split or garble the line: shown as escapes.
// Writes at most 4 bytes per byte of psz.
char *PutEscaped(char *p, const char *psz) {
  static const char kHex[] = "0123456789abcdef";
  for (const unsigned char *q = reinterpret_cast<const unsigned char *>(psz); *q; ++q) {
    unsigned char c = *q;
    if (c >= 0x20 && c != 0x7f) {
      *p++ = static_cast<char>(c);
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '\n':
        *p++ = 'n';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '\t':
        *p++ = 't';
        break;
      default:
        *p++ = 'x';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
    }
  }
  return p;
}

// The stamp of now; the date and time are formatted once a second, the
// microseconds every time. The lock is held.
char *PutStampLocked(Trace &t, char *p) {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) ts = timespec{};
  if (ts.tv_sec != t.secStamp || t.cbStamp == 0) {
    tm tmNow{};
    time_t sec = ts.tv_sec;
    if (localtime_r(&sec, &tmNow) == nullptr) tmNow = tm{};
    char sz[96];  // room for any int the fields could hold
    int n = snprintf(sz, sizeof sz, "%04d-%02d-%02d %02d:%02d:%02d.", tmNow.tm_year + 1900, tmNow.tm_mon + 1,
                     tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);
    size_t cb = n > 0 ? static_cast<size_t>(n) : 0;
    if (cb >= sizeof t.szStamp) cb = sizeof t.szStamp - 1;
    memcpy(t.szStamp, sz, cb);
    t.cbStamp = cb;
    t.secStamp = ts.tv_sec;
  }
  memcpy(p, t.szStamp, t.cbStamp);
  p += t.cbStamp;
  // Three pairs of digits, each its own short computation (a loop of six
  // divisions would be one long chain).
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  unsigned us = static_cast<unsigned>(ts.tv_nsec) / 1000u;
  if (us > 999999u) us = 999999u;
  unsigned hi = us / 10000u, mid = (us / 100u) % 100u, lo = us % 100u;
  memcpy(p, kPairs + size_t{2} * hi, 2);
  memcpy(p + 2, kPairs + size_t{2} * mid, 2);
  memcpy(p + 4, kPairs + size_t{2} * lo, 2);
  return p + 6;
}

// The whole entry at p (room enough: kHeadBytes + 4 * strlen(pszText) + 1).
char *PutEntryLocked(Trace &t, char *p, ULONG msgid, ULONG rc, const char *pszText) {
  p = PutStampLocked(t, p);
  const ThreadId &me = ThisThread();
  memcpy(p, me.szMiddle, me.cbMiddle);
  p = PutUnsigned(p + me.cbMiddle, msgid);
  p = PutUnsigned(PutLiteral(p, " rc="), rc);
  *p++ = ' ';
  p = PutEscaped(p, pszText);
  *p++ = '\n';
  return p;
}

// ---- Writing ---------------------------------------------------------------

int RetryFlock(int fd, int op) {
  int r;
  do {
    r = flock(fd, op);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Writes all of cb bytes; false on a failure (disk full), after which the
// rest is dropped: the flock keeps other writers out, so a retry of the
// rest cannot tear a line of theirs.
bool WriteAll(int fd, const char *pb, size_t cb) {
  while (cb > 0) {
    ssize_t w = write(fd, pb, cb);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    pb += w;
    cb -= static_cast<size_t>(w);
  }
  return true;
}

// Opens path as a trace is opened; -1 with the reason in pszWhy.
int OpenTraceFile(const std::string &path, char *pszWhy, size_t cbWhy) {
  return OpenOwnFile(path.c_str(), OWNFILE_APPEND, pszWhy, static_cast<ULONG>(cbWhy));
}

// Leaves a complaint for after the lock (the first one wins).
void PendLocked(Trace &t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void PendLocked(Trace &t, const char *fmt, ...) {
  if (t.szPending[0] != '\0') return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(t.szPending, sizeof t.szPending, fmt, ap);
  va_end(ap);
}

void SetOffLocked(Trace &t) {
  if (t.fd >= 0) close(t.fd);
  t.fd = -1;
  t.bOn.store(false, std::memory_order_relaxed);
  t.cbUsed = 0;
}

// Makes fd the open file that path names, under an exclusive flock where
// the file system has one; false (and the trace off) when the path cannot
// be opened again.
bool LockCurrentLocked(Trace &t) {
  for (int tries = 0; tries < 8; ++tries) {
    if (!t.bReopen) {
      bool bLocked = RetryFlock(t.fd, LOCK_EX) == 0;
      struct stat stFd {
      }, stPath{};
      if (fstat(t.fd, &stFd) == 0 && stat(t.path.c_str(), &stPath) == 0 && stFd.st_dev == stPath.st_dev &&
          stFd.st_ino == stPath.st_ino)
        return true;
      if (bLocked) RetryFlock(t.fd, LOCK_UN);
    }
    // Rotated (or removed) by another process, or this is a forked child
    // whose descriptor shares its parent's flock: the path opened anew.
    char szWhy[600];
    int fd = OpenTraceFile(t.path, szWhy, sizeof szWhy);
    if (fd < 0) {
      PendLocked(t, "trace stopped: %s", szWhy);
      SetOffLocked(t);
      return false;
    }
    close(t.fd);
    t.fd = fd;
    t.bReopen = false;
  }
  return true;  // the name keeps moving: written to the file last opened
}

// Renames the locked file to NAME.1 and opens NAME anew, locked and named
// by the path (another process may have rotated that one too meanwhile);
// false (nothing changed, or the trace off) on a failure.
bool RotateLocked(Trace &t) {
  std::string old = t.path + ".1";
  if (rename(t.path.c_str(), old.c_str()) != 0) {
    if (errno == ENOENT) {  // removed from under it: a new file begins there
      t.bReopen = true;
      return LockCurrentLocked(t);
    }
    if (!t.bRotateFailed)
      PendLocked(t, "trace %s not rotated to %s: %s; it grows on", t.path.c_str(), old.c_str(), strerror(errno));
    t.bRotateFailed = true;
    return false;
  }
  // The old file's lock goes with its descriptor once the new one is open:
  // a process that waited for it finds the name moved and opens it again.
  t.bReopen = true;
  return LockCurrentLocked(t);
}

// The size of the open file, or 0 when it cannot be read.
unsigned long long SizeOf(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

// A bounded trace has its next MiB (at most up to the bound) allocated
// ahead, past its end (the size stays): appending to blocks already there
// costs the writer about a third less than having each one reserved as it
// is written. The file system may not offer it; then it is not asked again.
constexpr unsigned long long kAheadBytes = 1024ull * 1024;
std::atomic<bool> g_bNoAhead{false};
void AllocateAheadLocked(const Trace &t, unsigned long long ullSize, size_t cb) {
  if (t.ullMaxBytes == 0 || g_bNoAhead.load(std::memory_order_relaxed)) return;
  struct stat st {};
  if (fstat(t.fd, &st) != 0) return;
  unsigned long long ullHeld = static_cast<unsigned long long>(st.st_blocks) * 512;
  if (ullHeld >= ullSize + cb || ullSize >= t.ullMaxBytes) return;
  unsigned long long ullLen = t.ullMaxBytes - ullSize < kAheadBytes ? t.ullMaxBytes - ullSize : kAheadBytes;
  if (ullLen < cb) ullLen = cb;
  if (fallocate(t.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(ullSize), static_cast<off_t>(ullLen)) != 0 &&
      (errno == EOPNOTSUPP || errno == ENOSYS))
    g_bNoAhead.store(true, std::memory_order_relaxed);
}

// Writes pb (whole lines) to the trace: locked, reopened when rotated
// elsewhere, rotated where the bound would be passed.
void WriteLinesLocked(Trace &t, const char *pb, size_t cb) {
  if (t.fd < 0 || cb == 0) return;
  if (!LockCurrentLocked(t)) return;
  unsigned long long ullSize = t.ullMaxBytes != 0 ? SizeOf(t.fd) : 0;
  while (cb > 0) {
    size_t cbPart = cb;
    if (t.ullMaxBytes != 0 && !t.bRotateFailed) {
      unsigned long long ullRoom = ullSize < t.ullMaxBytes ? t.ullMaxBytes - ullSize : 0;
      if (cbPart > ullRoom) {
        // The whole lines that fit; none at all: a new file first, unless
        // this one is new already (a line longer than the bound goes alone).
        const char *pEnd =
            ullRoom > 0 ? static_cast<const char *>(memrchr(pb, '\n', static_cast<size_t>(ullRoom))) : nullptr;
        if (pEnd != nullptr) {
          cbPart = static_cast<size_t>(pEnd - pb) + 1;
        } else if (ullSize > 0) {
          if (!RotateLocked(t)) {
            if (t.fd < 0) return;
            continue;  // not rotated: written on as it is
          }
          ullSize = SizeOf(t.fd);  // another process may have written there first
          continue;
        } else {
          const char *pFirst = static_cast<const char *>(memchr(pb, '\n', cb));
          cbPart = pFirst != nullptr ? static_cast<size_t>(pFirst - pb) + 1 : cb;
        }
      }
    }
    AllocateAheadLocked(t, ullSize, cbPart);
    if (!WriteAll(t.fd, pb, cbPart)) break;  // disk full: the rest is lost
    ullSize += cbPart;
    pb += cbPart;
    cb -= cbPart;
  }
  RetryFlock(t.fd, LOCK_UN);
}

void FlushLocked(Trace &t) {
  if (t.cbUsed == 0) return;
  t.bFlushing = true;
  WriteLinesLocked(t, t.ab, t.cbUsed);
  t.cbUsed = 0;
  t.bFlushing = false;
}

void WriteEntry(ULONG msgid, ULONG rc, PCSZ pszText, bool bNow);

// The platform layer's diagnostics are rare and tell of trouble (a refused
// peer, a bad setting), often while the process waits for something else:
// written at once, with what was buffered before them.
void Sink(ULONG rc, PCSZ pszText) {
  kvt::GuardedElse([&] { WriteEntry(0, rc, pszText, true); }, [] {});
}

// ---- The end of the process and fatal signals -------------------------------

// From now on every entry is written at once.
void EndHook() {
  Trace &t = TheTrace();
  {
    Locked g(t);
    FlushLocked(t);
    t.bWriteThrough = true;
  }
  ReportPending(t);
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Async-signal-safe: the buffer's committed entries written with one
// write, unless a write of it is already under way in this thread; the lock
// is only tried, never waited for without end. Then the signal again, with
// its default action.
void OnFatalSignal(int sig) {
  int savedErrno = errno;
  Trace &t = TheTrace();
  bool bLocked = false;
  pid_t self = static_cast<pid_t>(t_id.pid == g_pid.load(std::memory_order_relaxed) ? t_id.tid : 0);
  for (int i = 0; i < 100 && !(bLocked = t.m.try_lock()); ++i) {
    if (self != 0 && t.tidOwner.load(std::memory_order_relaxed) == self) break;  // this thread holds it
    timespec ts{0, 1'000'000};
    nanosleep(&ts, nullptr);
  }
  // Held by this very thread, the entries before the one being formatted
  // are whole; held by a thread that does not let go, the same is hoped.
  if (!t.bFlushing && t.fd >= 0 && t.cbUsed > 0 && t.cbUsed <= sizeof t.ab) {
    bool bFlock = flock(t.fd, LOCK_EX) == 0;
    ssize_t w = write(t.fd, t.ab, t.cbUsed);
    (void)w;
    if (bFlock) flock(t.fd, LOCK_UN);
    t.cbUsed = 0;
  }
  if (bLocked) t.m.unlock();
  signal(sig, SIG_DFL);
  errno = savedErrno;
  raise(sig);
}

// The application's own handler, or its SIG_IGN, is its choice and stays.
void WatchFatalSignals() {
  for (int sig : kFatalSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &sa, nullptr);
  }
}

// At a fork the child drops its parent's buffered entries (the parent
// writes them), takes its own ids, and opens the file anew before it
// writes (a shared open file would share the flock too). The lock is only
// tried before the fork, never waited for: the platform layer's fork
// handler, which runs after this one, takes its own lock, under which it
// may report through the trace. The child starts with a new lock.
constinit thread_local bool t_bForkLocked __attribute__((tls_model("initial-exec"))) = false;
void LockForFork() { t_bForkLocked = TheTrace().m.try_lock(); }
void UnlockInParent() {
  if (t_bForkLocked) TheTrace().m.unlock();
  t_bForkLocked = false;
}
void UnlockInChild() {
  Trace &t = TheTrace();
  new (&t.m) std::mutex();
  t_bForkLocked = false;
  g_pid.store(getpid(), std::memory_order_relaxed);
  t.cbUsed = 0;
  t.bWriteThrough = false;
  t.bFlushing = false;
  t.tidOwner.store(0, std::memory_order_relaxed);
  if (t.fd >= 0) t.bReopen = true;
}

void AtExitFlush() { EndHook(); }

// Once per process: the end hook, the fork handlers, the fatal signals.
void ArmOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    HostSetEndHook(EndHook);
    pthread_atfork(LockForFork, UnlockInParent, UnlockInChild);
    atexit(AtExitFlush);
    WatchFatalSignals();
  });
}

// ---- Opening ---------------------------------------------------------------

// Closes the trace after writing out its buffer; the lock is held. A
// failure is only reported once the lock is let go (ReportClose), as the
// report may come back through LogMsg.
struct Closed {
  std::string path;  // the trace that was closed
  int err = 0;       // errno of a failed close, else 0
};
Closed CloseLocked(Trace &t) {
  FlushLocked(t);
  Closed c{t.path, 0};
  if (t.fd >= 0 && close(t.fd) != 0 && errno != EINTR) c.err = errno;
  t.fd = -1;
  t.bOn.store(false, std::memory_order_relaxed);
  t.path.clear();
  t.bReopen = false;
  return c;
}

void ReportClose(const Closed &c) {
  if (c.err != 0) Complain("closing the trace %s failed: %s", c.path.c_str(), strerror(c.err));
}

void CloseTrace() {
  Trace &t = TheTrace();
  Closed c;
  {
    Locked g(t);
    c = CloseLocked(t);
  }
  ReportClose(c);
  ReportPending(t);
}

void TurnOff() {
  HostSetDiagSink(nullptr);
  CloseTrace();
}

// Points the trace at pszFile (see LogMsgInit).
void OpenTrace(PCSZ pszFile) {
  Trace &t = TheTrace();
  if (!PlainName(pszFile)) {
    TurnOff();
    Complain("trace not opened: \"%s\" is not a plain file name", pszFile ? pszFile : "(null)");
    return;
  }
  // KVT_TRACE=0 keeps every trace of the processes off.
  const char *pszSwitch = getenv("KVT_TRACE");
  if (pszSwitch != nullptr && strcmp(pszSwitch, "0") == 0) {
    TurnOff();
    return;
  }
  std::string dir, why;
  if (!svclib::TraceDir(&dir, &why) || !svclib::MakeDirs(dir, &why)) {
    TurnOff();
    Complain("trace not opened: %s; going on without it", why.c_str());
    return;
  }
  std::string complaint;
  unsigned long long ullMax = svclib::MaxBytes(&complaint);
  std::string path = dir + "/" + pszFile;
  ArmOnce();
  bool bSame = false;
  {
    Locked g(t);
    t.ullMaxBytes = ullMax;
    bSame = t.fd >= 0 && t.path == path;
  }
  if (!bSame) {
    // Traces may lie in directories other users may write to: a file or
    // link they placed there is refused.
    char szWhy[600];
    int fd = OpenTraceFile(path, szWhy, sizeof szWhy);
    if (fd < 0) HostSetDiagSink(nullptr);
    Closed c;
    {
      Locked g(t);
      c = CloseLocked(t);
      if (fd >= 0) {
        t.fd = fd;
        t.bOn.store(true, std::memory_order_relaxed);
        t.path = path;
        t.bRotateFailed = false;
      }
    }
    ReportClose(c);
    ReportPending(t);
    if (fd < 0) {
      Complain("trace not opened: %s; going on without it", szWhy);
      return;
    }
  }
  HostSetDiagSink(Sink);
  if (!complaint.empty()) Complain("%s", complaint.c_str());
}

// Appends the texts as entries of msgid 0 and rc 0, one after the other,
// under one lock and with one reading of the clock.
void WriteTexts(ULONG cTexts, const PCSZ *apszTexts) {
  Trace &t = TheTrace();
  if (!t.bOn.load(std::memory_order_relaxed)) return;
  size_t cbMost = 0;
  for (ULONG i = 0; i < cTexts; ++i) cbMost += kHeadBytes + 4 * strlen(apszTexts[i] ? apszTexts[i] : "") + 1;
  if (cbMost > kBufferBytes) {
    for (ULONG i = 0; i < cTexts; ++i) WriteEntry(0, 0, apszTexts[i], false);
    return;
  }
  bool bPending;
  {
    Locked g(t);
    if (t.fd < 0) return;
    if (cbMost > sizeof t.ab - t.cbUsed) FlushLocked(t);
    char *pStart = t.ab + t.cbUsed;
    char *pEnd = PutEntryLocked(t, pStart, 0, 0, apszTexts[0] ? apszTexts[0] : "");
    // The later entries repeat the first one's head: stamp, pid, tid.
    const char *pHead = pStart;
    size_t cbHead = t.cbStamp + 6 + ThisThread().cbMiddle;
    for (ULONG i = 1; i < cTexts; ++i) {
      memmove(pEnd, pHead, cbHead);
      char *p = pEnd + cbHead;
      p = PutEscaped(PutLiteral(p, "0 rc=0 "), apszTexts[i] ? apszTexts[i] : "");
      *p++ = '\n';
      pEnd = p;
    }
    t.cbUsed = static_cast<size_t>(pEnd - t.ab);
    if (t.bWriteThrough) FlushLocked(t);
    bPending = t.szPending[0] != '\0';
  }
  if (bPending) ReportPending(t);
}

// Appends one entry to the trace, when it is on (see LogMsg).
void WriteEntry(ULONG msgid, ULONG rc, PCSZ pszText, bool bNow) {
  Trace &t = TheTrace();
  if (!t.bOn.load(std::memory_order_relaxed)) return;
  const char *pszBody = msgid == 0 ? (pszText ? pszText : "") : LogMsgText(msgid);
  size_t cbMost = kHeadBytes + 4 * strlen(pszBody) + 1;
  bool bPending;
  {
    Locked g(t);
    if (t.fd < 0) return;
    if (cbMost > sizeof t.ab - t.cbUsed) FlushLocked(t);
    if (cbMost <= sizeof t.ab) {
      char *pEnd = PutEntryLocked(t, t.ab + t.cbUsed, msgid, rc, pszBody);
      t.cbUsed = static_cast<size_t>(pEnd - t.ab);
      if (bNow || t.bWriteThrough) FlushLocked(t);
    } else {
      // An entry longer than the buffer: formatted apart, written alone.
      std::string line(cbMost, '\0');
      char *pEnd = PutEntryLocked(t, line.data(), msgid, rc, pszBody);
      WriteLinesLocked(t, line.data(), static_cast<size_t>(pEnd - line.data()));
    }
    bPending = t.szPending[0] != '\0';
  }
  if (bPending) ReportPending(t);
}

}  // namespace

extern "C" void LogMsgInit(PCSZ pszFile) {
  kvt::GuardedElse([&] { OpenTrace(pszFile); },
                   [] {
                     // Out of memory: the trace stays as it was.
                   });
}

extern "C" void LogMsg(ULONG msgid, ULONG rc, PCSZ pszText) {
  kvt::GuardedElse([&] { WriteEntry(msgid, rc, pszText, false); },
                   [] {
                     // Out of memory: the entry is lost.
                   });
}

extern "C" void LogTexts(ULONG cTexts, const PCSZ *apszTexts) {
  if (cTexts == 0 || apszTexts == nullptr) return;
  kvt::GuardedElse([&] { WriteTexts(cTexts, apszTexts); }, [] {});
}

extern "C" void LogFmt(PCSZ pszFmt, ...) {
  if (!LogMsgOn()) return;
  char szText[500];
  va_list ap;
  va_start(ap, pszFmt);
  vsnprintf(szText, sizeof szText, pszFmt, ap);
  va_end(ap);
  LogMsg(0, 0, szText);
}

// The text, cut after 499 bytes as LogFmt cuts it, then the number: the
// same entry as LogFmt("%s%lu") or ("%s%ld") gives, without the format.
namespace {
void TextThenNumber(PCSZ pszText, bool bNegative, unsigned long long ull) {
  if (!LogMsgOn()) return;
  char szText[500];
  constexpr size_t kMost = sizeof szText - 1;
  size_t cb = pszText != nullptr ? strnlen(pszText, kMost) : 0;
  memcpy(szText, pszText, cb);
  char szNum[24];
  char *pEnd = szNum;
  if (bNegative) *pEnd++ = '-';
  pEnd = PutUnsigned(pEnd, ull);
  size_t cbNum = static_cast<size_t>(pEnd - szNum);
  if (cbNum > kMost - cb) cbNum = kMost - cb;
  memcpy(szText + cb, szNum, cbNum);
  szText[cb + cbNum] = '\0';
  LogMsg(0, 0, szText);
}
}  // namespace

extern "C" void LogTextNum(PCSZ pszText, ULONG ul) {
  TextThenNumber(pszText, false, static_cast<unsigned long long>(static_cast<unsigned long>(ul)));
}

extern "C" void LogTextLong(PCSZ pszText, LONG l) {
  long v = static_cast<long>(l);
  unsigned long long ull = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  TextThenNumber(pszText, v < 0, ull);
}

extern "C" BOOL LogMsgOn(void) { return TheTrace().bOn.load(std::memory_order_relaxed) ? TRUE : FALSE; }

extern "C" void LogMsgFlush(void) {
  Trace &t = TheTrace();
  if (!t.bOn.load(std::memory_order_relaxed)) return;
  kvt::GuardedElse(
      [&] {
        {
          Locked g(t);
          FlushLocked(t);
        }
        ReportPending(t);
      },
      [] {});
}

extern "C" void LogMsgStop(void) {
  HostSetDiagSink(nullptr);
  kvt::GuardedElse([] { CloseTrace(); }, [] {});
}
