// Article pages against a loopback site: collection page levels, and content
// pages in collection mode and logic mode.
#include "collect/article_pages.h"
#include "collect/data_items.h"

#include "list_fixture.h"
#include "pattern/rule_pattern.h"
#include "support/case_name.h"

namespace kestrin::collect::testing {
namespace {

// Content pages reach 正文; with one match it keeps page 1 only. Which rules
// the editor and the step tests warn about.
TEST(ContentPagesKeepFirstOnlyTest, OnlyPaginationIntoASingleMatchBody) {
  // Each case gives the plan's page mode, the 正文 rule and its stored option string; warned is what
  // ContentPagesKeepFirstOnly must return, true only where pagination is on and the rule captures
  // a single <%content%> match.
  struct Case {
    int subpageflag;
    std::string rule, flags;
    bool warned;
  };
  // The second case spells the placeholder <%CONTENT%> and still warns, so the check ignores its
  // case; the fourth stores -1 as the first option and is not warned, and a fixed value or an
  // empty rule never is.
  const Case cases[] = {
      {1, "<div><%content%></div>", "0,0,0, ,0,", true},
      {2, "<div><%CONTENT%></div>", "0,-1,0, ,0,", true},
      {1, "<div><%content%></div>", "", true},  // no options stored: one match
      {1, "<div><%content%></div>", "-1,0,0, ,0,", false},
      {0, "<div><%content%></div>", "0,0,0, ,0,", false},
      {1, "固定值", "0,0,0, ,0,", false},  // a fixed value takes no page
      {1, "", "0,0,0, ,0,", false},
  };
  // Rule and options are wrapped in 正文 blocks as the editor stores them; empty options leave
  // userparaflag wholly empty rather than an empty block, which is the no-options case.
  for (const Case& c : cases) {
    storage::TRDataCj cj;
    cj.subpageflag = c.subpageflag;
    cj.userpararule = "<@正文@>" + c.rule + "<@/正文@>";
    cj.userparaflag = c.flags.empty() ? "" : "<@正文@>" + c.flags + "<@/正文@>";
    EXPECT_EQ(ContentPagesKeepFirstOnly(cj), c.warned) << c.subpageflag << " " << c.rule << " " << c.flags;
  }
}

// Loads one queued article into plan and file and runs the page stages on it; ctx is declared
// before data because data is built on it, and data holds plan and file so what Load writes is
// what the stages read.
class ArticlePagesTest : public CollectTest {
 protected:
  // Queues `link` under a new plan with a rule of the given columns, and
  // loads it as the article step does.
  void Load(const Columns& rule, const std::string& link) {
    // Each call makes a new rule row and plan, so cases in one test never share rule columns.
    int plan_id = AddPlan(AddCj(rule), AddKey());
    // listlink becomes level 0 of the article, which is why pageurl starts with /list.htm and
    // pagecode with an empty string.
    int id = Insert("list", {{"planid", std::to_string(plan_id)}, {"title", "文章"}, {"link", link},
                             {"listlink", server.Url("/list.htm")}});
    // Fills plan and file from the row just inserted; the assertion below stops the test at once
    // if the row could not be loaded.
    storage::LoadArticle(db, file, plan, std::to_string(id));
    ASSERT_TRUE(file.loaded) << file.errmsg;
    // The stages run inside a step; LevelFailuresEndTheArticle ends it again to show a failed
    // fetch behaves the same outside one.
    controller->state().BeginWork();
  }
  // Pages fetches the article's levels; Content then fetches the further pages of the content
  // level and needs Pages to have run first.
  bool Pages() { return CollectArticlePages(data, *client); }
  bool Content() { return CollectContentPages(data, *client); }
  // The content level's source split at the page separator.
  std::vector<std::string> ContentParts() {
    std::vector<std::string> parts;
    std::string code = file.pagecode.at(static_cast<size_t>(file.contentlevel));
    size_t start = 0;
    while (true) {
      size_t sep = code.find(pattern::kPageSeparator, start);
      // For the last part sep is npos and substr takes the rest; otherwise the length is the
      // distance to the separator, e.g. "a|b" with a one-byte separator gives "a" then "b".
      parts.push_back(code.substr(start, sep == std::string::npos ? sep : sep - start));
      if (sep == std::string::npos) break;
      // Skipping the separator's full length keeps it out of the next part.
      start = sep + pattern::kPageSeparator.size();
    }
    return parts;
  }

