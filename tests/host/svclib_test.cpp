// The service library: the trace's line format and texts, where traces go,
// whole lines from many threads and processes, the platform layer's
// diagnostics in the trace, and CallPipe against a real echo server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "svclib.h"

namespace {

using kvttest::Child;

constexpr ULONG kNoLimit = 0xFFFFFFFF;  // CallPipe's wait without limit

std::string Peer() { return kvttest::HelperPath("pipepeer"); }
// KVT_TRACE_DIR must be set in the test process itself, since a null pointer from getenv cannot be
// made into a std::string.
std::string TraceDir() { return getenv("KVT_TRACE_DIR"); }

// Splits at newlines, so "a\nb\n" and "a\nb" both give two lines and an empty text gives none. A
// missing newline at the end therefore does not show in the result; RotatedEntries checks for it
// separately.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) v.push_back(line);
  return v;
}

// One trace line taken apart. The text stays as the file has it, with its escapes: a newline
// logged by the caller is still a backslash and an n here.
struct Entry {
  std::string stamp;
  long pid = 0, tid = 0;
  unsigned long msg = 0, rc = 0;
  std::string text;
};

// Parses one trace line; false when it is not a whole entry.
// (A hand parser: std::regex trips GCC's maybe-uninitialized warning at -O0.)
bool Parse(const std::string &line, Entry *pe) {
  // A 'd' stands for one digit and every other character for itself, 26 characters in all. The
  // calendar is not checked: month 99 would pass.
  const std::string shape = "dddd-dd-dd dd:dd:dd.dddddd";
  // The extra character keeps the loop's index in range and means that something follows the
  // stamp.
  if (line.size() < shape.size() + 1) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  pe->stamp = line.substr(0, shape.size());
  size_t pos = shape.size();
  // Reads " <key>=<digits>" at pos into *pv.
  auto field = [&](const char *key, unsigned long *pv) {
    std::string k = std::string(" ") + key + "=";
    // The space before the key is part of what must match, so two fields are parted by exactly one
    // space. pos cannot pass the end of the line, because it moves only over characters already
    // matched.
    if (line.compare(pos, k.size(), k) != 0) return false;
    pos += k.size();
    size_t start = pos;
    while (pos < line.size() && isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
    // A key with no digit after it, as in "rc= ", is not a field.
    if (pos == start) return false;
    *pv = std::stoul(line.substr(start, pos - start));
    return true;
  };
  unsigned long pid = 0, tid = 0;
  // The order of the fields is fixed, as each call moves pos on to where the next one must start.
  // On a false return *pe may be partly filled, so callers use it only after a true one.
  if (!field("pid", &pid) || !field("tid", &tid) || !field("msg", &pe->msg) || !field("rc", &pe->rc)) return false;
  // The space after rc is required even when the text is empty: an entry for a null text ends in
  // "rc=0 " with that space. A line cut off right after the number is thus refused.
  if (pos >= line.size() || line[pos] != ' ') return false;
  pe->pid = static_cast<long>(pid);
  pe->tid = static_cast<long>(tid);
  // The space at pos was just checked, so pos + 1 is at most the line's length and substr gives an
  // empty text at worst.
  pe->text = line.substr(pos + 1);
  return true;
}

// Counts matches that do not overlap: "aa" is found once in "aaa". The searched text must not be
// empty, because the search would then stay at one place and not end.
size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Tests call this more than once for one file, first for the path and then for LogMsgInit, and
// rely on getting the same name each time within a test.
std::string TestFile(const std::string &suffix = ".trc") { return kvttest::TestName("", suffix); }

using kvttest::Exists;

// A directory that cannot be opened gives an empty list, just like an empty one. The order is
// whatever readdir returns, so comparisons should not depend on it.
std::vector<std::string> DirEntries(const std::string &dir) {
  std::vector<std::string> v;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") v.push_back(e->d_name);
    closedir(d);
  }
  return v;
}

