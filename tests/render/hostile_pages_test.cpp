// Hostile pages on loopback against the real page renderer (kestrin-render
// driving Chromium): only the page asked for, only web addresses, its own
// status, cookies under their own domain, nothing carried from one page to
// the next, bounds that hold for slow, hung, greedy and very large pages.
#include <atomic>
#include <chrono>
#include <thread>

#include "collect/list_fixture.h"
#include "net/fetch.h"
#include "net/renderer.h"
#include "run/log_sink.h"

namespace kestrin::collect::testing {
namespace {

const char* kProgram = KESTRIN_RENDER_PROGRAM;

net::RenderWish Wish(std::string wait, int settleMs, int boundSeconds) {
  net::RenderWish wish;
  wish.on = true;
  wish.wait = std::move(wait);
  wish.settleMs = settleMs;
  wish.boundSeconds = boundSeconds;
  wish.charset = 1;
  return wish;
}

net::RenderRequest Request(std::string url, std::string wait = "", int bound = 10) {
  net::RenderRequest r;
  r.url = std::move(url);
  r.wait = std::move(wait);
  r.settleMs = 100;
  r.boundSeconds = bound;
  r.encoding = "utf-8";
  r.proxy = "direct://";
  return r;
}

class HostilePageTest : public CollectTest {
 protected:
  void SetUp() override {
    CollectTest::SetUp();
    if (std::string(kProgram).empty()) GTEST_SKIP() << "kestrin-render is not built";
    net::RendererOptions options;
    options.program = kProgram;
    options.poolSize = 1;
    renderer = std::make_unique<net::Renderer>(options);
    net::SharedRenderer().SetOptions(options);
    server.Route("/first.htm", test::Reply::Html("<html><body><p id=\"first\">第一页的正文</p></body></html>"));
  }

  // Renders through the test's own renderer.
  net::RenderOutcome Render(const net::RenderRequest& request, net::RenderAnswer& answer, std::string& cause) {
    return renderer->Render(request, answer, log, {}, cause);
  }

  // Renders the first page, so that an earlier document is there to be
  // (wrongly) answered.
  void RenderFirst() {
    net::RenderAnswer answer;
    std::string cause;
    ASSERT_EQ(Render(Request(server.Url("/first.htm"), "#first"), answer, cause), net::RenderOutcome::kOk) << cause;
    ASSERT_NE(answer.html.find("第一页的正文"), std::string::npos);
  }

