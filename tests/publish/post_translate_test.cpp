// Translation inside the duplicate check and the post: which parameters go
// to the translation service (and which never do), the panes, the title's
// range after translation, the line-break handling of translated values,
// reply parts, and that a failed translation posts nothing.
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "net/translate.h"
#include "net/translate_json.h"
#include "post_fixture.h"

namespace kestrin::publish::testing {
namespace {

using run::Colour;
using run::Pane;

// The page of the first web form service around a translation.
std::string FirstServicePage(const std::string& translation) {
  // The page puts the translation in a span with id result_box. The test of a failed first-service
  // translation returns a page without this span, and the post is then expected to fail.
  return "<html><body><div><div><span id=result_box class=\"short_text\">" + translation +
         "</span></div></div><div id=gt-res-tools></div></body></html>";
}

// Builds a reply with a JSON content type. The self-hosted service route uses it both for
// translations and for its error bodies with status 400 or 500.
test::Reply Json(int status, const std::string& body) {
  test::Reply r;
  r.status = status;
  r.body = body;
  r.contentType = "application/json";
  return r;
}

// Turns translation on for the title and content through the self-hosted service. It allows titles
// of 0 to 200 bytes and content of 0 to 5000, keeps line breaks, and answers every post with "1".
// The tests below change single fields of file.post from this starting point.
class PostTranslateTest : public PostTest {
 protected:
  PostTranslateTest() {
    // The self-hosted service is routed at the server root and the first web form service at
    // /google. Which one runs is chosen only by transmod, so a case can switch services without
    // re-routing.
    settings.libreurl = server.Url("/");
    settings.transurl = server.Url("/google");
    file.post.transmod = net::kServiceLibre;
    file.post.TransLang = 1;
    // The list is comma-delimited with a comma at each end. The tests show names compare without
    // regard to case: ",Content," still selects the content.
    file.post.TransParas = ",title,content,";
    file.post.codepage = 1;  // the target reads UTF-8: the form decodes to the text
    file.post.Len_t_s = 0;
    file.post.Len_t_l = 200;
    file.post.Len_c_s = 0;
    file.post.len_c_l = 5000;
    file.post.iscrlf = true;
    server.Route("/post", test::Reply::Html("1"));
    // Starts with no failing texts. A test that needs a server fault calls RouteLibre again with
    // the texts that should fail.
    RouteLibre({});
  }

  // A self-hosted translation service that "translates" by putting "[en]"
  // before the text; texts in `failing` get a server fault.
  void RouteLibre(std::set<std::string> failing) {
    // The failing set is captured by value, so the route keeps its own copy after RouteLibre
    // returns.
    server.Route("/translate", [failing](const test::RecordedRequest& r) {
      std::map<std::string, std::string> fields;
      // A body that is not a JSON object gets a 400 reply. A request the translator builds wrongly
      // therefore fails the translation instead of passing unchanged.
      if (!net::ParseJsonObject(r.body, fields)) return Json(400, R"({"error":"Invalid request"})");
      if (failing.count(fields["q"])) return Json(500, R"({"error":"Translation backend crashed"})");
      // JsonQuote escapes the text, so quotes and line breaks survive the round trip. For example,
      // q = "标题" comes back as {"translatedText":"[en]标题"}.
      return Json(200, "{\"translatedText\":" + net::JsonQuote("[en]" + fields["q"]) + "}");
    });
  }

  // The texts sent to the translation service, in order.
  std::vector<std::string> Translated() const {
    std::vector<std::string> texts;
    // Reads every request on /translate in the order they arrived. A body that fails to parse is
    // flagged but still adds an empty entry, so the count stays right.
    for (const auto& r : server.Requests("/translate")) {
      std::map<std::string, std::string> fields;
      EXPECT_TRUE(net::ParseJsonObject(r.body, fields));
      texts.push_back(fields["q"]);
    }
    return texts;
  }

