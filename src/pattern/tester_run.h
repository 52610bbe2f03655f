// The rule tester's run: a rule in the rule language over page source, every
// match and every captured piece, as the tester window and
// `kestrin-cli rule test-pattern` show them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::pattern {

// The tester's pattern: the rule escaped, then "<%fileid%>", "<%title%>",
// "<%litpic%>" and "<%content%>" made capture groups and "<%var%>" a gap,
// markers only in the exact letter case given (a rule with "<%CONTENT%>"
// keeps it as literal text). Not anchored.
std::string TesterPattern(std::string_view rule);

struct TesterMatch {
  std::string whole;
  // Group 1 .. n; nullopt for a group that took no part (it is not shown).
  std::vector<std::optional<std::string>> groups;
};

struct TesterRun {
  // The pattern or the source is blank: nothing was run, the tester says
  // kTesterEmptyInput.
  bool empty_input = false;
  std::vector<TesterMatch> matches;
};

inline constexpr std::string_view kTesterEmptyInput = "源码或规则不能为空";

// Runs the anchored pattern over the source: every match (global) or the
// first; letter case ignored or not. A pattern the engine rejects gives no
// match.
TesterRun RunTester(std::string_view rule, std::string_view source, bool ignore_case, bool global);

// The lines one match adds to the match box: an empty line, the heading
// "-----以下是第i项匹配结果-----", an empty line and the whole match (joined by
// LF, no line break at the end). `number` counts from 1.
std::string TesterMatchBlock(int number, std::string_view whole);
// The same for capture group j of match i in the group box.
std::string TesterGroupBlock(int number, int group, std::string_view text);

}  // namespace kestrin::pattern
