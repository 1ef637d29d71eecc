// The client library writes its console lines on standard output, where
// kvtmon's data goes. Each library call is made with standard output sent
// to standard error, so that the data stays clean (a daemon started on this
// terminal gets standard error as its standard output too).
#pragma once

#include <string>

namespace kvtmon {

// Standard output on standard error from Divert until Restore. Divert
// flushes what kvtmon wrote first, Restore what the library wrote. False
// with *pWhy when a descriptor cannot be duplicated; after a failed Divert
// standard output is as it was.
class ConsoleOnStderr {
 public:
  bool Divert(std::string *pWhy);
  bool Restore(std::string *pWhy);

 private:
  int fdSaved_ = -1;  // the real standard output while diverted
};

// Runs call() with standard output on standard error. False with *pWhy
// when the diversion failed (call() then ran only if Divert succeeded:
// *pbCalled says whether).
template <class Call>
bool OnStderr(Call call, std::string *pWhy, bool *pbCalled = nullptr) {
  ConsoleOnStderr console;
  if (pbCalled != nullptr) *pbCalled = false;
  if (!console.Divert(pWhy)) return false;
  call();
  if (pbCalled != nullptr) *pbCalled = true;
  return console.Restore(pWhy);
}

}  // namespace kvtmon
