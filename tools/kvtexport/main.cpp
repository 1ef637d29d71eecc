// kvtexport: the Prometheus exporter. It collects every group the counter
// source offers through the client library, sums each stream into metric
// families and publishes their text, which an HTTP server hands to scrapers.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog.h"
#include "cfgpipe.h"
#include "exposition.h"
#include "health.h"
#include "hostns.h"
#include "kvtapi.h"
#include "kvtcoding.h"
#include "kvthealth.h"
#include "kvtversion.h"
#include "listen.h"
#include "options.h"
#include "os2proc.h"
#include "os2sem.h"
#include "server.h"
#include "signals.h"
#include "stream.h"
#include "streamwait.h"
#include "tally.h"

namespace {

using kvtexport::kExitDone;
using kvtexport::kExitFailure;
using kvtexport::kExitUsage;

// Its own namespace unless told: a kvtmon beside it gets the default one.
constexpr char kNamespace[] = "kvtexport";

int Fail(const std::string &what, int code = kExitFailure) {
  fprintf(stderr, "kvtexport: %s\n", what.c_str());
  return code;
}

// Renders both formats from one Families() call, so the two texts describe the same moment. The
// result is shared as const: a scrape that holds it keeps it alive after the next one is
// published.
std::shared_ptr<const kvtexport::Exposition> Expose(const kvtexport::Tally &tally) {
  auto exposition = std::make_shared<kvtexport::Exposition>();
  const std::vector<kvtexport::Family> families = tally.Families();
  exposition->text = kvtexport::Render(families, false);
  exposition->openMetrics = kvtexport::Render(families, true);
  return exposition;
}

// Whether cond holds, or comes to within kvt::kStopGraceMs.
template <class Cond>
bool WithinGrace(Cond cond) {
  for (ULONG ulWaited = 0; ulWaited < kvt::kStopGraceMs; ulWaited += 10) {
    if (cond()) return true;
    DosSleep(10);
  }
  return cond();
}

int Stop() {
  const USHORT rc = KvtApiStop();
  if (rc == 0) return kExitDone;
  // A service manager signals every process of the service at once: the
  // daemon may be ending of the same stop, and so not answer it.
  if (kvt::g_bStop != 0 && WithinGrace([] { return kvt::DaemonEnded(); })) return kExitDone;
  return Fail("KvtApiStop failed with " + std::to_string(rc) + kvt::DaemonEndNote());
}

// Whether a stop signal has come, or comes within the grace: the daemon's
// end is then the stop that both were sent (it may have taken its signal a
// moment before this process took its own).
bool StopSignalled() {
  return WithinGrace([] { return kvt::g_bStop != 0; });
}

// How the source learns of births and deaths, for the tally; a way that
// misses short-lived threads is told once, here too: the daemon's own line
// goes nowhere when it runs detached.
void ReadProcEvents(kvtexport::Tally *pTally) {
  static uint32_t ulTold = KVT_PROC_EVENTS_UNKNOWN;
  uint32_t ul = KVT_PROC_EVENTS_UNKNOWN;
  if (!kvt::ReadProcEventsState(&ul)) return;
  pTally->SetProcEvents(ul);
  if (ul == ulTold || (ul != KVT_PROC_EVENTS_UNAVAILABLE && ul != KVT_PROC_EVENTS_PID_NAMESPACE)) return;
  ulTold = ul;
  fprintf(stderr, "kvtexport: the counter source gets no process events %s: threads are found by comparing /proc "
                  "scans, which miss those that live less than an interval\n",
          ul == KVT_PROC_EVENTS_UNAVAILABLE ? "(it may not subscribe to them, or none reach this network namespace)"
                                            : "in this PID namespace (they would carry the ids of another)");
}

// What KvtApiStart hands out for one collection. The client waits on hevClient for a filled buffer
// and posts hevServer to give it back; between the two the buffer is only read.
struct Collection {
  const uint8_t *pbBuffer = nullptr;
  HEV hevClient = 0, hevServer = 0;
};

// Reads streams until a signal or the end of the daemon. The buffer goes
// back to the daemon as soon as the stream is copied.
int Collect(const Collection &c, const kvt::Catalog &catalog, unsigned uTop, kvtexport::Server *pServer) {
  ULONG cbBuffer = 0;
  if (!kvt::BufferBytes(c.pbBuffer, &cbBuffer)) return Stop(), Fail("the delta buffer's size cannot be learnt");
  kvt::Decoder decoder(catalog);
  decoder.SetBufferSize(cbBuffer);
  kvtexport::Tally tally(catalog, uTop);
  std::vector<uint8_t> copy(cbBuffer);
  std::string why;
  for (;;) {
    switch (kvt::AwaitStream(c.hevClient, &kvt::g_bStop, &why)) {
      case kvt::Wait::Ready:
        break;
      case kvt::Wait::Signalled:
        return Stop();
      case kvt::Wait::DaemonGone:
        if (StopSignalled()) return kExitDone;
        return Fail("the collector daemon ended: " + kvt::DaemonEndReason());
      case kvt::Wait::Failed:
        Stop();
        return Fail(why);
    }
    const auto start = std::chrono::steady_clock::now();
    const uint32_t ulLength = GetLe32(c.pbBuffer);
    const size_t cb = std::min<size_t>(std::max<uint32_t>(ulLength, kvt::kMinStream), cbBuffer);
    memcpy(copy.data(), c.pbBuffer, cb);
    APIRET rc = DosPostEventSem(c.hevServer);
    if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED) {
      Stop();
      return Fail("giving the buffer back to the daemon failed (rc=" + std::to_string(rc) + ")");
    }
    kvt::Stream stream;
    kvt::DecodeError error;
    if (!decoder.Decode(copy.data(), cb, &stream, &error)) {
      fprintf(stderr, "kvtexport: a stream: offset %zu: %s\n", error.offset, error.what.c_str());
      tally.AddDecodeError();
    }
    tally.Add(stream, static_cast<size_t>(stream.ulLength) + kvt::kFullMargin > cbBuffer);
    if (kvt::SourceLosses l; kvt::ReadSourceLosses(&l))
      tally.SetSourceLosses(l.ullLostEvents, l.ullUnfinishedEnds, l.ullUnnumbered);
    ReadProcEvents(&tally);
    if (uint32_t ul = 0; kvt::ReadTaskSourceState(&ul)) tally.SetTaskSource(ul);
    tally.SetCollectionSeconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    pServer->Publish(Expose(tally));
  }
}

