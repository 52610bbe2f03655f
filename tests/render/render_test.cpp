// Pages built by script, collected through the real page renderer
// (kestrin-render, Qt WebEngine on the offscreen platform) from a loopback
// site whose list and article bodies are made by script from JSON, next to a
// static twin of the same site.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <tuple>

#include "collect/article_pages.h"
#include "collect/list_fixture.h"
#include "cli/cli.h"
#include "collect/step_tests.h"
#include "net/fetch.h"
#include "net/renderer.h"
#include "pattern/rule_pattern.h"
#include "support/proxy_servers.h"

namespace kestrin::collect::testing {
namespace {

const char* kProgram = KESTRIN_RENDER_PROGRAM;

// The list: three articles, each with a script-made link to a second level.
const std::vector<std::pair<std::string, std::string>> kArticles = {
    {"1", "第一篇"}, {"2", "第二篇"}, {"3", "第三篇"}};

std::string ListJson() {
  std::string json = "[";
  for (const auto& [id, title] : kArticles)
    json += std::string(json.size() > 1 ? "," : "") + "{\"u\":\"a/" + id + ".htm\",\"t\":\"" + title + "\"}";
  return json + "]";
}

std::string StaticList() {
  std::string items;
  for (const auto& [id, title] : kArticles) items += "<li><a href=\"a/" + id + ".htm\">" + title + "</a></li>";
  return "<html><head></head><body><ul id=\"list\">" + items + "</ul></body></html>";
}

// A shell whose script fetches `json` and writes `build(data)` into #root.
std::string Shell(const std::string& json, const std::string& build, const std::string& extra = "") {
  return "<html><head></head><body><div id=\"root\"></div><script>fetch('" + json +
         "').then(function(r){return r.json();}).then(function(d){" + build + "});" + extra +
         "</script></body></html>";
}

const std::string kListScript =
    "var ul=document.createElement('ul');ul.id='list';"
    "d.forEach(function(x){var li=document.createElement('li');var a=document.createElement('a');"
    "a.setAttribute('href',x.u);a.textContent=x.t;li.appendChild(a);ul.appendChild(li);});"
    "document.getElementById('root').appendChild(ul);";
const std::string kLevel1Script =
    "var h=document.createElement('h1');h.textContent=d.title;document.getElementById('root').appendChild(h);"
    "var a=document.createElement('a');a.className='next';a.setAttribute('href',d.next);a.textContent='全文';"
    "document.getElementById('root').appendChild(a);";
const std::string kLevel2Script =
    "var t=document.createElement('div');t.className='text';t.textContent=d.body;"
    "document.getElementById('root').appendChild(t);";

test::Reply Json(std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  test::Reply reply;
  reply.body = std::move(body);
  reply.contentType = "application/json";
  reply.delay = delay;
  return reply;
}

net::RenderWish Wish(std::string wait, int settleMs, int boundSeconds) {
  net::RenderWish wish;
  wish.on = true;
  wish.wait = std::move(wait);
  wish.settleMs = settleMs;
  wish.boundSeconds = boundSeconds;
  wish.charset = 1;  // the rule says UTF-8; the test pages name no code page
  return wish;
}

net::RendererOptions Program(std::string program) {
  net::RendererOptions options;
  options.program = std::move(program);
  return options;
}

class RenderTest : public CollectTest {
 protected:
  void SetUp() override {
    CollectTest::SetUp();
    if (std::string(kProgram).empty()) GTEST_SKIP() << "kestrin-render is not built (no Qt WebEngine)";
    net::RendererOptions options;
    options.program = kProgram;
    net::SharedRenderer().SetOptions(options);
    BuildSite();
  }
  void TearDown() override { net::SharedRenderer().SetOptions(Program(kProgram)); }

  void BuildSite() {
    server.Route("/list.json", Json(ListJson()));
    server.Route("/list.htm", test::Reply::Html(Shell("list.json", kListScript)));
    server.Route("/static/list.htm", test::Reply::Html(StaticList()));
    for (const auto& [id, title] : kArticles) {
      const std::string body = "这是" + title + "的正文。";
      server.Route("/a/" + id + ".json",
                   Json("{\"title\":\"" + title + "\",\"next\":\"" + id + "_2.htm\"}"));
      server.Route("/a/" + id + "_2.json",
                   Json("{\"body\":\"" + body + "\"}"));
      server.Route("/a/" + id + ".htm", test::Reply::Html(Shell(id + ".json", kLevel1Script)));
      server.Route("/a/" + id + "_2.htm", test::Reply::Html(Shell(id + "_2.json", kLevel2Script)));
      server.Route("/static/a/" + id + ".htm",
                   test::Reply::Html("<h1>" + title + "</h1><a class=\"next\" href=\"" + id + "_2.htm\">全文</a>"));
      server.Route("/static/a/" + id + "_2.htm", test::Reply::Html("<div class=\"text\">" + body + "</div>"));
    }
  }

