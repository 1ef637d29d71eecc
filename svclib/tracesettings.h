// The trace's settings from the environment: which directory its files go
// to (made when missing) and how large one may grow before it is rotated.
#pragma once

#include <string>

namespace svclib {

constexpr unsigned long long kDefaultMaxBytes = 33554432;  // 32 MiB

// The trace directory: KVT_TRACE_DIR; else $XDG_STATE_HOME/kvt; else
// $HOME/.local/state/kvt (XDG_STATE_HOME and HOME only as absolute paths).
// False with the reason when there is none.
bool TraceDir(std::string *pdir, std::string *pwhy);

// Creates dir and its missing parents, each of mode 0700; false with the
// reason when dir is not a directory or cannot be made.
bool MakeDirs(const std::string &dir, std::string *pwhy);

// KVT_TRACE_MAX_BYTES: decimal bytes, 0 for no bound; anything else is
// said in *pcomplaint and the default used.
unsigned long long MaxBytes(std::string *pcomplaint);

}  // namespace svclib
