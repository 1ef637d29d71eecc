// Page memory, the high-resolution timer and modules of the platform layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "os2.h"
#include "support.h"
#include "svclib.h"

namespace {

// --- page memory ---------------------------------------------------------------

// The permissions of the mapping that holds p, as /proc/self/maps shows them.
std::string PermissionsAt(const void *p) {
  // The map is read afresh on each call, so the answer follows every allocation and free made just
  // before it. An address in no mapping falls through the loop and gives an empty string.
  std::ifstream f("/proc/self/maps");
  std::string line;
  auto addr = reinterpret_cast<uintptr_t>(p);
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string range, perms;
    ss >> range >> perms;
    // Each line starts with a range in hex without a 0x prefix, such as 1000-3000, which gives lo
    // 0x1000 and hi 0x3000.
    uintptr_t lo = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    uintptr_t hi = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    // The end of a range is exclusive: 0x2fff lies in 1000-3000, 0x3000 does not. Cutting to three
    // letters drops the private or shared mark, so "rw-p" compares as "rw-".
    if (lo <= addr && addr < hi) return perms.substr(0, 3);
  }
  return "";
}

TEST(DosAllocMem, GivesZeroedPageAlignedBlocksWithTheAccessAsked) {
  struct Case {
    ULONG flag;
    const char *pszPerms;
  };
  const Case cases[] = {
      {PAG_READ, "r--"},
      {PAG_READ | PAG_WRITE, "rw-"},
      // PAG_EXECUTE reads, and never executes: nothing mapped here is code,
      // and writable executable pages are refused under MemoryDenyWriteExecute=.
      {PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_COMMIT | OBJ_TILE, "rw-"},  // what the collector asks
      {PAG_READ | PAG_EXECUTE, "r--"},
      {PAG_EXECUTE, "r--"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flag);
    PVOID pv = nullptr;
    // 5000 bytes are one page of 4096 and 904 bytes more, so the block must span 8192 bytes and
    // its last byte is at offset 8191.
    ASSERT_EQ(DosAllocMem(&pv, 5000, c.flag), NO_ERROR);
    ASSERT_NE(pv, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pv) % 4096, 0u);
    EXPECT_EQ(PermissionsAt(pv), c.pszPerms);
    EXPECT_EQ(PermissionsAt(static_cast<char *>(pv) + 8191), c.pszPerms);  // rounded up to two pages
    const auto *pb = static_cast<const unsigned char *>(pv);
    size_t cbNonZero = 0;
    // Every case expects at least "r--", so reading both pages cannot fault. Counting gives one
    // failure with a total instead of one for each byte.
    for (size_t i = 0; i < 8192; ++i) cbNonZero += pb[i] != 0;
    EXPECT_EQ(cbNonZero, 0u);
    EXPECT_EQ(DosFreeMem(pv), NO_ERROR);
    // pv is only compared as a number here; the memory behind it is no longer touched.
    EXPECT_EQ(PermissionsAt(pv), "");  // gone
  }
}

TEST(DosAllocMem, RefusesZeroSizeNoAccessAndUnknownFlags) {
  PVOID pv = nullptr;
  EXPECT_EQ(DosAllocMem(&pv, 0, PAG_READ | PAG_WRITE), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosAllocMem(&pv, 4096, PAG_COMMIT), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosAllocMem(&pv, 4096, PAG_READ | 0x8000), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosAllocMem(nullptr, 4096, PAG_READ), ERROR_INVALID_PARAMETER);
  // The first three calls were given &pv, so a refused call must leave the caller's pointer as it
  // was.
  EXPECT_EQ(pv, nullptr);
}

