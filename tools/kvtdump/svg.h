// The chart: the series of a log drawn over its time as an SVG document,
// written directly as text. Axes with round steps, a legend and a title;
// every text escaped for XML.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "series.h"

namespace kvtdump {

struct Chart {
  std::string title;       // usually the log's name
  double dSpan = 0;        // seconds from the log's start to its last stream's stamp
  double dStartWall = 0;   // Unix time of the log's start: the x axis shows clock times (0: elapsed seconds)
  uint64_t ulStreams = 0;  // streams drawn
  const std::vector<Series> *pSeries = nullptr;
};

// Above this many streams a series is cut down to its lowest and highest
// value per pixel column, which looks the same and keeps the file small.
constexpr uint64_t kMaxFullStreams = 2000;

// The SVG document of the chart.
std::string RenderSvg(const Chart &chart);

// Writes it to pf, opened for path, and closes pf; false with *pWhy
// ("chart.svg: No space left on device").
bool WriteSvg(FILE *pf, const std::string &path, const Chart &chart, std::string *pWhy);

// Text for XML content or an attribute: & < > " ' as entities, and the
// characters XML does not allow (controls, bytes that are not UTF-8)
// dropped.
std::string XmlText(std::string_view text);

// A coordinate or a reading: at most two decimals, no trailing zeros.
std::string Num(double d);

}  // namespace kvtdump
