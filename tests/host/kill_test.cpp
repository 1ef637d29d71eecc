// Ending the process that a named shared memory names: only a live
// holder of the area is signalled; a process that merely has the id, an
// area whose creator has ended, id 0 and the caller's own id are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "os2kill.h"
#include "os2proc.h"
#include "os2shm.h"
#include "support.h"

namespace {

constexpr ULONG kFlags = PAG_COMMIT | PAG_READ | PAG_WRITE;

std::string AreaName() { return kvttest::TestName("\\SHAREMEM\\"); }

void PutPid(PVOID pv, ULONG ulPid) {
  auto *pb = static_cast<BYTE *>(pv);
  for (int i = 0; i < 4; ++i) __atomic_store_n(pb + i, static_cast<BYTE>(ulPid >> (8 * i)), __ATOMIC_RELEASE);
}

// A child that SIGTERM ends outright (not through an inherited handler,
// which a sanitizer's runtime may hold back while the child sleeps).
pid_t Sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    for (;;) pause();
  }
  return pid;
}

bool Alive(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

int EndOf(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(KillHolder, EndsAProcessThatHoldsTheArea) {
  PVOID pv = nullptr;
  ASSERT_EQ(DosAllocSharedMem(&pv, AreaName().c_str(), 4096, kFlags), NO_ERROR);
  pid_t holder = Sleeper();  // forked after the creation: it has the area open
  PutPid(pv, static_cast<ULONG>(holder));
  EXPECT_EQ(DosKillSharedMemHolder(DKP_PROCESS, AreaName().c_str(), 0), NO_ERROR);
  EXPECT_EQ(EndOf(holder), SIGTERM);
}

TEST(KillHolder, LeavesAProcessThatOnlyHasTheId) {
  pid_t other = Sleeper();  // forked before the area existed
  PVOID pv = nullptr;
  ASSERT_EQ(DosAllocSharedMem(&pv, AreaName().c_str(), 4096, kFlags), NO_ERROR);
  PutPid(pv, static_cast<ULONG>(other));
  EXPECT_EQ(DosKillSharedMemHolder(DKP_PROCESS, AreaName().c_str(), 50), ERROR_INVALID_PROCID);
  EXPECT_TRUE(Alive(other));
  kill(other, SIGKILL);
  EndOf(other);
}

TEST(KillHolder, LeavesTheIdOfAnAreaWhoseCreatorHasEnded) {
  pid_t other = Sleeper();
  pid_t creator = fork();
  if (creator == 0) {
    PVOID pv = nullptr;
    if (DosAllocSharedMem(&pv, AreaName().c_str(), 4096, kFlags) != NO_ERROR) _exit(1);
    PutPid(pv, static_cast<ULONG>(other));
    _exit(0);  // no end processing: the name stays, stale
  }
  int status = 0;
  ASSERT_EQ(waitpid(creator, &status, 0), creator);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(DosKillSharedMemHolder(DKP_PROCESS, AreaName().c_str(), 50), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(Alive(other));
  kill(other, SIGKILL);
  EndOf(other);
}

// The creator writes its id just after creating the area.
TEST(KillHolder, WaitsForAnIdThatIsStill0) {
  PVOID pv = nullptr;
  ASSERT_EQ(DosAllocSharedMem(&pv, AreaName().c_str(), 4096, kFlags), NO_ERROR);
  EXPECT_EQ(DosKillSharedMemHolder(DKP_PROCESS, AreaName().c_str(), 30), ERROR_INVALID_PROCID);
  pid_t holder = Sleeper();
  std::thread writer([&] {
    DosSleep(100);
    PutPid(pv, static_cast<ULONG>(holder));
  });
  EXPECT_EQ(DosKillSharedMemHolder(DKP_PROCESS, AreaName().c_str(), 5000), NO_ERROR);
  writer.join();
  EXPECT_EQ(EndOf(holder), SIGTERM);
}

TEST(KillHolder, RefusesTheCallerAndBadArguments) {
  PVOID pv = nullptr;
  ASSERT_EQ(DosAllocSharedMem(&pv, AreaName().c_str(), 4096, kFlags), NO_ERROR);
  PutPid(pv, static_cast<ULONG>(getpid()));
  EXPECT_EQ(DosKillSharedMemHolder(DKP_PROCESS, AreaName().c_str(), 1000), ERROR_INVALID_PROCID);
  EXPECT_EQ(DosKillSharedMemHolder(DKP_PROCESSTREE, AreaName().c_str(), 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosKillSharedMemHolder(DKP_PROCESS, "\\SHAREMEM\\absent", 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DosKillSharedMemHolder(DKP_PROCESS, "\\SEM32\\x", 0), ERROR_INVALID_NAME);
}

}  // namespace