  // Red lines in the work pane are the error messages. Several tests expect this list to be empty
  // or to hold exactly one error.
  std::vector<std::string> RedLines() const {
    std::vector<std::string> lines;
    for (const auto& l : recorder.Lines(Pane::kWork))
      if (l.colour == Colour::kRed) lines.push_back(l.text);
    return lines;
  }

  std::map<std::string, std::string> PostedForm(std::size_t i = 0) const {
    // at() throws when fewer posts were made than asked for, so a missing post fails the test
    // instead of reading past the end.
    return server.Requests("/post").at(i).Form();
  }

  // The second parameter item is the content. Its default value is the 正文内容 that other tests
  // expect the translator to receive.
  std::string& Content() { return file.paraitems.at(1).value; }
};

TEST_F(PostTranslateTest, TitleAndContentAreTranslatedOnceAndShown) {
  Content() = "正文内容";
  // The check translates the title and stores the result in file.title. Post then reuses it, which
  // is why the translator sees the title only once.
  ASSERT_TRUE(Check());
  EXPECT_EQ(file.title, "[en]标题");
  ASSERT_TRUE(Post());

  // The title went once (by the check), the content once (by the post).
  EXPECT_EQ(Translated(), (std::vector<std::string>{"标题", "正文内容"}));
  const auto form = PostedForm();
  EXPECT_EQ(form.at("title"), "[en]标题");
  EXPECT_EQ(form.at("content"), "[en]正文内容");

  const auto analysis = recorder.Lines(Pane::kAnalysis);
  // Two lines for each translated item: a blue heading, then the result in black. The title comes
  // first because the check runs before the post.
  ASSERT_EQ(analysis.size(), 4u);
  EXPECT_EQ(analysis[0].text, ">>标题翻译结果：");
  EXPECT_EQ(analysis[0].colour, Colour::kBlue);
  EXPECT_EQ(analysis[1].text, "[en]标题");
  EXPECT_EQ(analysis[1].colour, Colour::kBlack);
  EXPECT_EQ(analysis[2].text, ">>正文翻译结果：");
  EXPECT_EQ(analysis[2].colour, Colour::kBlue);
  EXPECT_EQ(analysis[3].text, "[en]正文内容");
  EXPECT_TRUE(RedLines().empty());
}

TEST_F(PostTranslateTest, OnlyListedParametersAreTranslated) {
  // The title is not in the list, so it goes untranslated. Author is not listed either, while note
  // is listed and is added below.
  file.post.TransParas = ",Content,note,";  // names compare without regard to case
  file.paraitems.push_back(Item("备注", "note", "附注"));
  file.paraitems.push_back(Item("作者", "author", "作者名"));
  ASSERT_TRUE(Check());
  ASSERT_TRUE(Post());
  EXPECT_EQ(Translated(), (std::vector<std::string>{"正文内容", "附注"}));
  const auto form = PostedForm();
  EXPECT_EQ(form.at("title"), "标题");
  EXPECT_EQ(form.at("note"), "[en]附注");
  EXPECT_EQ(form.at("author"), "作者名");
  // No title heading is logged, because the title was not translated.
  EXPECT_FALSE(Logged(Pane::kAnalysis, ">>标题翻译结果："));
  // Only the content has its line in the analysis pane.
  EXPECT_EQ(recorder.Lines(Pane::kAnalysis).size(), 2u);

  // Language mode 0 translates nothing, whatever the list says.
  server.ClearRequests();
  // TransLang 0 turns translation off even though the list still names content and note.
  file.post.TransLang = 0;
  ASSERT_TRUE(Post());
  EXPECT_TRUE(Translated().empty());
  EXPECT_EQ(PostedForm().at("content"), "正文内容");
}

TEST_F(PostTranslateTest, FirstServicePageShape) {
  file.post.transmod = net::kServiceFirst;
  // This form service takes the text in the form field "text". It answers with the page that
  // FirstServicePage builds around "EN " plus that text.
  server.Route("/google", [](const test::RecordedRequest& r) {
    return test::Reply::Html(FirstServicePage("EN " + r.Form()["text"]));
  });
  Content() = "正文内容";
  ASSERT_TRUE(Check());
  ASSERT_TRUE(Post());
  const auto requests = server.Requests("/google");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Form().at("text"), "标题");
  // With TransLang 1 the language pair sent is zh|en.
  EXPECT_EQ(requests[1].Form().at("langpair"), "zh|en");
  const auto form = PostedForm();
  EXPECT_EQ(form.at("title"), "EN 标题");
  EXPECT_EQ(form.at("content"), "EN 正文内容");
  // The translated content is also logged to the source pane.
  EXPECT_TRUE(Logged(Pane::kSource, "EN 正文内容"));
}

// shortest and longest become Len_t_s and Len_t_l in bytes, and cut becomes iscut. passes is the
// expected result of Check, and title is what the duplicate check and the post then receive.
struct TitleRangeCase {
  std::string name;
  int shortest, longest;
  bool cut;
  bool passes;
  std::string title;  // the title left to post
};

class TitleRangeTest : public PostTranslateTest, public ::testing::WithParamInterface<TitleRangeCase> {};

// "[en]标题" is 8 bytes: a Chinese character counts 2.
TEST_P(TitleRangeTest, TranslatedTitleLengthIsCheckedInBytes) {
  const TitleRangeCase& c = GetParam();
  file.post.Len_t_s = c.shortest;
  file.post.Len_t_l = c.longest;
  file.post.iscut = c.cut;
  // A check URL with <%title%> lets the test see which title reached the check, or that no check
  // was made at all.
  file.post.URLchk = server.Url("/check.php?t=<%title%>");
  server.Route("/check.php", test::Reply::Html("0"));
  EXPECT_EQ(Check(), c.passes);
  if (c.passes) {
    EXPECT_EQ(file.errflag, 0);
    EXPECT_EQ(file.title, c.title);
    EXPECT_EQ(server.Requests("/check.php").at(0).Form().at("t"), c.title);
  } else {
    // errflag 3 marks an article stopped by the title range after translation. The duplicate check
    // is never reached.
    EXPECT_EQ(file.errflag, 3);
    EXPECT_EQ(RedLines(), (std::vector<std::string>{"状态：翻译后的标题字数大于或小于发布设置"}));
    EXPECT_TRUE(Worked("提示：请检查发布规则-基本设置中的标题字数范围设置或查看信息栏-采集源码了解翻译信息"));
    EXPECT_TRUE(server.Requests("/check.php").empty());
  }
}

// "[en]标题" is 8 bytes. Inside passes at 8..8, while TooLong (max 7) and TooShort (min 9) fail.
// With iscut, TooLongCut trims to 7 bytes without splitting a 2-byte character, leaving "[en]标" at
// 6 bytes. TooShortCutPasses shows that with iscut on, a title under the minimum passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Ranges, TitleRangeTest,
    ::testing::Values(TitleRangeCase{"Inside", 8, 8, false, true, "[en]标题"},
                      TitleRangeCase{"TooLong", 0, 7, false, false, ""},
                      TitleRangeCase{"TooShort", 9, 100, false, false, ""},
                      TitleRangeCase{"TooLongCut", 0, 7, true, true, "[en]标"},
                      TitleRangeCase{"TooShortCutPasses", 9, 100, true, true, "[en]标题"}),
    [](const auto& info) { return info.param.name; });

