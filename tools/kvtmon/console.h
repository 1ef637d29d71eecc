// The client library writes its console lines on standard output, where
// kvtmon's data goes. Each library call is made with standard output sent
// elsewhere: into a capture that is shown only when a call fails, or, with
// -v, straight to standard error (a daemon started on this terminal gets
// standard error as its standard output too).
#pragma once

#include <string>

namespace kvtmon {

// With true the library's lines go to standard error as they come; with
// false (the default) they are kept, and shown only by ShowLibraryLines.
void ShowLibraryConsole(bool bShow);

// What the library wrote since the last showing, on standard error, then
// forgotten. Safe inside a library call (from an exit-list routine, when
// the library ends the process): what it still buffers is taken too.
void ShowLibraryLines();

// Standard output diverted from Divert until Restore. Divert flushes what
// kvtmon wrote first, Restore what the library wrote. False with *pWhy
// when a descriptor cannot be duplicated or the capture cannot be made;
// after a failed Divert standard output is as it was.
class ConsoleOnStderr {
 public:
  bool Divert(std::string *pWhy);
  bool Restore(std::string *pWhy);

 private:
  int fdSaved_ = -1;  // the real standard output while diverted
};

// Runs call() with standard output diverted. False with *pWhy when the
// diversion failed (call() then ran only if Divert succeeded: *pbCalled
// says whether).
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
