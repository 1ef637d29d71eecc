// The floor under any collector of every thread: a bare loop that reads
// each thread's /proc/PID/task/TID/stat once, through descriptors kept open
// (the cheapest reading of them there is), with nothing parsed or kept.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kvtbench {

inline std::vector<std::string> Tasks(pid_t pid) {
  std::vector<std::string> tids;
  DIR *pd = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (pd == nullptr) return tids;
  while (dirent *pe = readdir(pd))
    if (pe->d_name[0] != '.') tids.push_back(pe->d_name);
  closedir(pd);
  return tids;
}

inline std::vector<pid_t> Processes() {
  std::vector<pid_t> pids;
  DIR *pd = opendir("/proc");
  while (dirent *pe = pd != nullptr ? readdir(pd) : nullptr)
    if (pe->d_name[0] >= '0' && pe->d_name[0] <= '9') pids.push_back(static_cast<pid_t>(atoi(pe->d_name)));
  if (pd != nullptr) closedir(pd);
  return pids;
}

// Every thread on the machine now.
inline size_t ThreadsNow() {
  size_t n = 0;
  for (pid_t p : Processes()) n += Tasks(p).size();
  return n;
}

// The threads alive when this is made, each read once per Pass(). Past
// the descriptors this process may hold (a few hundred kept for the
// rest), a thread's file is opened and closed on each pass instead, which
// Opened() and Afresh() tell apart.
class StatFloor {
 public:
  StatFloor() {
    rlimit rl{};
    size_t nMax = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) nMax = rl.rlim_cur == RLIM_INFINITY ? size_t(1) << 30 : rl.rlim_cur;
    nMax = nMax > 512 ? nMax - 512 : 0;
    for (pid_t p : Processes())
      for (const std::string &tid : Tasks(p)) {
        std::string path = "/proc/" + std::to_string(p) + "/task/" + tid + "/stat";
        int fd = fds_.size() < nMax ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (fd >= 0)
          fds_.push_back(fd);
        else
          paths_.push_back(path);
      }
  }
  ~StatFloor() {
    for (int fd : fds_) close(fd);
  }
  StatFloor(const StatFloor &) = delete;
  StatFloor &operator=(const StatFloor &) = delete;

  // One pass over them all: the CPU seconds this thread spent on it.
  double Pass() {
    char buf[4096];
    double d0 = ThreadCpu();
    for (int fd : fds_)
      if (pread(fd, buf, sizeof buf, 0) < 0) buf[0] = 0;
    for (const std::string &path : paths_) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (read(fd, buf, sizeof buf) < 0) buf[0] = 0;
      close(fd);
    }
    return ThreadCpu() - d0;
  }
  size_t Opened() const { return fds_.size(); }
  size_t Afresh() const { return paths_.size(); }
  size_t Count() const { return fds_.size() + paths_.size(); }

 private:
  static double ThreadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }
  std::vector<int> fds_;
  std::vector<std::string> paths_;
};

}  // namespace kvtbench