  storage::TRDataPlan plan;
  storage::TRDataFile file;
  run::StepContext ctx{db, settings, log, controller->state()};
  run::ArticleStepData data{ctx, plan, file};
};

// ------------------------------------------------------- collection pages

TEST_F(ArticlePagesTest, OneLevelFetchesTheArticlePage) {
  // With no level rules the article is one level: the list page at 0 and the article page at 1,
  // which is also the content level.
  server.Route("/news/7.htm", test::Reply::Html("<h1>标题</h1>正文"));
  Load({}, server.Url("/news/7.htm"));
  ASSERT_TRUE(Pages());
  EXPECT_EQ(file.pageurl, (std::vector<std::string>{server.Url("/list.htm"), server.Url("/news/7.htm")}));
  EXPECT_EQ(file.pagecode, (std::vector<std::string>{"", "<h1>标题</h1>正文"}));
  EXPECT_EQ(file.contentlevel, 1);
  // The first article request sends its own address as Referer, not the list page's.
  EXPECT_EQ(server.Requests("/news/7.htm").at(0).Header("Referer"), server.Url("/news/7.htm"));
  EXPECT_TRUE(Worked("执行：开始采集页面从" + server.Url("/news/7.htm")));
  EXPECT_TRUE(Logged(run::Pane::kSource, ">>" + server.Url("/news/7.htm") + "页面源文件:"));
  EXPECT_TRUE(Worked("状态：采集页面完成"));
}

struct LevelCase {
  std::string captured;     // what the level-1 rule captures
  std::string composition;  // pagesurl block of level 1
  std::string level2_path;  // where level 2 is fetched from
  std::string level2_query;
};

class LevelTest : public ArticlePagesTest, public ::testing::WithParamInterface<LevelCase> {};

// The level-1 rule captures a link, pagesurl may compose it into an address, and the result is
// joined against the level-1 address before level 2 is fetched.
TEST_P(LevelTest, NextLevelAddressIsComposedAndJoined) {
  const LevelCase& c = GetParam();
  server.Route("/news/7.htm", test::Reply::Html("<a class=\"next\" href=\"" + c.captured + "\">打印</a>"));
  server.Route(c.level2_path, test::Reply::Html("<div>打印版正文</div>"));
  Load({{"pagesname", "文章页\r\n打印页"},
        {"pagesitem", "<@文章页@>标题<@/文章页@><@打印页@>正文<@/打印页@>"},
        {"pagesrule", "<@文章页@><a class=\"next\" href=\"<%fileid%>\"><@/文章页@>"},
        {"pagesurl", "<@文章页@>" + c.composition + "<@/文章页@>"}},
       server.Url("/news/7.htm"));
  ASSERT_TRUE(Pages()) << c.captured;
  ASSERT_EQ(file.pageurl.size(), 3u);
  EXPECT_EQ(file.pageurl[2], server.Url(c.level2_path + c.level2_query));
  ASSERT_EQ(server.Requests(c.level2_path).size(), 1u);
  EXPECT_EQ(server.Requests(c.level2_path)[0].target, c.level2_path + c.level2_query);
  EXPECT_EQ(file.pagecode[2], "<div>打印版正文</div>");
  EXPECT_EQ(file.contentlevel, 2);
  EXPECT_TRUE(Logged(run::Pane::kAnalysis, ">>下级页面地址:"));
  EXPECT_TRUE(Logged(run::Pane::kAnalysis, ">>下级页面网址合成:"));
}

// Traces: "print.htm?id=7" joins onto /news/ as /news/print.htm?id=7; "/p/print.htm" is
// root-relative and replaces the path; "7" goes into " show.asp?id=<%FILEID%> ", is trimmed and
// joined as /news/show.asp?id=7.
INSTANTIATE_TEST_SUITE_P(Addresses, LevelTest,
                         ::testing::Values(LevelCase{"print.htm?id=7", "", "/news/print.htm", "?id=7"},
                                           LevelCase{"/p/print.htm", "", "/p/print.htm", ""},
                                           LevelCase{"7", " show.asp?id=<%FILEID%> ", "/news/show.asp", "?id=7"}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                           // Names come from the captured value with the index appended.
                           return test::CaseName(info.param.captured, info.index);
                         });

// Three ways level 1 can fail: port 1 refuses the connection, the page is empty, or no link
// matches the level-1 rule; each gives a red error followed by a green hint.
TEST_F(ArticlePagesTest, LevelFailuresEndTheArticle) {
  struct Case {
    std::string name;
    std::string link;
    std::vector<std::string> lines;
  } cases[] = {
      {"unreachable", "http://127.0.0.1:1/a.htm", {"错误：访问采集页网址失败！", "提示：请使用采集规则-列表设置中的测试工具检查列表分析规则以及文章网址合成栏！"}},
      {"empty", server.Url("/empty.htm"), {"错误：采集结果为空！", "提示：请检查采集的目标网址是否能正常访问"}},
      {"no next", server.Url("/plain.htm"), {"错误：获取下级采集页面网址失败！", "提示：请检查采集规则-采集页设置中各采集页的下级页面网址规则及合成"}},
  };
  server.Route("/empty.htm", test::Reply::Html(""));
  server.Route("/plain.htm", test::Reply::Html("<p>no link here</p>"));
  for (const auto& c : cases) {
    // Clearing first lets ColourOf see only this case's lines.
    recorder.Clear();
    Load({{"pagesname", "一\r\n二"},
          {"pagesitem", "<@二@>正文<@/二@>"},
          {"pagesrule", "<@一@><a href=\"<%fileid%>\"><@/一@>"}},
         c.link);
    EXPECT_FALSE(Pages()) << c.name;
    EXPECT_EQ(ColourOf(c.lines[0]), run::Colour::kRed) << c.name;
    EXPECT_EQ(ColourOf(c.lines[1]), run::Colour::kGreen) << c.name;
  }
  // The busy flag plays no part: a failed fetch outside a step is reported
  // the same way and raises no stop of its own.
  recorder.Clear();
  // After EndWork and ClearStop no step is active and no stop is pending, so StopRequested
  // afterwards can only come from the fetch itself.
  Load({}, "http://127.0.0.1:1/a.htm");
  controller->state().EndWork();
  controller->state().ClearStop();
  EXPECT_FALSE(Pages());
  EXPECT_FALSE(controller->state().StopRequested());
  EXPECT_EQ(ColourOf("错误：访问采集页网址失败！"), run::Colour::kRed);
}

// An error status on any level is a page that could not be had, whether the
// server sends an error page or nothing: the red line carries the status.
TEST_F(ArticlePagesTest, ErrorStatusOnAnyLevelFailsTheArticle) {
  struct Case {
    std::string name;
    test::Reply first, second;
    std::string status;
  } cases[] = {
      {"article page 404 with a page", test::Reply::Html("<h1>页面不存在</h1>", 404), test::Reply::Html("二"),
       "404 Not Found"},
      {"article page 404 without a body", test::Reply::Html("", 404), test::Reply::Html("二"), "404 Not Found"},
      {"second level 503", test::Reply::Html("<a href=\"2.htm\">"), test::Reply::Html("忙", 503),
       "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    recorder.Clear();
    // The case's index, from its address in the array, keeps each case's routes apart: /s0, /s1,
    // /s2.
    const std::string dir = "/s" + std::to_string(&c - cases);
    server.Route(dir + "/1.htm", c.first);
    server.Route(dir + "/2.htm", c.second);
    Load({{"pagesname", "一\r\n二"}, {"pagesitem", "<@二@>正文<@/二@>"}, {"pagesrule", "<@一@><a href=\"<%fileid%>\"><@/一@>"}},
         server.Url(dir + "/1.htm"));
    EXPECT_FALSE(Pages()) << c.name;
    std::optional<run::Colour> colour;
    for (const auto& line : recorder.Lines(run::Pane::kWork))
      if (line.text.starts_with("错误：访问采集页网址失败！") && line.text.find(c.status) != std::string::npos)
        colour = line.colour;
    EXPECT_EQ(colour, run::Colour::kRed) << c.name;
    // One request per page: a page that answered, even with an error status, is not asked for
    // again.
    EXPECT_EQ(server.Requests(dir + "/1.htm").size(), 1u) << c.name;  // an answer is not retried
  }
}

// The article step marks an article whose page answers 404 as a failed page
// fetch, like one that could not be read.
TEST_F(ArticlePagesTest, ArticleStepMarksA404ArticleAsAFailedFetch) {
  // /gone.htm has no route; the test expects its answer to carry 404 Not Found and the row to end
  // with actionflag 1 and errflag 2.
  int plan_id = AddPlan(AddCj({}), AddKey());
  int id = Insert("list", {{"planid", std::to_string(plan_id)}, {"title", "文章"}, {"link", server.Url("/gone.htm")},
                           {"listlink", server.Url("/list.htm")}});
  plans.Load(db);
  controller->BeginWork();
  controller->ProcessArticle(std::to_string(id));
  controller->EndWork();
  EXPECT_EQ(Text("select actionflag || ',' || errflag from list"), "1,2");
  EXPECT_TRUE(Worked("404 Not Found"));
}

// ----------------------------------------------------- collection mode

const Columns kCollectionMode = {{"subpageflag", "1"},
                                 {"RLpage", "<div class=\"pages\"><%content%></div>"},
                                 {"RLpageurl", "<a href=\"<%fileid%>\">"}};

// Collection mode gathers page links from every page it fetches, not only the first, and skips
// addresses it already has.
TEST_F(ArticlePagesTest, CollectionModeFindsLinksOnLaterPages) {
  // Page 1 knows only page 2; page 2 links to 1 (under its own address), 2
  // and 3; page 3 links to 4 written root-relative.
  server.Route("/a/1.htm", test::Reply::Html("第一页<div class=\"pages\"><a href=\"1_2.htm\"></div>"));
  server.Route("/a/1_2.htm", test::Reply::Html(
      "第二页<div class=\"pages\"><a href=\"" + server.Url("/a/1.htm") +
      "\"><a href=\"1_2.htm\"><a href=\"1_3.htm\"></div>"));
  server.Route("/a/1_3.htm", test::Reply::Html("第三页<div class=\"pages\"><a href=\"/a/1_4.htm\"></div>"));
  server.Route("/a/1_4.htm", test::Reply::Html("第四页"));
  Load(kCollectionMode, server.Url("/a/1.htm"));
  ASSERT_TRUE(Pages());
  ASSERT_TRUE(Content());
  EXPECT_EQ(ContentParts(), (std::vector<std::string>{
                                "第一页<div class=\"pages\"><a href=\"1_2.htm\"></div>",
                                "第二页<div class=\"pages\"><a href=\"" + server.Url("/a/1.htm") +
                                    "\"><a href=\"1_2.htm\"><a href=\"1_3.htm\"></div>",
                                "第三页<div class=\"pages\"><a href=\"/a/1_4.htm\"></div>", "第四页"}));
  // Each page once, each with the page before it as referer.
  EXPECT_EQ(server.Requests("/a/1.htm").size(), 1u);
  auto third = server.Requests("/a/1_3.htm");
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].Header("Referer"), server.Url("/a/1_2.htm"));
  // Page 4 has no pages block, so its page area matches nothing; that is a hint, not a failure.
  EXPECT_TRUE(Worked("提示：正文分页-分析分页区域无匹配"));  // page 4 has no page area
  EXPECT_TRUE(Logged(run::Pane::kAnalysis, ">>分页链接分析结果："));
  EXPECT_TRUE(Logged(run::Pane::kSource, ">>分页" + server.Url("/a/1_2.htm") + "源文件:"));
}

// No page area is set, so the link rule searches the whole page; URLpage turns the captured 2 into
// page.asp?p=2, joined against /b/7.htm.
TEST_F(ArticlePagesTest, CollectionModeComposesLinksAgainstTheFirstPage) {
  server.Route("/b/7.htm", test::Reply::Html("一<span>[2]</span>"));
  server.Route("/b/page.asp", test::Reply::Html("二"));
  Columns rule = {{"subpageflag", "1"}, {"RLpageurl", "<span>[<%fileid%>]</span>"},
                  {"URLpage", "page.asp?p=<%fileid%>"}};
  Load(rule, server.Url("/b/7.htm"));
  ASSERT_TRUE(Pages());
  ASSERT_TRUE(Content());
  EXPECT_EQ(ContentParts(), (std::vector<std::string>{"一<span>[2]</span>", "二"}));
  ASSERT_EQ(server.Requests("/b/page.asp").size(), 1u);
  EXPECT_EQ(server.Requests("/b/page.asp")[0].target, "/b/page.asp?p=2");
}

TEST_F(ArticlePagesTest, ContentPageThatFailsKeepsThePagesSoFar) {
  server.Route("/c/1.htm", test::Reply::Html("一<div class=\"pages\"><a href=\"2.htm\"><a href=\"3.htm\"></div>"));
  server.Route("/c/2.htm", test::Reply::Html("二"));
  // The body is cut after 10 of its 1000 bytes, so page 3 cannot be read.
  test::Reply dropped = test::Reply::Html(std::string(1000, 'x'));
  dropped.drop = true;
  dropped.dropAfter = 10;
  server.Route("/c/3.htm", dropped);
  server.Route("/c/4.htm", test::Reply::Html("四"));
  Load(kCollectionMode, server.Url("/c/1.htm"));
  ASSERT_TRUE(Pages());
  EXPECT_TRUE(Content());  // the article goes on
  // Pages 1 and 2 are kept; the failed page adds nothing and ends the collection without raising a
  // stop.
  EXPECT_EQ(ContentParts().size(), 2u);
  EXPECT_TRUE(Worked("提示：未访问到分页网址，请检查分页网址是否正确"));
  EXPECT_TRUE(Worked("状态：访问网页失败（"));
  EXPECT_FALSE(controller->state().StopRequested());
}

TEST_F(ArticlePagesTest, ContentPageWithAnErrorStatusIsNotAppended) {
  server.Route("/j/1.htm", test::Reply::Html("一<div class=\"pages\"><a href=\"2.htm\"><a href=\"3.htm\"></div>"));
  server.Route("/j/2.htm", test::Reply::Html("<h1>Not Found</h1>", 404));
  server.Route("/j/3.htm", test::Reply::Html("三"));
  Load(kCollectionMode, server.Url("/j/1.htm"));
  ASSERT_TRUE(Pages());
  EXPECT_TRUE(Content());  // the article goes on with the pages before it
  // Page 3 is linked from page 1 yet is not appended: the 404 on page 2 ends the collection there.
  EXPECT_EQ(ContentParts().size(), 1u);
  EXPECT_TRUE(Worked("提示：未访问到分页网址，请检查分页网址是否正确（HTTP/1.1 404 Not Found）"));
}

// All the pages of one article together stay under the byte cap: the page
// that would pass it ends the collection, with a purple line.
TEST_F(ArticlePagesTest, ByteCapOnAllPagesEndsContentPages) {
  // Each page is 1000 bytes plus a 41-byte pages block, 1041 in all, so three pages with
  // separators stay under 3500 and a fourth would reach about 4164.
  const std::string page(1000, 'p');
  for (int i = 1; i <= 5; ++i) {
    std::string next = i < 5 ? "<div class=\"pages\"><a href=\"" + std::to_string(i + 1) + ".htm\"></div>" : "";
    server.Route("/k/" + std::to_string(i) + ".htm", test::Reply::Html(page + next));
  }
  Load(kCollectionMode, server.Url("/k/1.htm"));
  ASSERT_TRUE(Pages());
  // The cap is passed in here; Content uses the call without one.
  EXPECT_TRUE(CollectContentPages(data, *client, 3500));
  EXPECT_EQ(ContentParts().size(), 3u);
  EXPECT_LE(file.pagecode.at(static_cast<size_t>(file.contentlevel)).size(), 3500u);
  EXPECT_EQ(ColourOf("警告：文章网页总量超过3500字节，不再采集后续分页"), run::Colour::kPurple);
  // Page 5 is never asked for, since the collection ended at page 4.
  EXPECT_TRUE(server.Requests("/k/5.htm").empty());
}

TEST_F(ArticlePagesTest, EmptyContentPageEndsCollectionMode) {
  server.Route("/d/1.htm", test::Reply::Html("一<div class=\"pages\"><a href=\"2.htm\"></div>"));
  // An empty page 2 is not appended and ends the collection, leaving page 1 alone.
  server.Route("/d/2.htm", test::Reply::Html(""));
  Load(kCollectionMode, server.Url("/d/1.htm"));
  ASSERT_TRUE(Pages());
  EXPECT_TRUE(Content());
  EXPECT_EQ(ContentParts().size(), 1u);
  EXPECT_TRUE(Worked("提示：未取得分页网页源码"));
}

// ---------------------------------------------------------- logic mode

struct NumberCase {
  std::string start, end;
  int step;
  std::vector<std::string> numbers;
};

class LogicNumbersTest : public ArticlePagesTest, public ::testing::WithParamInterface<NumberCase> {};

// subpageRL2 takes 42 out of the current address, subpageurl2 puts it and each number into
// 42_<n>.htm, and the first address stays first.
TEST_P(LogicNumbersTest, BuildsTheNumberedAddresses) {
  const NumberCase& c = GetParam();
  file.cj.subpageRL2 = "/e/<%fileid%>.htm";
  // <%STEP%> here and <%step%> in the later tests both work, so the placeholder is matched
  // ignoring case.
  file.cj.subpageurl2 = "<%fileid%>_<%STEP%>.htm";
  file.cj.subpagestart = c.start;
  file.cj.subpageend = c.end;
  file.cj.subpagestep = c.step;
  std::vector<std::string> pages{server.Url("/e/42.htm")};
  BuildLogicPageUrls(file, log, pages);
  std::vector<std::string> expected{server.Url("/e/42.htm")};
  for (const auto& n : c.numbers) expected.push_back(server.Url("/e/42_" + n + ".htm"));
  EXPECT_EQ(pages, expected) << c.start << ".." << c.end;
}

// Traces: 2 to 10 by 3 gives 2, 5, 8 (11 passes the end); 02 keeps two digits; 10 to 02 by 4
// counts down 10, 06, 02; a step of 0 gives only the start.
INSTANTIATE_TEST_SUITE_P(Numbers, LogicNumbersTest,
                         ::testing::Values(NumberCase{"2", "10", 3, {"2", "5", "8"}},
                                           NumberCase{"2", "8", 3, {"2", "5", "8"}},
                                           NumberCase{"02", "10", 3, {"02", "05", "08"}},
                                           NumberCase{"10", "02", 4, {"10", "06", "02"}},
                                           NumberCase{"3", "3", 1, {"3"}},
                                           NumberCase{"1", "5", 0, {"1"}}),  // no step: one page
                         [](const ::testing::TestParamInfo<NumberCase>& info) {
                           // The name spells the range and step; the index keeps equal spellings
                           // apart.
                           const NumberCase& c = info.param;
                           return test::CaseName(c.start + " to " + c.end + " step " + std::to_string(c.step),
                                                 info.index);
                         });

// A start that is not a number adds no address and gives a red line; a decomposition rule that
// does not match the address gives a purple warning.
TEST_F(ArticlePagesTest, LogicNumbersThatAreNotIntegersAddNothing) {
  file.cj.subpageRL2 = "/e/<%fileid%>.htm";
  file.cj.subpageurl2 = "<%fileid%>_<%step%>.htm";
  file.cj.subpagestart = "x";
  file.cj.subpageend = "5";
  std::vector<std::string> pages{server.Url("/e/42.htm")};
  BuildLogicPageUrls(file, log, pages);
  EXPECT_EQ(pages.size(), 1u);
  EXPECT_EQ(ColourOf("错误：正文分页-逻辑方式中分页增量起始编号必须为数字"), run::Colour::kRed);
  file.cj.subpageRL2 = "/nomatch/<%fileid%>.htm";
  BuildLogicPageUrls(file, log, pages);
  EXPECT_EQ(ColourOf("警告：分页网址分解结果为空！"), run::Colour::kPurple);
}

// Pages 02 to 05 by 1; a page must hold subpagecode to count, and one without subpageendcode is
// taken as the last.
const Columns kLogicMode = {{"subpageflag", "2"},          {"subpageRL2", "/f/<%fileid%>.htm"},
                            {"subpageurl2", "<%fileid%>_<%step%>.htm"}, {"subpagestart", "02"},
                            {"subpageend", "05"},          {"subpagestep", "1"},
                            {"subpagecode", "<!--ARTICLE-->"}, {"subpageendcode", "下一页"}};

TEST_F(ArticlePagesTest, LogicModeStopsAtTheLastPageSignature) {
  // The pages write the signature in lower case, and the assertions show it still matches.
  server.Route("/f/9.htm", test::Reply::Html("<!--article-->一 下一页"));
  server.Route("/f/9_02.htm", test::Reply::Html("<!--article-->二 下一页"));
  server.Route("/f/9_03.htm", test::Reply::Html("<!--article-->三"));  // no "next": the last page
  server.Route("/f/9_04.htm", test::Reply::Html("<!--article-->四 下一页"));
  Load(kLogicMode, server.Url("/f/9.htm"));
  ASSERT_TRUE(Pages());
  ASSERT_TRUE(Content());
  EXPECT_EQ(ContentParts(), (std::vector<std::string>{"<!--article-->一 下一页", "<!--article-->二 下一页",
                                                      "<!--article-->三"}));
  EXPECT_TRUE(Worked("提示：已到达尾页"));
  // Page 03 lacked 下一页, so the collection stopped there and 04 was never requested.
  EXPECT_TRUE(server.Requests("/f/9_04.htm").empty());
  EXPECT_TRUE(Logged(run::Pane::kAnalysis, ">>分页网址合成结果:"));
}

TEST_F(ArticlePagesTest, LogicModeDropsAPageWithoutTheValidSignature) {
  server.Route("/f/8.htm", test::Reply::Html("<!--ARTICLE-->一 下一页"));
  server.Route("/f/8_02.htm", test::Reply::Html("<!--ARTICLE-->二 下一页"));
  // Page 03 lacks the signature: it is dropped, and the collection ends without asking for 04.
  server.Route("/f/8_03.htm", test::Reply::Html("<p>页面不存在</p>"));
  Load(kLogicMode, server.Url("/f/8.htm"));
  ASSERT_TRUE(Pages());
  ASSERT_TRUE(Content());
  EXPECT_EQ(ContentParts().size(), 2u);
  EXPECT_TRUE(Worked("提示：非有效分页"));
  EXPECT_TRUE(server.Requests("/f/8_04.htm").empty());
}

// ------------------------------------------------------- configuration

TEST_F(ArticlePagesTest, ConfigurationErrorsFailTheStep) {
  // Each rule is broken in one way: a page area without <%content%>, a link rule without
  // <%fileid%>, a composition without it, a blank decomposition rule, a missing start or end
  // number, or a composition without placeholders.
  struct Case {
    Columns rule;
    std::string line;
  } cases[] = {
      {{{"subpageflag", "1"}, {"RLpage", "<div>"}, {"RLpageurl", "<a href=\"<%fileid%>\">"}},
       "错误：正文分页-采集方式中分页区域规则无效"},
      {{{"subpageflag", "1"}, {"RLpageurl", "<a href=\"\">"}}, "错误：正文分页-采集方式中分页链接规则未填或无效"},
      {{{"subpageflag", "1"}, {"RLpageurl", "<a href=\"<%FileId%>\">"}, {"URLpage", "page.htm"}},
       "错误：正文分页-采集方式中分页网址合成无效"},
      {{{"subpageflag", "2"}, {"subpageRL2", " "}}, "错误：正文分页-逻辑方式中当前网址分解规则未填或无效"},
      {{{"subpageflag", "2"}, {"subpageRL2", "<%fileid%>"}}, "错误：正文分页-逻辑方式中分页增量起始编号未填"},
      {{{"subpageflag", "2"}, {"subpageRL2", "<%fileid%>"}, {"subpagestart", "1"}},
       "错误：正文分页-逻辑方式中分页增量结束编号未填"},
      {{{"subpageflag", "2"}, {"subpageRL2", "<%fileid%>"}, {"subpagestart", "1"}, {"subpageend", "3"},
        {"subpageurl2", "x.htm"}},
       "错误：正文分页-逻辑方式中分页网址合成规则未填或无效"},
  };
  server.Route("/g.htm", test::Reply::Html("页"));
  for (const auto& c : cases) {
    recorder.Clear();
    Load(c.rule, server.Url("/g.htm"));
    // Configuration is checked by the content stage alone, so fetching the levels still succeeds.
    ASSERT_TRUE(Pages());
    EXPECT_FALSE(Content()) << c.line;
    EXPECT_EQ(ColourOf(c.line), run::Colour::kRed) << c.line;
    // The red error is followed by a green hint as the last line.
    EXPECT_EQ(recorder.Lines(run::Pane::kWork).back().colour, run::Colour::kGreen) << c.line;
  }
}

TEST_F(ArticlePagesTest, NoPaginationOrNoContentLevelSucceedsAtOnce) {
  server.Route("/h.htm", test::Reply::Html("页"));
  Load({}, server.Url("/h.htm"));
  ASSERT_TRUE(Pages());
  EXPECT_TRUE(Content());
  // pagesitem names a level not listed in pagesname, so no level holds 正文 and contentlevel is -1;
  // Content then has nothing to fetch.
  Load({{"subpageflag", "1"}, {"RLpageurl", "<%fileid%>"}, {"pagesitem", "<@正文页@>标题<@/正文页@>"}},
       server.Url("/h.htm"));
  EXPECT_EQ(file.contentlevel, -1);
  ASSERT_TRUE(Pages());
  EXPECT_TRUE(Content());
  // Both Loads fetched /h.htm once each; pagination added no request.
  EXPECT_EQ(server.Requests("/h.htm").size(), 2u);
}

// A page on which a rule of the article stages stops at the matching limit
// gives nothing of that page: the stage fails with a red line.
TEST_F(ArticlePagesTest, RuleStoppedAtTheMatchLimitFailsTheStage) {
  // A long tail of entries that a rule with three gaps and a line break (any
  // run of blanks) backtracks over until the engine gives up; /m/1.htm has
  // two matching links before it.
  std::string tail;
  while (tail.size() < 300 * 1024) tail += "<li><a href=\"/x.htm\">z</a></li>\n";
  std::string head = "<div class=\"pages\">";
  // Pages 2 and 3 match the rule fully; the tail entries never have zzz after </a>, so each one
  // costs the engine a long backtrack.
  for (int i = 2; i <= 3; ++i) head += "<li><a href=\"" + std::to_string(i) + ".htm\">T</a>zzz</li>\n";
  server.Route("/m/1.htm", test::Reply::Html(head + tail + "</div>"));
  server.Route("/m/tail.htm", test::Reply::Html(tail));
  server.Route("/m/2.htm", test::Reply::Html("二"));
  server.Route("/m/3.htm", test::Reply::Html("三"));
  // A rule with three gaps and a line break that can stand for any run of blanks.
  const std::string link_rule = "<li><%var%><a\r\n<%var%>href=\"<%fileid%>\"><%var%></a>zzz";

  // Page links: two found, then the limit.
  Load({{"subpageflag", "1"}, {"RLpageurl", link_rule}}, server.Url("/m/1.htm"));
  // The link rule hits its limit on page 1, so even the two links it found are dropped and page 2
  // is never requested.
  ASSERT_TRUE(Pages());
  EXPECT_FALSE(Content());
  EXPECT_EQ(ColourOf("错误：分页链接规则在本页达到匹配上限，结果可能不完整，已放弃本页"), run::Colour::kRed);
  EXPECT_TRUE(server.Requests("/m/2.htm").empty());

  // The next level's address.
  recorder.Clear();
  // The same rule as the level-1 address rule: the next level's address is given up as well.
  Load({{"pagesname", "一\r\n二"}, {"pagesitem", "<@二@>正文<@/二@>"}, {"pagesrule", "<@一@>" + link_rule + "<@/一@>"}},
       server.Url("/m/tail.htm"));
  EXPECT_FALSE(Pages());
  EXPECT_EQ(ColourOf("错误：下级页面网址规则在本页达到匹配上限，结果可能不完整，已放弃本页"), run::Colour::kRed);

  // The title and the body.
  for (const std::string item : {"标题", "正文"}) {
    recorder.Clear();
    Load({}, server.Url("/m/tail.htm"));
    ASSERT_TRUE(Pages());
    for (auto& para : file.paraitems) {
      if (para.name != item) continue;
      para.rule = "<li><%var%><a\r\n<%var%>href=\"<%content%>\"><%var%></a>zzz";
      para.postname = "p";
      para.level = 1;
    }
    DataItemContext items{controller->state(), log, synonyms, 5};
    const int code = item == "标题" ? ProcessTitle(file, items) : ProcessDataItems(file, items);
    EXPECT_EQ(code, kItemsFailed) << item;
    EXPECT_EQ(ColourOf("错误：" + item + "数据项规则在本页达到匹配上限，结果可能不完整，已放弃本页"), run::Colour::kRed)
        << item;
  }
}

TEST_F(ArticlePagesTest, StopBeforeAContentPageFailsTheStep) {
  server.Route("/i/1.htm", test::Reply::Html("一<div class=\"pages\"><a href=\"2.htm\"></div>"));
  server.Route("/i/2.htm", test::Reply::Html("二"));
  Load(kCollectionMode, server.Url("/i/1.htm"));
  ASSERT_TRUE(Pages());
  // A stop raised after the levels are in makes Content fail before it requests page 2.
  controller->state().RequestStop();
  EXPECT_FALSE(Content());
  EXPECT_TRUE(server.Requests("/i/2.htm").empty());
}

}  // namespace
}  // namespace kestrin::collect::testing
