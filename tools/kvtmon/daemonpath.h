// Where the client library looks for the daemon program, said by kvtmon
// when the library's start of it fails: the library's own lines say only
// that os2kvt is missing, not where it was looked for.
#pragma once

#include <string>

namespace kvtmon {

// From Arm until Disarm, an end of the process through its exit list (the
// library ends its client when it cannot start a daemon) adds one line on
// standard error naming the places, when os2kvt is in none of them. False
// with *pWhy when the exit-list routine cannot be added.
bool ArmDaemonPathNote(std::string *pWhy);
void DisarmDaemonPathNote();

// The line: "kvtmon: os2kvt was looked for as DIR/bin/os2kvt ... ", or ""
// when the program is at one of the places (then the library named it).
std::string DaemonPathNote();

}  // namespace kvtmon
