// What a system's package of the tool carries: the man page made from the manual, the bash
// completion, and the cmake --install rules that put them with the tool.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/tool/tool_workspace.h"

namespace {

using tooltest::Outcome;

// The words `tarnwall [SUBCOMMAND] --help` lists under "Subcommands:" or "Options:" that start
// with "--" (options) or are subcommand names.
std::set<std::string> Listed(const std::string& help, const std::regex& pattern) {
  // Each match adds its first capture group to the set, so the pattern must have one group.
  // Duplicates collapse, and the order of the help text is lost.
  std::set<std::string> found;
  for (std::sregex_iterator it(help.begin(), help.end(), pattern), end; it != end; ++it) found.insert((*it)[1]);
  return found;
}

// Takes the help text from "Subcommands:" on, and keeps each lower-case word indented by two
// spaces at the start of a line. If the heading is missing, find gives npos and substr throws
// std::out_of_range.
std::set<std::string> Subcommands(const tooltest::Workspace& ws) {
  const std::string help = ws.Tarnwall("--help").Out;
  const std::string list = help.substr(help.find("Subcommands:"));
  return Listed(list, std::regex("\\n  ([a-z]+)"));
}

class ToolPackagingTest : public ::testing::Test {
 protected:
  // What the completion offers after "tarnwall WORDS...", the last word being completed.
  std::set<std::string> Completions(const std::string& words) const {
    // The script sources the completion file and sets COMP_WORDS to tarnwall plus the words. It
    // points COMP_CWORD at the last word, calls _tarnwall, and prints each COMPREPLY entry on its
    // own line. The words go into the bash array unquoted, so "''" stands for an empty last word.
    const std::string script = std::string("source '") + TARNWALL_COMPLETION_PATH + "'; COMP_WORDS=(tarnwall " + words +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tarnwall; printf '%s\\n' \"${COMPREPLY[@]}\"";
    ws.WriteText("complete.sh", script);
    std::set<std::string> offered;
    std::istringstream lines(ws.Shell("bash complete.sh").Out);
    // Each output line becomes one entry, so no replies give an empty set.
    for (std::string line; std::getline(lines, line);) offered.insert(line);
    return offered;
  }
  tooltest::Workspace ws;
};

TEST_F(ToolPackagingTest, TheManPageIsTheManual) {
  const Outcome page = ws.Shell(std::string("cat '") + TARNWALL_MAN_PAGE_PATH + "'");
  ASSERT_EQ(page.ExitCode, 0) << "the man page was not built";
  // The first ".TH" in the page must be the one for tarnwall in section 1.
  EXPECT_EQ(page.Out.find(".TH tarnwall 1"), page.Out.find(".TH")) << page.Out.substr(0, 200);
  EXPECT_NE(page.Out.find(".SH NAME"), std::string::npos);
  // Every subcommand --help lists must appear in the page right after "tarnwall ".
  for (const std::string& command : Subcommands(ws)) {
    EXPECT_NE(page.Out.find("tarnwall " + command), std::string::npos) << command << " is not in the man page";
  }
  for (const char* text : {"wrong passphrase or key", "refused for safety", "--key-hex-file", "erase --wipe"}) {
    EXPECT_NE(page.Out.find(text), std::string::npos) << text;
  }
}

TEST_F(ToolPackagingTest, TheCompletionKnowsEverySubcommandAndOption) {
  const std::set<std::string> subcommands = Subcommands(ws);
  // Requiring at least 10 subcommands keeps a failed parse of the help, which gives an empty set,
  // from letting the loops below pass with nothing checked.
  ASSERT_GE(subcommands.size(), 10U);
  const std::set<std::string> first = Completions("''");
  for (const std::string& command : subcommands) {
    EXPECT_TRUE(first.count(command)) << command << " is not completed";
    // note takes a further word, so its options come from "note set --help" and are completed
    // after "note set x -". Every other subcommand is completed after "x -", where x fills a
    // positional argument and "-" asks for options.
    const std::string help = ws.Tarnwall((command == "note" ? "note set" : command) + " --help").Out;
    const std::set<std::string> offered = Completions(command + (command == "note" ? " set x -" : " x -"));
    for (const std::string& option : Listed(help, std::regex("(--[a-z][a-z-]*)"))) {
      EXPECT_TRUE(offered.count(option)) << command << " " << option << " is not completed";
    }
  }
  // Option values are completed too: after --layout, "d" must give only "disk", and "note s" only
  // "set".
  EXPECT_EQ(Completions("create --layout d"), std::set<std::string>{"disk"});
  EXPECT_EQ(Completions("note s"), std::set<std::string>{"set"});
}

// Installs only the tarnwall component into "prefix" under the shell's working directory. The
// installed tool must run, and the man page and completion must sit at their usual share paths.
TEST_F(ToolPackagingTest, InstallPutsTheToolManPageAndCompletionInPlace) {
  const Outcome installed = ws.Shell(std::string("cmake --install '") + TARNWALL_BUILD_DIR +
                                     "' --component tarnwall --prefix \"$PWD/prefix\"");
  ASSERT_EQ(installed.ExitCode, 0) << installed.Out << installed.Err;
  EXPECT_EQ(ws.Shell("prefix/bin/tarnwall --version").ExitCode, 0);
  EXPECT_TRUE(ws.Exists("prefix/share/man/man1/tarnwall.1"));
  EXPECT_TRUE(ws.Exists("prefix/share/bash-completion/completions/tarnwall"));
}

}  // namespace
