// The layer's rollbacks after a failed system call, reached through the
// table of internal/syscalls.h: the right code comes back, and no
// descriptor, mapping or name in the object directory is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "internal/names.h"
#include "internal/objects.h"
#include "internal/syscalls.h"
#include "os2pipe.h"
#include "os2sem.h"
#include "support.h"

namespace {

constexpr ULONG kOpenMode = NP_ACCESS_DUPLEX | NP_NOINHERIT | NP_NOWRITEBEHIND;
constexpr ULONG kPipeMode = NP_WAIT | NP_TYPE_MESSAGE | NP_READMODE_MESSAGE | NP_UNLIMITED_INSTANCES;

std::vector<std::string> SortedEntries() {
  std::vector<std::string> names = kvttest::NamespaceEntries();
  std::sort(names.begin(), names.end());
  return names;
}

// Mappings of this namespace's files in the object directory.
size_t MappedObjects() {
  const std::string prefix = kvttest::ObjectDir() + "/" + kvttest::Namespace() + ".";
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find(prefix) != std::string::npos) ++n;
  return n;
}

// What a failed call must leave as it found: descriptors, mappings, names.
struct Snapshot {
  size_t nFds = kvttest::OpenDescriptors();
  size_t nMapped = MappedObjects();
  std::vector<std::string> entries = SortedEntries();
  void ExpectUnchanged() const {
    EXPECT_EQ(kvttest::OpenDescriptors(), nFds);
    EXPECT_EQ(MappedObjects(), nMapped);
    EXPECT_EQ(SortedEntries(), entries);
  }
};

// A file at the name without a creator's lock, as a killed creator leaves it.
void MakeStale(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(ftruncate(fd, 4096), 0) << strerror(errno);
  ASSERT_EQ(close(fd), 0) << strerror(errno);
}

ino_t InodeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class SyscallsUnit : public testing::Test {
 protected:
  void SetUp() override {
    // The first create in a namespace sweeps it, opening what it finds:
    // done here, so that the calls a test counts are the create's own.
    host::SharedObject obj;
    ASSERT_EQ(host::CreateObject(LinuxName("warmup"), 4096, &obj), NO_ERROR);
    host::ReleaseObject(&obj);
  }
  void TearDown() override { host::RestoreSyscalls(); }

  static std::string LinuxName(const std::string &suffix) {
    std::string name;
    EXPECT_EQ(host::MapName(host::NameKind::Sem, kvttest::TestName("\\SEM32\\", suffix).c_str(), &name), NO_ERROR);
    return name;
  }
};

// Calls nth to nth+count-1 fail, those around them reach the real call,
// and the restored table fails none.
TEST_F(SyscallsUnit, PlannedCallsFailAndTheOthersAreReal) {
  host::FailSyscall(host::Syscall::Open, 2, EACCES, 2);
  const int wantErr[] = {0, EACCES, EACCES, 0};
  for (int want : wantErr) {
    errno = 0;
    int fd = host::Sys().open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
    if (want == 0) {
      ASSERT_GE(fd, 0) << strerror(errno);
      EXPECT_EQ(close(fd), 0);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, want);
    }
  }
  host::FailSyscall(host::Syscall::Mmap, 1, ENOMEM);
  host::RestoreSyscalls();
  void *p = host::Sys().mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED) << strerror(errno);
  EXPECT_EQ(munmap(p, 4096), 0);
}

TEST_F(SyscallsUnit, PipeServerGivesUpItsBoundNameWhenEventfdFails) {
  struct Case {
    int err;
    APIRET rc;
  };
  const Case cases[] = {
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {ENODEV, ERROR_TOO_MANY_OPEN_FILES},  // no code of its own: the call's fallback
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(strerror(c.err));
    std::string name = kvttest::TestName("\\PIPE\\", std::to_string(c.err));
    Snapshot before;
    host::FailSyscall(host::Syscall::Eventfd, 1, c.err);
    HPIPE h = 0;
    EXPECT_EQ(DosCreateNPipe(name.c_str(), &h, kOpenMode, kPipeMode, 4096, 4096, 0), c.rc);
    EXPECT_EQ(h, 0u);
    before.ExpectUnchanged();
    // Neither the socket nor the lock still holds the name: a server binds it.
    ASSERT_EQ(DosCreateNPipe(name.c_str(), &h, kOpenMode, kPipeMode, 4096, 4096, 0), NO_ERROR);
    EXPECT_EQ(DosClose(h), NO_ERROR);
    host::RestoreSyscalls();
  }
}

