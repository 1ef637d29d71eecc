// The named objects underneath semaphores and shared memory: races between
// creators and openers, files that are not ours, forked children, and the
// fault hooks of the semaphore and shared-memory calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/faults.h"
#include "internal/names.h"
#include "internal/objects.h"
#include "os2mem.h"
#include "os2sem.h"
#include "os2shm.h"
#include "support.h"

namespace {

std::string LinuxName(const std::string &suffix) {
  std::string name;
  EXPECT_EQ(
      host::MapName(
          host::NameKind::Sem,
          ("\\SEM32\\" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix).c_str(),
          &name),
      NO_ERROR);
  return name;
}

std::string PathOf(const std::string &linuxName) { return kvttest::ObjectDir() + "/" + linuxName; }

ino_t InodeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file at the name without a creator's lock, as a killed creator leaves it.
void MakeStale(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  ASSERT_EQ(close(fd), 0);
}

constexpr int kThreads = 8;

// Runs call(i) on kThreads threads released at the same moment; their results.
std::vector<APIRET> AllAtOnce(const std::function<APIRET(int)> &call) {
  std::vector<APIRET> rcs(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      rcs[i] = call(i);
    });
  for (auto &t : threads) t.join();
  return rcs;
}

TEST(ObjectsUnit, OneOfConcurrentCreatorsWins) {
  std::string name = LinuxName("");
  for (int round = 0; round < 20; ++round) {
    std::vector<host::SharedObject> objs(kThreads);
    std::vector<APIRET> rcs = AllAtOnce([&](int i) { return host::CreateObject(name, 4096, &objs[i]); });
    int nWon = 0;
    for (int i = 0; i < kThreads; ++i) {
      if (rcs[i] == NO_ERROR) {
        ++nWon;
      } else {
        EXPECT_EQ(rcs[i], static_cast<APIRET>(ERROR_DUPLICATE_NAME));
      }
    }
    ASSERT_EQ(nWon, 1) << "round " << round;
    for (auto &o : objs) host::ReleaseObject(&o);
    EXPECT_NE(access(PathOf(name).c_str(), F_OK), 0);
  }
}

// Creators and openers meet a stale file: exactly one creator replaces it,
// whatever the openers do meanwhile.
TEST(ObjectsUnit, OneCreatorReplacesAStaleObjectDespiteOpeners) {
  std::string name = LinuxName("");
  for (int round = 0; round < 20; ++round) {
    MakeStale(PathOf(name));
    ino_t inoStale = InodeOf(PathOf(name));
    std::vector<host::SharedObject> objs(kThreads);
    std::vector<APIRET> rcs = AllAtOnce(
        [&](int i) { return i % 2 ? host::OpenObject(name, &objs[i]) : host::CreateObject(name, 4096, &objs[i]); });
    int nWon = 0;
    for (int i = 0; i < kThreads; i += 2) {
      if (rcs[i] == NO_ERROR) {
        ++nWon;
      } else {
        EXPECT_EQ(rcs[i], static_cast<APIRET>(ERROR_DUPLICATE_NAME));
      }
    }
    ASSERT_EQ(nWon, 1) << "round " << round;
    for (int i = 1; i < kThreads; i += 2) EXPECT_TRUE(rcs[i] == NO_ERROR || rcs[i] == ERROR_FILE_NOT_FOUND) << rcs[i];
    EXPECT_NE(InodeOf(PathOf(name)), inoStale);
    for (auto &o : objs) host::ReleaseObject(&o);
    EXPECT_NE(access(PathOf(name).c_str(), F_OK), 0);
  }
}