int Start(const kvtexport::Options &options, const kvt::Catalog &catalog, kvtexport::Server *pServer) {
  if (getenv(KVT_BUFFER_SIZE_ENV) == nullptr && setenv(KVT_BUFFER_SIZE_ENV, kvt::kBufferSize, 1) != 0)
    return Fail(std::string("cannot set ") + KVT_BUFFER_SIZE_ENV + ": " + strerror(errno));
  // The daemon is always started detached: on this process's streams (its
  // service's journal) its console lines would come several a second. Why
  // it ends reaches this process through its marker instead.
  if (unsetenv("OS2KVTEXEC") != 0) return Fail(std::string("cannot unset OS2KVTEXEC: ") + strerror(errno));
  USHORT rc = KvtApiInit();
  if (rc != 0) return Fail("KvtApiInit failed with " + std::to_string(rc));
  kvt::WatchDaemon();
  std::vector<std::string> names;
  for (const kvt::Group &g : catalog.groups) names.push_back(g.name);
  std::vector<PSZ> apszNames;
  apszNames.reserve(names.size());
  for (std::string &name : names) apszNames.push_back(name.data());
  PVOID pBuffer = nullptr;
  Collection c;
  rc = KvtApiStart(apszNames.data(), static_cast<USHORT>(apszNames.size()), static_cast<USHORT>(options.uSeconds),
                   &pBuffer, &c.hevClient, &c.hevServer, 0);
  if (rc == CFG_RET_COLLECTING) {
    // Its exit would end the daemon that serves the other application.
    fprintf(stderr, "kvtexport: the collector daemon is serving another application; set KVT_NAMESPACE\n");
    fflush(nullptr);
    _exit(kExitFailure);
  }
  if (rc != 0) return Fail("KvtApiStart failed with " + std::to_string(rc) + kvt::DaemonEndNote());
  c.pbBuffer = static_cast<const uint8_t *>(pBuffer);
  return Collect(c, catalog, options.uTop, pServer);
}

int Run(const kvtexport::Options &options) {
  std::string why;
  if (getenv("KVT_NAMESPACE") == nullptr && setenv("KVT_NAMESPACE", kNamespace, 1) != 0)
    return Fail(std::string("cannot set KVT_NAMESPACE: ") + strerror(errno));
  char szWhy[256];
  if (HostCheckNamespace(szWhy, sizeof szWhy) != NO_ERROR) return Fail(szWhy, kExitUsage);
  if (!kvt::InstallStopSignals(false, &why)) return Fail(why);
  int fd = -1;
  unsigned uPort = 0;
  bool bUsage = false;
  // An address text that cannot be used exits with 2, a socket that cannot be opened with 1.
  if (!kvtexport::OpenListener(options.listen, &fd, &uPort, &bUsage, &why))
    return Fail(why, bUsage ? kExitUsage : kExitFailure);
  kvt::Catalog catalog;
  // Until server.Start takes the socket over, each early return has to close it.
  if (!kvt::CatalogFromFacility(&catalog, &why)) return close(fd), Fail("cannot learn the counter groups: " + why);
  if (catalog.groups.empty()) return close(fd), Fail("the counter source offers no group that the collector knows");
  kvtexport::Server server;
  // A scrape may come before the first stream: this tally gives it the groups' series at zero.
  // Collect's own tally starts from zero as well, so no counter steps back.
  kvtexport::Tally empty(catalog, options.uTop);
  server.Publish(Expose(empty));
  // No close here: Start owns fd from the call on and closes it itself when it fails.
  if (!server.Start(fd, kvtexport::ServerLimits{}, &why)) return Fail(why);
  fprintf(stderr, "kvtexport: listening on %s, port %u\n", options.listen.c_str(), uPort);
  // Blocks for the whole run while the server answers from a thread of its own.
  const int code = Start(options, catalog, &server);
  server.Stop();
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  kvtexport::Options options;
  std::string why;
  if (!kvtexport::ParseOptions(argc, argv, &options, &why)) {
    fprintf(stderr, "kvtexport: %s\n%s", why.c_str(), kvtexport::UsageLine());
    return kExitUsage;
  }
  // Looked at only after every argument has parsed; help wins when the version is asked for too.
  if (options.bHelp) {
    fputs(kvtexport::UsageLine(), stdout);
    fputs(kvtexport::HelpText(), stdout);
    // The flush shows a failed write, to a full disk for example, which then exits with 1.
    return fflush(stdout) == 0 ? kExitDone : kExitFailure;
  }
  if (options.bVersion) {
    printf("kvtexport %s\n", KVT_VERSION);
    return fflush(stdout) == 0 ? kExitDone : kExitFailure;
  }
  return Run(options);
}
