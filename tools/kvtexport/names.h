// Prometheus's names and labels from the catalogue's: metric names of
// [a-z0-9_] in base units, label values escaped as the text format wants.
#pragma once

#include <string>
#include <string_view>

namespace kvtexport {

// "context switches" -> "context_switches": lower case, every run of other
// characters one '_', none at either end.
std::string Snake(std::string_view text);

// A label value between its quotes: backslash, quote and newline escaped,
// control bytes and bytes that are not UTF-8 as the text "\xNN".
std::string LabelValue(std::string_view text);

// A HELP line's text: backslash and newline escaped.
std::string HelpText(std::string_view text);

// A sample's value: integers as integers, others as the shortest text that
// reads back the same.
std::string Number(double d);

}  // namespace kvtexport
