/*
 * Compiles a rule for the tester with capture markers kept only in their exact case, anchors it,
 * and copies out every match with all of its groups. The two block builders turn one match, or one
 * group of a match, into the text that the tester boxes append.
 */
#include "pattern/tester_run.h"

#include "pattern/regex.h"
#include "pattern/rule_pattern.h"

namespace kestrin::pattern {

std::string TesterPattern(std::string_view rule) {
  return CompileRule(rule, {"<%fileid%>", "<%title%>", "<%litpic%>", "<%content%>"}, false, true);
}

TesterRun RunTester(std::string_view rule, std::string_view source, bool ignore_case, bool global) {
  TesterRun run;
  const std::string compiled = TesterPattern(rule);
  // Blankness is judged after compiling, so a rule made only of line breaks still runs, because
  // escaping turns it into "\s+?". A blank source stops the run here.
  if (TrimBlanks(compiled).empty() || TrimBlanks(source).empty()) {
    run.empty_input = true;
    return run;
  }
  auto regex = Regex::Get(AnchorPattern(compiled), ignore_case);
  const Subject subject(source);
  ForEachMatch(*regex, subject, global, [&](const Captures& captures) {
    auto piece = [&](const Span& span) {
      return std::string(source.substr(span.begin, span.end - span.begin));
    };
    TesterMatch match;
    match.whole = piece(captures[0]);
    // Group j is stored in slot j-1. A group that took no part is kept as nullopt rather than
    // skipped, so the groups after it keep their numbers.
    for (std::size_t j = 1; j < captures.size(); ++j) {
      if (captures[j].matched())
        match.groups.emplace_back(piece(captures[j]));
      else
        match.groups.emplace_back(std::nullopt);
    }
    run.matches.push_back(std::move(match));
    return true;
  });
  return run;
}

std::string TesterMatchBlock(int number, std::string_view whole) {
  return "\n-----以下是第" + std::to_string(number) + "项匹配结果-----\n\n" + std::string(whole);
}

std::string TesterGroupBlock(int number, int group, std::string_view text) {
  return "\n-----以下是第" + std::to_string(number) + "项匹配结果的第" + std::to_string(group) +
         "项子匹配-----\n\n" + std::string(text);
}

}  // namespace kestrin::pattern
