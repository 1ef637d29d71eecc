// A monitoring application on the client library, run by tests: its
// arguments are steps run in order, each printing one line that a test can
// wait for. Calls of the library print their result and go on; a reading
// step that gets no stream ends the client with status 1.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfgpipe.h"
#include "clientsupport.h"
#include "kvtapi.h"
#include "os2.h"

namespace {

constexpr ULONG kStreamWaitMs = 20000;  // a stream that takes longer is not coming

// One Client serves the whole run: Start fills in the buffer pointer and the two semaphores, and
// Take and Post use them. A later step therefore depends on an earlier "start", and nStreams goes
// on counting from one reading step to the next.
struct Client {
  // Null means that no start has delivered a buffer yet; Take tests this before it touches a
  // semaphore or the data.
  PVOID pDeltaDataBuf = nullptr;
  HEV hevClient = 0;
  HEV hevServer = 0;
  int nStreams = 0;
  // Non-null just while a "read" step with a file runs. Take chooses by it between the file and a
  // printed line.
  FILE *pfStreams = nullptr;  // "read N FILE": the streams' bytes, back to back
};

// Returns the exit status 2, so that main can write "return Usage()" and the number lambda
// "exit(Usage())". A failed step ends with 1 instead.
int Usage() {
  fprintf(stderr,
          "usage: kvtclient step...\n"
          "  init                          KvtApiInit: \"init <rc>\"\n"
          "  start <seconds> <n> <name>... KvtApiStart: \"start <rc> client=<hev> server=<hev> buffer=<0|1>\"\n"
          "  longnames <n> <length>        KvtApiStart with n names of that length: \"start <rc> ...\"\n"
          "  read <n> [file]               n times: wait, reset, print \"stream <k> <hex>\" (or append\n"
          "                                the bytes to file), post: then \"read <n>\"\n"
          "  readuntil <n> <path>          as read, until the file exists, n times at most: \"read <k>\"\n"
          "  take                          wait and reset, print the stream, no post\n"
          "  post                          post the server semaphore: \"posted\"\n"
          "  quiet <ms>                    resets the client semaphore; no post comes for that long: \"quiet 0\"\n"
          "  stop                          KvtApiStop: \"stop <rc>\"\n"
          "  marker                        the daemon's pid from its marker: \"marker <pid>\" or \"marker absent\"\n"
          "  fakemarker <pid>              creates the marker itself, holding pid: \"fakemarker 0\"\n"
          "  stamp                         milliseconds since the client started: \"stamp <ms>\"\n"
          "  usage                         descriptors, named-object mappings and resident KiB:\n"
          "                                \"usage fds=<n> maps=<n> rss=<kib>\"\n"
          "  sleep <ms>                    sleeps\n"
          "  openfd <path>                 opens the file without close-on-exec: \"openfd <fd>\"\n"
          "  waitfile <path>               waits until the file exists: \"waitfile 0\"\n"
          "  hold                          waits for a signal for ever\n"
          "  exit <code>                   exit(code)\n"
          "  dosexit <code>                DosExit(EXIT_PROCESS, code)\n");
  return 2;
}

// The monotonic clock does not jump when the system time is set, but its zero point is arbitrary:
// only the difference of two values means anything.
double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The pointers handed to KvtApiStart point into the strings of names, so the caller must keep that
// vector alive and unchanged during the call. A refused start is printed like a successful one and
// does not end the client, which lets a test check the return code.
void Start(Client &c, std::vector<std::string> &names, USHORT gp) {
  std::vector<PSZ> apsz;
  for (std::string &s : names) apsz.push_back(s.data());
  USHORT rc =
      KvtApiStart(apsz.data(), static_cast<USHORT>(apsz.size()), gp, &c.pDeltaDataBuf, &c.hevClient, &c.hevServer, 0);
  Say("start " + std::to_string(rc) + " client=" + std::to_string(c.hevClient) +
      " server=" + std::to_string(c.hevServer) + " buffer=" + (c.pDeltaDataBuf != nullptr ? "1" : "0"));
}

// The stream: wait for the client semaphore, reset it, take the length word.
void Take(Client &c) {
  if (c.pDeltaDataBuf == nullptr) Fail("read before a successful start");
  APIRET rc = DosWaitEventSem(c.hevClient, kStreamWaitMs);
  if (rc != NO_ERROR) Fail("read wait " + std::to_string(rc));
  // The reset has to come before Post gives the buffer back. Were it done afterwards, it could
  // wipe out the post for the next stream, and the next wait would run into its timeout.
  ULONG ulPosts = 0;
  rc = DosResetEventSem(c.hevClient, &ulPosts);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET) Fail("read reset " + std::to_string(rc));
  const BYTE *pb = static_cast<const BYTE *>(c.pDeltaDataBuf);
  // The length counts its own four bytes, as the output starts at pb and not behind the word. With
  // 2c 01 00 00 at the front, cb is 300 and the printed line carries 600 hex digits.
  ULONG cb = GetLe32(pb);
  ULONG cbArea = 0, flArea = 0;
  if (DosQueryMem(c.pDeltaDataBuf, &cbArea, &flArea) != NO_ERROR) Fail("the buffer's size is not known");
  // Must stay ahead of the output below: Hex and fwrite read cb bytes from the area, and a length
  // beyond its size would take them past its end.
  if (cb < 10 || cb > cbArea) Fail("stream of length " + std::to_string(cb));
  ++c.nStreams;
  if (c.pfStreams != nullptr) {
    if (fwrite(pb, 1, cb, c.pfStreams) != cb) Fail("cannot write the stream");
  } else {
    Say("stream " + std::to_string(c.nStreams) + " " + Hex(pb, cb));
  }
}

