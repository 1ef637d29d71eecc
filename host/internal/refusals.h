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

#include "internal/reportpace.h"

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
    unsigned long ulRefused = 0;  // refusals in all
    ReportPace pace;              // of its lines
    unsigned long Untold() const { return ulRefused - static_cast<unsigned long>(pace.ullTold); }
  };
  std::mutex m_;
  const std::string pipe_;         // the pipe's name, for the lines
  std::map<uid_t, PerUid> byUid_;  // guarded by m_
  PerUid others_;                  // the uids beyond kMaxUids, counted together; guarded by m_
};

}  // namespace host
