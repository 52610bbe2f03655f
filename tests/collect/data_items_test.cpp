/*
 * Tests the title and data-item stages. Each test builds a two-page TRDataFile with Article, runs
 * ProcessTitle or ProcessDataItems with a Context that shares the fixture's sink, and reads the
 * result codes, item values and the lines the LogRecorder captured per pane. The expected
 * analysis-pane sequences pin down the order of steps: cut, tidy group, synonyms, URL fixing. Word
 * filters see text before tidying, and length limits stop an article before later items are
 * worked.
 */
#include "collect/data_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collect/synonyms.h"
#include "pattern/tidy.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/records.h"

namespace kestrin::collect {
namespace {

using run::Colour;
using run::LogLine;
using run::Pane;
using storage::TRDataFile;
using storage::TRParaItem;

// Concatenates `piece` `times` times. A count of zero or less gives an empty string. The body
// cases use it to get exact lengths.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += piece;
  return out;
}

// The single-space tidyname leaves the item without a stored group. Tests that want tidying
// overwrite it with a group name stored in cj.zhengliitem. Level defaults to 1, so the rule cuts
// from pagecode[1].
TRParaItem Item(std::string name, std::string postname, std::string rule, int level = 1) {
  TRParaItem item;
  item.name = std::move(name);
  item.postname = std::move(postname);
  item.rule = std::move(rule);
  item.tidyname = " ";
  item.level = level;
  return item;
}

// An article whose page level 1 is the article page http://h/a/1.htm.
TRDataFile Article(std::string page) {
  TRDataFile file;
  file.title = "列表标题";
  file.litpic = "http://h/pic/1.jpg";
  file.pageurl = {"http://h/list.htm", "http://h/a/1.htm"};
  file.pagecode = {"", std::move(page)};
  file.cj.urlattr = "src|href";
  // The title range is 0 to 200 and the body minimum is 0, so length checks pass unless a case
  // changes them.
  file.post.Len_t_s = 0;
  file.post.Len_t_l = 200;
  file.post.Len_c_s = 0;
  // The thumbnail item has level 0 and no rule; it takes its value from litpic.
  file.paraitems = {Item("标题", "title", "<h1><%content%></h1>"), Item("正文", "content", "<div class=\"c\"><%content%></div>"),
                    Item("缩略图", "", "", 0)};
  return file;
}

// Returns a pointer into paraitems, or nullptr when no item has that name. Tests dereference it
// directly, so the name must exist. Inserting into the vector can invalidate earlier pointers.
TRParaItem* Find(TRDataFile& file, std::string_view name) {
  for (auto& item : file.paraitems)
    if (item.name == name) return &item;
  return nullptr;
}

class DataItemsTest : public ::testing::Test {
 protected:
  // Each call makes a fresh context referring to the fixture's state, sink and synonym worker.
  DataItemContext Context() { return {state_, sink_, worker_, 60}; }
  std::vector<std::string> Texts(Pane pane) const {
    std::vector<std::string> out;
    for (const LogLine& line : recorder_.Lines(pane)) out.push_back(line.text);
    return out;
  }
  // Matches whole line text exactly and returns the first match. When no line matches, it records
  // a failure and returns kGrey so the test can go on.
  Colour ColourOf(Pane pane, std::string_view text) const {
    for (const LogLine& line : recorder_.Lines(pane))
      if (line.text == text) return line.colour;
    ADD_FAILURE() << "no line " << text;
    return Colour::kGrey;
  }