  std::unique_ptr<net::Renderer> renderer;
};

// Addresses that are no web page, given directly or reached by a redirect:
// refused with their reason, never answered with the page before.
struct RefusedCase {
  std::string name;
  std::string url;        // given directly; empty: `redirect` is followed
  std::string redirect;   // Location of a 302 from the loopback site
  std::string reason;     // part of the failure's cause
};

class RefusedAddressTest : public HostilePageTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedAddressTest, FailsWithItsReasonAndNotThePageBefore) {
  const RefusedCase& c = GetParam();
  RenderFirst();
  std::string url = c.url;
  if (url.empty()) {
    server.Route("/jump.htm", test::Reply::Redirect(c.redirect));
    url = server.Url("/jump.htm");
  }
  net::RenderAnswer answer;
  std::string cause;
  EXPECT_EQ(Render(Request(url, "", 5), answer, cause), net::RenderOutcome::kFailed);
  EXPECT_NE(cause.find(c.reason), std::string::npos) << cause;
  EXPECT_EQ(answer.html.find("第一页"), std::string::npos);
  EXPECT_EQ(answer.html.find("root:"), std::string::npos);
  EXPECT_EQ(answer.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, RefusedAddressTest,
    ::testing::Values(RefusedCase{"LocalFile", "file:///etc/passwd", "", "拒绝载入file 网址"},
                      RefusedCase{"Directory", "file:///root/", "", "拒绝载入file 网址"},
                      RefusedCase{"ViewSource", "view-source:file:///etc/passwd", "", "拒绝载入view-source 网址"},
                      RefusedCase{"BrowserPage", "chrome://gpu", "", "拒绝载入chrome 网址"},
                      RefusedCase{"Script", "javascript:document.title", "", "拒绝载入javascript 网址"},
                      RefusedCase{"Ftp", "ftp://127.0.0.1/a.txt", "", "拒绝载入ftp 网址"},
                      RefusedCase{"RedirectToFile", "", "file:///etc/passwd", "页面载入失败"},
                      RefusedCase{"RedirectToBrowserPage", "", "chrome://version", "页面载入失败"}),
    [](const auto& info) { return info.param.name; });

// A page that has not committed by the bound, and an attachment, fail and
// say why; the page before is not answered for them.
TEST_F(HostilePageTest, SlowPageAndDownloadFailWithTheirCause) {
  test::Reply slow = test::Reply::Html("<p>太慢</p>");
  slow.delay = std::chrono::milliseconds(4000);
  server.Route("/slow.htm", slow);
  test::Reply file = test::Reply::Html("附件内容");
  file.contentType = "application/octet-stream";
  file.headers = {{"Content-Disposition", "attachment; filename=\"a.bin\""}};
  server.Route("/a.bin", file);
  RenderFirst();
  net::RenderAnswer answer;
  std::string cause;
  EXPECT_EQ(Render(Request(server.Url("/slow.htm"), "", 2), answer, cause), net::RenderOutcome::kFailed);
  EXPECT_NE(cause.find("页面在渲染时限（2秒）内未能载入"), std::string::npos) << cause;
  EXPECT_EQ(answer.html, "");
  EXPECT_EQ(Render(Request(server.Url("/a.bin"), "", 5), answer, cause), net::RenderOutcome::kFailed);
  EXPECT_NE(cause.find("下载"), std::string::npos) << cause;
  EXPECT_EQ(answer.html, "");
  // The renderer goes on with the next page.
  RenderFirst();
}

// The status is the document's own: a server that refuses HEAD is asked
// nothing but GET and answers 200; a page that rewrites its address with
// history.replaceState keeps its 200 (and reports the address it shows); a
// 404 page is a 404; a redirect reports the final page's status and address.
TEST_F(HostilePageTest, StatusIsTheDocumentsOwn) {
  server.Route("/nohead.htm", [](const test::RecordedRequest& r) {
    return r.method == "GET" ? test::Reply::Html("<p id=\"ok\">可以</p>") : test::Reply::Html("", 405);
  });
  server.Route("/replace.htm", test::Reply::Html("<p id=\"ok\">换了地址</p><script>history.replaceState(null,'',"
                                                 "'/gone.htm');</script>"));
  server.Route("/missing.htm", test::Reply::Html("<p id=\"ok\">没有这页</p>", 404));
  server.Route("/moved.htm", test::Reply::Redirect("/nohead.htm", 301));
  struct Case {
    std::string path;
    long status;
    std::string finalPath;
  };
  for (const Case& c : {Case{"/nohead.htm", 200, "/nohead.htm"}, Case{"/replace.htm", 200, "/gone.htm"},
                        Case{"/missing.htm", 404, "/missing.htm"}, Case{"/moved.htm", 200, "/nohead.htm"}}) {
    net::RenderAnswer answer;
    std::string cause;
    ASSERT_EQ(Render(Request(server.Url(c.path), "#ok"), answer, cause), net::RenderOutcome::kOk) << c.path << cause;
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.finalUrl, server.Url(c.finalPath)) << c.path;
  }
  for (const auto& r : server.Requests()) EXPECT_EQ(r.method, "GET") << r.path;
}

// Cookies set on the way through a redirect from site A to site B go into
// the jar under A, those of B under B; cookies the page was given are not
// sent back as new.
TEST_F(HostilePageTest, CookiesKeepTheirOwnDomain) {
  test::HttpServer b("127.0.0.2");
  ASSERT_TRUE(b.running());
  b.Route("/end.htm", [](const test::RecordedRequest&) {
    test::Reply reply = test::Reply::Html("<p id=\"ok\">B站</p>");
    reply.headers = {{"Set-Cookie", "fromb=2; Path=/"}};
    return reply;
  });
  server.Route("/start.htm", [&b](const test::RecordedRequest&) {
    test::Reply reply = test::Reply::Redirect(b.Url("/end.htm"));
    reply.headers.push_back({"Set-Cookie", "froma=1; Path=/"});
    return reply;
  });
  ASSERT_TRUE(client->cookieJar().Store(server.Url("/"), "given=0; path=/"));
  net::PageRequest page;
  page.url = server.Url("/start.htm");
  page.render = Wish("#ok", 100, 10);
  std::string body;
  controller->state().BeginWork();
  ASSERT_TRUE(net::RenderPage(*client, page, body));
  controller->state().EndWork();
  EXPECT_NE(body.find("B站"), std::string::npos);
  const std::string at_a = client->cookieJar().CookiesFor(server.Url("/x"));
  const std::string at_b = client->cookieJar().CookiesFor(b.Url("/x"));
  EXPECT_NE(at_a.find("froma=1"), std::string::npos) << at_a;
  EXPECT_EQ(at_a.find("fromb"), std::string::npos) << at_a;
  EXPECT_NE(at_b.find("fromb=2"), std::string::npos) << at_b;
  EXPECT_EQ(at_b.find("froma"), std::string::npos) << at_b;
  EXPECT_EQ(at_b.find("given"), std::string::npos) << at_b;
}

// Nothing a page leaves behind reaches the next page of the same site:
// window.name, localStorage, sessionStorage, Cache Storage, a service
// worker, a cookie set by script.
TEST_F(HostilePageTest, NothingCarriesOverBetweenPages) {
  server.Route("/sw.js", [](const test::RecordedRequest&) {
    test::Reply reply = test::Reply::Html("self.addEventListener('fetch',function(e){e.respondWith(new Response("
                                          "'<p id=\"ok\">来自服务工作线程</p>',{headers:{'Content-Type':'text/html'}}));});");
    reply.contentType = "application/javascript";
    return reply;
  });
  server.Route("/leave.htm", test::Reply::Html(
      "<script>window.name='留下';localStorage.setItem('k','留下');sessionStorage.setItem('k','留下');"
      "document.cookie='left=1; path=/';"
      "caches.open('c').then(function(c){return c.put('/x',new Response('留下'));})"
      ".then(function(){return navigator.serviceWorker.register('/sw.js');})"
      ".then(function(r){return navigator.serviceWorker.ready;})"
      ".then(function(){var p=document.createElement('p');p.id='ok';document.body.appendChild(p);})"
      ".catch(function(e){var p=document.createElement('p');p.id='ok';p.textContent='失败'+e;"
      "document.body.appendChild(p);});</script>"));
  server.Route("/look.htm", test::Reply::Html(
      "<p id=\"seen\"></p><script>Promise.all([caches.keys(),navigator.serviceWorker.getRegistrations()])"
      ".then(function(v){var s=document.getElementById('seen');s.textContent=JSON.stringify({name:window.name,"
      "local:localStorage.getItem('k'),session:sessionStorage.getItem('k'),caches:v[0].length,workers:v[1].length,"
      "controlled:!!navigator.serviceWorker.controller,cookie:document.cookie});s.id='ok';});</script>"));
  net::RenderAnswer answer;
  std::string cause;
  ASSERT_EQ(Render(Request(server.Url("/leave.htm"), "#ok"), answer, cause), net::RenderOutcome::kOk) << cause;
  ASSERT_EQ(answer.html.find("\"ok\">失败"), std::string::npos) << answer.html;
  ASSERT_EQ(Render(Request(server.Url("/look.htm"), "#ok"), answer, cause), net::RenderOutcome::kOk) << cause;
  EXPECT_NE(answer.html.find(R"({"name":"","local":null,"session":null,"caches":0,"workers":0,)"
                             R"("controlled":false,"cookie":""})"),
            std::string::npos)
      << answer.html;
  EXPECT_EQ(renderer->Starts(), 1);  // the same browser served both
}

// The proxy setting is an address and nothing else: a value that would add
// flags to a command line is refused where it is checked and where it is
// used, and no page is requested.
TEST(ProxyAddressTest, OnlySchemeHostAndPort) {
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {{"127.0.0.1:8080", true},
                        {"http://proxy.example:3128", true},
                        {"socks5://[::1]:1080", true},
                        {"HTTPS://p-1.example.com:443", true},
                        {"127.0.0.1:1 --no-proxy-server --remote-debugging-port=18400", false},
                        {"127.0.0.1:1,--flag", false},
                        {"a b:1", false},
                        {"proxy.example", false},
                        {"proxy.example:0", false},
                        {"proxy.example:99999", false},
                        {"ftp://proxy.example:21", false},
                        {"user:pw@proxy.example:80", false},
                        {"-proxy:80", false},
                        {"", false}};
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(net::ValidProxyAddress(c.value, why), c.ok) << c.value;
    EXPECT_EQ(why.empty(), c.ok) << c.value << why;
  }
  std::string why;
  EXPECT_TRUE(net::ValidProxySetting("127.0.0.1", 3128, why)) << why;
  EXPECT_TRUE(net::ValidProxySetting("http://[::1]", 3128, why)) << why;
  EXPECT_FALSE(net::ValidProxySetting("127.0.0.1 --no-sandbox", 3128, why));
}

