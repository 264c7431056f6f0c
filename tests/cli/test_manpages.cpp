// The installed manual pages against the programs they describe: a page must
// name every option the program's --help names and no other, offer the same
// choices of value, and list the exit statuses --help gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

namespace {

// The long options ("--name") a text mentions.
std::set<std::string> LongOptions(const std::string& text) {
  static const std::regex kOption(R"(--[a-z][a-z0-9-]*[a-z0-9])");
  std::set<std::string> options;
  for (std::sregex_iterator it(text.begin(), text.end(), kOption), end; it != end; ++it) {
    options.insert(it->str());
  }
  return options;
}

// The choices of the options that take one of a few words, as
// "--precision compact|full": --help's synopsis writes them
// [--precision compact|full], a page's ".RB [ --precision" then
// ".BR compact | full ]".
std::set<std::string> ValueChoices(const std::string& text, const std::regex& pattern) {
  std::set<std::string> choices;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    std::string words = (*it)[2].str();
    words.erase(std::remove(words.begin(), words.end(), ' '), words.end());
    choices.insert((*it)[1].str() + " " + words);
  }
  return choices;
}
const std::regex kHelpChoice(R"(\[(--[a-z][a-z0-9-]*) ([a-z]+(\|[a-z]+)+)\])");
const std::regex kPageChoice(R"(\.RB \[ (--[a-z][a-z0-9-]*)\n\.BR ([a-z]+( \| [a-z]+)+) \])");

// Manual-page source as text: "\-" is a hyphen.
std::string Unescaped(std::string source) {
  for (std::size_t at = 0; (at = source.find("\\-", at)) != std::string::npos; ++at) {
    source.erase(at, 1);
  }
  return source;
}

// The statuses a page's EXIT STATUS section lists (".B 0" items).
std::set<std::string> PageStatuses(const std::string& page) {
  std::set<std::string> statuses;
  const std::size_t start = page.find(".SH EXIT STATUS");
  if (start == std::string::npos) return statuses;
  const std::string section = page.substr(start, page.find(".SH ", start + 1) - start);
  static const std::regex kItem(R"(\n\.B (\d+)\n)");
  for (std::sregex_iterator it(section.begin(), section.end(), kItem), end; it != end; ++it) {
    statuses.insert((*it)[1].str());
  }
  return statuses;
}

// The statuses --help names after "Exit status:" ("0 exported, 1 ...").
std::set<std::string> HelpStatuses(const std::string& help) {
  std::set<std::string> statuses;
  const std::size_t start = help.find("Exit status:");
  if (start == std::string::npos) return statuses;
  const std::string rest = help.substr(start);
  static const std::regex kStatus(R"([:,] (\d+) )");
  for (std::sregex_iterator it(rest.begin(), rest.end(), kStatus), end; it != end; ++it) {
    statuses.insert((*it)[1].str());
  }
  return statuses;
}

TEST(ManualPages, NameEveryOptionAndExitStatusOfTheirProgram) {
  struct Case {
    const char* program;
    const char* page;
  };
  const Case cases[] = {
      {"cli/tarnwick-cli", "docs/man/tarnwick-cli.1"},
      {"tools/tarnwick-genstore", "docs/man/tarnwick-genstore.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const ProcessResult help = RunProgram(BuiltProgram(c.program), {"--help"});
    ASSERT_EQ(help.exitCode, 0) << help.err;
    const std::string page = ReadFileBytes(SourceFile(c.page));
    ASSERT_FALSE(page.empty());

    const std::set<std::string> helpOptions = LongOptions(help.out);
    EXPECT_GE(helpOptions.size(), 3u) << help.out;
    EXPECT_EQ(LongOptions(Unescaped(page)), helpOptions);
    EXPECT_EQ(ValueChoices(Unescaped(page), kPageChoice), ValueChoices(help.out, kHelpChoice));

    const std::set<std::string> helpStatuses = HelpStatuses(help.out);
    EXPECT_EQ(helpStatuses, (std::set<std::string>{"0", "1", "2"})) << help.out;
    EXPECT_EQ(PageStatuses(page), helpStatuses);
  }
}

}  // namespace
