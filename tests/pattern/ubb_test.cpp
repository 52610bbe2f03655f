#include "pattern/ubb.h"

#include <gtest/gtest.h>

#include <string>

#include "pattern/text_codec.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace kestrin::pattern {
namespace {

struct UbbCase {
  std::string html;
  std::string ubb;
};

class HtmlToUbbTest : public testing::TestWithParam<UbbCase> {};

std::string UbbName(const testing::TestParamInfo<UbbCase>& info) {
  return kestrin::test::CaseName(info.param.html, info.index);
}

TEST_P(HtmlToUbbTest, Converts) { EXPECT_EQ(HtmlToUbb(GetParam().html), GetParam().ubb); }

INSTANTIATE_TEST_SUITE_P(
    Inline, HtmlToUbbTest,
    testing::Values(
        UbbCase{"<b>bold</b>", "[b]bold[/b]"}, UbbCase{"<strong> </strong>", ""},
        UbbCase{"<b>x", "x"}, UbbCase{"<B>大</B><em>斜</em><u>线</u>", "[b]大[/b][i]斜[/i][u]线[/u]"},
        UbbCase{"<b>a<b>b</b>c</b>", "[b]a[b]b[/b]c[/b]"},
        UbbCase{"<blockquote>引用</blockquote>", "[indent]引用[/indent]"},
        UbbCase{"<br><b/>x</b>", "\nx"}, UbbCase{"", ""}, UbbCase{"&nbsp;", ""},
        UbbCase{"&amp;lt;", "<"}, UbbCase{"a&#160;b", "a b"}, UbbCase{"1 &lt; 2 &gt; 0", "1 < 2 > 0"},
        UbbCase{"a<br>b<br/>c<br style=\"clear: both\">d", "a\nb\ncd"},
        UbbCase{"<h2>Title</h2>", "[size=2]Title[/size]\n\n"},
        UbbCase{"<h2>Two\nlines</h2>", "Two\nlines"}),
    UbbName);

INSTANTIATE_TEST_SUITE_P(
    Links, HtmlToUbbTest,
    testing::Values(
        UbbCase{"<a href=\"index.html\"> home </a>", "[url=index.html]home[/url]"},
        UbbCase{"<a href=\"javascript:void(0)\">点击</a>", "点击"},
        UbbCase{"<a href=\"mailto:me@h.cn\">信箱</a>", "[email=me@h.cn]信箱[/email]"},
        UbbCase{"<a>no address</a>", "[url=]no address[/url]"},
        UbbCase{"<a href='x'> </a>", ""},
        UbbCase{"<a name=\"top\">顶部</a>", "顶部"},
        UbbCase{"<a href=\"u\"><b>粗</b></a>", "[url=u][b]粗[/b][/url]"}),
    UbbName);

INSTANTIATE_TEST_SUITE_P(
    FontsAndStyles, HtmlToUbbTest,
    testing::Values(
        UbbCase{"<font color=red>x</font>", "[color=red]x[/color]"},
        UbbCase{"<font face=\"Arial\" size=3>x</font>", "[font=Arial][size=3]x[/size][/font]"},
        UbbCase{"<font color=\"blue\" face='宋体' style=\"font-weight: bold\">字</font>",
                "[font=宋体][color=blue][b]字[/b][/color][/font]"},
        UbbCase{"<font></font>", ""},
        UbbCase{"<span style=\"color: rgb(255, 0, 0); font-weight: bold\">x</span>",
                "[color=#FF0000][b]x[/b][/color]"},
        UbbCase{"<span style=\"font-weight: bold; color: rgb(255, 0, 0)\">x</span>", "[b]x[/b]"},
        UbbCase{"<span style=\"font-size: 12px; text-decoration: underline\">x</span>",
                "[size=12px][u]x[/u][/size]"},
        UbbCase{"<span style=\"color: rgb(99999999999, 0, 0)\">x</span>",
                "[color=rgb(99999999999, 0, 0)]x[/color]"}),
    UbbName);

INSTANTIATE_TEST_SUITE_P(
    Blocks, HtmlToUbbTest,
    testing::Values(
        UbbCase{"<p>Hello</p>", "Hello\n"}, UbbCase{"<p></p>", "\n"},
        UbbCase{"<div align=center>x</div>", "[align=center]x[/align]"},
        UbbCase{"<P ALIGN=\"right\">右</P>", "[align=right]右[/align]"},
        UbbCase{"<div align=middle>x</div>", "x\n"},
        UbbCase{"<p style=\"text-align: center\">段</p>", "[align=center]段[/align]\n"},
        UbbCase{"<p\nclass=\"c\">多行标签</p>", "多行标签\n"},
        UbbCase{"<div><div>内</div></div>", "内\n\n"}),
    UbbName);

INSTANTIATE_TEST_SUITE_P(
    Lists, HtmlToUbbTest,
    testing::Values(
        UbbCase{"<ul><li>一</li><li>二</li></ul>", "[list][*]一[*]二[/list]"},
        UbbCase{"<ol><li>一<li>二</ol>", "[list=1][*]一[*]二[/list]"},
        UbbCase{"<ul><li>一<li>二\n</ul>", "[list][*]一[*]二[/list]"},
        UbbCase{"<ol type=\"a\"><li>x</li></ol>", "[list=a][*]x[/list]"},
        UbbCase{"<ul type=disc><li>x</li></ul>", "[list][*]x[/list]"},
        UbbCase{"<ul><li> </li></ul>", ""},
        UbbCase{"<ul><li>外<ul><li>内</li></ul></li></ul>", "[list][*]外[list][*]内[/list][/list]"}),
    UbbName);

INSTANTIATE_TEST_SUITE_P(
    TablesAndImages, HtmlToUbbTest,
    testing::Values(
        UbbCase{"<table width=\"500\" bgcolor=\"#ffffff\"><tr><td>格</td></tr></table>",
                "[table=500,#ffffff][tr][td]格[/td][/tr][/table]"},
        UbbCase{"<table bgcolor=red><tr bgcolor=\"#eee\"><td colspan=\"2\">a</td></tr></table>",
                "[table=98%,red][tr=#eee][td=2,1]a[/td][/tr][/table]"},
        UbbCase{"<table border=1><tr><td width=\"100%\">a</td><td width=50%>b</td></tr></table>",
                "[table][tr][td]a[/td][td=1,1,50%]b[/td][/tr][/table]"},
        UbbCase{"<img src=\"a.jpg\" width=\"100\" height=\"80\">", "[img=100,80]a.jpg[/img]"},
        UbbCase{"<img src=\"a.jpg\">", "[img]a.jpg[/img]"},
        UbbCase{"<img style=\"width: 30px; height: 20px\" src='b.png' />", "[img=30,20]b.png[/img]"},
        UbbCase{"<img src=\"a.jpg\" width=\"0\" height=\"80\">", "[img]a.jpg[/img]"},
        UbbCase{"<img src=\"a.jpg\" width=\"99999999999\" height=\"80\">", "[img]a.jpg[/img]"},
        UbbCase{"x<img alt=\"none\">y", "xy"},
        UbbCase{"<IMG SRC=\"a.jpg\"><img src=\"a.jpg\">", "[img]a.jpg[/img][img]a.jpg[/img]"}),
    UbbName);

INSTANTIATE_TEST_SUITE_P(
    Removed, HtmlToUbbTest,
    testing::Values(
        UbbCase{"a<script type=\"text/javascript\">alert('<b>x</b>')</script>b", "ab"},
        UbbCase{"a<!-- <b>comment</b> -->b", "ab"},
        UbbCase{"<div onclick=\"go('x')\" align=\"left\">a</div>", "[align=left]a[/align]"},
        UbbCase{"<style>p{}</style><noscript>n</noscript><select><option>o</option></select>ok", "ok"},
        UbbCase{"<section><article>正文</article></section>", "正文"},
        UbbCase{"  \r\n<p>x</p>\r\n  ", "x\n"}),
    UbbName);

TEST(HtmlToUbb, TagReaders) {
  EXPECT_EQ(AttrValue("href", " href=\"a.htm\" target=_blank"), "a.htm");
  EXPECT_EQ(AttrValue("href", " href=a.htm target=_blank"), "a.htm target=_blank");
  EXPECT_EQ(AttrValue("href", " title=x"), "");
  EXPECT_EQ(PrefixedAttrValue("face=", " FACE='Arial Black' size=2"), "Arial Black");
  EXPECT_EQ(PrefixedAttrValue("size=", " face=x size=2"), "2");
  EXPECT_EQ(PrefixedAttrValue("size=", " size="), "");
  EXPECT_EQ(PrefixedAttrValue("size=", " size=\"4"), "\"4");
  std::string opening = "[font=x]", closing = "[/font]";
  StyleTags(" style=\"float: left; font-style: italic\"", opening, closing);
  EXPECT_EQ(opening, "[font=x][float=left][i]");
  EXPECT_EQ(closing, "[/i][/float][/font]");
  EXPECT_EQ(TableTag(" style=\"width: 80%\""), "[table=80]");
  EXPECT_EQ(CellTag(" rowspan='3'"), "[td=1,3]");
  EXPECT_EQ(ImageTag("<img>"), "");
}

TEST(HtmlToUbb, UnclosedAndHostileNesting) {
  // An element without a matching close falls to the strip.
  EXPECT_EQ(HtmlToUbb("<b>a<b>b</b>"), "a[b]b[/b]");
  EXPECT_EQ(HtmlToUbb("<b class=\"x>y\">q</b>"), "[b]q[/b]");
  EXPECT_EQ(HtmlToUbb("<b"), "<b");
  // Deep nesting neither overflows the stack nor loses the text.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<b>";
  deep += "深";
  for (int i = 0; i < 20000; ++i) deep += "</b>";
  const std::string ubb = HtmlToUbb(deep);
  EXPECT_NE(ubb.find("深"), std::string::npos);
  EXPECT_EQ(ubb.find('<'), std::string::npos);
  // Many opens with a single close: no quadratic blow-up.
  std::string open_heavy;
  for (int i = 0; i < 50000; ++i) open_heavy += "<b>x";
  open_heavy += "</b>";
  EXPECT_NE(HtmlToUbb(open_heavy).find("x"), std::string::npos);
}

TEST(HtmlToUbb, MalformedBytesGiveValidText) {
  const std::string ubb = HtmlToUbb("<b>\xD6\xD0\xCE\xC4</b>");
  EXPECT_TRUE(IsValidUtf8(ubb));
  EXPECT_EQ(ubb.substr(0, 3), "[b]");
}

TEST(HtmlToUbb, RealArticle) {
  // The youth article's body, as a post would carry it.
  const std::string page = test::RealPage("article-youth.expected.html");
  ASSERT_FALSE(page.empty());
  const std::string ubb = HtmlToUbb(page);
  EXPECT_TRUE(IsValidUtf8(ubb));
  EXPECT_EQ(ubb.find('<'), std::string::npos) << ubb.substr(0, 400);
  EXPECT_NE(ubb.find("[img]http://fakehost/test/"), std::string::npos);
  EXPECT_NE(ubb.find("中国"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::pattern
