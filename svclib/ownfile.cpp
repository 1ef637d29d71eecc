// Opening a file to write without being led into another user's file: the
// path is walked one component at a time through descriptors, so that a
// link another user made, in any component, is seen and refused instead
// of followed, and what is opened at the end is checked on its descriptor.
#include "ownfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "boundary.h"

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own walk allows

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { Reset(-1); }
  void Reset(int f) {
    if (fd >= 0) close(fd);
    fd = f;
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

template <class F>
int Retry(F f) {
  int r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

void Split(const std::string &path, std::deque<std::string> *pParts, bool bFront) {
  std::deque<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  if (bFront)
    pParts->insert(pParts->begin(), parts.begin(), parts.end());
  else
    pParts->insert(pParts->end(), parts.begin(), parts.end());
}

class Walk {
 public:
  Walk(const char *pszPath, ULONG fl) : path_(pszPath), fl_(fl) {}
  // The descriptor, or -1 with why_ set.
  int Open();
  std::string why_;

 private:
  bool Refuse(const std::string &what) {
    why_ = path_ + ": " + what;
    return false;
  }
  bool Errno(const std::string &what) { return Refuse(what + strerror(errno)); }
  bool Start();
  bool FollowLink(Fd &link, const std::string &part);
  int OpenLast(const std::string &part);
  bool Accept(int fd);
  bool Step(int *pfd);

  std::string path_;
  ULONG fl_;
  Fd dir_;  // the directory reached so far
  std::deque<std::string> rest_;
  int cLinks_ = 0;
};

bool Walk::Start() {
  if (path_.empty()) return Refuse("an empty path");
  Split(path_, &rest_, false);
  dir_.Reset(Retry([&] { return open(path_[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (dir_.fd < 0) return Errno("cannot open its first directory: ");
  if (rest_.empty()) return Refuse("names a directory, not a file");
  return true;
}

// A link on the way: followed only when its owner is this user or root,
// whose links another user cannot have made or changed.
bool Walk::FollowLink(Fd &link, const std::string &part) {
  struct stat st {};
  if (fstat(link.fd, &st) != 0) return Errno("cannot look at \"" + part + "\": ");
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return Refuse("the symbolic link \"" + part + "\" on the way belongs to uid " + std::to_string(st.st_uid) +
                  "; only links of this user (uid " + std::to_string(geteuid()) + ") or root are followed");
  if (++cLinks_ > kMaxLinks) return Refuse("more than " + std::to_string(kMaxLinks) + " symbolic links on the way");
  char szTarget[PATH_MAX];
  ssize_t cb = readlinkat(link.fd, "", szTarget, sizeof szTarget);
  if (cb < 0) return Errno("cannot read the symbolic link \"" + part + "\": ");
  if (static_cast<size_t>(cb) >= sizeof szTarget) return Refuse("the symbolic link \"" + part + "\" is too long");
  std::string target(szTarget, static_cast<size_t>(cb));
  if (!target.empty() && target[0] == '/') {
    dir_.Reset(Retry([] { return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (dir_.fd < 0) return Errno("cannot open /: ");
  }
  Split(target, &rest_, true);
  if (rest_.empty()) return Refuse("the symbolic link \"" + part + "\" leads to a directory, not a file");
  return true;
}

// The file itself: created 0600 when absent; never a link here. A FIFO
// without a reader would block the open, so it is opened non-blocking and
// refused by Accept.
int Walk::OpenLast(const std::string &part) {
  int fl = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (fl_ & OWNFILE_APPEND) fl |= O_APPEND;
  return Retry([&] { return openat(dir_.fd, part.c_str(), fl, 0600); });
}

bool Walk::Accept(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Errno("cannot look at the opened file: ");
  if (!S_ISREG(st.st_mode)) return Refuse("not a regular file");
  if (st.st_uid != geteuid())
    return Refuse("belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
                  std::to_string(geteuid()) + ")");
  if (st.st_nlink != 1)
    return Refuse("has " + std::to_string(st.st_nlink) + " hard links; only a file with one name is written");
  int flNow = fcntl(fd, F_GETFL);
  if (flNow < 0 || fcntl(fd, F_SETFL, flNow & ~O_NONBLOCK) != 0) return Errno("cannot make it blocking: ");
  if ((fl_ & OWNFILE_TRUNCATE) && Retry([&] { return ftruncate(fd, 0); }) != 0) return Errno("cannot empty it: ");
  return true;
}

// One component of the path: a directory to go on from, a link to follow,
// or (the last one) the file. FALSE with why_ set, or with *pfd >= 0 when
// the file was opened.
bool Walk::Step(int *pfd) {
  std::string part = rest_.front();
  rest_.pop_front();
  if (rest_.empty() && part != "..") {
    Fd file(OpenLast(part));
    if (file.fd >= 0) {
      if (Accept(file.fd)) *pfd = file.Release();
      return false;
    }
    if (errno == ENXIO) return Refuse("not a regular file");  // a FIFO or socket without a reader
    if (errno != ELOOP) return Errno("");
    if (!(fl_ & OWNFILE_LINKS)) return Refuse("a symbolic link; it is not followed");
  }
  Fd next(Retry([&] { return openat(dir_.fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  if (next.fd < 0) return Errno("cannot open \"" + part + "\" on the way: ");
  struct stat st {};
  if (fstat(next.fd, &st) != 0) return Errno("cannot look at \"" + part + "\": ");
  if (S_ISLNK(st.st_mode)) return FollowLink(next, part);
  if (S_ISDIR(st.st_mode)) {
    if (rest_.empty()) return Refuse("names a directory, not a file");
    dir_.Reset(next.Release());
    return true;
  }
  if (!rest_.empty()) return Refuse("\"" + part + "\" on the way is not a directory");
  // The last component was replaced between the two opens: look again.
  if (++cLinks_ > kMaxLinks) return Refuse("keeps changing while it is opened");
  rest_.push_front(part);
  return true;
}

int Walk::Open() {
  if (!Start()) return -1;
  int fd = -1;
  while (!rest_.empty())
    if (!Step(&fd)) return fd;
  Refuse("names a directory, not a file");
  return -1;
}

}  // namespace

extern "C" int OpenOwnFile(PCSZ pszPath, ULONG flOpen, PSZ pszWhy, ULONG cbWhy) {
  return kvt::GuardedElse(
      [&] {
        Walk walk(pszPath != nullptr ? pszPath : "", flOpen);
        int fd = walk.Open();
        if (fd < 0 && pszWhy != nullptr && cbWhy != 0) snprintf(pszWhy, cbWhy, "%s", walk.why_.c_str());
        return fd;
      },
      [&] {
        if (pszWhy != nullptr && cbWhy != 0) snprintf(pszWhy, cbWhy, "%s: out of memory", pszPath ? pszPath : "");
        return -1;
      });
}
