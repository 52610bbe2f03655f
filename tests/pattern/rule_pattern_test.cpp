// The rule pattern language. Every matching test runs twice: with the
// literal-chain matcher and with every pattern sent to PCRE2.
#include "pattern/rule_pattern.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pattern/literal_chain.h"
#include "pattern/regex.h"
#include "support/temp_dir.h"

namespace kestrin::pattern {
namespace {

using test::RealPage;

// These two strings and the other non-ASCII blanks in the whitespace table must not match "\s".
const std::string kIdeographicSpace = "\u3000";
const std::string kNoBreakSpace = "\u00A0";

// An input and expected output pair for tables of one-argument string functions.
struct StringCase {
  const char* input;
  const char* expected;
};

// Regex metacharacters get a backslash. Any run of CR, LF, FF and VT becomes one "\s+?", while a
// space before the run and a tab stay literal. Marker text such as "<%var%>" passes through
// unescaped.
TEST(EscapeLiteral, Table) {
  const StringCase cases[] = {
      {"a.b", "a\\.b"},
      {"\\d", "\\\\d"},
      {"<%var%>", "<%var%>"},
      {"x\r\ny", "x\\s+?y"},
      {"x\ty", "x\ty"},
      {"x \r\n\r\n\f\vy", "x \\s+?y"},
      {"[]()$.*?|^{}+", "\\[\\]\\(\\)\\$\\.\\*\\?\\|\\^\\{\\}\\+"},
      {"<a href=\"#\" id='x'>@-=%</a>", "<a href=\"#\" id='x'>@-=%</a>"},
      {"\\(", "\\\\\\("},
      {"中文\n", "中文\\s+?"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLiteral(c.input), c.expected) << c.input;
}

// As the rows show, a trailing lazy gap or group gains "$" so it runs to the end of the text, and
// a leading group gains "^". A leading gap gains "^" only when a trailing one is anchored too. An
// escaped ")", "?" or "$" at the end is a literal and adds nothing, and a pattern already ending
// in "$" is left as it is.
TEST(AnchorPattern, Table) {
  const StringCase cases[] = {
      {"([\\s\\S]*?)", "^([\\s\\S]*?)$"},
      {"abc([\\s\\S]*?)", "abc([\\s\\S]*?)$"},
      {"[\\s\\S]*?abc", "[\\s\\S]*?abc"},
      {"abc[\\s\\S]*?", "abc[\\s\\S]*?$"},
      {"[\\s\\S]*?abc[\\s\\S]*?", "^[\\s\\S]*?abc[\\s\\S]*?$"},
      {"<DIV id=t>([\\s\\S]*?)</DIV>", "<DIV id=t>([\\s\\S]*?)</DIV>"},
      {"abc\\)", "abc\\)"},
      {"abc\\?", "abc\\?"},
      {"(a)\\$", "^(a)\\$"},
      {"x$", "x$"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AnchorPattern(c.input), c.expected) << c.input;
}

// Markers in the list become lazy capture groups, matched in any letter case, so "<%FileId%>" is
// captured by "<%fileid%>". Markers not in the list, such as "<%var%>", become non-capturing lazy
// gaps. Listed markers missing from the rule add nothing. The literal text is escaped as
// EscapeLiteral does.
TEST(CompileRule, Table) {
  EXPECT_EQ(CompileRule("<DIV id=t><%content%></DIV>", {"<%content%>"}),
            "<DIV id=t>([\\s\\S]*?)</DIV>");
  EXPECT_EQ(AnchorPattern(CompileRule("<%content%>", {"<%content%>"})), "^([\\s\\S]*?)$");
  EXPECT_EQ(CompileRule("<a href=\"<%FileId%>\"><%var%>.<%title%></a>",
                        {"<%fileid%>", "<%title%>", "<%litpic%>"}),
            "<a href=\"([\\s\\S]*?)\">[\\s\\S]*?\\.([\\s\\S]*?)</a>");
  // Only the first occurrence: the second stays literal text.
  EXPECT_EQ(CompileRule("<%fileid%>|<%fileid%>", {"<%fileid%>"}, true),
            "([\\s\\S]*?)\\|<%fileid%>");
  // The rule tester keeps the marker's letter case.
  EXPECT_EQ(CompileRule("<%Content%><%content%>", {"<%content%>"}, false, true),
            "<%Content%>([\\s\\S]*?)");
  EXPECT_EQ(CompileRule("a\r\n<%VAR%>b", {}), "a\\s+?[\\s\\S]*?b");
}

// ---------------------------------------------------------------------------
// Matching, on every path.

// PCRE2, and the chain matcher with each of its literal searches (one the
// processor lacks falls back to the next lower one).
struct Path {
  const char* name;
  // False sends every pattern to PCRE2, and true lets patterns of the literal-chain shape take the
  // chain matcher.
  bool chain;
  // The literal search the chain matcher uses, from the list of search levels that kPaths lists.
  SearchLevel level;
};
// The Pcre2 row turns the chain off, and its level is the same one TearDown puts back.
constexpr Path kPaths[] = {{"Pcre2", false, SearchLevel::kAvx512},
                           {"ChainPortable", true, SearchLevel::kPortable},
                           {"ChainSse2", true, SearchLevel::kSse2},
                           {"ChainAvx2", true, SearchLevel::kAvx2},
                           {"ChainAvx512", true, SearchLevel::kAvx512}};

// Fixture for every parameterised suite. SetUp switches the matcher before each test. These
// switches are set through global setters and outlast the test, so TearDown restores chain on and
// the top level, which the plain TEST cases below then run with.
class EveryPath : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    SetLiteralChainEnabled(GetParam().chain);
    SetSearchLevel(GetParam().level);
  }
  void TearDown() override {
    SetLiteralChainEnabled(true);
    SetSearchLevel(SearchLevel::kAvx512);
  }
};

// Names each instantiated test after its row, for example "Paths/MatchTable.Cases/ChainAvx2".
std::string PathName(const ::testing::TestParamInfo<Path>& info) { return info.param.name; }

enum class Op { kFirst, kAll };
// One row for RegexMatchFirst or RegexMatchAll. The separator is only used by kAll rows and
// defaults to the "#-0-#" string that RemoveSeparators strips.
struct MatchCase {
  const char* name;
  Op op;
  std::string pattern;
  std::string text;
  bool anchor;
  std::string expected;
  const char* separator = "#-0-#";
};

const std::vector<MatchCase>& MatchCases() {
  // Built once on first call as a function-local static and shared by every path. Some rows say
  // more than their names: with anchor true, "a([\s\S]*?)" on "xabc" gives "bc", but unanchored
  // its lazy group stays empty. In kAll results, empty captures after a value keep their
  // separator, but empty ones before the first value are dropped. Empty matches step one whole
  // character, including a multi-byte one. "$" matches only at the very end and "^" only at the
  // very start, never next to a newline.
  static const std::vector<MatchCase> cases = {
      {"FirstOfTwoBlocksCaseIgnored", Op::kFirst, "<DIV id=t>([\\s\\S]*?)</DIV>",
       "x<div id=t>one</div><div ID=T>two</div>", true, "one"},
      {"ContentOnlyTakesWholePage", Op::kFirst, "([\\s\\S]*?)", "all\r\nof it", true,
       "all\r\nof it"},
      {"UnanchoredLazyGroupAtEndIsEmpty", Op::kFirst, "a([\\s\\S]*?)", "abc", false, ""},
      {"AnchoredGroupRunsToEnd", Op::kFirst, "a([\\s\\S]*?)", "xabc", true, "bc"},
      {"NoGroupGivesEmpty", Op::kFirst, "abc", "abc", false, ""},
      {"EmptyWholeMatchGivesEmpty", Op::kFirst, "x*?()", "abc", false, ""},
      {"NoMatch", Op::kFirst, "<b>([\\s\\S]*?)</b>", "<i>x</i>", false, ""},
      {"EmptyPattern", Op::kFirst, "", "abc", false, ""},
      {"EmptyText", Op::kFirst, "(a)", "", false, ""},
      {"RejectedPattern", Op::kFirst, "(a", "(a", false, ""},
      {"ChineseLiterals", Op::kFirst, "标题：([\\s\\S]*?)。", "正文。标题：你好。再见。", false,
       "你好"},
      {"LineBreakRunMatchesAnyWhitespaceRun", Op::kFirst, "<p>\\s+?([\\s\\S]*?)</p>",
       "<p> \t\r\n x</p>", false, "\t\r\n x"},
      {"SpaceIsExact", Op::kFirst, "a b([\\s\\S]*?)c", "a  bXc a bYc", false, "Y"},
      {"NonAsciiCaseFolding", Op::kFirst, "é([\\s\\S]*?)Ω", "xÉ1ω", false, "1"},
      {"KelvinSignFoldsToK", Op::kFirst, "<k>([\\s\\S]*?)</k>", "<\u212A>v</K>", false, "v"},
      {"LongSFoldsToS", Op::kFirst, "<s>([\\s\\S]*?)</s>", "<\u017F>v</S>", false, "v"},
      {"DollarOnlyAtVeryEnd", Op::kFirst, "a([\\s\\S]*?)$", "ab\n", false, "b\n"},
      {"CaretOnlyAtStart", Op::kFirst, "^b([\\s\\S]*?)c", "ab\nbxc", false, ""},
      {"AllJoinsWithSeparator", Op::kAll, "<i>([\\s\\S]*?)</i>", "<i>a</i><i></i><i>b</i>", false,
       "a#-0-##-0-#b"},
      {"AllSkipsLeadingEmptyGroup", Op::kAll, "<i>([\\s\\S]*?)</i>", "<i></i><i>a</i><i>b</i>",
       false, "a#-0-#b"},
      {"AllWithoutGroupsGivesEmpty", Op::kAll, "<i>", "<i><i>", false, ""},
      {"AllBlankTextGivesEmpty", Op::kAll, "( )", " \r\n ", false, ""},
      {"AllCrLfSeparator", Op::kAll, "href=\"([\\s\\S]*?)\"", "href=\"1\" HREF=\"2\"", false,
       "1\r\n2", "\r\n"},
      {"AllAnchoredWholeText", Op::kAll, "([\\s\\S]*?)", "abc", true, "abc"},
      {"AllEmptyMatchesStepOneCharacter", Op::kAll, "([\\s\\S]*?)", "中a", false, "", ""},
      {"AllThreeGaps", Op::kAll, "<li>[\\s\\S]*?<a href=([\\s\\S]*?)>([\\s\\S]*?)</a>",
       "<li>x<a href=1>t</a></li><li><a href=2>u</a></li>", false, "1,2", ","},
      {"AllMissingLastLiteral", Op::kAll, "<li>[\\s\\S]*?<a>([\\s\\S]*?)</zz>",
       "<li><a>1</a></li><li><a>2</a></li>", false, ""},
      {"EscapedPunctuation", Op::kFirst, "\\(\\$([\\s\\S]*?)\\)", "price ($12) ($3)", false, "12"},
      {"SuffixAnchorWithPrefixAnchor", Op::kFirst, "^<a>([\\s\\S]*?)</a>$", "<a>1</a><a>2</a>",
       false, "1</a><a>2"},
      {"SuffixAnchorMissing", Op::kFirst, "<a>([\\s\\S]*?)</a>$", "<a>1</a>x", false, ""},
      {"ConsecutiveGaps", Op::kFirst, "a[\\s\\S]*?([\\s\\S]*?)c", "abbc", false, "bb"},
      {"TwoCapturesBackToBack", Op::kFirst, "a([\\s\\S]*?)([\\s\\S]*?)$", "abc", false, ""},
  };
  return cases;
}

class MatchTable : public EveryPath {};

TEST_P(MatchTable, Cases) {
  for (const MatchCase& c : MatchCases()) {
    std::string got = c.op == Op::kFirst ? RegexMatchFirst(c.pattern, c.text, c.anchor)
                                         : RegexMatchAll(c.pattern, c.text, c.separator, c.anchor);
    EXPECT_EQ(got, c.expected) << c.name;
    // No row may trip the matching limits, so every expected value is a real answer and not a
    // cut-off one.
    EXPECT_FALSE(LastMatchHitLimit()) << c.name;
  }
}
INSTANTIATE_TEST_SUITE_P(Paths, MatchTable, ::testing::ValuesIn(kPaths), PathName);

class Whitespace : public EveryPath {};

// "\s" is exactly space, tab, CR, LF, FF and VT; "\v" is the vertical tab.
TEST_P(Whitespace, ClassIsTheSixAsciiCharacters) {
  // The six ASCII blanks are the only members of "\s". Each of the other rows is a non-ASCII
  // blank.
  const std::vector<std::pair<std::string, bool>> cases = {
      {" ", true},       {"\t", true},   {"\r", true},   {"\n", true},
      {"\f", true},      {"\v", true},   {kIdeographicSpace, false},
      {kNoBreakSpace, false}, {"\u0085", false}, {"\u2028", false}, {"\u2003", false},
  };
  for (const auto& [ch, is_space] : cases) {
    EXPECT_EQ(RegexTest("^a\\sb$", "a" + ch + "b"), is_space) << "\\s vs U+" << ch;
    EXPECT_EQ(RegexTest("^a\\Sb$", "a" + ch + "b"), !is_space) << "\\S vs " << ch;
    // The class with only FF, LF, CR and VT must reject space and tab.
    EXPECT_EQ(RegexTest("^a[\\f\\n\\r\\v]+b$", "a" + ch + "b"),
              ch == "\r" || ch == "\n" || ch == "\f" || ch == "\v")
        << ch;
  }
}
INSTANTIATE_TEST_SUITE_P(Paths, Whitespace, ::testing::ValuesIn(kPaths), PathName);

class Execute : public EveryPath {};

TEST_P(Execute, ListAnalysisGivesEveryGroup) {
  // Groups come out in the order their markers appear in the rule (fileid, litpic, title), not in
  // the order of the marker list.
  std::string pattern = AnchorPattern(CompileRule(
      "<li><a href=\"<%fileid%>\"><img src=\"<%litpic%>\"><%title%></a>",
      {"<%fileid%>", "<%title%>", "<%litpic%>"}));
  std::string page =
      "<ul><li><a href=\"1.htm\"><img src=\"a.jpg\">One</a></li>\r\n"
      "<LI><A HREF=\"2.htm\"><IMG SRC=\"b.jpg\">Two</A></LI></ul>";
  // The third argument asks for every match. With false, only the first comes back, as checked
  // below.
  auto matches = RegexExecute(pattern, page, true);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].groups, (std::vector<std::string>{"1.htm", "a.jpg", "One"}));
  EXPECT_EQ(matches[1].groups, (std::vector<std::string>{"2.htm", "b.jpg", "Two"}));
  // The whole match ends at the rule's last literal, "</A>", so the trailing "</LI>" is not part
  // of it.
  EXPECT_EQ(matches[1].whole, "<LI><A HREF=\"2.htm\"><IMG SRC=\"b.jpg\">Two</A>");
  EXPECT_EQ(RegexExecute(pattern, page, false).size(), 1u);
  EXPECT_TRUE(RegexExecute(pattern, " \r\n", true).empty());
  EXPECT_TRUE(RegexExecute("", page, true).empty());
}

