// The rule pattern language: rule text with markers ("<%var%>", "<%content%>",
// "<%fileid%>", ...) turned into regular expressions and run, named blocks
// ("<@name@>value<@/name@>"), the separator tokens, replace rules with
// captured pieces ("<%itemdata1%>" ... "<%itemdata9%>") and the marker check
// of the rule editors. No other code builds or runs a regular expression.
//
// Everything is UTF-8 text. A pattern the engine rejects, or a text that is
// not valid UTF-8, yields no match. A search that stops at the engine's limits
// yields what was found before it; LastMatchHitLimit() then tells the caller.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pattern/regex.h"

namespace kestrin::pattern {

// The separators put between matches and between content pages.
inline constexpr std::string_view kContentSeparator = "#-0-#";
inline constexpr std::string_view kPageSeparator = "#-^-#";

// What the markers become in a pattern.
inline constexpr std::string_view kGapPattern = "[\\s\\S]*?";
inline constexpr std::string_view kCapturePattern = "([\\s\\S]*?)";

// The text as a pattern that matches it: pattern characters get a backslash,
// every run of line breaks (FF, LF, CR, VT) becomes "\s+?". Markers survive.
std::string EscapeLiteral(std::string_view literal);

// Anchors a pattern that ends in a group or a lazy quantifier to the end of the
// text ("$"), and then to its start ("^") when it begins with a group or class.
std::string AnchorPattern(std::string_view pattern);

// Rule text to pattern: escaped, "<%var%>" to a lazy gap, each capture marker
// to a lazy capture group (every occurrence, or only the first with
// first_only). Markers are matched without regard to ASCII letter case unless
// exact_marker_case is set (the rule tester keeps the case the user typed).
std::string CompileRule(std::string_view rule, std::initializer_list<std::string_view> capture_markers,
                        bool first_only = false, bool exact_marker_case = false);

// The first capture group of the first match (empty when the whole match is
// empty or there is no match).
std::string RegexMatchFirst(std::string_view pattern, std::string_view text, bool anchor);
// Each operation also takes a Subject (regex.h): a text checked as UTF-8
// once for all the rules run over it, as a page is for its data items.
std::string RegexMatchFirst(std::string_view pattern, const Subject& subject, bool anchor);

// The first capture groups of all matches, the separator between values (never
// in front of the first non-empty one).
std::string RegexMatchAll(std::string_view pattern, std::string_view text,
                          std::string_view separator, bool anchor);
std::string RegexMatchAll(std::string_view pattern, const Subject& subject,
                          std::string_view separator, bool anchor);

// Every match (global) or the first one as pieces of the text, without
// copies: a list page gives thousands of matches, and copying each piece
// costs more than finding it. The text must outlive the list.
class MatchList {
 public:
  std::size_t size() const { return per_match_ ? spans_.size() / per_match_ : 0; }
  bool empty() const { return spans_.empty(); }
  // Capture groups per match.
  std::size_t group_count() const { return per_match_ ? per_match_ - 1 : 0; }
  std::string_view whole(std::size_t match) const { return Piece(match, 0); }
  // Group 1 .. group_count() of a match; empty when it took no part.
  std::string_view group(std::size_t match, std::size_t number) const {
    return number >= 1 && number < per_match_ ? Piece(match, number) : std::string_view();
  }
  // Where a piece lies in the text: index 0 the whole match, k group k.
  const Span& span(std::size_t match, std::size_t index) const {
    return spans_[match * per_match_ + index];
  }

 private:
  friend MatchList RegexFindAll(std::string_view, const Subject&, bool);
  std::string_view Piece(std::size_t match, std::size_t index) const;

  std::string_view text_;
  std::size_t per_match_ = 0;
  std::vector<Span> spans_;  // per_match_ spans a match: the whole, then the groups
};
MatchList RegexFindAll(std::string_view pattern, std::string_view text, bool global);
MatchList RegexFindAll(std::string_view pattern, const Subject& subject, bool global);

// The same matches with their pieces copied.
struct RegexMatch {
  std::string whole;
  std::vector<std::string> groups;  // in order of their opening brackets; unmatched ones empty
};
std::vector<RegexMatch> RegexExecute(std::string_view pattern, std::string_view text, bool global);

// The text with the first (or every) match replaced; "$1" to "$9", "$&", "$`",
// "$'" and "$$" in the replacement as in regex.h. An empty pattern or a
// rejected one leaves the text unchanged.
std::string RegexReplace(std::string_view text, std::string_view pattern,
                         std::string_view replacement, bool global);

bool RegexTest(std::string_view pattern, std::string_view text);

// The value of the first block "<@name@>value<@/name@>" (name compared
// without regard to ASCII case), untrimmed; empty when there is none.
std::string GetBlock(std::string_view name, std::string_view column_text);
// The pattern GetBlock runs: the name matched literally.
std::string BlockPattern(std::string_view name);

// A replace rule: the old text (literal with "<%var%>", "<%crlf%>",
// "<%blank%>", "<%itemdata%>", "<%itemdata1%>" ... "<%itemdata9%>") replaced
// everywhere in the text by the new text (which may reuse the captured pieces
// and hold "<%br%>" for CR LF).
std::string ApplyReplaceRule(std::string_view text, std::string_view old_text,
                             std::string_view new_text);
// The pattern and replacement ApplyReplaceRule runs.
struct ReplaceRulePattern {
  std::string pattern;
  std::string replacement;
};
ReplaceRulePattern CompileReplaceRule(std::string_view old_text, std::string_view new_text);

// Deletes every "#-0-#", then every "#-^-#".
std::string RemoveSeparators(std::string_view text);

// Mode 0: false when two markers touch ("%><%"). Mode 1: false when
// "<%var%>" or item-data markers touch each other. Other modes: true.
bool CheckRuleMarkers(std::string_view rule, int mode);

// Whether the last operation on this thread stopped at the regex engine's
// match limits (its result may then be incomplete).
bool LastMatchHitLimit();

// Text helpers shared with the tidy groups.
// Trims blanks and control characters (bytes up to 0x20) at both ends.
std::string_view TrimBlanks(std::string_view text);
// Replaces every occurrence of `from` (ASCII letters compared without case).
std::string ReplaceAllNoCase(std::string_view text, std::string_view from, std::string_view to);

}  // namespace kestrin::pattern
