// A small monitoring client of the collector daemon, run by its end-to-end
// tests: configuration requests over the pipe and the reading of delta
// streams through the shared buffer and the two pacing semaphores. Its
// arguments are steps run in order; each prints one line that a test can
// wait for, and the first step that fails ends it with status 1.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfgpipe.h"
#include "clientsupport.h"
#include "os2.h"
#include "svclib.h"

namespace {

constexpr ULONG kStreamWaitMs = 20000;  // a stream that takes longer is not coming
// The first stream also waits for the source to load: a scenario of tens of
// thousands of events takes the daemon many seconds under a sanitizer.
constexpr ULONG kFirstStreamWaitMs = 90000;

int Usage() {
  fprintf(stderr,
          "usage: kvtpeer step...\n"
          "  start <seconds> <count> <name>...   a start request with count names\n"
          "  stop                                a stop request\n"
          "  raw <code>                          a request of that code, the rest a byte pattern\n"
          "  open                                opens the semaphores and the delta buffer\n"
          "  read                                waits for the next stream and prints it\n"
          "  post                                gives the buffer back to the daemon\n"
          "  streams <n>                         n times read and post\n"
          "  streamsuntil <n> <path>             read and post until the file path exists, n times at most\n"
          "  peek                                prints the buffer as it stands\n"
          "  quiet <ms>                          checks that no stream comes for that long\n"
          "  remove <path>                       removes a file (frees room on a full disk at a known step)\n");
  return 2;
}

// One exchange. The reply must be a whole message that repeats the request
// behind its return value; "reply <value>" is printed.
void Transact(std::vector<BYTE> &request) {
  std::vector<BYTE> reply(CFG_MSG_SIZE, 0);
  ULONG cbActual = 0, ulRet = 0;
  ULONG rc =
      CallPipe(KVT_PIPE_CFG, request.data(), CFG_MSG_SIZE, reply.data(), CFG_MSG_SIZE, &cbActual, 0xFFFFFFFF, &ulRet);
  if (rc != 0) Fail("callpipe " + std::to_string(rc));
  if (cbActual != CFG_MSG_SIZE) Fail("reply of " + std::to_string(cbActual) + " bytes");
  if (GetLe32(reply.data()) != ulRet) Fail("return value differs from the reply's first ULONG");
  if (memcmp(reply.data() + 4, request.data() + 4, CFG_MSG_SIZE - 4) != 0) Fail("reply does not repeat the request");
  Say("reply " + std::to_string(ulRet));
}

struct Reader {
  HEV hevClient = 0;
  HEV hevServer = 0;
  const BYTE *pBuf = nullptr;
  ULONG cbBuf = 0;  // the buffer's size, as the daemon made it
  int nStreams = 0;

  void Open() {
    APIRET rc = DosOpenEventSem(KVT_SEM_CLIENT, &hevClient);
    if (rc == NO_ERROR) rc = DosOpenEventSem(KVT_SEM_SERVER, &hevServer);
    PVOID pv = nullptr;
    if (rc == NO_ERROR) rc = DosGetNamedSharedMem(&pv, KVT_SHM_DELTADATA, PAG_READ);
    if (rc != NO_ERROR) Fail("open " + std::to_string(rc));
    pBuf = static_cast<const BYTE *>(pv);
    ULONG flBuf = 0;
    if (DosQueryMem(pv, &cbBuf, &flBuf) != NO_ERROR) Fail("open: the buffer's size is not known");
    Say("open 0");
  }

  // The stream in the buffer, its length checked.
  std::string Current(const char *pszWhat) {
    ULONG cb = GetLe32(pBuf);
    if (cb < 10 || cb > cbBuf) Fail(std::string(pszWhat) + " of length " + std::to_string(cb));
    return Hex(pBuf, cb);
  }

  void Read() {
    if (pBuf == nullptr) Fail("read before open");
    APIRET rc = DosWaitEventSem(hevClient, nStreams == 0 ? kFirstStreamWaitMs : kStreamWaitMs);
    if (rc != NO_ERROR) Fail("read wait " + std::to_string(rc));
    ULONG ulPosts = 0;
    rc = DosResetEventSem(hevClient, &ulPosts);
    if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET) Fail("read reset " + std::to_string(rc));
    ++nStreams;
    Say("stream " + std::to_string(nStreams) + " " + Current("stream"));
  }

