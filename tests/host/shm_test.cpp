// Named shared memory between real processes: contents, sizes, access,
// names, the release through DosFreeMem, and creators that end or are killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "os2.h"
#include "support.h"

namespace {

using kvttest::Child;
using namespace std::chrono_literals;

// "\SHAREMEM\<suite>_<test><suffix>"
std::string TestArea(const std::string &suffix = "") { return kvttest::TestName("\\SHAREMEM\\", suffix); }

std::string AreaFile(const std::string &name) { return kvttest::ObjectPath(name); }

using kvttest::Exists;
using kvttest::OpenDescriptors;

struct PeerProcess : kvttest::Peer {
  explicit PeerProcess(const std::vector<std::string> &steps) : kvttest::Peer(kvttest::HelperPath("sempeer"), steps) {}
};

// Keeps the addresses a test still has to release. TearDown frees each once, also after a failed
// assertion, so a named area doesn't outlive its test.
class ShmTest : public testing::Test {
 protected:
  void TearDown() override {
    for (PVOID pv : blocks_) DosFreeMem(pv);
  }
  // An empty name asks for an unnamed area. Returns null after a failure, which callers check
  // before they write through it.
  char *Alloc(const std::string &name, ULONG cb, ULONG flag = PAG_READ | PAG_WRITE | PAG_COMMIT) {
    PVOID pv = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&pv, name.empty() ? nullptr : name.c_str(), cb, flag), NO_ERROR);
    if (pv != nullptr) blocks_.push_back(pv);
    return static_cast<char *>(pv);
  }
  APIRET Free(PVOID pv) {
    // Taken off the list first, so that TearDown doesn't release the address a second time.
    std::erase(blocks_, pv);
    return DosFreeMem(pv);
  }
  std::vector<PVOID> blocks_;
};

TEST_F(ShmTest, ContentsSeenAcrossProcesses) {
  std::string name = TestArea();
  char *p = Alloc(name, 100);
  ASSERT_NE(p, nullptr);
  // Areas start at a page boundary, and the 100 bytes asked for become a whole page, zero up to
  // its last byte.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << "at " << i;
  p[4095] = 'z';  // the size is rounded up to the page
  strcpy(p, "from the creator");
  // The peer prints the text it finds and then writes its own over it, so one run shows both
  // directions.
  PeerProcess peer({"shmget", name, "shmwrite", "from the peer"});
  EXPECT_EQ(peer.End(), 0);
  EXPECT_EQ(peer.child.Out(), "shmget 0 from the creator\nshmwrite 0\n");
  EXPECT_STREQ(p, "from the peer");
  // The peer's shorter write left the end of the page alone.
  EXPECT_EQ(p[4095], 'z');
}

