// The collection rule's step tests: the offline tests over pasted input, the
// online list tests over a loopback site and a real KS.db.
#include "collect/step_tests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "collect/article_pages.h"
#include "collect/list_collect.h"
#include "list_fixture.h"
#include "net/http_client.h"
#include "pattern/text_codec.h"
#include "run/run_state.h"
#include "support/process.h"

namespace kestrin::collect {

// gtest finds these overloads by argument-dependent lookup and uses them to print StepLine and
// StepEnd values in failure messages.
void PrintTo(const StepLine& line, std::ostream* os) {
  *os << "{\"" << line.text << "\", " << static_cast<int>(line.colour) << "}";
}
void PrintTo(StepEnd end, std::ostream* os) { *os << "StepEnd " << static_cast<int>(end); }

namespace {

using C = StepColour;
using Lines = std::vector<StepLine>;

// kSep ends with CRLF and closes each result; kDash has no line end and separates entries inside a
// result.
const std::string kSep = std::string(88, '=') + "\r\n";
const std::string kDash = std::string(88, '-');

// A front that keeps what the test wrote and answers its one question.
struct Front {
  run::RunState state;
  Lines lines;
  std::vector<std::string> messages, asked, info;
  std::optional<std::string> answer;  // nullopt: 取消
  StepTestIo io;

