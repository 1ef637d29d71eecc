// kvtdump's command line: what to read, where the catalogue comes from, how
// to print the streams and which counters to chart.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "report.h"

namespace kvtdump {

struct Options {
  kvt::ReportOptions report;          // -f, -P, --top
  bool bFormatGiven = false;          // -f on the command line: print even with --svg
  std::string log;                    // the trace log to read
  std::string catalog;                // --catalog FILE, or "" for this process's counter source
  std::string scenario;               // --scenario FILE: the source is that scenario
  std::string svg;                    // --svg FILE, or "" for no chart
  std::vector<std::string> counters;  // --counter GROUP/COUNTER, in order
  std::vector<std::string> groups;    // -g GROUP: print only these groups, as named
  bool bHelp = false;                 // -h, --help
  bool bVersion = false;              // --version
};

// The options of argv. False with *pWhy ("--top: \"x\" is not a number")
// when they cannot be used; *pOptions is then partly filled.
bool ParseOptions(int argc, char **argv, Options *pOptions, std::string *pWhy);

// The whole --help text.
void PrintHelp(FILE *pOut);
// The one line shown after a usage error.
void PrintUsage(FILE *pOut);

}  // namespace kvtdump
