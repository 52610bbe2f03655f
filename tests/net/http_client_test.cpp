#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "net/http_client.h"
#include "net_fixture.h"

namespace kestrin::net::testing {
namespace {

using namespace std::chrono_literals;
using test::BodyEncoding;
using test::Reply;

struct BodyCase {
  const char* name;
  Reply reply;
  bool acceptGzip;
  std::string expected;
};

class BodyTest : public NetTest, public ::testing::WithParamInterface<BodyCase> {};

Reply Encoded(std::string body, BodyEncoding encoding) {
  Reply r = Reply::Html(std::move(body));
  r.encoding = encoding;
  return r;
}

Reply WithEncodingHeader(std::string body, std::string header) {
  Reply r = Reply::Html(std::move(body));
  r.contentEncoding = std::move(header);
  return r;
}

const std::string kPage = "<html><body>\xE6\x96\xB0\xE9\x97\xBB page</body></html>";

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyTest,
    ::testing::Values(
        BodyCase{"plain", Reply::Html(kPage), false, kPage},
        BodyCase{"gzip", Encoded(kPage, BodyEncoding::kGzip), true, kPage},
        // A server may compress even when not asked to; the body still decodes.
        BodyCase{"gzip_unasked", Encoded(kPage, BodyEncoding::kGzip), false, kPage},
        BodyCase{"deflate_zlib", Encoded(kPage, BodyEncoding::kDeflate), true, kPage},
        BodyCase{"deflate_raw", Encoded(kPage, BodyEncoding::kRawDeflate), true, kPage},
        BodyCase{"gzip_multi_member", WithEncodingHeader(test::GzipBytes("ab") + test::GzipBytes("cd"), "gzip"),
                 true, "abcd"},
        // A body that claims gzip but is not: a completed request with no body.
        BodyCase{"gzip_corrupt", WithEncodingHeader("not gzip at all", "gzip"), true, ""},
        BodyCase{"gzip_truncated", WithEncodingHeader(test::GzipBytes(kPage).substr(0, 12), "gzip"), true, ""},
        BodyCase{"unknown_encoding_as_received", WithEncodingHeader("br-bytes", "br"), true, "br-bytes"},
        BodyCase{"nul_and_nbsp", Reply::Html(std::string("a\0b\xC2\xA0" "c\xC2\xC2\xA0", 9)), false, "ab c\xC2 "},
        // NULs go first, so a pair split by a NUL still becomes a space.
        BodyCase{"nbsp_split_by_nul", Reply::Html(std::string("x\xC2\0\xA0y", 5)), false, "x y"},
        BodyCase{"gzip_then_clean", Encoded(std::string("1\0" "2\xC2\xA0" "3", 6), BodyEncoding::kGzip), true,
                 "12 3"},
        BodyCase{"404_with_page", Reply::Html("<h1>missing</h1>", 404), false, "<h1>missing</h1>"},
        BodyCase{"404_gzip_page", [] { auto r = Encoded("gone", BodyEncoding::kGzip); r.status = 404; return r; }(),
                 true, "gone"},
        BodyCase{"404_without_body", Reply::Html("", 404), false, "[err]HTTP/1.1 404 Not Found[/err]"},
        BodyCase{"500_without_body", Reply::Html("", 500), false, "[err]HTTP/1.1 500 Internal Server Error[/err]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(BodyTest, DecodesAndCleans) {
  server.Route("/page", GetParam().reply);
  std::string body = "stale";
  ASSERT_TRUE(Get("/page", body, "", GetParam().acceptGzip));
  EXPECT_EQ(body, GetParam().expected);
  EXPECT_TRUE(client->LastState().success);
  EXPECT_TRUE(client->LastState().done);
}

TEST_F(NetTest, RequestCarriesAgentRefererAndAcceptEncodingOnlyWhenAsked) {
  server.Route("/p", Reply::Html("ok"));
  std::string body;
  ASSERT_TRUE(client->HttpGet(server.Url("/p"), "http://ref.example/x", "", true, false, body));
  ASSERT_TRUE(client->HttpGet(server.Url("/p"), "", "", false, false, body));
  auto reqs = server.Requests("/p");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "KestrinTest/1.0");
  EXPECT_EQ(reqs[0].Header("Referer"), "http://ref.example/x");
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip, deflate");
  EXPECT_FALSE(reqs[1].HasHeader("Accept-Encoding"));
  EXPECT_FALSE(reqs[1].HasHeader("Referer"));
}

TEST_F(NetTest, StateKeepsHeadersEncodingAndStatus) {
  Reply r = Encoded("x", BodyEncoding::kGzip);
  r.status = 203;
  r.headers.emplace_back("X-Test", "yes");
  server.Route("/h", r);
  std::string body;
  ASSERT_TRUE(Get("/h", body, "", true));
  const HttpState& s = client->LastState();
  EXPECT_EQ(s.status, 203);
  EXPECT_EQ(s.contentEncoding, "gzip");
  EXPECT_EQ(s.rawHeaders.rfind("HTTP/1.1 203", 0), 0u) << s.rawHeaders;
  EXPECT_NE(s.rawHeaders.find("X-Test: yes\r\n"), std::string::npos);
  EXPECT_TRUE(s.redirectUrl.empty());
}

TEST_F(NetTest, PostJoinsLinesAndSendsItselfAsReferer) {
  server.Route("/post", Reply::Html("thanks"));
  std::string response;
  ASSERT_TRUE(client->HttpPost(server.Url("/post"), "", "title=abc\r\ncontent=x%20y", false, response));
  EXPECT_EQ(response, "thanks");
  auto reqs = server.Requests("/post");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "title=abc&content=x%20y");
  EXPECT_EQ(reqs[0].Form().at("content"), "x y");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].Header("Referer"), server.Url("/post"));
  EXPECT_FALSE(reqs[0].HasHeader("Accept-Encoding"));
}