  run::RunState state_;
  run::LogSink sink_;
  // Declared after sink_, so the sink exists when the recorder attaches to it.
  run::LogRecorder recorder_{sink_};
  SynonymWorker worker_;
};

// ---------------------------------------------------------------------------
// Word lists

TEST(WordListTest, CollectAndSensitiveWords) {
  struct Case {
    const char* list;
    const char* text;
    bool collect;
    bool sensitive;
  };
  // An empty or blank list never filters: collection passes and nothing counts as sensitive.
  // Matching folds only ASCII case, so "XYZ" finds "xyz" but full-width letters stay distinct.
  const Case cases[] = {
      {"", "任何文字", true, false},
      {"  \r\n \r\n", "任何文字", true, false},
      {"苹果\r\nXYZ", "今天的xyz新闻", true, true},  // ASCII letters without case
      {"苹果\r\n香蕉", "今天的新闻", false, false},
      {"\r\n\r\n香蕉", "今天的新闻", false, false},  // empty lines never match
      {"香蕉\n新闻", "今天的新闻", true, true},      // a lone LF ends a line too
      {"Ｎｅｗｓ", "ｎｅｗｓ", false, false},           // only ASCII letters fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.text);
    EXPECT_EQ(HasCollectKeyword(c.list, c.text), c.collect);
    EXPECT_EQ(HasSensitiveWord(c.list, c.text), c.sensitive);
  }
}

// ---------------------------------------------------------------------------
// Title

TEST_F(DataItemsTest, TitleCutFromPageIsTidiedFoldedAndShown) {
  TRDataFile file = Article("<h1>今日&nbsp;&nbsp;广告新闻 <a href='x.htm'>更多</a></h1>");
  file.cj.zhengliitem = pattern::StoreTidyGroup("", "", "去广告", pattern::BuildTidyRulesText({{"广告", ""}}).text);
  Find(file, "标题")->tidyname = "去广告";
  // Trace: 广告 is removed by the tidy group, x.htm is resolved against the article URL, and then
  // the two &nbsp; collapse into one space. The analysis pane still shows &nbsp;, so folding
  // happens after the logged steps.
  EXPECT_EQ(ProcessTitle(file, Context()), kItemsPassed);
  const std::string expected = "今日 新闻 <a href='http://h/a/x.htm'>更多</a>";
  EXPECT_EQ(file.title, expected);
  EXPECT_EQ(Find(file, "标题")->value, expected);
  EXPECT_EQ(Texts(Pane::kWork), std::vector<std::string>{"状态：更新文章标题"});
  const std::vector<std::string> analysis = {
      ">>标题分析结果", "今日&nbsp;&nbsp;广告新闻 <a href='x.htm'>更多</a>", "",
      ">>标题整理结果：", "今日&nbsp;&nbsp;新闻 <a href='x.htm'>更多</a>", "",
      ">>标题URL修正结果：", "今日&nbsp;&nbsp;新闻 <a href='http://h/a/x.htm'>更多</a>", ""};
  EXPECT_EQ(Texts(Pane::kAnalysis), analysis);
  EXPECT_EQ(ColourOf(Pane::kAnalysis, ">>标题分析结果"), Colour::kBlue);
}

TEST_F(DataItemsTest, TitleWithoutRuleKeepsListTitleUnfiltered) {
  // An empty rule and a rule without the content placeholder both keep the list title. The word
  // lists would reject it, yet it passes, so filters are skipped. "&nbsp;" plus an ideographic
  // space folds to one space.
  for (const std::string rule : {"", "固定标题"}) {
    SCOPED_TRACE(rule);
    recorder_.Clear();
    TRDataFile file = Article("<h1>页面标题</h1>");
    file.title = "列表&nbsp;　标题";
    file.key.key_title = "不会出现";
    file.key.mg_title = "列表";
    Find(file, "标题")->rule = rule;
    EXPECT_EQ(ProcessTitle(file, Context()), kItemsPassed);
    EXPECT_EQ(file.title, "列表 标题");
    EXPECT_TRUE(recorder_.Contains(Pane::kWork, "状态：沿用列表标题"));
  }
}

struct TitleCase {
  const char* label;
  std::string page;
  std::string key_title;
  std::string mg_title;
  int len_min;
  int len_max;
  bool iscut;
  int result;
  std::vector<std::string> work;  // work log lines after the first
};

TEST_F(DataItemsTest, TitleFiltersAndLengthLimits) {
  const std::vector<std::string> length_lines = {
      "状态：标题字数大于或小于发布设置", "提示：1.请检查发布规则-基本设置中的标题字数范围设置",
      "提示：2.请参考信息栏-分析数据窗内容检查采集规则-数据项设置中的标题数据项采集规则以及它的关联整理组"};
  // Length is counted as the case labels state: six characters count as 12. A maximum of 11 fails
  // while min = max = 12 passes, so both bounds are inclusive. An unmatched title is empty: it
  // fails only on length, even with word lists set, so word checks do not reject it.
  const std::vector<TitleCase> cases = {
      {"collect word missing", "<h1>今日新闻</h1>", "体育\r\n财经", "", 0, 200, false, kItemsFailed,
       {"提示：标题未包含采集关键词"}},
      {"collect word present (ASCII case)", "<h1>NBA今日新闻</h1>", "体育\r\nnba", "", 0, 200, false, kItemsPassed, {}},
      {"sensitive word", "<h1>今日新闻</h1>", "", "广告\r\n新闻", 0, 200, false, kItemsWordFilter,
       {"提示：标题含有敏感关键词"}},
      {"six characters are 12 bytes: above 11", "<h1>今日国际新闻</h1>", "", "", 0, 11, false, kItemsFailed,
       length_lines},
      {"six characters are 12 bytes: within 12", "<h1>今日国际新闻</h1>", "", "", 12, 12, false, kItemsPassed, {}},
      {"no match: empty title too short", "<h2>x</h2>", "体育", "新闻", 1, 200, false, kItemsFailed, length_lines},
      {"no match: minimum 0 accepts it", "<h2>x</h2>", "", "", 0, 200, false, kItemsPassed, {}},
      {"iscut accepts any length", "<h1>今日国际新闻</h1>", "", "", 20, 30, true, kItemsPassed, {}},
  };
  for (const TitleCase& c : cases) {
    SCOPED_TRACE(c.label);
    recorder_.Clear();
    TRDataFile file = Article(c.page);
    file.key.key_title = c.key_title;
    file.key.mg_title = c.mg_title;
    file.post.Len_t_s = c.len_min;
    file.post.Len_t_l = c.len_max;
    file.post.iscut = c.iscut;
    EXPECT_EQ(ProcessTitle(file, Context()), c.result);
    std::vector<std::string> work = Texts(Pane::kWork);
    ASSERT_FALSE(work.empty());
    EXPECT_EQ(work.front(), "状态：更新文章标题");
    work.erase(work.begin());
    EXPECT_EQ(work, c.work);
    // The first extra line is red for a failure and green for a word-filter skip. The following
    // hint line is always green.
    if (!c.work.empty()) {
      // A word filter's skip is ordinary, not drawn as an error.
      EXPECT_EQ(ColourOf(Pane::kWork, c.work.front()), c.result == kItemsWordFilter ? Colour::kGreen : Colour::kRed);
    }
    if (c.work.size() > 1) {
      EXPECT_EQ(ColourOf(Pane::kWork, c.work[1]), Colour::kGreen);
    }
  }
}

// With the default minimum of 0, an empty title from an unmatched rule still passes.
TEST_F(DataItemsTest, TitleNoMatchShowsRedNoResult) {
  TRDataFile file = Article("<h2>x</h2>");
  EXPECT_EQ(ProcessTitle(file, Context()), kItemsPassed);
  EXPECT_EQ(file.title, "");
  EXPECT_EQ(Texts(Pane::kAnalysis), (std::vector<std::string>{">>标题分析结果", "无匹配结果", ""}));
  EXPECT_EQ(ColourOf(Pane::kAnalysis, "无匹配结果"), Colour::kRed);
}

TEST_F(DataItemsTest, TitleSynonymsOnlyWithOptionAndList) {
  // Synonyms apply only when the item's issyn is set. Both pairs are replaced here, giving 今天资讯.
  for (const bool issyn : {false, true}) {
    SCOPED_TRACE(issyn);
    recorder_.Clear();
    TRDataFile file = Article("<h1>今日新闻</h1>");
    file.key.Synword = "新闻=资讯\r\n今日=今天";
    Find(file, "标题")->issyn = issyn;
    EXPECT_EQ(ProcessTitle(file, Context()), kItemsPassed);
    EXPECT_EQ(file.title, issyn ? "今天资讯" : "今日新闻");
    EXPECT_EQ(recorder_.Contains(Pane::kAnalysis, ">>标题数据项伪原创结果："), issyn);
  }
}

// ---------------------------------------------------------------------------
// Data items

std::string ContentPages() {
  return "<html><div class=\"c\">第一页<img src=\"p1.jpg\"></div><a href=\"f/one.rar\">下载</a></html>"
         "#-^-#<html><div class=\"c\">第二页</div><a href=\"/two.rar\">下载</a></html>"
         "#-^-#<html><div class=\"c\">第三页</div><a href=\"http://k/three.rar\">下载</a></html>";
}

TEST_F(DataItemsTest, MultiMatchBodyOverContentPagesAndFileAddresses) {
  TRDataFile file = Article(ContentPages());
  Find(file, "正文")->ismulti = true;
  TRParaItem files = Item("附件", "files", "<a href=\"<%content%>\">");
  files.ismulti = true;
  files.isfileurl = true;
  // Inserted before the thumbnail item. Later Find calls re-read pointers after this insert.
  file.paraitems.insert(file.paraitems.begin() + 2, files);

  EXPECT_EQ(ProcessDataItems(file, Context()), kItemsPassed);
  EXPECT_EQ(Find(file, "正文")->value,
            "第一页<img src=\"http://h/a/p1.jpg\">#-0-#第二页#-0-#第三页");
  EXPECT_EQ(Find(file, "附件")->value, "http://h/a/f/one.rar\r\nhttp://h/two.rar\r\nhttp://k/three.rar");
  const auto work = Texts(Pane::kWork);
  EXPECT_EQ(work.front(), "状态：数据项分析开始");
  EXPECT_EQ(work.back(), "状态：数据项分析完成");
  EXPECT_TRUE(recorder_.Contains(Pane::kAnalysis, ">>附件数据项URL修正结果："));
}

TEST_F(DataItemsTest, ItemValuesTitleThumbnailFixedAndUnsent) {
  TRDataFile file = Article("<div class=\"c\">正文内容</div>");
  file.title = "处理后的标题";
  Find(file, "缩略图")->postname = "pic";
  file.paraitems.push_back(Item("分类", "typeid", "2"));
  file.paraitems.push_back(Item("作者", "", "<b><%content%></b>"));
  file.paraitems.push_back(Item("来源", "source", "<i><%content%></i>"));

  // The title item takes file.title and the thumbnail takes litpic. The placeholder-free rule "2"
  // is a fixed value. The item with no postname stays empty and is never logged, while 来源 has no
  // match and logs "无匹配结果".
  EXPECT_EQ(ProcessDataItems(file, Context()), kItemsPassed);
  EXPECT_EQ(Find(file, "标题")->value, "处理后的标题");
  EXPECT_EQ(Find(file, "缩略图")->value, "http://h/pic/1.jpg");
  EXPECT_EQ(Find(file, "分类")->value, "2");
  EXPECT_EQ(Find(file, "作者")->value, "");
  EXPECT_EQ(Find(file, "来源")->value, "");
  EXPECT_FALSE(recorder_.Contains(Pane::kAnalysis, "作者"));
  EXPECT_TRUE(recorder_.Contains(Pane::kAnalysis, ">>来源数据项分析结果："));
  EXPECT_TRUE(recorder_.Contains(Pane::kAnalysis, "无匹配结果"));
}

struct BodyCase {
  const char* label;
  std::string body;
  std::string key_content;
  std::string mg_content;
  int len_min;
  bool iscut;
  int result;
  std::vector<std::string> lines;  // work log lines after "状态：数据项分析开始"
};

TEST_F(DataItemsTest, BodyWordStopsAndLength) {
  const std::vector<std::string> short_lines = {
      "状态：正文字数小于发布设置", "提示：1.请检查发布规则-基本设置中的正文字数范围设置",
      "提示：2.请参考信息栏-分析数据窗内容检查采集规则-数据项设置中的正文数据项采集规则以及它的关联整理组"};
  // Ninety characters count as 180, below the minimum of 200, while a hundred reach it exactly.
  const std::string ninety = Repeat("文", 90);
  const std::vector<BodyCase> cases = {
      {"keyword missing", "今天下雨", "晴天\r\n彩虹", "", 0, false, kItemsWordFilter, {"提示：文章正文未含有关键词"}},
      {"keyword present", "今天下雨", "晴天\r\n下雨", "", 0, false, kItemsPassed, {"状态：数据项分析完成"}},
      {"sensitive word", "今天下雨", "", "广告\r\n下雨", 0, false, kItemsWordFilter,
       {"提示：文章正文含有敏感关键词"}},
      {"90 characters are 180 bytes, below 200", ninety, "", "", 200, false, kItemsFailed, short_lines},
      {"100 characters are 200 bytes", Repeat("文", 100), "", "", 200, false, kItemsPassed,
       {"状态：数据项分析完成"}},
      {"iscut skips the length", ninety, "", "", 200, true, kItemsPassed, {"状态：数据项分析完成"}},
      {"empty body counts as too short", "", "一定要有", "", 1, false, kItemsFailed, short_lines},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.label);
    recorder_.Clear();
    // The empty case uses a page without the div, so the body rule finds nothing. It reports the
    // length failure even though key_content is set.
    TRDataFile file = Article(c.body.empty() ? "<p>无正文</p>" : "<div class=\"c\">" + c.body + "</div>");
    file.paraitems.push_back(Item("来源", "source", "本站"));
    file.key.key_content = c.key_content;
    file.key.mg_content = c.mg_content;
    file.post.Len_c_s = c.len_min;
    file.post.iscut = c.iscut;
    EXPECT_EQ(ProcessDataItems(file, Context()), c.result);
    std::vector<std::string> work = Texts(Pane::kWork);
    ASSERT_FALSE(work.empty());
    EXPECT_EQ(work.front(), "状态：数据项分析开始");
    work.erase(work.begin());
    EXPECT_EQ(work, c.lines);
    // The first line is black for completion, green for a word-filter stop and red for a length
    // failure.
    EXPECT_EQ(ColourOf(Pane::kWork, c.lines.front()), c.result == kItemsPassed      ? Colour::kBlack
                                                      : c.result == kItemsWordFilter ? Colour::kGreen
                                                                                     : Colour::kRed);
    // A stopped article leaves the items after the body unworked.
    EXPECT_EQ(Find(file, "来源")->value, c.result == kItemsPassed ? "本站" : "");
  }
}