TEST_P(Execute, UnmatchedGroupIsEmpty) {
  // A group whose alternative did not take part yields an empty string in its slot.
  auto matches = RegexExecute("(a)|(b)", "b", true);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].groups, (std::vector<std::string>{"", "b"}));
}

// The list of pieces gives what the copies give, and where each piece lies.
TEST_P(Execute, MatchListPointsIntoTheText) {
  const std::string page = "<p>一</p><P></P><p>x(a)</p>";
  const std::string pattern = CompileRule("<p><%content%></p>", {"<%content%>"});
  // The list holds byte spans into the page. span(k, 0) is the whole match, as the long-literal
  // test relies on, and span(k, 1) is the first group.
  const MatchList list = RegexFindAll(pattern, page, true);
  const auto copies = RegexExecute(pattern, page, true);
  ASSERT_EQ(list.size(), 3u);
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(list.group_count(), 1u);
  for (std::size_t k = 0; k < list.size(); ++k) {
    EXPECT_EQ(list.whole(k), copies[k].whole);
    EXPECT_EQ(list.group(k, 1), copies[k].groups[0]);
    EXPECT_EQ(page.substr(list.span(k, 1).begin, list.span(k, 1).end - list.span(k, 1).begin),
              list.group(k, 1));
  }
  // The "<P></P>" match has an empty group that still reports matched(), unlike a group that took
  // no part.
  EXPECT_TRUE(list.span(1, 1).matched());  // an empty group that took part
  EXPECT_EQ(list.group(0, 2), "");           // beyond the pattern's groups
  EXPECT_EQ(RegexFindAll(pattern, page, false).size(), 1u);

  const MatchList alternatives = RegexFindAll("(a)|(b)", "ab", true);
  ASSERT_EQ(alternatives.size(), 2u);
  EXPECT_FALSE(alternatives.span(0, 2).matched());
  EXPECT_EQ(alternatives.group(1, 2), "b");
  // A subject that is not valid UTF-8 yields no matches at all.
  EXPECT_TRUE(RegexFindAll("(a)", "\xFF" "a", true).empty());  // not UTF-8
}
// A literal longer than one vector, its rarest byte past the first 64 bytes,
// among near misses that differ only there or only in letter case.
TEST_P(Execute, LongLiteral) {
  // 81 bytes: 70 "a", then "!" at index 70, then 10 "b". The page also holds two copies with "?"
  // in place of "!", and one copy with index 75 changed to "c".
  const std::string literal = std::string(70, 'a') + "!" + std::string(10, 'b');
  const std::string miss = std::string(70, 'a') + "?" + std::string(10, 'b');
  const std::string page = miss + "<i>" + std::string(70, 'A') + "!" + std::string(10, 'B') + "</i>" + miss +
                           literal.substr(0, 75) + "c" + literal.substr(76);
  const MatchList list = RegexFindAll(EscapeLiteral(literal), page, true);
  ASSERT_EQ(list.size(), 1u);
  // The only hit is the upper-case copy just after "<i>", at 81 + 3 = 84 bytes, because matching
  // ignores letter case.
  EXPECT_EQ(list.span(0, 0).begin, miss.size() + 3);
  EXPECT_EQ(list.whole(0).size(), literal.size());
}
INSTANTIATE_TEST_SUITE_P(Paths, Execute, ::testing::ValuesIn(kPaths), PathName);