TEST_F(NetTest, LargePostIsSentWithoutWaitingForContinue) {
  server.Route("/post", Reply::Html("ok"));
  // Over libcurl's 1 KB threshold for "Expect: 100-continue", under the test
  // server's 8 KB limit for form bodies.
  std::string big(7000, 'a');
  std::string response;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->HttpPost(server.Url("/post"), "", "a=" + big, false, response));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  ASSERT_EQ(server.Requests("/post").size(), 1u) << client->LastState().rawHeaders << response;
  EXPECT_EQ(server.Requests("/post").at(0).body.size(), big.size() + 2);
}

TEST_F(NetTest, RedirectsAreFollowedAndRecorded) {
  server.Route("/a", Reply::Redirect("/b", 301));
  server.Route("/b", Reply::Redirect(server.Url("/c"), 302));
  server.Route("/c", Reply::Html("final"));
  std::string body;
  ASSERT_TRUE(Get("/a", body));
  EXPECT_EQ(body, "final");
  EXPECT_EQ(client->LastState().redirectUrl, server.Url("/c"));
  EXPECT_EQ(client->LastState().status, 200);
}

// The handle is reused from request to request: what one request or one
// settings state set must not leak into the next.
TEST_F(NetTest, EachRequestCarriesOnlyItsOwnOptions) {
  server.Route("/p", Reply::Html("ok"));
  server.Route("/post", Reply::Html("posted"));
  std::string body;
  ASSERT_TRUE(client->HttpPost(server.Url("/post"), "own=1", "a=1\r\nb=2", false, body));
  ASSERT_TRUE(client->HttpGet(server.Url("/p"), "", "", false, false, body));
  settings.userAgent = "Changed/2.0";
  ASSERT_TRUE(client->HttpGet(server.Url("/p"), "http://ref.example/", "", true, false, body));
  settings.userAgent.clear();
  ASSERT_TRUE(client->HttpGet(server.Url("/p"), "", "", false, false, body));
  ASSERT_TRUE(client->HttpPost(server.Url("/post"), "", "c=3", false, body));

  auto gets = server.Requests("/p");
  ASSERT_EQ(gets.size(), 3u);
  struct Expect {
    const char* agent;
    const char* referer;
    const char* encoding;
  } expect[] = {{"KestrinTest/1.0", "", ""}, {"Changed/2.0", "http://ref.example/", "gzip, deflate"}, {"", "", ""}};
  for (std::size_t i = 0; i < gets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gets[i].method, "GET");
    EXPECT_TRUE(gets[i].body.empty());
    EXPECT_FALSE(gets[i].HasHeader("Content-Length"));
    EXPECT_FALSE(gets[i].HasHeader("Cookie"));
    EXPECT_EQ(gets[i].HasHeader("User-Agent"), *expect[i].agent != '\0');
    EXPECT_EQ(gets[i].Header("User-Agent"), expect[i].agent);
    EXPECT_EQ(gets[i].HasHeader("Referer"), *expect[i].referer != '\0');
    EXPECT_EQ(gets[i].Header("Referer"), expect[i].referer);
    EXPECT_EQ(gets[i].Header("Accept-Encoding"), expect[i].encoding);
  }
  auto posts = server.Requests("/post");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, "a=1&b=2");
  EXPECT_EQ(posts[0].Header("Cookie"), "own=1");
  EXPECT_EQ(posts[1].method, "POST");
  EXPECT_EQ(posts[1].body, "c=3");
  EXPECT_FALSE(posts[1].HasHeader("Cookie"));
}