// ubb becomes isubb and crlf becomes iscrlf. content is the exact posted value after translation.
struct BreakCase {
  std::string name;
  bool ubb, crlf;
  std::string content;  // what the target receives
};

class TranslatedBreaksTest : public PostTranslateTest, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(TranslatedBreaksTest, LineBreaksOfTheTranslation) {
  const BreakCase& c = GetParam();
  file.post.isubb = c.ubb;
  file.post.iscrlf = c.crlf;
  Content() = "一<BR>二\r\n<b>三</b>";
  ASSERT_TRUE(Post());
  // The translator receives the content as it stands. The UBB and line-break conversions are
  // applied afterwards, to the translated text.
  EXPECT_EQ(Translated(), (std::vector<std::string>{"一<BR>二\r\n<b>三</b>"}));
  EXPECT_EQ(PostedForm().at("content"), c.content);
}

// UBB turns <BR> into a line break and <b> into [b]. Without iscrlf every line break is dropped.
// In HTML mode the <BR> is kept and only the \r\n is removed.
INSTANTIATE_TEST_SUITE_P(
    Flags, TranslatedBreaksTest,
    ::testing::Values(BreakCase{"UbbKeepBreaks", true, true, "[en]一\r\n二\r\n[b]三[/b]"},
                      BreakCase{"UbbNoBreaks", true, false, "[en]一二[b]三[/b]"},
                      BreakCase{"HtmlKeepBreaks", false, true, "[en]一<BR>二\r\n<b>三</b>"},
                      BreakCase{"HtmlNoBreaks", false, false, "[en]一<BR>二<b>三</b>"}),
    [](const auto& info) { return info.param.name; });

