// The manual pages: each one formats without a warning from groff or from
// man (the check Debian's lintian makes), is copied into the build tree's
// share/man, and names every long option its program's help names.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_e2e.h"
#include "support.h"

namespace {

struct Page {
  std::string source;  // in the source tree
  std::string built;   // under the build tree's share/man
};

const std::vector<Page> &Pages() {
  static const std::vector<Page> pages = {
      {"daemon/os2kvt.1", "man1/os2kvt.1"},
      {"library/kvtapi.3", "man3/kvtapi.3"},
      {"examples/kvtread.1", "man1/kvtread.1"},
      {"tools/kvtmon/kvtmon.1", "man1/kvtmon.1"},
      {"tools/kvtdump/kvtdump.1", "man1/kvtdump.1"},
      {"tools/pvwalk/pvwalk.1", "man1/pvwalk.1"},
      {"tools/kvtexport/kvtexport.1", "man1/kvtexport.1"},
  };
  return pages;
}

// A program of PATH's absolute directories, or "" when there is none.
std::string OnPath(const std::string &name) {
  const char *psz = getenv("PATH");
  std::stringstream dirs(psz != nullptr ? psz : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && dir[0] == '/' && kvttest::Exists(dir + "/" + name)) return dir + "/" + name;
  return "";
}

struct Ran {
  int code = -1;
  std::string out, err;
};

Ran Program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
  kvttest::Child c = kvttest::Spawn(argv, env);
  Ran r;
  int status = kvttest::WaitChild(c, std::chrono::seconds(20));
  r.code = status == -1 ? -1 : kvttest::ExitCode(status);
  r.out = c.Out();
  r.err = c.Err();
  return r;
}

TEST(ManPages, FormatWithoutWarnings) {
  const std::string groff = OnPath("groff"), man = OnPath("man");
  ASSERT_NE(groff, "") << "groff is not on PATH (Debian's groff-base)";
  ASSERT_NE(man, "") << "man is not on PATH (Debian's man-db)";
  for (const Page &p : Pages()) {
    SCOPED_TRACE(p.source);
    const std::string path = kvttest::SourcePath(p.source);
    Ran g = Program({groff, "-man", "-ww", "-z", path});
    EXPECT_EQ(g.code, 0) << g.err;
    EXPECT_EQ(g.err + g.out, "");
    Ran m = Program({man, "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path},
                    {"LC_ALL=C.UTF-8", "MANROFFSEQ=", "MANWIDTH=80"});
    EXPECT_EQ(m.code, 0) << m.err;
    EXPECT_EQ(m.err, "");
    EXPECT_NE(m.out, "") << "man formatted nothing";
  }
}

TEST(ManPages, AreCopiedIntoTheBuildTree) {
  for (const Page &p : Pages()) {
    SCOPED_TRACE(p.built);
    std::string built = kvttest::BinPath("../share/man/" + p.built);
    ASSERT_TRUE(kvttest::Exists(built));
    EXPECT_TRUE(kvttest::ReadFile(built) == kvttest::ReadFile(kvttest::SourcePath(p.source)))
        << built << " differs from its source: configure the build again";
  }
}

// "--name" as a page spells it: "\-\-name".
std::string Escaped(const std::string &option) {
  std::string s;
  for (char c : option) s += c == '-' ? std::string("\\-") : std::string(1, c);
  return s;
}

// Every "--name" of a program's help (kvtread's usage: it has no help) is
// in its page, --version among them.
TEST(ManPages, NameEveryLongOptionOfTheHelp) {
  struct Case {
    std::string program, page;
    std::vector<std::string> args;
    bool bStderr;  // the text is on standard error
  };
  const std::vector<Case> cases = {
      {"os2kvt", "daemon/os2kvt.1", {"--help"}, false},
      {"kvtmon", "tools/kvtmon/kvtmon.1", {"--help"}, false},
      {"kvtdump", "tools/kvtdump/kvtdump.1", {"--help"}, false},
      {"pvwalk", "tools/pvwalk/pvwalk.1", {"--help"}, false},
      {"kvtexport", "tools/kvtexport/kvtexport.1", {"--help"}, false},
      {"kvtread", "examples/kvtread.1", {}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    std::vector<std::string> argv{kvttest::BinPath(c.program)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran r = Program(argv, {"KVT_TRACE=0"});
    const std::string &text = c.bStderr ? r.err : r.out;
    const std::string page = kvttest::ReadFile(kvttest::SourcePath(c.page));
    std::vector<std::string> options;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
      size_t end = at + 2;
      while (end < text.size() && (islower(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
      if (end > at + 2) options.push_back(text.substr(at, end - at));
    }
    EXPECT_GE(kvtdaemon::Count(text, "--version"), 1u) << text;
    for (const std::string &o : options) EXPECT_NE(page.find(Escaped(o)), std::string::npos) << o << " in " << c.page;
  }
}

}  // namespace