TEST_F(NetTest, RedirectLoopFailsWithinTheBound) {
  server.Route("/loop", Reply::Redirect("/loop"));
  std::string body;
  EXPECT_FALSE(Get("/loop", body));
  EXPECT_LE(server.Requests("/loop").size(), 12u);
  EXPECT_EQ(client->LastEnd(), HttpEnd::kFailed);
}

// A post is answered by the response to the post itself: no redirect is
// followed (a 307 or 308 would send the body again, to wherever it points).
// A page fetch still follows.
TEST_F(NetTest, PostNeverFollowsARedirect) {
  server.Route("/done", Reply::Html("done"));
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server.ClearRequests();
    server.Route("/post", Reply::Redirect("/done", status));
    std::string response;
    ASSERT_TRUE(client->HttpPost(server.Url("/post"), "", "a=1", false, response));
    EXPECT_EQ(response, "");
    EXPECT_EQ(client->LastState().status, status);
    EXPECT_EQ(server.Requests("/post").size(), 1u);
    EXPECT_EQ(server.Requests("/done").size(), 0u);
    std::string page;
    ASSERT_TRUE(client->HttpGet(server.Url("/post"), "", "", false, false, page));
    EXPECT_EQ(page, "done");
  }
}

TEST_F(NetTest, ConnectionsAreKeptAlive) {
  server.Route("/k", Reply::Html("k"));
  std::string body;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Get("/k", body));
  auto reqs = server.Requests("/k");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);
  EXPECT_EQ(reqs[1].remotePort, reqs[2].remotePort);
}

TEST_F(NetTest, RefusedConnectionFailsWithoutLogLine) {
  std::string url = "http://127.0.0.1:1/";  // nothing listens on port 1
  std::string body;
  EXPECT_FALSE(client->HttpGet(url, url, "", false, false, body));
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(client->LastEnd(), HttpEnd::kFailed);
  EXPECT_TRUE(recorder.Lines().empty());
}

TEST_F(NetTest, DroppedConnectionIsConnectionLost) {
  Reply r = Reply::Html(std::string(10000, 'x'));
  r.drop = true;
  r.dropAfter = 100;
  server.Route("/drop", r);
  std::string body;
  EXPECT_FALSE(Get("/drop", body));
  EXPECT_EQ(client->LastEnd(), HttpEnd::kConnLost);
}

TEST_F(NetTest, SilentServerTimesOutWithBlueLine) {
  settings.readtimeout = 1;
  Reply r = Reply::Html("late");
  r.delay = 4s;
  server.Route("/silent", r);
  std::string body;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Get("/silent", body));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(client->LastEnd(), HttpEnd::kTimeout);
  auto lines = recorder.Lines(run::Pane::kWork);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "状态：访问网页超时");
  EXPECT_EQ(lines[0].colour, run::Colour::kBlue);

  std::string response;
  recorder.Clear();
  server.Route("/silent", r);
  EXPECT_FALSE(client->HttpPost(server.Url("/silent"), "", "a=1", false, response));
  ASSERT_EQ(recorder.Lines().size(), 1u);
  EXPECT_EQ(recorder.Lines()[0].text, "状态：HTTP响应超时");
}

