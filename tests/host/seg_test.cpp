// A module's shared data segment and its start claim: zero at the first
// open, shared while anyone holds it, fresh again once every holder has
// ended (also by SIGKILL), removed after the last one; one claim at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "os2def.h"
#include "os2seg.h"
#include "support.h"

namespace {

// A module name of this test alone.
std::string Module() {
  std::string name = kvttest::TestName("", "");
  return name.substr(0, 64);
}

std::string SegmentFile(const std::string &module) {
  std::string lower;
  for (char c : module) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return kvttest::ObjectDir() + "/" + kvttest::Namespace() + ".seg." + lower;
}

// Children killed outright leave the file behind: the tests remove theirs.
struct RemoveAtEnd {
  std::string path;
  ~RemoveAtEnd() { unlink(path.c_str()); }
};

struct Child {
  pid_t pid;
  int fdFrom;  // what the child reports
};

// A child that opens the module's data, reports its first ULONG, stores
// ulStore there, and then ends as bHold says: waits to be killed, or leaves
// at once without any end processing.
Child OpenInChild(const std::string &module, ULONG ulStore, bool bHold) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    PVOID pv = nullptr;
    ULONG ul = 0xFFFFFFFF;
    if (DosGetSharedModuleData(module.c_str(), 64, &pv) == NO_ERROR) {
      ul = *static_cast<ULONG *>(pv);
      *static_cast<ULONG *>(pv) = ulStore;
    }
    if (write(fds[1], &ul, sizeof ul) != sizeof ul) _exit(1);
    if (bHold)
      for (;;) pause();
    _exit(0);
  }
  close(fds[1]);
  return Child{pid, fds[0]};
}

ULONG Report(Child &c) {
  ULONG ul = 0xEEEEEEEE;
  EXPECT_EQ(read(c.fdFrom, &ul, sizeof ul), static_cast<ssize_t>(sizeof ul));
  close(c.fdFrom);
  return ul;
}

