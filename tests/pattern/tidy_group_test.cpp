/*
 * Checks tidy groups. Each group is a named block, "<@name@>" up to "<@/name@>", and all groups
 * are stored together in one column. A group holds replace pieces written as
 * "<%~%>old<%=%>new<%~%>". ReadTidyRules parses one group, ApplyTidyGroup runs its rules in order
 * on a text, StoreTidyGroup and RemoveTidyGroup edit the column, BuildTidyRulesText and
 * CheckTidyGroupName check what the editor gives, and the preset functions supply ready-made rule
 * rows. The ApplyTidy suite runs once with the literal chain switched on and once with it off, and
 * then switches it back on because the switch is global.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pattern/literal_chain.h"
#include "pattern/rule_pattern.h"
#include "pattern/tidy.h"
#include "support/temp_dir.h"

namespace kestrin::pattern {
namespace {

// Wraps rule text in the start and end markers of the named group.
std::string Block(const std::string& name, const std::string& rules) {
  return "<@" + name + "@>" + rules + "<@/" + name + "@>";
}

TEST(ReadTidyRules, Table) {
  struct Case {
    const char* name;
    std::string column;
    std::vector<std::pair<std::string, std::string>> rules;
  };
  // Only the first <%=%> in a piece splits old from new. Pieces without it are skipped, and new
  // text may be empty. <%BR%> in new text becomes CRLF, the group name is matched ignoring case,
  // and a missing group gives no rules.
  const Case cases[] = {
      {"TwoRules", Block("g", "<%~%>a<%=%>b<%~%>b<%=%>c<%~%>"), {{"a", "b"}, {"b", "c"}}},
      {"SecondSeparatorBelongsToNew", Block("g", "<%~%>a<%=%>b<%=%>c<%~%>"), {{"a", "b<%=%>c"}}},
      {"PiecesWithoutSeparatorIgnored", Block("g", "<%~%>junk<%~%><%~%>a<%=%><%~%>"), {{"a", ""}}},
      {"LineBreaksKept", Block("g", "\r\n<%~%>x\r\ny<%=%>1<%BR%>2<%~%>\r\n"), {{"x\r\ny", "1\r\n2"}}},
      {"NameCaseIgnored", "\r\n" + Block("G", "<%~%>a<%=%>b<%~%>"), {{"a", "b"}}},
      {"MissingGroup", Block("other", "<%~%>a<%=%>b<%~%>"), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const TidyRule& rule : ReadTidyRules(c.column, "g")) got.emplace_back(rule.old_text, rule.new_text);
    EXPECT_EQ(got, c.rules) << c.name;
  }
}

class ApplyTidy : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { SetLiteralChainEnabled(GetParam()); }
  // Restores the default so that tests outside this suite do not depend on which parameter ran
  // last.
  void TearDown() override { SetLiteralChainEnabled(true); }
};

TEST_P(ApplyTidy, Table) {
  const std::string column =
      Block("chain", "<%~%>a<%=%>b<%~%>b<%=%>c<%~%>") + "\r\n" +
      Block("广告", "<%~%><div class=ad><%var%></div><%=%><%~%><script <%var%></script><%=%><%~%>") +
      "\r\n" + Block("lines", "<%~%>x\r\ny<%=%>p\r\nq<%~%>") + "\r\n" + Block("empty", " \r\n ");
  struct Case {
    const char* group;
    std::string text;
    std::string expected;
  };
  // The rules run in order, each on the result of the one before, so a becomes b and then c.
  // <%var%> spans tags and text. The CRLF in the old text of "lines" matches the blank run "x \t
  // y". An empty group, a missing group or a blank group name leaves the text alone.
  const Case cases[] = {
      {"chain", "a", "c"},
      {"广告", "<div class=ad>buy</div>text<script src=x></script>!", "text!"},
      {"lines", "x \t y", "p\r\nq"},
      {"empty", "a", "a"},
      {"missing", "a", "a"},
      {" ", "a", "a"},  // a data item without a group stores a single blank
      {"chain", " \r\n", " \r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyTidyGroup(column, c.text, c.group), c.expected) << c.group;
}

TEST_P(ApplyTidy, DefaultPresetsOnRealArticle) {
  std::string page = test::RealPage("article-youth.html");
  // The article body is cut out of the saved page by a rule whose <%content%> captures the inside
  // of the editor div.
  std::string body = RegexMatchFirst(CompileRule("<div class=\"TRS_Editor\"><%content%></div>", {"<%content%>"}),
                                     page, true);
  ASSERT_NE(body.find("<p"), std::string::npos);
  std::vector<TidyRule> rules;
  // Each preset row becomes a rule with empty new text. The rules are built, stored as the only
  // group of an empty column and then applied, so no tag may remain while the article text must
  // survive.
  for (std::string& row : PresetActionRows(2)) rules.push_back({row, ""});  // every tag
  TidyRulesText text = BuildTidyRulesText(rules);
  ASSERT_TRUE(text.ok);
  std::string column = StoreTidyGroup("", "", "clean", text.text);
  std::string clean = ApplyTidyGroup(column, body, "clean");
  EXPECT_EQ(clean.find('<'), std::string::npos);
  EXPECT_NE(clean.find("图为马素湘在澳大利亚悉尼游玩时的近影。"), std::string::npos);
}
INSTANTIATE_TEST_SUITE_P(Paths, ApplyTidy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Chain" : "Pcre2"; });

TEST(ApplyTidyGroupLimits, LimitOfAnyRuleIsReported) {
  // The first rule explodes and is refused; the second one runs normally.
  const std::string column = Block("g", "<%~%>a<%=%>$`$`<%~%>b<%=%>c<%~%>");
  const std::string text = std::string(20000, 'a') + "b";
  // The refused rule leaves the text as it was, and the next rule's b to c still applies.
  EXPECT_EQ(ApplyTidyGroup(column, text, "g"), std::string(20000, 'a') + "c");
  EXPECT_TRUE(LastMatchHitLimit());
  EXPECT_EQ(ApplyTidyGroup(column, "b", "g"), "c");
  // The limit flag describes only the latest call: it is set after the call that hit the limit and
  // cleared by the next call that did not.
  EXPECT_FALSE(LastMatchHitLimit());
}

TEST(PresetRules, Table) {
  // PresetRules has rows for 0 through 14 and is empty outside that range. PresetActionRows counts
  // from 1, and 17 is already out of range for the 16 actions.
  EXPECT_EQ(PresetRules(0), std::vector<std::string>{"<<%var%>>"});
  EXPECT_EQ(PresetRules(8), (std::vector<std::string>{"<t<%var%>>", "</t<%var%>>"}));
  EXPECT_EQ(PresetRules(12), std::vector<std::string>{" on<%var%>=\"<%var%>\""});
  EXPECT_EQ(PresetRules(14), std::vector<std::string>{"<div<%var%></div>"});
  EXPECT_TRUE(PresetRules(15).empty());
  EXPECT_TRUE(PresetRules(-1).empty());
  ASSERT_EQ(TidyPresetActions().size(), 16u);
  EXPECT_EQ(PresetActionRows(1).size(), 17u);
  EXPECT_EQ(PresetActionRows(1).front(), "<iframe<%var%></iframe>");
  EXPECT_EQ(PresetActionRows(1).back(), " on<%var%>=\"<%var%>\"");
  EXPECT_EQ(PresetActionRows(3), (std::vector<std::string>{"<a <%var%>>", "<a>", "</a>"}));
  EXPECT_TRUE(PresetActionRows(17).empty());
}

TEST(PresetRules, BehaveAsDescribed) {
  struct Case {
    int preset;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {8, "<table><tr><td>a</td><TD>b</td></tr></table>", "ab"},
      {10, "<a href=x>link</a> <A HREF=y>two</A>", "link two"},
      {12, "<img src=x onload=\"go()\" onclick=\"f()\">", "<img src=x>"},
      {14, "<div class=x>in</div>out</div>", "out</div>"},
      {2, "a<script type=x>var s='</p>';</script>b", "ab"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // Each row is applied in turn with an empty replacement. The cases show that tag names match
    // ignoring case, that preset 14 stops at the first </div>, and that preset 2 removes a script
    // whole even when it holds "</p>".
    for (const std::string& row : PresetRules(c.preset)) text = ApplyReplaceRule(text, row, "");
    EXPECT_EQ(text, c.expected) << c.preset;
  }
}

// Every preset menu entry against its element written bare and with
// attributes, and against neighbours that must stay.
TEST(PresetRules, EveryEntryTakesItsElementWithAndWithoutAttributes) {
  struct Case {
    int action;  // zl_<action>
    std::string text;
    std::string expected;
  };
  // A result of "xty" means only the tags go and the content stays, while "xy" means the element
  // goes with its content. Neighbours such as abbr, area and noscript must stay because the rows
  // need the exact tag name.
  const Case cases[] = {
      {1, "x<script>var ad=1;</script><iframe src=y></iframe>y", "xy"},
      {1, "x<script type=\"text/javascript\">var ad=1;</script><iframe></iframe>y", "xy"},
      {2, "x<b>t</b>y", "xty"},
      {2, "x<b class=k>t</b>y", "xty"},
      {3, "x<a>t</a>y", "xty"},
      {3, "x<a href=\"/1.htm\">t</a>y", "xty"},
      {3, "x<abbr>t</abbr><area shape=r>y", "x<abbr>t</abbr><area shape=r>y"},
      {4, "x<table><tr><td>t</td></tr></table>y", "xty"},
      {4, "x<table border=1><tr class=r><td width=2>t</td></tr></table>y", "xty"},
      {5, "x<table><tr><td>t</td></tr></table>y", "xy"},
      {5, "x<table border=1><tr><td>t</td></tr></table>y", "xy"},
      {6, "x<div>t</div>y", "xty"},
      {6, "x<div class=k>t</div>y", "xty"},
      {7, "x<div>t</div>y", "xy"},
      {7, "x<div class=k>t</div>y", "xy"},
      {8, "x<script>var ad=1;</script>y", "xy"},
      {8, "x<SCRIPT>var ad=1;</SCRIPT>y", "xy"},
      {8, "x<script src=\"ad.js\"></script>y", "xy"},
      {8, "x<noscript>t</noscript>y", "x<noscript>t</noscript>y"},
      {9, "x<img src=p onclick=\"f()\">y", "x<img src=p>y"},
      {9, "x<img src=p>y", "x<img src=p>y"},
      {10, "x<select><option>1</option></select>y", "xy"},
      {10, "x<select name=s><option>1</option></select>y", "xy"},
      {11, "x<form><input></form>y", "xy"},
      {11, "x<form action=\"/go\"><input name=q></form>y", "xy"},
      {12, "x<input>y", "xy"},
      {12, "x<input type=text name=q>y", "xy"},
      {13, "x<textarea>t</textarea>y", "xy"},
      {13, "x<textarea rows=3>t</textarea>y", "xy"},
      {14, "x<iframe></iframe>y", "xy"},
      {14, "x<iframe src=\"/ad.htm\">t</iframe>y", "xy"},
      {15, "x<object>t</object>y", "xy"},
      {15, "x<object data=m.swf>t</object>y", "xy"},
      {16, "x<font>t</font>y", "xty"},
      {16, "x<font color=red>t</font>y", "xty"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    for (const std::string& row : PresetActionRows(c.action)) text = ApplyReplaceRule(text, row, "");
    EXPECT_EQ(text, c.expected) << "zl_" << c.action << ": " << c.text;
  }
}

TEST(BuildTidyRulesText, DropsDuplicatesAndRefusesEmptyOldText) {
  TidyRulesText text = BuildTidyRulesText({{"a", "b"}, {"A", "b"}, {"a", "B"}, {"c", ""}});
  ASSERT_TRUE(text.ok);
  // Rows that repeat an earlier row apart from letter case are dropped, and the first one is kept.
  EXPECT_EQ(text.text, "<%~%>a<%=%>b<%~%>c<%=%><%~%>");

  TidyRulesText refused = BuildTidyRulesText({{"a", "b"}, {"", "x"}});
  EXPECT_FALSE(refused.ok);
  // bad_row counts from 1, and the message names the same row.
  EXPECT_EQ(refused.bad_row, 2);
  EXPECT_EQ(refused.message, "原文代码不能为空，请修改第2条替换规则");

  TidyRulesText none = BuildTidyRulesText({});
  EXPECT_TRUE(none.ok);
  // With no rules, the text is still a single separator.
  EXPECT_EQ(none.text, "<%~%>");
}

TEST(CheckTidyGroupName, Table) {
  const std::vector<std::string> names = {"广告", "Links"};
  EXPECT_EQ(CheckTidyGroupName("  ", names, -1), "整理组名称不能为空");
  EXPECT_EQ(CheckTidyGroupName("广告", names, -1), "整理组名称重复，请修改");
  // Names are compared ignoring case and surrounding blanks. The third argument is the index of
  // the group being edited, which is left out of the duplicate check, and -1 is used for a new
  // group. An empty string means the name is accepted.
  EXPECT_EQ(CheckTidyGroupName(" links ", names, 0), "整理组名称重复，请修改");
  EXPECT_EQ(CheckTidyGroupName("广告", names, 0), "");
  EXPECT_EQ(CheckTidyGroupName("新整理组1", names, -1), "");
}

TEST(StoreTidyGroup, ReplacesOldAndNewBlocks) {
  std::string column = Block("a", "<%~%>1<%=%>2<%~%>") + "\r\n" + Block("b", "<%~%>x<%=%>y<%~%>") + "\r\n";
  // Renaming a to c: a's block goes, b stays, c is appended.
  std::string renamed = StoreTidyGroup(column, "a", "c", "<%~%>3<%=%>4<%~%>");
  // The blocks of both the old and the new name are removed, and the new block is appended after a
  // CRLF.
  EXPECT_EQ(renamed, Block("b", "<%~%>x<%=%>y<%~%>") + "\r\n" + Block("c", "<%~%>3<%=%>4<%~%>"));
  // Saving b again keeps one block of b.
  std::string again = StoreTidyGroup(renamed, "b", "b", "<%~%>z<%=%><%~%>");
  EXPECT_EQ(again, Block("c", "<%~%>3<%=%>4<%~%>") + "\r\n" + Block("b", "<%~%>z<%=%><%~%>"));
  EXPECT_EQ(ReadTidyRules(again, "b").size(), 1u);
  // Group names are matched ignoring case, and the CRLF that came before b's block is left behind.
  EXPECT_EQ(RemoveTidyGroup(again, "C"), "\r\n" + Block("b", "<%~%>z<%=%><%~%>"));
  // A name with pattern characters is taken literally.
  std::string odd = StoreTidyGroup("", "", "a.(b", "<%~%>q<%=%>r<%~%>");
  EXPECT_EQ(ApplyTidyGroup(odd, "q", "a.(b"), "r");
  // The name is taken literally, so "." does not match X.
  EXPECT_EQ(ApplyTidyGroup(odd, "q", "aX(b"), "q");
}

}  // namespace
}  // namespace kestrin::pattern