// One RegexReplace row. If global is false, only the first match is replaced.
struct ReplaceCase {
  const char* name;
  std::string text;
  std::string pattern;
  std::string replacement;
  bool global;
  std::string expected;
};

class Replace : public EveryPath {};

// In replacements, "$1" to "$9" take one digit, so "$10" is group 1 followed by "0". "$&" gives
// the whole match, "$`" the text before it, "$'" the text after it and "$$" a dollar sign. A
// reference to a group the pattern lacks stays literal, as does a lone "$". An empty pattern
// replaces nothing, while an empty-matching pattern hits every position, end included.
TEST_P(Replace, Table) {
  const ReplaceCase cases[] = {
      {"FirstOnly", "a1a2", "a", "b", false, "b1a2"},
      {"Global", "a1A2", "a", "b", true, "b1b2"},
      {"Groups", "<a href=x>T</a>", "<a href=([\\s\\S]*?)>([\\s\\S]*?)</a>", "$2($1)", true,
       "T(x)"},
      {"WholeBeforeAfterDollar", "xay", "a", "[$&|$`|$'|$$]", true, "x[a|x|y|$]y"},
      {"AbsentGroupStaysLiteral", "ab", "(a)", "$1$2$9", true, "a$2$9b"},
      {"SingleDigitGroupOnly", "ab", "(a)", "$10", true, "a0b"},
      {"LoneDollar", "ab", "a", "$", true, "$b"},
      {"EmptyMatchesEveryPosition", "ab", "x*?", "-", true, "-a-b-"},
      {"EmptyMatchesBetweenChinese", "中文", "", "-", true, "中文"},
      {"EmptyText", "", "a", "b", true, ""},
      {"RejectedPatternLeavesText", "a(b", "(", "x", true, "a(b"},
      {"NoMatchLeavesText", "abc", "z", "x", true, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegexReplace(c.text, c.pattern, c.replacement, c.global), c.expected) << c.name;
  }
}
INSTANTIATE_TEST_SUITE_P(Paths, Replace, ::testing::ValuesIn(kPaths), PathName);