// The password parameter is left out of translation even when TransParas lists it. The user name,
// which is also listed, is translated. The value is posted as is and appears in no pane.
TEST_F(PostTranslateTest, PasswordParameterIsNeverSentToTheTranslator) {
  file.post.puser = "user";
  file.post.ppsw = "pwd";
  file.post.userlist = "alice=Hunter2xyz";
  file.post.TransParas = ",user,pwd,content,";
  ASSERT_TRUE(Post());
  EXPECT_EQ(Translated(), (std::vector<std::string>{"alice", "正文内容"}));
  const auto form = PostedForm();
  EXPECT_EQ(form.at("pwd"), "Hunter2xyz");
  EXPECT_EQ(form.at("user"), "[en]alice");
  EXPECT_FALSE(AnyPaneHas("Hunter2xyz"));
}

TEST_F(PostTranslateTest, FailedTitleTranslationStopsTheArticle) {
  // The service faults on the title. iscut is set so that the title range cannot be what stops the
  // article.
  RouteLibre({"标题"});
  file.post.iscut = true;  // no range to catch an empty title
  file.post.URLchk = server.Url("/check.php?t=<%title%>");
  server.Route("/check.php", test::Reply::Html("0"));
  EXPECT_FALSE(Check());
  EXPECT_EQ(file.errflag, 3);
  EXPECT_TRUE(Worked("错误：标题翻译失败，文章未发布"));
  // The service's own error text is shown in the work pane next to the failure message.
  EXPECT_TRUE(Worked("Translation backend crashed"));
  EXPECT_TRUE(server.Requests("/check.php").empty());
  EXPECT_TRUE(server.Requests("/post").empty());
}

// For each case the recorder and request log are cleared, and both services are re-routed with
// that case's failing text. Only transmod decides which service is asked.
TEST_F(PostTranslateTest, FailedTranslationOfAnyParameterPostsNothing) {
  struct Case {
    std::string name;
    int service;
    std::string failing;  // the text the service fails on
  };
  file.post.TransParas = ",content,note,";
  file.paraitems.push_back(Item("备注", "note", "附注"));
  for (const Case& c : {Case{"content, server fault", net::kServiceLibre, "正文内容"},
                        Case{"other parameter, server fault", net::kServiceLibre, "附注"},
                        Case{"content, page without the translation", net::kServiceFirst, "正文内容"}}) {
    SCOPED_TRACE(c.name);
    recorder.Clear();
    server.ClearRequests();
    file.post.transmod = c.service;
    RouteLibre({c.failing});
    const std::string failing = c.failing;
    // The first service gets a page without the result span for the failing text. The other texts
    // still get a proper page.
    server.Route("/google", [failing](const test::RecordedRequest& r) {
      const std::string text = r.Form()["text"];
      return test::Reply::Html(text == failing ? "<html>changed page</html>" : FirstServicePage("EN " + text));
    });
    EXPECT_FALSE(Post());
    EXPECT_TRUE(server.Requests("/post").empty());
    // The failure message names a non-content parameter by its parameter name, but the content as
    // 正文.
    const std::string item = c.failing == "附注" ? "note" : "正文";
    EXPECT_TRUE(Worked("错误：" + item + "翻译失败，文章未发布"));
    EXPECT_FALSE(Worked("状态：文章发布完成"));
  }
}

