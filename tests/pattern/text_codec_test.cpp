/*
 * Checks the conversions between UTF-8 and the GBK and Big5 encodings, along with UTF-8
 * validation, character counting and simplified/traditional character mapping. Most tests are
 * tables, and each row is run through every direction it supports, so one entry checks decoding,
 * encoding and the GBK byte count together. The tests share no state.
 */
#include "pattern/text_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrin::pattern {
namespace {

// One text in three encodings. An empty big5 skips only the Big5 checks, so GBK is still checked
// for rows Big5 cannot hold, and the all-empty row checks that empty input gives empty output in
// every direction.
struct LegacyCase {
  std::string utf8;
  std::string gbk;
  std::string big5;  // empty when Big5 cannot hold the text
};

// Real Chinese text with its GBK and Big5 bytes.
const LegacyCase kLegacyCases[] = {
    {"中文网址", "\xD6\xD0\xCE\xC4\xCD\xF8\xD6\xB7", "\xA4\xA4\xA4\xE5\xCA\x49\xA7\x7D"},
    {"龍門客棧", "\xFD\x88\xE9\x54\xBF\xCD\x97\xA3", "\xC0\x73\xAA\xF9\xAB\xC8\xB4\xCC"},
    {"繁體中文", "\xB7\xB1\xF3\x77\xD6\xD0\xCE\xC4", "\xC1\x63\xC5\xE9\xA4\xA4\xA4\xE5"},
    {"新闻中心 News 2024", "\xD0\xC2\xCE\xC5\xD6\xD0\xD0\xC4 News 2024", ""},
    {"", "", ""},
};

TEST(TextCodec, GbkAndBig5RoundTrip) {
  for (const auto& c : kLegacyCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8);
    EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk);
    // The predicted size must equal the encoded size: four CJK characters give eight bytes.
    EXPECT_EQ(GbkByteLength(c.utf8), c.gbk.size());
    if (!c.big5.empty()) {
      EXPECT_EQ(Big5ToUtf8(c.big5), c.utf8);
      EXPECT_EQ(Utf8ToBig5(c.utf8), c.big5);
    }
  }
}

TEST(TextCodec, CharactersOutsideTheCodePage) {
  // Korean and an emoji: GBK cannot hold them.
  const std::string text = "中한😀";
  // By default each unmappable character becomes one '?', whatever its UTF-8 length: three bytes
  // for the Korean syllable and four for the emoji.
  EXPECT_EQ(Utf8ToGbk(text), "\xD6\xD0??");
  EXPECT_EQ(Utf8ToGbk(text, Unmappable::kCharRef), "\xD6\xD0&#54620;&#128512;");
  // Each unmappable character counts as one byte, matching the '?' output: 2 + 1 + 1 = 4.
  EXPECT_EQ(GbkByteLength(text), 4u);
  std::string out = "unchanged";
  // The Try form fails for the whole text and writes out only on success.
  EXPECT_FALSE(TryUtf8ToGbk(text, out));
  EXPECT_EQ(out, "unchanged");
  EXPECT_TRUE(TryUtf8ToGbk("中", out));
  EXPECT_EQ(out, "\xD6\xD0");
  // Simplified 闻 is not in Big5.
  EXPECT_EQ(Utf8ToBig5("新闻"), "\xB7\x73?");
}

TEST(TextCodec, BrokenLegacyBytesBecomeReplacementCharacters) {
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"\xD6\xD0\xFF\xCE\xC4", "中\xEF\xBF\xBD文"},  // 0xFF starts no GBK character
      {"ab\xD6", "ab\xEF\xBF\xBD"},                  // lead byte cut off at the end
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\x80", "€"},  // code page 936 keeps the euro sign in one byte
  };
  for (const auto& c : cases) {
    const std::string text = GbkToUtf8(c.bytes);
    EXPECT_EQ(text, c.expected);
    // Decoding must give valid UTF-8 for any input, and the embedded NUL passes through, so the
    // length comes from the string and not from a terminator.
    EXPECT_TRUE(IsValidUtf8(text));
  }
}

TEST(TextCodec, DecodeUtf8StrictAndLenient) {
  const struct {
    std::string bytes;
    std::string lenient;
    bool valid;
  } cases[] = {
      {"", "", true},
      {"中文 ok", "中文 ok", true},
      {"a\xE4\xB8", "a\xEF\xBF\xBD\xEF\xBF\xBD", false},         // cut-off sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},           // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
      {"\xD6\xD0\xCE\xC4", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // GBK
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lenient);
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
    EXPECT_EQ(DecodeUtf8(c.bytes, false), c.lenient);
    // Strict mode gives an empty string for any invalid input, never a partial result. Lenient
    // mode in these rows gives one replacement character per bad byte, for example four for the
    // four GBK bytes.
    EXPECT_EQ(DecodeUtf8(c.bytes, true), c.valid ? c.bytes : "");
  }
}

TEST(TextCodec, CharLengthCountsCharacters) {
  EXPECT_EQ(CharLength(""), 0u);
  EXPECT_EQ(CharLength("abc"), 3u);
  EXPECT_EQ(CharLength("中文网址"), 4u);
  EXPECT_EQ(CharLength("a😀"), 2u);
  // A byte that starts no valid sequence still counts as one character.
  EXPECT_EQ(CharLength("a\xFF"), 2u);
}

TEST(TextCodec, SimplifiedTraditionalMapping) {
  EXPECT_EQ(SimplifiedToTraditional("简体中文的新闻"), "簡體中文的新聞");
  EXPECT_EQ(TraditionalToSimplified("龍門客棧，繁體中文"), "龙门客栈，繁体中文");
  // Seven bytes: two three-byte characters around a NUL, and the mapping carries on past the NUL.
  EXPECT_EQ(SimplifiedToTraditional(std::string("发\0发", 7)), std::string("發\0發", 7));
  EXPECT_EQ(SimplifiedToTraditional(""), "");
  // Text with no mapped characters comes back unchanged.
  EXPECT_EQ(TraditionalToSimplified("plain ascii"), "plain ascii");
}

}  // namespace
}  // namespace kestrin::pattern
