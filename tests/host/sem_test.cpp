// Event semaphores in one process and between real processes: post counts
// and their codes, waits and time-outs, names and namespaces, handles of
// unnamed shared ones, and processes that end or are killed at any point.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os2.h"
#include "support.h"

namespace {

using kvttest::Child;
using namespace std::chrono_literals;

std::string PeerPath() { return kvttest::HelperPath("sempeer"); }

// A name of this test alone: "\SEM32\<suite>_<test><suffix>".
std::string TestSem(const std::string &suffix = "") { return kvttest::TestName("\\SEM32\\", suffix); }

// Where the platform layer keeps an object of this namespace.
std::string ObjectFile(const std::string &name, const std::string &ns = kvttest::Namespace()) {
  return kvttest::ObjectPath(name, ns);
}

using kvttest::Exists;
using kvttest::OpenDescriptors;

// A second process, killed if the test leaves it running.
struct PeerProcess : kvttest::Peer {
  // The peer carries out the steps in order and prints one line for each, the step's name and its
  // return code first. Entries of env have the form NAME=value and reach the peer alone.
  explicit PeerProcess(const std::vector<std::string> &steps, const std::vector<std::string> &env = {})
      : kvttest::Peer(PeerPath(), steps, env) {}
};

// Whether thread tid of process pid sleeps in a futex wait.
bool InFutex(pid_t pid, pid_t tid) {
  // For a blocked thread the kernel puts the system call number first in this file, followed by a
  // space. Comparing the space too keeps a longer number with the same leading digits from
  // matching; an empty text gives false.
  std::string text = kvttest::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  return text.compare(0, std::to_string(SYS_futex).size() + 1, std::to_string(SYS_futex) + " ") == 0;
}
// Tests that post to a waiter call this first. A post made before the waiter sleeps would let its
// wait return at once, and the wake-up itself would go untested.
bool WaitInFutex(pid_t pid, pid_t tid) {
  return kvttest::WaitUntil([&] { return InFutex(pid, tid); }, 30s);
}

// Always "0x" and eight digits. The peer's semopen takes a handle in this form, and without its
// first two characters it is the tail of an unnamed semaphore's object name.
std::string Hex(HEV hev) {
  char sz[16];
  snprintf(sz, sizeof sz, "0x%08x", static_cast<unsigned>(hev));
  return sz;
}

// Keeps the handles a test owes a close for, so that a failed assertion in the middle of a test
// doesn't leave a named semaphore to the next one.
class SemTest : public testing::Test {
 protected:
  void TearDown() override {
    for (HEV hev : opened_) DosCloseEventSem(hev);
  }
  HEV Create(PCSZ pszName, ULONG flAttr = 0, BOOL fState = FALSE) {
    HEV hev = 0;
    // EXPECT, since a gtest ASSERT can't return from a function with a result. After a failure the
    // caller gets whatever handle was set, 0 if none.
    EXPECT_EQ(DosCreateEventSem(pszName, &hev, flAttr, fState), NO_ERROR);
    if (hev != 0) opened_.push_back(hev);
    return hev;
  }
  // Closed by the test itself: no longer closed at the end.
  void Forget(HEV hev) { std::erase(opened_, hev); }
  ULONG Count(HEV hev) {
    // A start value that no test expects as a count, so a query that stores nothing can't pass for
    // a count of 0.
    ULONG ul = 0xDEAD;
    EXPECT_EQ(DosQueryEventSem(hev, &ul), NO_ERROR);
    return ul;
  }

