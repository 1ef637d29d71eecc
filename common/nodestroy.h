// The one way to keep a process-wide object alive until the very end of the
// process: exit-list routines, atexit handlers and signals may still use it
// after the static destructors have run, so it is never destroyed.
//
//   Table &TheTable() {
//     static NoDestroy<Table> table;  // why this one must outlive the destructors
//     return *table;
//   }
//
// The object is built in place on first use (thread-safe, as any static
// local), and its storage has no destructor for the end of the process to
// run.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace kvt {

template <class T>
class NoDestroy {
 public:
  template <class... Args>
  explicit NoDestroy(Args &&...args) {
    static_assert(std::is_trivially_destructible_v<NoDestroy>, "the end of the process must have nothing to run");
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestroy(const NoDestroy &) = delete;
  NoDestroy &operator=(const NoDestroy &) = delete;

  T *Get() { return std::launder(reinterpret_cast<T *>(storage_)); }
  T &operator*() { return *Get(); }
  T *operator->() { return Get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace kvt