TEST(DosFreeMem, ReleasesOnceAndOnlyBlockBases) {
  PVOID pv = nullptr;
  ASSERT_EQ(DosAllocMem(&pv, 3 * 4096, PAG_READ | PAG_WRITE), NO_ERROR);
  memset(pv, 0xA5, 3 * 4096);
  int local = 0;
  // This address is page-aligned and mapped, so it can only be refused because it is not where the
  // block starts.
  EXPECT_EQ(DosFreeMem(static_cast<char *>(pv) + 4096), ERROR_INVALID_ADDRESS);  // inside, not the base
  EXPECT_EQ(DosFreeMem(&local), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(DosFreeMem(nullptr), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(PermissionsAt(pv), "rw-");  // the failed calls left it alone
  EXPECT_EQ(DosFreeMem(pv), NO_ERROR);
  EXPECT_EQ(DosFreeMem(pv), ERROR_INVALID_ADDRESS);
}

// --- the timer ------------------------------------------------------------------

uint64_t Ticks(const QWORD &qw) { return static_cast<uint64_t>(qw.ulHi) << 32 | qw.ulLo; }

uint64_t MonotonicMicroseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds are cut, not rounded: 2 s and 1999 ns give 2000001.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

TEST(DosTmrQueryTime, FollowsTheMonotonicClockInMicroseconds) {
  ULONG ulHz = 0;
  ASSERT_EQ(DosTmrQueryFreq(&ulHz), NO_ERROR);
  // At this frequency one tick is one microsecond, which lets the checks below compare ticks with
  // the clock without converting.
  EXPECT_EQ(ulHz, 1000000u);
  uint64_t ullBefore = MonotonicMicroseconds();
  QWORD qw{};
  ASSERT_EQ(DosTmrQueryTime(&qw), NO_ERROR);
  uint64_t ullAfter = MonotonicMicroseconds();
  // The reading is bracketed by two direct ones. Equality is allowed, as all three may fall within
  // the same microsecond.
  EXPECT_LE(ullBefore, Ticks(qw));
  EXPECT_LE(Ticks(qw), ullAfter);
  uint64_t ullPrev = Ticks(qw);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(DosTmrQueryTime(&qw), NO_ERROR);
    // Neighbouring readings may be equal, but none may go back. ASSERT stops at the first that
    // does.
    ASSERT_GE(Ticks(qw), ullPrev);
    ullPrev = Ticks(qw);
  }
  EXPECT_EQ(DosTmrQueryTime(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosTmrQueryFreq(nullptr), ERROR_INVALID_PARAMETER);
}

// --- modules --------------------------------------------------------------------

// The test program lives apart from the libraries: the module is found
// beside the platform layer.
TEST(DosLoadModule, FindsTheServiceLibraryAndItsEntries) {
  char szFail[100] = "";
  HMODULE hmod = 0;
  ASSERT_EQ(DosLoadModule(szFail, sizeof szFail, "svclib", &hmod), NO_ERROR) << szFail;
  EXPECT_NE(hmod, 0u);
  PFN pfn = nullptr;
  EXPECT_EQ(DosQueryProcAddr(hmod, 0, "CallPipe", &pfn), NO_ERROR);
  // Equal addresses show that the lookup reached the very copy of the library this program calls,
  // not a second one.
  EXPECT_EQ(pfn, reinterpret_cast<PFN>(&CallPipe));
  EXPECT_EQ(DosQueryProcAddr(hmod, 0, "LogMsg", &pfn), NO_ERROR);
  EXPECT_EQ(pfn, reinterpret_cast<PFN>(&LogMsg));
  EXPECT_EQ(DosQueryProcAddr(hmod, 0, "NoSuchEntry", &pfn), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(DosQueryProcAddr(hmod, 1, "CallPipe", &pfn), ERROR_INVALID_ORDINAL);
  EXPECT_EQ(DosQueryProcAddr(hmod + 1000, 0, "CallPipe", &pfn), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosQueryProcAddr(0, 0, "CallPipe", &pfn), ERROR_INVALID_HANDLE);

  // A second load of the same module gets its own handle. Freeing the first must end that handle
  // alone, so the entry is still found through hmod2.
  HMODULE hmod2 = 0;
  ASSERT_EQ(DosLoadModule(nullptr, 0, "svclib", &hmod2), NO_ERROR);
  EXPECT_NE(hmod2, hmod);
  EXPECT_EQ(DosFreeModule(hmod), NO_ERROR);
  EXPECT_EQ(DosQueryProcAddr(hmod, 0, "CallPipe", &pfn), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosFreeModule(hmod), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosQueryProcAddr(hmod2, 0, "CallPipe", &pfn), NO_ERROR);
  EXPECT_EQ(DosFreeModule(hmod2), NO_ERROR);
}

TEST(DosLoadModule, RefusesMalformedNames) {
  // The last name has only letters and digits but is 65 characters long, so its length alone is
  // what is wrong with it.
  for (const char *psz : {"", "../svclib", "svc lib", "svclib.so", "a/b", "svclib\n",
                          "a123456789b123456789c123456789d123456789e123456789f123456789g1234"}) {
    SCOPED_TRACE(psz);
    char szFail[100] = "";
    HMODULE hmod = 0;
    EXPECT_EQ(DosLoadModule(szFail, sizeof szFail, psz, &hmod), ERROR_INVALID_NAME);
    EXPECT_EQ(hmod, 0u);
  }
}

TEST(DosLoadModule, AnAbsentModuleGivesTheReasonBounded) {
  char szFail[300];
  // With no zero byte left in the buffer, the terminator that the string below relies on has to
  // come from the call.
  memset(szFail, 'x', sizeof szFail);
  HMODULE hmod = 0;
  ASSERT_EQ(DosLoadModule(szFail, sizeof szFail, "kvtnosuchmodule", &hmod), ERROR_MOD_NOT_FOUND);
  std::string reason = szFail;
  EXPECT_NE(reason.find("libkvtnosuchmodule.so"), std::string::npos) << reason;
  EXPECT_LT(reason.size(), sizeof szFail);

  char szShort[12];
  memset(szShort, 'x', sizeof szShort);
  ASSERT_EQ(DosLoadModule(szShort, sizeof szShort, "kvtnosuchmodule", &hmod), ERROR_MOD_NOT_FOUND);
  // Twelve bytes hold the first 11 characters of the same reason and the terminator.
  EXPECT_EQ(std::string(szShort), reason.substr(0, sizeof szShort - 1));
  EXPECT_EQ(DosLoadModule(nullptr, 0, "kvtnosuchmodule", &hmod), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(hmod, 0u);
}

// Beside the layer comes before the loader's path; the loader's path is
// still searched for what is not there.
TEST(DosLoadModule, SearchesBesideTheLayerThenTheLoadersPath) {
  // The directory gets two copies: libsvclib.so, which also exists beside the layer, shows which
  // place wins; libkvtcopy.so, which exists only here, shows that the loader's path is still
  // searched.
  std::string dir = kvttest::TempDir();
  std::string lib = kvttest::LibDir() + "/libsvclib.so";
  std::filesystem::copy_file(lib, dir + "/libsvclib.so");
  std::filesystem::copy_file(lib, dir + "/libkvtcopy.so");
  struct Case {
    const char *pszModule;
    std::string file;
  };
  const Case cases[] = {
      {"svclib", std::filesystem::canonical(lib).string()},
      {"kvtcopy", dir + "/libkvtcopy.so"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszModule);
    // The loader reads LD_LIBRARY_PATH when a program starts, so the search needs a new process;
    // setting it in this one would come too late.
    kvttest::Child child =
        kvttest::Spawn({kvttest::HelperPath("procpeer"), "module", c.pszModule}, {"LD_LIBRARY_PATH=" + dir});
    int status = kvttest::WaitChild(child);
    // The helper also exits with 0 when the load fails, so the result of the load is judged by its
    // output below.
    EXPECT_EQ(kvttest::ExitCode(status), 0);
    std::string out = child.Out();
    std::string file = out.substr(out.find("file=") + 5);
    file = file.substr(0, file.find('\n'));
    EXPECT_EQ(out.substr(0, out.find("file=")), "load rc=0\nquery rc=0\n");
    // Both sides are compared as resolved paths, since the loader may report a name with links or
    // dots in it. The weak form also accepts a path that does not exist, which then fails the
    // comparison instead of throwing.
    EXPECT_EQ(std::filesystem::weakly_canonical(file).string(), c.file);
  }
}

}  // namespace