  // One entry for each close that TearDown still has to make. A test that closes a handle for the
  // last time itself must call Forget, or the handle is closed once more at the end.
  std::vector<HEV> opened_;
};

// The three kinds behave alike within the creating process.
TEST_F(SemTest, PostResetAndTestCodesForEveryKind) {
  struct Kind {
    const char *what;
    std::string name;
    ULONG flAttr;
  };
  // A named semaphore is shared through its name, without DC_SEM_SHARED; the flag makes the
  // difference for the two without a name.
  const Kind kinds[] = {{"private", "", 0}, {"unnamed shared", "", DC_SEM_SHARED}, {"named", TestSem(), 0}};
  for (const Kind &k : kinds) {
    SCOPED_TRACE(k.what);
    HEV hev = Create(k.name.empty() ? nullptr : k.name.c_str(), k.flAttr, FALSE);
    EXPECT_EQ(Count(hev), 0u);
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), static_cast<APIRET>(ERROR_TIMEOUT));
    EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
    // ERROR_ALREADY_POSTED is a notice, not a refusal: the post still counts, hence the 3 below.
    EXPECT_EQ(DosPostEventSem(hev), static_cast<APIRET>(ERROR_ALREADY_POSTED));
    EXPECT_EQ(DosPostEventSem(hev), static_cast<APIRET>(ERROR_ALREADY_POSTED));
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), NO_ERROR);
    // Returns at once because the semaphore stays posted. If the wait before had used up the post,
    // this one would hang.
    EXPECT_EQ(DosWaitEventSem(hev, SEM_INDEFINITE_WAIT), NO_ERROR);
    EXPECT_EQ(Count(hev), 3u) << "a wait leaves the count alone";
    ULONG ulCt = 0;
    EXPECT_EQ(DosResetEventSem(hev, &ulCt), NO_ERROR);
    EXPECT_EQ(ulCt, 3u);
    // A value other than 0, so that the 0 checked below must have been stored by the reset,
    // although it returns ERROR_ALREADY_RESET.
    ulCt = 7;
    EXPECT_EQ(DosResetEventSem(hev, &ulCt), static_cast<APIRET>(ERROR_ALREADY_RESET));
    EXPECT_EQ(ulCt, 0u);
    EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), static_cast<APIRET>(ERROR_TIMEOUT));

    // Made without a name for each kind, so the third round makes a second private one here.
    // Created posted counts as one post, and the next post therefore finds it already posted.
    HEV hevPosted = Create(nullptr, k.flAttr, TRUE);
    EXPECT_EQ(Count(hevPosted), 1u);
    EXPECT_EQ(DosPostEventSem(hevPosted), static_cast<APIRET>(ERROR_ALREADY_POSTED));
  }
}

TEST_F(SemTest, PostCountStopsAt65535) {
  HEV hev = Create(nullptr);
  // The first post returns NO_ERROR and the later ones ERROR_ALREADY_POSTED; the comparison lets
  // both through.
  for (ULONG i = 0; i < 65535; ++i) ASSERT_LE(DosPostEventSem(hev), static_cast<APIRET>(ERROR_ALREADY_POSTED));
  // Post number 65536 is refused and leaves the count where it was.
  EXPECT_EQ(DosPostEventSem(hev), static_cast<APIRET>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(Count(hev), 65535u);
  ULONG ulCt = 0;
  EXPECT_EQ(DosResetEventSem(hev, &ulCt), NO_ERROR);
  EXPECT_EQ(ulCt, 65535u);
  // The reset puts the count back to 0, so posting works again after the limit was reached.
  EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
}

TEST_F(SemTest, ShortTimeOutRunsOutWithoutAPost) {
  HEV hev = Create(TestSem().c_str());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DosWaitEventSem(hev, 50), static_cast<APIRET>(ERROR_TIMEOUT));
  // Just a lower bound: a busy machine may return late, but the wait must not end early. The clock
  // is read before the call, so the span covers the whole wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms) << "returned before the time ran out";
  EXPECT_EQ(Count(hev), 0u);
}

// A thread that waits without limit wakes when another process posts.
TEST_F(SemTest, IndefiniteWaitEndsWithAnotherProcessPost) {
  std::string name = TestSem();
  HEV hev = Create(name.c_str());
  // Stays 0 until the thread runs. The kernel's thread id is needed, not the std::thread one,
  // because it names the directory under /proc.
  std::atomic<pid_t> tid{0};
  // Holds no expected return code until the wait has come back.
  std::atomic<APIRET> rc{0xFFFF};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    rc = DosWaitEventSem(hev, SEM_INDEFINITE_WAIT);
  });
  ASSERT_TRUE(kvttest::WaitUntil([&] { return tid != 0; }));
  // The peer starts after the waiter is asleep, so its post has to wake a sleeping thread across
  // processes.
  ASSERT_TRUE(WaitInFutex(getpid(), tid));
  PeerProcess peer({"semopen", name, "post"});
  EXPECT_EQ(peer.End(), 0);
  waiter.join();
  EXPECT_EQ(rc.load(), NO_ERROR);
  EXPECT_NE(peer.child.Out().find("semopen 0\npost 0\n"), std::string::npos) << peer.child.Out();
}

