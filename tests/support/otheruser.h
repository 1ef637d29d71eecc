// Acting as another user in a test: the attacks of the security tests run
// as uid and gid 65534 (nobody), which only root can become. Tests skip
// where the test process is not root.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace kvttest {

inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;

// Whether this process can act as the other user.
inline bool CanActAsOtherUser() { return geteuid() == 0; }
inline const char *kNotRoot = "needs root, to act as another user (uid 65534)";

// Runs fn in a forked child as the other user: fn's result as the child's
// exit code, 125 when the switch failed, -1 after the time-out (the child
// is killed). Call it while the test process has no other threads that
// fn could depend on.
inline int AsOtherUser(const std::function<int()> &fn, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
        setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
      _exit(125);
    _exit(fn());
  }
  Child c;
  c.pid = pid;
  return ExitCode(WaitChild(c, timeout));
}

// argv run as the other user, for Spawn: through setpriv, with no
// supplementary groups.
inline std::vector<std::string> OtherUserArgv(const std::vector<std::string> &argv) {
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUid),
                               "--regid=" + std::to_string(kOtherGid), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace kvttest
