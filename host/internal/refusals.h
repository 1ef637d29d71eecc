// Reports of a pipe's refused clients at a bounded rate: the first refusal
// of each uid at once, then for that uid at most one line a minute with
// the count since its last line, so that a flood of connections cannot
// fill the disk under the trace and standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace host {

class RefusalReports {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kInterval = std::chrono::minutes(1);
  static constexpr size_t kMaxUids = 64;  // uids counted apart; any later ones share one count

  explicit RefusalReports(std::string pipe) : pipe_(std::move(pipe)) {}
  RefusalReports(const RefusalReports &) = delete;
  RefusalReports &operator=(const RefusalReports &) = delete;
  // Reports what was counted and not yet reported.
  ~RefusalReports();

  // A client of uid (process pid) was refused at now.
  void Refused(uid_t uid, pid_t pid, Clock::time_point now = Clock::now());

 private:
  struct PerUid {
    Clock::time_point tReported;  // its last line
    unsigned long ulSince = 0;    // refusals since then
  };
  std::mutex m_;
  const std::string pipe_;         // the pipe's name, for the lines
  std::map<uid_t, PerUid> byUid_;  // guarded by m_
  bool bOthers_ = false;           // a uid beyond kMaxUids came; guarded by m_
  PerUid others_;                  // their count; guarded by m_
};

}  // namespace host
