// Names, label values and numbers of the exposition text.
#include "names.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "format_internal.h"

namespace kvtexport {

// A separator is held back in bGap until the next word character, so none is written at either
// end: " CPU -- 1 " gives "cpu_1". Text without any ASCII letter or digit gives an empty string.
std::string Snake(std::string_view text) {
  std::string out;
  bool bGap = false;
  for (char c : text) {
    const bool bWord = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    if (!bWord) {
      bGap = !out.empty();
      continue;
    }
    if (bGap) out += '_';
    bGap = false;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

std::string LabelValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (size_t cb = c >= 0x80 ? kvt::report_detail::Utf8Length(text, i) : 0; cb != 0) {
      // A whole UTF-8 sequence is copied at once; the continue skips the ++i below, as i has
      // already moved past it.
      out.append(text.substr(i, cb));
      i += cb;
      continue;
    } else {
      char sz[8];
      // Writes two backslashes, the escaped form of one: byte 7 goes out as \\x07 and a scraper
      // reads \x07. Five characters and the NUL fit in sz.
      std::snprintf(sz, sizeof sz, "\\\\x%02X", c);
      out += sz;
    }
    ++i;
  }
  return out;
}

std::string HelpText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Number(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char sz[64];
  // to_chars ignores the locale, so the decimal point is always '.'.
  auto [p, ec] = std::to_chars(sz, sz + sizeof sz, d);
  if (ec != std::errc()) return "NaN";
  return std::string(sz, p);
}

}  // namespace kvtexport