  // The callbacks capture this, so a Front must stay where it was built: a copy would keep writing
  // into the original.
  Front() {
    io.state = &state;
    io.line = [this](const StepLine& l) { lines.push_back(l); };
    io.message = [this](const std::string& m) { messages.push_back(m); };
    // Each question's caption is recorded, and the preset answer is returned; nullopt stands for
    // 取消.
    io.ask = [this](const std::string& caption) {
      asked.push_back(caption);
      return answer;
    };
    io.info_log = [this](const std::string& l) { info.push_back(l); };
  }
  // Texts drops the colours so failure output shows only the line text.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
  }
};

// The lines of a result: heading, value, separator.
Lines ResultLines(const std::string& heading, const std::string& value) {
  // Every shown result is three lines: a blue heading, the black value and the green separator.
  return {{heading, C::kBlue}, {value, C::kBlack}, {kSep, C::kGreen}};
}
// Concatenation lets an expectation chain results in the order the test writes them.
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct OfflineCase {
  const char* name;
  StepTestInput input;
  std::optional<std::string> answer;  // the pasted input; nullopt: 取消
  std::vector<std::string> asked;     // captions the test showed
  std::vector<std::string> messages;
  Lines lines;
  StepEnd end;
  // Only the tidy group's empty-text case names a row; every other case expects 0.
  int bad_row = 0;
};

StepTestInput Item(std::string name, std::string pattern, bool multiple = false) {
  StepTestInput in;
  in.stage = StepStage::kDataItem;
  in.item_name = std::move(name);
  in.item_pattern = std::move(pattern);
  in.item_multiple = multiple;
  return in;
}
// Sub-page stages share a page name, its address rule and an optional compose rule.
StepTestInput SubPage(StepStage stage, std::string page, std::string rule, std::string compose = {}) {
  StepTestInput in;
  in.stage = stage;
  in.page_name = std::move(page);
  in.page_rule = std::move(rule);
  in.page_compose = std::move(compose);
  return in;
}
StepTestInput Pages(StepStage stage, std::string area, std::string links = {}, std::string compose = {}) {
  StepTestInput in;
  in.stage = stage;
  in.RLpage = std::move(area);
  in.RLpageurl = std::move(links);
  in.URLpage = std::move(compose);
  return in;
}
StepTestInput Logical(std::string start, std::string end, std::string step,
                      std::string compose = "http://h/<%fileid%>_<%step%>.htm",
                      std::string decompose = "http://h/<%fileid%>.htm") {
  StepTestInput in;
  in.stage = StepStage::kLogicalCompose;
  in.subpageRL2 = std::move(decompose);
  in.subpageurl2 = std::move(compose);
  in.subpagestart = std::move(start);
  in.subpageend = std::move(end);
  in.subpagestep = std::move(step);
  return in;
}
// The same input for a rule whose 正文 keeps only its first match while
// pagination is set.
StepTestInput KeepsFirst(StepTestInput in) {
  // Only the 正文 setting changes; the stage and rules stay as given.
  in.content_keeps_first = true;
  return in;
}
StepTestInput Tidy(std::string name, std::vector<std::pair<std::string, std::string>> rows) {
  StepTestInput in;
  in.stage = StepStage::kTidyGroup;
  in.group_name = std::move(name);
  in.group_rows = std::move(rows);
  return in;
}

// The captions differ by stage: an item test names its item, while page stages name 正文 without
// quotes.
const std::string kAskItem = "请在下栏粘贴“正文”数据项所在网页的源文件";
const std::string kAskPage = "请在下栏粘贴“内容页”的网页源文件";
const std::string kAskContent = "请在下栏粘贴正文数据项所在网页的源文件";
const std::string kAskUrl = "请在下栏粘贴正文数据项所在网页的网址";
const std::string kAskTidy = "请在下栏粘贴需要进行整理的测试数据";
const std::string kPagesSource =
    "<p>正文</p><div class=pages><a href=2.htm>2</a> <a href=3.htm>3</a></div><a href=9.htm>9</a>";
const std::string kLogicalHeading = ">>网址分解分页地址（<%fileid%>）：";

Lines Decomposed(const std::string& address) { return ResultLines(kLogicalHeading, address); }
std::string Joined(const std::vector<std::string>& parts) { return JoinLines(parts); }

const std::vector<OfflineCase>& OfflineCases() {
  // A case holds its name, input, pasted answer, the captions shown, the messages, the lines, the
  // end and the bad row. Cases whose rule fails before input is needed expect no captions, because
  // validation comes before the question.
  static const std::vector<OfflineCase> cases = {
      // ---- data item
      {"ItemWithoutName", Item(" ", "<%content%>"), "x", {}, {"请选择需要测试的数据项"}, {}, StepEnd::kError},
      {"ItemWithoutPattern", Item("正文", "  "), "x", {}, {"“正文”数据项无采集规则，不采集本数据项"}, {}, StepEnd::kError},
      {"ItemFixedValueWarnsAndAsksNothing",
       Item("正文", "固定值"),
       "x",
       {},
       {},
       {{">>警告：“正文”数据项的采集规则无项目内容标记，规则内容作为数据项固定值", C::kPurple}},
       StepEnd::kResult},
      {"ItemEmptyInput", Item("正文", "<%content%>"), " \r\n ", {kAskItem}, {"没有输入用于测试的网页源文件"}, {},
       StepEnd::kError},
      {"ItemCancelled", Item("正文", "<%content%>"), std::nullopt, {kAskItem}, {}, {}, StepEnd::kCancelled},
      {"ItemFirstMatchIgnoringCase",
       Item("正文", "<div id=t><%content%></div>"),
       "<DIV id=t>一</DIV><div id=t>二</div>",
       {kAskItem},
       {},
       ResultLines(">>“正文”数据项：", "一"),
       StepEnd::kResult},
      {"ItemEveryMatch",
       Item("正文", "<div id=t><%content%></div>", true),
       "<DIV id=t>一</DIV><div id=t>二</div>",
       {kAskItem},
       {},
       ResultLines(">>“正文”数据项：", "一\r\n#-0-#\r\n二"),
       StepEnd::kResult},
      {"ItemNoMatch",
       Item("正文", "<b><%content%></b>"),
       "<i>x</i>",
       {kAskItem},
       {},
       ResultLines(">>“正文”数据项：", "无数据"),
       StepEnd::kEmpty},
      // ---- sub-page address and composition
      {"SubPageWithoutName", SubPage(StepStage::kSubPageAddress, "", "<%fileid%>"), "x", {}, {"请选择需要测试的页面"},
       {}, StepEnd::kError},
      {"SubPageWithoutRule", SubPage(StepStage::kSubPageAddress, "内容页", ""), "x", {}, {"“内容页”无下级页面网址规则"},
       {}, StepEnd::kError},
      {"SubPageRuleWithoutMarker",
       SubPage(StepStage::kSubPageAddress, "内容页", "<a href=x>"),
       "x",
       {},
       {},
       {{">>错误：“内容页”的下级页面网址规则无页面地址标记，规则无效", C::kRed}},
       StepEnd::kError},
      {"SubPageAddress",
       SubPage(StepStage::kSubPageAddress, "内容页", "<a class=more href=\"<%fileid%>\">"),
       "<a href=\"1.htm\"><a class=more href=\"show/2.htm\">",
       {kAskPage},
       {},
       ResultLines(">>“内容页”的下级页面网址页面地址（<%fileid%>）：", "show/2.htm"),
       StepEnd::kResult},
      {"SubPageComposeStopsWithoutAddress",
       SubPage(StepStage::kSubPageCompose, "内容页", "<a class=more href=\"<%fileid%>\">", ""),
       "<a href=\"1.htm\">",
       {kAskPage},
       {},
       ResultLines(">>“内容页”的下级页面网址页面地址（<%fileid%>）：", "无数据"),
       StepEnd::kEmpty},
      {"SubPageComposeWithoutRule",
       SubPage(StepStage::kSubPageCompose, "内容页", "href=\"<%fileid%>\"", " "),
       "href=\"a.htm\"",
       {kAskPage},
       {"“内容页”无下级页面网址合成规则"},
       ResultLines(">>“内容页”的下级页面网址页面地址（<%fileid%>）：", "a.htm"),
       StepEnd::kError},
      {"SubPageComposeWithoutMarker",
       SubPage(StepStage::kSubPageCompose, "内容页", "href=\"<%fileid%>\"", "http://h/"),
       "href=\"a.htm\"",
       {kAskPage},
       {},
       ResultLines(">>“内容页”的下级页面网址页面地址（<%fileid%>）：", "a.htm") +
           Lines{{">>错误：“内容页”的下级页面网址合成规则无页面地址标记，规则无效", C::kRed}},
       StepEnd::kError},
      {"SubPageCompose",
       SubPage(StepStage::kSubPageCompose, "内容页", "href=\"<%fileid%>\"", "http://h/<%FileID%>?p=<%fileid%>"),
       "href=\"a.htm\"",
       {kAskPage},
       {},
       ResultLines(">>“内容页”的下级页面网址页面地址（<%fileid%>）：", "a.htm") +
           ResultLines(">>“内容页”的下级页面网址合成结果：", "http://h/a.htm?p=a.htm"),
       StepEnd::kResult},
      // ---- content pages
      {"PageAreaWithoutRule", Pages(StepStage::kPageArea, ""), "x", {}, {"未填写分页区域规则"}, {}, StepEnd::kError},
      {"PageAreaWithoutMarker",
       Pages(StepStage::kPageArea, "<div class=pages>"),
       "x",
       {},
       {},
       {{">>错误：分页区域规则无区域标记，规则无效", C::kRed}},
       StepEnd::kError},
      {"PageLinksStopWhenTheAreaIsEmpty",
       Pages(StepStage::kPageLinks, "<div class=nav><%content%></div>", "<a href=<%fileid%>>"),
       kPagesSource,
       {kAskContent},
       {},
       ResultLines(">>分页区域（<%content%>）：", "无数据"),
       StepEnd::kEmpty},
      {"PageLinksWithoutRule",
       Pages(StepStage::kPageLinks, "<div class=pages><%content%></div>", ""),
       kPagesSource,
       {kAskContent},
       {"未填写分页链接规则"},
       ResultLines(">>分页区域（<%content%>）：", "<a href=2.htm>2</a> <a href=3.htm>3</a>"),
       StepEnd::kError},
      {"PageLinksOnlyInsideTheArea",
       Pages(StepStage::kPageLinks, "<div class=pages><%content%></div>", "<a href=<%fileid%>>"),
       kPagesSource,
       {kAskContent},
       {},
       ResultLines(">>分页区域（<%content%>）：", "<a href=2.htm>2</a> <a href=3.htm>3</a>") +
           ResultLines(">>分页地址（<%fileid%>）：", "2.htm\r\n3.htm"),
       StepEnd::kResult},
      {"PageComposeWithoutRuleSaysLinksAreCompletedAnyway",
       Pages(StepStage::kPageCompose, "<div class=pages><%content%></div>", "<a href=<%fileid%>>", " "),
       kPagesSource,
       {kAskContent},
       {"未填写分页网址合成规则。不填也可以：运行时相对的分页地址会按文章网址自动补全为完整网址"},
       ResultLines(">>分页区域（<%content%>）：", "<a href=2.htm>2</a> <a href=3.htm>3</a>") +
           ResultLines(">>分页地址（<%fileid%>）：", "2.htm\r\n3.htm"),
       StepEnd::kError},
      {"PageComposeWithoutMarker",
       Pages(StepStage::kPageCompose, "<div class=pages><%content%></div>", "<a href=<%fileid%>>", "http://h/"),
       kPagesSource,
       {kAskContent},
       {},
       ResultLines(">>分页区域（<%content%>）：", "<a href=2.htm>2</a> <a href=3.htm>3</a>") +
           ResultLines(">>分页地址（<%fileid%>）：", "2.htm\r\n3.htm") +
           Lines{{">>错误：分页网址合成规则无分页地址标记，规则无效", C::kRed}},
       StepEnd::kError},
      {"PageCompose",
       Pages(StepStage::kPageCompose, "<div class=pages><%content%></div>", "<a href=<%fileid%>>",
             "http://h/n/<%FILEID%>"),
       kPagesSource,
       {kAskContent},
       {},
       ResultLines(">>分页区域（<%content%>）：", "<a href=2.htm>2</a> <a href=3.htm>3</a>") +
           ResultLines(">>分页地址（<%fileid%>）：", "2.htm\r\n3.htm") +
           ResultLines(">>分页网址合成结果：", "http://h/n/2.htm\r\nhttp://h/n/3.htm"),
       StepEnd::kResult},
      // ---- the pages found would reach a 正文 that keeps one match: said
      // under a result, not after an empty one or another stage's
      {"PageLinksWarnWhenTheBodyKeepsOneMatch",
       KeepsFirst(Pages(StepStage::kPageLinks, "<div class=pages><%content%></div>", "<a href=<%fileid%>>")),
       kPagesSource,
       {kAskContent},
       {},
       ResultLines(">>分页区域（<%content%>）：", "<a href=2.htm>2</a> <a href=3.htm>3</a>") +
           ResultLines(">>分页地址（<%fileid%>）：", "2.htm\r\n3.htm") +
           Lines{{std::string(">>") + kContentPagesKeepFirstOnly, C::kPurple}},
       StepEnd::kResult},
      {"LogicalComposeWarnsWhenTheBodyKeepsOneMatch",
       KeepsFirst(Logical("7", "7", "1", "<%fileid%><%step%>")),
       "http://h/a.htm",
       {kAskUrl},
       {},
       Decomposed("a") + ResultLines(">>分页网址合成结果：", "a7") +
           Lines{{std::string(">>") + kContentPagesKeepFirstOnly, C::kPurple}},
       StepEnd::kResult},
      {"NoWarningAfterAnEmptyPageArea",
       KeepsFirst(Pages(StepStage::kPageLinks, "<div class=nav><%content%></div>", "<a href=<%fileid%>>")),
       kPagesSource,
       {kAskContent},
       {},
       ResultLines(">>分页区域（<%content%>）：", "无数据"),
       StepEnd::kEmpty},
      {"NoWarningOnADataItemTest",
       KeepsFirst(Item("正文", "<div id=t><%content%></div>")),
       "<div id=t>一</div>",
       {kAskItem},
       {},
       ResultLines(">>“正文”数据项：", "一"),
       StepEnd::kResult},
      // ---- address decomposition and logical composition
      {"DecomposeEmptyInput", Logical("1", "2", "1"), "  ", {kAskUrl}, {"没有输入用于测试的网址"}, {}, StepEnd::kError},
      {"DecomposeWithoutMarker",
       Logical("1", "2", "1", "x", "http://h/"),
       "http://h/a.htm",
       {},
       {},
       {{">>错误：网址分解规则无分页地址标记，规则无效", C::kRed}},
       StepEnd::kError},
      {"LogicalStopsWithoutAddress", Logical("1", "2", "1"), "ftp://other/a.htm", {kAskUrl}, {}, Decomposed("无数据"),
       StepEnd::kEmpty},
      {"LogicalZeroPaddedUpwards",
       Logical("01", "10", "1"),
       "http://h/n/5.htm",
       {kAskUrl},
       {},
       Decomposed("n/5") + ResultLines(">>分页网址合成结果：",
                                       Joined({"http://h/n/5_01.htm", "http://h/n/5_02.htm", "http://h/n/5_03.htm",
                                               "http://h/n/5_04.htm", "http://h/n/5_05.htm", "http://h/n/5_06.htm",
                                               "http://h/n/5_07.htm", "http://h/n/5_08.htm", "http://h/n/5_09.htm",
                                               "http://h/n/5_10.htm"})),
       StepEnd::kResult},
      {"LogicalStepTwoStopsBeforePassingTheEnd",
       Logical("1", "10", "2"),
       "http://h/a.htm",
       {kAskUrl},
       {},
       Decomposed("a") + ResultLines(">>分页网址合成结果：",
                                     Joined({"http://h/a_1.htm", "http://h/a_3.htm", "http://h/a_5.htm",
                                             "http://h/a_7.htm", "http://h/a_9.htm"})),
       StepEnd::kResult},
      {"LogicalDownwardsPaddedToTheEnd",
       Logical("10", "01", "3", "<%FileId%>-<%STEP%>"),
       "http://h/a.htm",
       {kAskUrl},
       {},
       Decomposed("a") + ResultLines(">>分页网址合成结果：", Joined({"a-10", "a-07", "a-04", "a-01"})),
       StepEnd::kResult},
      {"LogicalOneNumber", Logical("7", "7", "1", "<%fileid%><%step%>"), "http://h/a.htm", {kAskUrl}, {},
       Decomposed("a") + ResultLines(">>分页网址合成结果：", "a7"), StepEnd::kResult},
      {"LogicalStartMissing", Logical(" ", "10", "1"), "http://h/a.htm", {kAskUrl}, {"未填写分页增量起始编号"},
       Decomposed("a"), StepEnd::kError},
      {"LogicalStartNotANumber", Logical("a1", "10", "1"), "http://h/a.htm", {kAskUrl}, {"分页增量起始编号必须为数字"},
       Decomposed("a"), StepEnd::kError},
      {"LogicalEndMissing", Logical("1", "", "1"), "http://h/a.htm", {kAskUrl}, {"未填写分页增量结束编号"},
       Decomposed("a"), StepEnd::kError},
      {"LogicalEndNotANumber", Logical("1", "1.5", "1"), "http://h/a.htm", {kAskUrl}, {"分页增量结束编号必须为数字"},
       Decomposed("a"), StepEnd::kError},
      {"LogicalStepMissing", Logical("1", "5", ""), "http://h/a.htm", {kAskUrl}, {"未填写分页增量步长"},
       Decomposed("a"), StepEnd::kError},
      {"LogicalComposeMissing", Logical("1", "5", "1", ""), "http://h/a.htm", {kAskUrl}, {"未填写分页网址合成规则"},
       Decomposed("a"), StepEnd::kError},
      {"LogicalComposeWithoutMarker",
       Logical("1", "5", "1", "http://h/<%step%>"),
       "http://h/a.htm",
       {kAskUrl},
       {},
       Decomposed("a") + Lines{{">>错误：分页网址合成规则无分页地址标记，规则无效", C::kRed}},
       StepEnd::kError},
      // ---- tidy group
      {"TidyWithoutGroup", Tidy("", {{"a", "b"}}), "x", {}, {"请选择整理组"}, {}, StepEnd::kError},
      {"TidyEmptyOldTextNamesItsRow",
       Tidy("去空白", {{"a", "b"}, {"", "c"}}),
       "x",
       {},
       {"原文代码不能为空，请修改第2条替换规则"},
       {},
       StepEnd::kError,
       2},
      {"TidyEmptyInput", Tidy("去空白", {{"a", "b"}}), "", {kAskTidy}, {"没有输入用于测试的数据"}, {}, StepEnd::kError},
      {"TidyRowsApplyInOrder",
       Tidy("去空白", {{"<a href=<%itemdata%>><%itemdata2%></a>", "<%itemdata2%>(<%itemdata1%>)"},
                     {"<%blank%>", ""},
                     {"(x.htm)", "<%br%>!"}}),
       "<a href=x.htm>Home</a> \t　tail",
       {kAskTidy},
       {},
       ResultLines(">>“去空白”整理结果：", "Home\r\n!tail"),
       StepEnd::kResult},
      {"TidyEachRowWorksOnTheOneBefore",
       Tidy("链", {{"x", "y"}, {"y", "z"}}),
       "x",
       {kAskTidy},
       {},
       ResultLines(">>“链”整理结果：", "z"),
       StepEnd::kResult},
  };
  // Built once and reused by ValuesIn; the static lives for the whole test run.
  return cases;
}

class OfflineStepTest : public ::testing::TestWithParam<OfflineCase> {};

// Each case runs with a fresh Front holding the case's answer, then compares the captions,
// messages, lines and end.
TEST_P(OfflineStepTest, WritesTheLinesAndMessagesOfItsStage) {
  const OfflineCase& c = GetParam();
  Front front;
  front.answer = c.answer;
  StepOutcome outcome = RunStepTest(c.input, front.io);
  EXPECT_EQ(front.asked, c.asked);
  EXPECT_EQ(front.messages, c.messages);
  // The size is compared first so a count mismatch is reported on its own before the full line
  // comparison.
  EXPECT_EQ(front.Texts().size(), c.lines.size());
  EXPECT_EQ(front.lines, c.lines) << ::testing::PrintToString(front.Texts());
  EXPECT_EQ(outcome.end, c.end);
  EXPECT_EQ(outcome.bad_row, c.bad_row);
  // The busy flag brackets the test; it is down (and the stop up) after it.
  EXPECT_FALSE(front.state.Busy());
}

// Test names come straight from the case names, which must therefore be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, OfflineStepTest, ::testing::ValuesIn(OfflineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StepTests, NothingIsWrittenOnceTheBusyFlagIsDown) {
  // Closing the information window clears the busy flag: the test may run on
  // (here: its result), but it writes no more lines.
  Front front;
  // The question ends the work before it returns the pasted source; the test still reaches its
  // result but writes nothing after that.
  front.io.ask = [&](const std::string&) -> std::optional<std::string> {
    front.state.EndWork();
    return std::string("<b>x</b>");
  };
  StepOutcome outcome = RunStepTest(Item("正文", "<b><%content%></b>"), front.io);
  EXPECT_TRUE(front.lines.empty());
  EXPECT_EQ(outcome.end, StepEnd::kStopped);
}

