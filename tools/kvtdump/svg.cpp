// Drawing the chart: the scales, the axes and gridlines, one group of
// polylines per series, the legend, and the text escaping SVG needs.
#include "svg.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

namespace kvtdump {

namespace {

constexpr double kWidth = 960;
constexpr double kHeight = 480;
constexpr double kLeft = 72, kRight = 24, kTop = 44, kBottom = 44;  // around the plot
constexpr double kLegendRow = 18;
constexpr double kCharWidth = 7;  // of the 12-pixel legend font, roughly

const char *const kPalette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                "#8c564b", "#e377c2", "#17becf", "#bcbd22", "#7f7f7f"};
constexpr size_t kColours = sizeof kPalette / sizeof kPalette[0];

// 1, 2 or 5 times a power of ten, the smallest not below x.
double NiceStep(double x) {
  if (!(x > 0) || !std::isfinite(x)) return 1;
  double dPow = std::pow(10.0, std::floor(std::log10(x)));
  double f = x / dPow;
  double nice = f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10;
  return nice * dPow;
}

// A y label: large values shortened as 25M, 1.5k.
std::string Compact(double d) {
  double a = std::fabs(d);
  if (a >= 1e9) return Num(d / 1e9) + "G";
  if (a >= 1e6) return Num(d / 1e6) + "M";
  if (a >= 1e4) return Num(d / 1e3) + "k";
  return Num(d);
}

// "59.5 s", "12 min 3 s", "2 h 5 min".
std::string Span(double dSeconds) {
  if (dSeconds < 120) return Num(dSeconds) + " s";
  auto ull = static_cast<unsigned long long>(std::llround(dSeconds));
  if (ull < 7200) return std::to_string(ull / 60) + " min " + std::to_string(ull % 60) + " s";
  return std::to_string(ull / 3600) + " h " + std::to_string(ull / 60 % 60) + " min";
}

struct TimeUnit {
  double dSeconds;  // of one unit
  const char *pszName;
};

// Long logs are labelled in minutes or hours, so that steps stay round.
TimeUnit UnitFor(double dSpan) {
  if (dSpan <= 600) return {1, "s"};
  if (dSpan <= 36000) return {60, "min"};
  return {3600, "h"};
}

class Plot {
 public:
  Plot(double dXMax, double dYMax, double dBottom) : dXMax_(dXMax), dYMax_(dYMax), dBottom_(dBottom) {}
  double X(double dSeconds) const { return kLeft + dSeconds / dXMax_ * Width(); }
  double Y(double dValue) const { return dBottom_ - dValue / dYMax_ * Height(); }
  double Width() const { return kWidth - kLeft - kRight; }
  double Height() const { return dBottom_ - kTop; }
  double Bottom() const { return dBottom_; }

