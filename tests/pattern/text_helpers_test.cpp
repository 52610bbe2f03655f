/*
 * Checks the string and file helpers used by the rule code: splitting into CRLF lines, searching,
 * word lists, trimming, SQL quoting, path parsing, folder creation and converting text to the
 * encoding a target expects. Most tests are tables whose rows hold their own inputs and results.
 * EnsureFolder runs inside a temporary directory owned by the TempDir object.
 */
#include "pattern/text_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pattern/rule_pattern.h"
#include "pattern/text_codec.h"
#include "support/temp_dir.h"

namespace kestrin::pattern {
namespace {

TEST(TextHelpers, SplitBySeparator) {
  // Empty pieces, including the one after the last separator, are dropped, and every kept piece
  // ends in CRLF.
  EXPECT_EQ(SplitBySeparator("a|b||c|", "|"), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(SplitBySeparator("新闻#-0-#中心#-0-#", "#-0-#"), "新闻\r\n中心\r\n");
  EXPECT_EQ(SplitBySeparator("", "|"), "");
  // An empty separator keeps the whole text as a single line.
  EXPECT_EQ(SplitBySeparator("abc", ""), "abc\r\n");
}

TEST(TextHelpers, FindText) {
  const struct {
    std::string part, text;
    bool match_case;
    std::size_t expected;
  } cases[] = {
      {"b", "abc", true, 2},     {"B", "abc", true, 0},   {"B", "abc", false, 2},
      {"", "abc", false, 0},     {"abcd", "abc", false, 0}, {"中心", "新闻中心", true, 7},
      {"NEWS", "x news", false, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindText(c.part, c.text, c.match_case), c.expected) << c.part << " in " << c.text;
  }
}

TEST(TextHelpers, ContainsAnyWord) {
  // Words are separated by blanks, and matching is case-sensitive here, so JPG does not match jpg.
  EXPECT_FALSE(ContainsAnyWord("photo.JPG", "jpg gif"));
  EXPECT_TRUE(ContainsAnyWord("photo.gif", "jpg gif"));
  EXPECT_TRUE(ContainsAnyWord("a b", "a<%space%>b"));
  EXPECT_FALSE(ContainsAnyWord("ab", "a<%SPACE%>b"));
  EXPECT_TRUE(ContainsAnyWord("广告：新闻中心", "  推广  广告 "));
  // A list made only of blanks holds no words, so nothing matches.
  EXPECT_FALSE(ContainsAnyWord("anything", "   "));
}

TEST(TextHelpers, Trims) {
  // Leading and trailing whitespace and control bytes are removed, and inner spaces stay.
  // TrimControls below keeps the ordinary spaces at the ends.
  EXPECT_EQ(TrimBlanks(" \t\r\n中文 x\x01 "), "中文 x");
  EXPECT_EQ(TrimControls("\r\n\t 中 \x1F"), " 中 ");
  // Only question marks at the ends are removed, so a text made only of them becomes empty.
  EXPECT_EQ(TrimQuestionMarks("??a?b??"), "a?b");
  EXPECT_EQ(TrimQuestionMarks("???"), "");
}

TEST(TextHelpers, QuoteSql) { EXPECT_EQ(QuoteSql("it's 'x'"), "it''s ''x''"); }

TEST(TextHelpers, FileNameAndExtension) {
  const struct {
    // Either slash or backslash separates the parts. The extension follows the last dot, and a
    // trailing separator or a blank path gives an empty name and extension.
    std::string path, name, extension;
  } cases[] = {
      {"http://h/img/新闻.jpg", "新闻.jpg", "jpg"},
      {"c:\\up\\a.b.gif", "a.b.gif", "gif"},
      {"noslash", "noslash", ""},
      {"dir/", "", ""},
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileNameOfPath(c.path), c.name) << c.path;
    EXPECT_EQ(ExtensionOf(c.path), c.extension) << c.path;
  }
}

TEST(TextHelpers, EnsureFolder) {
  test::TempDir dir;
  const std::string nested = dir.File("上传/2024/05");
  EXPECT_TRUE(EnsureFolder(nested));
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  // A second call on a folder that already exists still returns true. A path below a regular file
  // and an empty path return false.
  EXPECT_TRUE(EnsureFolder(nested));
  test::WriteFile(dir.File("file"), "x");
  EXPECT_FALSE(EnsureFolder(dir.File("file/sub")));
  EXPECT_FALSE(EnsureFolder(""));
}

TEST(TextHelpers, ConvertForTarget) {
  const std::string simplified = "简体中文";
  const std::string traditional = "龍門客棧";
  const struct {
    bool translated;
    int mode;
    // The modes as tested: 0 and the unknown 9 give GBK, 1 and 4 keep UTF-8, and 2 converts to
    // traditional and then Big5 whichever the flag is. Mode 3 converts to simplified before GBK
    // unless translated is set, in which case the text is encoded as it is.
    std::string text, expected;
  } cases[] = {
      {false, 0, simplified, Utf8ToGbk(simplified)},
      {false, 1, simplified, simplified},
      {false, 2, simplified, Utf8ToBig5("簡體中文")},
      {true, 2, simplified, Utf8ToBig5("簡體中文")},
      {false, 3, traditional, Utf8ToGbk("龙门客栈")},
      {true, 3, traditional, Utf8ToGbk(traditional)},
      {false, 4, traditional, traditional},
      {true, 4, traditional, traditional},
      {false, 9, simplified, Utf8ToGbk(simplified)},
      // Characters the target cannot hold survive as character references.
      {false, 0, "中한", "\xD6\xD0&#54620;"},
      {false, 2, "한", "&#54620;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertForTarget(c.translated, c.mode, c.text), c.expected)
        << c.mode << " " << c.translated << " " << c.text;
  }
}

}  // namespace
}  // namespace kestrin::pattern
