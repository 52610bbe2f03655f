// The UTF-8 check every subject passes once: the vector version must agree
// with the portable one on every input.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pattern/regex.h"
#include "support/temp_dir.h"

namespace kestrin::pattern {
namespace {

// Every version of the check (those the processor lacks fall back to the
// portable one, so the loop is safe everywhere).
constexpr Utf8Check kVersions[] = {Utf8Check::kPortable, Utf8Check::kSsse3, Utf8Check::kAvx2,
                                   Utf8Check::kAvx512};

TEST(Utf8Check, KnownSequences) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"中文\u3000é\U0001F600", true},
      {"\xC0\x80", false},              // overlong 2
      {"\xE0\x80\x80", false},          // overlong 3
      {"\xF0\x80\x80\x80", false},      // overlong 4
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE4\xB8", false},              // cut short at the end
      {"\xE4\xB8x", false},
      {"\x80", false},                  // stray continuation
      {"\xFF", false},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},
  };
  for (const auto& c : cases) {
    // At every offset inside a 16-, 32- and 64-byte block, and across block borders.
    for (std::size_t pad = 0; pad < 72; ++pad) {
      std::string text = std::string(pad, 'a') + c.text + std::string(pad % 3, 'b');
      EXPECT_EQ(Utf8Valid(text), c.valid) << pad << " " << c.text;
      EXPECT_EQ(Utf8ValidPortable(text), c.valid) << pad << " " << c.text;
      for (Utf8Check version : kVersions) {
        EXPECT_EQ(Utf8ValidWith(version, text), c.valid)
            << static_cast<int>(version) << " " << pad << " " << c.text;
      }
    }
  }
}

TEST(Utf8Check, VectorAgreesWithPortable) {
  std::mt19937 random(7);
  const std::string page = test::RealPage("article-gmw.html");
  ASSERT_FALSE(page.empty());
  EXPECT_TRUE(Utf8Valid(page));
  const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x84, 0x8F, 0x90, 0x9F, 0xA0,
                                       0xAA, 0xBF, 0xC0, 0xC1, 0xC2, 0xC5, 0xDF, 0xE0, 0xE2,
                                       0xE4, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  // The two characters that fold onto ASCII letters, and near misses.
  const std::string pieces[] = {"\xC5\xBF", "\xE2\x84\xAA", "\xC5\xBE", "\xE2\x84\xAB", "\xE2\x80\x9C"};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (round % 2) {
      std::size_t from = random() % page.size();
      text = page.substr(from, random() % 300);
    } else {
      std::size_t length = random() % 300;
      for (std::size_t i = 0; i < length; ++i) text += static_cast<char>(interesting[random() % std::size(interesting)]);
    }
    if (round % 3 == 0) {
      // At any offset, so the pieces also straddle 16-, 32- and 64-byte blocks.
      std::size_t at = random() % (text.size() + 1);
      while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
      text.insert(at, pieces[random() % std::size(pieces)]);
    }
    if (!text.empty() && random() % 2) text[random() % text.size()] = static_cast<char>(random());
    ASSERT_EQ(Utf8Valid(text), Utf8ValidPortable(text)) << round;
    bool portable_variants = false;
    const bool portable = Utf8ValidWith(Utf8Check::kPortable, text, &portable_variants);
    if (portable) {
      const bool present = text.find("\xC5\xBF") != std::string::npos ||
                           text.find("\xE2\x84\xAA") != std::string::npos;
      ASSERT_EQ(portable_variants, present) << round;
    }
    for (Utf8Check version : kVersions) {
      bool variants = false;
      ASSERT_EQ(Utf8ValidWith(version, text, &variants), portable) << static_cast<int>(version) << " " << round;
      // The note only counts for valid texts.
      if (portable) {
        ASSERT_EQ(variants, portable_variants) << static_cast<int>(version) << " " << round;
      }
    }
  }
}

}  // namespace
}  // namespace kestrin::pattern