TEST_F(DataItemsTest, BodyStepsRunInOrder) {
  // The tidy group removes the only keyword; the word filter sees the body
  // before tidying, so the article passes. Synonyms then see the tidied text.
  TRDataFile file = Article("<div class=\"c\">广告 好文章 <img src='a.jpg'></div>");
  file.key.key_content = "广告";
  file.key.Synword = "好=佳\r\n佳=美";
  file.cj.zhengliitem = pattern::StoreTidyGroup("", "", "净化", pattern::BuildTidyRulesText({{"广告", ""}}).text);
  TRParaItem& body = *Find(file, "正文");
  body.tidyname = "净化";
  body.issyn = true;
  EXPECT_EQ(ProcessDataItems(file, Context()), kItemsPassed);
  // The synonym pairs chain in list order: 好 becomes 佳, then 佳 becomes 美. The leading space is
  // left where 广告 was removed.
  EXPECT_EQ(body.value, " 美文章 <img src='http://h/a/a.jpg'>");
  const std::vector<std::string> analysis = {
      ">>正文数据项分析结果：", "广告 好文章 <img src='a.jpg'>", "",
      ">>正文数据项整理结果：", " 好文章 <img src='a.jpg'>", "",
      ">>正文数据项伪原创结果：", " 美文章 <img src='a.jpg'>", "",
      ">>正文数据项URL修正结果：", " 美文章 <img src='http://h/a/a.jpg'>", ""};
  EXPECT_EQ(Texts(Pane::kAnalysis), analysis);
}

}  // namespace
}  // namespace kestrin::collect