TEST_F(ShmTest, AbsentAreaIsFileNotFound) {
  std::string name = TestArea();
  PVOID pv = nullptr;
  EXPECT_EQ(DosGetNamedSharedMem(&pv, name.c_str(), PAG_READ), static_cast<APIRET>(ERROR_FILE_NOT_FOUND));
  char *p = Alloc(name, 4096);
  ASSERT_NE(p, nullptr);
  // The creator's own open: the same area at the same address, one more
  // DosFreeMem due before it goes.
  PVOID pvSecond = nullptr;
  // Opening an area that this process holds maps nothing new and counts one more open.
  ASSERT_EQ(DosGetNamedSharedMem(&pvSecond, name.c_str(), PAG_READ | PAG_WRITE), NO_ERROR);
  EXPECT_EQ(pvSecond, static_cast<PVOID>(p));
  EXPECT_EQ(DosFreeMem(pvSecond), NO_ERROR);
  p[0] = 'x';  // still mapped
  EXPECT_TRUE(Exists(AreaFile(name)));
  // The second of two releases, for the allocation and the open. Just this one takes the name
  // away.
  EXPECT_EQ(Free(p), NO_ERROR);
  EXPECT_FALSE(Exists(AreaFile(name))) << "the creator's last release removes the name";
  // The address is unknown after the last release, so one DosFreeMem too many is an error.
  EXPECT_EQ(DosFreeMem(p), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
  PeerProcess peer({"shmget", name});
  EXPECT_EQ(peer.End(), 0);
  // 2 is ERROR_FILE_NOT_FOUND: other processes no longer find the area either.
  EXPECT_EQ(peer.child.Out(), "shmget 2\n");
}

TEST_F(ShmTest, DuplicateNameWhileTheCreatorLives) {
  std::string name = TestArea();
  ASSERT_NE(Alloc(name, 8192), nullptr);
  PVOID pv = nullptr;
  // The name alone decides; asking for another size than the 8192 bytes in use makes no
  // difference. The peer's 285 is the same code.
  EXPECT_EQ(DosAllocSharedMem(&pv, name.c_str(), 4096, PAG_READ | PAG_WRITE),
            static_cast<APIRET>(ERROR_DUPLICATE_NAME));
  PeerProcess peer({"shmcreate", name, "4096", "x"});
  EXPECT_EQ(peer.End(), 0);
  EXPECT_EQ(peer.child.Out(), "shmcreate 285\n");
}

TEST_F(ShmTest, BadArguments) {
  struct Case {
    const char *what;
    bool bNullOut;
    std::string name;
    ULONG cb;
    ULONG flag;
    APIRET rc;
  };
  // A valid name for the parameter cases, so that each fails for the one thing its label says.
  const std::string ok = TestArea();
  const Case cases[] = {
      {"no size", false, ok, 0, PAG_READ | PAG_WRITE, ERROR_INVALID_PARAMETER},
      {"no access", false, ok, 4096, PAG_COMMIT, ERROR_INVALID_PARAMETER},
      {"unknown flag", false, ok, 4096, PAG_READ | 0x80000, ERROR_INVALID_PARAMETER},
      {"no address out", true, ok, 4096, PAG_READ, ERROR_INVALID_PARAMETER},
      {"semaphore prefix", false, "\\SEM32\\x", 4096, PAG_READ, ERROR_INVALID_NAME},
      {"empty name", false, "\\SHAREMEM\\", 4096, PAG_READ, ERROR_INVALID_NAME},
      {"space", false, "\\SHAREMEM\\a b", 4096, PAG_READ, ERROR_INVALID_NAME},
      {"slash", false, "\\SHAREMEM\\a/b", 4096, PAG_READ, ERROR_INVALID_NAME},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PVOID pv = nullptr;
    PVOID *ppv = c.bNullOut ? nullptr : &pv;
    EXPECT_EQ(DosAllocSharedMem(ppv, c.name.c_str(), c.cb, c.flag), c.rc);
    // An open takes no size, so the "no size" case doesn't apply to it. The others must fail with
    // the same code in both calls.
    if (c.cb != 0) {
      EXPECT_EQ(DosGetNamedSharedMem(ppv, c.name.c_str(), c.flag), c.rc);
    }
    // A refused call leaves the address as it was.
    EXPECT_EQ(pv, nullptr);
  }
  // None of the refusals may have created the object's file on the way.
  EXPECT_FALSE(Exists(AreaFile(ok)));
}

TEST_F(ShmTest, UnnamedAreaIsSharedWithForkedChild) {
  // No name could lead another process here; the child has the area through the fork. The parent
  // sees its text because the mapping is shared and not copied on write.
  char *p = Alloc("", 10);
  ASSERT_NE(p, nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    strcpy(p, "child");
    // Leaves without exit handlers, so the child runs none of the test program's end processing.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(kvttest::ExitCode(status), 0);
  EXPECT_STREQ(p, "child");
}

TEST_F(ShmTest, ReadOnlyAccessIsReadOnly) {
  std::string name = TestArea();
  PeerProcess peer({"shmcreate", name, "4096", "text", "sleep"});
  ASSERT_TRUE(peer.Said("sleep 0")) << peer.child.Out();
  PVOID pv = nullptr;
  ASSERT_EQ(DosGetNamedSharedMem(&pv, name.c_str(), PAG_READ), NO_ERROR);
  blocks_.push_back(pv);
  EXPECT_STREQ(static_cast<char *>(pv), "text");
  // The kernel's view of the mapping: readable, shared, not writable.
  char szStart[32];
  // A line of the map starts with the area's first address in hex and a dash. The line break put
  // before it in the search keeps it from matching the end address or part of a longer one.
  snprintf(szStart, sizeof szStart, "%lx-", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pv)));
  std::string maps = kvttest::ReadFile("/proc/self/maps");
  size_t at = maps.find(std::string("\n") + szStart);
  ASSERT_NE(at, std::string::npos);
  std::string line = maps.substr(at + 1, maps.find('\n', at + 1) - at - 1);
  // Read, no write, no execute, shared.
  EXPECT_NE(line.find(" r--s "), std::string::npos) << line;
}

// The lines of this process's memory map that map path.
size_t MappingsOf(const std::string &path) {
  std::istringstream in(kvttest::ReadFile("/proc/self/maps"));
  size_t n = 0;
  // The path is the last field of a line, so a line counts as 1 if it ends with it and as 0
  // otherwise.
  for (std::string line; std::getline(in, line);) n += line.size() >= path.size() && line.ends_with(path);
  return n;
}

