// The reading loop. The buffer is the daemon's again as soon as the stream
// is copied: decoding and printing then take no time from its interval. A
// wait that times out looks for the stop flag and for the daemon's marker.
#include "collect.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "health.h"
#include "kvtcoding.h"
#include "os2sem.h"
#include "stream.h"
#include "streamwait.h"

namespace kvtmon {

namespace {

// Microseconds since 1970, as an archive keeps them, so that a stream read
// back from one shows the time it showed live.
int64_t WallNowUs() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// After a failed write: whether the reader of the output went away (a pipe
// into "head"), which ends the run quietly, as the user meant it to.
bool ReaderGone(int errSaved, FILE *pOut) {
  if (errSaved == EPIPE) return true;
  int fd = fileno(pOut);
  if (fd < 0) return false;
  pollfd pfd{fd, POLLOUT, 0};
  return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLERR | POLLHUP)) != 0;
}

// After decoding, so that the decoder still follows every node of the
// daemon's list; a group's own rows have no process and stay.
void KeepProcesses(const std::vector<uint32_t> &pids, kvt::Stream *pStream) {
  if (pids.empty()) return;
  std::erase_if(pStream->records, [&](const kvt::Record &record) {
    return kvt::IsTaskCode(record.pGroup->usCode) && record.ulBid != 0 &&
           std::find(pids.begin(), pids.end(), record.ulPid) == pids.end();
  });
}

// Waits until a stream is there: Count, or how the wait ended otherwise.
Outcome AwaitStream(const Collection &collection, const volatile sig_atomic_t *pbStop, std::string *pWhy) {
  switch (kvt::AwaitStream(collection.hevClient, pbStop, pWhy)) {
    case kvt::Wait::Ready:
      return Outcome::Count;
    case kvt::Wait::Signalled:
      return Outcome::Signalled;
    case kvt::Wait::DaemonGone:
      return Outcome::DaemonGone;
    case kvt::Wait::Failed:
      break;
  }
  return Outcome::WaitFailed;
}

}  // namespace

Outcome WaitFirstStream(const Collection &collection, const volatile sig_atomic_t *pbStop, std::string *pWhy) {
  return AwaitStream(collection, pbStop, pWhy);
}

bool BufferBytes(const void *pBuffer, ULONG *pcb) { return kvt::BufferBytes(pBuffer, pcb); }

Outcome Collect(const Collection &collection, const kvt::Catalog &catalog, const kvt::ReportOptions &options,
                const std::vector<uint32_t> &pids, uint64_t ulCount, const volatile sig_atomic_t *pbStop, FILE *pOut,
                const Recording &recording, std::string *pWhy) {
  kvt::Decoder decoder(catalog);
  kvt::Reporter reporter(catalog, options, pOut);
  // The buffer is as large as the daemon made it (KVT_BUFFER_SIZE): every
  // read stays inside it, whatever its length word says.
  ULONG cbBuffer = 0;
  if (!BufferBytes(collection.pBuffer, &cbBuffer)) {
    *pWhy = "the delta buffer's size cannot be learnt";
    return Outcome::WaitFailed;
  }
  decoder.SetBufferSize(cbBuffer);
  std::vector<uint8_t> copy(cbBuffer);
  const auto *pbBuffer = static_cast<const uint8_t *>(collection.pBuffer);
  uint64_t ulIndex = 0;
  uint64_t ullTicks = 0;  // summed over the streams so far: the elapsed time in timer ticks
  kvt::LossTeller losses;  // what the streams cannot show, told on standard error

  for (;;) {
    Outcome waited = AwaitStream(collection, pbStop, pWhy);
    if (waited != Outcome::Count) return waited;
    const int64_t llWallUs = WallNowUs();
    // A length word out of range still gets its 10 bytes copied, so that
    // the decoder can say what is wrong with it.
    uint32_t ulLength = GetLe32(pbBuffer);
    size_t cb = std::min<size_t>(std::max<uint32_t>(ulLength, kvt::kMinStream), cbBuffer);
    memcpy(copy.data(), pbBuffer, cb);
    APIRET rc = DosPostEventSem(collection.hevServer);
    if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED) {
      *pWhy = "giving the buffer back to the daemon failed (rc=" + std::to_string(rc) + ")";
      return Outcome::WaitFailed;
    }
    ++ulIndex;
    // The nodes before this stream, for a new file's header at a rotation.
    if (recording.pWriter != nullptr && !recording.pWriter->Write(copy.data(), cb, llWallUs, decoder.Nodes(), pWhy)) {
      *pWhy = "--record: " + *pWhy + "; the recording stops at stream " + std::to_string(ulIndex);
      return Outcome::OutputFailed;
    }

    kvt::Stream stream;
    kvt::DecodeError error;
    bool bDecoded = decoder.Decode(copy.data(), cb, &stream, &error);
    bool bHeader = ulLength >= kvt::kMinStream && ulLength <= cb;
    if (bHeader) ullTicks += GetLe32(copy.data() + 4);
    if (!bDecoded)
      fprintf(stderr, "kvtmon: stream %llu: offset %zu: %s\n", static_cast<unsigned long long>(ulIndex), error.offset,
              error.what.c_str());
    timespec tsNow{};
    clock_gettime(CLOCK_MONOTONIC, &tsNow);
    const uint64_t ullNowNs = static_cast<uint64_t>(tsNow.tv_sec) * 1000000000u + static_cast<uint64_t>(tsNow.tv_nsec);
    if (std::string lost = losses.Check(ullNowNs); !lost.empty()) fprintf(stderr, "kvtmon: %s\n", lost.c_str());
    bool bAny = !stream.records.empty();
    KeepProcesses(pids, &stream);
    // What was decoded before a fault is still shown.
    if ((bDecoded || bAny) && !recording.bQuiet) {
      kvt::StreamInfo info;
      info.ulIndex = ulIndex;
      info.dElapsed = catalog.ulTimerHz != 0 ? static_cast<double>(ullTicks) / catalog.ulTimerHz : 0;
      info.dWallTime = static_cast<double>(llWallUs) / 1e6;
      reporter.Report(info, stream);
    }
    if (!reporter.Flush()) {
      int err = errno;
      if (ReaderGone(err, pOut)) return Outcome::OutputGone;
      *pWhy = std::string("cannot write the report: ") + (err != 0 ? strerror(err) : "the write failed");
      return Outcome::OutputFailed;
    }
    if (ulCount != 0 && ulIndex >= ulCount) return Outcome::Count;
  }
}

}  // namespace kvtmon
