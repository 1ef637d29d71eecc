// Opening a file to write as the service library does: what it creates,
// what it accepts, and each thing placed at the name or on the way that
// must be refused without a byte reaching the file behind it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "otheruser.h"
#include "ownfile.h"
#include "support.h"

namespace {

using kvttest::ReadFile;

// A directory with a file that must not change: "target", and a
// directory "sub" holding "inner".
struct Place {
  std::string dir = kvttest::TempDir();
  std::string target = kvttest::WriteFile(dir, "target", "kept\n");
  std::string sub = dir + "/sub";
  Place() {
    EXPECT_EQ(mkdir(sub.c_str(), 0700), 0);
    kvttest::WriteFile(sub, "inner", "inner\n");
  }
  std::string At(const std::string &rel) const { return dir + "/" + rel; }
};

struct Opened {
  int fd = -1;
  std::string why;
};

Opened Open(const std::string &path, ULONG fl) {
  char szWhy[600] = "";
  Opened o;
  o.fd = OpenOwnFile(path.c_str(), fl, szWhy, sizeof szWhy);
  o.why = szWhy;
  return o;
}

bool Write(int fd, const std::string &text) {
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

struct Case {
  const char *pszName;
  bool bRoot;                                // needs root (chown, lchown)
  std::function<void(const Place &)> plant;  // what lies at the name before the open
  std::string rel;                           // the path opened, in the place
  ULONG fl;
  std::string why;        // "" for a file that opens; else a part of the message
  std::string wrote;      // the file the text lands in, relative; "" when refused
  std::string wroteText;  // its text afterwards
};

void Link(const std::string &target, const std::string &at, uid_t uid = geteuid()) {
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
  ASSERT_EQ(lchown(at.c_str(), uid, static_cast<gid_t>(-1)), 0) << at;
}

const std::vector<Case> &Cases() {
  static const std::vector<Case> cases = {
      {"absent: created", false, [](const Place &) {}, "new.trc", OWNFILE_APPEND, "", "new.trc", "text"},
      {"own file: appended", false, [](const Place &p) { kvttest::WriteFile(p.dir, "own.trc", "old "); }, "own.trc",
       OWNFILE_APPEND, "", "own.trc", "old text"},
      {"own file: emptied", false, [](const Place &p) { kvttest::WriteFile(p.dir, "own.svg", "old "); }, "own.svg",
       OWNFILE_TRUNCATE, "", "own.svg", "text"},
      {"through a directory", false, [](const Place &) {}, "sub/../sub/new", 0, "", "sub/new", "text"},
      {"own link at the name", false, [](const Place &p) { Link(p.target, p.At("l.trc")); }, "l.trc",
       OWNFILE_APPEND | OWNFILE_LINKS, "", "target", "kept\ntext"},
      {"own dangling link at the name", false, [](const Place &p) { Link(p.At("made"), p.At("l.svg")); }, "l.svg",
       OWNFILE_TRUNCATE | OWNFILE_LINKS, "", "made", "text"},
      {"own link on the way", false, [](const Place &p) { Link("sub", p.At("via")); }, "via/inner", OWNFILE_APPEND, "",
       "sub/inner", "inner\ntext"},
      {"link at the name, not followed", false, [](const Place &p) { Link(p.target, p.At("l.trc")); }, "l.trc",
       OWNFILE_APPEND, "l.trc: a symbolic link; it is not followed", "", ""},
      {"dangling link at the name", false, [](const Place &p) { Link(p.At("made"), p.At("l.trc")); }, "l.trc",
       OWNFILE_APPEND, "l.trc: a symbolic link; it is not followed", "", ""},
      {"another user's link at the name", true,
       [](const Place &p) { Link(p.target, p.At("l.svg"), kvttest::kOtherUid); }, "l.svg",
       OWNFILE_TRUNCATE | OWNFILE_LINKS, "the symbolic link \"l.svg\" on the way belongs to uid 65534", "", ""},
      {"another user's link on the way", true, [](const Place &p) { Link("sub", p.At("via"), kvttest::kOtherUid); },
       "via/inner", OWNFILE_APPEND, "the symbolic link \"via\" on the way belongs to uid 65534", "", ""},
      {"another user's file", true,
       [](const Place &p) {
         std::string f = kvttest::WriteFile(p.dir, "theirs.trc", "theirs\n");
         ASSERT_EQ(chown(f.c_str(), kvttest::kOtherUid, kvttest::kOtherGid), 0);
       },
       "theirs.trc", OWNFILE_APPEND, "theirs.trc: belongs to uid 65534, not to this user", "", ""},
      {"a second name of a file", false,
       [](const Place &p) { ASSERT_EQ(link(p.target.c_str(), p.At("h.trc").c_str()), 0); }, "h.trc", OWNFILE_APPEND,
       "h.trc: has 2 hard links; only a file with one name is written", "", ""},
      {"a FIFO without a reader", false, [](const Place &p) { ASSERT_EQ(mkfifo(p.At("f.trc").c_str(), 0600), 0); },
       "f.trc", OWNFILE_APPEND, "f.trc: not a regular file", "", ""},
      {"a directory", false, [](const Place &) {}, "sub", OWNFILE_APPEND, "sub: Is a directory", "", ""},
      {"a file on the way", false, [](const Place &) {}, "target/x", OWNFILE_APPEND,
       "\"target\" on the way is not a directory", "", ""},
      {"a loop of links", false,
       [](const Place &p) {
         Link("b", p.At("a"));
         Link("a", p.At("b"));
       },
       "a/x", OWNFILE_APPEND, "more than 40 symbolic links on the way", "", ""},
  };
  return cases;
}

TEST(OpenOwnFile, CreatesAcceptsOrRefusesWhatLiesAtTheName) {
  for (const Case &c : Cases()) {
    SCOPED_TRACE(c.pszName);
    if (c.bRoot && !kvttest::CanActAsOtherUser()) continue;
    Place p;
    c.plant(p);
    auto t0 = std::chrono::steady_clock::now();
    Opened o = Open(p.At(c.rel), c.fl);
    // A FIFO without a reader must not hold the open.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    if (c.why.empty()) {
      ASSERT_GE(o.fd, 0) << o.why;
      EXPECT_NE(fcntl(o.fd, F_GETFD) & FD_CLOEXEC, 0);
      EXPECT_TRUE(Write(o.fd, "text"));
      close(o.fd);
      EXPECT_EQ(ReadFile(p.At(c.wrote)), c.wroteText);
    } else {
      EXPECT_EQ(o.fd, -1);
      EXPECT_EQ(o.why.rfind(p.At(c.rel) + ": ", 0), 0u) << o.why;  // the path first
      EXPECT_NE(o.why.find(c.why), std::string::npos) << o.why;
    }
    EXPECT_EQ(ReadFile(p.target), c.wrote == "target" ? c.wroteText : "kept\n");
    EXPECT_EQ(ReadFile(p.At("sub/inner")), c.wrote == "sub/inner" ? c.wroteText : "inner\n");
  }
}

// Created 0600 whatever the umask lets through.
TEST(OpenOwnFile, CreatesOwnerOnly) {
  std::string dir = kvttest::TempDir();
  mode_t old = umask(0);
  Opened o = Open(dir + "/fresh", OWNFILE_APPEND);
  umask(old);
  ASSERT_GE(o.fd, 0) << o.why;
  struct stat st {};
  ASSERT_EQ(fstat(o.fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  close(o.fd);
}

// Appending: every write lands at the end, also after another writer's.
TEST(OpenOwnFile, AppendsAfterOtherWriters) {
  std::string dir = kvttest::TempDir();
  Opened a = Open(dir + "/log", OWNFILE_APPEND), b = Open(dir + "/log", OWNFILE_APPEND);
  ASSERT_GE(a.fd, 0) << a.why;
  ASSERT_GE(b.fd, 0) << b.why;
  EXPECT_TRUE(Write(a.fd, "a1 "));
  EXPECT_TRUE(Write(b.fd, "b1 "));
  EXPECT_TRUE(Write(a.fd, "a2"));
  close(a.fd);
  close(b.fd);
  EXPECT_EQ(ReadFile(dir + "/log"), "a1 b1 a2");
}

TEST(OpenOwnFile, NamesAnEmptyOrMissingPath) {
  char szWhy[64] = "";
  EXPECT_EQ(OpenOwnFile(nullptr, 0, szWhy, sizeof szWhy), -1);
  EXPECT_STREQ(szWhy, ": an empty path");
  // A message longer than the room is cut, never written past it.
  char szSmall[8];
  memset(szSmall, 'x', sizeof szSmall);
  EXPECT_EQ(OpenOwnFile("/nonexistent-dir/perfdat.log", 0, szSmall, sizeof szSmall), -1);
  EXPECT_STREQ(szSmall, "/nonexi");
}

}  // namespace