// Runs the helper program to its end and returns its exit code. With pc the caller also gets the
// Child, copied after the wait, so that its captured standard error can be examined.
int RunPeer(const std::vector<std::string> &args, const std::vector<std::string> &env = {}, const std::string &cwd = "",
            Child *pc = nullptr) {
  std::vector<std::string> argv{Peer()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c = kvttest::Spawn(argv, env, cwd);
  int code = kvttest::ExitCode(kvttest::WaitChild(c));
  if (pc) *pc = c;
  return code;
}

TEST(TraceTest, EntryFormat) {
  struct Case {
    ULONG msgid, rc;
    const char *pszText;
    std::string want;
  };
  // Control characters come out escaped (a newline as \n, byte 1 as \x01), which keeps one entry
  // on one line, while a plain backslash stays single. With a message number other than 0 the text
  // comes from the message table: 21 drops "ignored", and 999, which the table lacks, gets the
  // substitute text.
  const std::vector<Case> cases = {
      {0, 7, "hello world", "hello world"},
      {0, 0, "\nlead\ninner\n", "\\nlead\\ninner\\n"},
      {0, 0, nullptr, ""},
      {0, 0xFFFFFFFF, "tab\there\x01 cr\r", "tab\\there\\x01 cr\\r"},
      {0, 0, "\\sem32\\kvtclient", "\\sem32\\kvtclient"},
      {21, 5, "ignored", "cannot create the event semaphore \\sem32\\kvtclient"},
      {999, 0, nullptr, "message 999 (no text)"},
  };
  std::string path = TraceDir() + "/" + TestFile();
  LogMsgInit(TestFile().c_str());
  for (const Case &k : cases) LogMsg(k.msgid, k.rc, k.pszText);
  // Entries are buffered, so the trace is stopped before the file is read; otherwise the lines
  // might still be in memory.
  LogMsgStop();
  std::vector<std::string> lines = Lines(kvttest::ReadFile(path));
  // This has to be a fatal check, because the loop below uses one index for both lists.
  ASSERT_EQ(lines.size(), cases.size()) << kvttest::ReadFile(path);
  for (size_t i = 0; i < cases.size(); ++i) {
    Entry e;
    ASSERT_TRUE(Parse(lines[i], &e)) << lines[i];
    EXPECT_EQ(e.pid, getpid());
    EXPECT_EQ(e.tid, gettid());
    EXPECT_EQ(e.msg, cases[i].msgid);
    EXPECT_EQ(e.rc, cases[i].rc);
    EXPECT_EQ(e.text, cases[i].want);
  }
}

// The entries built from a text and a number, or a format: the number as
// the caller's type gives it, the text cut after 499 bytes, nothing while
// the trace is off.
TEST(TraceTest, TextsWithNumbersAndFormats) {
  struct Case {
    std::function<void()> write;
    std::string want;
  };
  // The lengths sit around the limit of 499 bytes. After 497 letters there is room for two digits,
  // so 12345 leaves "12"; after 600 letters the cut falls inside the text and the number is gone
  // altogether.
  const std::string a497(497, 'a'), a600(600, 'a');
  const std::vector<Case> cases = {
      {[] { LogTextNum("rc=", 0xFFFFFFFFu); }, "rc=4294967295"},
      {[] { LogTextLong("rc=", static_cast<LONG>(0xFFFFFFFFu)); }, "rc=-1"},
      {[] { LogTextLong("rc=", 52501); }, "rc=52501"},
      {[] { LogTextNum("", 4); }, "4"},
      {[] { LogFmt("instance %d,%d", 4, 1); }, "instance 4,1"},
      {[] { LogFmt("%s: %lu bytes\n", "perfdat.log", 12ul); }, "perfdat.log: 12 bytes\\n"},
      {[&] { LogTextNum(a497.c_str(), 12345); }, a497 + "12"},
      {[&] { LogTextLong(a600.c_str(), -7); }, std::string(499, 'a')},
      {[&] { LogFmt("%s", a600.c_str()); }, std::string(499, 'a')},
  };
  std::string path = TraceDir() + "/" + TestFile();
  LogMsgInit(TestFile().c_str());
  for (const Case &k : cases) k.write();
  LogMsgStop();
  // These two calls come after the stop and must leave nothing. The line count below proves it,
  // since it allows for the listed cases alone.
  LogTextNum("after the stop ", 1);
  LogFmt("after the stop %d", 2);
  std::vector<std::string> lines = Lines(kvttest::ReadFile(path));
  ASSERT_EQ(lines.size(), cases.size()) << kvttest::ReadFile(path);
  for (size_t i = 0; i < cases.size(); ++i) {
    Entry e;
    ASSERT_TRUE(Parse(lines[i], &e)) << lines[i];
    EXPECT_EQ(e.msg, 0u) << i;
    EXPECT_EQ(e.rc, 0u) << i;
    EXPECT_EQ(e.text, cases[i].want) << i;
  }
}

// Several texts at once: the entries LogMsg would write for each, with
// one stamp.
TEST(TraceTest, SeveralTextsAtOnce) {
  std::string path = TraceDir() + "/" + TestFile();
  LogMsgInit(TestFile().c_str());
  // The null in the middle must give an entry with an empty text, not end the list: "last" is
  // still expected after it.
  const PCSZ texts[] = {" dump a node", "changed ?", "tab\there", nullptr, "last"};
  LogTexts(5, texts);
  // A count of zero writes no entry, so the file still holds five lines.
  LogTexts(0, texts);
  LogMsgStop();
  std::vector<std::string> lines = Lines(kvttest::ReadFile(path));
  const std::vector<std::string> want = {" dump a node", "changed ?", "tab\\there", "", "last"};
  ASSERT_EQ(lines.size(), want.size()) << kvttest::ReadFile(path);
  Entry first;
  ASSERT_TRUE(Parse(lines[0], &first));
  for (size_t i = 0; i < want.size(); ++i) {
    Entry e;
    ASSERT_TRUE(Parse(lines[i], &e)) << lines[i];
    // The stamps are compared as text down to the microsecond, so the stamp has to be taken once
    // for the whole call and not once per entry.
    EXPECT_EQ(e.stamp, first.stamp);
    EXPECT_EQ(e.pid, getpid());
    EXPECT_EQ(e.tid, gettid());
    EXPECT_EQ(e.msg, 0u);
    EXPECT_EQ(e.rc, 0u);
    EXPECT_EQ(e.text, want[i]);
  }
}

TEST(TraceTest, MessageTexts) {
  EXPECT_STREQ(LogMsgText(21), "cannot create the event semaphore \\sem32\\kvtclient");
  EXPECT_STREQ(LogMsgText(7), "message 7 (no text)");
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so it would come out negative
  // if the number were formatted as signed.
  EXPECT_STREQ(LogMsgText(4000000000u), "message 4000000000 (no text)");
  // Both sides are pointers, so this compares addresses and not characters: a number without a
  // text must give the same string object on each call.
  EXPECT_EQ(LogMsgText(12345), LogMsgText(12345));  // the pointer stays valid
  for (ULONG n : {2u,  3u,  4u,  5u,  6u,  8u,  9u,  10u, 11u,  12u,  13u,  14u,  15u,  16u,  17u,
                  18u, 19u, 20u, 21u, 22u, 23u, 24u, 87u, 109u, 122u, 123u, 230u, 231u, 233u, 640u}) {
    std::string text = LogMsgText(n);
    // rfind with position 0 can match at the start alone, so this asks whether the text begins
    // with "message ", as the substitute for an unknown number does.
    EXPECT_EQ(text.rfind("message ", 0), std::string::npos) << n << ": " << text;
    EXPECT_GT(text.size(), 10u) << n;
  }
  // The table's own numbers win over the pipe codes of the same value.
  EXPECT_NE(std::string(LogMsgText(2)).find("\\sharemem\\running"), std::string::npos);
  EXPECT_NE(std::string(LogMsgText(5)).find("configuration pipe"), std::string::npos);
  EXPECT_NE(std::string(LogMsgText(109)).find("without a reply"), std::string::npos);
  EXPECT_NE(std::string(LogMsgText(231)).find("busy"), std::string::npos);
  EXPECT_NE(std::string(LogMsgText(640)).find("timed out"), std::string::npos);
}

TEST(TraceTest, OnlyBetweenInitAndStop) {
  struct Case {
    // Steps for the helper's "trace" mode, done in order. A log step reads log:<message
    // number>:<return code>:<text>.
    std::vector<std::string> steps;
    std::vector<std::string> texts;  // what the file holds afterwards
  };
  const std::string f = TestFile();
  // In the second case a repeated init with the same name keeps what was written and goes on in
  // that file. In the third a second stop does no harm and a later init starts the trace again; no
  // stop follows the last entry, so it must reach the file when the process ends.
  const std::vector<Case> cases = {
      {{"log:0:0:before", "init:" + f, "log:0:0:during", "stop", "log:0:0:after", "log:21:0:"}, {"during"}},
      {{"init:" + f, "log:0:1:one", "init:" + f, "log:0:2:two", "stop"}, {"one", "two"}},
      {{"init:" + f, "stop", "stop", "log:0:0:x", "init:" + f, "log:0:0:again"}, {"again"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A new directory for each case, because all of them use the same file name and an init
    // appends to a file that is there.
    std::string dir = kvttest::TempDir();
    std::vector<std::string> args{"trace"};
    args.insert(args.end(), cases[i].steps.begin(), cases[i].steps.end());
    ASSERT_EQ(RunPeer(args, {"KVT_TRACE_DIR=" + dir}), 0) << i;
    std::vector<std::string> lines = Lines(kvttest::ReadFile(dir + "/" + f));
    ASSERT_EQ(lines.size(), cases[i].texts.size()) << i;
    for (size_t k = 0; k < lines.size(); ++k) {
      Entry e;
      ASSERT_TRUE(Parse(lines[k], &e)) << lines[k];
      EXPECT_EQ(e.text, cases[i].texts[k]) << i;
    }
  }
  // In this process too: nothing after the stop.
  std::string path = TraceDir() + "/" + f;
  LogMsgInit(f.c_str());
  LogMsg(0, 0, "kept");
  LogMsgStop();
  LogMsg(0, 0, "dropped");
  // Message 3 has a text in the table, and a null text is allowed, so the stopped trace is the
  // reason that nothing is written.
  LogMsg(3, 0, nullptr);
  EXPECT_EQ(Lines(kvttest::ReadFile(path)).size(), 1u);
}

TEST(TraceTest, AnotherNameMovesTheTrace) {
  std::string a = TestFile(".a.trc"), b = TestFile(".b.trc");
  LogMsgInit(a.c_str());
  LogMsg(0, 0, "in a");
  // There is no stop before this second init, so the entry for the first file may still be in the
  // buffer. It has to end up in the first file, not in the one opened here.
  LogMsgInit(b.c_str());
  LogMsg(0, 0, "in b");
  LogMsgStop();
  std::vector<std::string> la = Lines(kvttest::ReadFile(TraceDir() + "/" + a));
  std::vector<std::string> lb = Lines(kvttest::ReadFile(TraceDir() + "/" + b));
  ASSERT_EQ(la.size(), 1u);
  ASSERT_EQ(lb.size(), 1u);
  EXPECT_NE(la[0].find(" in a"), std::string::npos);
  EXPECT_NE(lb[0].find(" in b"), std::string::npos);
}

// KVT_TRACE_DIR when set; else $XDG_STATE_HOME/kvt; else
// $HOME/.local/state/kvt, made with its missing parents (mode 0700); never
// the current directory. (The tests' processes cannot unset a variable: an
// empty value stands for an unset one, as it does for the trace.)
TEST(TraceTest, TraceDirOrStateDirectoryNeverTheCurrentOne) {
  // The working directory is kept apart from the trace directory, so that a file landing there by
  // mistake can be seen.
  std::string dir = kvttest::TempDir(), cwd = kvttest::TempDir();
  ASSERT_EQ(RunPeer({"trace", "init:x.trc", "log:0:0:in dir"}, {"KVT_TRACE_DIR=" + dir}, cwd), 0);
  EXPECT_NE(kvttest::ReadFile(dir + "/x.trc").find(" in dir"), std::string::npos);
  EXPECT_FALSE(Exists(cwd + "/x.trc"));
  // KVT_TRACE_DIR is made too when it is not there.
  ASSERT_EQ(RunPeer({"trace", "init:x.trc", "log:0:0:made"}, {"KVT_TRACE_DIR=" + dir + "/new/deeper"}, cwd), 0);
  EXPECT_NE(kvttest::ReadFile(dir + "/new/deeper/x.trc").find(" made"), std::string::npos);

  struct Case {
    const char *pszName;
    std::string xdg, home;  // the values given; "" for unset
    std::string want;       // the directory of the trace, under root
  };
  // The state and home directories named below do not exist under this new root, so each run has
  // to make the whole path.
  std::string root = kvttest::TempDir();
  const std::vector<Case> cases = {
      {"XDG_STATE_HOME", root + "/xdg/state", root + "/home1", root + "/xdg/state/kvt"},
      {"HOME", "", root + "/home2", root + "/home2/.local/state/kvt"},
      {"a relative XDG_STATE_HOME is not used", "relative/state", root + "/home3", root + "/home3/.local/state/kvt"},
  };
  for (const Case &k : cases) {
    Child c;
    ASSERT_EQ(RunPeer({"trace", "init:y.trc", "log:0:0:in state"},
                      {"KVT_TRACE_DIR=", "XDG_STATE_HOME=" + k.xdg, "HOME=" + k.home}, cwd, &c),
              0)
        << k.pszName;
    EXPECT_NE(kvttest::ReadFile(k.want + "/y.trc").find(" in state"), std::string::npos) << k.pszName << c.Err();
    // Creating the directories is ordinary work, so nothing may be said on standard error.
    EXPECT_EQ(c.Err(), "") << k.pszName;
    // Made owner-only, with the parents that were missing.
    for (std::string d = k.want; d.size() > root.size(); d = d.substr(0, d.rfind('/'))) {
      // The loop walks up from the trace directory and stops at root, which the test made itself.
      // For the HOME case it visits kvt, state, .local and home2, four directories that the helper
      // had to create.
      struct stat st {};
      ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
      // The mask drops the file type but keeps the set-id and sticky bits, so the mode has to be
      // exactly 0700, with none of those bits added.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }
  }
  // (The children's captured output lies there: child<n>.out and .err.)
  auto traces = [&] {
    std::vector<std::string> v;
    for (const std::string &n : DirEntries(cwd))
      if (n.rfind("child", 0) != 0) v.push_back(n);
    return v;
  };
  EXPECT_EQ(traces(), std::vector<std::string>{}) << "nothing in the current directory";

  // No directory to be had: the trace stays off, said once, nothing made.
  std::string file = kvttest::WriteFile(root, "plainfile", "x");
  // The first two have no usable path at all, as a relative HOME counts for nothing. In the third
  // a plain file stands where a parent directory is needed, and in the fourth the named directory
  // is itself a plain file.
  const std::vector<std::pair<std::vector<std::string>, std::string>> offs = {
      {{"KVT_TRACE_DIR=", "XDG_STATE_HOME=", "HOME="}, "trace not opened: no trace directory"},
      {{"KVT_TRACE_DIR=", "XDG_STATE_HOME=", "HOME=relative"}, "trace not opened: no trace directory"},
      {{"KVT_TRACE_DIR=", "XDG_STATE_HOME=" + file},
       "trace not opened: the trace directory " + file + "/kvt cannot be created"},
      {{"KVT_TRACE_DIR=" + file}, "trace not opened: the trace directory " + file + " is not a directory"},
  };
  for (const auto &[env, said] : offs) {
    Child c;
    // The exit code is still 0: a trace that cannot be opened does not make the program fail.
    ASSERT_EQ(RunPeer({"trace", "init:z.trc", "log:0:0:lost", "stop"}, env, cwd, &c), 0) << said;
    // The log and stop steps after the failed init must not repeat the complaint, hence exactly
    // one.
    EXPECT_EQ(Count(c.Err(), "trace not opened"), 1u) << c.Err();
    EXPECT_NE(c.Err().find(said), std::string::npos) << c.Err();
  }
  EXPECT_EQ(traces(), std::vector<std::string>{});
}

TEST(TraceTest, SwitchedOffByKvtTrace) {
  std::string dir = kvttest::TempDir();
  ASSERT_EQ(RunPeer({"trace", "init:off.trc", "log:0:0:dropped"}, {"KVT_TRACE_DIR=" + dir, "KVT_TRACE=0"}, dir), 0);
  // With the trace switched off the file is not even created, which is more than leaving it empty.
  EXPECT_FALSE(Exists(dir + "/off.trc"));
  // Any other value leaves the trace on.
  ASSERT_EQ(RunPeer({"trace", "init:on.trc", "log:0:0:kept"}, {"KVT_TRACE_DIR=" + dir, "KVT_TRACE=1"}, dir), 0);
  EXPECT_NE(kvttest::ReadFile(dir + "/on.trc").find(" kept"), std::string::npos);
}

TEST(TraceTest, RefusesNamesThatAreNotPlain) {
  for (std::string step : {"init:", "init:a/b", "init:.", "init:..", "init:/tmp/abs.trc", "initnull"}) {
    std::string dir = kvttest::TempDir();
    Child c;
    ASSERT_EQ(
        RunPeer({"trace", "init:good.trc", "log:0:0:first", step, "log:0:0:lost"}, {"KVT_TRACE_DIR=" + dir}, dir, &c),
        0)
        << step;
    EXPECT_NE(c.Err().find("not a plain file name"), std::string::npos) << step << ": " << c.Err();
    // The trace is off from the refusal on; nothing else was created.
    EXPECT_EQ(Lines(kvttest::ReadFile(dir + "/good.trc")).size(), 1u) << step;
    // The children's captured output lies here as well, because the directory is also the working
    // directory; those names are let through.
    std::vector<std::string> names = DirEntries(dir);
    for (const std::string &n : names) EXPECT_TRUE(n == "good.trc" || n.rfind("child", 0) == 0) << step << ": " << n;
    // The check needs a machine where this path does not exist already, since a leftover file
    // there would fail it.
    EXPECT_FALSE(Exists("/tmp/abs.trc"));
  }
}

TEST(TraceTest, PlatformDiagnosticsLandInTheTrace) {
  // A plan that cannot be read makes the platform layer complain once, at
  // its first call.
  struct Case {
    std::vector<std::string> steps;
    size_t cLines;
  };
  // Both runs provoke the same complaint, and the difference is whether the trace is open at that
  // moment: one line while it is, none after the stop.
  const std::vector<Case> cases = {{{"init:d.trc", "platform"}, 1}, {{"init:d.trc", "stop", "platform"}, 0}};
  for (const Case &k : cases) {
    std::string dir = kvttest::TempDir();
    std::vector<std::string> args{"trace"};
    args.insert(args.end(), k.steps.begin(), k.steps.end());
    Child c;
    ASSERT_EQ(RunPeer(args, {"KVT_TRACE_DIR=" + dir, "KVT_FAULTS=bogus"}, "", &c), 0);
    // Standard error gets the complaint in both cases, so a closed trace does not silence it.
    EXPECT_NE(c.Err().find("KVT_FAULTS"), std::string::npos) << c.Err();
    std::vector<std::string> lines = Lines(kvttest::ReadFile(dir + "/d.trc"));
    ASSERT_EQ(lines.size(), k.cLines);
    if (k.cLines) {
      Entry e;
      ASSERT_TRUE(Parse(lines[0], &e)) << lines[0];
      EXPECT_EQ(e.msg, 0u);
      EXPECT_EQ(e.rc, static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
      EXPECT_NE(e.text.find("KVT_FAULTS: cannot read \"bogus\""), std::string::npos) << e.text;
    }
  }
}

TEST(TraceTest, ManyThreadsGiveWholeLines) {
  // The eight threads write 3200 lines, each thread with a padding letter and length of its own
  // (100 letters for thread 0, 359 for thread 7), so a mixture of two lines would show.
  constexpr int kThreads = 8, kLines = 400;
  std::string f = TestFile();
  LogMsgInit(f.c_str());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        std::string text = "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                           std::string(static_cast<size_t>(100 + 37 * t), static_cast<char>('a' + t));
        // The thread's number is logged as the return code too, which lets the reader check that
        // the head and the text of a line belong together.
        LogMsg(0, static_cast<ULONG>(t), text.c_str());
      }
    });
  }
  // The threads must have finished before the stop, because entries logged after it are dropped.
  for (auto &th : threads) th.join();
  LogMsgStop();
  std::vector<std::string> lines = Lines(kvttest::ReadFile(TraceDir() + "/" + f));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::map<int, int> next;  // per thread: the line number expected next
  std::map<int, long> tids;
  for (const std::string &line : lines) {
    Entry e;
    ASSERT_TRUE(Parse(line, &e)) << line;
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(e.text.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_EQ(e.rc, static_cast<unsigned long>(t));
    // The part after the last space is the padding: thread 2 must have 100 + 74 = 174 letters, so
    // a shortened or joined line fails here.
    EXPECT_EQ(e.text.size(), e.text.find_last_of(' ') + 1 + 100 + 37 * t) << line;
    // Lines of different threads may alternate freely, but those of one thread must keep their
    // order. A thread seen for the first time starts at 0, the value the map gives a new key.
    EXPECT_EQ(i, next[t]++) << line;
    if (!tids.count(t)) tids[t] = e.tid;
    EXPECT_EQ(tids[t], e.tid);
  }
  // The map's keys are the test's own thread numbers, so this says that each of the eight left at
  // least one line.
  EXPECT_EQ(tids.size(), static_cast<size_t>(kThreads));
}

TEST(TraceTest, TwoProcessesAppendWholeLines) {
  constexpr int kLines = 2000;
  std::string dir = kvttest::TempDir();
  std::vector<Child> children;
  // Both processes are started before either is waited for, so that their writing can overlap.
  for (const char *tag : {"A", "B"})
    children.push_back(
        kvttest::Spawn({Peer(), "trace", "init:client.trc", "many:" + std::to_string(kLines) + ":" + tag, "stop"},
                       {"KVT_TRACE_DIR=" + dir}));
  for (Child &c : children) ASSERT_EQ(kvttest::ExitCode(kvttest::WaitChild(c)), 0);
  std::vector<std::string> lines = Lines(kvttest::ReadFile(dir + "/client.trc"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kLines));
  std::map<std::string, int> next;
  std::map<std::string, long> pids;
  for (const std::string &line : lines) {
    Entry e;
    ASSERT_TRUE(Parse(line, &e)) << line;
    // The width 7 in the scan below leaves one byte of this array for the terminating zero.
    char tag[8] = "";
    int k = -1;
    ASSERT_EQ(sscanf(e.text.c_str(), "%7s %d", tag, &k), 2) << line;
    EXPECT_EQ(k, next[tag]++) << line;
    EXPECT_EQ(e.text, std::string(tag) + " " + std::to_string(k) + " " + std::string(150, 'x'));
    if (!pids.count(tag)) pids[tag] = e.pid;
    EXPECT_EQ(pids[tag], e.pid);
  }
  EXPECT_EQ(next["A"], kLines);
  EXPECT_EQ(next["B"], kLines);
  EXPECT_NE(pids["A"], pids["B"]);
}

// ---- Rotation ----------------------------------------------------------------

// The entries of NAME.1 then NAME, each a whole line; false at the first
// line that is not.
bool RotatedEntries(const std::string &path, std::vector<Entry> *pentries, std::string *pbad) {
  // The old file comes first, so that the entries line up in the order of writing across both
  // files.
  for (const std::string &f : {path + ".1", path}) {
    std::string text = kvttest::ReadFile(f);
    // Lines would accept an unfinished last line as a whole one, so the final newline is checked
    // here on the raw text.
    if (!text.empty() && text.back() != '\n') {
      *pbad = f + " ends inside a line";
      return false;
    }
    for (const std::string &line : Lines(text)) {
      Entry e;
      if (!Parse(line, &e)) {
        *pbad = line;
        return false;
      }
      pentries->push_back(e);
    }
  }
  return true;
}

// Gives -1 when stat fails, which sets a missing file apart from an empty one.
off_t FileSize(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The texts "<tag> <k> <padding>" of one writer: its numbers in the two
// files must run without a gap up to its last, kLast.
void ExpectTail(const std::vector<Entry> &entries, const std::string &tag, int kLast, size_t *pcFound) {
  // -1 means that no entry of this writer has been seen yet. The first number found may be
  // anything, since older entries can have been rotated away: with kLast 5, the numbers 3, 4, 5
  // pass and 3, 5 do not.
  int kPrev = -1;
  size_t n = 0;
  for (const Entry &e : entries) {
    char szTag[16] = "";
    int k = -1;
    // Applies to entries of other writers as well, so each line in the files must begin with a tag
    // and a number. A failed ASSERT leaves this function alone, before *pcFound is set; callers
    // therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(sscanf(e.text.c_str(), "%15s %d", szTag, &k), 2) << e.text;
    if (tag != szTag) continue;
    if (kPrev >= 0) {
      ASSERT_EQ(k, kPrev + 1) << tag << ": an entry lost or out of order";
    }
    kPrev = k;
    ++n;
  }
  // A writer with no entry left is accepted, because the others may have pushed all of its lines
  // out. Callers check the totals.
  if (n > 0) {
    EXPECT_EQ(kPrev, kLast) << tag << ": the newest entries are not the ones kept";
  }
  *pcFound = n;
}

std::string Padded(const std::string &tag, int k) {
  // The padding runs from 40 to 199 characters: for k = 5, 185 % 160 is 25 and the padding 65
  // long. Changing lengths make the file's limit fall at different places within the entries.
  return tag + " " + std::to_string(k) + " " + std::string(static_cast<size_t>(40 + (k * 37) % 160), 'p');
}

// Past a small KVT_TRACE_MAX_BYTES the file moves to NAME.1 (one old file
// kept): no entry split or lost between the two, the newest kept, in order,
// each file within the bound; a buffer bigger than the bound is written in
// parts of whole lines; an entry bigger than the bound has a file alone.
TEST(TraceRotation, KeepsTheNewestEntriesWholeAndInOrder) {
  constexpr off_t kMax = 4000;
  constexpr int kEntries = 1500;
  std::string f = TestFile(), path = TraceDir() + "/" + f;
  // The variable is set just around LogMsgInit, so the bound has to be picked up there and stay in
  // force afterwards. Clearing it at once keeps it from reaching later tests and their child
  // processes.
  setenv("KVT_TRACE_MAX_BYTES", std::to_string(kMax).c_str(), 1);
  LogMsgInit(f.c_str());
  unsetenv("KVT_TRACE_MAX_BYTES");
  const std::string big(5000, 'b');
  for (int k = 0; k < kEntries; ++k) {
    LogMsg(0, 0, Padded("n", k).c_str());
    if (k % 37 == 0) LogMsgFlush();  // parts of 37 entries, of several bounds' size
    // At over 5000 bytes this entry exceeds the bound of 4000 by itself. Later entries must push
    // it out again: ExpectTail would stop at it, as no number follows its tag.
    if (k == 700) LogMsg(0, 0, ("big " + big).c_str());
    if (k == 1100) {
      LogMsgFlush();
      // The flush just before puts the buffer into the file, so the size measured is current while
      // the trace is still open.
      EXPECT_LE(FileSize(path), kMax);
    }
  }
  // More than the 64 KiB buffer between two flushes, which writes it out too.
  for (int k = kEntries; k < kEntries + 800; ++k) LogMsg(0, 0, Padded("n", k).c_str());
  LogMsgStop();
  std::vector<Entry> entries;
  std::string bad;
  ASSERT_TRUE(RotatedEntries(path, &entries, &bad)) << bad;
  size_t n = 0;
  ASSERT_NO_FATAL_FAILURE(ExpectTail(entries, "n", kEntries + 800 - 1, &n));
  EXPECT_EQ(n, entries.size());
  EXPECT_LE(FileSize(path), kMax);
  EXPECT_LE(FileSize(path + ".1"), kMax);
  // NAME.1 was full: its first entry after would not have fitted it.
  std::vector<std::string> cur = Lines(kvttest::ReadFile(path));
  ASSERT_FALSE(cur.empty());
  // The 1 is the newline that Lines took off. The file may be moved away only when the next entry
  // does not fit, so the old file's size plus the first line of the new one must exceed the bound.
  EXPECT_GT(FileSize(path + ".1") + static_cast<off_t>(cur[0].size() + 1), kMax);
  EXPECT_FALSE(Exists(path + ".2"));
  for (const Entry &e : entries) EXPECT_EQ(e.pid, getpid());
}

TEST(TraceRotation, AnEntryBiggerThanTheBoundHasAFileAlone) {
  std::string dir = kvttest::TempDir();
  const std::string big(3000, 'b');
  ASSERT_EQ(RunPeer({"trace", "init:b.trc", "log:0:0:before", "flush", "log:0:0:" + big, "flush", "log:0:0:after"},
                    {"KVT_TRACE_DIR=" + dir, "KVT_TRACE_MAX_BYTES=1000"}),
            0);
  // The big entry does not fit behind "before", so that file moves to b.trc.1 and the big one gets
  // a new file. "after" does not fit behind the big one, which moves in turn and replaces the file
  // with "before".
  std::vector<std::string> old = Lines(kvttest::ReadFile(dir + "/b.trc.1"));
  std::vector<std::string> cur = Lines(kvttest::ReadFile(dir + "/b.trc"));
  ASSERT_EQ(old.size(), 1u);
  ASSERT_EQ(cur.size(), 1u);
  Entry e;
  ASSERT_TRUE(Parse(old[0], &e));
  EXPECT_EQ(e.text, big);
  ASSERT_TRUE(Parse(cur[0], &e));
  EXPECT_EQ(e.text, "after");
}

// Two processes of one parent (a fork, so that they began with one open
// file) rotate one trace between them: each one's entries whole, without a
// gap, the newest kept.
TEST(TraceRotation, ForkedProcessesShareOneRotatingFile) {
  constexpr int kEntries = 3000;
  std::string f = TestFile(), path = TraceDir() + "/" + f;
  setenv("KVT_TRACE_MAX_BYTES", "20000", 1);
  LogMsgInit(f.c_str());
  unsetenv("KVT_TRACE_MAX_BYTES");
  // This entry may still be in the buffer when the process forks, and then both processes hold a
  // copy. It has no number after its first word, so ExpectTail fails if it is still in either file
  // at the end.
  LogMsg(0, 0, "before the fork");
  // The child waits at this pipe until the parent sends a byte, so that both begin writing at
  // about the same time.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  auto write = [](const char *tag) {
    for (int k = 0; k < kEntries; ++k) {
      LogMsg(0, static_cast<ULONG>(k), Padded(tag, k).c_str());
      if (k % 9 == 0) LogMsgFlush();
    }
  };
  if (pid == 0) {
    char c;
    // Anything but one byte read means that the start signal did not come; code 3 then shows in
    // the parent's check of the status.
    if (read(go[0], &c, 1) != 1) _exit(3);
    write("child");
    // _exit runs no exit handlers, so the child has to write out its buffer itself before leaving.
    // A plain exit would also run the handlers inherited from the test program.
    LogMsgStop();
    _exit(0);
  }
  // The :: is needed because the local lambda named write hides the system call.
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  write("parent");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The raw status is 0 just when the child exited normally with code 0, so a death by signal
  // fails here too.
  EXPECT_EQ(status, 0);
  LogMsgStop();
  close(go[0]);
  close(go[1]);
  std::vector<Entry> entries;
  std::string bad;
  ASSERT_TRUE(RotatedEntries(path, &entries, &bad)) << bad;
  size_t nParent = 0, nChild = 0;
  ASSERT_NO_FATAL_FAILURE(ExpectTail(entries, "parent", kEntries - 1, &nParent));
  ASSERT_NO_FATAL_FAILURE(ExpectTail(entries, "child", kEntries - 1, &nChild));
  EXPECT_GT(nParent + nChild, 0u);
  EXPECT_EQ(nParent + nChild, entries.size()) << "the entry from before the fork is long rotated away, and not twice";
  // Each entry must carry the id of the process that wrote it, so the child may not go on using an
  // id remembered from before the fork.
  for (const Entry &e : entries) EXPECT_EQ(e.pid, std::string(e.text).rfind("parent", 0) == 0 ? getpid() : pid);
  EXPECT_LE(FileSize(path), 20000);
  EXPECT_LE(FileSize(path + ".1"), 20000);
}

// The same with processes that opened the file each on its own.
TEST(TraceRotation, IndependentProcessesShareOneRotatingFile) {
  constexpr int kLines = 3000;
  std::string dir = kvttest::TempDir();
  std::vector<Child> children;
  // All three run at the same time on one file, and any of them may be the one that moves it. The
  // others then have to go on in the new file, or their numbers would show a gap.
  for (const char *tag : {"A", "B", "C"})
    children.push_back(
        kvttest::Spawn({Peer(), "trace", "init:client.trc", "many:" + std::to_string(kLines) + ":" + tag, "stop"},
                       {"KVT_TRACE_DIR=" + dir, "KVT_TRACE_MAX_BYTES=30000"}));
  for (Child &c : children) ASSERT_EQ(kvttest::ExitCode(kvttest::WaitChild(c)), 0);
  std::vector<Entry> entries;
  std::string bad;
  ASSERT_TRUE(RotatedEntries(dir + "/client.trc", &entries, &bad)) << bad;
  size_t nAll = 0;
  for (const char *tag : {"A", "B", "C"}) {
    size_t n = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectTail(entries, tag, kLines - 1, &n));
    nAll += n;
  }
  EXPECT_EQ(nAll, entries.size());
  EXPECT_GT(nAll, 0u);
  EXPECT_LE(FileSize(dir + "/client.trc"), 30000);
  EXPECT_LE(FileSize(dir + "/client.trc.1"), 30000);
}

// A bad bound is said, through the platform layer's diagnostics (standard
// error and the trace), and the default used; 0 is no bound.
TEST(TraceRotation, BadBoundIsSaidAndTheDefaultUsed) {
  // An empty value counts as a bad number here and not as an unset variable. The last value has
  // twenty digits and is larger than 18446744073709551615, the most that 64 bits can hold.
  for (std::string value : {"12x", "-5", "", " 7", "99999999999999999999"}) {
    std::string dir = kvttest::TempDir();
    Child c;
    ASSERT_EQ(RunPeer({"trace", "init:m.trc", "many:200:m", "stop"},
                      {"KVT_TRACE_DIR=" + dir, "KVT_TRACE_MAX_BYTES=" + value}, "", &c),
              0);
    std::string said =
        "KVT_TRACE_MAX_BYTES=\"" + value + "\" is not a number of bytes; the default of 33554432 bytes is used";
    EXPECT_NE(c.Err().find(said), std::string::npos) << value << ": " << c.Err();
    std::vector<std::string> lines = Lines(kvttest::ReadFile(dir + "/m.trc"));
    // The complaint takes one line and the entries the other 200. It comes first, as the bound is
    // settled before the first entry is written.
    ASSERT_EQ(lines.size(), 201u) << value;
    EXPECT_NE(lines[0].find(said), std::string::npos) << lines[0];
    // 33554432 bytes are 32 MiB, far more than these 201 lines, so no old file may appear.
    EXPECT_FALSE(Exists(dir + "/m.trc.1"));
  }
  std::string dir = kvttest::TempDir();
  Child c;
  ASSERT_EQ(RunPeer({"trace", "init:u.trc", "many:2000:u", "stop"}, {"KVT_TRACE_DIR=" + dir, "KVT_TRACE_MAX_BYTES=0"},
                    "", &c),
            0);
  EXPECT_EQ(c.Err(), "");
  EXPECT_EQ(Lines(kvttest::ReadFile(dir + "/u.trc")).size(), 2000u);
  EXPECT_FALSE(Exists(dir + "/u.trc.1"));
}

// ---- The ends of a process --------------------------------------------------------

// Buffered entries reach the file however the process ends, but killed
// outright: then those since the last flush are lost, and only those.
TEST(TraceTest, BufferedEntriesSurviveEveryEndButAKill) {
  struct Case {
    const char *pszEnd;
    int code;        // exit code, or 128 + signal
    bool bLastKept;  // the entry logged after the flush
  };
  // The kill is the one end that a process cannot react to, so the entry after the flush is lost
  // there. With abort the process also dies by a signal, yet the buffer must still be written out.
  const std::vector<Case> cases = {
      {"exit:4", 4, true}, {"dosexit:5", 5, true}, {"abort", 128 + SIGABRT, true}, {"kill", 128 + SIGKILL, false}};
  for (const Case &k : cases) {
    std::string dir = kvttest::TempDir();
    Child c;
    // The flush between the two entries is what separates them: "flushed" is in the file before
    // the end comes, "buffered" is still in memory.
    int code = RunPeer({"trace", "init:e.trc", "log:0:0:flushed", "flush", "log:0:0:buffered", k.pszEnd},
                       {"KVT_TRACE_DIR=" + dir}, "", &c);
    EXPECT_EQ(code, k.code) << k.pszEnd << c.Err();
    std::vector<std::string> lines = Lines(kvttest::ReadFile(dir + "/e.trc"));
    ASSERT_EQ(lines.size(), k.bLastKept ? 2u : 1u) << k.pszEnd;
    Entry e;
    ASSERT_TRUE(Parse(lines[0], &e));
    EXPECT_EQ(e.text, "flushed");
    if (k.bLastKept) {
      ASSERT_TRUE(Parse(lines[1], &e));
      EXPECT_EQ(e.text, "buffered");
    }
  }
}

// Gives each test a pipe of its own, and works only while a test is running. The slashes in the
// names of parameterized tests become underscores, as in
// Codes_CallPipeRc_FullSizeRequestAndReplyCarryTheReturnCode_0.
std::string TestPipe() {
  const auto *info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return "\\PIPE\\" + name;
}

// An echo server process for one transaction; rc goes into its reply.
Child StartServer(const std::string &pipe, ULONG rc, const std::string &reply = "echo") {
  Child c = kvttest::Spawn({Peer(), "server", pipe, "1", std::to_string(rc), reply});
  // Waits for the server's first full line, up to 30 seconds. Without this the client could come
  // before the pipe exists and get ERROR_FILE_NOT_FOUND. The result of the wait is not used, so
  // callers compare the output with "ready\n" themselves.
  kvttest::WaitUntil([&] { return c.Out().find('\n') != std::string::npos; }, std::chrono::seconds(30));
  return c;
}

class CallPipeRc : public testing::TestWithParam<ULONG> {};

TEST_P(CallPipeRc, FullSizeRequestAndReplyCarryTheReturnCode) {
  Child srv = StartServer(TestPipe(), GetParam());
  ASSERT_EQ(srv.Out(), "ready\n");
  std::vector<BYTE> in(4096), out(4096, 0xEE);
  // A pattern that differs from byte to byte, cut to eight bits: index 20 gives 261, stored as 5.
  // Shifted or missing data would not match it.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<BYTE>(i * 13 + 1);
  // A value the server is not asked to return, so an ulRet that was not written can be told from a
  // real code.
  ULONG cb = 0, ulRet = 0xDEADBEEF;
  ASSERT_EQ(CallPipe(TestPipe().c_str(), in.data(), 4096, out.data(), 4096, &cb, kNoLimit, &ulRet), NO_ERROR);
  EXPECT_EQ(cb, 4096u);
  EXPECT_EQ(ulRet, GetParam());
  // The first four bytes of the reply hold the return code in place of the echo, so the comparison
  // starts behind them.
  EXPECT_TRUE(std::equal(in.begin() + 4, in.end(), out.begin() + 4));
  EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(srv)), 0);
  EXPECT_EQ(srv.Out(), "ready\nserved 1 4096\n");
}

