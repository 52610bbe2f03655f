// Compiled rules are nearly always a chain: literal, lazy gap, literal, lazy
// gap, ... A lazy gap followed by a literal is "the next occurrence of that
// literal", and when a later literal is missing after the first occurrence of
// an earlier one it is missing after every later one too, so the whole match
// is a sequence of substring searches: linear in the page and free of the
// backtracking that makes the regex engine stop at its limits.
//
// Recognised: an optional "^", literal text (plain characters and
// backslash-escaped punctuation), gaps "[\s\S]*?" and captures "([\s\S]*?)",
// an optional final "$". Letter case follows the regex engine exactly; a
// literal holding a character whose case folding this matcher does not model
// leaves the pattern to the regex engine.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pattern/regex.h"

namespace kestrin::pattern {

class LiteralChain {
 public:
  // Null when the pattern is not a literal chain (or holds characters whose
  // letter case the matcher does not model).
  static std::unique_ptr<LiteralChain> Parse(std::string_view pattern, bool caseless);

  int group_count() const { return group_count_; }
  // Whether the chain can answer for this subject (a caseless literal with
  // "k" or "s" cannot on a text holding their non-ASCII case partners).
  bool Handles(const Subject& subject) const;
  // First match starting at or after offset; same answer as the regex engine.
  bool Find(std::string_view text, std::size_t offset, Captures& out) const;

 private:
  friend struct ChainSearch;
  struct Literal {
    std::string text;  // lower-cased when caseless
    std::size_t key = 0;  // index of the byte searched for first
    std::size_t other = 0;  // index of the second byte the vector filter compares
    // For the vector comparison of the first 64 bytes: 0x20 where a byte is
    // a letter compared without case.
    std::array<unsigned char, 64> head_fold{};
  };
  struct Gap {
    int group = 0;  // capture group number, 0 for a plain gap
  };

  std::size_t FindLiteral(const Literal& literal, std::string_view text, std::size_t from) const;
  bool LiteralAt(const Literal& literal, std::string_view text, std::size_t at) const;

  bool anchored_start_ = false;
  bool anchored_end_ = false;
  bool caseless_ = true;
  bool ascii_fold_letters_ = false;  // some literal holds k or s
  int group_count_ = 0;
  // literals_[0], then gaps_[i] followed by literals_[i + 1].
  std::vector<Literal> literals_;
  std::vector<Gap> gaps_;
};

// Process-wide switch: off sends every pattern to the regex engine (tests run
// both paths with it; on by default).
void SetLiteralChainEnabled(bool enabled);
bool LiteralChainEnabled();

// The literal search the chain matcher may use: by default the best the
// processor has. Tests and the fuzzer run each one; a level the processor
// lacks falls back to the next lower one.
enum class SearchLevel { kPortable, kSse2, kAvx2, kAvx512 };
void SetSearchLevel(SearchLevel level);

}  // namespace kestrin::pattern
