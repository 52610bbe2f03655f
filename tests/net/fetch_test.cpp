/*
 * Tests cover two fetch paths. FetchWithAttempts tries a page up to the settings' attempt budget,
 * waits the access delay before each attempt, and ends early when the run state asks to stop;
 * after each failure it writes a green retry line that carries the cause. FetchWithHijackCheck
 * fetches again while the decoded text contains the configured signature. The tests run against
 * the fixture's local server, client, settings, run state and line recorder. Loops clear the
 * server's request log and the recorder between cases, so counts cover only the current case.
 */
#include "net/fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net_fixture.h"

namespace kestrin::net::testing {
namespace {

using namespace std::chrono_literals;
using test::Reply;

// The tests below use a reply with drop set to make every attempt on its route fail.
Reply Dropped() {
  Reply r = Reply::Html("xxxxxxxxxx");
  r.drop = true;
  return r;
}

class FetchTest : public NetTest {
 protected:
  // Page turns off prepareUrl so the test server URL is used exactly as given. The referer is the
  // page itself. The delay goes to accessdelay, which is in seconds: a value of 1 makes the fetch
  // take at least one second.
  PageRequest Page(const std::string& path, int delay = 0) {
    PageRequest p;
    p.url = server.Url(path);
    p.referer = p.url;
    p.prepareUrl = false;
    p.accessdelay = delay;
    return p;
  }
  // Counts work-pane lines that start with the failure status, end with the retry phrase and are
  // green. This is how the tests measure the retry lines the fetch wrote.
  int RetryLines() {
    int n = 0;
    for (const auto& l : recorder.Lines(run::Pane::kWork))
      if (l.text.starts_with("状态：访问网页失败") && l.text.ends_with("尝试重新访问") &&
          l.colour == run::Colour::kGreen)
        ++n;
    return n;
  }
};

TEST_F(FetchTest, FailingPageIsTriedTheWholeBudgetWithRetryLines) {
  struct Case {
    int attempts;
    bool lineAfterLast;
    // With {4,false,3}, four attempts fail but the last one writes no line, leaving three. With
    // {0,true,2}, an attempts value of 0 falls back to a budget of 2.
    int expectedLines;
  } cases[] = {{4, true, 4}, {4, false, 3}, {1, true, 1}, {0, true, 2} /* unset budget: 2 */};
  for (const auto& c : cases) {
    server.ClearRequests();
    recorder.Clear();
    settings.attempts = c.attempts;
    server.Route("/fail", Dropped());
    AttemptOptions options;
    options.retryLineAfterLast = c.lineAfterLast;
    std::vector<int> seen;
    // beforeAttempt gets attempt numbers starting at 1, so the last number seen equals the budget.
    options.beforeAttempt = [&](int i) { seen.push_back(i); };
    std::string body;
    EXPECT_EQ(FetchWithAttempts(*client, Page("/fail"), body, options), FetchOutcome::kFailed);
    const int budget = c.attempts > 0 ? c.attempts : 2;
    EXPECT_EQ(server.Requests("/fail").size(), static_cast<size_t>(budget)) << c.attempts;
    EXPECT_EQ(RetryLines(), c.expectedLines) << c.attempts;
    EXPECT_EQ(seen.size(), static_cast<size_t>(budget));
    EXPECT_EQ(seen.back(), budget);
  }
}

TEST_F(FetchTest, SecondAttemptSucceedsAfterOneRetryLine) {
  settings.attempts = 4;
  std::atomic<int> calls{0};
  // Only the first call is dropped, so the fetch needs exactly two requests and writes one retry
  // line.
  server.Route("/flaky", [&](const test::RecordedRequest&) { return ++calls == 1 ? Dropped() : Reply::Html("ok"); });
  std::string body;
  EXPECT_EQ(FetchWithAttempts(*client, Page("/flaky"), body), FetchOutcome::kOk);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(RetryLines(), 1);
}

TEST_F(FetchTest, AccessDelayWaitsBeforeEachAttemptAndZeroDoesNot) {
  server.Route("/p", Reply::Html("p"));
  std::string body;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(FetchWithAttempts(*client, Page("/p", 1), body), FetchOutcome::kOk);
  // A delay of 1 holds even a first successful attempt for at least a second.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

  start = std::chrono::steady_clock::now();
  // Twenty fetches with zero delay finishing within a second show that zero adds no wait.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(FetchWithAttempts(*client, Page("/p", 0), body), FetchOutcome::kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(FetchTest, StopDuringTheDelayEndsAtOnceWithoutRequest) {
  server.Route("/p", Reply::Html("p"));
  // The stop arrives 200 ms into a 30-second delay. Returning kStopped within a second with no
  // request made shows the delay wait watches the run state.
  std::thread stopper([this] {
    std::this_thread::sleep_for(200ms);
    state.RequestStop();
  });
  std::string body;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FetchWithAttempts(*client, Page("/p", 30), body), FetchOutcome::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  stopper.join();
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(FetchTest, StopBetweenAttemptsEndsTheLoop) {
  settings.attempts = 5;
  // The stop is requested while the first attempt is being answered. The loop checks it before
  // retrying, so it ends with one request and no retry line.
  server.Route("/fail", [&](const test::RecordedRequest&) {
    state.RequestStop();
    return Dropped();
  });
  std::string body;
  EXPECT_EQ(FetchWithAttempts(*client, Page("/fail"), body), FetchOutcome::kStopped);
  EXPECT_EQ(server.Requests("/fail").size(), 1u);
  EXPECT_EQ(RetryLines(), 0);  // a stop is no failure to retry
}

// Each failed attempt says why, in libcurl's words.
TEST_F(FetchTest, RetryLineGivesTheCause) {
  // One raw server sends a malformed chunk size after one good chunk. The other sends a header of
  // over 300 KiB. The redirect points to an ftp URL, which the client refuses.
  test::RawServer badChunk(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/html\r\n\r\n5\r\nhello\r\nZZ\r\n");
  test::RawServer bigHeader("HTTP/1.1 200 OK\r\nX-Filler: " + std::string(300 * 1024, 'f') +
                            "\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(badChunk.running());
  ASSERT_TRUE(bigHeader.running());
  server.Route("/to-ftp", Reply::Redirect("ftp://127.0.0.1/file.txt"));
  struct Case {
    std::string name;
    std::string url;
    std::string cause;  // a piece of the cause, letter case ignored
    // How the cause begins: libcurl's English comes after a Chinese text
    // (the system's own words vary with libcurl's version: either will do).
    std::vector<std::string> begins;
  } cases[] = {
      {"refused connection", "http://127.0.0.1:1/", "connect",
       {"无法连接到服务器（", "连接被拒绝（服务器未在该端口监听）（"}},
      {"bad chunk", badChunk.Url("/"), "chunk", {"分块传输数据有误（"}},
      {"oversized header", bigHeader.Url("/"), "响应头过长", {"响应头过长"}},
      {"refused redirect scheme", server.Url("/to-ftp"), "ftp", {"不支持的网址协议（"}},
  };
  // With the default options both attempts write a retry line, and the last one is checked.
  settings.attempts = 2;
  for (const auto& c : cases) {
    recorder.Clear();
    PageRequest page;
    page.url = c.url;
    page.prepareUrl = false;
    std::string body;
    EXPECT_EQ(FetchWithAttempts(*client, page, body), FetchOutcome::kFailed) << c.name;
    const auto lines = recorder.Lines(run::Pane::kWork);
    ASSERT_EQ(RetryLines(), 2) << c.name;
    const std::string& line = lines.back().text;
    const std::string prefix = "状态：访问网页失败（", suffix = "），尝试重新访问";
    ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(suffix)) << c.name << ": " << line;
    // For example, the cause is whatever lies between the bracket that opens the failure status
    // and the bracket that ends before the retry phrase.
    std::string cause = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    EXPECT_TRUE(std::any_of(c.begins.begin(), c.begins.end(), [&](const std::string& b) { return cause.starts_with(b); }))
        << c.name << ": " << line;
    // Lower-casing lets the expected piece, such as "connect", match libcurl's text whatever its
    // case.
    for (char& ch : cause) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(cause.find(c.cause), std::string::npos) << c.name << ": " << line;
  }
}

// Matching ignores ASCII letter case, compares multibyte text byte for byte, and never hits on an
// empty signature.
TEST(HijackSignatureTest, IgnoresLetterCase) {
  struct Case {
    const char* text;
    const char* signature;
    bool hit;
  } cases[] = {
      {"<script src=http://ad.evil/x.js>", "AD.EVIL", true},
      {"<SCRIPT>location='http://hijack'</SCRIPT>", "location='HTTP://HiJack'", true},
      {"\xE5\x8A\xAB\xE6\x8C\x81 page", "\xE5\x8A\xAB\xE6\x8C\x81", true},
      {"clean page", "ad.evil", false},
      {"anything", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainsHijackSignature(c.text, c.signature), c.hit) << c.text;
}

TEST_F(FetchTest, HijackedPageIsFetchedAgainUpToSixPasses) {
  struct Case {
    std::string signature;
    int hijackedAnswers;  // how many answers carry the signature before a clean one
    size_t expectedRequests;
    std::string expectedText;
  } cases[] = {
      {"InJected-AD", 2, 3, "CLEAN"},
      {"injected-ad", 100, 6, "HIJACKED injected-ad"},  // the sixth page is used as it is
      {"", 100, 1, "HIJACKED injected-ad"},             // no signature: no check
  };
  // Case one gives two hijacked answers and then a clean one, so three requests. Case two is
  // always hijacked, so it stops after six requests and keeps the sixth page. With an empty
  // signature there is one request and no check.
  for (const auto& c : cases) {
    server.ClearRequests();
    settings.Trojancode = c.signature;
    std::atomic<int> calls{0};
    server.Route("/article", [&](const test::RecordedRequest&) {
      return ++calls <= c.hijackedAnswers ? Reply::Html("hijacked INJECTED-AD") : Reply::Html("clean");
    });
    std::vector<int> passes;
    std::string text;
    auto upper = [](const std::string& bytes) {
      std::string t = bytes;
      for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return t;
    };
    // The decoder stands for the charset decoding the check runs after; here
    // it upper-cases so that the check is seen to work on its output.
    ASSERT_EQ(FetchWithHijackCheck(*client, Page("/article"), upper, text, {}, [&](int p) { passes.push_back(p); }),
              FetchOutcome::kOk);
    EXPECT_EQ(server.Requests("/article").size(), c.expectedRequests) << c.signature;
    EXPECT_EQ(passes.size(), c.expectedRequests);
    // Both hijacked cases expect the page's own text, and the upper-casing decoder turns it into
    // "HIJACKED INJECTED-AD".
    if (c.expectedText == "HIJACKED injected-ad")
      EXPECT_EQ(text, "HIJACKED INJECTED-AD");
    else
      EXPECT_EQ(text, c.expectedText);
  }
}

TEST_F(FetchTest, HijackCheckStopsWhenAPassFails) {
  settings.Trojancode = "x";
  settings.attempts = 2;
  server.Route("/fail", Dropped());
  std::string text = "old";
  // Both attempts are dropped, so the pass fails. The text that held "old" comes back empty rather
  // than stale.
  EXPECT_EQ(FetchWithHijackCheck(*client, Page("/fail"), {}, text), FetchOutcome::kFailed);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(server.Requests("/fail").size(), 2u);
}

}  // namespace
}  // namespace kestrin::net::testing