// 0x89ABCDEF has its top bit set and four different bytes, so a sign error or a wrong byte order
// would change it.
INSTANTIATE_TEST_SUITE_P(Codes, CallPipeRc, testing::Values(0u, 42u, 0x89ABCDEFu));

TEST(CallPipeTest, RepliesOfOtherSizes) {
  struct Case {
    std::string reply;  // what the server sends back
    ULONG rcWant, cbWant;
    bool bRetSet;
  };
  const std::vector<Case> cases = {
      {"3", ERROR_BROKEN_PIPE, 3, false},     // too short for a return code
      {"0", ERROR_BROKEN_PIPE, 0, false},     // an empty reply is none
      {"none", ERROR_BROKEN_PIPE, 0, false},  // closed without a reply
      {"4", NO_ERROR, 4, true},
      {"6000", NO_ERROR, 4096, true},  // cut to the buffer
  };
  for (const Case &k : cases) {
    Child srv = StartServer(TestPipe(), 77, k.reply);
    ASSERT_EQ(srv.Out(), "ready\n");
    // The 16 bytes beyond the 4096 announced to CallPipe are a guard: byte 4096 must still be 0xEE
    // afterwards, even for the reply of 6000 bytes.
    std::vector<BYTE> in(4096, 1), out(4096 + 16, 0xEE);
    ULONG cb = 0, ulRet = 0xDEADBEEF;
    EXPECT_EQ(CallPipe(TestPipe().c_str(), in.data(), 4096, out.data(), 4096, &cb, kNoLimit, &ulRet), k.rcWant)
        << k.reply;
    EXPECT_EQ(cb, k.cbWant) << k.reply;
    // The return code takes four bytes, so the reply of 4 is the shortest that sets it; for 3
    // bytes or fewer the variable keeps its old value.
    EXPECT_EQ(ulRet, k.bRetSet ? 77u : 0xDEADBEEFu) << k.reply;
    EXPECT_EQ(out[4096], 0xEE) << "written beyond the buffer";
    EXPECT_EQ(kvttest::ExitCode(kvttest::WaitChild(srv)), 0) << srv.Out();
  }
}

TEST(CallPipeTest, FailuresLeaveTheReturnCodeAlone) {
  BYTE in[8] = {}, out[8];
  ULONG cb = 0, ulRet = 0xDEADBEEF;
  EXPECT_EQ(CallPipe(TestPipe().c_str(), in, 8, out, 8, &cb, kNoLimit, &ulRet), ERROR_FILE_NOT_FOUND);
  // Three bytes cannot hold the return code. No server is running here either, so the buffer has
  // to be checked before the pipe is looked for, or the error would be ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(CallPipe(TestPipe().c_str(), in, 8, out, 3, &cb, kNoLimit, &ulRet), ERROR_INSUFFICIENT_BUFFER);
  // The space makes the name invalid, which must be reported as such and not as a missing pipe.
  EXPECT_EQ(CallPipe("\\PIPE\\no good", in, 8, out, 8, &cb, kNoLimit, &ulRet), ERROR_INVALID_NAME);
  // One check covers the three calls above, as a write by any of them would be very unlikely to
  // leave this same value.
  EXPECT_EQ(ulRet, 0xDEADBEEFu);
  EXPECT_EQ(CallPipe(TestPipe().c_str(), in, 8, out, 8, &cb, kNoLimit, nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
