// Diagnostics: standard error, and the sink of the service library.
#include "internal/diag.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "hostdiag.h"

namespace {
std::atomic<PFNDIAGSINK> g_pfnSink{nullptr};
std::atomic<PFNENDHOOK> g_pfnEnd{nullptr};
}  // namespace

extern "C" void HostSetDiagSink(PFNDIAGSINK pfn) { g_pfnSink.store(pfn); }

extern "C" void HostSetEndHook(PFNENDHOOK pfn) { g_pfnEnd.store(pfn); }

extern "C" void HostDiag(ULONG rc, PCSZ pszText) { host::Diag(rc, "%s", pszText ? pszText : ""); }

namespace host {

void Diag(ULONG rc, const char *fmt, ...) {
  char szText[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(szText, sizeof szText, fmt, ap);
  va_end(ap);
  // One write, so that lines of several threads and processes do not mix.
  char szLine[1100];
  int n = snprintf(szLine, sizeof szLine, "os2host[%d]: %s\n", static_cast<int>(getpid()), szText);
  if (n > 0) {
    size_t cb = static_cast<size_t>(n) < sizeof szLine ? static_cast<size_t>(n) : sizeof szLine - 1;
    ssize_t w = write(STDERR_FILENO, szLine, cb);
    (void)w;  // nothing more to do when standard error is gone
  }
  if (PFNDIAGSINK pfn = g_pfnSink.load()) pfn(rc, szText);
}

void RunEndHook() {
  if (PFNENDHOOK pfn = g_pfnEnd.load()) pfn();
}

}  // namespace host
