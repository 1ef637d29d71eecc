// Shared helpers of the tests: paths, files and second processes.
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

// Gives tests scratch directories, child processes whose output is captured in files, and the
// names and paths under which shared objects appear on disk. Spawn records a child's pid and its
// two capture files, and the waiting helpers read those files again on each poll until the text
// shows up. WaitChild reaps the child and sets pid to -1, which tells Peer's destructor that
// nothing is left to kill. Directories from TempDir go on a mutex-guarded list that RemoveTempDirs
// empties.
extern char **environ;

namespace kvttest {

// The environment is read once, at the first call, so KVT_NAMESPACE must be set before then; a
// later setenv goes unnoticed here.
const std::string &Namespace() {
  static const std::string ns = [] {
    const char *p = getenv("KVT_NAMESPACE");
    return std::string(p ? p : "default");
  }();
  return ns;
}

std::string BinPath(const std::string &name) { return std::string(KVT_BIN_DIR) + "/" + name; }
std::string LibDir() { return KVT_LIB_DIR; }
std::string HelperPath(const std::string &name) { return std::string(KVT_TEST_BIN_DIR) + "/" + name; }
std::string SourcePath(const std::string &rel) { return std::string(KVT_SOURCE_DIR) + "/" + rel; }

void CopyApiLibrary(const std::string &dir) {
  // libkvtapi.so, the name builds link with, is a link to the SONAME's.
  std::string link = LibDir() + "/libkvtapi.so";
  std::string soname = std::filesystem::read_symlink(link).filename().string();
  std::filesystem::copy_file(link, dir + "/" + soname);
}

namespace {
std::mutex g_mTempDirs;
std::vector<std::string> g_tempDirs;  // made by this process, removed by RemoveTempDirs
}  // namespace

std::string TempDir() {
  const char *base = getenv("TMPDIR");
  // mkdtemp overwrites the XXXXXX in place, so after the call templ holds the real directory name.
  std::string templ = std::string(base ? base : "/tmp") + "/kvttest." + std::to_string(getpid()) + ".XXXXXX";
  // mkdtemp: a fresh directory every time, even when an earlier test process
  // with the same pid left one behind.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp " + templ + ": " + strerror(errno));
  std::lock_guard<std::mutex> g(g_mTempDirs);
  g_tempDirs.push_back(templ);
  return templ;
}

void RemoveTempDirs() {
  std::lock_guard<std::mutex> g(g_mTempDirs);
  for (const std::string &dir : g_tempDirs) {
    // With an error_code a directory that cannot be removed does not throw, and the rest are still
    // tried.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  g_tempDirs.clear();
}

std::string WriteFile(const std::string &dir, const std::string &name, const std::string &text) {
  std::string path = dir + "/" + name;
  std::ofstream f(path, std::ios::binary);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
  return path;
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> TextLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ToolFixture(const std::string &name) { return SourcePath("tests/tools/fixtures/" + name); }

size_t OnlineCpus() {
  std::istringstream in(ReadFile("/proc/stat"));
  size_t n = 0;
  // The summary line has a space after "cpu" and is not counted; "cpu0" has a digit there and is.
  for (std::string line; std::getline(in, line);)
    n += line.size() > 3 && line.compare(0, 3, "cpu") == 0 && isdigit(static_cast<unsigned char>(line[3]));
  return n;
}

Child Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &cwd) {
  Child child;
  // Without cwd a fresh directory holds only the output files; the child still runs in the
  // parent's working directory.
  std::string dir = cwd.empty() ? TempDir() : cwd;
  static std::atomic<int> n{0};
  // The counter keeps the file names of children that share a cwd apart, also when threads spawn
  // at once.
  int k = n++;
  child.outPath = dir + "/child" + std::to_string(k) + ".out";
  child.errPath = dir + "/child" + std::to_string(k) + ".err";

  std::vector<std::string> envStore;
  for (char **e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto &kv : env) {
    // An entry replaces the inherited variable of that name. The "=" in the comparison keeps
    // "PATH" from also removing "PATH_X=1".
    std::string key = kv.substr(0, kv.find('='));
    for (auto it = envStore.begin(); it != envStore.end();) {
      if (it->compare(0, key.size() + 1, key + "=") == 0)
        it = envStore.erase(it);
      else
        ++it;
    }
    envStore.push_back(kv);
  }
  std::vector<char *> envp;
  // Pointers are taken only once envStore is complete, since adding or erasing strings can move
  // their characters.
  for (auto &s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char *> argp;
  for (auto &s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in order: the output files are opened before the change of directory, so a
  // relative cwd is not applied to their paths twice.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  int rc = posix_spawn(&child.pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
  return child;
}

int WaitChild(Child &child, std::chrono::milliseconds timeout) {
  int status = 0;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t r = waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) {
      child.pid = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() > end) {
      kill(child.pid, SIGKILL);
      // This wait blocks so that the killed child is reaped and leaves no zombie; its status is
      // dropped in favour of -1.
      waitpid(child.pid, &status, 0);
      child.pid = -1;
      return -1;
    }
    usleep(2000);
  }
}

// Exit code 3 gives 3 and death by SIGKILL (9) gives 137, the same value as a plain exit(137).
int ExitCode(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Peer::Peer(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  child = Spawn(argv, env);
}

Peer::~Peer() {
  // The check matters because kill with pid -1 would signal every process this user may signal.
  if (child.pid > 0) {
    kill(child.pid, SIGKILL);
    WaitChild(child);
  }
}

bool Peer::Said(const std::string &line) {
  // The added newline makes "port 1" wait for its line to end, so "port 12" does not satisfy it.
  return WaitUntil([&] { return child.Out().find(line + "\n") != std::string::npos; }, std::chrono::seconds(30));
}

int Peer::End(std::chrono::milliseconds timeout) { return ExitCode(WaitChild(child, timeout)); }

int Peer::Kill(int sig) {
  kill(child.pid, sig);
  return End();
}

std::string TestName(const std::string &prefix, const std::string &suffix) {
  // There is a current test only while one runs, so this must be called from within a test.
  const auto *info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name() + suffix;
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return prefix + name;
}

std::string LinuxObjectName(const std::string &name, const std::string &ns) {
  // The search starts at 1 to skip the leading backslash. For "\SEM32\My\Lock" in namespace t1, at
  // is 6, head is "SEM32", and the result is "t1.sem.my#lock".
  size_t at = name.find('\\', 1);
  std::string head = name.substr(1, at - 1);
  for (char &c : head) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::string kind = head == "SEM32" ? "sem." : head == "SHAREMEM" ? "shm." : "pipe.";
  std::string out = ns + "." + kind;
  for (char c : name.substr(at + 1)) out += c == '\\' ? '#' : static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ObjectDir() {
  const char *psz = getenv("XDG_RUNTIME_DIR");
  struct stat st;
  // Mode 0700 passes; 0750 leaves 050 under the mask and falls through to /dev/shm. The null test
  // must come first, as the later ones read the string.
  if (psz != nullptr && psz[0] == '/' && strlen(psz) <= 64 && stat(psz, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == geteuid() && (st.st_mode & 077) == 0)
    return std::string(psz) + "/kvt";
  return "/dev/shm/kvt." + std::to_string(geteuid());
}

std::string ObjectPath(const std::string &name, const std::string &ns) {
  return ObjectDir() + "/" + LinuxObjectName(name, ns);
}

std::vector<std::string> NamespaceEntries(const std::string &ns) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec a directory that does not exist gives an empty list instead of an exception.
  for (const auto &e : std::filesystem::directory_iterator(ObjectDir(), ec)) {
    std::string name = e.path().filename().string();
    // The dot keeps namespace t1 from taking entries of t12 or t1-a.
    if (name.compare(0, ns.size() + 1, ns + ".") == 0) names.push_back(name);
  }
  return names;
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

size_t OpenDescriptors() {
  size_t n = 0;
  // The descriptor that the iterator holds on this directory is counted too, so compare two counts
  // instead of relying on one.
  for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A plain substring search, so unlike Peer::Said it can succeed on a line still being written. A
// time-out returns false and leaves the child running.
bool WaitOutput(const Child &c, const std::string &text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return c.Out().find(text) != std::string::npos; }, timeout);
}

}  // namespace kvttest