// Each step of a create failing in turn, on a free name and on a stale
// object's: the temporary goes, a stale object stays as it was, and the
// name can be created afterwards.
TEST_F(SyscallsUnit, NamedObjectCreateUndoesEachFailedStep) {
  struct Case {
    const char *pszWhat;
    bool bStale;  // a stale object stands at the name, to be replaced
    host::Syscall call;
    unsigned long nth;
    int err;
    APIRET rc;
  };
  const Case cases[] = {
      {"open of the temporary", false, host::Syscall::Open, 1, EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {"mapping", false, host::Syscall::Mmap, 1, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {"link to the name", false, host::Syscall::Link, 1, EACCES, ERROR_ACCESS_DENIED},
      {"link, disk full", false, host::Syscall::Link, 1, ENOSPC, ERROR_NOT_ENOUGH_MEMORY},
      {"open of the stale object", true, host::Syscall::Open, 2, EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {"replace of the stale object", true, host::Syscall::Rename, 1, EACCES, ERROR_ACCESS_DENIED},
      {"replace, disk full", true, host::Syscall::Rename, 1, ENOSPC, ERROR_NOT_ENOUGH_MEMORY},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    std::string name = LinuxName(std::to_string(i++));
    std::string path = kvttest::ObjectDir() + "/" + name;
    if (c.bStale) MakeStale(path);
    ino_t inoStale = InodeOf(path);
    Snapshot before;
    host::FailSyscall(c.call, c.nth, c.err);
    host::SharedObject obj;
    EXPECT_EQ(host::CreateObject(name, 4096, &obj), c.rc);
    EXPECT_EQ(obj.fd, -1);
    EXPECT_EQ(obj.pBase, nullptr);
    before.ExpectUnchanged();
    EXPECT_EQ(InodeOf(path), inoStale);
    host::RestoreSyscalls();
    ASSERT_EQ(host::CreateObject(name, 4096, &obj), NO_ERROR);
    host::ReleaseObject(&obj);
    EXPECT_FALSE(kvttest::Exists(path));
  }
}

// Named, unnamed shared and private semaphores whose page cannot be mapped.
TEST_F(SyscallsUnit, SemaphoreCreateLeavesNothingWhenMappingFails) {
  struct Case {
    const char *pszWhat;
    bool bNamed;
    ULONG flAttr;
    int err;
    APIRET rc;
  };
  const Case cases[] = {
      {"named", true, 0, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {"named, no access", true, 0, EACCES, ERROR_ACCESS_DENIED},
      {"unnamed shared", false, DC_SEM_SHARED, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {"private", false, 0, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {"private, no code of its own", false, 0, ENODEV, ERROR_NOT_ENOUGH_MEMORY},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    std::string name = kvttest::TestName("\\SEM32\\", std::to_string(i++));
    PCSZ pszName = c.bNamed ? name.c_str() : nullptr;
    Snapshot before;
    host::FailSyscall(host::Syscall::Mmap, 1, c.err);
    HEV hev = 0;
    EXPECT_EQ(DosCreateEventSem(pszName, &hev, c.flAttr, FALSE), c.rc);
    EXPECT_EQ(hev, 0u);
    before.ExpectUnchanged();
    host::RestoreSyscalls();
    if (c.bNamed) {
      HEV hevOpened = 0;
      EXPECT_EQ(DosOpenEventSem(pszName, &hevOpened), ERROR_SEM_NOT_FOUND);
    }
  }
}

// An open whose mapping fails counts no open: the creator's one close ends
// the handle, and the object goes with it.
TEST_F(SyscallsUnit, SemaphoreOpenCountsNothingWhenMappingFails) {
  std::string name = kvttest::TestName("\\SEM32\\");
  HEV hev = 0;
  ASSERT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), NO_ERROR);
  Snapshot before;
  host::FailSyscall(host::Syscall::Mmap, 1, ENOMEM);
  HEV hevOpened = 0;
  EXPECT_EQ(DosOpenEventSem(name.c_str(), &hevOpened), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(hevOpened, 0u);
  before.ExpectUnchanged();
  host::RestoreSyscalls();
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(hev), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(kvttest::Exists(kvttest::ObjectPath(name)));
}

}  // namespace
