// The exception boundary of the libraries' C-linkage calls, written once:
// the work of a call runs inside it, and whatever it throws comes back as
// the call's result for a failure, never as an exception to a C caller.
//
//   return kvt::Guarded(ERROR_NOT_ENOUGH_MEMORY, [&]() -> APIRET { ... });
//
// A thread's cancellation unwinds as an exception too (abi::__forced_unwind)
// but is no failure: it passes through, so that the thread still ends.
// A catch that turns an error into a message naming what was wrong is
// logic, not a boundary, and stays written out where it belongs.
#pragma once

#include <cxxabi.h>

#include <new>
#include <type_traits>

// A cancellation carries no C++ object: the reference a catch of it binds
// is null by design, which the undefined-behaviour checks would take for
// a fault.
#define KVT_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace kvt {

// f's result; when f throws, what onThrow returns instead (onThrow runs
// once the exception's unwinding has left f, and must not throw itself).
// Also for calls without a result: both then return void.
template <class F, class OnThrow>
KVT_CATCHES_FORCED_UNWIND std::invoke_result_t<F &> GuardedElse(F &&f, OnThrow &&onThrow) {
  try {
    return f();
  } catch (abi::__forced_unwind &) {
    throw;  // cancelled: the thread must unwind to its end
  } catch (...) {
    return onThrow();
  }
}

// f's result, or rOnThrow when f throws.
template <class F>
std::invoke_result_t<F &> Guarded(std::type_identity_t<std::invoke_result_t<F &>> rOnThrow, F &&f) {
  return GuardedElse(f, [&] { return rOnThrow; });
}

// f's result; rNoMemory when f runs out of memory (std::bad_alloc and what
// derives from it), rOther when it throws anything else.
template <class F>
KVT_CATCHES_FORCED_UNWIND std::invoke_result_t<F &> Guarded(std::type_identity_t<std::invoke_result_t<F &>> rNoMemory,
                                                            std::type_identity_t<std::invoke_result_t<F &>> rOther,
                                                            F &&f) {
  try {
    return f();
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (const std::bad_alloc &) {
    return rNoMemory;
  } catch (...) {
    return rOther;
  }
}

}  // namespace kvt