TEST_F(NetTest, SilenceInTheMiddleOfABodyTimesOut) {
  settings.readtimeout = 1;
  Reply r = Reply::Html(std::string(2000, 'y'));
  r.chunkSize = 1000;
  r.chunkInterval = 4s;
  server.Route("/stall", r);
  std::string body;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Get("/stall", body));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(client->LastEnd(), HttpEnd::kTimeout);
}

TEST_F(NetTest, SlowButSteadyTransferIsNotCutOff) {
  settings.readtimeout = 1;
  Reply r = Reply::Html(std::string(10, 'z'));
  r.chunkSize = 1;
  r.chunkInterval = 300ms;  // 2.7 s in all, never 1 s of silence
  server.Route("/drip", r);
  std::string body;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Get("/drip", body));
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(body, std::string(10, 'z'));
}

// A server that drips its page is cut off by the whole-duration bound or by
// the floor on the average speed, whichever the settings make come first,
// with a red line that names it.
TEST_F(NetTest, DripFeedingServerEndsAtTheTransferBounds) {
  Reply drip = Reply::Html(std::string(200, 'd'));
  drip.chunkSize = 1;
  drip.chunkInterval = 100ms;  // 20 s in all, never a second of silence
  server.Route("/drip", drip);
  struct Case {
    std::string name;
    int transfertimeout, downloadtimeout, minspeed, minspeedafter;
    bool download;
    std::string line;
    std::chrono::milliseconds atLeast, atMost;
  } cases[] = {
      {"page total", 2, 0, 0, 0, false, "错误：传输超过总时限2秒，已放弃：", 1900ms, 3500ms},
      {"download total", 0, 1, 0, 0, true, "错误：传输超过总时限1秒，已放弃：", 900ms, 2500ms},
      {"average speed", 0, 0, 1000, 1, false, "错误：平均传输速度低于每秒1000字节，已放弃：", 900ms, 2500ms},
  };
  settings.readtimeout = 1;
  for (const auto& c : cases) {
    recorder.Clear();
    settings.transfertimeout = c.transfertimeout;
    settings.downloadtimeout = c.downloadtimeout;
    settings.minspeed = c.minspeed;
    settings.minspeedafter = c.minspeedafter;
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = c.download ? client->HttpDownload(server.Url("/drip"), "", "", dir.File("drip.bin"))
                               : Get("/drip", body);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(ok) << c.name;
    EXPECT_GE(took, c.atLeast) << c.name;
    EXPECT_LT(took, c.atMost) << c.name;
    EXPECT_EQ(client->LastEnd(), HttpEnd::kTimeout) << c.name;
    ASSERT_EQ(recorder.Lines().size(), 1u) << c.name;
    EXPECT_TRUE(recorder.Lines()[0].text.starts_with(c.line + server.Url("/drip"))) << recorder.Lines()[0].text;
    EXPECT_EQ(recorder.Lines()[0].colour, run::Colour::kRed) << c.name;
    EXPECT_FALSE(client->LastCause().empty()) << c.name;
  }
}

TEST(TransferBoundsTest, DefaultsFollowReadTimeout) {
  storage::TRDATABASE s;
  EXPECT_EQ(TransferBoundsOf(s, false).totalSeconds, 600);  // readtimeout unset: 60
  EXPECT_EQ(TransferBoundsOf(s, true).totalSeconds, 3600);
  s.readtimeout = 120;
  EXPECT_EQ(TransferBoundsOf(s, false).totalSeconds, 1200);
  EXPECT_EQ(TransferBoundsOf(s, true).totalSeconds, 7200);
  EXPECT_EQ(TransferBoundsOf(s, false).minBytesPerSecond, 100);
  EXPECT_EQ(TransferBoundsOf(s, false).speedGraceSeconds, 30);
  s.transfertimeout = 5;
  s.minspeed = 7;
  s.minspeedafter = 3;
  EXPECT_EQ(TransferBoundsOf(s, false).totalSeconds, 5);
  EXPECT_EQ(TransferBoundsOf(s, false).minBytesPerSecond, 7);
  EXPECT_EQ(TransferBoundsOf(s, false).speedGraceSeconds, 3);
}