// Arguments are the template, a second text, start text and value, end text and value, step, cap
// and a capped flag. From 1 to 1000000000 with a cap of 5, only 1..5 are made and capped is set.
TEST(StepTests, LogicalCompositionIsCappedAndUsesEveryNumberOnce) {
  bool capped = false;
  auto pages = ComposeLogicalPages("<%step%>", "", "1", 1, "1000000000", 1000000000, 1, 5, &capped);
  EXPECT_EQ(pages, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_TRUE(capped);
  // A negative step counts as its size; the direction comes from the numbers.
  pages = ComposeLogicalPages("<%step%>", "", "9", 9, "1", 1, -4, 100, &capped);
  // From 9 down to 1 with step -4: 9, 5, 1; the size of the step is used, the direction comes from
  // start and end.
  EXPECT_EQ(pages, (std::vector<std::string>{"9", "5", "1"}));
  EXPECT_FALSE(capped);
  // Numbers at the ends of the integer range do not wrap around.
  pages = ComposeLogicalPages("<%step%>", "", "9223372036854775806", 9223372036854775806LL, "9223372036854775807",
                              9223372036854775807LL, 5, 100, &capped);
  // Start just below the 64-bit maximum with step 5: the next number would overflow, so only the
  // start is composed.
  EXPECT_EQ(pages, (std::vector<std::string>{"9223372036854775806"}));
}

TEST(StepTests, StageWordsRoundTrip) {
  // Every stage up to kTidyGroup must convert to its word and back unchanged.
  for (int i = 0; i <= static_cast<int>(StepStage::kTidyGroup); ++i) {
    auto stage = static_cast<StepStage>(i);
    EXPECT_EQ(StepStageFromWord(StepStageWord(stage)), stage) << i;
  }
  // "list" is not a stage word, so the lookup gives no stage.
  EXPECT_FALSE(StepStageFromWord("list"));
  EXPECT_TRUE(IsOnlineStage(StepStage::kListCompose));
  EXPECT_FALSE(IsOnlineStage(StepStage::kDataItem));
}

// ---------------------------------------------------------------- online

class OnlineStepTest : public testing::CollectTest {
 protected:
  OnlineStepTest() {
    // The client shares the Front's run state so that ending the work can interrupt a fetch;
    // cookies go to a file in the test directory.
    http = std::make_unique<net::HttpClient>(settings, front.state, http_log, dir.File("step-cookies.txt"));
  }
  StepOutcome Run(StepStage stage, int rule) {
    StepTestInput in;
    in.stage = stage;
    in.rule_id = rule;
    front.lines.clear();
    // Lines are cleared before each run, so Find and After see only the latest run.
    return RunStepTest(in, front.io, StepOnline{&db, http.get()});
  }
  // The index of the first line with this text, or -1.
  int Find(const std::string& text) const {
    for (std::size_t i = 0; i < front.lines.size(); ++i)
      if (front.lines[i].text == text) return static_cast<int>(i);
    return -1;
  }
  std::string After(const std::string& heading) const {
    int i = Find(heading);
    return i >= 0 && i + 1 < static_cast<int>(front.lines.size()) ? front.lines[i + 1].text : "<none>";
  }

  Front front;
  run::LogSink http_log;
  std::unique_ptr<net::HttpClient> http;
};

// With no RLlist the test warns in purple and shows the whole page as the list region.
TEST_F(OnlineStepTest, ListAreaWithoutRuleWarnsAndTakesTheWholePage) {
  const std::string page = testing::ListPage({{"/a.htm", "甲"}});
  server.Route("/list.htm", test::Reply::Html(page));
  int rule = AddCj({});
  StepOutcome outcome = Run(StepStage::kListArea, rule);
  EXPECT_EQ(outcome.end, StepEnd::kResult);
  const Lines expected = {
      {">>列表网址：", C::kBlue},         {server.Url("/list.htm"), C::kBlack},
      {kSep, C::kGreen},                 {"列表网页源文件：", C::kMaroon},
      {page, C::kBlack},                 {kSep, C::kGreen},
      {">>警告：未设置列表区域规则！", C::kPurple}, {">>列表区域规则分析完成。", C::kTeal},
      {kDash, C::kGreen},                {">>列表区域（<%content%>）：", C::kBlue},
      {page, C::kBlack},                 {kSep, C::kGreen},
  };
  EXPECT_EQ(front.lines, expected) << ::testing::PrintToString(front.Texts());
}

// A list analysis takes the first address and rotates the list as a run does; the second run takes
// the other address and the rotation restores the written order.
TEST_F(OnlineStepTest, ListAnalysisTwiceTestsBothAddressesAndLeavesTheListInItsFirstOrder) {
  server.Route("/one.htm", test::Reply::Html(testing::ListPage({{"/1.htm", "第一"}})));
  server.Route("/two.htm", test::Reply::Html(testing::ListPage({{"/2.htm", "第二"}})));
  const std::string urllist = server.Url("/one.htm") + "\r\n" + server.Url("/two.htm");
  int rule = AddCj({{"Urllist", urllist}, {"RLlist", "<ul><%content%></ul>"}});

  ASSERT_EQ(Run(StepStage::kListAnalysis, rule).end, StepEnd::kResult);
  EXPECT_EQ(After(">>列表网址："), server.Url("/one.htm"));
  EXPECT_EQ(After("文章网址（<%fileid%>）："), "/1.htm");
  EXPECT_EQ(Text("select Urllist from rule_c where id=" + std::to_string(rule)),
            server.Url("/two.htm") + "\r\n" + server.Url("/one.htm"));

  ASSERT_EQ(Run(StepStage::kListAnalysis, rule).end, StepEnd::kResult);
  EXPECT_EQ(After(">>列表网址："), server.Url("/two.htm"));
  EXPECT_EQ(After("文章网址（<%fileid%>）："), "/2.htm");
  EXPECT_EQ(After("文章标题（<%title%>）："), "第二");
  EXPECT_EQ(Text("select Urllist from rule_c where id=" + std::to_string(rule)), urllist);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/one.htm", "/two.htm"}));
}

TEST_F(OnlineStepTest, ListCompositionShowsEveryMatchAndComposesTheEntriesPassedOn) {
  // Entry 1 repeats entry 0's address (other case), entry 2's title is too
  // short for len_t 4 (GBK bytes), entry 3 has a thumbnail.
  server.Route("/list.htm",
               test::Reply::Html("<a href=\"/a.htm\" t=\"\">\t甲乙\r\n</a>"
                                 "<a href=\"/A.htm\" t=\"\">丙丁</a>"
                                 "<a href=\"/b.htm\" t=\"\">戊</a>"
                                 "<a href=\"/c.htm\" t=\"/p.jpg\">己庚</a>"));
  int rule = AddCj({{"RLlisttitle", "<a href=\"<%fileid%>\" t=\"<%litpic%>\"><%title%></a>"},
                    {"len_t", "4"},
                    {"Urlfile", "http://site<%FILEID%>"}});
  // The compose stage also runs the analysis, so its output contains the full analysis section.
  ASSERT_EQ(Run(StepStage::kListCompose, rule).end, StepEnd::kResult);
  const std::vector<std::string> texts = front.Texts();
  // The analysis shows all four matches, including the repeat and the short title. Only a and c
  // are composed: /A.htm repeats /a.htm, and 戊 is 2 GBK bytes, under len_t 4, while 甲乙 trims to 4.
  int begin = Find(">>列表分析结果：");
  ASSERT_GE(begin, 0) << ::testing::PrintToString(texts);
  const std::vector<std::string> analysis(texts.begin() + begin, texts.end());
  const std::vector<std::string> expected = {
      ">>列表分析结果：",
      kDash, "0.", "文章网址（<%fileid%>）：", "/a.htm", "文章标题（<%title%>）：", "甲乙",
      kDash, "1.", "文章网址（<%fileid%>）：", "/A.htm", "文章标题（<%title%>）：", "丙丁",
      kDash, "2.", "文章网址（<%fileid%>）：", "/b.htm", "文章标题（<%title%>）：", "戊",
      kDash, "3.", "文章网址（<%fileid%>）：", "/c.htm", "文章标题（<%title%>）：", "己庚",
      "缩略图（<%litpic%>）：", "/p.jpg",
      kSep,
      ">>文章网址合成：", "http://site/a.htm", "http://site/c.htm", kSep};
  EXPECT_EQ(analysis, expected) << ::testing::PrintToString(analysis);
  // Colours inside the analysis: blue running number, teal caption, black data.
  EXPECT_EQ(front.lines[begin + 2].colour, C::kBlue);   // the running number
  EXPECT_EQ(front.lines[begin + 3].colour, C::kTeal);   // a caption
  EXPECT_EQ(front.lines[begin + 4].colour, C::kBlack);  // the data
}

// Without <%title%> the address becomes the title; without Urlfile the test warns and completes
// the root-relative link against the list page.
TEST_F(OnlineStepTest, ListAnalysisWithoutTitleMarkerUsesTheAddressAndComposeWarns) {
  server.Route("/list.htm", test::Reply::Html("<a href=\"/x.htm\">X</a>"));
  int rule = AddCj({{"RLlisttitle", "<a href=\"<%fileid%>\">"}, {"len_t", "50"}});
  ASSERT_EQ(Run(StepStage::kListCompose, rule).end, StepEnd::kResult);
  EXPECT_EQ(After("文章标题（<%title%>）："), "/x.htm");
  int warn = Find(">>警告：无有效文章网址合成规则");
  ASSERT_GE(warn, 0);
  EXPECT_EQ(front.lines[warn].colour, C::kPurple);
  // The root-relative link is taken against the list page, and the test says so.
  const int said = Find(">>相对文章网址已按列表网址补全（与浏览器相同），运行时也是如此");
  ASSERT_GE(said, 0) << ::testing::PrintToString(front.Texts());
  EXPECT_EQ(front.lines[said].colour, C::kTeal);
  EXPECT_EQ(After(">>文章网址合成："), server.Url("/x.htm"));
}

struct OnlineErrorCase {
  const char* name;
  testing::Columns columns;
  // The test must end on exactly this text in red.
  std::string last_line;  // the red line that ends the test
  StepStage stage = StepStage::kListCompose;
};

class OnlineErrors : public OnlineStepTest, public ::testing::WithParamInterface<OnlineErrorCase> {};

TEST_P(OnlineErrors, EndWithTheirRedLine) {
  server.Route("/list.htm", test::Reply::Html("<ul><a href=\"/1.htm\">一</a></ul>"));
  server.Route("/empty.htm", test::Reply::Html(""));
  testing::Columns columns = GetParam().columns;
  for (auto& [name, value] : columns)
    for (std::size_t at; (at = value.find("{site}")) != std::string::npos;) value.replace(at, 6, server.Url(""));
  int rule = AddCj(columns);
  StepOutcome outcome = Run(GetParam().stage, rule);
  EXPECT_EQ(outcome.end, StepEnd::kError);
  ASSERT_FALSE(front.lines.empty());
  // Every error case ends on its red line; earlier lines are not checked.
  EXPECT_EQ(front.lines.back(), (StepLine{GetParam().last_line, C::kRed})) << ::testing::PrintToString(front.Texts());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnlineErrors,
    ::testing::Values(
        OnlineErrorCase{"NoListAddress", {{"Urllist", ""}}, ">>错误：采集规则缺少列表网址！"},
        OnlineErrorCase{"AutoListWithoutNumbers", {{"autolist", "1"}, {"Urlautolist", "{site}/<%listid%>.htm"}, {"autoliststart", ""}},
                        ">>错误：采集规则自动列表缺少参数！"},
        OnlineErrorCase{"AutoListWithoutMarker",
                        {{"autolist", "1"}, {"Urlautolist", "{site}/list.htm"}, {"autoliststart", "1"},
                         {"autolistend", "3"}},
                        ">>错误：采集规则自动列表网址错误，无列表编号标记！"},
        OnlineErrorCase{"AutoListBadNumbers",
                        {{"autolist", "1"}, {"Urlautolist", "{site}/<%listid%>.htm"}, {"autoliststart", "a"},
                         {"autolistend", "3"}},
                        ">>错误：采集规则起始结束编号格式无效！"},
        OnlineErrorCase{"EmptyPage", {{"Urllist", "{site}/empty.htm"}}, ">>错误：未采集到列表网页！"},
        OnlineErrorCase{"AreaNotFound", {{"RLlist", "<ol><%content%></ol>"}},
                        ">>错误：列表区域分析无结果，请检查列表区域规则！", StepStage::kListArea},
        OnlineErrorCase{"NoAddressMarker", {{"RLlisttitle", "<a href=\"<%title%>\">"}},
                        ">>错误：列表分析规则中缺少文章地址标记（<%fileid%>）！"},
        OnlineErrorCase{"NoListMatch", {{"RLlisttitle", "<li><%fileid%></li>"}},
                        ">>错误：列表分析无结果，请检查列表分析规则！"},
        OnlineErrorCase{"ListAddressUnreachable", {{"Urllist", "http://127.0.0.1:1/list.htm"}},
                        ">>错误：访问列表网址失败！", StepStage::kListArea}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OnlineStepTest, AnUnknownRuleEndsTheTest) {
  // No rule with id 999 exists in the test database, so a single red line ends the test.
  StepOutcome outcome = Run(StepStage::kListArea, 999);
  EXPECT_EQ(outcome.end, StepEnd::kError);
  ASSERT_EQ(front.lines.size(), 1u);
  EXPECT_EQ(front.lines[0].colour, C::kRed);
}

// Like a run, the test uses the current number and stores the next start back in the rule, keeping
// the padding: "08" becomes "09".
TEST_F(OnlineStepTest, AutomaticListAdvancesAsARunDoes) {
  server.Route("/08.htm", test::Reply::Html("<a href=\"/8.htm\">八</a>"));
  int rule = AddCj({{"autolist", "1"},
                    {"Urlautolist", server.Url("/<%LISTID%>.htm")},
                    {"autoliststart", "08"},
                    {"autolistend", "10"},
                    {"autostep", "1"}});
  ASSERT_EQ(Run(StepStage::kListArea, rule).end, StepEnd::kResult);
  EXPECT_EQ(After(">>列表网址："), server.Url("/08.htm"));
  EXPECT_EQ(Text("select autoliststart from rule_c where id=" + std::to_string(rule)), "09");
}

TEST_F(OnlineStepTest, AnErrorPageIsShownAsTheListPage) {
  // A 500 status still gives a page body, and that body is shown as the list source.
  server.Route("/list.htm", test::Reply::Html("<h1>服务器错误</h1>", 500));
  int rule = AddCj({});
  ASSERT_EQ(Run(StepStage::kListArea, rule).end, StepEnd::kResult);
  EXPECT_EQ(After("列表网页源文件："), "<h1>服务器错误</h1>");
}

TEST_F(OnlineStepTest, UnreachableListPageFailsAfterEveryAttemptWithRetryLinesInTheInformationLog) {
  settings.attempts = 3;
  // FreeLoopbackPort gives a port with no listener, so every attempt fails.
  const int port = test::FreeLoopbackPort();
  int rule = AddCj({{"Urllist", "http://127.0.0.1:" + std::to_string(port) + "/list.htm"}});
  StepOutcome outcome = Run(StepStage::kListArea, rule);
  EXPECT_EQ(outcome.end, StepEnd::kError);
  EXPECT_EQ(front.lines.back(), (StepLine{">>错误：访问列表网址失败！", C::kRed}));
  // A retry line after each failed attempt but the last.
  ASSERT_EQ(front.info.size(), 2u) << ::testing::PrintToString(front.info);
  for (const auto& line : front.info) EXPECT_TRUE(line.starts_with("状态：访问网页失败")) << line;
}

TEST_F(OnlineStepTest, GbkListPageIsDecodedByTheRuleCharset) {
  // Declared nowhere: the rule's charset decides; automatic detection falls
  // back to GBK for bytes that are not UTF-8.
  const std::string gbk = pattern::Utf8ToGbk("<a href=\"/g.htm\">国标码标题</a>");
  server.Route("/list.htm", test::Reply::Html(gbk));
  for (const char* charset : {"0", "2"}) {
    int rule = AddCj({{"charset", charset}});
    ASSERT_EQ(Run(StepStage::kListAnalysis, rule).end, StepEnd::kResult) << charset;
    EXPECT_EQ(After("文章标题（<%title%>）："), "国标码标题") << charset;
  }
}

TEST_F(OnlineStepTest, AStopDuringTheFetchEndsTheTestQuietly) {
  test::Reply slow = test::Reply::Html("<a href=\"/1.htm\">一</a>");
  slow.delay = std::chrono::milliseconds(3000);
  server.Route("/list.htm", slow);
  int rule = AddCj({});
  std::thread closer;
  // fetching(true) is called when the request starts; a thread then ends the work 300 ms into the
  // 3-second delay.
  front.io.fetching = [&](bool on) {
    // The information window is closed while the server keeps silent.
    if (on)
      closer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        front.state.EndWork();
      });
  };
  const auto started = std::chrono::steady_clock::now();
  StepOutcome outcome = Run(StepStage::kListArea, rule);
  // The thread is joined before the checks; destroying a joinable std::thread would call
  // std::terminate.
  closer.join();
  EXPECT_EQ(server.Requests("/list.htm").size(), 1u);
  EXPECT_EQ(outcome.end, StepEnd::kStopped);
  // Finishing well before the server's 3-second reply shows the stop interrupted the fetch.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  // A stopped fetch shows neither the page source nor the access error.
  EXPECT_EQ(Find("列表网页源文件："), -1);
  EXPECT_EQ(Find(">>错误：访问列表网址失败！"), -1);
}

}  // namespace
}  // namespace kestrin::collect
