// kvtexport's command line: the interval, the address to serve on and how
// many processes get series of their own. Parsing only.
#pragma once

#include <string>

namespace kvtexport {

constexpr int kExitDone = 0;     // stopped by a signal
constexpr int kExitFailure = 1;  // the daemon or the server failed, or the daemon ended
constexpr int kExitUsage = 2;    // a bad option

// 9714: in the range exporters use (9100 and up), and not a port the
// well-known exporters take by default.
constexpr char kDefaultListen[] = "127.0.0.1:9714";

struct Options {
  unsigned uSeconds = 1;  // -i, 1 to 65
  std::string listen = kDefaultListen;
  unsigned uTop = 50;  // --top, 0 to 100000
  bool bHelp = false;
  bool bVersion = false;
};

// False with *pWhy naming the option and its value ("-i 0: ...").
bool ParseOptions(int argc, char **argv, Options *pOptions, std::string *pWhy);

const char *UsageLine();
const char *HelpText();

}  // namespace kvtexport