TEST(AddressForLogTest, HidesThePasswordOfAnyScheme) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:secret@host/a?b=c", "http://user:***@host/a?b=c"},
      {"ftp://u:p%40ss@127.0.0.1:2121/f.zip", "ftp://u:***@127.0.0.1:2121/f.zip"},
      {"https://only-user@host/", "https://only-user@host/"},
      {"http://host/path@x:y", "http://host/path@x:y"},  // an @ in the path is not a login
      {"http://host/?mail=a:b@c", "http://host/?mail=a:b@c"},
      {"no scheme user:pw@host", "no scheme user:pw@host"},
      // A password holding "?", "#" or "@" is masked whole; in an ftp:// address
      // also one holding "/", as the address is read up to its first "@".
      {"ftp://u:pa?ss@127.0.0.1/f.zip", "ftp://u:***@127.0.0.1/f.zip"},
      {"ftp://u:pa#ss@127.0.0.1:21/f.zip", "ftp://u:***@127.0.0.1:21/f.zip"},
      {"ftp://u:p@s?s#@127.0.0.1/f.zip", "ftp://u:***@127.0.0.1/f.zip"},
      {"FTP://u:pa/ss@127.0.0.1/f.zip", "FTP://u:***@127.0.0.1/f.zip"},
      {"http://u:pa?ss@host/x", "http://u:***@host/x"},
      {"ftp://host/pub/a@b.zip", "ftp://host/pub/a@b.zip"},
  };
  for (const auto& [address, shown] : cases) EXPECT_EQ(AddressForLog(address), shown) << address;
  EXPECT_EQ(AddressForLog("http://u:p@h/" + std::string(400, 'x')).size(), kLogQuoteBytes + std::string("…").size());
}

// The failure line of a transfer never carries the password of its address.
TEST_F(NetTest, FailureLineHidesThePasswordOfTheAddress) {
  Reply drip = Reply::Html(std::string(100, 'd'));
  drip.chunkSize = 1;
  drip.chunkInterval = 100ms;
  server.Route("/drip", drip);
  settings.readtimeout = 1;
  settings.transfertimeout = 1;
  std::string url = server.Url("/drip");
  url.insert(url.find("://") + 3, "reader:s3cret-word@");
  std::string body;
  EXPECT_FALSE(client->HttpGet(url, url, "", false, false, body));
  ASSERT_EQ(recorder.Lines().size(), 1u);
  EXPECT_EQ(recorder.Lines()[0].text.find("s3cret-word"), std::string::npos) << recorder.Lines()[0].text;
  EXPECT_NE(recorder.Lines()[0].text.find("reader:***@"), std::string::npos) << recorder.Lines()[0].text;
}

TEST(ClipForLogTest, CutsAtACharacterBoundary) {
  EXPECT_EQ(ClipForLog("abc", 5), "abc");
  EXPECT_EQ(ClipForLog("abcdef", 3), "abc…");
  EXPECT_EQ(ClipForLog("标题标题", 4), "标…");  // 3 bytes each: no half character
}

TEST_F(NetTest, StopDuringTransferEndsPromptly) {
  Reply r = Reply::Html("never");
  r.delay = 10s;
  server.Route("/hang", r);
  std::thread stopper([this] {
    std::this_thread::sleep_for(300ms);
    state.RequestStop();
  });
  std::string body;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Get("/hang", body));
  auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(client->LastEnd(), HttpEnd::kStopped);
  ASSERT_EQ(recorder.Lines().size(), 1u);
  EXPECT_EQ(recorder.Lines()[0].text, "状态：中止运行");
  EXPECT_EQ(recorder.Lines()[0].colour, run::Colour::kRed);
}

