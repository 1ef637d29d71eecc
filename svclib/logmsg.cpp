// The trace: one line per entry, appended with a single write() so that
// the threads of a process, and processes sharing one file, never tear a
// line. Also the sink through which the platform layer's diagnostics land.
// An entry: "YYYY-MM-DD HH:MM:SS.uuuuuu pid=<pid> tid=<tid> msg=<n> rc=<rc> <text>"
// in local time; control characters of the text appear as \n, \t, \xHH.
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "boundary.h"
#include "hostdiag.h"
#include "logmsg.h"
#include "nodestroy.h"
#include "ownfile.h"

namespace {

struct Trace {
  std::mutex m;      // guards fd and path; held around each write
  int fd = -1;       // the open trace, or -1 when the trace is off
  std::string path;  // where fd points
  // fd >= 0, readable without the lock: a trace that is off costs callers
  // one load, which matters to loops that trace every step.
  std::atomic<bool> bOn{false};
};

Trace &TheTrace() {
  static kvt::NoDestroy<Trace> trace;  // exit routines log after static destructors ran
  return *trace;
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

bool PlainName(const char *psz) {
  if (psz == nullptr || *psz == '\0') return false;
  if (strcmp(psz, ".") == 0 || strcmp(psz, "..") == 0) return false;
  return strchr(psz, '/') == nullptr;
}

// Control characters would split or garble the line: shown as escapes.
void AppendEscaped(std::string &line, const char *psz) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(psz); *p; ++p) {
    switch (*p) {
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      default:
        if (*p < 0x20 || *p == 0x7f) {
          char sz[8];
          snprintf(sz, sizeof sz, "\\x%02x", *p);
          line += sz;
        } else {
          line += static_cast<char>(*p);
        }
    }
  }
}

void AppendStamp(std::string &line) {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) ts = timespec{};
  tm t{};
  time_t sec = ts.tv_sec;
  if (localtime_r(&sec, &t) == nullptr) t = tm{};
  char sz[96];  // room for any int the fields could hold
  snprintf(sz, sizeof sz, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
           t.tm_min, t.tm_sec, static_cast<long>(ts.tv_nsec / 1000));
  line += sz;
}

void Sink(ULONG rc, PCSZ pszText) { LogMsg(0, rc, pszText); }

// Closes the trace; the lock is held. A failure is only reported once the
// lock is let go (ReportClose), as the report may come back through LogMsg.
struct Closed {
  std::string path;  // the trace that was closed
  int err = 0;       // errno of a failed close, else 0
};
Closed CloseLocked(Trace &t) {
  Closed c{t.path, 0};
  if (t.fd >= 0 && close(t.fd) != 0 && errno != EINTR) c.err = errno;
  t.fd = -1;
  t.bOn.store(false, std::memory_order_relaxed);
  t.path.clear();
  return c;
}

void ReportClose(const Closed &c) {
  if (c.err != 0) Complain("closing the trace %s failed: %s", c.path.c_str(), strerror(c.err));
}

// Points the trace at pszFile (see LogMsgInit).
void OpenTrace(PCSZ pszFile) {
  Trace &t = TheTrace();
  if (!PlainName(pszFile)) {
    HostSetDiagSink(nullptr);
    Closed c;
    {
      std::lock_guard<std::mutex> g(t.m);
      c = CloseLocked(t);
    }
    ReportClose(c);
    Complain("trace not opened: \"%s\" is not a plain file name", pszFile ? pszFile : "(null)");
    return;
  }
  // KVT_TRACE=0 keeps every trace of the processes off: a daemon watching
  // thousands of threads would otherwise write lines per node per interval.
  const char *pszSwitch = getenv("KVT_TRACE");
  if (pszSwitch != nullptr && strcmp(pszSwitch, "0") == 0) {
    HostSetDiagSink(nullptr);
    Closed c;
    {
      std::lock_guard<std::mutex> g(t.m);
      c = CloseLocked(t);
    }
    ReportClose(c);
    return;
  }
  const char *pszDir = getenv("KVT_TRACE_DIR");
  std::string path = (pszDir && *pszDir) ? std::string(pszDir) + "/" + pszFile : std::string(pszFile);
  {
    std::lock_guard<std::mutex> g(t.m);
    if (t.fd >= 0 && t.path == path) {
      HostSetDiagSink(Sink);
      return;
    }
  }
  // Traces lie in directories other users may write to (the current one,
  // or KVT_TRACE_DIR): a file or link they placed there is refused.
  char szWhy[600];
  int fd = OpenOwnFile(path.c_str(), OWNFILE_APPEND, szWhy, sizeof szWhy);
  if (fd < 0) HostSetDiagSink(nullptr);
  Closed c;
  {
    std::lock_guard<std::mutex> g(t.m);
    c = CloseLocked(t);
    if (fd >= 0) {
      t.fd = fd;
      t.bOn.store(true, std::memory_order_relaxed);
      t.path = path;
    }
  }
  ReportClose(c);
  if (fd < 0) {
    Complain("trace not opened: %s; going on without it", szWhy);
    return;
  }
  HostSetDiagSink(Sink);
}

// Appends one entry to the trace, when it is on (see LogMsg).
void WriteEntry(ULONG msgid, ULONG rc, PCSZ pszText) {
  Trace &t = TheTrace();
  if (!t.bOn.load(std::memory_order_relaxed)) return;
  std::string line;
  line.reserve(160);
  AppendStamp(line);
  char sz[96];
  snprintf(sz, sizeof sz, " pid=%d tid=%d msg=%lu rc=%lu ", static_cast<int>(getpid()), static_cast<int>(gettid()),
           static_cast<unsigned long>(msgid), static_cast<unsigned long>(rc));
  line += sz;
  AppendEscaped(line, msgid == 0 ? (pszText ? pszText : "") : LogMsgText(msgid));
  line += '\n';
  std::lock_guard<std::mutex> g(t.m);
  if (t.fd < 0) return;
  ssize_t w;
  do {
    w = write(t.fd, line.data(), line.size());
  } while (w < 0 && errno == EINTR);
  // A failed or short write (disk full) is not retried: a second write
  // could land behind another process's line and tear this one.
  (void)w;
}

}  // namespace

extern "C" void LogMsgInit(PCSZ pszFile) {
  kvt::GuardedElse([&] { OpenTrace(pszFile); },
                   [] {
                     // Out of memory: the trace stays as it was.
                   });
}

extern "C" void LogMsg(ULONG msgid, ULONG rc, PCSZ pszText) {
  kvt::GuardedElse([&] { WriteEntry(msgid, rc, pszText); },
                   [] {
                     // Out of memory: the entry is lost.
                   });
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

extern "C" BOOL LogMsgOn(void) { return TheTrace().bOn.load(std::memory_order_relaxed) ? TRUE : FALSE; }

extern "C" void LogMsgStop(void) {
  HostSetDiagSink(nullptr);
  Trace &t = TheTrace();
  Closed c;
  {
    std::lock_guard<std::mutex> g(t.m);
    c = CloseLocked(t);
  }
  ReportClose(c);
}
