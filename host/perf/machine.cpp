// The machine's own counters. None are read yet: the facility offers no
// groups, runs on the real clock and sleeps for real.
#include "perf/source.h"

namespace host::perf {
namespace {

class MachineSource final : public Source {
 public:
  void Load(Store &) override {}
  void OnIntervalSleep(Store &, ULONG, uint64_t) override {}
};

}  // namespace

std::unique_ptr<Source> MakeMachineSource() { return std::make_unique<MachineSource>(); }

}  // namespace host::perf