TEST_F(NetTest, StopWhileDataKeepsComingEndsPromptly) {
  Reply r = Reply::Html(std::string(100, 'd'));
  r.chunkSize = 1;
  r.chunkInterval = 50ms;  // 5 s in all, never silent
  server.Route("/drip", r);
  std::thread stopper([this] {
    std::this_thread::sleep_for(500ms);
    state.RequestStop();
  });
  std::string body;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Get("/drip", body));
  auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(client->LastEnd(), HttpEnd::kStopped);
  ASSERT_EQ(recorder.Lines().size(), 1u);
  EXPECT_EQ(recorder.Lines()[0].text, "状态：中止运行");
}

TEST_F(NetTest, StopBeforeTheCallSendsNothing) {
  server.Route("/p", Reply::Html("x"));
  state.RequestStop();
  std::string body = "old";
  std::string response = "old";
  EXPECT_FALSE(Get("/p", body));
  EXPECT_FALSE(client->HttpPost(server.Url("/p"), "", "a", false, response));
  EXPECT_TRUE(body.empty());
  EXPECT_TRUE(response.empty());
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(recorder.Lines().empty());
}

TEST_F(NetTest, ResponseTimerRunsOnlyDuringARequest) {
  server.Route("/p", Reply::Html("x"));
  bool counting = false;
  server.Route("/p", [&](const test::RecordedRequest&) {
    counting = state.ResponseTimerCounting();
    return Reply::Html("x");
  });
  std::string body;
  ASSERT_TRUE(Get("/p", body));
  EXPECT_TRUE(counting);
  EXPECT_FALSE(state.ResponseTimerCounting());
  EXPECT_EQ(state.ResponseTimer(), 0);
}

TEST_F(NetTest, BodyOverTheCapFailsWithALine) {
  HttpLimits limits;
  limits.maxBodyBytes = 64 * 1024;
  client->SetLimits(limits);
  server.Route("/big", Reply::Html(std::string(200 * 1024, 'b')));
  server.Route("/fits", Reply::Html(std::string(64 * 1024, 'f')));
  std::string body;
  EXPECT_FALSE(Get("/big", body));
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(client->LastEnd(), HttpEnd::kTooLarge);
  ASSERT_EQ(recorder.Lines().size(), 1u);
  EXPECT_EQ(recorder.Lines()[0].colour, run::Colour::kRed);
  EXPECT_NE(recorder.Lines()[0].text.find("65536"), std::string::npos);
  EXPECT_TRUE(Get("/fits", body));
  EXPECT_EQ(body.size(), 64u * 1024);
}

TEST_F(NetTest, GzipBombStopsAtTheDecodedCap) {
  HttpLimits limits;
  limits.maxDecodedBytes = 8u << 20;
  client->SetLimits(limits);
  // 200 MB of zeros compresses to about 200 KB.
  server.Route("/bomb", WithEncodingHeader(test::GzipZeros(200u << 20), "gzip"));
  std::string body;
  EXPECT_FALSE(Get("/bomb", body, "", true));
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(client->LastEnd(), HttpEnd::kTooLarge);
  ASSERT_EQ(recorder.Lines().size(), 1u);
  EXPECT_NE(recorder.Lines()[0].text.find("解压"), std::string::npos);
}

TEST_F(NetTest, CertificateErrorIsAFailedRequestWithALine) {
  test::TlsFiles tls;
  if (!test::MakeSelfSignedCert(dir.path(), tls)) GTEST_SKIP() << "openssl could not make a test certificate";
  test::HttpServer https(tls);
  ASSERT_TRUE(https.running());
  https.Route("/s", Reply::Html("secret"));
  std::string body;
  EXPECT_FALSE(client->HttpGet(https.Url("/s"), "", "", false, false, body));
  EXPECT_EQ(client->LastEnd(), HttpEnd::kCertificate);
  ASSERT_EQ(recorder.Lines().size(), 1u);
  EXPECT_EQ(recorder.Lines()[0].text.rfind("错误：网站证书验证失败", 0), 0u) << recorder.Lines()[0].text;

  // Trusted through its own CA file, the same server answers.
  client->SetCaFile(tls.certFile);
  ASSERT_TRUE(client->HttpGet(https.Url("/s"), "", "", false, false, body));
  EXPECT_EQ(body, "secret");
}

