// The directory of this user's objects: which directory the layer takes,
// and what it refuses to use at that name (a file, a link, another user's
// directory, one open to others), at once, naming the directory and owner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "hostdiag.h"
#include "hostns.h"
#include "internal/names.h"
#include "internal/objects.h"
#include "otheruser.h"
#include "support.h"

namespace {

// The sink is a plain function and can carry no state, so the reports gather in a global. Each one
// gets a newline, which lets a test count them; a test must clear the text before it starts.
std::string g_diag;
void Capture(ULONG, PCSZ psz) { g_diag += std::string(psz) + "\n"; }

// XDG_RUNTIME_DIR as a test sets it, put back afterwards.
struct RuntimeDirVar {
  // The destructor restores the variable also when a failed ASSERT leaves the test early. In the
  // loops below an instance lives for one case, so no case sees the value of the one before.
  std::string before;
  bool bWasSet;
  RuntimeDirVar() {
    const char *psz = getenv("XDG_RUNTIME_DIR");
    // Kept apart from the text because a variable set to an empty string is not the same as an
    // unset one.
    bWasSet = psz != nullptr;
    if (bWasSet) before = psz;
  }
  ~RuntimeDirVar() {
    if (bWasSet)
      setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  void Set(const std::string &value) { setenv("XDG_RUNTIME_DIR", value.c_str(), 1); }
};

// The directory expected when XDG_RUNTIME_DIR is not taken: "/dev/shm/kvt.1000" for effective user
// id 1000.
std::string Fallback() { return "/dev/shm/kvt." + std::to_string(geteuid()); }

// The value comes from a function, not a string, so that a case's directory is made only when its
// turn comes. A case that needs root is thus skipped before its chown is tried.
struct ChoiceCase {
  const char *what;
  std::function<std::string()> runtimeDir;  // XDG_RUNTIME_DIR's value; null result: unset
  bool bTaken;                              // $XDG_RUNTIME_DIR/kvt rather than /dev/shm
  bool bRootOnly;
};

TEST(ObjectDirUnit, TakesTheRuntimeDirOnlyWhenNobodyElseCanMakeNamesInIt) {
  const ChoiceCase cases[] = {
      {"unset", [] { return std::string(); }, false, false},
      {"a private directory", [] { return kvttest::TempDir(); }, true, false},
      {"a relative path", [] { return std::string("relative/dir"); }, false, false},
      {"a directory open to others",
       [] {
         std::string d = kvttest::TempDir();
         // 0755 lets others look in but not write, and even that must be enough to pass the
         // directory over.
         EXPECT_EQ(chmod(d.c_str(), 0755), 0);
         return d;
       },
       false, false},
      {"a regular file", [] { return kvttest::WriteFile(kvttest::TempDir(), "file", "x"); }, false, false},
      {"a path longer than 64 bytes",
       [] {
         // The last component alone has 64 characters, so the path is too long wherever TempDir
         // lies. With mode 0700 its length is the only thing against it.
         std::string d = kvttest::TempDir() + "/" + std::string(64, 'd');
         EXPECT_EQ(mkdir(d.c_str(), 0700), 0) << strerror(errno);
         return d;
       },
       false, false},
      {"another user's private directory",
       [] {
         std::string d = kvttest::TempDir();
         EXPECT_EQ(chown(d.c_str(), kvttest::kOtherUid, kvttest::kOtherGid), 0) << strerror(errno);
         return d;
       },
       false, true},
  };
  for (const ChoiceCase &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.bRootOnly && !kvttest::CanActAsOtherUser()) continue;
    RuntimeDirVar var;
    std::string value = c.runtimeDir();
    if (value.empty())
      unsetenv("XDG_RUNTIME_DIR");
    else
      var.Set(value);
    std::string want = c.bTaken ? value + "/kvt" : Fallback();
    std::string dir;
    // The call also makes the directory if needed, since the checks below look at it on disk.
    ASSERT_EQ(host::ObjectDir(&dir), NO_ERROR);
    EXPECT_EQ(dir, want);
    EXPECT_EQ(kvttest::ObjectDir(), want) << "the tests' own idea of it";
    struct stat st;
    // lstat does not follow links, so a link to a good directory would fail the next check.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    // The mask takes in the set-id and sticky bits too, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

TEST(ObjectDirUnit, IsMadeWithMode0700WhateverTheUmask) {
  RuntimeDirVar var;
  std::string runtime = kvttest::TempDir();
  var.Set(runtime);
  // This umask strips every permission: mkdir with 0700 would leave mode 0, so the mode has to be
  // set without regard to it. The umask belongs to the whole process and is put back before the
  // first ASSERT that could leave the test.
  mode_t old = umask(0777);
  std::string dir;
  APIRET rc = host::ObjectDir(&dir);
  umask(old);
  ASSERT_EQ(rc, NO_ERROR);
  struct stat st;
  ASSERT_EQ(stat((runtime + "/kvt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// One thing to find at the directory's name. The report must begin with the directory followed by
// says, and hold alsoSays somewhere.
struct SquatCase {
  const char *what;
  std::function<void(const std::string &)> squat;  // puts it at the directory's name
  std::string says;                                // part of the report, after the directory
  std::string alsoSays;                            // further in it, if not empty
  bool bRootOnly;
};

// What stands at the name stays as it is, every named call fails at once
// with ERROR_DIRECTORY, and one report names the directory and its owner.
TEST(ObjectDirUnit, RefusesWhatStandsAtItsName) {
  const std::string me = "uid " + std::to_string(geteuid());
  const SquatCase cases[] = {
      {"a regular file",
       [](const std::string &at) { kvttest::WriteFile(at.substr(0, at.rfind('/')), "kvt", "squatted"); },
       " is a regular file of " + me, "not a directory of this user", false},
      {"a symbolic link to a private directory",
       [](const std::string &at) {
         // The target is a private directory of this user, so only the link itself can be the
         // reason for the refusal.
         std::string real = kvttest::TempDir();
         ASSERT_EQ(symlink(real.c_str(), at.c_str()), 0) << strerror(errno);
       },
       " is a symbolic link of " + me, "not a directory of this user", false},
      {"a directory of this user open to others",
       [](const std::string &at) {
         ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
         // mkdir's mode is cut by the umask (0777 under 022 becomes 0755), so the open mode is set
         // by chmod.
         ASSERT_EQ(chmod(at.c_str(), 0777), 0);
       },
       " of " + me, "has mode 0777: open to other users, where it must be 0700", false},
      {"another user's directory",
       [](const std::string &at) {
         ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
         ASSERT_EQ(chown(at.c_str(), kvttest::kOtherUid, kvttest::kOtherGid), 0);
       },
       " belongs to uid 65534", "not to this user, " + me, true},
  };
  for (const SquatCase &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.bRootOnly && !kvttest::CanActAsOtherUser()) continue;
    RuntimeDirVar var;
    std::string runtime = kvttest::TempDir();
    var.Set(runtime);
    std::string at = runtime + "/kvt";
    // An ASSERT inside the lambda returns only from the lambda; this wrapper stops the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(c.squat(at));
    struct stat before;
    ASSERT_EQ(lstat(at.c_str(), &before), 0);

    g_diag.clear();
    HostSetDiagSink(Capture);
    std::string dir, name;
    host::SharedObject obj;
    EXPECT_EQ(host::ObjectDir(&dir), static_cast<APIRET>(ERROR_DIRECTORY));
    // Mapping the name must still succeed: the refusal belongs to the calls that need the
    // directory.
    ASSERT_EQ(host::MapName(host::NameKind::Sem, "\\SEM32\\squatted", &name), NO_ERROR);
    EXPECT_EQ(host::CreateObject(name, 4096, &obj), static_cast<APIRET>(ERROR_DIRECTORY));
    EXPECT_EQ(host::OpenObject(name, &obj), static_cast<APIRET>(ERROR_DIRECTORY));
    HostSetDiagSink(nullptr);
    // rfind with position 0 matches only at the very start of the text.
    EXPECT_EQ(g_diag.rfind("named objects: the directory " + at + c.says, 0), 0u) << g_diag;
    // Three calls failed above, yet only one line may have come out. Every case has a new runtime
    // directory, so each expects its own report.
    EXPECT_EQ(std::count(g_diag.begin(), g_diag.end(), '\n'), 1) << "one report: " << g_diag;
    EXPECT_NE(g_diag.find(c.alsoSays), std::string::npos) << g_diag;

    struct stat after;
    ASSERT_EQ(lstat(at.c_str(), &after), 0);
    // The same inode, mode and owner show that the thing was neither replaced nor put right.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

// The one check that every program makes at its start: the same rule as
// the names' mapping, and one line that says what is wrong.
TEST(NamespaceCheckUnit, AgreesWithTheMappingAndSaysWhatIsWrong) {
  const std::string before = getenv("KVT_NAMESPACE") != nullptr ? getenv("KVT_NAMESPACE") : "";
  struct Case {
    std::string value;
    const char *pszFault;  // null: a good namespace
  };
  // 48 characters pass and 49 do not. Positions count bytes from 1, so the two-byte letter is
  // faulted at its first byte. A double quote appears as \x22 inside the quoted value. The 70 dots
  // break both rules, and it is the length that is reported.
  const Case cases[] = {
      {"a", nullptr},
      {std::string(48, 'z'), nullptr},
      {"Ab-9_x", nullptr},
      {"", "KVT_NAMESPACE is set but empty"},
      {std::string(49, 'z'), "has 49 characters"},
      {"a.b", "\"a.b\" holds '.' at position 2"},
      {"a b", "holds ' ' at position 2"},
      {"\xc3\xa9", "\"\\xC3\\xA9\" holds 0xC3 at position 1"},
      {"q\"", "\"q\\x22\" holds '\"' at position 2"},
      {std::string(70, '.'), "\"...............................................................\" has 70 characters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    setenv("KVT_NAMESPACE", c.value.c_str(), 1);
    // Starts with text in it, so that an empty string after a good namespace proves that the check
    // wrote to the buffer.
    char szWhy[300] = "stale";
    APIRET rc = HostCheckNamespace(szWhy, sizeof szWhy);
    std::string mapped;
    APIRET rcMap = host::MapName(host::NameKind::Sem, "\\SEM32\\X", &mapped);
    EXPECT_EQ(rc, rcMap) << "the check and the mapping take one rule";
    if (c.pszFault == nullptr) {
      EXPECT_EQ(rc, NO_ERROR);
      EXPECT_STREQ(szWhy, "");
      continue;
    }
    EXPECT_EQ(rc, ERROR_INVALID_NAME);
    std::string why = szWhy;
    EXPECT_NE(why.find(c.pszFault), std::string::npos) << why;
    EXPECT_EQ(why.find("KVT_NAMESPACE"), 0u) << why;
    EXPECT_NE(why.find("; a namespace is " HOST_NAMESPACE_RULE), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << "one line";
  }
  // A short buffer holds the start of the line, ended.
  setenv("KVT_NAMESPACE", "a.b", 1);
  // Eight bytes hold seven characters and the null. With no buffer at all, the call below must
  // still return the result code.
  char szShort[8];
  EXPECT_EQ(HostCheckNamespace(szShort, sizeof szShort), ERROR_INVALID_NAME);
  EXPECT_STREQ(szShort, "KVT_NAM");
  EXPECT_EQ(HostCheckNamespace(nullptr, 0), ERROR_INVALID_NAME);
  // Unset and empty differ: an unset variable is accepted, while the empty value in the table is
  // refused.
  unsetenv("KVT_NAMESPACE");
  EXPECT_EQ(HostCheckNamespace(szShort, sizeof szShort), NO_ERROR) << "unset: the default";
  setenv("KVT_NAMESPACE", before.c_str(), 1);
}

}  // namespace
