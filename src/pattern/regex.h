// The regular-expression engine every rule runs on: PCRE2 in UTF mode with the
// dialect the rules are written in (letter case ignored, "^"/"$" only at the
// ends of the whole text, "\s" exactly space, tab, CR, LF, FF and VT, "\v"
// the vertical tab). Compiled patterns are cached by their text and shared
// between threads. Rules shaped as a literal chain run as substring searches
// (pattern/literal_chain.h); everything else runs on PCRE2 with match, depth
// and heap limits, so a runaway pattern ends as "no match" in bounded time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::pattern {

class LiteralChain;

// Byte offsets of one capture in the subject; begin == kUnset for a group that
// took no part in the match.
struct Span {
  static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  std::size_t begin = kUnset;
  std::size_t end = kUnset;
  bool matched() const { return begin != kUnset; }
};
// [0] is the whole match, [k] capture group k.
using Captures = std::vector<Span>;

enum class FindStatus { kMatch, kNoMatch, kLimit, kError };

// A text to match against: its UTF-8 is checked once here, so each search on
// it skips the check. Invalid UTF-8 never matches.
class Subject {
 public:
  explicit Subject(std::string_view text);
  std::string_view text() const { return text_; }
  bool valid() const { return valid_; }
  // Whether the text holds a character that folds onto an ASCII letter
  // (KELVIN SIGN, LATIN SMALL LETTER LONG S); noted by the UTF-8 check.
  bool HasAsciiFoldVariants() const { return fold_variants_; }

 private:
  std::string_view text_;
  bool valid_ = false;
  bool fold_variants_ = false;
};

class Regex {
 public:
  // The compiled pattern from the cache (compiled on first use). Never null;
  // ok() is false when the engine rejects the pattern.
  static std::shared_ptr<const Regex> Get(std::string_view pattern, bool caseless = true);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool ok() const { return code_ != nullptr; }
  const std::string& pattern() const { return pattern_; }
  const std::string& error() const { return error_; }
  int group_count() const { return group_count_; }
  bool is_literal_chain() const { return chain_ != nullptr; }

  // The first match that starts at or after `offset` (a character boundary).
  FindStatus Find(const Subject& subject, std::size_t offset, Captures& out) const;
  // The same search on PCRE2 only (the chain matcher bypassed).
  FindStatus FindWithEngine(const Subject& subject, std::size_t offset, Captures& out) const;

  // Private state; constructed by Get().
  struct Code;
  Regex(std::string pattern, bool caseless);

 private:
  std::string pattern_;
  std::string error_;
  Code* code_ = nullptr;
  int group_count_ = 0;
  std::unique_ptr<LiteralChain> chain_;
};

void NoteMatchLimit();

// Runs the pattern over the subject: the first match, or (global) every match
// from left to right, stepping one character past an empty match as
// ECMAScript does. on_match(const Captures&) returns false to stop. The
// answer is kLimit when a search ended at the engine's limits (the matches
// before it were delivered), kError for a rejected pattern, otherwise kMatch
// or kNoMatch. (A template: a list page gives thousands of matches, and an
// indirect call each is a cost the caller can see.)
template <typename OnMatch>
FindStatus ForEachMatch(const Regex& regex, const Subject& subject, bool global, OnMatch&& on_match) {
  if (!regex.ok()) return FindStatus::kError;
  if (!subject.valid()) return FindStatus::kNoMatch;
  const std::string_view text = subject.text();
  Captures captures;
  bool any = false;
  std::size_t offset = 0;
  while (offset <= text.size()) {
    const FindStatus status = regex.Find(subject, offset, captures);
    if (status == FindStatus::kLimit) {
      NoteMatchLimit();
      return status;
    }
    if (status != FindStatus::kMatch) return any ? FindStatus::kMatch : status;
    any = true;
    if (!on_match(static_cast<const Captures&>(captures)) || !global) break;
    std::size_t next = captures[0].end;
    if (next <= captures[0].begin) {
      // One character on (the subject is valid UTF-8).
      if (captures[0].begin >= text.size()) break;
      next = captures[0].begin + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    }
    offset = next;
  }
  return FindStatus::kMatch;
}

// Whether the last matching operation on this thread stopped at the engine's
// limits (the stage then logs a warning: the result may be incomplete).
bool LastMatchHitLimit();
void ResetMatchLimitFlag();

// Replacement text: "$1" to "$9" the capture groups (an unmatched or absent
// group gives empty text, a group number above the pattern's groups stays as
// written), "$&" the match, "$`" the text before it, "$'" the text after it,
// "$$" one dollar sign; any other "$" stands for itself.
void AppendReplacement(std::string& out, std::string_view replacement, std::string_view text,
                       const Captures& captures);

// Whether the text is well-formed UTF-8 (the vector check where the processor
// has it; the portable one is the reference the tests compare it with).
bool Utf8Valid(std::string_view text);
bool Utf8ValidPortable(std::string_view text);
// One version of the check by name (the portable one where the processor
// lacks it), noting in fold_variants whether a valid text holds U+017F or
// U+212A: the tests
// compare every version with the portable one.
enum class Utf8Check { kPortable, kSsse3, kAvx2, kAvx512 };
bool Utf8ValidWith(Utf8Check version, std::string_view text, bool* fold_variants = nullptr);

// Drops every compiled pattern from the cache (tests, memory trimming).
void ClearRegexCache();

}  // namespace kestrin::pattern