  void Post() {
    APIRET rc = DosPostEventSem(hevServer);
    if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED) Fail("post " + std::to_string(rc));
    Say("posted " + std::to_string(nStreams));
  }
};

}  // namespace

int main(int argc, char **argv) {
  Reader reader;
  int i = 1;
  auto next = [&]() -> const char * { return i < argc ? argv[i++] : nullptr; };
  while (i < argc) {
    std::string step = argv[i++];
    if (step == "start") {
      const char *pszSeconds = next(), *pszCount = next();
      if (pszCount == nullptr) return Usage();
      unsigned long ulSeconds = strtoul(pszSeconds, nullptr, 10);
      unsigned long ulCount = strtoul(pszCount, nullptr, 10);
      std::vector<BYTE> request(CFG_MSG_SIZE, 0);
      request[0] = CFG_REQ_START;
      request[1] = static_cast<BYTE>(ulSeconds);
      request[2] = static_cast<BYTE>(ulSeconds >> 8);
      request[3] = static_cast<BYTE>(ulCount);
      request[4] = static_cast<BYTE>(ulCount >> 8);
      size_t off = CFG_START_NAMES;
      for (unsigned long n = 0; n < ulCount; ++n) {
        const char *pszName = next();
        if (pszName == nullptr) return Usage();
        size_t cb = strlen(pszName) + 1;
        if (off + cb + 2 > CFG_MSG_SIZE) Fail("names do not fit the request");
        memcpy(request.data() + off, pszName, cb);
        off += cb;
      }
      Transact(request);  // the two closing NUL bytes are there already
    } else if (step == "stop") {
      std::vector<BYTE> request(CFG_MSG_SIZE, 0);
      request[0] = CFG_REQ_STOP;
      Transact(request);
    } else if (step == "raw") {
      const char *pszCode = next();
      if (pszCode == nullptr) return Usage();
      std::vector<BYTE> request(CFG_MSG_SIZE);
      for (size_t k = 0; k < request.size(); ++k) request[k] = static_cast<BYTE>(k * 7 + 3);
      request[0] = static_cast<BYTE>(strtoul(pszCode, nullptr, 0));
      Transact(request);
    } else if (step == "open") {
      reader.Open();
    } else if (step == "read") {
      reader.Read();
    } else if (step == "post") {
      reader.Post();
    } else if (step == "streams") {
      const char *pszCount = next();
      if (pszCount == nullptr) return Usage();
      for (unsigned long n = strtoul(pszCount, nullptr, 10); n > 0; --n) {
        reader.Read();
        reader.Post();
      }
    } else if (step == "streamsuntil") {
      // A test that waits for an event in the streams ends the reading once
      // it has seen it, however many streams that took.
      const char *pszCount = next(), *pszPath = next();
      if (pszPath == nullptr) return Usage();
      for (unsigned long n = strtoul(pszCount, nullptr, 10); n > 0 && access(pszPath, F_OK) != 0; --n) {
        reader.Read();
        reader.Post();
      }
      Say("streams done " + std::to_string(reader.nStreams));
    } else if (step == "peek") {
      if (reader.pBuf == nullptr) Fail("peek before open");
      Say("buffer " + reader.Current("buffer"));
    } else if (step == "quiet") {
      const char *pszMs = next();
      if (pszMs == nullptr || reader.pBuf == nullptr) return Usage();
      APIRET rc = DosWaitEventSem(reader.hevClient, static_cast<ULONG>(strtoul(pszMs, nullptr, 10)));
      if (rc != ERROR_TIMEOUT) Fail("quiet " + std::to_string(rc));
      Say("quiet 0");
    } else if (step == "remove") {
      const char *pszPath = next();
      if (pszPath == nullptr) return Usage();
      if (unlink(pszPath) != 0) Fail(std::string("remove ") + pszPath + ": " + strerror(errno));
      Say("removed 0");
    } else {
      return Usage();
    }
  }
  return 0;
}
