// The threads and processes (placeholder: none yet).
#include "perf/linux/provider.h"

namespace host::perf::lnx {
namespace {

class TaskPart final : public Part {
 public:
  void Load(Store &) override {}
  void OnIntervalSleep(Store &) override {}
  void Refresh(Store &) override {}
};

}  // namespace

std::unique_ptr<Part> MakeTaskPart(const Settings &) { return std::make_unique<TaskPart>(); }

}  // namespace host::perf::lnx