// A semaphore that is already posted is no failure: a second post before the other side has reset
// it leaves it posted all the same.
void Post(Client &c) {
  APIRET rc = DosPostEventSem(c.hevServer);
  if (rc != NO_ERROR && rc != ERROR_ALREADY_POSTED) Fail("post " + std::to_string(rc));
}

// Any error in getting the area prints "marker absent", not just a missing name. The pid is the
// little-endian word at the start of the area.
void Marker() {
  PVOID pv = nullptr;
  if (DosGetNamedSharedMem(&pv, KVT_SHM_RUNNING, PAG_READ) != NO_ERROR) {
    Say("marker absent");
    return;
  }
  Say("marker " + std::to_string(GetLe32(static_cast<const BYTE *>(pv))));
}

// The area is not freed here, so it stays mapped while later steps run. An allocation that fails,
// as when the name is taken, ends the client.
void FakeMarker(ULONG ulPid) {
  PVOID pv = nullptr;
  APIRET rc = DosAllocSharedMem(&pv, KVT_SHM_RUNNING, KVT_RUNNING_SIZE, PAG_COMMIT | PAG_READ | PAG_WRITE);
  if (rc != NO_ERROR) Fail("fakemarker " + std::to_string(rc));
  PBYTE pb = static_cast<PBYTE>(pv);
  // Lowest byte first, the order in which Marker reads it back: pid 4660 (0x1234) is stored as 34
  // 12 00 00.
  for (int i = 0; i < 4; ++i) pb[i] = static_cast<BYTE>(ulPid >> (8 * i));
  Say("fakemarker 0");
}