 private:
  double dXMax_, dYMax_, dBottom_;
};

// The points of a segment as drawn: all of them, or the lowest and highest
// per pixel column (in the order they came) when the log is long.
std::vector<Point> Drawn(const std::vector<Point> &segment, const Plot &plot, bool bReduce) {
  if (!bReduce) return segment;
  std::vector<Point> out;
  size_t i = 0;
  while (i < segment.size()) {
    double dColumn = std::floor(plot.X(segment[i].dSeconds));
    size_t iMin = i, iMax = i;
    size_t j = i + 1;
    for (; j < segment.size() && std::floor(plot.X(segment[j].dSeconds)) == dColumn; ++j) {
      if (segment[j].dValue < segment[iMin].dValue) iMin = j;
      if (segment[j].dValue > segment[iMax].dValue) iMax = j;
    }
    size_t iFirst = std::min(iMin, iMax), iSecond = std::max(iMin, iMax);
    out.push_back(segment[iFirst]);
    if (iSecond != iFirst) out.push_back(segment[iSecond]);
    i = j;
  }
  return out;
}

void Line(std::string *ps, double x1, double y1, double x2, double y2, const char *pszStyle) {
  *ps += "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" + Num(y2) + "\" " +
         pszStyle + "/>\n";
}

void Text(std::string *ps, double x, double y, const char *pszAnchor, const std::string &text,
          const char *pszExtra = "") {
  *ps += "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" text-anchor=\"" + pszAnchor + "\"" + pszExtra + ">" +
         XmlText(text) + "</text>\n";
}

// A clock step for the x axis: seconds, minutes or hours that divide a
// day, so that the labels fall on round times.
double ClockStep(double dSpan) {
  static constexpr double kSteps[] = {1,   2,   5,    10,   15,   30,    60,    120,  300,
                                      600, 900, 1800, 3600, 7200, 10800, 21600, 43200};
  for (double d : kSteps)
    if (dSpan / d <= 8) return d;
  return 86400;
}

// The local time of a Unix time (TZ), and its offset from UTC in seconds.
bool Local(double dWall, struct tm *ptm) {
  if (!(dWall > 0 && dWall < 1e12)) return false;  // the cast of anything else is undefined
  const auto t = static_cast<time_t>(std::floor(dWall));
  return localtime_r(&t, ptm) != nullptr;
}

std::string Strftime(double dWall, const char *pszFormat) {
  struct tm tmLocal {};
  char sz[64];
  if (!Local(dWall, &tmLocal) || std::strftime(sz, sizeof sz, pszFormat, &tmLocal) == 0) return std::string();
  return sz;
}

// The x axis over clock times: gridlines at round local times.
void ClockAxis(std::string *ps, const Chart &chart, double dXMax, double dBottom,
               const std::function<double(double)> &x) {
  struct tm tmStart {};
  if (!Local(chart.dStartWall, &tmStart)) return;
  const double dStep = ClockStep(dXMax);
  const double dLocal = chart.dStartWall + static_cast<double>(tmStart.tm_gmtoff);
  const double dFirst = std::ceil(dLocal / dStep - 1e-9) * dStep - dLocal;
  // Steps of hours over days name the day too.
  const char *pszFormat = dStep >= 21600 ? "%m-%d %H:%M" : std::fmod(dStep, 60) == 0 ? "%H:%M" : "%H:%M:%S";
  for (int k = 0;; ++k) {
    const double t = dFirst + dStep * k;
    if (t > dXMax * (1 + 1e-9)) break;
    const double dx = x(t);
    if (t > 1e-9) Line(ps, dx, kTop, dx, dBottom, "stroke=\"#eee\"");
    Line(ps, dx, dBottom, dx, dBottom + 5, "stroke=\"#444\"");
    Text(ps, dx, dBottom + 18, "middle", Strftime(chart.dStartWall + t, pszFormat));
  }
  Text(ps, kWidth - kRight, dBottom + 34, "end",
       "time (" + Strftime(chart.dStartWall, "%Z") + "), from " + Strftime(chart.dStartWall, "%Y-%m-%d %H:%M:%S"));
}

// Legend entries flow left to right under the x axis: how many rows they take.
size_t LegendRows(const std::vector<Series> &series) {
  size_t rows = series.empty() ? 0 : 1;
  double x = kLeft;
  for (const Series &s : series) {
    double w = 28 + kCharWidth * static_cast<double>(s.label.size()) + 16;
    if (x + w > kWidth - kRight && x > kLeft) {
      ++rows;
      x = kLeft;
    }
    x += w;
  }
  return rows;
}

}  // namespace

