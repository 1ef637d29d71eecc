// What the tests share: the namespace of the test process, the build's
// directories, running a second process and reading what it wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace kvttest {

// A sanitizer's thread costs many times a plain one (to start, to end, and
// in every process that has thousands): the tests that make thousands of
// threads make this share of them, at most kThreadsPerProcess in a process.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kThreadScale = 4;
#else
constexpr int kThreadScale = 1;
#endif
constexpr int kThreadsPerProcess = 6000 / kThreadScale;

// The KVT_NAMESPACE this test process runs in (set by the test main).
const std::string &Namespace();

// Paths of the build: programs, libraries, test helpers, and the sources.
std::string BinPath(const std::string &name);     // build/bin/<name>
std::string LibDir();                             // build/lib
std::string HelperPath(const std::string &name);  // build/tests/<name>
std::string SourcePath(const std::string &rel);   // <repo>/<rel>
// Copies the client library into dir under the name programs load it by
// (its SONAME, libkvtapi.so.1), so that LD_LIBRARY_PATH=dir takes the copy.
void CopyApiLibrary(const std::string &dir);

// A fresh empty directory under the test's temporary directory.
std::string TempDir();
// Removes the directories this process made (the test main, after a run
// that passed).
void RemoveTempDirs();
// Writes text to a file in dir and returns its path.
std::string WriteFile(const std::string &dir, const std::string &name, const std::string &text);
std::string ReadFile(const std::string &path);
// A text's lines, without their ends.
std::vector<std::string> TextLines(const std::string &text);
// A file of the tools' test fixtures (tests/tools/fixtures).
std::string ToolFixture(const std::string &name);

// The processors online now: the "cpuN" lines of /proc/stat.
size_t OnlineCpus();

// A process started with a fixed argument list (no shell), its standard
// output and error captured to files, extra "NAME=value" environment added.
struct Child {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;
  std::string Out() const { return ReadFile(outPath); }
  std::string Err() const { return ReadFile(errPath); }
};
Child Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
            const std::string &cwd = "");

// Waits for the child's end: its wait status, or -1 after the time-out
// (the child is then killed).
int WaitChild(Child &child, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A second process run from a helper program with the given arguments,
// killed if the test leaves it running.
class Peer {
 public:
  Peer(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env = {});
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  // Waits until the peer has printed this whole line.
  bool Said(const std::string &line);
  // Waits for its end: the exit code, or 128+signal (-1 after the time-out).
  int End(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends sig, then waits for the end.
  int Kill(int sig);
  Child child;
};

// "<prefix><suite>_<test><suffix>", every other character made '_': a name
// of the running test alone, e.g. TestName("\\SEM32\\").
std::string TestName(const std::string &prefix, const std::string &suffix = "");

// The Linux name that the platform layer gives object name ("\SEM32\x",
// "\SHAREMEM\x" or "\PIPE\x") in namespace ns: "<ns>.sem.x", a name
// inside ObjectDir.
std::string LinuxObjectName(const std::string &name, const std::string &ns = Namespace());

// The directory of this user's objects as the platform layer picks it:
// $XDG_RUNTIME_DIR/kvt when XDG_RUNTIME_DIR is an absolute path of at most
// 64 bytes naming a directory of this user closed to everybody else, else
// /dev/shm/kvt.<euid>.
std::string ObjectDir();
// ObjectDir()/LinuxObjectName(name, ns): the object's file, or a pipe's socket.
std::string ObjectPath(const std::string &name, const std::string &ns = Namespace());
// The names in ObjectDir of namespace ns ("<ns>." followed by anything).
std::vector<std::string> NamespaceEntries(const std::string &ns = Namespace());

bool Exists(const std::string &path);

// How many descriptors this process has open (the entries of /proc/self/fd).
size_t OpenDescriptors();

// Waits until the child's standard output holds text.
bool WaitOutput(const Child &c, const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls pred every 5 ms until it holds or the time-out passes.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Exit code of a wait status, or 128+signal.
int ExitCode(int status);

}  // namespace kvttest

#include <thread>

template <class Pred>
bool kvttest::WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