// The descriptors this process has open, and its resident set in KiB.
void SayResources() {
  // The count is taken before the other /proc files are opened, so they do not add to it. With
  // descriptors 0, 1 and 2 open, the listing shows four entries, one of them for the directory
  // itself, and 3 is printed.
  size_t cFds = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) cFds += e->d_name[0] != '.';
    closedir(d);
    --cFds;  // the directory's own
  }
  unsigned long ulRss = 0;
  if (FILE *pf = fopen("/proc/self/status", "r")) {
    char sz[256];
    while (fgets(sz, sizeof sz, pf) != nullptr)
      if (strncmp(sz, "VmRSS:", 6) == 0) ulRss = strtoul(sz + 6, nullptr, 10);
    fclose(pf);
  }
  // Each matching line of the maps file counts, so an object mapped twice counts twice.
  size_t cMaps = 0;  // mappings of named objects
  if (FILE *pf = fopen("/proc/self/maps", "r")) {
    char sz[4096];
    // Named areas and semaphores are files "<namespace>.shm.<name>" and "<namespace>.sem.<name>".
    while (fgets(sz, sizeof sz, pf) != nullptr)
      cMaps += strstr(sz, ".shm.") != nullptr || strstr(sz, ".sem.") != nullptr;
    fclose(pf);
  }
  Say("usage fds=" + std::to_string(cFds) + " maps=" + std::to_string(cMaps) + " rss=" + std::to_string(ulRss));
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  double msStart = NowMs();
  Client c;
  int i = 1;
  // Both lambdas advance the same i as the loop, so each step consumes exactly its own arguments
  // and leaves i at the next step's name.
  auto next = [&]() -> const char * { return i < argc ? argv[i++] : nullptr; };
  // A missing argument ends the client with status 2. Text that does not start with a number gives
  // 0.
  auto number = [&]() -> unsigned long {
    const char *psz = next();
    if (psz == nullptr) exit(Usage());
    return strtoul(psz, nullptr, 10);
  };
  // Arguments are parsed as the steps run: when a wrong one is met, the steps before it have
  // already taken effect.
  while (i < argc) {
    std::string step = argv[i++];
    if (step == "init") {
      Say("init " + std::to_string(KvtApiInit()));
    } else if (step == "start") {
      USHORT gp = static_cast<USHORT>(number());
      unsigned long n = number();
      std::vector<std::string> names;
      // The count alone decides where the names end, so a name may be spelled like a step.
      for (unsigned long k = 0; k < n; ++k) {
        const char *psz = next();
        if (psz == nullptr) return Usage();
        names.emplace_back(psz);
      }
      Start(c, names, gp);
    } else if (step == "longnames") {
      unsigned long n = number(), cb = number();
      std::vector<std::string> names;
      // For n = 3 and cb = 5 the names are AAAAA, BBBBB and CCCCC. The letters start over after Z,
      // so from the 27th on the names repeat earlier ones.
      for (unsigned long k = 0; k < n; ++k) names.emplace_back(cb, static_cast<char>('A' + k % 26));
      Start(c, names, 1);
    } else if (step == "read") {
      unsigned long n = number();
      // A file is recognized by its leading slash, which no step name has; a relative path would
      // be taken for the next step. Append mode lets several read steps collect into one file.
      if (i < argc && argv[i][0] == '/') {
        c.pfStreams = fopen(argv[i++], "ab");
        if (c.pfStreams == nullptr) Fail("cannot open the stream file");
      }
      for (unsigned long k = 0; k < n; ++k) {
        Take(c);
        Post(c);
      }
      // Buffered bytes may reach the disk only at fclose, so a write error can show up here first.
      if (c.pfStreams != nullptr && fclose(c.pfStreams) != 0) Fail("cannot write the stream file");
      // Without this a later Take would write to the closed file instead of printing its stream.
      c.pfStreams = nullptr;
      Say("read " + std::to_string(n));
    } else if (step == "readuntil") {
      // As read, until the file named exists (a test that has seen in the
      // streams what it waited for), n streams at most.
      unsigned long n = number();
      const char *psz = next();
      if (psz == nullptr) return Usage();
      unsigned long k = 0;
      // The file is looked for before each stream. If it exists at the outset, no stream is taken
      // and "read 0" is printed; if it appears during a wait, that stream is still taken and
      // posted.
      for (; k < n && access(psz, F_OK) != 0; ++k) {
        Take(c);
        Post(c);
      }
      Say("read " + std::to_string(k));
    } else if (step == "take") {
      // The server semaphore is left alone, so a test can hold the buffer until it gives a "post"
      // step.
      Take(c);
    } else if (step == "post") {
      Post(c);
      Say("posted");
    } else if (step == "quiet") {
      ULONG ms = static_cast<ULONG>(number());
      // A stream published before this step does not count.
      ULONG ulPosts = 0;
      APIRET rc = DosResetEventSem(c.hevClient, &ulPosts);
      if (rc != NO_ERROR && rc != ERROR_ALREADY_RESET) Fail("quiet reset " + std::to_string(rc));
      rc = DosWaitEventSem(c.hevClient, ms);
      // Only a timeout is success. If a stream does come, the wait returns 0 and the line reads
      // "fail quiet 0", as against "quiet 0" below.
      if (rc != ERROR_TIMEOUT) Fail("quiet " + std::to_string(rc));
      Say("quiet 0");
    } else if (step == "stop") {
      Say("stop " + std::to_string(KvtApiStop()));
    } else if (step == "marker") {
      Marker();
    } else if (step == "fakemarker") {
      FakeMarker(static_cast<ULONG>(number()));
    } else if (step == "stamp") {
      Say("stamp " + std::to_string(static_cast<long>(NowMs() - msStart)));
    } else if (step == "usage") {
      SayResources();
    } else if (step == "openfd") {
      const char *psz = next();
      if (psz == nullptr) return Usage();
      // The descriptor is left open on purpose for what follows and so adds one to a later
      // "usage". A failed open prints -1 and the run goes on.
      Say("openfd " + std::to_string(open(psz, O_RDONLY)));  // no O_CLOEXEC: children get it
    } else if (step == "sleep") {
      DosSleep(static_cast<ULONG>(number()));
    } else if (step == "waitfile") {
      const char *psz = next();
      if (psz == nullptr) return Usage();
      while (access(psz, F_OK) != 0) DosSleep(5);
      Say("waitfile 0");
    } else if (step == "hold") {
      // Printed first, so that a test knows the client has got here before it sends a signal. The
      // loop resumes the wait if a handler returns.
      Say("hold");
      for (;;) pause();
    } else if (step == "exit") {
      exit(static_cast<int>(number()));
    } else if (step == "dosexit") {
      DosExit(EXIT_PROCESS, static_cast<ULONG>(number()));
    } else {
      return Usage();
    }
  }
  // Running out of steps does not call KvtApiStop; a test that wants an orderly end gives "stop"
  // as a step.
  return 0;
}