TEST_F(HostilePageTest, ProxyWithFlagsIsRefusedBeforeAnyRequest) {
  settings.isproxy = 1;
  settings.proxyURL = "127.0.0.1:1 --no-proxy-server --remote-debugging-port=18400";
  net::PageRequest page;
  page.url = server.Url("/first.htm");
  page.render = Wish("#first", 100, 10);
  std::string body;
  controller->state().BeginWork();
  EXPECT_FALSE(net::RenderPage(*client, page, body));
  controller->state().EndWork();
  settings.isproxy = 0;
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_NE(client->LastCause().find("代理设置无效"), std::string::npos) << client->LastCause();
}

// Pictures, fonts and media never leave unless the request asks for
// pictures (and then only pictures).
TEST_F(HostilePageTest, PicturesOnlyWhenAsked) {
  server.Route("/pics.htm", test::Reply::Html(
      "<style>@font-face{font-family:f;src:url(/f.woff)}body{font-family:f}</style>"
      "<img src=\"/p.png\"><video src=\"/v.mp4\" autoplay></video><p id=\"ok\">图</p>"));
  for (bool pictures : {false, true}) {
    server.ClearRequests();
    net::RenderRequest request = Request(server.Url("/pics.htm"));
    request.pictures = pictures;
    request.wait.clear();
    request.settleMs = 300;
    net::RenderAnswer answer;
    std::string cause;
    ASSERT_EQ(Render(request, answer, cause), net::RenderOutcome::kOk) << cause;
    EXPECT_EQ(server.Requests("/p.png").size(), pictures ? 1u : 0u);
    EXPECT_TRUE(server.Requests("/f.woff").empty());
    EXPECT_TRUE(server.Requests("/v.mp4").empty());
  }
}

