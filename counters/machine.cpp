// The machine's own counters, read from the Linux kernel's files: the
// source that the facility serves when no scenario is set. It runs on the
// real clock, sleeps for real, and refreshes at the collector's time stamp.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "counters/linux/provider.h"
#include "internal/diag.h"

namespace host::perf {
namespace lnx {

Settings ReadSettings() {
  Settings settings;
  const char *pszRoot = getenv("KVT_ROOT");
  if (pszRoot != nullptr && *pszRoot != '\0') settings.root = pszRoot;
  if (settings.root.back() != '/') settings.root += '/';
  const char *pszEvents = getenv("KVT_PROC_EVENTS");
  if (pszEvents != nullptr && strcmp(pszEvents, "0") == 0) settings.bProcEvents = false;
  if (settings.root != "/") settings.bProcEvents = false;
  const char *pszBpf = getenv("KVT_BPF");
  if (pszBpf != nullptr && strcmp(pszBpf, "0") == 0) settings.bBpf = false;
  const char *pszRcvBuf = getenv("KVT_PROC_EVENTS_RCVBUF");
  if (pszRcvBuf != nullptr && *pszRcvBuf != '\0') {
    char *pszEnd = nullptr;
    long l = strtol(pszRcvBuf, &pszEnd, 10);
    if (*pszEnd == '\0' && l > 0 && l <= (1L << 30))
      settings.cbEventsRcvBuf = static_cast<int>(l);
    else
      Diag(ERROR_INVALID_PARAMETER,
           "KVT_PROC_EVENTS_RCVBUF: \"%s\" is not a byte count from 1 to 1073741824; "
           "the listener's own is used",
           pszRcvBuf);
  }
  const char *pszNumbers = getenv("KVT_THD_NUMBERS");
  if (pszNumbers != nullptr && *pszNumbers != '\0') {
    char *pszEnd = nullptr;
    long l = strtol(pszNumbers, &pszEnd, 10);
    long lPid = 0;
    bool bOk = l >= 2 && l <= 0xFFFF;
    if (*pszEnd == ':') {
      const char *pszPid = pszEnd + 1;
      if (*pszPid >= '1' && *pszPid <= '9') lPid = strtol(pszPid, &pszEnd, 10);
      bOk = bOk && lPid > 0 && lPid <= INT32_MAX;
    }
    if (bOk && *pszEnd == '\0') {
      settings.ulThdNumbers = static_cast<ULONG>(l);
      settings.thdNumbersPid = static_cast<pid_t>(lPid);
    } else {
      Diag(ERROR_INVALID_PARAMETER,
           "KVT_THD_NUMBERS: \"%s\" is not a count of THD instance numbers from 2 to 65535, alone or with "
           ":PID after it; all 65535 are used",
           pszNumbers);
    }
  }
  return settings;
}

std::string UnderRoot(const Settings &settings, const char *pszPath) {
  while (*pszPath == '/') ++pszPath;
  return settings.root + pszPath;
}

}  // namespace lnx

namespace {

class MachineSource final : public Source {
 public:
  MachineSource() {
    lnx::Settings settings = lnx::ReadSettings();
    // Refreshed in this order: the threads take longest, so the cheap
    // system-wide files are read last, closest to the stream's stamp.
    parts_.push_back(lnx::MakeTaskPart(settings));
    parts_.push_back(lnx::MakeSystemPart(settings));
  }
  // Loaded system-wide first: the processors and disks are then the first
  // instances of every collection's list, ahead of thousands of threads,
  // and a full first stream still announces them.
  void Load(Store &store) override {
    for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) (*it)->Load(store);
  }
  void OnIntervalSleep(Store &store, ULONG, uint64_t) override {
    for (auto &part : parts_) part->OnIntervalSleep(store);
  }
  // The daemon reads the queue once per interval into a buffer of this
  // size: room for the births and deaths of some tens of thousands of
  // threads, so that a burst is not spread over many intervals.
  ULONG QueueSize() override { return 4u << 20; }
  void OnTimerRead(Store &store) override {
    for (auto &part : parts_) part->Refresh(store);
  }
  // Without this, a later collection's first stream would be compared with
  // the values of the previous one's last refresh. Which groups it samples
  // is known only once the reader has aliased their blocks, at the queue's
  // attach: the set-up's reading waits until then, so that it reads only
  // those.
  void OnCollectionSetUp(Store &) override { bSetUpDue_ = true; }
  void OnQueueAttach(Store &store) override {
    for (auto &part : parts_) part->OnQueueAttach(store);
    if (!bSetUpDue_) return;
    bSetUpDue_ = false;
    for (auto &part : parts_) part->OnCollectionSetUp(store);
  }

 private:
  std::vector<std::unique_ptr<lnx::Part>> parts_;
  bool bSetUpDue_ = false;  // a collection was set up and its queue is still to come
};

}  // namespace

std::unique_ptr<Source> MakeMachineSource() { return std::make_unique<MachineSource>(); }

}  // namespace host::perf
