// The texts a WordPress post is built from and compared by: the time of a
// scheduled post as data items give it, titles as the site stores them, and
// the slug made from the source address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publish/wordpress.h"

namespace kestrin::publish {
namespace {

TEST(WordPressText, ScheduledTimesAreReadInTheirUsualForms) {
  const struct {
    const char* text;
    const char* date;  // empty: not a time
  } cases[] = {
      {"2026-05-01 08:30", "2026-05-01T08:30:00"},
      {"2026-05-01 08:30:15", "2026-05-01T08:30:15"},
      {"2026/5/1 8:30", "2026-05-01T08:30:00"},
      {" 2026-05-01T08:30:00 ", "2026-05-01T08:30:00"},
      {"2026-05-01  8:05", "2026-05-01T08:05:00"},
      {"2026-05-01", ""},          // no time of day
      {"2026-02-30 08:00", ""},    // no such day
      {"2026-13-01 08:00", ""},
      {"2026-05-01 24:00", ""},
      {"明天 08:00", ""},
      {"2026-05-01 08:30 下午", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WordPressDate(c.text), c.date) << c.text;
}

TEST(WordPressText, TitlesAreComparedAsTheSiteStoresThem) {
  const struct {
    const char* ours;
    const char* stored;
    bool same;
  } cases[] = {
      {"科技 & 生活", "科技 &amp; 生活", true},
      {"“引号”", "&#8220;引号&#8221;", true},
      {"A &lt;b&gt;", "A <b>", true},
      {"标题", " 标题 ", true},
      {"&#x4E2D;文", "中文", true},
      {"标题一", "标题二", false},
      {"标题", "标题 2", false},
      {"Title", "title", false},
      {"&bogus; x", "&bogus; x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SameWordPressTitle(c.ours, c.stored), c.same) << c.ours << " / " << c.stored;
}

// The duplicate search gets only words WordPress's search takes as plain
// words, each a piece of the title as it stands.
TEST(WordPressText, SearchWordsAreOnesWordPressReadsAsTheyAre) {
  const struct {
    const char* title;
    std::vector<std::string> words;
  } cases[] = {
      {"限时折扣 -30% 促销", {"限时折扣", "促销", "30"}},
      {"\"引号\" 加号+逗号,句子", {"引号", "加号", "逗号", "句子"}},
      {"a\\b 反斜杠", {"反斜杠"}},
      {"A & B", {}},
      {"The state of the art", {"state", "art"}},
      {"--- -- -", {}},
      {"科技 &amp; 生活 <b> &#8220;引&#8221;", {"科技", "生活", "引"}},
      {"one two three four five six seven eight nine ten eleven",
       {"eleven", "three", "seven", "eight", "four", "five", "nine", "one", "two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::vector<std::string> words = WordPressSearchWords(c.title);
    EXPECT_EQ(words, c.words);
    for (const std::string& w : words) EXPECT_NE(std::string_view(c.title).find(w), std::string_view::npos) << w;
  }
}

TEST(WordPressText, TheSlugOfAnAddressIsStableAndItsOwn) {
  const std::string a = WordPressSlug("http://example.com/a/1.htm");
  EXPECT_EQ(a, WordPressSlug(" http://example.com/a/1.htm "));
  EXPECT_NE(a, WordPressSlug("http://example.com/a/2.htm"));
  ASSERT_EQ(a.size(), 19u);
  EXPECT_TRUE(a.starts_with("ks-"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 3), std::string::npos) << a;
}

}  // namespace
}  // namespace kestrin::publish
