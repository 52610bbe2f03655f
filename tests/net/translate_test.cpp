/*
 * Tests the translation step across its three services and the helpers it relies on. TranslateTest
 * points the two web form services and the self-hosted one at routes of the fixture's loopback
 * server. Run builds a TranslateContext from the fixture's client, settings, log and run state and
 * calls Translate. Each test then checks the form or JSON bodies the server recorded, the returned
 * text, and the coloured lines the recorder caught in each pane. LibreServer answers the JSON
 * interface on /translate, records every request's fields and lets a test replace an answer by
 * call number. The last tests exercise piece splitting and JSON parsing directly.
 */
#include "net/translate.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "net/translate_json.h"
#include "net/translate_pieces.h"
#include "net_fixture.h"
#include "pattern/text_codec.h"

namespace kestrin::net::testing {
namespace {

using namespace std::chrono_literals;
using run::Colour;
using run::Pane;
using test::RecordedRequest;
using test::Reply;

// The answer pages of the two web form services, as their pages carry a
// translation.
std::string FirstServicePage(const std::string& inner) {
  // The translation sits in the result_box span, with other divs before and after it, so the
  // cutting rule must pick that span out of the surrounding markup.
  return "<html><body><div id=gt-src-wrap></div><div><div><span id=result_box class=\"short_text\">" + inner +
         "</span></div></div><div id=gt-res-tools></div></body></html>";
}
// The translation goes in the outputText textarea, after an inputText textarea holding other text,
// so the cut must choose the textarea by its id, not take the first one.
std::string SecondServicePage(const std::string& translation) {
  return "<html><form><textarea id=\"inputText\" name=\"i\">src</textarea>"
         "<textarea id=\"outputText\" class=\"wide\" name=\"o\">" +
         translation + "</textarea></form></html>";
}

// The server drops this reply instead of sending it, and the tests below treat each such request
// as a failed attempt that is tried again.
Reply Dropped() {
  Reply r = Reply::Html("xxxxxxxxxx");
  r.drop = true;
  return r;
}

// The body is sent as given under a JSON content type, so tests can also send non-JSON such as
// "Bad Gateway" and watch how it is reported.
Reply Json(int status, const std::string& body) {
  Reply r;
  r.status = status;
  r.body = body;
  r.contentType = "application/json";
  return r;
}

class TranslateTest : public NetTest {
 protected:
  TranslateTest() {
    // The default rules are set here; tests that need a different transrule2 override it before
    // running.
    settings.transrule = storage::kDefaultTransRule;
    settings.transruleyd = storage::kDefaultTransRuleYd;
    settings.transurl = server.Url("/google");
    settings.transurlyd = server.Url("/youdao");
    // The self-hosted address is the server root; LibreTranslateUrl appends "/translate", which is
    // the route LibreServer answers.
    settings.libreurl = server.Url("/");
  }
  // The mode picks the language pair; delay is passed on as Translate's last argument, and the
  // stop test gives 1 to have a pause before a next attempt.
  std::string Run(int service, int mode, std::string_view text, int delay = 0) {
    TranslateContext ctx{*client, settings, log, state};
    return Translate(ctx, service, mode, 0, text, delay);
  }
  // Counts green work-pane lines equal to kTranslateRetryLine; one appears between attempts, so n
  // failed attempts give n-1 lines.
  int RetryLines() {
    int n = 0;
    for (const auto& l : recorder.Lines(Pane::kWork))
      if (l.text == kTranslateRetryLine && l.colour == Colour::kGreen) ++n;
    return n;
  }
  // Keeps the red work-pane lines in order; tests look for the server's error quote in the first
  // one.
  std::vector<std::string> RedLines() {
    std::vector<std::string> lines;
    for (const auto& l : recorder.Lines(Pane::kWork))
      if (l.colour == Colour::kRed) lines.push_back(l.text);
    return lines;
  }
  // Searches all panes, not only the work pane, so a key shown anywhere is caught.
  bool AnyLineContains(std::string_view text) {
    for (const auto& l : recorder.Lines())
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }
};

// --- the first web form service ---------------------------------------------

TEST_F(TranslateTest, FirstServicePostsItsFormInOrderAndCutsTheResult) {
  // With no second rule, only the first match of the main rule is used.
  settings.transrule2 = "";
  server.Route("/google", Reply::Html(FirstServicePage("Hello world")));
  // The blanks before the text and the trailing CRLF are not sent, and the blank inside becomes
  // '+' in the encoded body below.
  EXPECT_EQ(Run(kServiceFirst, 1, "  你好 世界\r\n"), "Hello world");
  auto requests = server.Requests("/google");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The fields come in a fixed order (langpair, tl, sl, text, hl, ie), and the whole body is
  // compared, not only a prefix.
  EXPECT_EQ(requests[0].body,
            "langpair=zh%7Cen&tl=en&sl=zh&text=%E4%BD%A0%E5%A5%BD+%E4%B8%96%E7%95%8C&hl=zh-CN&ie=UTF8");
  // The answer is recorded in the source pane: caption, answer, rule line.
  auto source = recorder.Lines(Pane::kSource);
  // Three lines in the source pane: a blue caption, the raw answer page in black, and a green rule
  // line of 88 '=' followed by CRLF.
  ASSERT_EQ(source.size(), 3u);
  EXPECT_EQ(source[0].text, "\r\n>>翻译系统反馈信息:");
  EXPECT_EQ(source[0].colour, Colour::kBlue);
  EXPECT_EQ(source[1].text, FirstServicePage("Hello world"));
  EXPECT_EQ(source[1].colour, Colour::kBlack);
  EXPECT_EQ(source[2].text, std::string(88, '=') + "\r\n");
  EXPECT_EQ(source[2].colour, Colour::kGreen);
}

TEST_F(TranslateTest, FirstServiceLanguageCodesPerMode) {
  struct Case {
    int mode;
    const char* start;
  } cases[] = {{1, "langpair=zh%7Cen&tl=en&sl=zh&"},         {2, "langpair=en%7Czh-CN&tl=zh-CN&sl=en&"},
               {3, "langpair=en%7Czh-TW&tl=zh-TW&sl=en&"},   {4, "langpair=zh%7Czh-CN&tl=zh-CN&sl=zh&"},
               {5, "langpair=zh%7Czh-TW&tl=zh-TW&sl=zh&"},   {6, "langpair=zh-CN%7Cja&tl=ja&sl=zh-CN&"},
               {7, "langpair=ja%7Czh-CN&tl=zh-CN&sl=ja&"}};
  server.Route("/google", Reply::Html(FirstServicePage("x")));
  for (const auto& c : cases) {
    server.ClearRequests();
    Run(kServiceFirst, c.mode, "a");
    auto requests = server.Requests("/google");
    ASSERT_EQ(requests.size(), 1u) << c.mode;
    // Only the prefix up to the text field is compared; the rest of the body does not depend on
    // the mode.
    EXPECT_TRUE(requests[0].body.starts_with(c.start)) << c.mode << ": " << requests[0].body;
  }
}

// Clean-up turns escaped brackets and entities back into characters, removes blanks inside rebuilt
// brackets and around '/' and '=' ("a &lt; b &gt; c" gives "a <b> c"), turns the #-0-# and #-^-#
// markers into comments, and matches entity names in any letter case.
TEST_F(TranslateTest, SecondPatternJoinsAllItsMatchesAndCleanUpRestoresMarkup) {
  struct Case {
    const char* name;
    std::string transrule2;
    std::string inner;
    std::string expected;
  } cases[] = {
      {"first match only without a second rule", "",
       "<span title=\"a\">One </span><span title=\"b\">two</span>",
       "<span title=\"a\">One </span><span title=\"b\">two</span>"},
      {"second rule joins every match", storage::kDefaultTransRule2,
       "<span title=\"a\">One </span><span title=\"b\">two</span>", "One two"},
      {"escaped brackets and entities", "", "a &lt; b &gt; c &amp; d &#39;e&#39; &quot;f&quot; x / y = z",
       "a <b> c & d 'e' \"f\" x/y=z"},
      {"separators", "", "one#-0-#two #-^-# three", "one<!--content-->two <!--subpage--> three"},
      {"letter case ignored", "", "&AMP;&LT; p &GT;", "&<p>"},
  };
  for (const auto& c : cases) {
    // Settings and the route are replaced for every case, so no case depends on the one before it.
    settings.transrule2 = c.transrule2;
    server.Route("/google", Reply::Html(FirstServicePage(c.inner)));
    EXPECT_EQ(Run(kServiceFirst, 2, "text"), c.expected) << c.name;
  }
}

TEST_F(TranslateTest, AnswerInTheWorkingCodePageIsRead) {
  settings.transrule2 = "";
  // The page is converted to GBK and shown not to be valid UTF-8; Run must still return the UTF-8
  // text, so the answer is read in its declared charset.
  std::string page = pattern::Utf8ToGbk(FirstServicePage("中文结果"));
  ASSERT_FALSE(pattern::IsValidUtf8(page));
  Reply r = Reply::Html(page);
  r.contentType = "text/html; charset=gbk";
  server.Route("/google", r);
  EXPECT_EQ(Run(kServiceFirst, 2, "Chinese result"), "中文结果");
}

TEST_F(TranslateTest, AnswerWithoutTheTranslationOrEmptyGivesEmptyResult) {
  settings.transrule2 = "";
  // A page without the result span and an all-blank page both give an empty result.
  server.Route("/google", Reply::Html("<html>the page changed</html>"));
  EXPECT_EQ(Run(kServiceFirst, 1, "a"), "");
  recorder.Clear();
  server.Route("/google", Reply::Html("   "));
  EXPECT_EQ(Run(kServiceFirst, 1, "a"), "");
  // The recorder was cleared after the first run, so this shows that an all-blank answer records
  // nothing in the source pane.
  EXPECT_TRUE(recorder.Lines(Pane::kSource).empty());
}

// --- the second web form service --------------------------------------------

TEST_F(TranslateTest, SecondServicePostsItsFormAndCutsTheTextarea) {
  // Entities are decoded and the blanks inside a rebuilt closing tag are removed, so "</ b >"
  // comes back as "</b>".
  server.Route("/youdao", Reply::Html(SecondServicePage("Hello &lt; b &gt; world</ b >&#39;s")));
  EXPECT_EQ(Run(kServiceSecond, 1, "你好"), "Hello <b> world</b>'s");
  auto requests = server.Requests("/youdao");
  ASSERT_EQ(requests.size(), 1u);
  // The action value is sent unencoded, while the text field i is percent-encoded.
  EXPECT_EQ(requests[0].body,
            "type=ZH_CN2EN&keyfrom=fanyi.web&smartresult=dict&smartresult=rule&i=%E4%BD%A0%E5%A5%BD"
            "&ue=UTF-8&action=翻译");
  // Each mode maps to one type code at the start of the body.
  struct Case {
    int mode;
    const char* type;
  } cases[] = {{2, "EN2ZH_CN"}, {6, "ZH_CN2JA"}, {7, "JA2ZH_CN"}, {8, "ZH_CN2KR"},
               {9, "KR2ZH_CN"}, {10, "ZH_CN2FR"}, {11, "FR2ZH_CN"}};
  for (const auto& c : cases) {
    server.ClearRequests();
    Run(kServiceSecond, c.mode, "x");
    ASSERT_EQ(server.Requests("/youdao").size(), 1u);
    EXPECT_TRUE(server.Requests("/youdao")[0].body.starts_with(std::string("type=") + c.type + "&")) << c.mode;
  }
}

// Services 3 and -1 are not services at all, and the other pairs are modes their service lacks;
// each returns the trimmed input without sending a request.
TEST_F(TranslateTest, ModesAServiceDoesNotOfferReturnTheTrimmedTextWithoutRequest) {
  struct Case {
    int service, mode;
  } cases[] = {{0, 0}, {0, 8}, {0, 12}, {1, 0}, {1, 3}, {1, 4}, {1, 5}, {2, 0}, {2, 4}, {2, 5}, {3, 1}, {-1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.service, c.mode, " \t 原文 text\r\n"), "原文 text") << c.service << "/" << c.mode;
    EXPECT_FALSE(ServiceOffers(c.service, c.mode));
  }
  EXPECT_TRUE(server.Requests().empty());
  // Offered mode lists differ per service: only the first offers 4 and 5, and only the second and
  // the self-hosted one offer 8 to 11.
  EXPECT_EQ(OfferedModes(kServiceFirst), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(OfferedModes(kServiceSecond), (std::vector<int>{1, 2, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(OfferedModes(kServiceLibre), (std::vector<int>{1, 2, 3, 6, 7, 8, 9, 10, 11}));
}

// --- the attempt loop (shared by every service) ------------------------------

TEST_F(TranslateTest, FailedAttemptWritesTheGreenRetryLineAndTriesAgain) {
  settings.transrule2 = "";
  std::atomic<int> calls{0};
  // The first call is dropped and the second succeeds, so the result comes from the second attempt
  // after one retry line.
  server.Route("/google", [&](const RecordedRequest&) {
    return ++calls == 1 ? Dropped() : Reply::Html(FirstServicePage("ok"));
  });
  EXPECT_EQ(Run(kServiceFirst, 1, "a"), "ok");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(RetryLines(), 1);

  // Every attempt failing: the line comes between attempts, not after the last.
  recorder.Clear();
  // With three attempts all dropped there are three requests, with a retry line between attempts
  // and none after the last.
  settings.attempts = 3;
  server.Route("/youdao", Dropped());
  EXPECT_EQ(Run(kServiceSecond, 1, "a"), "");
  EXPECT_EQ(server.Requests("/youdao").size(), 3u);
  EXPECT_EQ(RetryLines(), 2);
}

TEST_F(TranslateTest, StopEndsTheAttemptsAtOnceWithAnEmptyResult) {
  server.Route("/google", Reply::Html(FirstServicePage("late")));
  // A stop asked before Run ends it with an empty result before any request is sent.
  state.RequestStop();
  EXPECT_EQ(Run(kServiceFirst, 1, "a"), "");
  EXPECT_TRUE(server.Requests().empty());
  // The stop is cleared so the second part starts from a run state that is not stopping.
  state.ClearStop();

  // A stop during the request (and during the delay before the next one).
  Reply slow = Reply::Html(FirstServicePage("late"));
  // The answer would come after 3 s while the stop comes at 300 ms; finishing under 2500 ms shows
  // the request is left at the stop rather than awaited.
  slow.delay = 3s;
  server.Route("/google", slow);
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    state.RequestStop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(kServiceFirst, 1, "a", 1), "");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  // At most the one request already under way: no second attempt follows a stop, and no retry line
  // is written for it.
  EXPECT_LE(server.Requests("/google").size(), 1u);
  EXPECT_EQ(RetryLines(), 0);
}

// --- the self-hosted service -------------------------------------------------

// A loopback server speaking the LibreTranslate interface: it checks the key
// when one is set, and "translates" by marking the text with the target code
// and upper-casing ASCII letters outside tags.
class LibreServer {
 public:
  // Every /translate request on the fixture's server goes to Answer, which runs on the server's
  // threads.
  explicit LibreServer(test::HttpServer& server, std::string key = "") : key_(std::move(key)) {
    server.Route("/translate", [this](const RecordedRequest& r) { return Answer(r); });
  }
  // Returns a copy taken under the lock, since Answer appends from the server's threads.
  std::vector<std::map<std::string, std::string>> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Called with the 1-based call number and the request's fields; a Reply it returns replaces the
  // normal answer, and nullopt falls through to the key check and the translation.
  std::function<std::optional<Reply>(int call, const std::map<std::string, std::string>&)> override;

  // Upper-cases ASCII letters outside tags: '<' is checked before the letter test and '>' after
  // it, so both brackets and everything between stay as they are; "<b>bb</b>" gives "<b>BB</b>".
  static std::string Upper(std::string_view text) {
    std::string out;
    bool tag = false;
    for (char c : text) {
      if (c == '<') tag = true;
      if (!tag && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (c == '>') tag = false;
      out += c;
    }
    return out;
  }

 private:
  Reply Answer(const RecordedRequest& r) {
    std::map<std::string, std::string> fields;
    // A request that is not exactly application/json or not a JSON object is refused with 400
    // before it is recorded, so it neither counts as a call nor reaches the override.
    if (r.Header("Content-Type") != "application/json" || !ParseJsonObject(r.body, fields))
      return Json(400, R"({"error":"Invalid request"})");
    int call;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(fields);
      // The call number includes this request, so the first call is 1.
      call = static_cast<int>(requests_.size());
    }
    // The override runs before the key check, so it sees and may answer requests with a wrong key.
    if (override)
      if (auto reply = override(call, fields)) return *reply;
    // The key is checked only when the server was given one; a missing api_key field compares as
    // empty.
    if (!key_.empty() && fields["api_key"] != key_) return Json(403, R"({"error":"Invalid API key"})");
    // The translation is the upper-cased q, JSON-quoted into translatedText.
    return Json(200, "{\"translatedText\":" + JsonQuote(Upper(fields["q"])) + "}");
  }

  std::string key_;
  std::mutex mutex_;
  std::vector<std::map<std::string, std::string>> requests_;
};

TEST_F(TranslateTest, LibreSendsTheLanguagePairOfEachMode) {
  LibreServer libre(server);
  struct Case {
    int mode;
    const char *source, *target;
  } cases[] = {{1, "zh", "en"}, {2, "en", "zh-Hans"}, {3, "en", "zh-Hant"}, {6, "zh", "ja"}, {7, "ja", "zh"},
               {8, "zh", "ko"}, {9, "ko", "zh"},      {10, "zh", "fr"},     {11, "fr", "zh"}};
  // The input is trimmed before sending (q is "plain text") and the answer is returned as
  // LibreServer made it.
  for (const auto& c : cases) EXPECT_EQ(Run(kServiceLibre, c.mode, " plain text \r\n"), "PLAIN TEXT") << c.mode;
  auto requests = libre.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (size_t i = 0; i < requests.size(); ++i) {
    // One request per case, in case order, so the request index matches the case index.
    EXPECT_EQ(requests[i]["source"], cases[i].source) << cases[i].mode;
    EXPECT_EQ(requests[i]["target"], cases[i].target) << cases[i].mode;
    // Text without markup goes with format "text"; markup gives "html", as the next test shows.
    EXPECT_EQ(requests[i]["format"], "text");
    EXPECT_EQ(requests[i]["q"], "plain text");
    // No librekey is set in this test, so no api_key field is sent at all.
    EXPECT_EQ(requests[i].count("api_key"), 0u);
  }
  // The address may be given with or without "/translate".
  EXPECT_EQ(LibreTranslateUrl("http://h:5000/"), "http://h:5000/translate");
  EXPECT_EQ(LibreTranslateUrl("http://h:5000/translate"), "http://h:5000/translate");
  EXPECT_EQ(LibreTranslateUrl(" http://h/lt "), "http://h/lt/translate");
}

TEST_F(TranslateTest, LibreKeepsHtmlAndSeparators) {
  LibreServer libre(server);
  // The separators come back as comments, and the quotes and backslash survive the JSON round
  // trip; tags keep their lower-case names because Upper skips them.
  const std::string body = "<p class=\"x\">Hello <b>world</b></p>#-0-#<img src=\"a.jpg\"> \"quoted\"\\ #-^-#end";
  EXPECT_EQ(Run(kServiceLibre, 2, body),
            "<p class=\"x\">HELLO <b>WORLD</b></p><!--content--><img src=\"a.jpg\"> \"QUOTED\"\\ "
            "<!--subpage-->END");
  auto requests = libre.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["format"], "html");
}

TEST_F(TranslateTest, LibreSendsALongBodyInPiecesAndJoinsThemInOrder) {
  LibreServer libre(server);
  // librepiece caps each piece at 120 characters, so twelve paragraphs need more than three
  // requests.
  settings.librepiece = 120;
  std::string body;
  for (int i = 1; i <= 12; ++i) body += "<p>Paragraph number " + std::to_string(i) + " of the article text.</p>\r\n";
  const std::string result = Run(kServiceLibre, 2, body);
  std::string trimmed = body.substr(0, body.size() - 2);
  // Each piece starts with "<p>" and ends with "</p>", yet the result keeps the CRLF between
  // paragraphs: the text between pieces is restored when they are joined.
  EXPECT_EQ(result, LibreServer::Upper(trimmed));
  auto requests = libre.Requests();
  ASSERT_GT(requests.size(), 3u);
  std::string joined;
  for (const auto& r : requests) {
    EXPECT_LE(CountChars(r.at("q")), 120u);
    EXPECT_TRUE(r.at("q").starts_with("<p>")) << r.at("q");
    EXPECT_TRUE(r.at("q").ends_with("</p>")) << r.at("q");
    EXPECT_EQ(r.at("format"), "html");
  }
  // The work pane notes how many pieces the text was sent in.
  EXPECT_TRUE(recorder.Contains(Pane::kWork, "分" + std::to_string(requests.size()) + "段"));
}

TEST_F(TranslateTest, LibreErrorAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // 429, 500 and unreadable answers are tried again up to the fixture's two attempts, while a
    // 400 refusal ends at once.
    std::size_t requests;  // with two attempts
    const char* redQuote;
  } cases[] = {
      {"too many requests: tried again", 429, R"({"error":"Slowdown: 1 per 1 second"})", 2, "Slowdown: 1 per 1 second"},
      {"server fault: tried again", 500, R"({"error":"Cannot translate text: boom"})", 2, "Cannot translate text: boom"},
      {"refused: not tried again", 400, R"({"error":"zz is not supported"})", 1, "zz is not supported"},
      {"garbage: a failed attempt", 200, "<html>gateway says hello</html>", 2, "不是JSON"},
      {"JSON without translation", 200, R"({"detectedLanguage":{"language":"en"}})", 2, "translatedText"},
      {"error status without JSON", 502, "Bad Gateway", 2, "不是JSON"},
  };
  for (const auto& c : cases) {
    recorder.Clear();
    server.ClearRequests();
    // A plain route without LibreServer, so the request body is not checked and every call gets
    // the same answer.
    server.Route("/translate", Json(c.status, c.body));
    EXPECT_EQ(Run(kServiceLibre, 1, "中文"), "") << c.name;
    EXPECT_EQ(server.Requests("/translate").size(), c.requests) << c.name;
    auto red = RedLines();
    ASSERT_FALSE(red.empty()) << c.name;
    // The first red line quotes the server's error text, or names what was wrong with the answer
    // when there is no error text.
    EXPECT_NE(red[0].find(c.redQuote), std::string::npos) << c.name << ": " << red[0];
    // Retry lines come only between attempts, one fewer than the requests.
    EXPECT_EQ(RetryLines(), static_cast<int>(c.requests) - 1) << c.name;
  }
}

TEST_F(TranslateTest, LibreTooManyRequestsThenSuccess) {
  LibreServer libre(server);
  // Only the first call is refused with 429; the second gets the normal translation.
  libre.override = [](int call, const std::map<std::string, std::string>&) -> std::optional<Reply> {
    if (call == 1) return Json(429, R"({"error":"Too many requests"})");
    return std::nullopt;
  };
  EXPECT_EQ(Run(kServiceLibre, 1, "abc"), "ABC");
  EXPECT_EQ(libre.Requests().size(), 2u);
  EXPECT_EQ(RetryLines(), 1);
  ASSERT_EQ(RedLines().size(), 1u);
  // The red line for the refused attempt names the HTTP status.
  EXPECT_NE(RedLines()[0].find("HTTP 429"), std::string::npos);
}

TEST_F(TranslateTest, LibreKeyIsSentButNeverShown) {
  const std::string key = "k3y-Secret-0042";
  LibreServer libre(server, key);
  // The server quotes what it was given in its error, as some do.
  libre.override = [&](int, const std::map<std::string, std::string>& f) -> std::optional<Reply> {
    // The override quotes the key it received, in the error when it is wrong and in an extra echo
    // field on success.
    if (f.at("api_key") != key) return Json(403, "{\"error\":\"Invalid API key: " + f.at("api_key") + "\"}");
    return Json(200, "{\"translatedText\":\"ok\",\"echo\":" + JsonQuote(f.at("api_key")) + "}");
  };
  settings.librekey = key;
  EXPECT_EQ(Run(kServiceLibre, 1, "abc"), "ok");
  ASSERT_EQ(libre.Requests().size(), 1u);
  EXPECT_EQ(libre.Requests()[0].at("api_key"), key);

  settings.librekey = "wrong-Key-9999";
  EXPECT_EQ(Run(kServiceLibre, 1, "abc"), "");
  // A 403 for a wrong key is not tried again, so the second run adds only one request.
  EXPECT_EQ(libre.Requests().size(), 2u);  // a wrong key is not tried again
  ASSERT_FALSE(RedLines().empty());
  EXPECT_NE(RedLines()[0].find("Invalid API key"), std::string::npos);
  // Neither key appears in any pane, whether it came back in an error or in the success answer.
  EXPECT_FALSE(AnyLineContains(key));
  EXPECT_FALSE(AnyLineContains("wrong-Key-9999"));
}

// A server that quotes the key JSON-escaped ("\/", "\u...") shows it to no
// pane either, escaped or not.
TEST_F(TranslateTest, LibreKeyQuotedWithJsonEscapesIsMaskedToo) {
  // Each key is quoted back in a different JSON escaping; masking must catch the escaped form as
  // well as the plain one.
  const struct {
    const char* name;
    std::string key;
    std::string echoed;  // how the server writes it inside a JSON string
  } cases[] = {
      {"slash", "ab/cd-Key01", R"(ab\/cd-Key01)"},
      {"ascii_as_unicode_escape", "plainKEY123", R"(\u0070lain\u004BEY123)"},
      {"non_ascii", "Key-\u00dcn\u00ef-99", R"(Key-\u00dcn\u00EF-99)"},
      {"surrogate_pair", "k\xF0\x9F\x98\x80y-1234", R"(k\ud83d\ude00y-1234)"},
      {"quote_and_backslash", "q\"uo\\te-key", R"(q\"uo\\te-key)"},
  };
  LibreServer libre(server);
  const std::string* echoed = nullptr;
  // The override reads the case's escaped key through echoed, which each case sets before its run.
  libre.override = [&](int, const std::map<std::string, std::string>&) -> std::optional<Reply> {
    return Json(403, "{\"error\":\"Invalid API key: " + *echoed + "\",\"key\":\"" + *echoed + "\"}");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.Clear();
    echoed = &c.echoed;
    settings.librekey = c.key;
    EXPECT_EQ(Run(kServiceLibre, 1, "abc"), "");
    ASSERT_FALSE(RedLines().empty());
    // The key is replaced by six asterisks, whatever its length.
    EXPECT_NE(RedLines()[0].find("Invalid API key: ******"), std::string::npos) << RedLines()[0];
    // The extra key field of the logged answer is masked too, not only the error text.
    EXPECT_TRUE(AnyLineContains("\"key\":\"******\""));
    EXPECT_FALSE(AnyLineContains(c.key));
    EXPECT_FALSE(AnyLineContains(c.echoed));
  }
}

TEST_F(TranslateTest, LibreStopDuringAPieceSendsNoMorePieces) {
  LibreServer libre(server);
  // With a 30-character cap each paragraph becomes its own piece, so the text goes in three
  // pieces.
  settings.librepiece = 30;
  libre.override = [&](int call, const std::map<std::string, std::string>&) -> std::optional<Reply> {
    if (call != 2) return std::nullopt;
    // The stop is asked for while the second piece is on the server, and its answer is delayed 2
    // s.
    state.RequestStop();
    Reply slow = Json(200, R"({"translatedText":"late"})");
    slow.delay = 2s;
    return slow;
  };
  const std::string body = "<p>first piece of text</p><p>second piece of text</p><p>third piece of text</p>";
  EXPECT_EQ(Run(kServiceLibre, 1, body), "");
  // The third piece is never sent, and the stop writes no retry line.
  EXPECT_EQ(libre.Requests().size(), 2u);
  EXPECT_EQ(RetryLines(), 0);
}

// --- pieces and JSON ----------------------------------------------------------

TEST(TranslatePieces, CutsAtTheBestBoundaryAndJoinsBack) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    // Cuts are preferred at a paragraph end, then a line break, a tag end, a sentence end and a
    // blank, and never fall inside a tag or a character reference; the cut character stays with
    // the piece before it, so "alpha beta gamma" at 8 gives "alpha ", "beta ", "gamma".
    std::vector<std::string> pieces;
  } cases[] = {
      {"short text is one piece", "<p>abc</p>", 100, {"<p>abc</p>"}},
      {"paragraph end before tag end", "<p>aa <b>bb</b> cc</p><p>dd</p>", 26, {"<p>aa <b>bb</b> cc</p>", "<p>dd</p>"}},
      {"line break", "one two\nthree four five", 16, {"one two\n", "three four five"}},
      {"tag end when no paragraph", "aa<b>bb</b>cc dd ee", 12, {"aa<b>bb</b>", "cc dd ee"}},
      {"sentence end", "第一句话。第二句话很长很长", 8, {"第一句话。", "第二句话很长很长"}},
      {"blank", "alpha beta gamma", 8, {"alpha ", "beta ", "gamma"}},
      {"never inside a tag", "abcdefgh<img src=\"x\">", 13, {"abcdefgh", "<img src=\"x\">"}},
      {"never inside a reference", "abcdefgh&amp;ij", 11, {"abcdefgh", "&amp;ij"}},
      {"hard cut at a character", "一二三四五六七", 3, {"一二三", "四五六", "七"}},
  };
  for (const auto& c : cases) {
    auto pieces = SplitForTranslation(c.text, c.limit);
    std::vector<std::string> got(pieces.begin(), pieces.end());
    EXPECT_EQ(got, c.pieces) << c.name;
    std::string joined;
    for (auto p : pieces) joined += p;
    // Joining the pieces gives the text back unchanged, so splitting neither drops nor adds
    // anything.
    EXPECT_EQ(joined, c.text) << c.name;
  }
}

