// What the target receives: the parameters in order, in the target's code
// page, form-encoded; the duplicate check's address; replies; and what the
// "发送代码" pane shows (never a password).
#include "post_fixture.h"

#include "pattern/text_codec.h"

namespace kestrin::publish::testing {
namespace {

// FormEncode keeps ASCII letters, digits and the bytes "!$'()*-.@_" as they are and turns a space
// into "+". Every other byte becomes "%" and two upper-case hex digits, including "&", "=", "+",
// "/", "~", "%", CR, LF and each byte of a multi-byte character.
TEST(FormEncodeTest, KeepsTheSafeBytesAndEscapesTheRest) {
  EXPECT_EQ(FormEncode("aZ09!$'()*-.@_"), "aZ09!$'()*-.@_");
  EXPECT_EQ(FormEncode("a b&c=d+e/f~%"), "a+b%26c%3Dd%2Be%2Ff%7E%25");
  EXPECT_EQ(FormEncode("\xD6\xD0\r\n"), "%D6%D0%0D%0A");
}

// Set on a name that is already present overwrites that entry where it stands and takes the new
// spelling of the name, so "a=1" becomes "A=9" and stays first. An empty value removes an existing
// entry, or adds nothing when the name is absent. Body joins the entries with CR LF.
TEST(ParamListTest, SetReplacesInPlaceAndAnEmptyValueRemoves) {
  ParamList list;
  list.Set("a", "1");
  list.Set("b", "2");
  list.Append("c=3");
  list.Set("A", "9");  // names compare without regard to case
  EXPECT_EQ(list.entries(), (std::vector<std::string>{"A=9", "b=2", "c=3"}));
  list.Set("b", "");
  list.Set("d", "");
  EXPECT_EQ(list.Body(), "A=9\r\nc=3");
  EXPECT_EQ(list.Find("c"), std::optional<std::string>("3"));
  EXPECT_FALSE(list.Find("b"));
}

// CutToGbkBytes counts a Chinese character as two bytes and never splits one. With a limit of 3,
// "ab" uses 2 bytes and 中 would reach 4, so the result is "ab". CutToChars counts characters
// whatever their width. IsBlankText also treats the ideographic space U+3000 as blank.
TEST(PostHelpersTest, CutsAtCharacterBoundaries) {
  EXPECT_EQ(CutToGbkBytes("ab中文", 3), "ab");  // a Chinese character counts 2
  EXPECT_EQ(CutToGbkBytes("ab中文", 4), "ab中");
  EXPECT_EQ(CutToChars("ab中文x", 3), "ab中");
  EXPECT_TRUE(IsBlankText(" \t\r\n\xE3\x80\x80"));
  EXPECT_FALSE(IsBlankText(" x "));
}

// The expected order is the account pair, the source link, the file list, the items in their list
// order, then each CR LF line of para1. An item with no post name is not sent, nor is one with an
// empty value. Item values go in the default code page, which trims nothing, so the space inside
// the author survives as "+".
TEST_F(PostTest, ParametersGoInOrderAccountSourceFilesItemsFixed) {
  file.post.puser = "user";
  file.post.ppsw = "pwd";
  file.post.userlist = "alice=s3cret";
  file.post.psurl = "from";
  file.post.pfiles = "files";
  file.post.para1 = "fid=2\r\ntype=news";
  file.FileList = "a.jpg|b.zip";
  file.paraitems.push_back(Item("作者", "author", "张 三"));
  file.paraitems.push_back(Item("来源", "", "not posted"));
  file.paraitems.push_back(Item("备注", "note", ""));  // empty: left out
  server.Route("/post", test::Reply::Html("1"));
  ASSERT_TRUE(Post());
  EXPECT_EQ(server.Requests("/post").at(0).body,
            "user=alice&pwd=s3cret&from=http%3A%2F%2Fsource.example%2Fa%2F1.htm&files=a.jpg%7Cb.zip"
            "&title=%B1%EA%CC%E2&content=%D5%FD%CE%C4%C4%DA%C8%DD&author=%D5%C5+%C8%FD&fid=2&type=news");
}

// The real password reaches the form, while the send pane shows kMaskedSecret in its place.
// AnyPaneHas searches every pane, so any echo of the password in any log fails the test.
TEST_F(PostTest, PasswordIsMaskedInEveryPaneButPostedInTheClear) {
  file.post.puser = "user";
  file.post.ppsw = "pwd";
  file.post.userlist = "alice=Hunter2xyz";
  server.Route("/post", test::Reply::Html("1"));
  ASSERT_TRUE(Post());
  EXPECT_EQ(server.Requests("/post").at(0).Form().at("pwd"), "Hunter2xyz");
  EXPECT_TRUE(Logged(run::Pane::kSend, "user=alice"));
  EXPECT_TRUE(Logged(run::Pane::kSend, std::string("pwd=") + kMaskedSecret));
  EXPECT_FALSE(AnyPaneHas("Hunter2xyz"));

  // A fixed parameter carrying the same password is hidden too.
  file.post.para1 = "pass2=Hunter2xyz";
  // The server keeps earlier requests, so this post is request 1. The fixed parameter's value
  // equals the account password, which is why it is masked as well.
  ASSERT_TRUE(Post());
  EXPECT_EQ(server.Requests("/post").at(1).Form().at("pass2"), "Hunter2xyz");
  EXPECT_FALSE(AnyPaneHas("Hunter2xyz"));
}

// A user list of only blank lines yields no account, so no user parameter is sent. "bob=" yields
// the user alone, with no password parameter.
TEST_F(PostTest, AccountEdgeCases) {
  file.post.puser = "user";
  file.post.ppsw = "pwd";
  server.Route("/post", test::Reply::Html("1"));
  file.post.userlist = "\r\n  \r\n";  // blank lines only: no account
  ASSERT_TRUE(Post());
  file.post.userlist = "bob=";  // no password: the user alone
  ASSERT_TRUE(Post());
  const auto requests = server.Requests("/post");
  EXPECT_EQ(requests.at(0).Form().count("user"), 0u);
  EXPECT_EQ(requests.at(1).Form().at("user"), "bob");
  EXPECT_EQ(requests.at(1).Form().count("pwd"), 0u);
}

struct CodePageCase {
  std::string name;
  int codepage;
  std::string title;     // UTF-8
  std::string expected;  // the title parameter as sent
};

class CodePageTest : public PostTest, public ::testing::WithParamInterface<CodePageCase> {};

// The check and the post both carry the title in the same code page. No account, source or file
// parameter is set, so the title is the post body's first parameter and can be read up to the
// first "&".
TEST_P(CodePageTest, TitleIsSentInTheTargetsCodePage) {
  const CodePageCase& c = GetParam();
  file.post.codepage = c.codepage;
  file.title = c.title;
  file.post.URLchk = server.Url("/check.php?t=<%title%>");
  server.Route("/check.php", test::Reply::Html("0"));
  server.Route("/post", test::Reply::Html("1"));
  ASSERT_TRUE(Check());
  ASSERT_TRUE(Post());
  EXPECT_EQ(server.Requests("/check.php").at(0).body, "t=" + c.expected);
  const std::string body = server.Requests("/post").at(0).body;
  EXPECT_EQ(body.substr(0, body.find('&')), "title=" + c.expected);
}

// 😀 is in none of the code pages: it goes as a character reference "&#128512;".
INSTANTIATE_TEST_SUITE_P(
    Modes, CodePageTest,
    ::testing::Values(CodePageCase{"None_GBK", 0, "中题😀", "%D6%D0%CC%E2%26%23128512%3B"},
                      CodePageCase{"Utf8", 1, "中题😀", "%E4%B8%AD%E9%A2%98%F0%9F%98%80"},
                      CodePageCase{"SimplifiedToBig5", 2, "中题😀", "%A4%A4%C3D%26%23128512%3B"},
                      CodePageCase{"TraditionalToGbk", 3, "中題😀", "%D6%D0%CC%E2%26%23128512%3B"},
                      CodePageCase{"Big5ToUtf8", 4, "中題", "%E4%B8%AD%E9%A1%8C"}),
    [](const auto& info) { return info.param.name; });

// Request 0 uses code page 0, which keeps the blanks around the author and sends GBK. Request 1
// uses code page 1, which trims them and sends the plain text.
TEST_F(PostTest, CodePageZeroKeepsBlanksOthersTrim) {
  file.paraitems.push_back(Item("作者", "author", " 张三 "));
  server.Route("/post", test::Reply::Html("1"));
  ASSERT_TRUE(Post());
  file.post.codepage = 1;
  ASSERT_TRUE(Post());
  EXPECT_EQ(server.Requests("/post").at(0).Form().at("author"), pattern::Utf8ToGbk(" 张三 "));
  EXPECT_EQ(server.Requests("/post").at(1).Form().at("author"), "张三");
}

// ----------------------------------------------------------- the check

struct CheckCase {
  std::string name;
  std::string answer;
  bool passes;
  int errflag;
};

class CheckAnswerTest : public PostTest, public ::testing::WithParamInterface<CheckCase> {};

// "1" or "[YES]" in any case marks a duplicate with errflag 1. "0", "[NO]" or "?0?" passes with
// errflag 0. Anything else, even an empty answer, fails with errflag 4. Each case makes exactly
// one request.
TEST_P(CheckAnswerTest, JudgesTheCheckAnswer) {
  const CheckCase& c = GetParam();
  file.post.URLchk = server.Url("/check.php?t=<%title%>");
  server.Route("/check.php", test::Reply::Html(c.answer));
  EXPECT_EQ(Check(), c.passes);
  EXPECT_EQ(file.errflag, c.errflag);
  EXPECT_EQ(server.Requests("/check.php").size(), 1u);
  EXPECT_TRUE(Logged(run::Pane::kReturn, ">>检查返回代码："));
  EXPECT_EQ(Worked("状态：目标网站已有该文章"), c.errflag == 1);
  // A duplicate is an ordinary skip: not drawn in red as the errors are.
  for (const auto& line : recorder.Lines(run::Pane::kWork))
    if (line.text == "状态：目标网站已有该文章") {
      EXPECT_EQ(line.colour, run::Colour::kBlue);
    }
  EXPECT_EQ(Worked("状态：访问检查网址无有效返回值"), c.errflag == 4);
  EXPECT_EQ(Worked("状态：文章没有重复"), c.passes);
}

// "?0?" passes because question marks standing in for byte-order marks are stripped before the
// answer is judged.
INSTANTIATE_TEST_SUITE_P(Answers, CheckAnswerTest,
                         ::testing::Values(CheckCase{"One", "1", false, 1}, CheckCase{"YesAnyCase", "[YeS]", false, 1},
                                           CheckCase{"Zero", "0", true, 0}, CheckCase{"No", "[NO]", true, 0},
                                           CheckCase{"QuestionMarks", "?0?", true, 0},
                                           CheckCase{"Garbage", "<html>oops</html>", false, 4},
                                           CheckCase{"Empty", "", false, 4}),
                         [](const auto& info) { return info.param.name; });

// The check address's query is posted as a form to its path. "&amp;" in any case splits like "&",
// and the <%TITLE%> placeholder matches regardless of case. Blanks around a value are trimmed, so
// " 1 " becomes "1", and "novalue" (no "=") and "=7" (no name) are dropped. The send pane shows
// the title before encoding.
TEST_F(PostTest, CheckAddressSendsItsQueryAsAFormWithTheTitle) {
  file.title = "A&B 标题";
  file.post.URLchk = server.Url("/check.php?action=chk&amp;t=<%TITLE%>&AMP;x= 1 &novalue&=7");
  server.Route("/check.php", test::Reply::Html("0"));
  ASSERT_TRUE(Check());
  const auto request = server.Requests("/check.php").at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/check.php");
  EXPECT_EQ(request.body, "action=chk&t=A%26B+%B1%EA%CC%E2&x=1");
  EXPECT_TRUE(Logged(run::Pane::kSend, ">>文章检查代码："));
  EXPECT_TRUE(Logged(run::Pane::kSend, "t=A&B 标题"));
}

TEST_F(PostTest, NoCheckAddressSendsNothingButStillCutsTheTitle) {
  file.post.iscut = true;
  file.post.Len_t_l = 5;
  file.title = "ab中文字";
  for (const std::string address : {"", "HTTP://"}) {
    file.post.URLchk = address;
    EXPECT_TRUE(Check());
  }
  EXPECT_EQ(file.title, "ab中");
  EXPECT_TRUE(server.Requests().empty());
}

// The silent server answers nothing. The check is tried settings.attempts times (3 in the fixture)
// and then fails with errflag 4.
TEST_F(PostTest, CheckThatGetsNoAnswerIsCodeFour) {
  test::RawServer silent("");
  file.post.URLchk = silent.Url("/check.php?t=<%title%>");
  EXPECT_FALSE(Check());
  EXPECT_EQ(file.errflag, 4);
  EXPECT_EQ(silent.connections(), settings.attempts);  // a check may be asked again
}

// ---------------------------------------------------- title and content

TEST_F(PostTest, EmptyTitleOrContentIsNeverPosted) {
  // A title of only spaces, a body of only an ideographic space and a blank, or a body that the
  // UBB conversion leaves empty are each refused before any request is made.
  server.Route("/post", test::Reply::Html("1"));
  file.title = "  ";
  EXPECT_FALSE(Post());
  EXPECT_TRUE(Worked("错误：标题为空，文章未发布"));
  file.title = "标题";
  file.paraitems[1].value = "\xE3\x80\x80 ";
  EXPECT_FALSE(Post());
  EXPECT_TRUE(Worked("错误：正文为空，文章未发布"));
  file.post.isubb = true;
  file.paraitems[1].value = "<p> </p>";  // nothing left after the conversion
  EXPECT_FALSE(Post());
  EXPECT_TRUE(server.Requests("/post").empty());
}

// A ten-character body against Len_c_s of 20 is out of range, so it is refused with two work-log
// lines. Once iscut is set, the body is cut to its first len_c_l characters and posted.
TEST_F(PostTest, ContentLengthIsCheckedOrCut) {
  server.Route("/post", test::Reply::Html("1"));
  file.paraitems[1].value = "一二三四五六七八九十";
  file.post.Len_c_s = 20;
  EXPECT_FALSE(Post());
  EXPECT_TRUE(Worked("状态：正文的字数大于或小于发布设置"));
  EXPECT_TRUE(Worked("提示：请检查发布规则-基本设置中的正文字数范围设置"));
  EXPECT_TRUE(server.Requests("/post").empty());
  file.post.iscut = true;
  file.post.len_c_l = 5;
  ASSERT_TRUE(Post());
  EXPECT_EQ(server.Requests("/post").at(0).Form().at("content"), pattern::Utf8ToGbk("一二三四五"));
}

// isubb turns "<b>" into "[b]". Outside reply mode, the CR LF and the "#-0-#" separator are
// removed from the post. With iscrlf set, the second request keeps the line break.
TEST_F(PostTest, UbbAndLineBreaks) {
  server.Route("/post", test::Reply::Html("1"));
  file.paraitems[1].value = "<b>粗</b>\r\n第二行#-0-#尾";
  file.post.isubb = true;
  ASSERT_TRUE(Post());
  file.post.iscrlf = true;
  ASSERT_TRUE(Post());
  const auto requests = server.Requests("/post");
  EXPECT_EQ(pattern::GbkToUtf8(requests.at(0).Form().at("content")), "[b]粗[/b]第二行尾");
  EXPECT_NE(pattern::GbkToUtf8(requests.at(1).Form().at("content")).find("\r\n"), std::string::npos);
}

// ----------------------------------------------------------- replies

TEST_F(PostTest, ReplyModePostsOnceAndRepliesWithEachFurtherPart) {
  // The content splits on "#-0-#". The first part is posted, and each further non-empty part
  // becomes a reply, so the empty part gives no third reply. A reply sends the title and part in
  // UTF-8 under code page 1, then the frame's ";"-separated parameters, then replyno counting from
  // 1.
  file.post.isreply = true;
  file.post.iscrlf = true;
  file.post.codepage = 1;
  file.paraitems[1].value = "第一段\r\n续#-0-#第二段#-0-##-0-#第三段";
  server.Route("/post", test::Reply::Html("[reply]tid=42;fid=3[/reply]"));
  server.Route("/reply", test::Reply::Html("1"));
  ASSERT_TRUE(PostReplies());
  const auto posts = server.Requests("/post");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Form().at("content"), "第一段\r\n续");
  const auto replies = server.Requests("/reply");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].body,
            "title=%E6%A0%87%E9%A2%98&content=%E7%AC%AC%E4%BA%8C%E6%AE%B5&tid=42&fid=3&replyno=1");
  EXPECT_EQ(replies[1].Form().at("content"), "第三段");
  EXPECT_EQ(replies[1].Form().at("replyno"), "2");
  EXPECT_EQ(replies[1].Form().at("tid"), "42");
  EXPECT_TRUE(Logged(run::Pane::kSend, ">>回复参数项："));
  EXPECT_TRUE(Logged(run::Pane::kReturn, ">>回复返回代码："));
  EXPECT_TRUE(Worked("状态：文章发布完成"));
}