// Opens of an area the process holds already: one mapping at one address,
// no descriptor kept, and as many DosFreeMem calls due as opens made.
TEST_F(ShmTest, RepeatedOpensShareOneMappingAndKeepNoDescriptor) {
  const int kOpens = 50;
  std::string name = TestArea();
  PeerProcess peer({"shmcreate", name, "4096", "text", "sleep"});
  ASSERT_TRUE(peer.Said("sleep 0")) << peer.child.Out();
  // Counted after the peer has started, so that the descriptors used to talk to it are in the
  // base.
  size_t cFds = OpenDescriptors();
  PVOID pvFirst = nullptr;
  // Opens 0 to 48 ask to read; the last, number 49, also asks to write. The address must stay the
  // same even then, since the earlier opens still use it.
  for (int i = 0; i < kOpens; ++i) {
    PVOID pv = nullptr;
    // Read-only opens after the first widen nothing; a write open widens it.
    ASSERT_EQ(DosGetNamedSharedMem(&pv, name.c_str(), i == kOpens - 1 ? PAG_READ | PAG_WRITE : PAG_READ), NO_ERROR);
    if (i == 0) pvFirst = pv;
    ASSERT_EQ(pv, pvFirst) << "open " << i;
    ASSERT_EQ(OpenDescriptors(), cFds) << "open " << i;
  }
  EXPECT_EQ(MappingsOf(AreaFile(name)), 1u);
  // Would fault if the last open had left the mapping read-only.
  strcpy(static_cast<char *>(pvFirst), "written");  // the last open asked for write access
  // One release for each of the 50 opens; the mapping goes with the last, and one more is refused.
  for (int i = 0; i < kOpens; ++i) ASSERT_EQ(DosFreeMem(pvFirst), NO_ERROR) << "release " << i;
  EXPECT_EQ(MappingsOf(AreaFile(name)), 0u);
  EXPECT_EQ(DosFreeMem(pvFirst), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
  // The creator is still asleep and holds the area, so the text written here outlives this
  // process's mapping.
  PeerProcess reader({"shmget", name});
  EXPECT_EQ(reader.End(), 0);
  EXPECT_EQ(reader.child.Out(), "shmget 0 written\n");
}

// A name that came to stand for a new area while this process still maps
// the old one gives the new one.
TEST_F(ShmTest, AnOpenAfterTheNameWasReplacedGivesTheNewArea) {
  std::string name = TestArea();
  PVOID pvOld = nullptr, pvNew = nullptr;
  {
    PeerProcess first({"shmcreate", name, "4096", "old", "sleep"});
    ASSERT_TRUE(first.Said("sleep 0")) << first.child.Out();
    // Opened while the creator lives: after the kill, the name would count as absent.
    ASSERT_EQ(DosGetNamedSharedMem(&pvOld, name.c_str(), PAG_READ), NO_ERROR);
    blocks_.push_back(pvOld);
    // With its creator dead the name is stale, so the second peer can take it instead of getting
    // ERROR_DUPLICATE_NAME.
    kill(first.child.pid, SIGKILL);
    EXPECT_EQ(first.End(), 128 + SIGKILL);
  }
  PeerProcess second({"shmcreate", name, "4096", "new", "sleep"});
  ASSERT_TRUE(second.Said("sleep 0")) << second.child.Out();
  ASSERT_EQ(DosGetNamedSharedMem(&pvNew, name.c_str(), PAG_READ), NO_ERROR);
  blocks_.push_back(pvNew);
  // Both areas are mapped at the same time, so they can't share an address, and each keeps its own
  // text.
  EXPECT_NE(pvNew, pvOld);
  EXPECT_STREQ(static_cast<char *>(pvOld), "old");
  EXPECT_STREQ(static_cast<char *>(pvNew), "new");
}

// A creator killed by SIGKILL: its area is absent to openers (which remove
// the stale name) and the next creator replaces it with a fresh one.
TEST_F(ShmTest, KilledCreatorsAreasCountAsAbsent) {
  std::string opened = TestArea("Opened"), recreated = TestArea("Recreated");
  PeerProcess peer({"shmcreate", opened, "4096", "old", "shmcreate", recreated, "4096", "old", "sleep"});
  ASSERT_TRUE(peer.Said("sleep 0")) << peer.child.Out();
  kill(peer.child.pid, SIGKILL);
  EXPECT_EQ(peer.End(), 128 + SIGKILL);
  // SIGKILL leaves no time for end processing, so both files are still there; what follows must
  // come from finding the creator dead.
  ASSERT_TRUE(Exists(AreaFile(opened)));
  ASSERT_TRUE(Exists(AreaFile(recreated)));

  PVOID pv = nullptr;
  EXPECT_EQ(DosGetNamedSharedMem(&pv, opened.c_str(), PAG_READ), static_cast<APIRET>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(Exists(AreaFile(opened)));

  // No opener has touched this name since the kill: the create itself has to replace the stale
  // area.
  char *p = Alloc(recreated, 4096);
  ASSERT_NE(p, nullptr);
  // The dead creator had stored "old", so reusing its area would show an 'o' here.
  EXPECT_EQ(p[0], 0) << "a fresh area, not the stale one";
  strcpy(p, "new");
  PeerProcess reader({"shmget", recreated});
  EXPECT_EQ(reader.End(), 0);
  EXPECT_EQ(reader.child.Out(), "shmget 0 new\n");
}

TEST_F(ShmTest, ProcessEndRemovesItsAreas) {
  std::string name = TestArea();
  // The peer frees nothing itself; its normal end has to remove the area, unlike the end by
  // SIGKILL.
  PeerProcess peer({"shmcreate", name, "4096", "x", "exit", "0"});
  EXPECT_EQ(peer.End(), 0);
  EXPECT_EQ(peer.child.Out(), "shmcreate 0\n");
  EXPECT_FALSE(Exists(AreaFile(name)));
  PVOID pv = nullptr;
  EXPECT_EQ(DosGetNamedSharedMem(&pv, name.c_str(), PAG_READ), static_cast<APIRET>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
