// The exposition text: HELP and TYPE once per family, then its samples.
#include "exposition.h"

#include "names.h"

namespace kvtexport {

std::string Render(const std::vector<Family> &families, bool bOpenMetrics) {
  std::string text;
  text.reserve(families.size() * 160);
  for (const Family &f : families) {
    // 0.0.4 names a counter's family as its samples are named.
    const std::string sample = f.bCounter ? f.name + "_total" : f.name;
    const std::string &title = bOpenMetrics ? f.name : sample;
    text += "# HELP " + title + " " + HelpText(f.help) + "\n";
    text += "# TYPE " + title + (f.bCounter ? " counter\n" : " gauge\n");
    for (const Sample &s : f.samples) {
      text += sample;
      if (!s.labels.empty()) text += "{" + s.labels + "}";
      text += " " + Number(s.dValue) + "\n";
    }
  }
  return text;
}

}  // namespace kvtexport