// A post wakes every waiter, in this process and in others, even when the
// semaphore is reset before they run.
TEST_F(SemTest, PostWakesWaitersInOtherProcessesAndThisOne) {
  std::string name = TestSem();
  HEV hev = Create(name.c_str());
  // A limit of -1 waits without end, 20000 is in milliseconds: both kinds of wait must be woken by
  // the one post.
  PeerProcess a({"semopen", name, "wait", "-1"});
  PeerProcess b({"semopen", name, "wait", "20000"});
  ASSERT_TRUE(a.Said("semopen 0"));
  ASSERT_TRUE(b.Said("semopen 0"));
  // The peer waits on its main thread, whose thread id equals the process id.
  ASSERT_TRUE(WaitInFutex(a.child.pid, a.child.pid));
  ASSERT_TRUE(WaitInFutex(b.child.pid, b.child.pid));
  EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
  ULONG ulCt = 0;
  // Follows the post at once, so the count may be 0 again before a waiter runs. A waiter that
  // looked at the count alone would go back to sleep; both must still report "wait 0".
  EXPECT_EQ(DosResetEventSem(hev, &ulCt), NO_ERROR);
  EXPECT_EQ(a.End(), 0);
  EXPECT_EQ(b.End(), 0);
  EXPECT_NE(a.child.Out().find("wait 0\n"), std::string::npos) << a.child.Out();
  EXPECT_NE(b.child.Out().find("wait 0\n"), std::string::npos) << b.child.Out();
}

TEST_F(SemTest, OtherProcessTimesOutAndSeesPostsAndResets) {
  std::string name = TestSem();
  HEV hev = Create(name.c_str());
  {
    PeerProcess peer({"semopen", name, "wait", "0", "wait", "30", "query", "post", "post"});
    EXPECT_EQ(peer.End(), 0);
    // 640 is ERROR_TIMEOUT and 299 ERROR_ALREADY_POSTED. The query step prints its return code and
    // then the count.
    EXPECT_EQ(peer.child.Out(), "semopen 0\nwait 640\nwait 640\nquery 0 0\npost 0\npost 299\n");
  }
  // The peer has ended, but its two posts stay, as the semaphore belongs to this process.
  EXPECT_EQ(Count(hev), 2u);
  PeerProcess peer({"semopen", name, "reset", "reset"});
  EXPECT_EQ(peer.End(), 0);
  // The first reset reports the two posts; the second returns 300, ERROR_ALREADY_RESET, with a
  // count of 0.
  EXPECT_EQ(peer.child.Out(), "semopen 0\nreset 0 2\nreset 300 0\n");
  EXPECT_EQ(Count(hev), 0u);
}

TEST_F(SemTest, DuplicateNameWhileTheCreatorLives) {
  std::string name = TestSem();
  HEV hev = Create(name.c_str());
  HEV hev2 = 0;
  // The creating process gets no second semaphore by that name either; it would have to open the
  // first.
  EXPECT_EQ(DosCreateEventSem(name.c_str(), &hev2, 0, FALSE), static_cast<APIRET>(ERROR_DUPLICATE_NAME));
  {
    PeerProcess peer({"semcreate", name, "0", "0"});
    EXPECT_EQ(peer.End(), 0);
    // 285 is ERROR_DUPLICATE_NAME. The 14 characters end with the space after the code, and the
    // handle that follows isn't compared.
    EXPECT_EQ(peer.child.Out().substr(0, 14), "semcreate 285 ");
  }
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  Forget(hev);
  EXPECT_FALSE(Exists(ObjectFile(name))) << "the creator's last close removes the name";
  PeerProcess peer({"semcreate", name, "0", "0"});
  EXPECT_EQ(peer.End(), 0);
  EXPECT_EQ(peer.child.Out().substr(0, 12), "semcreate 0 ");
}

