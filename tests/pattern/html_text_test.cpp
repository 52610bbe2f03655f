/*
 * Tests the page decoding and HTML helpers: DecodePage, which turns raw page bytes into UTF-8 text
 * under a charset setting; NormalizeSpaces; FixAttributeUrls, which rewrites attribute addresses
 * against a base address; and ResolveLinks. Table cases pin exact outputs. Real-page cases read
 * fixture files through test::RealPage and check properties instead: valid UTF-8, no replacement
 * character, and a phrase that must appear. The links fed to ResolveLinks are first gathered with
 * RegexMatchAll from the rule pattern module, so that test also relies on the matcher.
 */
#include "pattern/html_text.h"

#include <gtest/gtest.h>

#include <string>

#include "pattern/rule_pattern.h"
#include "pattern/text_codec.h"
#include "pattern/url.h"
#include "support/temp_dir.h"

namespace kestrin::pattern {
namespace {

// Non-UTF-8 input bytes. The trailing comment gives the text they stand for, which is what the GBK
// decoding must produce.
const std::string kGbkNews = "\xD0\xC2\xCE\xC5\xD6\xD0\xD0\xC4";  // 新闻中心
const std::string kBig5Dragon = "\xC0\x73\xAA\xF9\xAB\xC8\xB4\xCC";  // 龍門客棧

// One table row: raw page bytes, the charset argument given to DecodePage, and the exact UTF-8
// text expected back.
struct DecodeCase {
  std::string name;
  std::string bytes;
  // As the case names show, 0 lets the page decide from its declaration and bytes, 1 forces UTF-8
  // and 2 forces GBK.
  int charset;
  std::string expected;
};

// With charset 0, a gb2312 declaration over bytes that are already valid UTF-8 still reads them as
// UTF-8. A bad byte under a UTF-8 declaration becomes the UTF-8 replacement character, and that
// result keeps its surrounding blanks, while clean results are trimmed. Forcing UTF-8 on the eight
// GBK bytes yields eight replacement characters followed by the "x". Characters that GBK cannot
// hold survive a gbk declaration.
TEST(DecodePage, SmallPages) {
  const DecodeCase cases[] = {
      {"declared gb2312, valid UTF-8 bytes",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">新闻中心 \r\n", 0,
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">新闻中心"},
      {"GBK without declaration", "  <p>" + kGbkNews + "</p>\n", 0, "<p>新闻中心</p>"},
      {"declared UTF-8 with a bad byte, untrimmed",
       "<meta content=\"text/html; charset=UTF-8\"> a\xFF \n", 0,
       "<meta content=\"text/html; charset=UTF-8\"> a\xEF\xBF\xBD \n"},
      {"declared big5", "<meta content='text/html; charset=big5'>" + kBig5Dragon, 0,
       "<meta content='text/html; charset=big5'>龍門客棧"},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF<p>中</p>", 0, "<p>中</p>"},
      {"ASCII", " plain ", 0, "plain"},
      {"charset 1 is always UTF-8", kGbkNews + "x", 1,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"charset 2 is always GBK", "\t" + kGbkNews + "\r\n", 2, "新闻中心"},
      {"charset 2 reads UTF-8 bytes as GBK", "中", 2, GbkToUtf8("中")},
      // Characters GBK cannot hold are kept.
      {"Korean and emoji kept", "<meta content=\"charset=gbk\">한국 😀", 0,
       "<meta content=\"charset=gbk\">한국 😀"},
      {"empty", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is traced by SCOPED_TRACE, so a failing row is reported by name.
    const std::string text = DecodePage(c.bytes, c.charset);
    EXPECT_EQ(text, c.expected);
    // Whatever the input, the output must always be valid UTF-8, even where bytes had to be
    // replaced.
    EXPECT_TRUE(IsValidUtf8(text));
  }
}

TEST(DecodePage, RealPages) {
  const struct {
    std::string file;
    std::string expected_text;
  } cases[] = {
      {"article-xinhua-hebei-gb2312.html", "新华网河北频道"},
      {"list-dfa66-announcement.gbk.html", "全国统一客服热线：400-930-6677"},
      {"article-qq.html", "DeepMind新电脑已可利用记忆自学"},  // UTF-8 that declares gb2312
      {"list-rtfund-xxpl.html", "<"},
      {"article-youth.html", "海外留学生看两会"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = test::RealPage(c.file);
    ASSERT_FALSE(bytes.empty());
    // Detection mode is used here, while the size comparison below passes 0.
    const std::string text = DecodePage(bytes, kCharsetDetect);
    EXPECT_TRUE(IsValidUtf8(text));
    // The UTF-8 replacement character must be absent, so no byte of a real page was lost in
    // decoding.
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_NE(text.find(c.expected_text), std::string::npos);
  }
  // The GBK copy of the list page reads as the original UTF-8 page does
  // (apart from its meta tag and one character GBK lacks).
  const std::string gbk = DecodePage(test::RealPage("list-dfa66-announcement.gbk.html"), 0);
  const std::string utf8 = DecodePage(test::RealPage("list-dfa66-announcement.html"), 0);
  // The GBK copy comes out two bytes longer than the UTF-8 original. Its meta tag names "gb2312"
  // (6 bytes) where the original has "utf-8" (5), and it has "(C)" (3 bytes) where the original
  // has the 2-byte "©".
  EXPECT_EQ(gbk.size(), utf8.size() + std::string("gb2312").size() - std::string("utf-8").size() +
                            std::string("(C)").size() - std::string("©").size());
}

// "&nbsp;" in any letter case, CR, LF and tab all fold into one space with the neighbouring
// blanks. Runs at either end shrink to one space but are not trimmed away.
TEST(NormalizeSpaces, FoldsBlankRuns) {
  EXPECT_EQ(NormalizeSpaces("a &nbsp;&NBSP;\r\nb"), "a b");
  EXPECT_EQ(NormalizeSpaces("\xE3\x80\x80\xE3\x80\x80正文 \t结束 "), " 正文 结束 ");
  EXPECT_EQ(NormalizeSpaces(""), "");
}

TEST(FixAttributeUrls, SmallCases) {
  const struct {
    std::string attributes, html, expected;
    bool result;
  } cases[] = {
      {"src", "<img src='x.jpg'>", "<img src='http://h/a/x.jpg'>", true},
      {"src", "<img src='ftp://k/x.jpg'>", "<img src='ftp://k/x.jpg'>", true},
      {"src|href", "<a HREF = \"/p/../q.htm\">q</a><img src=../i.png >",
       "<a HREF = \"http://h/q.htm\">q</a><img src=http://h/i.png>", true},
      {"src", "<img src=\"x.jpg\"><img src=\"x.jpg\">",
       "<img src=\"http://h/a/x.jpg\"><img src=\"http://h/a/x.jpg\">", true},
      // A value that also occurs inside the attribute's name.
      {"href", "<a href=h>h</a><a href=\"ref\">", "<a href=http://h/a/h>h</a><a href=\"http://h/a/ref\">", true},
      {"src", "<p>none</p>", "<p>none</p>", false},
      {"", "<img src='x.jpg'>", "<img src='x.jpg'>", false},
      // Names that are not plain cannot change the pattern.
      {"src|(.*)", "<img src='x.jpg'>", "<img src='http://h/a/x.jpg'>", true},
  };
  for (const auto& c : cases) {
    std::string html = c.html;
    EXPECT_EQ(FixAttributeUrls("http://h/a/b.htm", html, c.attributes), c.result) << c.html;
    EXPECT_EQ(html, c.expected);
  }
  std::string html = "<img src='x.jpg'>";
  // A base address with no host, or one made only of blanks, returns false and leaves the HTML
  // untouched.
  EXPECT_FALSE(FixAttributeUrls("http://", html, "src"));
  EXPECT_FALSE(FixAttributeUrls("  ", html, "src"));
  EXPECT_EQ(html, "<img src='x.jpg'>");
}

TEST(FixAttributeUrls, RealPageImages) {
  std::string html = DecodePage(test::RealPage("article-youth.html"), 0);
  // The decoded page is changed in place. Its image sources must end up as the same absolute
  // addresses that the expected fixture holds.
  ASSERT_TRUE(FixAttributeUrls("http://fakehost/test/", html, "src"));
  const std::string expected = test::RealPage("article-youth.expected.html");
  for (const char* image : {"W020170310313653868929.jpg", "W020170310313654043127.jpg",
                            "W020170310313654453091.jpg"}) {
    const std::string absolute = std::string("src=\"http://fakehost/test/") + image + "\"";
    EXPECT_NE(expected.find(absolute), std::string::npos) << image;
    EXPECT_NE(html.find(absolute), std::string::npos) << image;
  }
  // A root-relative source resolves against the host root and drops the base's "/test/" path.
  EXPECT_NE(html.find("src=\"http://fakehost/images/youth_sjy_logo.png\""), std::string::npos);
  // A scheme-relative address takes the base's scheme.
  EXPECT_NE(html.find("src=\"http://cbjs.baidu.com/js/o.js\""), std::string::npos);
}

TEST(ResolveLinks, RealListPage) {
  // The list page's article links, resolved against the page's address.
  const std::string page = DecodePage(test::RealPage("list-dfa66-announcement.html"), 0);
  // This captures each href value up to a quote or "#" and joins the captures with CRLF into one
  // string, which ResolveLinks then rewrites in place.
  std::string links = RegexMatchAll(R"re(<a href="([^"#]+?)")re", page, "\r\n", false);
  ASSERT_FALSE(links.empty());
  ASSERT_TRUE(ResolveLinks("http://www.dfa66.com/dfaets/gsgg/index.html", links));
  std::size_t count = 0;
  // Walks the CRLF-joined list. Each line ends at the next CRLF or at the string end, and "at"
  // then skips the two separator bytes. "count" goes up once per line.
  for (std::size_t at = 0; at < links.size(); ++count) {
    const std::size_t end = std::min(links.find("\r\n", at), links.size());
    const std::string line = links.substr(at, end - at);
    EXPECT_TRUE(line.starts_with("http://") || line.starts_with("https://")) << line;
    // Resolution must also remove "." and ".." path segments.
    EXPECT_EQ(line.find("/../"), std::string::npos) << line;
    EXPECT_EQ(line.find("/./"), std::string::npos) << line;
    at = end + 2;
  }
  EXPECT_GT(count, 10u);
}

}  // namespace
}  // namespace kestrin::pattern