// A page that eats memory without end passes the tree's bound: the renderer
// is ended (twice: the page is tried once more) and the page fails with the
// memory line; the next page renders.
TEST_F(HostilePageTest, MemoryHogEndsAtTheBound) {
  server.Route("/hog.htm", test::Reply::Html(
      "<script>var keep=[];setInterval(function(){for(var i=0;i<40;i++){var a=new Float64Array(1<<20);"
      "a.fill(i);keep.push(a);}},20);</script>"));
  net::RendererOptions options;
  options.program = kProgram;
  options.poolSize = 1;
  options.memoryBoundBytes = 900ull << 20;
  renderer->SetOptions(options);
  net::RenderAnswer answer;
  std::string cause;
  EXPECT_EQ(Render(Request(server.Url("/hog.htm"), "#never", 30), answer, cause), net::RenderOutcome::kFailed);
  EXPECT_NE(cause.find("超过上限900MB"), std::string::npos) << cause;
  RenderFirst();
  EXPECT_LE(renderer->PeakTreeBytes(), (900ull + 600ull) << 20);
}

// A page of 30 MB renders whole within the default bound of memory.
TEST_F(HostilePageTest, ThirtyMegabytePageRendersWhole) {
  std::string big = "<html><body><div id=\"big\">";
  while (big.size() < (30u << 20)) big += "长文本的一段，";
  big += "</div><p id=\"end\">结尾</p></body></html>";
  server.Route("/big.htm", test::Reply::Html(big));
  net::RenderAnswer answer;
  std::string cause;
  ASSERT_EQ(Render(Request(server.Url("/big.htm"), "#end", 60), answer, cause), net::RenderOutcome::kOk) << cause;
  EXPECT_GT(answer.html.size(), 30u << 20);
  EXPECT_NE(answer.html.find("<p id=\"end\">结尾</p>"), std::string::npos);
  EXPECT_LE(renderer->PeakTreeBytes(), renderer->options().memoryBoundBytes);
}

// Several workers render at once, each in a renderer of its own, up to the
// pool's size.
TEST_F(HostilePageTest, PoolRendersPagesAtOnce) {
  test::Reply slow = test::Reply::Html("<p id=\"ok\">慢页</p>");
  slow.delay = std::chrono::milliseconds(1500);
  server.Route("/slow.htm", slow);
  net::RendererOptions options;
  options.program = kProgram;
  options.poolSize = 2;
  renderer->SetOptions(options);
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i)
    workers.emplace_back([&] {
      net::RenderAnswer answer;
      std::string cause;
      run::LogSink sink;
      if (renderer->Render(Request(server.Url("/slow.htm"), "#ok"), answer, sink, {}, cause) ==
              net::RenderOutcome::kOk &&
          answer.html.find("慢页") != std::string::npos)
        ++ok;
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(server.MostRequestsInFlight(), 2);
  EXPECT_EQ(renderer->Starts(), 2);
  EXPECT_EQ(renderer->Pids().size(), 2u);
}

}  // namespace
}  // namespace kestrin::collect::testing