TEST(ObjectsUnit, InitialBytesAreThereForTheFirstOpener) {
  std::string name = LinuxName("");
  const char init[] = "ready";
  host::SharedObject obj, seen;
  ASSERT_EQ(host::CreateObject(name, 8192, &obj, init, sizeof init), NO_ERROR);
  ASSERT_EQ(host::OpenObject(name, &seen), NO_ERROR);
  EXPECT_EQ(seen.cb, 8192u);
  EXPECT_STREQ(static_cast<char *>(seen.pBase), "ready");
  EXPECT_EQ(static_cast<char *>(seen.pBase)[8191], 0);
  EXPECT_FALSE(seen.bCreator);
  host::ReleaseObject(&seen);
  EXPECT_EQ(access(PathOf(name).c_str(), F_OK), 0) << "only the creator removes the name";
  host::ReleaseObject(&obj);
  EXPECT_NE(access(PathOf(name).c_str(), F_OK), 0);
}

// Something else at the name is never used and never removed.
TEST(ObjectsUnit, NonObjectsAtTheNameAreLeftAlone) {
  std::string target = kvttest::WriteFile(kvttest::TempDir(), "target", "keep");
  struct Case {
    const char *what;
    bool bDir;
  };
  for (const Case &c : {Case{"symbolic link", false}, Case{"directory", true}}) {
    SCOPED_TRACE(c.what);
    std::string name = LinuxName(c.bDir ? "dir" : "link");
    std::string path = PathOf(name);
    ASSERT_EQ(c.bDir ? mkdir(path.c_str(), 0700) : symlink(target.c_str(), path.c_str()), 0) << strerror(errno);
    host::SharedObject obj;
    EXPECT_EQ(host::OpenObject(name, &obj), static_cast<APIRET>(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(host::CreateObject(name, 4096, &obj), NO_ERROR);
    EXPECT_EQ(obj.fd, -1);
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << "left in place";
    ASSERT_EQ(c.bDir ? rmdir(path.c_str()) : unlink(path.c_str()), 0);
  }
  EXPECT_EQ(kvttest::ReadFile(target), "keep");
}

// A pid that no process has now: a child's that has ended.
pid_t EndedPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return pid;
}

// What a process's first create in a namespace removes: the anonymous
// semaphores and the temporaries whose creators have gone, and nothing
// that lives, may still be being made, or belongs elsewhere.
TEST(ObjectsUnit, FirstCreateOfAProcessRemovesStaleAnonymousAndTemporaryObjects) {
  const std::string ns = kvttest::Namespace();
  host::SharedObject liveAnon;
  std::string liveAnonName = ns + ".sem.anon.0badcafe";
  ASSERT_EQ(host::CreateObject(liveAnonName, 4096, &liveAnon), NO_ERROR);
  struct Case {
    std::string name;
    bool bGoes;
  };
  const std::string dead = std::to_string(EndedPid()), live = std::to_string(getpid());
  const Case cases[] = {
      {ns + ".sem.anon.deadbeef", true},                 // a killed daemon's queue semaphore
      {ns + ".sem.kvtclient.tmp." + dead + ".5", true},  // a killed creator's temporary
      {ns + ".shm.deltadata.tmp." + dead + ".0", true},
      {ns + ".shm.running.tmp." + live + ".0", false},  // its creator lives: maybe not locked yet
      {ns + ".sem.kvtclient", false},                   // named: its next creator replaces it
      {ns + "x.sem.anon.deadbeef", false},              // another namespace's
      {ns + ".seg.kvtapi.tmp." + dead + ".0", false},   // not an object of this kind
  };
  for (const Case &c : cases) ASSERT_NO_FATAL_FAILURE(MakeStale(PathOf(c.name))) << c.name;
  // A temporary at a dead creator's name that something else holds locked.
  std::string heldTemp = ns + ".sem.held.tmp." + dead + ".1";
  host::SharedObject held;
  ASSERT_EQ(host::CreateObject(heldTemp, 4096, &held), NO_ERROR);

  // The next process: it creates one semaphore and ends.
  kvttest::Child next = kvttest::Spawn({kvttest::HelperPath("sempeer"), "semcreate", "\\SEM32\\SWEEPER", "0", "0"});
  ASSERT_EQ(kvttest::ExitCode(kvttest::WaitChild(next)), 0);
  ASSERT_EQ(next.Out().rfind("semcreate 0 ", 0), 0u) << next.Out();
  for (const Case &c : cases) {
    EXPECT_EQ(access(PathOf(c.name).c_str(), F_OK) != 0, c.bGoes) << c.name;
    unlink(PathOf(c.name).c_str());
  }
  EXPECT_EQ(access(PathOf(liveAnonName).c_str(), F_OK), 0) << "a live anonymous semaphore";
  EXPECT_EQ(access(PathOf(heldTemp).c_str(), F_OK), 0) << "a locked temporary";
  host::ReleaseObject(&held);
  host::ReleaseObject(&liveAnon);
}

TEST(ObjectsUnit, ForkedChildNeverRemovesTheParentsName) {
  std::string name = LinuxName("");
  host::SharedObject obj;
  ASSERT_EQ(host::CreateObject(name, 4096, &obj), NO_ERROR);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    host::ReleaseObject(&obj);
    exit(0);  // the process end too
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(kvttest::ExitCode(status), 0);
  host::SharedObject seen;
  EXPECT_EQ(host::OpenObject(name, &seen), NO_ERROR) << "still there and still live";
  host::ReleaseObject(&seen);
  host::ReleaseObject(&obj);
}

// Each call with a fault hook fails with the planned code, once.
TEST(ObjectsUnit, FaultHooksOfSemaphoresAndSharedMemory) {
  HEV hev = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &hev, DC_SEM_SHARED, FALSE), NO_ERROR);
  ULONG ul = 0;
  PVOID pv = nullptr;
  std::string area = "\\SHAREMEM\\" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
  struct Case {
    host::Call call;
    std::function<APIRET()> fn;
  };
  // Each runs one call and gives its result, with the code of a normal
  // outcome here (nothing posted, no such area) counted as success.
  const Case cases[] = {
      {host::Call::DosCreateEventSem,
       [&] {
         HEV h = 0;
         APIRET rc = DosCreateEventSem(nullptr, &h, 0, FALSE);
         if (rc == NO_ERROR) DosCloseEventSem(h);
         return rc;
       }},
      {host::Call::DosOpenEventSem,
       [&] {
         HEV h = hev;
         APIRET rc = DosOpenEventSem(nullptr, &h);
         if (rc == NO_ERROR) DosCloseEventSem(h);
         return rc;
       }},
      {host::Call::DosPostEventSem, [&] { return DosPostEventSem(hev); }},
      {host::Call::DosResetEventSem,
       [&] {
         APIRET rc = DosResetEventSem(hev, &ul);
         return rc == ERROR_ALREADY_RESET ? NO_ERROR : rc;
       }},
      {host::Call::DosWaitEventSem,
       [&] {
         APIRET rc = DosWaitEventSem(hev, 0);
         return rc == ERROR_TIMEOUT ? NO_ERROR : rc;
       }},
      {host::Call::DosAllocSharedMem,
       [&] {
         APIRET rc = DosAllocSharedMem(&pv, area.c_str(), 4096, PAG_READ | PAG_WRITE);
         if (rc == NO_ERROR) DosFreeMem(pv);
         return rc;
       }},
      {host::Call::DosGetNamedSharedMem,
       [&] {
         APIRET rc = DosGetNamedSharedMem(&pv, area.c_str(), PAG_READ);
         return rc == ERROR_FILE_NOT_FOUND ? NO_ERROR : rc;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(host::CallName(c.call));
    host::PlanFault(c.call, 1, ERROR_SEM_BUSY);
    EXPECT_EQ(c.fn(), static_cast<APIRET>(ERROR_SEM_BUSY));
    EXPECT_EQ(c.fn(), NO_ERROR);
  }
  host::ClearFaults();
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
}

}  // namespace