class Blocks : public EveryPath {};

// GetBlock returns the text between "<@name@>" and "<@/name@>", kept verbatim, including its
// blanks and CRLF. Names match in any letter case and their regex characters count as literals. A
// missing name, or one that is only a prefix of a block name such as "k", gives "".
TEST_P(Blocks, Table) {
  const std::string column = "<@x@>1<@/x@>\r\n<@x@>2<@/x@>\r\n<@a(b@>p\r\nq<@/a(b@>\r\n"
                             "<@Empty@><@/Empty@>\r\n<@页面1@> v <@/页面1@>\r\n<@k.*@>s<@/k.*@>";
  const StringCase cases[] = {
      {"x", "1"},         {"X", "1"},   {"a(b", "p\r\nq"}, {"empty", ""},
      {"missing", ""},    {"页面1", " v "}, {"k.*", "s"},  {"k", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBlock(c.input, column), c.expected) << c.input;
  EXPECT_EQ(GetBlock("x", ""), "");
}
INSTANTIATE_TEST_SUITE_P(Paths, Blocks, ::testing::ValuesIn(kPaths), PathName);

// One ApplyReplaceRule row: the text, the old and new rule text with markers, and the expected
// result.
struct ReplaceRuleCase {
  const char* name;
  std::string text;
  std::string old_text;
  std::string new_text;
  std::string expected;
};

class ReplaceRules : public EveryPath {};

TEST_P(ReplaceRules, Table) {
  // "<%itemdataN%>" values are used by number, whatever their order in the old text. "<%var%>"
  // before a literal removes up to the last occurrence, and after a literal it removes to the end.
  // "<%blank%>" takes runs of space, tab and ideographic space but not the no-break space.
  // "<%crlf%>" takes runs of line breaks, and "<%BR%>" in the new text writes CRLF. A marker used
  // twice takes its value from the first occurrence. Regex characters in the old text are literal.
  const ReplaceRuleCase cases[] = {
      {"ItemDataOrderByPosition", "<a href=x.htm>Home</a>", "<a href=<%itemdata2%>><%itemdata1%></a>",
       "<%itemdata1%>(<%itemdata2%>)", "Home(x.htm)"},
      {"PlainItemData", "[a] [b]", "[<%itemdata%>]", "(<%itemdata%>)", "(a) (b)"},
      {"VarBeforeLiteralRemovesUpToLast", "1abc2abc3", "<%var%>abc", "", "3"},
      {"VarAfterLiteralRemovesToEnd", "1abc2abc3", "abc<%var%>", "", "1"},
      {"BlankRuns", "a \t\u3000 b\u00A0c", "<%blank%>", "", "ab\u00A0c"},
      {"CrLfRuns", "a\r\n\r\nb\nc", "<%crlf%>", "<br>", "a<br>b<br>c"},
      {"LineBreakInOldTextMatchesWhitespaceRun", "x \t y", "x\r\ny", "z", "z"},
      {"BrInNewText", "a", "a", "1<%BR%>2", "1\r\n2"},
      {"MarkerCaseIgnored", "<b>x</b>", "<B><%ItemData1%></B>", "[<%ITEMDATA1%>]", "[x]"},
      {"AbsentItemDataStaysLiteral", "<b>x</b>", "<b><%itemdata1%></b>", "<%itemdata3%>",
       "<%itemdata3%>"},
      {"MarkerTwiceCountsFirst", "<i>a</i>-<i>b</i>", "<i><%itemdata1%></i>-<i><%itemdata1%></i>",
       "<%itemdata1%>", "a"},
      {"TidyDivRemoval", "<div class=ad>buy</div>text", "<div class=ad><%var%></div>", "", "text"},
      {"TagRemoval", "<p class=x>a<br/>b</p>", "<<%var%>>", "", "ab"},
      {"RegexCharactersAreLiteral", "a.b a+b", "a+b", "X", "a.b X"},
      {"EmptyText", "", "a", "b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyReplaceRule(c.text, c.old_text, c.new_text), c.expected) << c.name;
  }
}
INSTANTIATE_TEST_SUITE_P(Paths, ReplaceRules, ::testing::ValuesIn(kPaths), PathName);

TEST(RemoveSeparators, Table) {
  // Both "#-0-#" and "#-^-#" are removed. In "#-#-0-#^-#", taking out the inner "#-0-#" leaves a
  // "#-^-#" that is removed as well. Other separator-like strings stay.
  const StringCase cases[] = {
      {"a#-0-#b#-^-#c", "abc"}, {"#-0-##-0-#", ""}, {"#-#-0-#^-#", ""}, {"a#-1-#", "a#-1-#"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveSeparators(c.input), c.expected) << c.input;
}

TEST(CheckRuleMarkers, Table) {
  struct Case {
    const char* rule;
    int mode;
    bool ok;
  };
  // In mode 0, two markers side by side with nothing between them are refused. In mode 1, adjacent
  // itemdata or var markers are refused, though var next to blank is allowed. Modes 2 and -1
  // accept the same text.
  const Case cases[] = {
      {"<%var%><%content%>", 0, false},
      {"<%var%>x<%content%>", 0, true},
      {"<%itemdata1%>x<%itemdata2%>", 1, true},
      {"<%itemdata1%><%itemdata2%>", 1, false},
      {"<%VAR%><%ItemData%>", 1, false},
      {"<%itemdata%><%var%>", 1, false},
      {"<%var%><%var%>", 1, false},
      {"<%var%><%blank%>", 1, true},
      {"<%var%><%var%>", 2, true},
      {"<%var%><%var%>", -1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckRuleMarkers(c.rule, c.mode), c.ok) << c.rule << c.mode;
}

// ---------------------------------------------------------------------------
// Bad input and runaway patterns.

class BadInput : public EveryPath {};

TEST_P(BadInput, InvalidUtf8NeverMatches) {
  // It holds both a cut-off sequence and a byte that can never appear in UTF-8.
  const std::string broken = "<b>x\xC3</b><b>\xFF</b>";
  EXPECT_EQ(RegexMatchFirst("<b>([\\s\\S]*?)</b>", broken, false), "");
  EXPECT_EQ(RegexMatchAll("<b>([\\s\\S]*?)</b>", broken, "|", false), "");
  EXPECT_TRUE(RegexExecute("<b>([\\s\\S]*?)</b>", broken, true).empty());
  // Replacement on invalid text returns the text unchanged, and so does a replace rule.
  EXPECT_EQ(RegexReplace(broken, "b", "i", true), broken);
  EXPECT_EQ(ApplyReplaceRule(broken, "<b>", ""), broken);
  EXPECT_FALSE(RegexTest("\xC3", "\xC3"));
  // A pattern holding a cut-off sequence fails even against valid text that starts with those
  // bytes.
  EXPECT_EQ(RegexMatchFirst("(\xE4\xB8)", "\xE4\xB8\xAD", false), "");
}

TEST_P(BadInput, GbkPageDoesNotMatchButDoesNotFail) {
  std::string page = RealPage("list-dfa66-announcement.gbk.html");
  ASSERT_FALSE(page.empty());
  // Raw GBK bytes are not UTF-8, so the title rule just yields "" and raises no error.
  EXPECT_EQ(RegexMatchFirst("<title>([\\s\\S]*?)</title>", page, true), "");
}

// A pattern that backtracks without end on a 5 MB page stops at the limits:
// no match, and the caller is told.
TEST_P(BadInput, RunawayPatternStopsAtLimit) {
  std::string page;
  while (page.size() < 5 * 1024 * 1024) page += "<li><a href=\"/a/1.htm\">标题 abc</a></li>\r\n";
  // The "\s+?" keeps this pattern off the literal chain, and "zzz" never appears, so the lazy gaps
  // backtrack until the limits stop them.
  EXPECT_EQ(RegexMatchAll("(<li>)[\\s\\S]*?<a\\s+?[\\s\\S]*?href[\\s\\S]*?zzz", page, "", false), "");
  EXPECT_TRUE(LastMatchHitLimit());
  // The next operation starts with a clear flag.
  EXPECT_EQ(RegexMatchFirst("(abc)", page, false), "abc");
  // The limit flag only describes the most recent call.
  EXPECT_FALSE(LastMatchHitLimit());
}

// A replacement that copies the text before every empty match would grow a
// page quadratically: it stops at a bound and leaves the text as it was.
TEST_P(BadInput, ExplodingReplacementIsRefused) {
  const std::string text(20000, 'a');
  // Each of the 20001 empty matches would insert all the text before it, about 200 million bytes
  // in all. The call refuses and returns the text as it was, with the flag set.
  EXPECT_EQ(RegexReplace(text, "x*?", "$`", true), text);
  EXPECT_TRUE(LastMatchHitLimit());
  // At positions 0, 1 and 2, "$`" inserts "", "a" and "ab", giving "" + "a" + "a" + "b" + "ab" =
  // "aabab".
  EXPECT_EQ(RegexReplace("ab", "x*?", "$`", true), "aabab");
  EXPECT_FALSE(LastMatchHitLimit());
}

// The same shape as a literal chain runs to its answer without limits.
TEST(LiteralChainPath, MissingLastLiteralIsPlainNoMatch) {
  std::string page;
  while (page.size() < 5 * 1024 * 1024) page += "<li><a href=\"/a/1.htm\">标题 abc</a></li>\r\n";
  std::string pattern = CompileRule("<li><%var%><a <%var%>href<%var%><%content%>zzz", {"<%content%>"});
  // CompileRule writes the rule's blanks and markers as literals and lazy gaps without "\s+?", so
  // this pattern takes the chain matcher.
  ASSERT_TRUE(Regex::Get(pattern)->is_literal_chain());
  EXPECT_EQ(RegexMatchAll(pattern, page, "", false), "");
  EXPECT_FALSE(LastMatchHitLimit());
  page += "zzz";
  const std::size_t from = page.find("href") + 4;
  // Once "zzz" is appended, each lazy gap takes the first "<li>", "<a " and "href", and the
  // content runs from just after that "href" to the closing "zzz", which is the only one.
  EXPECT_EQ(RegexMatchFirst(pattern, page, false), page.substr(from, page.size() - 3 - from));
  EXPECT_FALSE(LastMatchHitLimit());
}
INSTANTIATE_TEST_SUITE_P(Paths, BadInput, ::testing::ValuesIn(kPaths), PathName);

TEST(LiteralChainPath, RecognisesCompiledRules) {
  // Chains are built from literals, lazy gaps, groups and anchors, and escaped punctuation and
  // Chinese text may sit in them. A rule with a line break (compiled to "\s+?"), a literal with
  // "é", and classes, alternation and quantifiers all go to PCRE2.
  const std::pair<std::string, bool> cases[] = {
      {CompileRule("<div id=t><%content%></div>", {"<%content%>"}), true},
      {AnchorPattern(CompileRule("<%content%>", {"<%content%>"})), true},
      {AnchorPattern(CompileRule("<a href=\"<%fileid%>\"><%var%>x", {"<%fileid%>"})), true},
      {CompileRule("标题：<%content%>。(a.b)", {"<%content%>"}), true},
      {BlockPattern("a(b"), true},
      {CompileRule("<p>\r\n<%content%></p>", {"<%content%>"}), false},
      {CompileRule("<p>é<%content%></p>", {"<%content%>"}), false},
      {"<p>(\\d+)</p>", false},
      {"a|b", false},
      {"a*", false},
      {"[abc]", false},
  };
  for (const auto& [pattern, chain] : cases) {
    EXPECT_EQ(Regex::Get(pattern)->is_literal_chain(), chain) << pattern;
  }
}

// ---------------------------------------------------------------------------
// Real pages.

struct PageCase {
  const char* page;
  const char* rule;
  const char* expected_part;  // the value contains this
  std::size_t expected_size;  // 0: any size
};

class RealPages : public EveryPath {};

// Every real page is part of the repository; one that goes missing fails the
// test that reads it, naming the file, instead of matching nothing.
TEST(RealPageFixtures, MissingPageFailsNamingTheFile) {
  EXPECT_FALSE(test::RealPage("article-youth.html").empty());
  // The failure that is raised must name the file's path under "real-pages/", and it must be
  // nonfatal.
  EXPECT_NONFATAL_FAILURE(test::RealPage("no-such-page.html"), "real-pages/no-such-page.html");
}

TEST_P(RealPages, TitleAndContentRules) {
  const PageCase cases[] = {
      {"article-youth.html", "<title><%content%></title>",
       "海外留学生看两会：出国前后关注点大不同_教育频道_中国青年网", 0},
      {"article-youth.html", "<div class=\"TRS_Editor\">\r\n<%content%></div>",
       "图为马素湘在澳大利亚悉尼游玩时的近影", 0},
      {"article-gmw.html", "<TITLE><%content%></TITLE>", "宇航员在太空中喝酒会怎么样？后果很严重 _探索者 _光明网",
       0},
      {"article-qq.html", "<title><%content%></title>", "DeepMind新电脑已可利用记忆自学", 0},
      {"article-chinanews.html", "<%content%>", "坚定实施扩大内需战略", 197439},
  };
  for (const auto& c : cases) {
    std::string page = RealPage(c.page);
    ASSERT_FALSE(page.empty()) << c.page;
    // Anchoring lets a lone "<%content%>" become "^([\s\S]*?)$", so it takes the whole page.
    std::string value = RegexMatchFirst(CompileRule(c.rule, {"<%content%>"}), page, true);
    EXPECT_NE(value.find(c.expected_part), std::string::npos) << c.page << " " << c.rule;
    if (c.expected_size) {
      EXPECT_EQ(value.size(), c.expected_size) << c.page;
    }
    // Real pages must be answered in full, never cut off by the limits.
    EXPECT_FALSE(LastMatchHitLimit());
  }
}

TEST_P(RealPages, ListAnalysisRule) {
  std::string page = RealPage("list-dfa66-announcement.html");
  std::string pattern = AnchorPattern(CompileRule(
      "<a href=\"/dfaets/contents/<%fileid%>\" title=\"<%title%>\" target=\"_blank\">",
      {"<%fileid%>", "<%title%>", "<%litpic%>"}));
  auto matches = RegexExecute(pattern, page, true);
  std::size_t expected = 0;
  // Counts every start of the list's article link in the page. The rule must match once per link.
  for (std::size_t at = page.find("<a href=\"/dfaets/contents/"); at != std::string::npos;
       at = page.find("<a href=\"/dfaets/contents/", at + 1)) {
    ++expected;
  }
  ASSERT_GT(expected, 5u);
  ASSERT_EQ(matches.size(), expected);
  // Two groups, fileid and title. The listed litpic marker is not in the rule, so it adds none.
  EXPECT_EQ(matches[0].groups.size(), 2u);
  bool seen = false;
  for (const auto& m : matches) {
    if (m.groups[0] == "2020/4/14-3319672aa166452389171d8cebd0167d.html") {
      EXPECT_EQ(m.groups[1], "东方阿尔法基金管理有限公司关于公司住所变更的公告");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_P(RealPages, RepeatedDataItemSeparatesValues) {
  std::string page = RealPage("list-netease-rolling.html");
  std::string all = RegexMatchAll(CompileRule("<li<%content%></li>", {"<%content%>"}), page,
                                  kContentSeparator, true);
  std::size_t items = 0;
  // Counts the separators between the list items' values.
  for (std::size_t at = all.find(kContentSeparator); at != std::string::npos;
       at = all.find(kContentSeparator, at + 1)) {
    ++items;
  }
  EXPECT_GT(items, 10u);
}
INSTANTIATE_TEST_SUITE_P(Paths, RealPages, ::testing::ValuesIn(kPaths), PathName);

// The cache is shared: many threads compiling and running the same and
// different patterns at once.
TEST(RegexCache, ConcurrentUse) {
  std::string page = RealPage("article-youth.html");
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Seven different patterns, chosen by i % 7, so the shared cache holds several entries at
        // once.
        std::string pattern = "<title>([\\s\\S]*?)_" + std::to_string(i % 7) + "?";
        // Each thread writes only its own slot of "failures", so the counters need no lock.
        if (RegexMatchFirst("<title>([\\s\\S]*?)</title>", page, true).empty()) ++failures[t];
        RegexTest(pattern, page);
        // Clearing the cache while other threads are compiling and matching must not break their
        // results.
        if (i % 50 == 0) ClearRegexCache();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kestrin::pattern