  Columns Rule(const std::string& list, bool render) {
    Columns c{{"Urllist", server.Url(list)},
              {"RLlist", "<ul id=\"list\"><%content%></ul>"},
              {"RLlisttitle", "<a href=\"<%fileid%>\"><%title%></a>"},
              {"pagesname", "文章页\r\n全文页"},
              {"pagesitem", "<@文章页@>标题<@/文章页@><@全文页@>正文<@/全文页@>"},
              {"pagesrule", "<@文章页@><a class=\"next\" href=\"<%fileid%>\"><@/文章页@>"},
              {"renderlist", render ? "1" : "0"},
              {"renderpage", render ? "1" : "0"},
              {"rendersettle", "200"}};
    return c;
  }

  // The rows a list step queues: (title, link without the twin's folder).
  std::vector<std::pair<std::string, std::string>> Rows(int plan) {
    std::vector<std::pair<std::string, std::string>> rows;
    const auto titles = Queue("title", plan);
    const auto links = Queue("link", plan);
    for (std::size_t i = 0; i < titles.size(); ++i) {
      std::string link = links[i];
      if (auto at = link.find("/static/"); at != std::string::npos) link.erase(at, 7);
      rows.emplace_back(titles[i], link);
    }
    return rows;
  }

  // An article's pages as the article step collects them, and what the
  // rule's patterns cut from them: (title, body).
  std::pair<std::string, std::string> Article(int plan, const std::string& link) {
    const int id = Insert("list", {{"planid", std::to_string(plan)}, {"title", "x"}, {"link", link}});
    storage::TRDataPlan p;
    storage::TRDataFile file;
    storage::LoadArticle(db, file, p, std::to_string(id));
    EXPECT_TRUE(file.loaded) << file.errmsg;
    run::StepContext ctx{db, settings, log, controller->state()};
    run::ArticleStepData data{ctx, p, file};
    controller->state().BeginWork();
    const bool ok = CollectArticlePages(data, *client);
    controller->state().EndWork();
    if (!ok || file.pagecode.size() < 3) return {"<failed>", "<failed>"};
    return {pattern::RegexMatchFirst(pattern::CompileRule("<h1><%content%></h1>", {"<%content%>"}), file.pagecode[1], true),
            pattern::RegexMatchFirst(pattern::CompileRule("<div class=\"text\"><%content%></div>", {"<%content%>"}),
                                     file.pagecode[2], true)};
  }
};

// Without rendering the script-built list yields nothing; with it the rows
// and the articles (two levels, the second reached through a script-made
// link) are exactly those of the static twin.
TEST_F(RenderTest, RenderedSiteCollectsAsItsStaticTwin) {
  const int plain = AddPlan(AddCj(Rule("/list.htm", false)), AddKey());
  CollectList(plain);
  EXPECT_TRUE(Queue("link", plain).empty());
  EXPECT_TRUE(Worked("错误：列表区域分析无结果"));

  const int twin = AddPlan(AddCj(Rule("/static/list.htm", false)), AddKey());
  CollectList(twin);
  const int rendered = AddPlan(AddCj(Rule("/list.htm", true)), AddKey());
  CollectList(rendered);
  ASSERT_EQ(Rows(twin).size(), kArticles.size());
  EXPECT_EQ(Rows(rendered), Rows(twin));

  for (const auto& [id, title] : kArticles) {
    const auto want = Article(twin, server.Url("/static/a/" + id + ".htm"));
    EXPECT_EQ(want.first, title);
    EXPECT_EQ(Article(rendered, server.Url("/a/" + id + ".htm")), want) << id;
  }
  // One renderer served every page.
  EXPECT_EQ(net::SharedRenderer().Starts(), 1);
}

// Workers render at once up to the renderpool setting: four workers on four
// pages that each answer after 500 ms keep that many page requests in flight
// at the site, never more, and start that many renderers.
TEST_F(RenderTest, RenderpoolSettingBoundsPagesAtOnce) {
  test::Reply slow = test::Reply::Html("<p id=\"ok\">慢页</p>");
  slow.delay = std::chrono::milliseconds(500);
  for (int i = 0; i < 4; ++i) server.Route("/slow/" + std::to_string(i) + ".htm", slow);
  for (const int pool : {1, 2}) {
    SCOPED_TRACE("renderpool " + std::to_string(pool));
    net::SharedRenderer().Shutdown();
    const int starts = net::SharedRenderer().Starts();
    storage::TRDATABASE pooled = settings;
    pooled.renderpool = pool;
    std::vector<std::unique_ptr<net::HttpClient>> clients;
    for (int w = 0; w < 4; ++w)
      clients.push_back(std::make_unique<net::HttpClient>(pooled, controller->state(), log,
                                                          dir.File("cookies" + std::to_string(w) + ".txt")));
    // Every renderer up before the pages, so that starts do not spread them.
    std::vector<std::thread> warm;
    for (int w = 0; w < pool; ++w)
      warm.emplace_back([&, w] {
        net::PageRequest page;
        page.url = server.Url("/a/1.htm");
        page.render = Wish("#root h1", 0, 20);
        std::string body;
        net::RenderPage(*clients[w], page, body);
      });
    for (auto& t : warm) t.join();
    server.ResetMostRequestsInFlight();
    std::atomic<int> ok{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
      workers.emplace_back([&, w] {
        net::PageRequest page;
        page.url = server.Url("/slow/" + std::to_string(w) + ".htm");
        page.render = Wish("#ok", 0, 20);
        std::string body;
        if (net::RenderPage(*clients[w], page, body) && body.find("慢页") != std::string::npos) ++ok;
      });
    for (auto& t : workers) t.join();
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(server.MostRequestsInFlight(), pool);
    EXPECT_EQ(net::SharedRenderer().Starts() - starts, pool);
  }
}

// Waiting: a selector that appears after 1.5 s is waited for; a script that
// never settles is taken at the bound with its purple line; cookies set by
// script reach the jar, and the jar's cookies reach the page.
TEST_F(RenderTest, WaitsBoundsAndCookies) {
  server.Route("/late.htm", test::Reply::Html("<html><body><script>setTimeout(function(){var p=document."
                                              "createElement('p');p.id='late';p.textContent='迟到的内容';"
                                              "document.body.appendChild(p);},1500);</script></body></html>"));
  server.Route("/busy.htm", test::Reply::Html("<html><body><b id='n'>0</b><script>var n=0;setInterval(function()"
                                              "{document.getElementById('n').textContent=++n;},20);</script>"
                                              "</body></html>"));
  server.Route("/cookie.htm", test::Reply::Html("<html><body><script>document.cookie='made=byscript; path=/';"
                                                "document.body.setAttribute('data-had',document.cookie);"
                                                "</script></body></html>"));
  ASSERT_TRUE(client->cookieJar().Store(server.Url("/"), "fromjar=1; path=/"));
  controller->state().BeginWork();

  net::PageRequest late;
  late.url = server.Url("/late.htm");
  late.render = Wish("#late", 100, 10);
  std::string body;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(net::RenderPage(*client, late, body));
  EXPECT_NE(body.find("<p id=\"late\">迟到的内容</p>"), std::string::npos) << body;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_FALSE(Worked(net::RenderBoundLine(10)));
  // Settling alone (no selector) takes the page before the late part.
  late.render.wait.clear();
  ASSERT_TRUE(net::RenderPage(*client, late, body));
  EXPECT_EQ(body.find("<p id=\"late\">"), std::string::npos) << body;

  net::PageRequest busy;
  busy.url = server.Url("/busy.htm");
  busy.render = Wish("", 300, 2);
  ASSERT_TRUE(net::RenderPage(*client, busy, body));
  EXPECT_NE(body.find("<b id=\"n\">"), std::string::npos);
  EXPECT_EQ(ColourOf(net::RenderBoundLine(2)), run::Colour::kPurple);

  net::PageRequest cookie;
  cookie.url = server.Url("/cookie.htm");
  cookie.render = Wish("", 100, 10);
  ASSERT_TRUE(net::RenderPage(*client, cookie, body));
  EXPECT_NE(body.find("fromjar=1"), std::string::npos) << body;
  EXPECT_NE(client->cookieJar().CookiesFor(server.Url("/x")).find("made=byscript"), std::string::npos)
      << client->cookieJar().CookiesFor(server.Url("/x"));
  controller->state().EndWork();
}

// A script that never yields holds no check of the renderer: the page ends
// at its bound as it stands (here: nothing) with its line, and the next page
// renders as usual.
TEST_F(RenderTest, ScriptThatNeverYieldsEndsAtTheBound) {
  server.Route("/loop.htm", test::Reply::Html("<html><body><p>x</p><script>while(true){}</script></body></html>"));
  controller->state().BeginWork();
  net::PageRequest loop;
  loop.url = server.Url("/loop.htm");
  loop.render = Wish("", 100, 2);
  std::string body = "<unset>";
  EXPECT_TRUE(net::RenderPage(*client, loop, body)) << client->LastCause();
  EXPECT_EQ(body, "");
  EXPECT_EQ(ColourOf(net::RenderBoundLine(2)), run::Colour::kPurple);
  net::PageRequest next;
  next.url = server.Url("/static/list.htm");
  next.render = Wish("#list", 100, 10);
  ASSERT_TRUE(net::RenderPage(*client, next, body));
  EXPECT_NE(body.find("第一篇"), std::string::npos);
  EXPECT_EQ(net::SharedRenderer().Starts(), 1);  // no restart was needed
  controller->state().EndWork();
}

// A renderer that dies (killed) or hangs (stopped) in the middle of a page
// is ended and started again, the page tried once more with a line; the
// article goes on.
TEST_F(RenderTest, DeadOrHungRendererIsRestartedAndThePageTriedAgain) {
  server.Route("/slow.json", Json("{\"title\":\"慢\",\"next\":\"a/1_2.htm\"}", std::chrono::milliseconds(1500)));
  server.Route("/slow.htm", test::Reply::Html(Shell("slow.json", kLevel1Script)));
  net::RendererOptions options = Program(kProgram);
  options.graceSeconds = 1;  // silence past bound + 1 s is a hang
  net::SharedRenderer().SetOptions(options);
  struct Case {
    int signal;
    std::string line;
  };
  const Case cases[] = {{SIGKILL, "警告：渲染程序意外退出，已结束渲染程序，重新启动后再试一次"},
                        {SIGSTOP, "警告：渲染程序超过时限7秒未应答，已结束渲染程序，重新启动后再试一次"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    net::PageRequest warm;
    warm.url = server.Url("/static/list.htm");
    warm.render = Wish("", 0, 10);
    std::string body;
    controller->state().BeginWork();
    ASSERT_TRUE(net::RenderPage(*client, warm, body));  // the renderer is up
    controller->state().EndWork();
    const pid_t first = net::SharedRenderer().Pid();
    const int starts = net::SharedRenderer().Starts();
    ASSERT_GT(first, 0);
    server.ClearRequests();
    std::thread killer([&] {
      for (int i = 0; i < 500 && server.Requests("/slow.json").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(first, c.signal);
    });

    Columns rule = Rule("/list.htm", true);
    rule["renderwait"] = "h1, .text";  // the slow answer outlasts any settle time
    // Room for the second try's fresh browser to start on a busy machine
    // before the slow answer comes.
    rule["rendertime"] = "6";
    const int plan = AddPlan(AddCj(rule), AddKey());
    const auto got = Article(plan, server.Url("/slow.htm"));
    killer.join();
    EXPECT_EQ(got, (std::pair<std::string, std::string>{"慢", "这是第一篇的正文。"}));
    EXPECT_NE(net::SharedRenderer().Pid(), first);
    EXPECT_EQ(net::SharedRenderer().Starts(), starts + 1);
    EXPECT_EQ(ColourOf(c.line), run::Colour::kPurple);
  }
}

// The tree memory bound: a renderer over it is ended and started afresh.
TEST_F(RenderTest, RendererOverTheMemoryBoundIsStartedAfresh) {
  net::RendererOptions options;
  options.program = kProgram;
  options.memoryBoundBytes = 1 << 20;  // any engine is over 1 MB
  net::SharedRenderer().SetOptions(options);
  net::PageRequest page;
  page.url = server.Url("/static/list.htm");
  page.render = Wish("", 0, 10);
  std::string body;
  controller->state().BeginWork();
  const bool ok = net::RenderPage(*client, page, body);
  controller->state().EndWork();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Worked("超过上限1MB")) << "no memory line";
  EXPECT_GE(net::SharedRenderer().Starts(), 2);
}

// The rule's step test renders the list page as the run does and says so.
TEST_F(RenderTest, StepTestRendersTheListPage) {
  std::vector<StepLine> lines;
  StepTestIo io;
  io.state = &controller->state();
  io.line = [&](const StepLine& line) { lines.push_back(line); };
  auto texts = [&] {
    std::string all;
    for (const StepLine& line : lines) all += line.text + "\n";
    return all;
  };
  StepTestInput input;
  input.stage = StepStage::kListAnalysis;
  input.rule_id = AddCj(Rule("/list.htm", true));
  RunStepTest(input, io, StepOnline{&db, client.get()});
  EXPECT_NE(texts().find(">>已渲染\n"), std::string::npos) << texts();
  for (const auto& [id, title] : kArticles) EXPECT_NE(texts().find(title), std::string::npos) << title;

  lines.clear();
  input.rule_id = AddCj(Rule("/list.htm", false));
  RunStepTest(input, io, StepOnline{&db, client.get()});
  EXPECT_EQ(texts().find("已渲染"), std::string::npos);
  EXPECT_NE(texts().find("列表区域分析无结果"), std::string::npos) << texts();
}

// kestrin-cli rule test … --url renders the page of a rule whose article
// pages are rendered, and only then.
TEST_F(RenderTest, CliRuleTestRendersTheAddress) {
  auto run = [&](bool render) {
    const int rule = AddCj({{"userpararule", "<@标题@><h1><%content%></h1><@/标题@>"},
                            {"renderpage", render ? "1" : "0"},
                            {"renderwait", "h1"}});
    std::ostringstream out, err;
    const int rc = cli::RunCli({"--data-dir", dir.path(), "rule", "test", std::to_string(rule), "item", "--item",
                                "标题", "--url", server.Url("/a/2.htm")},
                               out, err);
    return std::make_tuple(rc, out.str(), err.str());
  };
  const auto [rc, out, err] = run(true);
  EXPECT_EQ(rc, 0) << err;
  EXPECT_NE(out.find(">>“标题”数据项：\n第二篇\n"), std::string::npos) << out;
  EXPECT_NE(err.find("已渲染："), std::string::npos) << err;
  const auto [plain_rc, plain_out, plain_err] = run(false);
  EXPECT_EQ(plain_out.find("第二篇"), std::string::npos) << plain_out;
  EXPECT_EQ(plain_err.find("已渲染"), std::string::npos);
}

// The program's proxy carries the rendered page and the requests its
// scripts make.
TEST_F(RenderTest, NamedProxyCarriesThePage) {
  auto proxy = test::StartTinyproxy(dir.path());
  if (!proxy->running()) GTEST_SKIP() << proxy->error();
  settings.isproxy = 1;
  settings.proxyURL = "127.0.0.1";
  settings.proxyport = proxy->port();
  net::PageRequest page;
  page.url = server.Url("/list.htm");
  page.render = Wish("#list li", 100, 10);
  std::string body;
  controller->state().BeginWork();
  const bool ok = net::RenderPage(*client, page, body);
  controller->state().EndWork();
  settings.isproxy = 0;
  ASSERT_TRUE(ok);
  EXPECT_NE(body.find("第三篇"), std::string::npos);
  ASSERT_FALSE(server.Requests("/list.json").empty());
  EXPECT_NE(server.Requests("/list.htm")[0].Header("Via").find("tinyproxy"), std::string::npos);
  EXPECT_NE(server.Requests("/list.json")[0].Header("Via").find("tinyproxy"), std::string::npos);
}

// Without the renderer program the page fails with a red line that says so.
TEST_F(RenderTest, MissingRendererSaysSo) {
  net::RendererOptions options;
  options.program = dir.File("no-such-kestrin-render");
  net::SharedRenderer().SetOptions(options);
  const int plan = AddPlan(AddCj(Rule("/list.htm", true)), AddKey());
  CollectList(plan);
  EXPECT_TRUE(Queue("link", plan).empty());
  EXPECT_EQ(ColourOf("错误：找不到渲染程序 " + dir.File("no-such-kestrin-render")), run::Colour::kRed);
  EXPECT_TRUE(Worked("错误：访问列表网址失败！"));
  EXPECT_TRUE(server.Requests("/list.htm").empty());
}

}  // namespace
}  // namespace kestrin::collect::testing