int Reap(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

TEST(ModuleData, IsZeroAtFirstAndTheSameAddressComesBack) {
  RemoveAtEnd a{SegmentFile(Module())}, b{SegmentFile("x" + Module())};
  PVOID pv = nullptr, pv2 = nullptr;
  ASSERT_EQ(DosGetSharedModuleData(Module().c_str(), 100, &pv), NO_ERROR);
  const BYTE *pb = static_cast<const BYTE *>(pv);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(pb[i], 0) << "byte " << i;
  static_cast<ULONG *>(pv)[1] = 42;
  ASSERT_EQ(DosGetSharedModuleData(Module().c_str(), 8, &pv2), NO_ERROR);
  EXPECT_EQ(pv2, pv);
  EXPECT_EQ(static_cast<ULONG *>(pv2)[1], 42u);
  // Names are case-insensitive, like the platform's.
  ASSERT_EQ(DosGetSharedModuleData(("X" + Module()).c_str(), 8, &pv), NO_ERROR);
  ASSERT_EQ(DosGetSharedModuleData(("x" + Module()).c_str(), 8, &pv2), NO_ERROR);
  EXPECT_EQ(pv2, pv);
}

// The test process itself never opens the module: its children alone hold it.
TEST(ModuleData, IsSharedWhileHeldAndFreshAfterEveryHolderIsKilled) {
  std::string module = Module();
  RemoveAtEnd r{SegmentFile(module)};
  Child holder = OpenInChild(module, 7, true);
  EXPECT_EQ(Report(holder), 0u);
  Child reader = OpenInChild(module, 8, false);
  EXPECT_EQ(Report(reader), 7u);
  Reap(reader.pid);
  Child second = OpenInChild(module, 9, false);
  EXPECT_EQ(Report(second), 8u);
  Reap(second.pid);
  kill(holder.pid, SIGKILL);
  Reap(holder.pid);
  Child after = OpenInChild(module, 10, false);
  EXPECT_EQ(Report(after), 0u);
  Reap(after.pid);
}

TEST(ModuleData, GoesWithTheLastHolderThatEndsNormally) {
  std::string module = Module();
  RemoveAtEnd r{SegmentFile(module)};
  pid_t pid = fork();
  if (pid == 0) {
    PVOID pv = nullptr;
    if (DosGetSharedModuleData(module.c_str(), 8, &pv) != NO_ERROR) _exit(2);
    _exit(access(SegmentFile(module).c_str(), F_OK) == 0 ? 0 : 3);
  }
  EXPECT_EQ(WEXITSTATUS(Reap(pid)), 0);  // a bare _exit: the file stays
  EXPECT_TRUE(kvttest::Exists(SegmentFile(module)));
  pid = fork();
  if (pid == 0) {
    PVOID pv = nullptr;
    if (DosGetSharedModuleData(module.c_str(), 8, &pv) != NO_ERROR) _exit(2);
    exit(0);  // the end processing removes it
  }
  EXPECT_EQ(WEXITSTATUS(Reap(pid)), 0);
  EXPECT_FALSE(kvttest::Exists(SegmentFile(module)));
}

TEST(ModuleData, RefusesBadArguments) {
  PVOID pv = nullptr;
  struct Case {
    const char *pszModule;
    ULONG cb;
    APIRET rc;
  } cases[] = {{"", 8, ERROR_INVALID_NAME},        {"a/b", 8, ERROR_INVALID_NAME},
               {"a.b", 8, ERROR_INVALID_NAME},     {nullptr, 8, ERROR_INVALID_NAME},
               {"ok", 0, ERROR_INVALID_PARAMETER}, {"ok", 65537, ERROR_INVALID_PARAMETER}};
  for (const Case &c : cases)
    EXPECT_EQ(DosGetSharedModuleData(c.pszModule, c.cb, &pv), c.rc) << (c.pszModule ? c.pszModule : "(null)");
  EXPECT_EQ(DosGetSharedModuleData(std::string(65, 'a').c_str(), 8, &pv), ERROR_INVALID_NAME);
  EXPECT_EQ(DosGetSharedModuleData("ok", 8, nullptr), ERROR_INVALID_PARAMETER);
  // Larger than the area this process has mapped already.
  RemoveAtEnd r{SegmentFile(Module())};
  ASSERT_EQ(DosGetSharedModuleData(Module().c_str(), 8, &pv), NO_ERROR);
  EXPECT_EQ(DosGetSharedModuleData(Module().c_str(), 8192, &pv), ERROR_INVALID_PARAMETER);
}

TEST(ModuleClaim, IsHeldOnceAndLastsWhileAnyCopyLives) {
  std::string module = Module();
  RemoveAtEnd r{SegmentFile(module)};
  HFILE hf = 0, hf2 = 0;
  ASSERT_EQ(DosClaimModuleStart(module.c_str(), &hf), NO_ERROR);
  EXPECT_EQ(DosClaimModuleStart(module.c_str(), &hf2), ERROR_SEM_BUSY);
  // A child with the descriptor keeps the claim after our copy is closed.
  pid_t pid = fork();
  if (pid == 0)
    for (;;) pause();
  EXPECT_EQ(DosCloseModuleClaim(hf), NO_ERROR);
  EXPECT_EQ(DosClaimModuleStart(module.c_str(), &hf2), ERROR_SEM_BUSY);
  kill(pid, SIGKILL);
  Reap(pid);
  ASSERT_EQ(DosClaimModuleStart(module.c_str(), &hf2), NO_ERROR);
  // Closed on exec unless handed on.
  EXPECT_EQ(fcntl(static_cast<int>(hf2), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(DosCloseModuleClaim(hf2), NO_ERROR);
  EXPECT_EQ(DosClaimModuleStart("a/b", &hf2), ERROR_INVALID_NAME);
}

}  // namespace