TEST_F(SemTest, MalformedNames) {
  // An empty name is malformed, unlike a null pointer, which asks for an unnamed semaphore. The
  // others lack the prefix or its closing backslash, have nothing after it, carry another kind's
  // prefix, use characters that aren't allowed, or are too long.
  const std::string cases[] = {"",
                               "\\SEM32\\",
                               "SEM32\\x",
                               "\\SEM32x",
                               "\\SHAREMEM\\x",
                               "\\PIPE\\x",
                               "\\SEM32\\a b",
                               "\\SEM32\\a/b",
                               "\\SEM32\\a*",
                               "\\SEM32\\..",
                               "\\SEM32\\" + std::string(201, 'n')};
  for (const std::string &name : cases) {
    SCOPED_TRACE(name);
    // Zero for each name: an open by name with a handle already set is refused as
    // ERROR_INVALID_PARAMETER, which would hide the name's own error.
    HEV hev = 0;
    EXPECT_EQ(DosCreateEventSem(name.c_str(), &hev, 0, FALSE), static_cast<APIRET>(ERROR_INVALID_NAME));
    EXPECT_EQ(DosOpenEventSem(name.c_str(), &hev), static_cast<APIRET>(ERROR_INVALID_NAME));
  }
}

TEST_F(SemTest, NamesIgnoreCaseAndOpensCount) {
  std::string name = TestSem("Mixed");
  HEV hev = Create(name.c_str());
  std::string lower = name;
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  HEV hevOpen = 0;
  ASSERT_EQ(DosOpenEventSem(lower.c_str(), &hevOpen), NO_ERROR);
  EXPECT_EQ(hevOpen, hev) << "an open of a semaphore this process holds returns its handle";
  // With a null name the handle is input: this opens the same semaphore again and makes the third
  // open, after the create and the open by name.
  EXPECT_EQ(DosOpenEventSem(nullptr, &hevOpen), NO_ERROR);
  // Three opens: the name goes with the third close.
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  // Two of the three opens are closed, so the handle still works and the object's file is still
  // there.
  EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
  EXPECT_TRUE(Exists(ObjectFile(name)));
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  Forget(hev);
  EXPECT_FALSE(Exists(ObjectFile(name)));
  EXPECT_EQ(DosPostEventSem(hev), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  HEV hevGone = 0;
  EXPECT_EQ(DosOpenEventSem(name.c_str(), &hevGone), static_cast<APIRET>(ERROR_SEM_NOT_FOUND));
}

TEST_F(SemTest, BadHandlesAndPointers) {
  HEV hev = Create(nullptr);
  ULONG ul = 0;
  // Zero, a number beyond those handed out, and one with the top bit of an unnamed shared handle
  // that stands for no semaphore.
  for (HEV bad : {HEV{0}, hev + 1000, HEV{0x80000000u | 0x1234567u}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DosPostEventSem(bad), static_cast<APIRET>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(DosResetEventSem(bad, &ul), static_cast<APIRET>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(DosWaitEventSem(bad, 0), static_cast<APIRET>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(DosQueryEventSem(bad, &ul), static_cast<APIRET>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(DosCloseEventSem(bad), static_cast<APIRET>(ERROR_INVALID_HANDLE));
    // Opening by handle reads its argument, so the bad handle goes in through a copy.
    HEV hevOpen = bad;
    EXPECT_EQ(DosOpenEventSem(nullptr, &hevOpen), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  }
  EXPECT_EQ(DosCreateEventSem(nullptr, nullptr, 0, FALSE), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  HEV hevNew = 0;
  // An attribute bit that the call doesn't know is refused, not ignored.
  EXPECT_EQ(DosCreateEventSem(nullptr, &hevNew, 0x100, FALSE), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DosOpenEventSem(TestSem().c_str(), nullptr), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  HEV hevNotZero = hev;
  // A name and a handle together are refused before the name is looked up: no such semaphore
  // exists here, yet the code isn't ERROR_SEM_NOT_FOUND.
  EXPECT_EQ(DosOpenEventSem(TestSem().c_str(), &hevNotZero), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DosResetEventSem(hev, nullptr), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(DosQueryEventSem(hev, nullptr), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
}

TEST_F(SemTest, NamespacesAreApart) {
  std::string name = TestSem();
  // Created posted, so its count of 1 differs from the 0 the peer must see on its own semaphore of
  // the same name.
  HEV hev = Create(name.c_str(), 0, TRUE);
  std::string other = kvttest::Namespace() + "x";
  PeerProcess peer({"semcreate", name, "0", "0", "query", "post", "query"}, {"KVT_NAMESPACE=" + other});
  EXPECT_EQ(peer.End(), 0);
  std::string out = peer.child.Out();
  EXPECT_EQ(out.substr(0, 12), "semcreate 0 ") << out;
  EXPECT_NE(out.find("query 0 0\npost 0\nquery 0 1\n"), std::string::npos) << out;
  // The peer's post went to its own semaphore; had it come here, the count would be 2.
  EXPECT_EQ(Count(hev), 1u);
  EXPECT_FALSE(Exists(ObjectFile(name, other)));
  PeerProcess opener({"semopen", name}, {"KVT_NAMESPACE=" + other});
  EXPECT_EQ(opener.End(), 0);
  // 187 is ERROR_SEM_NOT_FOUND. The peer's semaphore went when the peer ended, and the one this
  // process still holds isn't visible from the other namespace.
  EXPECT_EQ(opener.child.Out(), "semopen 187\n");
}

// An unnamed shared semaphore is reachable by its handle from any process
// while its creator holds it; a private one is not.
TEST_F(SemTest, UnnamedSharedOpenedByHandleElsewhere) {
  HEV hev = Create(nullptr, DC_SEM_SHARED);
  // The top bit marks a handle that means the same semaphore in other processes too.
  ASSERT_NE(hev & 0x80000000u, 0u);
  HEV hevPrivate = Create(nullptr, 0);
  {
    // The peer's close gives up its own open alone; the semaphore lives on here, with the peer's
    // post counted. Opening the private handle gives 6, ERROR_INVALID_HANDLE.
    PeerProcess peer({"semopen", Hex(hev), "post", "query", "close", "semopen", Hex(hevPrivate)});
    EXPECT_EQ(peer.End(), 0);
    EXPECT_EQ(peer.child.Out(), "semopen 0\npost 0\nquery 0 1\nclose 0\nsemopen 6\n");
  }
  EXPECT_EQ(Count(hev), 1u);
  EXPECT_EQ(DosCloseEventSem(hev), NO_ERROR);
  Forget(hev);
  PeerProcess peer({"semopen", Hex(hev)});
  EXPECT_EQ(peer.End(), 0);
  EXPECT_EQ(peer.child.Out(), "semopen 6\n");
}

// SIGKILL leaves the name behind, but stale: openers find nothing and
// remove it; a creator replaces it.
TEST_F(SemTest, KilledCreatorsNamesCountAsAbsent) {
  std::string opened = TestSem("Opened"), recreated = TestSem("Recreated");
  // After the name, semcreate takes the initial state and then the shared attribute: "1", "0"
  // makes a posted one, which is why the first counts 1 below.
  PeerProcess peer({"semcreate", opened, "1", "0", "semcreate", recreated, "1", "0", "post", "sleep"});
  // Steps run in order, so once "sleep 0" is out both semaphores exist and the kill can't come too
  // early.
  ASSERT_TRUE(peer.Said("sleep 0")) << peer.child.Out();
  HEV hev = 0;
  ASSERT_EQ(DosOpenEventSem(opened.c_str(), &hev), NO_ERROR);
  opened_.push_back(hev);
  EXPECT_EQ(Count(hev), 1u);
  EXPECT_EQ(peer.Kill(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(Exists(ObjectFile(opened)));
  ASSERT_TRUE(Exists(ObjectFile(recreated)));

  HEV hevAgain = 0;
  // The file is still there, as just checked, but its creator is dead. This name tries the
  // opener's side; the other goes straight to a creator below.
  EXPECT_EQ(DosOpenEventSem(recreated.c_str(), &hevAgain), static_cast<APIRET>(ERROR_SEM_NOT_FOUND));
  EXPECT_FALSE(Exists(ObjectFile(recreated))) << "an opener removes a stale name";
  // Opened before the kill: this process still holds it.
  EXPECT_EQ(DosPostEventSem(hev), static_cast<APIRET>(ERROR_ALREADY_POSTED));

  // No opener has removed this stale name since the kill, so the create itself must replace it.
  // The old semaphore is still open here, hence a different handle.
  HEV hevNew = Create(opened.c_str());
  EXPECT_NE(hevNew, hev);
  EXPECT_EQ(Count(hevNew), 0u) << "a fresh semaphore, not the stale one";
  PeerProcess opener({"semopen", opened, "query"});
  EXPECT_EQ(opener.End(), 0);
  EXPECT_EQ(opener.child.Out(), "semopen 0\nquery 0 0\n");
}

// Opens of a semaphore another process made: one handle, counted, and no
// descriptor kept for them. Once the name stands for a new semaphore, an
// open gives that one, beside the old handle.
TEST_F(SemTest, RepeatedOpensShareOneHandleAndAReplacedNameGivesTheNewOne) {
  const int kOpens = 50;
  std::string name = TestSem();
  HEV hevOld = 0;
  {
    PeerProcess first({"semcreate", name, "1", "0", "sleep"});
    ASSERT_TRUE(first.Said("sleep 0")) << first.child.Out();
    // Taken once the peer is running, so the descriptors used to talk to it are part of the base
    // that each open is compared with.
    size_t cFds = OpenDescriptors();
    for (int i = 0; i < kOpens; ++i) {
      HEV hev = 0;
      ASSERT_EQ(DosOpenEventSem(name.c_str(), &hev), NO_ERROR);
      if (i == 0) hevOld = hev;
      ASSERT_EQ(hev, hevOld) << "open " << i;
      ASSERT_EQ(OpenDescriptors(), cFds) << "open " << i;
    }
    // Closes 49 of the 50 opens. The last one is left to TearDown, so the old handle stays valid
    // for the comparison with the new semaphore.
    for (int i = 0; i < kOpens - 1; ++i) ASSERT_EQ(DosCloseEventSem(hevOld), NO_ERROR);
    opened_.push_back(hevOld);
    // The creator must be dead before the second peer starts, or its create would end in
    // ERROR_DUPLICATE_NAME.
    EXPECT_EQ(first.Kill(SIGKILL), 128 + SIGKILL);
  }
  PeerProcess second({"semcreate", name, "0", "0", "wait", "-1"});
  ASSERT_TRUE(second.Said("semcreate 0 0x00000001")) << second.child.Out();
  HEV hevNew = 0;
  ASSERT_EQ(DosOpenEventSem(name.c_str(), &hevNew), NO_ERROR);
  opened_.push_back(hevNew);
  EXPECT_NE(hevNew, hevOld);
  EXPECT_EQ(Count(hevOld), 1u) << "the old one as it was";
  EXPECT_EQ(Count(hevNew), 0u);
  // The second peer waits without limit, so it ends with 0 only if this post reaches its semaphore
  // and not the old one.
  EXPECT_EQ(DosPostEventSem(hevNew), NO_ERROR);
  EXPECT_EQ(second.End(), 0) << "the new one's creator woke";
  EXPECT_EQ(second.child.Out(), "semcreate 0 0x00000001\nwait 0\n");
}

TEST_F(SemTest, ProcessEndRemovesItsNames) {
  const std::vector<std::string> endings[] = {{"exit", "0"}, {"dosexit", "0"}, {"sigterm"}};
  for (const auto &ending : endings) {
    SCOPED_TRACE(ending[0]);
    std::string name = TestSem(ending[0]), anon;
    std::vector<std::string> steps{"semcreate", name, "0", "0", "semcreate", "-", "0", "1", "sleep"};
    // The exit endings take the place of the final sleep and the peer ends by itself. For sigterm
    // the sleep stays, so that the signal meets a process with both semaphores made.
    if (ending[0] != "sigterm") {
      steps.pop_back();
      steps.insert(steps.end(), ending.begin(), ending.end());
    }
    PeerProcess peer(steps);
    if (ending[0] == "sigterm") {
      ASSERT_TRUE(peer.Said("sleep 0"));
      EXPECT_EQ(peer.Kill(SIGTERM), 128 + SIGTERM);
    } else {
      EXPECT_EQ(peer.End(), 0);
    }
    std::string out = peer.child.Out();
    // The first semcreate starts the output and has no line break before it, so this finds the
    // second. "\nsemcreate 0 " is 13 characters long, and the 10 after it are "0x" and eight
    // digits.
    size_t at = out.find("\nsemcreate 0 0x");  // the second, unnamed one
    ASSERT_NE(at, std::string::npos) << out;
    HEV hevAnon = static_cast<HEV>(std::stoul(out.substr(at + 13, 10), nullptr, 16));
    ASSERT_NE(hevAnon & 0x80000000u, 0u) << out;
    EXPECT_FALSE(Exists(ObjectFile(name)));
    // An unnamed shared semaphore has an object file too, named after its handle, and it must go
    // along with the named one.
    EXPECT_FALSE(Exists(ObjectFile("\\SEM32\\anon." + Hex(hevAnon).substr(2))));
    HEV hev = 0;
    EXPECT_EQ(DosOpenEventSem(name.c_str(), &hev), static_cast<APIRET>(ERROR_SEM_NOT_FOUND));
    EXPECT_EQ(DosOpenEventSem(nullptr, &hevAnon), static_cast<APIRET>(ERROR_INVALID_HANDLE));
  }
}

// Waiters that die leave nothing behind that blocks the next ones.
TEST_F(SemTest, KilledWaiterLeavesTheSemaphoreUsable) {
  std::string name = TestSem();
  HEV hev = Create(name.c_str());
  {
    PeerProcess dead({"semopen", name, "wait", "-1"});
    ASSERT_TRUE(dead.Said("semopen 0"));
    ASSERT_TRUE(WaitInFutex(dead.child.pid, dead.child.pid));
    // Killed while asleep in the wait, so it had no chance to take back anything it had noted in
    // the shared memory.
    EXPECT_EQ(dead.Kill(SIGKILL), 128 + SIGKILL);
  }
  // A limit of 0 must still return at once and find the semaphore unposted.
  EXPECT_EQ(DosWaitEventSem(hev, 0), static_cast<APIRET>(ERROR_TIMEOUT));
  PeerProcess next({"semopen", name, "wait", "-1", "reset"});
  ASSERT_TRUE(next.Said("semopen 0"));
  ASSERT_TRUE(WaitInFutex(next.child.pid, next.child.pid));
  EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
  EXPECT_EQ(next.End(), 0);
  // The new waiter woke through the one post, and its reset found just that post.
  EXPECT_EQ(next.child.Out(), "semopen 0\nwait 0\nreset 0 1\n");
  EXPECT_EQ(Count(hev), 0u);
  EXPECT_EQ(DosPostEventSem(hev), NO_ERROR);
  EXPECT_EQ(DosWaitEventSem(hev, 0), NO_ERROR);
}

TEST_F(SemTest, FaultPlanFailsTheNamedCall) {
  std::string name = TestSem();
  // The plan fails the first post with 8 and the first wait with 95. The second post then returns
  // 0 and not 299, so the failed one never counted; the wait gives 95 although the semaphore is
  // posted.
  PeerProcess peer({"semcreate", name, "0", "0", "post", "post", "wait", "0"},
                   {"KVT_FAULTS=DosPostEventSem@1=8,DosWaitEventSem@1=95"});
  EXPECT_EQ(peer.End(), 0);
  std::string out = peer.child.Out();
  EXPECT_NE(out.find("post 8\npost 0\nwait 95\n"), std::string::npos) << out;
}

}  // namespace
