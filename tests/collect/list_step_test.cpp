// List steps against a loopback site: address lists and automatic lists,
// real list pages in both encodings, entry filters and limits, and the
// duplicate test of the queue.
#include <sqlite3.h>

#include <algorithm>

#include "collect/list_collect.h"
#include "list_fixture.h"
#include "pattern/text_codec.h"
#include "support/case_name.h"

namespace kestrin::collect::testing {
namespace {

using Links = std::vector<std::pair<std::string, std::string>>;

// ------------------------------------------------------------ address lists

TEST_F(CollectTest, AddressListOfThreeLinesIsWalkedOneLinePerStepAndRotated) {
  server.Route("/a.htm", test::Reply::Html(ListPage({{"/n/1.htm", "第一篇文章"}, {"/n/2.htm", "第二篇文章"}})));
  server.Route("/b.htm", test::Reply::Html(ListPage({{"/n/3.htm", "第三篇文章"}})));
  server.Route("/c.htm", test::Reply::Html(ListPage({{"/n/4.htm", "第四篇文章"}, {"/n/1.htm", "第一篇文章"}})));
  const std::string a = server.Url("/a.htm"), b = server.Url("/b.htm"), c = server.Url("/c.htm");
  // Urllist is written with CRLF separators, leading blanks and a trailing blank on the middle
  // line, so the trimming done by the rotation shows in the stored text. The compose rule puts
  // each root-relative link after the server root.
  int cj = AddCj({{"Urllist", a + "\r\n  " + b + " \r\n" + c}, {"Urlfile", server.Url("") + "<%fileid%>"}});
  int plan = AddPlan(cj, AddKey());

  // The line taken goes to the end trimmed; the others stay as written.
  const std::vector<std::string> expected_lists = {"  " + b + " \r\n" + c + "\r\n" + a,
                                                   c + "\r\n" + a + "\r\n" + b, a + "\r\n" + b + "\r\n" + c};
  // Each step takes the first line, fetches it and writes the list back with that line trimmed at
  // the end. Trace: "a␍␊  b ␍␊c" becomes "  b ␍␊c␍␊a"; then "  b " is taken and moved as "b",
  // giving "c␍␊a␍␊b"; then c, giving "a␍␊b␍␊c".
  for (int step = 0; step < 3; ++step) {
    CollectList(plan);
    EXPECT_EQ(Text("select Urllist from rule_c"), expected_lists[step]) << step;
  }
  // One request per step, in line order: each address is fetched exactly once over the three
  // steps.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/a.htm", "/b.htm", "/c.htm"}));
  // Every page's new links, once: 1.htm on the third page was queued before.
  EXPECT_EQ(Queue("link"), (std::vector<std::string>{server.Url("/n/1.htm"), server.Url("/n/2.htm"),
                                                     server.Url("/n/3.htm"), server.Url("/n/4.htm")}));
  // listlink records the list page each queued row came from. Page a gave two rows, b gave one,
  // and c gave only /n/4.htm, because /n/1.htm was already queued.
  EXPECT_EQ(Queue("listlink"), (std::vector<std::string>{a, a, b, c}));
  // The list address goes to the analysis pane and the fetched source to the source pane; both are
  // matched by their line prefix.
  EXPECT_TRUE(Logged(run::Pane::kAnalysis, ">>列表网址："));
  EXPECT_TRUE(Logged(run::Pane::kSource, "列表网页源文件："));
  EXPECT_EQ(ColourOf("状态：采集文章列表更新结束"), run::Colour::kBlue);
  // Each step says how many new links its page gave: the third page one of two.
  EXPECT_TRUE(Worked("状态：本页找到 1 个新文章网址（共 2 个列表项）"));
  EXPECT_EQ(ColourOf("状态：本页找到 1 个新文章网址（共 2 个列表项）"), run::Colour::kBlue);

  // Back at the first page: nothing new.
  recorder.Clear();
  // A fourth step starts over at a, since the rotation has brought the list back to its written
  // order. Both of a's entries are queued already, so the row count stays at four.
  CollectList(plan);
  EXPECT_TRUE(Worked("状态：本页找到 0 个新文章网址（共 2 个列表项）"));
  EXPECT_EQ(Queue("id").size(), 4u);
  // The last request confirms the rotation picked a again rather than staying on c.
  EXPECT_EQ(server.Requests().back().target, "/a.htm");
}

// ChooseListUrl is driven directly with a hand-built ListStepData, so the rotation of a bad line
// can be seen without CollectList or any fetch.
TEST_F(CollectTest, BlankFirstLineGivesNoAddressAndIsRotated) {
  int plan_id = AddPlan(AddCj({}), AddKey());
  storage::TRDataPlan plan;
  storage::TRDataFile file;
  // Plan and rule are loaded from the test database by their ids, passed as strings.
  storage::LoadPlan(db, plan, std::to_string(plan_id));
  storage::LoadCj(db, file.cj, std::to_string(plan.rulecj));
  run::StepContext ctx{db, settings, log, controller->state()};
  // The trailing members start empty or zero; only the context, plan and file matter to
  // ChooseListUrl.
  run::ListStepData data{ctx, plan, file, {}, {}, {}, 0};
  // The list is set in memory only. Its first line holds a single blank, which trims to nothing.
  file.cj.Urllist = " \r\nhttp://127.0.0.1/a.htm";
  // A blank first line gives no address and returns false with the red error, yet it is still
  // rotated. The stored list becomes the second line, then CRLF, then the blank line trimmed to
  // empty.
  EXPECT_FALSE(ChooseListUrl(data));
  EXPECT_TRUE(Worked("错误：未取得有效的列表网址，请检查采集规则-列表设置！"));
  EXPECT_EQ(Text("select Urllist from rule_c"), "http://127.0.0.1/a.htm\r\n");
  // The in-memory list was rotated as well, so the next call finds the real address first and
  // returns it in listlink.
  EXPECT_TRUE(ChooseListUrl(data));
  EXPECT_EQ(file.listlink, "http://127.0.0.1/a.htm");

  recorder.Clear();
  // An empty Urllist is reported as a missing list address rather than a bad line. No fetch
  // happens in either case.
  file.cj.Urllist.clear();
  EXPECT_FALSE(ChooseListUrl(data));
  EXPECT_TRUE(Worked("错误：采集规则缺少列表网址！"));
  EXPECT_TRUE(server.Requests().empty());
}

// ---------------------------------------------------------- automatic lists

struct AutoListCase {
  std::string start, end;
  int step;
  // Strings keep their zero padding, so "08" and "8" are different expectations.
  std::vector<std::string> numbers;  // the list numbers taken, in order
};

class AutoListTest : public CollectTest, public ::testing::WithParamInterface<AutoListCase> {};

// autolist stays "1" while numbers remain and is stored as "0" once the last number is taken. The
// step after that falls back to the ordinary address list.
TEST_P(AutoListTest, TakesEveryNumberOnceThenGoesBackToTheAddressList) {
  const AutoListCase& c = GetParam();
  // /list.htm is where the rule's address list points when a case sets no Urllist; it is fetched
  // only after the automatic list ends.
  server.Route("/list.htm", test::Reply::Html(ListPage({{"/x.htm", "普通列表页"}})));
  for (const auto& n : c.numbers)
    server.Route("/list_" + n + ".htm", test::Reply::Html(ListPage({{"/n" + n + ".htm", "编号文章" + n}})));
  // The marker is written as <%ListID%>, mixed case, and each number taken replaces it in the
  // address.
  int cj = AddCj({{"autolist", "1"},
                  {"Urlautolist", server.Url("/list_<%ListID%>.htm")},
                  {"autoliststart", c.start},
                  {"autolistend", c.end},
                  {"autostep", std::to_string(c.step)},
                  {"Urlfile", server.Url("") + "<%fileid%>"}});
  int plan = AddPlan(cj, AddKey());
  // autolist is checked before each step: it must still be on while the numbers of the case are
  // being walked.
  for (size_t i = 0; i < c.numbers.size(); ++i) {
    EXPECT_EQ(Text("select autolist from rule_c"), "1") << i;
    CollectList(plan);
  }
  EXPECT_EQ(Text("select autolist from rule_c"), "0");
  CollectList(plan);  // the address list again
  std::vector<std::string> expected;
  for (const auto& n : c.numbers) expected.push_back("/list_" + n + ".htm");
  expected.push_back("/list.htm");
  EXPECT_EQ(Paths(), expected);
  // One row per numbered page plus the /x.htm row from the address list.
  EXPECT_EQ(Queue("id").size(), c.numbers.size() + 1);
}

// The cases cover kept padding ("08".."10"), counting down, padding taken from the start ("0001"
// to "3"), a step that stops short of the end (1, 5, 9 since 13 > 10), step 0 on a single number,
// and two spellings of one value ("8" and "08"), which gives one page.
INSTANTIATE_TEST_SUITE_P(
    Lists, AutoListTest,
    ::testing::Values(AutoListCase{"08", "10", 1, {"08", "09", "10"}},
                      AutoListCase{"10", "08", 1, {"10", "09", "08"}},
                      AutoListCase{"0001", "3", 1, {"0001", "0002", "0003"}},
                      AutoListCase{"1", "10", 4, {"1", "5", "9"}},    // 13 would pass the end
                      AutoListCase{"10", "1", 4, {"10", "6", "2"}},   // -2 would pass the end
                      AutoListCase{"5", "5", 0, {"5"}},
                      AutoListCase{"8", "08", 1, {"8"}}),            // same number, other digits
    [](const ::testing::TestParamInfo<AutoListCase>& info) {
      const AutoListCase& c = info.param;
      // CaseName turns the description and index into a valid parameterised test name.
      return test::CaseName(c.start + " to " + c.end + " step " + std::to_string(c.step), info.index);
    });

// NextAutoListStart returns the start for the next step and whether the current number was the
// last. For example "1".."3" with step 3 gives next "1" and last true, because 4 would pass 3.
TEST(AutoListNext, PaddingAndEnd) {
  struct Case {
    std::string start, end;
    int step;
    std::string next;
    bool last;
  } cases[] = {
      {"08", "10", 1, "09", false}, {"010", "8", 1, "9", false},  // counting down pads to the end's width
      {"9", "100", 1, "10", false}, {"1", "3", 2, "3", false},    {"1", "3", 3, "1", true},
      {"10", "10", 1, "10", true},  {"1", "1000000000000000000", 1, "2", false},
  };
  for (const auto& c : cases) {
    // ReadInteger's result is dereferenced unchecked; every start and end in these cases is a
    // valid integer.
    AutoListNext n = NextAutoListStart(c.start, *ReadInteger(c.start), c.end, *ReadInteger(c.end), c.step);
    EXPECT_EQ(n.start, c.next) << c.start << ".." << c.end;
    EXPECT_EQ(n.last, c.last) << c.start << ".." << c.end;
  }
  // A requested width of 20 still yields nine digits for 7. For a negative value the sign stands
  // outside the padded digits: -3 at width 3 is "-003".
  EXPECT_EQ(ZeroPadded(7, 20), "000000007");  // at most eight zeros
  EXPECT_EQ(ZeroPadded(-3, 3), "-003");
}

// Each of three misconfigured automatic lists ends the step with its own red line before any
// request is made.
TEST_F(CollectTest, AutomaticListMistakesAreReported) {
  struct Case {
    Columns columns;
    std::string line;
  } cases[] = {
      {{{"Urlautolist", ""}, {"autoliststart", "1"}, {"autolistend", "2"}}, "错误：采集规则自动列表网址缺少参数！"},
      {{{"Urlautolist", server.Url("/l.htm")}, {"autoliststart", "1"}, {"autolistend", "2"}},
       "错误：采集规则自动列表网址错误，无列表编号标记！"},
      {{{"Urlautolist", server.Url("/l<%listid%>.htm")}, {"autoliststart", "a1"}, {"autolistend", "2"}},
       "错误：采集规则自动列表网址起始结束编号格式无效！"},
  };
  for (auto& c : cases) {
    recorder.Clear();
    // autolist is forced on for every case, so only the three listed columns differ.
    c.columns["autolist"] = "1";
    int plan = AddPlan(AddCj(c.columns), AddKey());
    CollectList(plan);
    EXPECT_TRUE(Worked(c.line)) << c.line;
    EXPECT_EQ(ColourOf(c.line), run::Colour::kRed);
  }
  // Checked once after all cases: none of the misconfigurations reached the server.
  EXPECT_TRUE(server.Requests().empty());
}

// ------------------------------------------------------- real list pages

struct RealListCase {
  std::string file;
  // The value written to the rule's charset column; the cases pair 0, 1 and 2 with the two
  // encodings of the same page.
  int charset;
};

class RealListTest : public CollectTest, public ::testing::WithParamInterface<RealListCase> {};

TEST_P(RealListTest, QueuesTheAnnouncementsOfTheRealPage) {
  std::string bytes = test::RealPage(GetParam().file);
  // An empty result means the page file could not be read; the test stops before routing it.
  ASSERT_FALSE(bytes.empty());
  server.Route("/dfaets/news/infodisclosure/announcement/index.html",
               test::Reply::Html(bytes));
  // RLlist cuts out the announcement list, RLlisttitle takes the link and title of each entry, and
  // Urlfile prefixes the server root to the root-relative links.
  int cj = AddCj({{"Urllist", server.Url("/dfaets/news/infodisclosure/announcement/index.html")},
                  {"RLlist", "<ul class=\"glist fxq\"><%content%></ul>"},
                  {"RLlisttitle", "<a href=\"<%fileid%>\" title=\"<%title%>\" target=\"_blank\">"},
                  {"Urlfile", server.Url("") + "<%fileid%>"},
                  {"charset", std::to_string(GetParam().charset)},
                  {"sort", "0"}});
  int plan = AddPlan(cj, AddKey());
  CollectList(plan);
  std::vector<std::string> titles = Queue("title");
  // On a wrong count the failure also prints how many log lines were recorded, as a hint of how
  // far the step got.
  ASSERT_EQ(titles.size(), 10u) << recorder.Lines().size();
  // sort 0: the entry lowest on the page is queued first.
  EXPECT_EQ(titles.front(), "东方阿尔法基金管理有限公司关于公司住所变更的公告");
  EXPECT_EQ(titles.back(), "东方阿尔法优势产业混合型发起式证券投资基金可投资于科创板股票的公告");
  EXPECT_EQ(Queue("link").back(),
            server.Url("/dfaets/contents/2020/7/2-b51327b18dff4d8aa163774fcd9240e6.html"));
  // Whichever encoding the page had, every stored title must be valid UTF-8.
  for (const auto& t : titles) EXPECT_TRUE(pattern::IsValidUtf8(t));
}

// Charset 0 is run on both files, 2 only on the GBK bytes and 1 only on the UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(Pages, RealListTest,
                         ::testing::Values(RealListCase{"list-dfa66-announcement.gbk.html", 0},
                                           RealListCase{"list-dfa66-announcement.gbk.html", 2},
                                           RealListCase{"list-dfa66-announcement.html", 0},
                                           RealListCase{"list-dfa66-announcement.html", 1}),
                         [](const ::testing::TestParamInfo<RealListCase>& info) {
                           return test::CaseName(info.param.file + " charset " + std::to_string(info.param.charset),
                                                 info.index);
                         });

// ------------------------------------------------------- entries and filters

TEST_F(CollectTest, EntriesAreFilteredByLengthWordsAndDuplicates) {
  // Title lengths are counted in GBK bytes, two per Chinese character: six characters give 12,
  // within 10..20; four give 8; eleven give 22.
  server.Route("/list.htm",
               test::Reply::Html(ListPage({
                   {"/a.htm", "六个汉字标题"},           // 12 bytes: kept
                   {"/b.htm", "四个汉字"},               // 8 bytes: too short
                   {"/A.HTM", "六个汉字标题二"},         // same address in other case: dropped
                   {"/c.htm", "这是一个很长很长的标题"},  // 22 bytes: too long
                   {"/d.htm", "六个敏感词标题"},          // a sensitive word
                   {"/e.htm", "没有关键字标题"},          // lacks the collect word
                   {"/f.htm", " \t标题\r\n 六个字 "},     // trimmed, line breaks removed
               })));
  // <%FileID%> in mixed case still works as the marker in the compose rule.
  int cj = AddCj({{"len_t", "10"}, {"lentl", "20"}, {"Urlfile", server.Url("/show?u=<%FileID%>")}});
  // key_title words are split at line breaks, and one word is enough: the last entry contains 六个
  // but not 汉字. The blank first line of mg_title adds no word, so only 敏感 drops an entry.
  int plan = AddPlan(cj, AddKey({{"key_title", "六个\r\n汉字"}, {"mg_title", "\r\n敏感"}}));
  CollectList(plan);
  // Within one page /A.HTM counts as a repeat of /a.htm. The last title has its outer blanks
  // trimmed and the line break removed, keeping the single space that followed it.
  EXPECT_EQ(Queue("title"), (std::vector<std::string>{"六个汉字标题", "标题 六个字"}));
  EXPECT_EQ(Queue("link"), (std::vector<std::string>{server.Url("/show?u=/a.htm"), server.Url("/show?u=/f.htm")}));
}

TEST_F(CollectTest, RuleWithoutTitleMarkerUsesTheAddressAsTitleWithoutLengthTest) {
  server.Route("/list.htm", test::Reply::Html(ListPage({{"http://127.0.0.1/abc.htm", "x"}})));
  // The rule has no <%title%> marker, and len_t 100 would drop any title of normal length; the
  // address-as-title is not length-tested.
  int cj = AddCj({{"RLlisttitle", "<a href=\"<%fileid%>\">"}, {"len_t", "100"}});
  int plan = AddPlan(cj, AddKey());
  CollectList(plan);
  EXPECT_EQ(Queue("title"), (std::vector<std::string>{"http://127.0.0.1/abc.htm"}));
  // Full addresses need no compose rule: no warning.
  EXPECT_FALSE(Worked("警告：无文章网址合成规则"));
}

// Without 文章网址合成 a relative article link is made absolute against the
// list page's address, as a browser follows it; full addresses, links of
// another scheme and everything a compose rule makes stay as they are. The
// purple warning is only for relative links that cannot be completed.
TEST(ComposeArticleUrlsTest, WithoutARuleRelativeLinksFollowTheListPage) {
  // The list address defaults to a page under /news/ on port 8080; the first two cases clear it to
  // show what happens without one.
  struct Case {
    std::string urlfile, link, expected;
    std::string list = "http://127.0.0.1:8080/news/list_1.htm";
    bool warned = false;
  };
  // With an empty list address a relative link stays as it is and draws the warning, while a full
  // address needs nothing. The default list address resolves "2.htm" to /news/2.htm, "../old" to
  // /old, and "//host" to the list page's scheme.
  const Case cases[] = {
      {"", "a/1.htm", "a/1.htm", "", true},
      {"", "http://127.0.0.3/5.htm", "http://127.0.0.3/5.htm", "", false},
      {"", "/a/1.htm", "http://127.0.0.1:8080/a/1.htm"},
      {"", "2.htm", "http://127.0.0.1:8080/news/2.htm"},
      {"", "../old/3.htm?id=4&p=2", "http://127.0.0.1:8080/old/3.htm?id=4&p=2"},
      {"", "//127.0.0.2/4.htm", "http://127.0.0.2/4.htm"},
      {"", "http://127.0.0.3/5.htm", "http://127.0.0.3/5.htm"},
      {"", "javascript:void(0)", "javascript:void(0)"},
      {"", "mailto:a@example.com", "mailto:a@example.com"},
      {"http://127.0.0.1:8080<%fileid%>", "/a/1.htm", "http://127.0.0.1:8080/a/1.htm"},
      {"<%fileid%>.htm", "p/6", "p/6.htm"},
  };
  for (const Case& c : cases) {
    run::LogSink log;
    run::LogRecorder recorder(log);
    std::vector<run::ListEntry> entries = {{c.link, "标题", ""}};
    // The return value counts the links that were completed against the list page.
    const std::size_t resolved = ComposeArticleUrls(entries, c.urlfile, c.list, log);
    EXPECT_EQ(entries[0].link, c.expected) << c.urlfile << " " << c.link;
    EXPECT_EQ(recorder.Contains(run::Pane::kWork, "警告：无文章网址合成规则"), c.warned) << c.link;
    // Links are completed only when there is no compose rule and the link actually changed;
    // compose rules and full or other-scheme links count for nothing.
    EXPECT_EQ(resolved > 0, c.expected != c.link && c.urlfile.empty()) << c.link;
    // The note about resolved relative links is logged exactly when at least one link was
    // completed.
    EXPECT_EQ(recorder.Contains(run::Pane::kWork, kRelativeLinksResolved), resolved > 0) << c.link;
  }
}

TEST_F(CollectTest, MarkersWrittenInAnyOrderGiveTheirGroups) {
  server.Route("/list.htm", test::Reply::Html("<p><img src=\"t1.jpg\"><b>标题一</b><a href=\"/1.htm\">more</a></p>"
                                              "<p><img src=\"/t2.jpg\"><b>标题二</b><a href=\"/2.htm\">more</a></p>"));
  // The markers appear in the order litpic, title, fileid, unlike their usual order; each value
  // must still reach its own column.
  int cj = AddCj({{"RLlisttitle", "<img src=\"<%litpic%>\"><b><%title%></b><a href=\"<%fileid%>\">"},
                  {"Urllist", server.Url("/dir/list.htm")}});
  server.Route("/dir/list.htm", test::Reply::Html(
      "<p><img src=\"t1.jpg\"><b>标题一</b><a href=\"/1.htm\">more</a></p>"
      "<p><img src=\"/t2.jpg\"><b>标题二</b><a href=\"/2.htm\">more</a></p>"));
  int plan = AddPlan(cj, AddKey());
  CollectList(plan);
  EXPECT_EQ(Queue("title"), (std::vector<std::string>{"标题一", "标题二"}));
  // No compose rule: the links are taken against the list page, as a browser does.
  EXPECT_EQ(Queue("link"), (std::vector<std::string>{server.Url("/1.htm"), server.Url("/2.htm")}));
  EXPECT_TRUE(Worked(kRelativeLinksResolved));
  // Thumbnails are completed against /dir/list.htm too: "t1.jpg" becomes /dir/t1.jpg, while
  // "/t2.jpg" stays at the root.
  EXPECT_EQ(Queue("litpic"), (std::vector<std::string>{server.Url("/dir/t1.jpg"), server.Url("/t2.jpg")}));

  // ListGroupsOf numbers capture groups in the order the markers appear, matching marker names
  // regardless of case; an absent marker gets 0.
  ListRuleGroups g = ListGroupsOf("<%TITLE%>..<%fileid%>");
  EXPECT_EQ(g.title, 1);
  EXPECT_EQ(g.fileid, 2);
  EXPECT_EQ(g.litpic, 0);
}

TEST_F(CollectTest, GetnumKeepsTheFirstEntriesOrRandomOnesWithTheLast) {
  Links links;
  for (int i = 1; i <= 20; ++i) links.push_back({"/a" + std::to_string(i) + ".htm", "文章标题" + std::to_string(i)});
  server.Route("/list.htm", test::Reply::Html(ListPage(links)));
  // getnum 5 alone keeps the first five entries of the twenty in page order.
  int first = AddPlan(AddCj({{"getnum", "5"}}), AddKey());
  CollectList(first);
  // Without a compose rule the links are taken against the list page.
  EXPECT_EQ(Queue("link", first), (std::vector<std::string>{server.Url("/a1.htm"), server.Url("/a2.htm"),
                                                            server.Url("/a3.htm"), server.Url("/a4.htm"),
                                                            server.Url("/a5.htm")}));

  // selfchk makes each plan count only its own rows as duplicates; without it the first plan's
  // five rows would block entries here.
  int random = AddPlan(AddCj({{"getnum", "5"}, {"getrandom", "1"}}), AddKey(), {{"selfchk", "1"}});
  CollectList(random);
  std::vector<std::string> kept = Queue("link", random);
  ASSERT_EQ(kept.size(), 5u);
  // Random removal keeps the page's last entry, so /a20.htm survives among the five.
  EXPECT_EQ(kept.back(), server.Url("/a20.htm"));

  int all = AddPlan(AddCj({{"getnum", "5"}, {"getall", "1"}}), AddKey(), {{"selfchk", "1"}});
  CollectList(all);
  // getall queues all twenty entries despite getnum 5.
  EXPECT_EQ(Queue("link", all).size(), 20u);
}

TEST(LimitListItems, RandomRemovalNeverTakesTheLastEntry) {
  std::vector<run::ListEntry> entries;
  for (int i = 0; i < 6; ++i) entries.push_back({std::to_string(i), "t", ""});
  storage::TRDataCj cj;
  cj.getnum = 3;
  cj.getrandom = true;
  std::vector<size_t> asked;
  // Always the highest index offered: the one before the last.
  LimitListItems(entries, cj, [&](size_t n) {
    asked.push_back(n);
    return n - 1;
  });
  EXPECT_EQ(asked, (std::vector<size_t>{5, 4, 3}));
  std::vector<std::string> links;
  for (const auto& e : entries) links.push_back(e.link);
  EXPECT_EQ(links, (std::vector<std::string>{"0", "1", "5"}));
}

// --------------------------------------------------------- duplicate test

struct DuplicateCase {
  int chkmode;
  bool selfchk;
  // The first plan's page has /1.htm as 甲文章 and /2.htm; this field sets the other plan's title for
  // the same /1.htm.
  std::string second_title;   // the other plan's page: same links, this title for /1.htm
  size_t second_plan_rows;    // rows the other plan queues
};

class DuplicateTest : public CollectTest, public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(DuplicateTest, AcrossPlans) {
  const DuplicateCase& c = GetParam();
  server.Route("/one.htm", test::Reply::Html(ListPage({{"/1.htm", "甲文章"}, {"/2.htm", "乙文章"}})));
  server.Route("/two.htm", test::Reply::Html(ListPage({{"/1.htm", c.second_title}, {"/3.htm", "丙文章"}})));
  // Both plans share one chkmode and selfchk, so each case tests one setting across plans.
  Columns plan_columns = {{"chkmode", std::to_string(c.chkmode)}, {"selfchk", c.selfchk ? "1" : "0"}};
  int p1 = AddPlan(AddCj({{"Urllist", server.Url("/one.htm")}}), AddKey(), plan_columns);
  int p2 = AddPlan(AddCj({{"Urllist", server.Url("/two.htm")}}), AddKey(), plan_columns);
  // p1 runs first, so its rows exist when p2's duplicate test looks at /1.htm.
  CollectList(p1);
  CollectList(p2);
  EXPECT_EQ(Queue("id", p1).size(), 2u);
  EXPECT_EQ(Queue("id", p2).size(), c.second_plan_rows);
  // The same plan again: its own rows are found whatever selfchk says,
  // except without a test at all.
  CollectList(p2);
  // Under chkmode 3 a second run of p2 queues its rows again; under every other mode it adds
  // nothing.
  EXPECT_EQ(Queue("id", p2).size(), c.second_plan_rows * (c.chkmode == 3 ? 2 : 1));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DuplicateTest,
    ::testing::Values(DuplicateCase{0, false, "甲文章", 1},      // /1.htm known from the other plan
                      DuplicateCase{0, true, "甲文章", 2},       // only the plan's own rows count
                      DuplicateCase{0, false, "新标题", 1},      // address test ignores titles
                      DuplicateCase{1, false, "新标题", 2},      // title test: a new title is new
                      DuplicateCase{1, false, "甲文章", 1},
                      DuplicateCase{2, false, "新标题", 2},      // both must match
                      DuplicateCase{2, false, "甲文章", 1},
                      DuplicateCase{3, false, "甲文章", 2}),     // no test at all
    [](const ::testing::TestParamInfo<DuplicateCase>& info) {
      const DuplicateCase& c = info.param;
      // Names record the mode, the selfchk flag and whether the second title repeats the first.
      return test::CaseName("chkmode " + std::to_string(c.chkmode) + (c.selfchk ? " selfchk" : "") +
                                (c.second_title == "甲文章" ? " same title" : " new title"),
                            info.index);
    });

TEST_F(CollectTest, BlankTitlesAreSkippedByTitleTests) {
  // The first title is only &nbsp; entities, which decode to a blank title.
  server.Route("/list.htm", test::Reply::Html(ListPage({{"/1.htm", "&nbsp;&nbsp;"}, {"/2.htm", "好文章"}})));
  for (int mode : {0, 1, 2}) {
    // Each plan in the loop uses selfchk so that the rows of the earlier modes do not count
    // against it.
    int plan = AddPlan(AddCj({}), AddKey(), {{"chkmode", std::to_string(mode)}, {"selfchk", "1"}});
    CollectList(plan);
    EXPECT_EQ(Queue("title", plan), (std::vector<std::string>{"好文章"})) << mode;
  }
  int plan = AddPlan(AddCj({}), AddKey(), {{"chkmode", "3"}});
  CollectList(plan);
  // Without a duplicate test the blank title is kept and stored as a single space.
  EXPECT_EQ(Queue("title", plan), (std::vector<std::string>{" ", "好文章"}));
}

// Rows are read back in id order. Sort 0 gives ids from the bottom of the page upward, so 下 comes
// first; sort 1 keeps page order.
TEST_F(CollectTest, SortOrderDecidesTheIds) {
  server.Route("/list.htm", test::Reply::Html(ListPage({{"/1.htm", "上"}, {"/2.htm", "中"}, {"/3.htm", "下"}})));
  int up = AddPlan(AddCj({{"sort", "0"}}), AddKey(), {{"selfchk", "1"}});
  int down = AddPlan(AddCj({{"sort", "1"}}), AddKey(), {{"selfchk", "1"}});
  CollectList(up);
  CollectList(down);
  EXPECT_EQ(Queue("title", up), (std::vector<std::string>{"下", "中", "上"}));
  EXPECT_EQ(Queue("title", down), (std::vector<std::string>{"上", "中", "下"}));
}

// The stop flag raised by the second insert: the rows written so far are
// committed and the database is left without an open transaction.
TEST_F(CollectTest, StopDuringQueueingKeepsTheRowsInserted) {
  Links links;
  for (int i = 1; i <= 5; ++i) links.push_back({"/" + std::to_string(i) + ".htm", "标题" + std::to_string(i)});
  server.Route("/list.htm", test::Reply::Html(ListPage(links)));
  int plan = AddPlan(AddCj({}), AddKey());
  struct Hook {
    run::RunState* state;
    int inserts = 0;
  } hook{&controller->state()};
  // The step writes on the run's own connection.
  sqlite3* step_db = controller->StepDb().handle();
  sqlite3_update_hook(
      step_db,
      [](void* arg, int op, const char*, const char* table, sqlite3_int64) {
        auto* h = static_cast<Hook*>(arg);
        // Only inserts into list are counted; the stop is requested while the second row is being
        // written.
        if (op == SQLITE_INSERT && std::string_view(table) == "list" && ++h->inserts == 2) h->state->RequestStop();
      },
      &hook);
  CollectList(plan);
  // The hook is removed before the Hook object on the stack goes out of scope.
  sqlite3_update_hook(step_db, nullptr, nullptr);
  EXPECT_TRUE(Worked("状态：操作停止"));
  EXPECT_FALSE(Worked("状态：采集文章列表更新结束"));
  EXPECT_TRUE(sqlite3_get_autocommit(step_db));  // nothing left open
  // A separate connection on the same file sees only committed rows: two.
  storage::Database other;
  ASSERT_TRUE(other.Open(dir.File("KS.db")));
  EXPECT_EQ(other.QueryInt("select count(*) from list"), 2);
}

// --------------------------------------------------------------- failures

TEST_F(CollectTest, StepFailuresLeaveTheQueueAlone) {
  struct Case {
    std::string name;
    Columns columns;
    std::optional<std::string> page;  // nullopt: no route
    std::vector<std::string> lines;
  } cases[] = {
      {"unreachable", {{"Urllist", "http://127.0.0.1:1/list.htm"}}, std::nullopt,
       {"状态：访问网页失败（", "错误：访问列表网址失败！", "提示：请检查采集规则-列表设置中列表网址及自动列表网址"}},
      {"empty page", {}, "", {"错误：未采集到列表网页源文件！"}},
      {"no region", {{"RLlist", "<div id=\"none\"><%content%></div>"}}, ListPage({{"/1.htm", "标题"}}),
       {"错误：列表区域分析无结果，请检查列表区域规则！"}},
      {"no fileid", {{"RLlisttitle", "<a href=\"<%title%>\">"}}, ListPage({{"/1.htm", "标题"}}),
       {"错误：列表分析规则中缺少文章地址标记（<%fileid%>）！"}},
      {"no match", {{"RLlisttitle", "<b href=\"<%fileid%>\">"}}, ListPage({{"/1.htm", "标题"}}),
       {"错误：列表分析无结果，请检查采集规则-列表设置中的列表分析规则！"}},
      {"nothing left", {{"len_t", "50"}}, ListPage({{"/1.htm", "标题"}}),
       {"状态：无可用列表项", "提示：1.当前列表网址中符合条件的文章可能已采集完成"}},
  };
  for (const auto& c : cases) {
    recorder.Clear();
    // The case's index in the array gives each case its own path, such as /0.htm, so routes do not
    // collide.
    std::string path = "/" + std::to_string(&c - cases) + ".htm";
    if (c.page) server.Route(path, test::Reply::Html(*c.page));
    Columns columns = c.columns;
    // try_emplace sets the list address only when the case did not give its own Urllist.
    columns.try_emplace("Urllist", server.Url(path));
    int plan = AddPlan(AddCj(columns), AddKey());
    CollectList(plan);
    for (const auto& line : c.lines) {
      EXPECT_TRUE(Worked(line)) << c.name << ": " << line;
      // Errors must be red and hints green; status lines are checked only for presence.
      if (line.starts_with("错误：")) {
        EXPECT_EQ(ColourOf(line), run::Colour::kRed) << line;
      } else if (line.starts_with("提示：")) {
        EXPECT_EQ(ColourOf(line), run::Colour::kGreen) << line;
      }
    }
  }
  // Across all failing cases the queue stays empty.
  EXPECT_TRUE(Queue("id").empty());
}

// A list page whose first entries match and whose long tail makes the rule
// backtrack until the engine's limit: nothing of the page is queued, and the
// red line says why.
TEST_F(CollectTest, RuleStoppedAtTheMatchLimitQueuesNothingFromThePage) {
  // Three entries match the rule, followed by filler entries that lack the "zzz" tail, padding the
  // page past 300 KiB so the rule backtracks until the engine's limit.
  std::string page = "<ul>\n";
  for (int i = 1; i <= 3; ++i)
    page += "<li><a href=\"/n/" + std::to_string(i) + ".htm\">标题" + std::to_string(i) + "</a>zzz</li>\n";
  while (page.size() < 300 * 1024) page += "<li><a href=\"/x.htm\">z</a></li>\n";
  page += "</ul>";
  server.Route("/list.htm", test::Reply::Html(page));
  struct Case {
    std::string name;
    Columns columns;
    std::string line;
  } cases[] = {
      // Gaps and a line break in a rule (any run of blanks) leave it to the
      // backtracking engine.
      {"list items", {{"RLlisttitle", "<li><%var%><a\r\n<%var%>href=\"<%fileid%>\"><%title%></a>zzz"}},
       "错误：列表分析规则在本页达到匹配上限，结果可能不完整，已放弃本页"},
      {"list region", {{"RLlist", "<li><%var%><a\r\n<%var%>href<%var%><%content%>zzz"},
                        {"RLlisttitle", "=\"<%fileid%>\"><%title%></a>"}},
       "错误：列表区域规则在本页达到匹配上限，结果可能不完整，已放弃本页"},
  };
  // Each case must give its red line, queue nothing for the plan and skip the end-of-list status.
  for (const auto& c : cases) {
    recorder.Clear();
    int plan = AddPlan(AddCj(c.columns), AddKey());
    CollectList(plan);
    EXPECT_EQ(ColourOf(c.line), run::Colour::kRed) << c.name;
    EXPECT_TRUE(Queue("id", plan).empty()) << c.name;
    EXPECT_FALSE(Worked("状态：采集文章列表更新结束")) << c.name;
  }
}

// Links and titles of a megabyte are dropped, each with one purple line that
// quotes only their start; the entries of normal length are queued.
TEST_F(CollectTest, OverlongLinksAndTitlesAreDroppedWithOneLineEach) {
  // This link is longer than kMaxAddressBytes after the prefix and suffix are added, so it fails
  // the address limit; the next is 1 MiB.
  const std::string long_link = "/n/" + std::string(kMaxAddressBytes, 'a') + ".htm";
  const std::string huge_link = "/n/" + std::string(1 << 20, 'b') + ".htm";
  const std::string long_title = std::string(300, 'T');  // over the rule's lentl of 200
  const std::string huge_title = std::string(1 << 20, 'H');
  server.Route("/list.htm", test::Reply::Html(ListPage({{"/n/1.htm", "第一篇"},
                                                        {long_link, "长网址"},
                                                        {huge_link, "巨大网址"},
                                                        {"/n/2.htm", long_title},
                                                        {"/n/3.htm", "第三篇"}})));
  // The second page's huge title is 1 MiB, over the fixed limit of 2048 bytes that applies even
  // with lentl 0.
  server.Route("/nolimit.htm", test::Reply::Html(ListPage({{"/n/4.htm", huge_title}, {"/n/5.htm", "第五篇"}})));
  const std::string compose = server.Url("") + "<%fileid%>";
  int plan = AddPlan(AddCj({{"Urlfile", compose}}), AddKey());
  // lentl 0 lifts the rule's title limit for this plan only; the fixed title limit still drops
  // huge_title.
  int unlimited = AddPlan(AddCj({{"Urlfile", compose}, {"lentl", "0"}, {"Urllist", server.Url("/nolimit.htm")}}), AddKey());
  CollectList(plan);
  CollectList(unlimited);
  EXPECT_EQ(Queue("title", plan), (std::vector<std::string>{"第一篇", "第三篇"}));
  EXPECT_EQ(Queue("title", unlimited), (std::vector<std::string>{"第五篇"}));
  int purple = 0;
  for (const auto& line : recorder.Lines(run::Pane::kWork)) {
    if (line.colour == run::Colour::kPurple) ++purple;
    // No log line may exceed 600 bytes, so the warnings quote only the start of the dropped text.
    EXPECT_LE(line.text.size(), 600u) << line.text.substr(0, 80);
  }
  // Four purple lines: the long link, the huge link, the 300-byte title and the huge title, one
  // each.
  EXPECT_EQ(purple, 4);
  EXPECT_TRUE(Worked("警告：文章网址超过8192字节，已跳过：/n/aaaa"));
  EXPECT_TRUE(Worked("警告：列表项标题超过200字节，已跳过：TTTT"));
  EXPECT_TRUE(Worked("警告：列表项标题超过2048字节，已跳过：HHHH"));
  // The longest stored link has fewer than four digits of length, so neither oversized link
  // reached the table.
  EXPECT_LT(Text("select max(length(link)) from list").size(), 4u);
}

// Only web addresses are queued: a list linking local files, the browser's
// own pages or scripts (no address template: links keep their scheme)
// queues its http(s) article alone, with one line for each other link.
TEST_F(CollectTest, OnlyWebArticleLinksAreQueued) {
  server.Route("/list.htm", test::Reply::Html(ListPage({{"file:///etc/passwd", "本机文件"},
                                                        {"view-source:file:///etc/passwd", "源代码"},
                                                        {"javascript:alert(1)", "脚本"},
                                                        {"ftp://127.0.0.1/a.txt", "FTP"},
                                                        {"/n/1.htm", "网页"},
                                                        {"HTTPS://127.0.0.1/n/2.htm", "大写协议"}})));
  // No compose rule is set, so each link keeps its own scheme and only http or https links pass.
  const int plan = AddPlan(AddCj({}), AddKey());
  CollectList(plan);
  // The scheme is matched regardless of case: HTTPS in capitals is queued.
  EXPECT_EQ(Queue("title", plan), (std::vector<std::string>{"网页", "大写协议"}));
  for (const char* link : {"file:///etc/passwd", "view-source:file:///etc/passwd", "javascript:alert(1)",
                           "ftp://127.0.0.1/a.txt"})
    EXPECT_EQ(ColourOf(std::string("警告：文章网址不是 http 或 https 网址，已跳过：") + link), run::Colour::kPurple)
        << link;
}

TEST_F(CollectTest, HijackedListPageIsFetchedAgain) {
  settings.Trojancode = "HIJACKED";
  int calls = 0;
  // The first two replies are taken as hijacked pages and fetched again; the third reply carries
  // the real list.
  server.Route("/list.htm", [&](const test::RecordedRequest&) {
    return test::Reply::Html(++calls < 3 ? "<p>hijacked by someone</p>" : ListPage({{"/1.htm", "真的标题"}}));
  });
  int plan = AddPlan(AddCj({}), AddKey());
  CollectList(plan);
  // Exactly three fetches: the step stops retrying once the page passes.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Queue("title"), (std::vector<std::string>{"真的标题"}));
}

}  // namespace
}  // namespace kestrin::collect::testing
