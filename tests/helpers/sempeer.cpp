// The second process of the semaphore and shared-memory tests. Its
// arguments are a list of steps run in order; every step prints one line
// "<step> <result code> [value]" to standard output, so that a test can
// follow it. A step works on the semaphore and the area of the last step
// that created or opened one.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "os2.h"

namespace {

// A pipe makes standard output fully buffered, so without the flush a line would stay in this
// process until it ends, and a test waiting for it would hang on a step such as "sleep".
void Say(const std::string &text) {
  printf("%s\n", text.c_str());
  fflush(stdout);
}

// "-" stands for a null name.
PCSZ NameArg(const char *psz) { return strcmp(psz, "-") == 0 ? nullptr : psz; }

// Always ten characters, so 26 gives "0x0000001a". The 0x prefix is what the semopen step looks
// for, so a handle printed by semcreate can be passed on as it stands.
std::string Hex(ULONG ul) {
  char sz[16];
  snprintf(sz, sizeof sz, "0x%08x", static_cast<unsigned>(ul));
  return sz;
}

int Usage() {
  fprintf(stderr,
          "usage: sempeer step...\n"
          "  semcreate <name|-> <posted 0|1> <shared 0|1>   semopen <name|0xhandle>\n"
          "  post  wait <ms|-1>  reset  query  close\n"
          "  shmcreate <name> <bytes> <text>   shmget <name>   shmwrite <text>   shmfree\n"
          "  awaitfile <path>   sleep   exit <code>   dosexit <code>\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  HEV hev = 0;
  char *pArea = nullptr;
  int i = 1;
  // Takes the next argument, or gives null once the list is used up. After the first null every
  // further call is null too, so a step that takes several arguments need only test the last.
  auto next = [&]() -> const char * { return i < argc ? argv[i++] : nullptr; };
  while (i < argc) {
    std::string step = argv[i++];
    if (step == "semcreate") {
      const char *pszName = next(), *pszPosted = next(), *pszShared = next();
      if (pszShared == nullptr) return Usage();
      APIRET rc = DosCreateEventSem(NameArg(pszName), &hev, atoi(pszShared) ? DC_SEM_SHARED : 0, atoi(pszPosted) != 0);
      Say("semcreate " + std::to_string(rc) + " " + Hex(hev));
    } else if (step == "semopen") {
      const char *psz = next();
      if (psz == nullptr) return Usage();
      APIRET rc;
      // A handle is opened with a null name and its value passed in hev; a name is opened with hev
      // set to 0, so that no handle from an earlier step goes in with it.
      if (strncmp(psz, "0x", 2) == 0) {
        hev = static_cast<HEV>(strtoul(psz, nullptr, 16));
        rc = DosOpenEventSem(nullptr, &hev);
      } else {
        hev = 0;
        rc = DosOpenEventSem(psz, &hev);
      }
      Say("semopen " + std::to_string(rc));
    } else if (step == "post") {
      Say("post " + std::to_string(DosPostEventSem(hev)));
    } else if (step == "wait") {
      const char *psz = next();
      if (psz == nullptr) return Usage();
      // Only the exact text "-1" means no time limit. The result line follows the call's return,
      // so until it appears the process is still waiting.
      ULONG ulTimeout = strcmp(psz, "-1") == 0 ? SEM_INDEFINITE_WAIT : static_cast<ULONG>(strtoul(psz, nullptr, 10));
      Say("wait " + std::to_string(DosWaitEventSem(hev, ulTimeout)));
    } else if (step == "reset") {
      ULONG ulCt = 0;
      APIRET rc = DosResetEventSem(hev, &ulCt);
      Say("reset " + std::to_string(rc) + " " + std::to_string(ulCt));
    } else if (step == "query") {
      ULONG ulCt = 0;
      APIRET rc = DosQueryEventSem(hev, &ulCt);
      Say("query " + std::to_string(rc) + " " + std::to_string(ulCt));
    } else if (step == "close") {
      // hev keeps its value, so a later step passes the same handle to the layer again.
      Say("close " + std::to_string(DosCloseEventSem(hev)));
    } else if (step == "shmcreate") {
      const char *pszName = next(), *pszBytes = next(), *pszText = next();
      if (pszText == nullptr) return Usage();
      PVOID pv = nullptr;
      APIRET rc = DosAllocSharedMem(&pv, NameArg(pszName), static_cast<ULONG>(strtoul(pszBytes, nullptr, 10)),
                                    PAG_READ | PAG_WRITE | PAG_COMMIT);
      // A failed creation leaves pArea at the area of an earlier step.
      if (rc == NO_ERROR) {
        pArea = static_cast<char *>(pv);
        strcpy(pArea, pszText);
      }
      Say("shmcreate " + std::to_string(rc));
    } else if (step == "shmget") {
      const char *pszName = next();
      if (pszName == nullptr) return Usage();
      PVOID pv = nullptr;
      APIRET rc = DosGetNamedSharedMem(&pv, pszName, PAG_READ | PAG_WRITE);
      if (rc == NO_ERROR) pArea = static_cast<char *>(pv);
      // The text is read only on success, because pArea may otherwise be null or belong to an
      // earlier area.
      Say("shmget " + std::to_string(rc) + (rc == NO_ERROR ? " " + std::string(pArea) : ""));
    } else if (step == "shmwrite") {
      const char *pszText = next();
      if (pszText == nullptr || pArea == nullptr) return Usage();
      strcpy(pArea, pszText);
      Say("shmwrite 0");
    } else if (step == "shmfree") {
      Say("shmfree " + std::to_string(DosFreeMem(pArea)));
      // Cleared whatever the result, so that a later shmwrite ends with the usage text instead of
      // writing through the old pointer.
      pArea = nullptr;
    } else if (step == "awaitfile") {
      const char *pszPath = next();
      if (pszPath == nullptr) return Usage();
      for (int n = 0; access(pszPath, F_OK) != 0; ++n) {
        if (n > 12000) return 3;  // a minute without the file: the test is gone
        usleep(5000);
      }
      Say("awaitfile 0");
    } else if (step == "sleep") {
      // Printed before the pause, since this step never finishes: the line tells the test that all
      // earlier steps are done. The loop is there because pause() returns after a handled signal.
      Say("sleep 0");
      for (;;) pause();
    } else if (step == "exit") {
      const char *psz = next();
      if (psz == nullptr) return Usage();
      exit(atoi(psz));
    } else if (step == "dosexit") {
      const char *psz = next();
      if (psz == nullptr) return Usage();
      DosExit(EXIT_PROCESS, static_cast<ULONG>(atoi(psz)));
    } else {
      return Usage();
    }
  }
  return 0;
}