TEST_F(PostTranslateTest, StopDuringTheTranslationEndsQuietly) {
  // The 3-second delay keeps the translation request open long enough for the stop to arrive while
  // it waits.
  test::Reply slow = Json(200, R"({"translatedText":"late"})");
  slow.delay = std::chrono::seconds(3);
  server.Route("/translate", slow);
  file.post.URLchk = server.Url("/check.php?t=<%title%>");
  server.Route("/check.php", test::Reply::Html("0"));
  // The thread waits until the translation request has reached the server, so the stop falls
  // inside the translation and not before it.
  std::thread stopper([this] {
    while (server.Requests("/translate").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.RequestStop();
  });
  EXPECT_FALSE(Check());
  stopper.join();
  // A stop is not an error: errflag stays 0, no translation failure is logged, and the check is
  // never sent.
  EXPECT_EQ(file.errflag, 0);
  EXPECT_FALSE(Worked("翻译失败"));
  EXPECT_TRUE(server.Requests("/check.php").empty());
  // The stop is still in force, so Post also sends nothing.
  EXPECT_FALSE(Post());
  EXPECT_TRUE(server.Requests("/post").empty());
}

// The content is cut at #-0-# into three parts. The first goes into the post and the other two are
// posted as replies. The post's reply carries tid=5 between reply tags, and the replies take that
// tid.
class ReplyTranslateTest : public PostTranslateTest {
 protected:
  ReplyTranslateTest() {
    file.post.isreply = true;
    file.post.TransParas = ",content,";
    file.post.replyno = "replyno";
    Content() = "第一部分#-0-#第二部分#-0-#第三部分";
    server.Route("/post", test::Reply::Html("[reply]tid=5[/reply]"));
    server.Route("/reply", test::Reply::Html("1"));
  }
};

TEST_F(ReplyTranslateTest, EachPartIsTranslatedOnce) {
  ASSERT_TRUE(PostReplies());
  EXPECT_EQ(Translated(), (std::vector<std::string>{"第一部分", "第二部分", "第三部分"}));
  EXPECT_EQ(PostedForm().at("content"), "[en]第一部分");
  const auto replies = server.Requests("/reply");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].Form().at("content"), "[en]第二部分");
  // The field named by replyno numbers the replies from 1.
  EXPECT_EQ(replies[0].Form().at("replyno"), "1");
  EXPECT_EQ(replies[0].Form().at("tid"), "5");
  EXPECT_EQ(replies[1].Form().at("content"), "[en]第三部分");
  EXPECT_TRUE(Logged(Pane::kAnalysis, ">>正文回复翻译结果："));
  EXPECT_TRUE(Logged(Pane::kAnalysis, "[en]第三部分"));
}

TEST_F(ReplyTranslateTest, FailedPartTranslationPostsNoFurtherReply) {
  // The second part fails, so the article itself has been posted but no reply follows.
  RouteLibre({"第二部分"});
  EXPECT_FALSE(PostReplies());
  EXPECT_EQ(server.Requests("/post").size(), 1u);
  EXPECT_TRUE(server.Requests("/reply").empty());
  EXPECT_TRUE(Worked("错误：回复的正文翻译失败，不再回复"));
  EXPECT_FALSE(Worked("状态：文章发布完成"));
}

}  // namespace
}  // namespace kestrin::publish::testing
