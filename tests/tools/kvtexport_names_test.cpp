// The exposition's names, label values and numbers: what a thread may call
// itself must still give a line Prometheus reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exposition.h"
#include "names.h"

namespace {

// Both fields are std::string rather than char pointers, so a case can hold a NUL byte.
struct Case {
  std::string in, out;
};

TEST(KvtexportNames, SnakeCaseFromTheCataloguesNames) {
  // A run of other characters gives one underscore, and none at either end: "%util/s" becomes
  // "util_s". The two bytes of the accented letter also give one. Its literal is split because
  // \xA9 would otherwise take the following b as a hex digit.
  const std::vector<Case> cases = {
      {"context switches", "context_switches"},
      {"free KiB", "free_kib"},
      {"  x--y  ", "x_y"},
      {"vda time busy", "vda_time_busy"},
      {"%util/s", "util_s"},
      {"", ""},
      {"UPPER", "upper"},
      {"a\xC3\xA9"
       "b",
       "a_b"},
  };
  for (const Case &c : cases) EXPECT_EQ(kvtexport::Snake(c.in), c.out) << c.in;
}

TEST(KvtexportNames, LabelValuesAreEscaped) {
  // A bad byte first becomes text such as \x09, whose backslash is then escaped, hence two in the
  // result. The NUL case passes its length, 5, or the string would end at "nul".
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"new\nline", "new\\nline"},
      {"tab\there", "tab\\\\x09here"},       // a control byte as the text \x09
      {"caf\xC3\xA9", "caf\xC3\xA9"},        // UTF-8 kept
      {"bad\xFF", "bad\\\\xFF"},             // not UTF-8
      {"cut\xE2\x82", "cut\\\\xE2\\\\x82"},  // a cut sequence
      {std::string("nul\0x", 5), "nul\\\\x00x"},
  };
  for (const Case &c : cases) EXPECT_EQ(kvtexport::LabelValue(c.in), c.out) << c.in;
}

TEST(KvtexportNames, HelpAndNumbers) {
  // Unlike in label values, double quotes stay as they are.
  EXPECT_EQ(kvtexport::HelpText("a\\b\nc \"d\""), "a\\\\b\\nc \"d\"");
  // 4812800 must keep all its digits; printf's plain %g would give 4.8128e+06.
  const std::vector<std::pair<double, std::string>> numbers = {
      {0, "0"}, {30, "30"}, {0.05, "0.05"}, {4812800, "4812800"}, {1e21, "1e+21"}, {-2.5, "-2.5"},
  };
  for (const auto &[d, text] : numbers) EXPECT_EQ(kvtexport::Number(d), text) << d;
}

TEST(KvtexportNames, CountersAreNamedByFormat) {
  const std::vector<kvtexport::Family> families = {
      {"kvt_x", true, "X.", {{"", 1}, {"a=\"b\"", 2}}},
      {"kvt_y", false, "Y.", {{"", 0.5}}},
  };
  EXPECT_EQ(kvtexport::Render(families, false),
            "# HELP kvt_x_total X.\n# TYPE kvt_x_total counter\nkvt_x_total 1\nkvt_x_total{a=\"b\"} 2\n"
            "# HELP kvt_y Y.\n# TYPE kvt_y gauge\nkvt_y 0.5\n");
  // With true, only the sample lines carry _total; HELP and TYPE name the bare family.
  EXPECT_EQ(kvtexport::Render(families, true),
            "# HELP kvt_x X.\n# TYPE kvt_x counter\nkvt_x_total 1\nkvt_x_total{a=\"b\"} 2\n"
            "# HELP kvt_y Y.\n# TYPE kvt_y gauge\nkvt_y 0.5\n");
}

}  // namespace