// The server's request lists grow across these calls; each PostReplies call sends the post exactly
// once.
TEST_F(PostTest, ReplyModeAnswers) {
  file.post.isreply = true;
  file.paraitems[1].value = "一#-0-#二#-0-#三";
  server.Route("/post", test::Reply::Html("1"));
  EXPECT_FALSE(PostReplies());
  EXPECT_TRUE(Worked("错误：未返回标准回复代码，不能回复"));

  server.Route("/post", test::Reply::Html("[reply] ; [/reply]"));
  EXPECT_FALSE(PostReplies());
  EXPECT_TRUE(Worked("错误：无回复参数，不能回复"));

  // An answer without its closing "[/reply]" gives no parameters (not the
  // characters that happen to stand where the frame should be): no reply.
  server.Route("/post", test::Reply::Html("[reply]tid=123456789"));
  EXPECT_FALSE(PostReplies());
  EXPECT_TRUE(Worked("错误：无回复参数，不能回复"));
  EXPECT_TRUE(server.Requests("/reply").empty());
  // The frame's tags match regardless of case.
  EXPECT_EQ(ReplyParams("[Reply]tid=7;fid=2[/REPLY]"), (std::vector<std::string>{"tid=7", "fid=2"}));

  // A failed reply ends the replies: the third part is not sent.
  server.Route("/post", test::Reply::Html("[reply]tid=1[/reply]"));
  server.Route("/reply", test::Reply::Html("denied"));
  EXPECT_FALSE(PostReplies());
  EXPECT_TRUE(Worked("警告：未返回标准成功代码，回复失败"));
  EXPECT_EQ(server.Requests("/reply").size(), 1u);
  // Four posts: one for each of the three earlier calls and one for this call.
  EXPECT_EQ(server.Requests("/post").size(), 4u);

  // A body with no separator gives no reply and still succeeds.
  file.paraitems[1].value = "只有一段";
  server.Route("/post", test::Reply::Html("[REPLY]tid=1[/REPLY]"));
  EXPECT_TRUE(PostReplies());
  EXPECT_TRUE(Worked("状态：本文无回复项"));
}

// The account from the user list, with blanks around the name and password trimmed, goes with each
// reply too. The password never appears in any pane.
TEST_F(PostTest, ReplyAccountsAreFreshAndMasked) {
  file.post.isreply = true;
  file.post.puser = "u";
  file.post.ppsw = "p";
  file.post.userlist = " carol = Pw0rdZZ ";
  file.paraitems[1].value = "一#-0-#二";
  server.Route("/post", test::Reply::Html("[reply]tid=1[/reply]"));
  server.Route("/reply", test::Reply::Html("[ok]"));
  ASSERT_TRUE(PostReplies());
  EXPECT_EQ(server.Requests("/reply").at(0).Form().at("u"), "carol");
  EXPECT_EQ(server.Requests("/reply").at(0).Form().at("p"), "Pw0rdZZ");
  EXPECT_FALSE(AnyPaneHas("Pw0rdZZ"));
}

}  // namespace
}  // namespace kestrin::publish::testing
