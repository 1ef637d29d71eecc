// Modules: a module name becomes lib<name>.so, looked for beside the
// library that asks, then beside this layer, then on the loader's path.
// Handles are small numbers into a table of the loader's handles.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "boundary.h"
#include "internal/diag.h"
#include "internal/faults.h"
#include "nodestroy.h"
#include "os2mod.h"

namespace host {
namespace {

constexpr size_t kMaxModName = 64;

struct ModuleTable {
  std::mutex m;
  std::vector<void *> slots;  // handle n is slots[n - 1]; null: free
};

ModuleTable &Modules() {
  static kvt::NoDestroy<ModuleTable> modules;  // exit routines may look up entries after static destructors
  return *modules;
}

bool ValidModName(const char *psz) {
  size_t n = strlen(psz);
  return n > 0 && n <= kMaxModName && std::all_of(psz, psz + n, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

void CopyReason(PSZ pszName, ULONG cbName, const std::string &reason) {
  if (pszName == nullptr || cbName == 0) return;
  size_t n = std::min(reason.size(), static_cast<size_t>(cbName) - 1);
  memcpy(pszName, reason.data(), n);
  pszName[n] = '\0';
}

// The directory of the object that holds address p, with a trailing '/';
// empty when unknown (a program started by a bare name).
std::string DirectoryOf(const void *p) {
  Dl_info info{};
  if (dladdr(p, &info) == 0 || info.dli_fname == nullptr) return {};
  const char *pszSlash = strrchr(info.dli_fname, '/');
  if (pszSlash == nullptr) return {};
  return std::string(info.dli_fname, static_cast<size_t>(pszSlash - info.dli_fname + 1));
}

// Tries the candidates in order. The reason kept is that of the first file
// that exists but does not load, else the loader's own search's.
void *OpenModule(const std::string &file, const void *pCaller, std::string *preason) {
  std::vector<std::string> dirs{DirectoryOf(pCaller), DirectoryOf(reinterpret_cast<const void *>(&DosLoadModule))};
  std::string firstFailure;
  for (size_t i = 0; i < dirs.size(); ++i) {
    const auto itThis = dirs.begin() + static_cast<std::ptrdiff_t>(i);
    if (dirs[i].empty() || std::find(dirs.begin(), itThis, dirs[i]) != itThis) continue;
    std::string path = dirs[i] + file;
    if (access(path.c_str(), F_OK) != 0) continue;
    if (void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    if (firstFailure.empty()) firstFailure = dlerror();
  }
  if (void *h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  const char *psz = dlerror();
  *preason = !firstFailure.empty() ? firstFailure : (psz ? psz : file + ": cannot be loaded");
  return nullptr;
}

HMODULE AddHandle(void *h) {
  ModuleTable &t = Modules();
  std::lock_guard<std::mutex> g(t.m);
  auto it = std::find(t.slots.begin(), t.slots.end(), nullptr);
  if (it != t.slots.end()) {
    *it = h;
    return static_cast<HMODULE>(it - t.slots.begin() + 1);
  }
  t.slots.push_back(h);
  return static_cast<HMODULE>(t.slots.size());
}

// The loader's handle for hmod; null when hmod is not open. Called locked.
void *LookUpLocked(ModuleTable &t, HMODULE hmod) {
  if (hmod == 0 || hmod > t.slots.size()) return nullptr;
  return t.slots[hmod - 1];
}

}  // namespace
}  // namespace host

extern "C" APIRET DosLoadModule(PSZ pszName, ULONG cbName, PCSZ pszModname, PHMODULE phmod) {
  const void *pCaller = __builtin_return_address(0);
  if (APIRET rc = host::InjectedFault(host::Call::DosLoadModule)) {
    host::CopyReason(pszName, cbName, "fault injected");
    return rc;
  }
  if (pszModname == nullptr || phmod == nullptr) return ERROR_INVALID_PARAMETER;
  if (!host::ValidModName(pszModname)) {
    host::CopyReason(pszName, cbName, pszModname);
    return ERROR_INVALID_NAME;
  }
  return kvt::GuardedElse(
      [&]() -> APIRET {
        std::string reason;
        void *h = host::OpenModule("lib" + std::string(pszModname) + ".so", pCaller, &reason);
        if (h == nullptr) {
          host::CopyReason(pszName, cbName, reason);
          return ERROR_MOD_NOT_FOUND;
        }
        *phmod = host::AddHandle(h);
        return NO_ERROR;
      },
      [&]() -> APIRET {
        host::CopyReason(pszName, cbName, "out of memory");
        return ERROR_NOT_ENOUGH_MEMORY;
      });
}

extern "C" APIRET DosQueryProcAddr(HMODULE hmod, ULONG ordinal, PCSZ pszName, PFN *ppfn) {
  if (APIRET rc = host::InjectedFault(host::Call::DosQueryProcAddr)) return rc;
  host::ModuleTable &t = host::Modules();
  std::lock_guard<std::mutex> g(t.m);
  void *h = host::LookUpLocked(t, hmod);
  if (h == nullptr) return ERROR_INVALID_HANDLE;
  if (ordinal != 0) return ERROR_INVALID_ORDINAL;
  if (pszName == nullptr || ppfn == nullptr) return ERROR_INVALID_PARAMETER;
  void *p = dlsym(h, pszName);
  if (p == nullptr) return ERROR_PROC_NOT_FOUND;
  *ppfn = reinterpret_cast<PFN>(p);
  return NO_ERROR;
}

extern "C" APIRET DosFreeModule(HMODULE hmod) {
  host::ModuleTable &t = host::Modules();
  void *h;
  {
    std::lock_guard<std::mutex> g(t.m);
    h = host::LookUpLocked(t, hmod);
    if (h == nullptr) return ERROR_INVALID_HANDLE;
    t.slots[hmod - 1] = nullptr;
  }
  if (dlclose(h) != 0) {
    const char *psz = dlerror();
    host::Diag(ERROR_INVALID_HANDLE, "DosFreeModule: %s", psz ? psz : "dlclose failed");
    return ERROR_INVALID_HANDLE;
  }
  return NO_ERROR;
}