std::string Num(double d) {
  if (!std::isfinite(d)) return "0";
  char sz[64];
  snprintf(sz, sizeof sz, "%.2f", d);
  std::string s(sz);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

std::string XmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        default:
          if (b >= 0x20 || b == '\t' || b == '\n' || b == '\r') out += static_cast<char>(b);
      }
      continue;
    }
    // A UTF-8 sequence: kept whole when it is well formed and names a
    // character XML allows, else its first byte is dropped.
    size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (n == 0 || b > 0xF4 || i + n > text.size()) {
      ++i;
      continue;
    }
    uint32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    bool bGood = true;
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) bGood = false;
      cp = cp << 6 | (c & 0x3F);
    }
    bool bShortest = (n == 2 && cp >= 0x80) || (n == 3 && cp >= 0x800) || (n == 4 && cp >= 0x10000);
    bool bAllowed = cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
    if (!bGood || !bShortest || !bAllowed) {
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string RenderSvg(const Chart &chart) {
  static const std::vector<Series> kNone;
  const std::vector<Series> &series = chart.pSeries != nullptr ? *chart.pSeries : kNone;
  size_t rows = LegendRows(series);
  double dHeight = kHeight + (rows > 2 ? static_cast<double>(rows - 2) * kLegendRow : 0);
  double dBottom = dHeight - kBottom - static_cast<double>(rows) * kLegendRow;

  // Scales: time from 0 to the last stamp, values from 0 to a round
  // maximum above the highest point.
  double dMax = 0;
  for (const Series &s : series)
    for (const auto &seg : s.segments)
      for (const Point &p : seg) dMax = std::max(dMax, p.dValue);
  double dYStep = NiceStep((dMax > 0 ? dMax : 1) / 5);
  double dYMax = std::max(dYStep, std::ceil(dMax / dYStep - 1e-9) * dYStep);
  if (dYMax < dMax) dYMax += dYStep;
  double dXMax = chart.dSpan > 0 ? chart.dSpan : 1;
  Plot plot(dXMax, dYMax, dBottom);
  TimeUnit unit = UnitFor(dXMax);
  double dXStep = NiceStep(dXMax / unit.dSeconds / 8) * unit.dSeconds;

  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(kWidth) + "\" height=\"" + Num(dHeight) +
       "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(dHeight) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  Text(&s, kWidth / 2, 24, "middle",
       chart.title + ": " + std::to_string(chart.ulStreams) + (chart.ulStreams == 1 ? " stream" : " streams") +
           " over " + Span(chart.dSpan),
       " font-size=\"15\" font-weight=\"bold\"");

  // Gridlines and labels: values, then time.
  s += "<g class=\"y-axis\">\n";
  for (int k = 0;; ++k) {
    double v = dYStep * k;
    if (v > dYMax + dYStep * 1e-6) break;
    double y = plot.Y(v);
    Line(&s, kLeft, y, kWidth - kRight, y, k == 0 ? "stroke=\"#444\"" : "stroke=\"#ddd\"");
    Text(&s, kLeft - 6, y + 4, "end", Compact(v));
  }
  s += "</g>\n<g class=\"x-axis\">\n";
  // A log with clock times (an archive) is labelled with them.
  struct tm tmProbe {};
  if (Local(chart.dStartWall, &tmProbe)) {
    ClockAxis(&s, chart, dXMax, dBottom, [&](double t) { return plot.X(t); });
  }
  for (int k = 0; !Local(chart.dStartWall, &tmProbe); ++k) {
    double t = dXStep * k;
    if (t > dXMax * (1 + 1e-9)) break;
    double x = plot.X(t);
    if (k > 0) Line(&s, x, kTop, x, dBottom, "stroke=\"#eee\"");
    Line(&s, x, dBottom, x, dBottom + 5, "stroke=\"#444\"");
    Text(&s, x, dBottom + 18, "middle", Num(t / unit.dSeconds));
  }
  Line(&s, kLeft, kTop, kLeft, dBottom, "stroke=\"#444\"");
  if (!Local(chart.dStartWall, &tmProbe))
    Text(&s, kWidth - kRight, dBottom + 34, "end", std::string("elapsed (") + unit.pszName + ")");
  s += "</g>\n";

  bool bReduce = chart.ulStreams > kMaxFullStreams;
  for (size_t i = 0; i < series.size(); ++i) {
    const char *pszColour = kPalette[i % kColours];
    // Past the palette, dashes tell the colours' second round apart.
    std::string dash = i >= kColours ? " stroke-dasharray=\"6 3\"" : "";
    s += "<g class=\"series\" data-counter=\"" + XmlText(series[i].name) + "\" stroke=\"" + pszColour + "\"" + dash +
         " fill=\"none\" stroke-width=\"1.5\" stroke-linejoin=\"round\">\n";
    for (const auto &seg : series[i].segments) {
      std::vector<Point> points = Drawn(seg, plot, bReduce);
      if (points.empty()) continue;
      if (points.size() == 1) {
        // A lone point (a thread that lived one interval) would draw no line.
        s += "<circle cx=\"" + Num(plot.X(points[0].dSeconds)) + "\" cy=\"" + Num(plot.Y(points[0].dValue)) +
             "\" r=\"2\" fill=\"" + pszColour + "\" stroke=\"none\"/>\n";
        continue;
      }
      s += "<polyline points=\"";
      for (size_t k = 0; k < points.size(); ++k) {
        if (k > 0) s += ' ';
        s += Num(plot.X(points[k].dSeconds)) + "," + Num(plot.Y(points[k].dValue));
      }
      s += "\"/>\n";
    }
    s += "</g>\n";
  }

  s += "<g class=\"legend\">\n";
  double x = kLeft, y = dBottom + 34 + kLegendRow;
  for (size_t i = 0; i < series.size(); ++i) {
    double w = 28 + kCharWidth * static_cast<double>(series[i].label.size()) + 16;
    if (x + w > kWidth - kRight && x > kLeft) {
      x = kLeft;
      y += kLegendRow;
    }
    std::string dash = i >= kColours ? " stroke-dasharray=\"6 3\"" : "";
    Line(&s, x, y - 4, x + 22, y - 4,
         ("stroke=\"" + std::string(kPalette[i % kColours]) + "\" stroke-width=\"2\"" + dash).c_str());
    Text(&s, x + 28, y, "start", series[i].label);
    x += w;
  }
  s += "</g>\n</svg>\n";
  return s;
}

bool WriteSvg(FILE *pf, const std::string &path, const Chart &chart, std::string *pWhy) {
  std::string text = RenderSvg(chart);
  size_t cb = fwrite(text.data(), 1, text.size(), pf);
  int iErrno = errno;
  bool bFlushed = fflush(pf) == 0;
  if (!bFlushed) iErrno = errno;
  bool bClosed = fclose(pf) == 0;
  if (!bClosed && bFlushed && cb == text.size()) iErrno = errno;
  if (cb != text.size() || !bFlushed || !bClosed) {
    *pWhy = path + ": " + strerror(iErrno);
    return false;
  }
  return true;
}

}  // namespace kvtdump
