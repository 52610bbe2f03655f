// What the posting stages tell the run about a post as it happens (sent,
// posted, refused, never delivered), the redirects they never follow, the
// causes their failure lines carry, and answers in other encodings.
#include <atomic>
#include <string>
#include <vector>

#include "post_fixture.h"
#include "publish/answer_text.h"
#include "run/post_progress.h"

namespace kestrin::publish::testing {
namespace {

// A PostProgress that records what it heard, with the number of requests
// the target had received at that moment.
class Progress {
 public:
  explicit Progress(const test::HttpServer& server)
      : progress_(
            [this, &server] {
              events.push_back("send@" + std::to_string(server.Requests().size()));
              return allow_send;
            },
            [this, &server] {
              events.push_back("posted@" + std::to_string(server.Requests().size()));
              return true;
            }) {}
  run::PostProgress* get() { return &progress_; }
  run::PostState state() const { return progress_.state(); }

  std::vector<std::string> events;
  bool allow_send = true;

 private:
  run::PostProgress progress_;
};

class PostOutcomeTest : public PostTest {
 protected:
  PostOutcomeTest() { ctx.progress = progress.get(); }
  Progress progress{server};
};

// ------------------------------------------------------------ reply mode

// Reply mode: whatever success code the post's answer carries, the run
// hears "posted" before any reply goes out, and nothing sends the post
// again; what fails after that fails beside the posted mark.
TEST_F(PostOutcomeTest, ReplyModeReportsThePostBeforeAnyReply) {
  struct Case {
    const char* name;
    std::string answer;     // to the post
    std::string reply;      // to each reply
    bool result;
    run::PostState state;
    std::size_t replies;    // replies the target received
    const char* line;       // a line of the work log
  };
  const std::vector<Case> cases = {
      {"whole frame, replies taken", "[reply]tid=7[/reply]", "1", true, run::PostState::kPosted, 2,
       "状态：文章发布完成"},
      {"a \"1\" answer: posted, no reply frame", "1", "1", false, run::PostState::kPosted, 0,
       "错误：未返回标准回复代码，不能回复"},
      {"frame cut short", "[reply]tid=7", "1", false, run::PostState::kPosted, 0, "错误：无回复参数，不能回复"},
      {"a reply refused", "[reply]tid=7[/reply]", "0", false, run::PostState::kPosted, 1,
       "警告：未返回标准成功代码，回复失败"},
      {"the post refused", "error", "1", false, run::PostState::kRefused, 0, "错误：未返回标准回复代码，不能回复"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    progress.events.clear();
    file.post.isreply = true;
    file.paraitems = {Item(storage::kItemTitle, "title", "标题"),
                      Item(storage::kItemBody, "content", "第一段#-0-#第二段#-0-#第三段")};
    server.Route("/post", test::Reply::Html(c.answer));
    server.Route("/reply", test::Reply::Html(c.reply));
    Progress fresh(server);
    ctx.progress = fresh.get();
    EXPECT_EQ(PostReplies(), c.result);
    EXPECT_EQ(fresh.state(), c.state);
    std::vector<std::string> expected = {"send@0"};
    if (c.state == run::PostState::kPosted) expected.push_back("posted@1");
    EXPECT_EQ(fresh.events, expected);
    EXPECT_EQ(server.Requests("/post").size(), 1u);
    EXPECT_EQ(server.Requests("/reply").size(), c.replies);
    EXPECT_TRUE(Worked(c.line));
  }
}

// Interface mode: a success answer is reported posted, a refusal refused,
// a post that never reached the target (nothing listens) not delivered, and
// one that went out without an answer stays "sent".
TEST_F(PostOutcomeTest, PostReportsHowFarItGot) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    run::PostState state;
  };
  const std::vector<Case> cases = {
      {"success", [this] { server.Route("/post", test::Reply::Html("[ok]")); },
       run::PostState::kPosted},
      {"refused", [this] { server.Route("/post", test::Reply::Html("0 失败")); },
       run::PostState::kRefused},
      {"cut mid-answer",
       [this] {
         test::Reply r = test::Reply::Html("1 发表成功，谢谢");
         r.drop = true;
         r.dropAfter = 3;
         server.Route("/post", r);
       },
       run::PostState::kSending},
      {"nothing listens",
       [this] { file.post.URLpost = "http://127.0.0.1:1/post"; },
       run::PostState::kNotDelivered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file.post.URLpost = server.Url("/post");
    Progress fresh(server);
    ctx.progress = fresh.get();
    c.arrange();
    Post();
    EXPECT_EQ(fresh.state(), c.state);
  }
}

// The mark before the post cannot be written: nothing is sent.
TEST_F(PostOutcomeTest, NothingIsSentWhenTheRunCannotMarkTheArticle) {
  server.Route("/post", test::Reply::Html("1"));
  progress.allow_send = false;
  EXPECT_FALSE(Post());
  EXPECT_EQ(server.Requests("/post").size(), 0u);
  EXPECT_EQ(progress.state(), run::PostState::kNotSent);
}

// A connection cut in the middle of the answer: the failure line keeps its
// text and says what broke, in libcurl's words.
TEST_F(PostOutcomeTest, CutAnswerLineCarriesItsCause) {
  test::Reply r = test::Reply::Html("1 发表成功，谢谢");
  r.drop = true;
  r.dropAfter = 3;
  server.Route("/post", r);
  file.post.puser = "user";
  file.post.ppsw = "pass";
  file.post.userlist = "editor=pw-Secret-42";
  EXPECT_FALSE(Post());
  std::string line;
  for (const auto& l : PaneLines(run::Pane::kWork))
    if (l.starts_with("错误：发布过程出现异常，请检查网络连接")) line = l;
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find("（原因："), std::string::npos) << line;
  EXPECT_NE(line.find(client->LastCause()), std::string::npos) << line;
  EXPECT_FALSE(client->LastCause().empty());
  EXPECT_EQ(line.find("pw-Secret-42"), std::string::npos);
}

// ------------------------------------------------------------- redirects

// A target that answers the check or the post with a redirect to another
// host: that host receives nothing, the target receives the request once,
// and the answer is judged as it came with a line naming status and
// Location. (127.0.0.2 is a second host on the loopback network.)
TEST_F(PostOutcomeTest, RedirectsAreNeverFollowed) {
  test::HttpServer other("127.0.0.2");
  if (!other.running()) GTEST_SKIP() << "127.0.0.2 is not available";
  other.Route("/steal", test::Reply::Html("1"));
  struct Case {
    int status;
    bool other_host;
  };
  for (Case c : {Case{307, true}, Case{308, true}, Case{307, false}, Case{302, true}}) {
    SCOPED_TRACE(std::to_string(c.status) + (c.other_host ? " to another host" : " to the same server"));
    server.ClearRequests();
    other.ClearRequests();
    server.Route("/same", test::Reply::Html("1"));
    const std::string location = c.other_host ? other.Url("/steal") : server.Url("/same");
    server.Route("/post", test::Reply::Redirect(location, c.status));
    server.Route("/check", test::Reply::Redirect(location, c.status));
    file.post.URLchk = server.Url("/check?title=<%title%>");
    file.post.puser = "user";
    file.post.ppsw = "pass";
    file.post.userlist = "editor=pw-123";
    file.errflag = 0;

    EXPECT_FALSE(Check());
    EXPECT_EQ(file.errflag, 4);
    Progress fresh(server);
    ctx.progress = fresh.get();
    EXPECT_FALSE(Post());
    EXPECT_EQ(fresh.state(), run::PostState::kRefused);

    EXPECT_EQ(server.Requests("/check").size(), 1u);
    EXPECT_EQ(server.Requests("/post").size(), 1u);
    EXPECT_EQ(server.Requests("/same").size(), 0u);
    EXPECT_EQ(other.Requests().size(), 0u);
    const std::string line = "警告：目标网址返回重定向（HTTP/1.1 " + std::to_string(c.status);
    int lines = 0;
    for (const auto& l : PaneLines(run::Pane::kWork))
      if (l.starts_with(line) && l.find("Location: " + location) != std::string::npos) ++lines;
    EXPECT_GE(lines, 2);
    recorder.Clear();
  }
}

// ------------------------------------------------------------- encodings

std::string Bom(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xEF\xBB\xBF";
  return out;
}

std::string Utf16(std::string_view ascii, bool little, bool bom) {
  std::string out;
  if (bom) out += little ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    if (little) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

// Answers as PHP scripts and other servers write them: byte-order marks
// before (and after) the code, UTF-16 with and without a mark, marks turned
// into "?" or U+FFFD. Each answer is given to the check (when the rule has
// one) and to the post; both judge it as the target meant it.
TEST_F(PostOutcomeTest, AnswersInOtherEncodingsAreReadAsTheTargetMeantThem) {
  struct Case {
    std::string name;
    std::string check;  // the check's answer, meaning "no duplicate"
    std::string post;   // the post's answer, meaning success
    std::string content_type = "text/html";
  };
  std::vector<Case> cases;
  for (int n = 0; n <= 3; ++n) {
    cases.push_back({std::to_string(n) + " UTF-8 marks before", Bom(n) + "0", Bom(n) + "1"});
    cases.push_back({std::to_string(n) + " UTF-8 marks around", Bom(n) + "[no]" + Bom(n), Bom(n) + "[ok]" + Bom(n)});
  }
  cases.push_back({"UTF-16LE with its mark", Utf16("[no]", true, true), Utf16("[ok]", true, true)});
  cases.push_back({"UTF-16BE with its mark", Utf16("[no]", false, true), Utf16("[ok]", false, true)});
  cases.push_back({"UTF-16LE with two marks", Utf16("[no]", true, true) + "\xFF\xFE", Utf16("[ok]", true, true) + "\xFF\xFE"});
  cases.push_back({"UTF-16LE declared", Utf16("0", true, false), Utf16("1", true, false), "text/plain; charset=UTF-16LE"});
  cases.push_back({"UTF-16BE declared", Utf16("0", false, false), Utf16("1", false, false), "text/plain; charset=utf-16be"});
  cases.push_back({"marks become ?", "??0", "???1"});
  cases.push_back({"marks become U+FFFD", "\xEF\xBF\xBD" "0", "\xEF\xBF\xBD\xEF\xBF\xBD" "1\xEF\xBF\xBD"});
  cases.push_back({"GBK answer after a mark", Bom(1) + "0 \xC3\xBB\xD3\xD0", Bom(2) + "1 \xB3\xC9\xB9\xA6",
                   "text/html; charset=gbk"});
  for (bool check : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (check ? " (check on)" : " (check off)"));
      test::Reply check_reply = test::Reply::Html(c.check);
      check_reply.contentType = c.content_type;
      test::Reply post_reply = test::Reply::Html(c.post);
      post_reply.contentType = c.content_type;
      server.Route("/check", check_reply);
      server.Route("/post", post_reply);
      file.post.URLchk = check ? server.Url("/check?title=<%title%>") : "";
      file.errflag = 0;
      EXPECT_TRUE(Check()) << file.errflag;
      Progress fresh(server);
      ctx.progress = fresh.get();
      EXPECT_TRUE(Post());
      EXPECT_EQ(fresh.state(), run::PostState::kPosted);
    }
  }
}

TEST(AnswerText, FramesAndCharsets) {
  struct Case {
    std::string bytes, content_type, text, judged;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF 1 ", "", "1", "1"},
      {"1\xEF\xBB\xBF", "", "1", "1"},
      {"?\xEF\xBB\xBF?[ok]??", "", "?\xEF\xBB\xBF?[ok]??", "[ok]"},
      {Utf16("[ok]", true, true) + std::string("\xFF\xFE", 2), "", "[ok]\xEF\xBB\xBF", "[ok]"},
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC4\xE3\xBA\xC3", "text/html; charset=\"GB2312\"", "你好", "你好"},
  };
  for (const Case& c : cases) {
    const std::string text = AnswerText(c.bytes, c.content_type);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(StripAnswerFrame(text), c.judged);
  }
  EXPECT_EQ(DeclaredCharset("text/html; Charset=UTF-16LE; x=y"), "utf-16le");
  EXPECT_EQ(DeclaredCharset("text/html"), "");
}

}  // namespace
}  // namespace kestrin::publish::testing