TEST_F(NetTest, UrlPreparerRunsOnlyWhenAsked) {
  server.Route("/prepared", Reply::Html("p"));
  server.Route("/raw", Reply::Html("r"));
  client->SetUrlPreparer([this](const std::string&) { return server.Url("/prepared"); });
  std::string body;
  ASSERT_TRUE(client->HttpGet(server.Url("/raw"), "", "", false, true, body));
  EXPECT_EQ(body, "p");
  ASSERT_TRUE(client->HttpGet(server.Url("/raw"), "", "", false, false, body));
  EXPECT_EQ(body, "r");
}

TEST_F(NetTest, DownloadWritesFileAndTakesACompleteEarlierOne) {
  std::string data(50000, 'd');
  server.Route("/file.jpg", Reply::Html(data));
  std::string out = dir.File("file.jpg.tmp");
  HttpState st;
  ASSERT_TRUE(client->HttpDownload(server.Url("/file.jpg"), "", "", out, &st));
  EXPECT_EQ(test::ReadFile(out), data);
  EXPECT_EQ(st.status, 200);
  // Same announced size: nothing is transferred again and the file stays.
  test::WriteFile(out, std::string(50000, 'e'));
  ASSERT_TRUE(client->HttpDownload(server.Url("/file.jpg"), "", "", out, &st));
  EXPECT_EQ(test::ReadFile(out), std::string(50000, 'e'));
  // Another size: downloaded afresh.
  test::WriteFile(out, "short");
  ASSERT_TRUE(client->HttpDownload(server.Url("/file.jpg"), "", "", out, &st));
  EXPECT_EQ(test::ReadFile(out), data);
}

// A download over the cap of the settings (downloadmax, MB) ends with its red
// line: an announced length over the cap before the first byte, an
// unannounced one once the cap is passed. A file of exactly the cap is taken.
TEST_F(NetTest, DownloadOverTheSizeCapIsRefusedWithItsLine) {
  settings.downloadmax = 1;
  const std::size_t cap = 1u << 20;
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    bool ok;
    const char* line;  // the start of the red line; empty for none
  } cases[] = {
      {"announced_over", cap + 1, false, false, "错误：文件大小1048577字节，超过下载上限1MB，已放弃下载："},
      {"unannounced_over", 3 * cap, true, false, "错误：已收到的数据超过下载上限1MB，已放弃下载："},
      {"announced_exactly", cap, false, true, ""},
      {"unannounced_exactly", cap, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.Clear();
    Reply reply = Reply::Html(std::string(c.size, 'z'));
    reply.contentType = "image/jpeg";
    reply.chunked = c.chunked;
    reply.chunkSize = 64 * 1024;
    server.Route("/big.jpg", reply);
    const std::string out = dir.File(std::string(c.name) + ".tmp");
    EXPECT_EQ(client->HttpDownload(server.Url("/big.jpg"), "", "", out), c.ok);
    if (c.ok) {
      EXPECT_EQ(test::ReadFile(out).size(), c.size);
      EXPECT_TRUE(recorder.Lines().empty());
      continue;
    }
    EXPECT_EQ(client->LastEnd(), HttpEnd::kTooLarge);
    ASSERT_EQ(recorder.Lines().size(), 1u);
    EXPECT_EQ(recorder.Lines()[0].colour, run::Colour::kRed);
    EXPECT_EQ(recorder.Lines()[0].text, c.line + server.Url("/big.jpg"));
    EXPECT_EQ(client->LastCause() + "，已放弃下载：" + server.Url("/big.jpg"),
              recorder.Lines()[0].text.substr(std::string("错误：").size()));
    // Nothing of an announced file was written; an unannounced one stops at the cap.
    struct stat st {};
    if (c.chunked)
      EXPECT_TRUE(::stat(out.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) <= cap);
    else
      EXPECT_NE(::stat(out.c_str(), &st), 0);
  }
}

}  // namespace
}  // namespace kestrin::net::testing