TEST(TranslatePieces, EveryPieceWithinTheLimitOnAMixedLongText) {
  // A long text mixing paragraphs, links, breaks and two scripts, split at three limits.
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += i % 7 == 0 ? "<p>新段落 with <a href=\"http://x/" + std::to_string(i) + "\">link</a>。</p>\r\n"
                       : std::string("Sentence ") + std::to_string(i) + ". 中文句子，" + (i % 3 ? "<br>" : " ");
  for (std::size_t limit : {50u, 200u, 999u}) {
    auto pieces = SplitForTranslation(text, limit);
    std::string joined;
    for (auto p : pieces) {
      EXPECT_LE(CountChars(p), limit);
      // Every piece is valid UTF-8 on its own, so no cut falls inside a multibyte character.
      EXPECT_TRUE(pattern::IsValidUtf8(p));
      joined += p;
    }
    EXPECT_EQ(joined, text);
  }
}

// Only a whole JSON object is accepted; its string values are collected by key, while other values
// such as arrays, null and numbers are skipped.
TEST(TranslateJson, ParsesObjectsAndRefusesAnythingElse) {
  struct Case {
    std::string json;
    bool ok;
    std::string text;
  } cases[] = {
      {R"({"translatedText":"Hello"})", true, "Hello"},
      {"  {\"a\":[1,2,{\"b\":null}],\"translatedText\":\"\\u4f60\\u597d\\n\\\"x\\\"\\/\"}\r\n", true, "你好\n\"x\"/"},
      {R"({"translatedText":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80"},
      {R"({"translatedText":"\ud83d"})", false, ""},
      {R"({"translatedText":"a"} x)", false, ""},
      {R"({"translatedText":"a",})", false, ""},
      {R"(["translatedText","a"])", false, ""},
      {"<html>502</html>", false, ""},
      {"", false, ""},
      {std::string(100, '[') + std::string(100, ']'), false, ""},
      {"{\"t\":" + std::string(100, '[') + std::string(100, ']') + "}", false, ""},
      {"{\"translatedText\":\"a\xff\"}", false, ""},
      {R"({"translatedText":"tab	inside"})", false, ""},
      {R"({"translatedText":1.5e3})", true, ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> strings;
    EXPECT_EQ(ParseJsonObject(c.json, strings), c.ok) << c.json;
    // count is checked first so that a failed parse reads as an empty text without inserting the
    // key.
    EXPECT_EQ(strings.count("translatedText") ? strings["translatedText"] : "", c.text) << c.json;
  }
  std::map<std::string, std::string> back;
  // Quotes, backslashes, CRLF and a control byte must survive JsonObject followed by
  // ParseJsonObject unchanged.
  const std::string tricky = "引号\" 反斜杠\\ 换行\r\n 控制\x01 <p>";
  ASSERT_TRUE(ParseJsonObject(JsonObject({{"q", tricky}}), back));
  EXPECT_EQ(back["q"], tricky);
}

}  // namespace
}  // namespace kestrin::net::testing
