// Metric families and their text: the Prometheus text format 0.0.4 and
// OpenMetrics 1.0, which differ in how a counter's family is named and in
// OpenMetrics' closing "# EOF".
#pragma once

#include <string>
#include <vector>

namespace kvtexport {

struct Sample {
  std::string labels;  // `cpu="0",mode="user"`, escaped already; may be empty
  double dValue = 0;
};

struct Family {
  std::string name;  // without "_total" for a counter
  bool bCounter = false;
  std::string help;
  std::vector<Sample> samples;
};

// The text of the families in order, without OpenMetrics' "# EOF" (the
// server adds its own lines before it).
std::string Render(const std::vector<Family> &families, bool bOpenMetrics);

}  // namespace kvtexport
