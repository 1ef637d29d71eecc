// The system-wide groups (placeholder: none yet).
#include "perf/linux/provider.h"

namespace host::perf::lnx {
namespace {

class SystemPart final : public Part {
 public:
  void Load(Store &) override {}
  void OnIntervalSleep(Store &) override {}
  void Refresh(Store &) override {}
};

}  // namespace

std::unique_ptr<Part> MakeSystemPart(const Settings &) { return std::make_unique<SystemPart>(); }

}  // namespace host::perf::lnx
