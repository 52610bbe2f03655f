/*
 * Turns rule text with markers such as <%var%>, <%itemdata%>, <%crlf%>, <%blank%> and <%br%> into
 * regex patterns and replacement strings. It runs them through Regex::Get and ForEachMatch to take
 * the first capture, join all captures, list every match, replace, or simply test. Rule text is
 * escaped by EscapeLiteral first; that leaves the marker characters < % > alone, so the markers
 * can be swapped for pattern pieces afterwards. Each search entry point begins with
 * ResetMatchLimitFlag, and the caps on output size and match count call NoteMatchLimit, so
 * LastMatchHitLimit reports both engine limits and these caps.
 */
#include "pattern/rule_pattern.h"

#include <algorithm>
#include <array>
#include <utility>

#include "pattern/regex.h"
#include "pattern/text_helpers.h"

namespace kestrin::pattern {
namespace {

// Bounds on what one operation may produce: a hostile rule ("$`" on every
// empty match, a tidy group of such rules) could otherwise grow a page
// quadratically and exhaust memory. Reaching a bound counts as reaching the
// engine's limits.
constexpr std::size_t kMaxMatches = 1'000'000;
// kMaxGrowth allows 64 MiB of output on top of the input's own size.
constexpr std::size_t kMaxGrowth = std::size_t{64} << 20;

// After TranslatePattern, \v in this class is the vertical tab, so kLineBreakRun matches a run of
// FF, LF, CR and VT. kBlankRun matches spaces, tabs and U+3000, the ideographic space.
constexpr std::string_view kLineBreakRun = "[\\f\\n\\r\\v]+";
constexpr std::string_view kBlankRun = "[ \\t\u3000]+";

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Position of `needle` in `text` at or after `from`, ASCII letters compared
// without case (markers are ASCII).
std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from = 0) {
  // An empty needle is found at from itself while from lies inside the text. Any from past the
  // last possible start falls out of the loop as npos. Bytes other than ASCII letters are compared
  // exactly.
  if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
  if (needle.size() > text.size()) return std::string_view::npos;
  const char first = LowerAscii(needle[0]);
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (LowerAscii(text[i]) != first) continue;
    std::size_t k = 1;
    while (k < needle.size() && LowerAscii(text[i + k]) == LowerAscii(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

std::string ReplaceImpl(std::string_view text, std::string_view from, std::string_view to,
                        bool no_case, bool first_only) {
  // An empty from would match everywhere without moving pos, so the text comes back unchanged.
  // Matches are non-overlapping and found left to right: replacing aa with b in aaa gives ba.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = no_case ? FindNoCase(text, from, pos) : text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
    if (first_only) break;
  }
  out.append(text.substr(pos));
  return out;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A group that took no part in the match gives empty text.
std::string GroupText(std::string_view text, const Span& span) {
  if (!span.matched()) return {};
  return std::string(text.substr(span.begin, span.end - span.begin));
}

}  // namespace

// Every byte up to 0x20, control characters included, counts as blank, so the callers treat text
// made only of such bytes as empty.
std::string_view TrimBlanks(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  return text.substr(begin, end - begin);
}

std::string ReplaceAllNoCase(std::string_view text, std::string_view from, std::string_view to) {
  return ReplaceImpl(text, from, to, true, false);
}

// Characters not listed below are copied unchanged, including the < % > of the markers and all
// non-ASCII bytes. This lets the marker replacements run on the escaped text.
std::string EscapeLiteral(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() + literal.size() / 8);
  for (std::size_t i = 0; i < literal.size(); ++i) {
    char c = literal[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '[': case ']': case '(': case ')': case '$': case '.': case '*':
      case '?': case '|': case '^': case '{': case '}': case '+':
        out += '\\';
        out += c;
        break;
      case '\f': case '\n': case '\r': case '\v':
        // The whole run of line breaks becomes one lazy run of whitespace.
        while (i + 1 < literal.size() &&
               (literal[i + 1] == '\f' || literal[i + 1] == '\n' || literal[i + 1] == '\r' ||
                literal[i + 1] == '\v')) {
          ++i;
        }
        // Example: a, CR, LF, b becomes a\s+?b, so any run of whitespace between the two parts
        // matches.
        out += "\\s+?";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Example: (.*?) gains $ for ending in an unescaped ), then ^ for starting with (, giving ^(.*?)$.
// At most one $ is added, since after the first the pattern ends in $. An empty pattern passes
// through unchanged, because no test succeeds and front() is not reached.
std::string AnchorPattern(std::string_view pattern) {
  std::string out(pattern);
  if (EndsWith(out, ")") && !EndsWith(out, "\\)")) out += '$';
  if (EndsWith(out, "?") && !EndsWith(out, "\\?")) out += '$';
  if (EndsWith(out, "$") && (out.front() == '(' || out.front() == '[')) out.insert(0, 1, '^');
  return out;
}

std::string CompileRule(std::string_view rule, std::initializer_list<std::string_view> capture_markers,
                        bool first_only, bool exact_marker_case) {
  // Gap markers are matched without case, and capture markers too unless exact_marker_case is set.
  // With first_only, only the first occurrence of each capture marker becomes a group; the rest
  // stay as literal text.
  std::string pattern = ReplaceImpl(EscapeLiteral(rule), "<%var%>", kGapPattern, true, false);
  for (std::string_view marker : capture_markers) {
    pattern = ReplaceImpl(pattern, marker, kCapturePattern, !exact_marker_case, first_only);
  }
  return pattern;
}

std::string RegexMatchFirst(std::string_view pattern, std::string_view text, bool anchor) {
  return RegexMatchFirst(pattern, Subject(text), anchor);
}

std::string RegexMatchFirst(std::string_view pattern, const Subject& subject, bool anchor) {
  // Empty text returns empty before any compile. The result is group 1 of the first match, and it
  // stays empty for an empty match or a pattern without groups.
  ResetMatchLimitFlag();
  const std::string_view text = subject.text();
  if (pattern.empty() || text.empty()) return {};
  auto regex = Regex::Get(anchor ? AnchorPattern(pattern) : std::string(pattern));
  std::string result;
  ForEachMatch(*regex, subject, false, [&](const Captures& captures) {
    if (captures[0].end > captures[0].begin && captures.size() > 1) {
      result = GroupText(text, captures[1]);
    }
    return false;
  });
  return result;
}

std::string RegexMatchAll(std::string_view pattern, std::string_view text,
                          std::string_view separator, bool anchor) {
  return RegexMatchAll(pattern, Subject(text), separator, anchor);
}

std::string RegexMatchAll(std::string_view pattern, const Subject& subject,
                          std::string_view separator, bool anchor) {
  ResetMatchLimitFlag();
  const std::string_view text = subject.text();
  // Here all-blank text counts as empty, whereas RegexMatchFirst skips only zero-length text.
  if (pattern.empty() || TrimBlanks(text).empty()) return {};
  auto regex = Regex::Get(anchor ? AnchorPattern(pattern) : std::string(pattern));
  std::string result;
  const std::size_t cap = text.size() + kMaxGrowth;
  ForEachMatch(*regex, subject, true, [&](const Captures& captures) {
    // The separator is added only once result holds text, so leading empty pieces leave no
    // separators: pieces empty, a, b give a,b.
    if (!result.empty()) result.append(separator);
    if (captures.size() > 1 && captures[1].matched()) {
      result.append(text.substr(captures[1].begin, captures[1].end - captures[1].begin));
    }
    // Past the cap, the text joined so far is kept and the stop is reported through
    // NoteMatchLimit.
    if (result.size() > cap) {
      NoteMatchLimit();
      return false;
    }
    return true;
  });
  return result;
}

std::string_view MatchList::Piece(std::size_t match, std::size_t index) const {
  // spans_ holds per_match_ spans for each match in a row, so match 2, index 1 with per_match_ = 3
  // reads spans_[7].
  const Span& span = spans_[match * per_match_ + index];
  if (!span.matched()) return {};
  return text_.substr(span.begin, span.end - span.begin);
}

MatchList RegexFindAll(std::string_view pattern, std::string_view text, bool global) {
  return RegexFindAll(pattern, Subject(text), global);
}

MatchList RegexFindAll(std::string_view pattern, const Subject& subject, bool global) {
  ResetMatchLimitFlag();
  const std::string_view text = subject.text();
  MatchList list;
  list.text_ = text;
  if (pattern.empty() || TrimBlanks(text).empty()) return list;
  auto regex = Regex::Get(pattern);
  // per_match_ comes from the compiled pattern, so every match takes the same number of slots;
  // captures that Find does not report are padded with unset spans below.
  const std::size_t per_match = static_cast<std::size_t>(regex->group_count()) + 1;
  list.per_match_ = per_match;
  std::vector<Span>& spans = list.spans_;
  std::size_t count = 0;
  ForEachMatch(*regex, subject, global, [&](const Captures& captures) {
    const std::size_t given = std::min(per_match, captures.size());
    spans.insert(spans.end(), captures.begin(), captures.begin() + static_cast<std::ptrdiff_t>(given));
    spans.resize(spans.size() + (per_match - given));
    // After kMaxMatches matches the list stops growing and the stop counts as a limit.
    if (++count >= kMaxMatches) {
      NoteMatchLimit();
      return false;
    }
    return true;
  });
  return list;
}

std::vector<RegexMatch> RegexExecute(std::string_view pattern, std::string_view text, bool global) {
  const MatchList list = RegexFindAll(pattern, text, global);
  std::vector<RegexMatch> matches(list.size());
  for (std::size_t k = 0; k < matches.size(); ++k) {
    // groups[0] holds capture group 1, because the list's group numbers start at 1.
    matches[k].whole = list.whole(k);
    matches[k].groups.reserve(list.group_count());
    for (std::size_t g = 1; g <= list.group_count(); ++g) matches[k].groups.emplace_back(list.group(k, g));
  }
  return matches;
}

std::string RegexReplace(std::string_view text, std::string_view pattern,
                         std::string_view replacement, bool global) {
  ResetMatchLimitFlag();
  // Empty text gives empty output and an empty pattern gives the text unchanged, both before any
  // compile.
  if (text.empty()) return {};
  if (pattern.empty()) return std::string(text);
  auto regex = Regex::Get(pattern);
  Subject subject(text);
  std::string out;
  std::size_t copied = 0;
  const std::size_t cap = text.size() + kMaxGrowth;
  bool too_big = false;
  ForEachMatch(*regex, subject, global, [&](const Captures& captures) {
    // copied marks where the text after the previous match begins, and the bytes from there to
    // this match are copied verbatim before the replacement. An empty match sets copied to its own
    // position while ForEachMatch steps one character on, so that character is copied with the
    // next gap or at the end.
    out.append(text.substr(copied, captures[0].begin - copied));
    AppendReplacement(out, replacement, text, captures);
    copied = captures[0].end;
    too_big = out.size() > cap;
    return !too_big;
  });
  if (too_big) {
    // Left as it was rather than half replaced.
    NoteMatchLimit();
    return std::string(text);
  }
  out.append(text.substr(copied));
  return out;
}

bool RegexTest(std::string_view pattern, std::string_view text) {
  ResetMatchLimitFlag();
  if (pattern.empty() || text.empty()) return false;
  auto regex = Regex::Get(pattern);
  Subject subject(text);
  bool found = false;
  ForEachMatch(*regex, subject, false, [&](const Captures&) {
    found = true;
    return false;
  });
  return found;
}

// Printable ASCII other than letters and digits gets a backslash; spaces, control bytes and
// non-ASCII bytes stay as they are. Example: the name a.b gives <@a\.b@>, then the capture
// pattern, then <@/a\.b@>.
std::string BlockPattern(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7F && !((u | 0x20) >= 'a' && (u | 0x20) <= 'z') &&
        !(u >= '0' && u <= '9')) {
      escaped += '\\';
    }
    escaped += c;
  }
  std::string pattern = "<@" + escaped + "@>";
  pattern += kCapturePattern;
  pattern += "<@/" + escaped + "@>";
  return pattern;
}

std::string GetBlock(std::string_view name, std::string_view column_text) {
  // The block pattern is not anchored, so the block may sit anywhere in the column text.
  return RegexMatchFirst(BlockPattern(name), column_text, false);
}

ReplaceRulePattern CompileReplaceRule(std::string_view old_text, std::string_view new_text) {
  std::string pattern = EscapeLiteral(old_text);
  // EscapeLiteral runs first, so real line breaks become \s+?, while the <%crlf%> and <%blank%>
  // markers, which escaping leaves alone, become the character-class runs.
  pattern = ReplaceAllNoCase(pattern, "<%crlf%>", kLineBreakRun);
  pattern = ReplaceAllNoCase(pattern, "<%blank%>", kBlankRun);
  pattern = ReplaceAllNoCase(pattern, "<%var%>", kGapPattern);
  // A bare <%itemdata%> counts as <%itemdata1%>, in the pattern and in the replacement alike.
  pattern = ReplaceAllNoCase(pattern, "<%itemdata%>", "<%itemdata1%>");
  std::string replacement = ReplaceAllNoCase(new_text, "<%itemdata%>", "<%itemdata1%>");

  // Example: the old text <%itemdata2%>-<%itemdata1%> sorts to marker 2 first. The replacement
  // then gets $1 for <%itemdata2%> and $2 for <%itemdata1%>. Markers in the new text that never
  // occur in the old text stay as written.
  if (FindNoCase(pattern, "<%itemdata") != std::string_view::npos) {
    // Groups are numbered by where each marker first occurs in the old text.
    std::vector<std::pair<std::size_t, int>> firsts;  // (position, k)
    for (int k = 1; k <= 9; ++k) {
      std::string marker = "<%itemdata" + std::to_string(k) + "%>";
      std::size_t at = FindNoCase(pattern, marker);
      if (at != std::string_view::npos) firsts.emplace_back(at, k);
    }
    std::sort(firsts.begin(), firsts.end());
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      std::string marker = "<%itemdata" + std::to_string(firsts[i].second) + "%>";
      replacement = ReplaceAllNoCase(replacement, marker, "$" + std::to_string(i + 1));
    }
    for (int k = 1; k <= 9; ++k) {
      pattern = ReplaceAllNoCase(pattern, "<%itemdata" + std::to_string(k) + "%>", kCapturePattern);
    }
  }
  pattern = AnchorPattern(pattern);
  // <%br%> becomes CR LF only in the replacement, after the group references are in place.
  replacement = ReplaceAllNoCase(replacement, "<%br%>", "\r\n");
  return {std::move(pattern), std::move(replacement)};
}

std::string ApplyReplaceRule(std::string_view text, std::string_view old_text,
                             std::string_view new_text) {
  ReplaceRulePattern rule = CompileReplaceRule(old_text, new_text);
  return RegexReplace(text, rule.pattern, rule.replacement, true);
}

std::string RemoveSeparators(std::string_view text) {
  // Both separators are removed by exact-case substring search, not by a regex.
  std::string out = ReplaceImpl(text, kContentSeparator, "", false, false);
  return ReplaceImpl(out, kPageSeparator, "", false, false);
}

bool CheckRuleMarkers(std::string_view rule, int mode) {
  // Mode 0 rejects any two touching markers of any kind; mode 1 rejects only touching var and
  // itemdata markers; any other mode accepts every rule.
  if (mode == 0) return rule.find("%><%") == std::string_view::npos;
  if (mode != 1) return true;
  // Markers are compared in lower case on the copy from LowerAsciiCopy, with numbered itemdata
  // markers folded to the bare form. Four patterns therefore cover every pairing, and
  // <%itemdata3%><%var%> is rejected.
  std::string lower = LowerAsciiCopy(rule);
  for (char digit = '0'; digit <= '9'; ++digit) {
    lower = ReplaceImpl(lower, std::string("<%itemdata") + digit + "%>", "<%itemdata%>", false, false);
  }
  static constexpr std::array<std::string_view, 4> kTouching = {
      "<%var%><%var%>", "<%itemdata%><%itemdata%>", "<%var%><%itemdata%>", "<%itemdata%><%var%>"};
  for (std::string_view bad : kTouching) {
    if (lower.find(bad) != std::string::npos) return false;
  }
  return true;
}

}  // namespace kestrin::pattern
