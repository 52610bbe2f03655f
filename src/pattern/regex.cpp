/*
 * Compiles rule patterns with PCRE2 and runs searches on them, checking UTF-8 with a validator
 * chosen at run time from portable, SSSE3, AVX2 and AVX-512 versions. A Subject checks its text
 * once through IsValidUtf8, which also notes whether U+017F or U+212A occur. Regex::Get compiles
 * each pattern once into a process-wide cache keyed by case flag and text. Find then sends each
 * search either to the pattern's literal chain or to PCRE2, through a per-thread MatchEnv holding
 * the limits, JIT stack and match data. A search that stops at PCRE2's limits or runs out of
 * memory returns kLimit, and a thread-local flag records such stops for the caller.
 */
#include "pattern/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <mutex>
#include <unordered_map>

#include "pattern/literal_chain.h"
#include "pattern/utf8_blocks.h"

namespace kestrin::pattern {
namespace {

// Limits of one search. The JIT counts the match limit across the whole
// search, so a runaway pattern stops after a bounded amount of work; the
// interpreter (used only when the JIT is unavailable) is bounded by the same
// counters per start position and by the depth and heap limits.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 100'000;
// PCRE2 takes the heap limit in kibibytes, so 64 * 1024 is 64 MiB; the JIT stack starts at 32 KiB
// and may grow to 2 MiB.
constexpr uint32_t kHeapLimitKib = 64 * 1024;
constexpr std::size_t kJitStackMin = 32 * 1024;
constexpr std::size_t kJitStackMax = 2 * 1024 * 1024;
constexpr std::size_t kCacheMax = 1024;

thread_local bool g_hit_limit = false;

// Every check also notes whether the text holds U+017F (C5 BF) or U+212A
// (E2 84 AA), the only characters that fold onto an ASCII letter: a chain
// rule holding "s" or "k" leaves such a text to the regex engine.
bool IsValidUtf8Portable(std::string_view text, bool* fold_variants = nullptr) {
  // Walks the text once. Runs of eight ASCII bytes are skipped with one 64-bit test, and every
  // other byte must start a 2-, 3- or 4-byte sequence whose code point is rebuilt to reject
  // overlong forms, surrogates and values above U+10FFFF.
  bool variants = false;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      // A set top bit in any of the eight bytes marks a non-ASCII byte, and the byte-by-byte code
      // below takes over at i; memcpy reads the word without needing alignment.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The result is written through fold_variants only when the whole text passes, so on invalid
    // text the caller's value is left as it was.
    if ((c == 0xC5 && i + 1 < n && s[i + 1] == 0xBF) ||
        (c == 0xE2 && i + 2 < n && s[i + 1] == 0x84 && s[i + 2] == 0xAA)) {
      variants = true;
    }
    std::size_t len;
    uint32_t cp;
    // C0 and C1 could only start overlong 2-byte forms, and F5 to FF could only start values above
    // U+10FFFF. They fail here, along with stray continuation bytes (80 to BF).
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Example: E0 80 80 decodes to 0, below 0x800, which is overlong; ED A0 80 decodes to 0xD800,
    // a surrogate; F4 90 80 80 decodes to 0x110000, which is out of range.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  if (fold_variants) *fold_variants = variants;
  return true;
}

#if defined(__x86_64__)
// UTF-8 check sixteen bytes at a time (the nibble-lookup method of Keiser and
// Lemire): three table lookups classify every pair of neighbouring bytes,
// and a carry check makes sure 3- and 4-byte sequences have their
// continuation bytes.
__attribute__((target("ssse3"))) bool IsValidUtf8Ssse3(std::string_view text, bool* fold_variants) {
  // The three tables from utf8_tables are indexed by nibbles: the high and low nibble of the
  // preceding byte, and the high nibble of the current byte. AND-ing the three results gives one
  // classification byte per position.
  const __m128i byte1_high = _mm_load_si128(reinterpret_cast<const __m128i*>(utf8_tables::kByte1High));
  const __m128i byte1_low = _mm_load_si128(reinterpret_cast<const __m128i*>(utf8_tables::kByte1Low));
  const __m128i byte2_high = _mm_load_si128(reinterpret_cast<const __m128i*>(utf8_tables::kByte2High));
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  // These are limits for the last three slots of a block: slot 15 may hold no lead byte (above
  // 0xBF), slot 14 no 3- or 4-byte lead (above 0xDF), slot 13 no 4-byte lead (above 0xEF). A -1
  // slot can never exceed its limit.
  const __m128i incomplete_max =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                    static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  __m128i error = _mm_setzero_si128();
  __m128i previous = _mm_setzero_si128();
  __m128i previous_incomplete = _mm_setzero_si128();

  // Checker shares error, previous, previous_incomplete and variants with the function by
  // reference, so each call continues from the state the last block left; blocks must be fed in
  // text order.
  struct Checker {
    __m128i& error;
    __m128i& previous;
    __m128i& previous_incomplete;
    __m128i& variants;
    const __m128i byte1_high, byte1_low, byte2_high, low_nibble, incomplete_max;
    __attribute__((target("ssse3"))) void operator()(__m128i input) {
    // An all-ASCII block needs only one test: any lead byte left pending by the previous block now
    // lacks its continuation and becomes an error.
    if (_mm_movemask_epi8(input) == 0) {
      error = _mm_or_si128(error, previous_incomplete);
      previous = input;
      previous_incomplete = _mm_setzero_si128();
      return;
    }
    // prev1 holds, at each position, the byte just before it. alignr takes the last byte of the
    // previous block for position 0, so a sequence split across two blocks is still checked; prev2
    // and prev3 do the same for two and three bytes back.
    __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
    __m128i b1h = _mm_shuffle_epi8(byte1_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), low_nibble));
    __m128i b1l = _mm_shuffle_epi8(byte1_low, _mm_and_si128(prev1, low_nibble));
    __m128i b2h = _mm_shuffle_epi8(byte2_high, _mm_and_si128(_mm_srli_epi16(input, 4), low_nibble));
    __m128i special = _mm_and_si128(_mm_and_si128(b1h, b1l), b2h);
    __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
    __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
    // Saturating subtraction leaves the top bit set only for bytes at or above 0xE0 two back, or
    // 0xF0 three back. For example, 0xE2 - 0x60 = 0x82 has it and 0xC5 - 0x60 = 0x65 does not, so
    // must23 marks positions that must be a third or fourth byte.
    __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    __m128i must23 = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    // The XOR leaves a bit set wherever the lookup result and must23 disagree, and error gathers
    // such bits over all blocks.
    error = _mm_or_si128(error, _mm_xor_si128(must23, special));
    // A byte above its slot's limit is a lead byte whose sequence runs past this block. It is
    // remembered so that a following all-ASCII block, which skips the full check, still reports
    // it.
    previous_incomplete = _mm_subs_epu8(input, incomplete_max);
    previous = input;
#define KESTRIN_IS(v, byte) _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(byte)))
    // Because prev1 and prev2 reach into the previous block, a C5 BF or E2 84 AA sequence split
    // across two blocks is still found.
    __m128i long_s = _mm_and_si128(KESTRIN_IS(prev1, 0xC5), KESTRIN_IS(input, 0xBF));
    __m128i kelvin = _mm_and_si128(_mm_and_si128(KESTRIN_IS(prev2, 0xE2), KESTRIN_IS(prev1, 0x84)),
                                   KESTRIN_IS(input, 0xAA));
#undef KESTRIN_IS
    variants = _mm_or_si128(variants, _mm_or_si128(long_s, kelvin));
    }
  };
  __m128i variants = _mm_setzero_si128();
  Checker check_block{error, previous, previous_incomplete, variants, byte1_high, byte1_low,
                      byte2_high, low_nibble, incomplete_max};

  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Whole 16-byte blocks are read straight from the text; the remaining 0 to 15 bytes go through
  // the tail buffer.
  for (; i + 16 <= n; i += 16) {
    check_block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
  }
  // The tail, padded with zero bytes: a sequence cut short at the end meets
  // an ASCII byte and is caught like any other short sequence.
  alignas(16) unsigned char tail[16] = {};
  std::memcpy(tail, s + i, n - i);
  check_block(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  // Pending lead bytes in the tail block have no following block to be checked against, so they
  // count as errors here.
  error = _mm_or_si128(error, previous_incomplete);
  if (fold_variants) *fold_variants = _mm_movemask_epi8(variants) != 0;
  // The text is valid only when every byte of error is zero, so all 16 comparison bits must be
  // set.
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

// This is the SSSE3 check widened to 32-byte blocks. The one structural change is how the
// preceding bytes are found, because AVX2 shifts and shuffles work inside each 128-bit lane.
__attribute__((target("avx2"))) bool IsValidUtf8Avx2(std::string_view text, bool* fold_variants) {
  // Each table in both 128-bit lanes.
  const __m256i byte1_high = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(utf8_tables::kByte1High)));
  const __m256i byte1_low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(utf8_tables::kByte1Low)));
  const __m256i byte2_high = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(utf8_tables::kByte2High)));
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  // The high lane carries the same end-of-block limits as the SSSE3 version; the low lane is all
  // 255, so its bytes never count as incomplete.
  const __m256i incomplete_max = _mm256_setr_m128i(
      _mm_set1_epi8(static_cast<char>(255)),
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                    static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1)));
  __m256i error = _mm256_setzero_si256();
  __m256i previous = _mm256_setzero_si256();
  __m256i previous_incomplete = _mm256_setzero_si256();

  struct Checker {
    __m256i& error;
    __m256i& previous;
    __m256i& previous_incomplete;
    __m256i& variants;
    const __m256i byte1_high, byte1_low, byte2_high, low_nibble, incomplete_max;
    __attribute__((target("avx2"))) void operator()(__m256i input) {
    if (_mm256_movemask_epi8(input) == 0) {
      error = _mm256_or_si256(error, previous_incomplete);
      previous = input;
      previous_incomplete = _mm256_setzero_si256();
      return;
    }
    // permute2x128 with 0x21 builds (previous high lane, input low lane). alignr then gives the
    // low lane its predecessors from the previous block, and the high lane its predecessors from
    // the low lane of input.
    __m256i prev1 = _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 15);
    __m256i b1h = _mm256_shuffle_epi8(byte1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble));
    __m256i b1l = _mm256_shuffle_epi8(byte1_low, _mm256_and_si256(prev1, low_nibble));
    __m256i b2h = _mm256_shuffle_epi8(byte2_high, _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble));
    __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
    __m256i prev2 = _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 14);
    __m256i prev3 = _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous, input, 0x21), 13);
    __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    error = _mm256_or_si256(error, _mm256_xor_si256(must23, special));
    previous_incomplete = _mm256_subs_epu8(input, incomplete_max);
    previous = input;
#define KESTRIN_IS(v, byte) _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(byte)))
    __m256i long_s = _mm256_and_si256(KESTRIN_IS(prev1, 0xC5), KESTRIN_IS(input, 0xBF));
    __m256i kelvin = _mm256_and_si256(_mm256_and_si256(KESTRIN_IS(prev2, 0xE2), KESTRIN_IS(prev1, 0x84)),
                                      KESTRIN_IS(input, 0xAA));
#undef KESTRIN_IS
    variants = _mm256_or_si256(variants, _mm256_or_si256(long_s, kelvin));
    }
  };
  __m256i variants = _mm256_setzero_si256();
  Checker check_block{error, previous, previous_incomplete, variants, byte1_high, byte1_low,
                      byte2_high, low_nibble, incomplete_max};

  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    check_block(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
  }
  // The tail, padded with zero bytes: a sequence cut short at the end meets
  // an ASCII byte and is caught like any other short sequence.
  alignas(32) unsigned char tail[32] = {};
  std::memcpy(tail, s + i, n - i);
  check_block(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  error = _mm256_or_si256(error, previous_incomplete);
  if (fold_variants) *fold_variants = _mm256_movemask_epi8(variants) != 0;
  // -1 is the movemask with all 32 bits set, meaning every byte of error is zero.
  return _mm256_movemask_epi8(_mm256_cmpeq_epi8(error, _mm256_setzero_si256())) == -1;
}

// The same check 64 bytes at a time (pattern/utf8_blocks.h).
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) bool IsValidUtf8Avx512(
    std::string_view text, bool* fold_variants) {
  // Utf8Blocks512 carries the state between blocks, so Block and AsciiBlock must be called in text
  // order, and Valid and FoldVariants are read only after the masked tail block.
  Utf8Blocks512 check;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t full = n / 64 * 64;
  // Four blocks at a time are passed over when all ASCII. Otherwise each
  // block gets the whole check, ASCII or not: on Chinese pages ASCII and
  // other blocks alternate at random, and a mispredicted branch a block
  // costs more than the check.
  std::size_t i = 0;
  // Example: n = 600 gives full = 576. The first two 256-byte groups are tested four blocks at
  // once. The block at 512 has fewer than 256 bytes after it, so run_end becomes full and it gets
  // Block, and the 24-byte tail is then read masked.
  while (i < full) {
    std::size_t run_end = full;
    if (i + 256 <= full) {
      const __m512i a = _mm512_loadu_si512(s + i);
      const __m512i b = _mm512_loadu_si512(s + i + 64);
      const __m512i c = _mm512_loadu_si512(s + i + 128);
      const __m512i d = _mm512_loadu_si512(s + i + 192);
      if (_mm512_movepi8_mask(_mm512_or_si512(_mm512_or_si512(a, b), _mm512_or_si512(c, d))) == 0) {
        // Only d, the block just before the next one read, is handed on.
        check.AsciiBlock(d);
        i += 256;
        continue;
      }
      // A group holding any non-ASCII byte is checked block by block, and the outer loop then
      // tries the next group of four.
      run_end = i + 256;
    }
    for (; i < run_end; i += 64) check.Block(_mm512_loadu_si512(s + i));
  }
  // The tail (possibly empty), read masked: the zero bytes after it end any
  // sequence cut short.
  check.Block(_mm512_maskz_loadu_epi8(n == full ? 0 : (__mmask64{1} << (n - full)) - 1, s + full));
  if (fold_variants) *fold_variants = check.FoldVariants();
  return check.Valid();
}
#endif

#if defined(__x86_64__)
// HasAvx512 needs all three AVX-512 subsets through HasUtf8Blocks512. Each feature query runs
// once, and its static local caches the answer for the process.
bool HasAvx512() { return HasUtf8Blocks512(); }
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

// The widest vector check the processor supports is used; other processors use the portable loop.
bool IsValidUtf8(std::string_view text, bool* fold_variants = nullptr) {
#if defined(__x86_64__)
  if (HasAvx512()) return IsValidUtf8Avx512(text, fold_variants);
  if (HasAvx2()) return IsValidUtf8Avx2(text, fold_variants);
  if (HasSsse3()) return IsValidUtf8Ssse3(text, fold_variants);
#endif
  return IsValidUtf8Portable(text, fold_variants);
}


// The rules' dialect differs from PCRE2 in one escape that rules use: "\v" is
// the vertical tab, not PCRE2's class of vertical spaces.
std::string TranslatePattern(std::string_view pattern) {
  // Escapes are read in pairs, so an escaped backslash followed by v stays as written and only a
  // real \v changes. A lone backslash at the very end is copied unchanged.
  std::string out;
  out.reserve(pattern.size() + 8);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char d = pattern[i + 1];
      if (d == 'v') {
        // \x0B is the vertical tab, and this also holds inside a character class such as [\v].
        out += "\\x0B";
      } else {
        out += c;
        out += d;
      }
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

// Per-thread match context with its limits and JIT stack.
struct MatchEnv {
  // data is reused by every search on this thread and grows to the largest pair count seen;
  // data_pairs is its capacity.
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;
  uint32_t data_pairs = 0;

  // If the JIT stack cannot be created it is left unassigned, so the JIT keeps PCRE2's default
  // stack; the match, depth and heap limits apply either way.
  MatchEnv() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    pcre2_set_heap_limit(context, kHeapLimitKib);
    jit_stack = pcre2_jit_stack_create(kJitStackMin, kJitStackMax, nullptr);
    if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~MatchEnv() {
    if (data) pcre2_match_data_free(data);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  MatchEnv(const MatchEnv&) = delete;
  MatchEnv& operator=(const MatchEnv&) = delete;

  // Match data is recreated only when a pattern needs more pairs than the current block holds, and
  // it never shrinks. At least 16 pairs are allocated, so patterns with up to 15 groups share one
  // block. A null result is returned as it is, and FindWithEngine reports it as kError.
  pcre2_match_data* Data(uint32_t pairs) {
    if (pairs > data_pairs) {
      if (data) pcre2_match_data_free(data);
      data_pairs = std::max<uint32_t>(pairs, 16);
      data = pcre2_match_data_create(data_pairs, nullptr);
    }
    return data;
  }
};

MatchEnv& Env() {
  // There is one MatchEnv per thread, built on first use, so searches on different threads share
  // no match data or JIT stack.
  thread_local MatchEnv env;
  return env;
}

// entries maps the key built by Regex::Get to the compiled pattern, and every access holds mutex.
struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const Regex>> entries;
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // never destroyed: used until exit
  return *cache;
}

}  // namespace

struct Regex::Code {
  // Code keeps the PCRE2 handle out of the header; the Regex owns it through code_ and deletes it
  // in its destructor.
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Subject::Subject(std::string_view text) : text_(text) {
  // The UTF-8 check runs once here, and every search on this subject then reads valid_ and
  // fold_variants_.
  valid_ = IsValidUtf8(text, &fold_variants_);
}

Regex::Regex(std::string pattern, bool caseless) : pattern_(std::move(pattern)) {
  // PCRE2_NO_UTF_CHECK below relies on this check, because the pattern reaches pcre2_compile
  // without PCRE2's own validation; TranslatePattern adds only ASCII.
  if (!IsValidUtf8(pattern_)) {
    error_ = "invalid UTF-8 in pattern";
    return;
  }
  std::string translated = TranslatePattern(pattern_);
  uint32_t options = PCRE2_UTF | PCRE2_NO_UTF_CHECK | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX |
                     PCRE2_ALLOW_EMPTY_CLASS | PCRE2_NEVER_BACKSLASH_C | PCRE2_NEVER_UCP;
  if (caseless) options |= PCRE2_CASELESS;
  pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
  // Only LF counts as a newline, and \R matches only CR, LF or CRLF.
  pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
  pcre2_set_bsr(cctx, PCRE2_BSR_ANYCRLF);
  int errorcode = 0;
  PCRE2_SIZE erroroffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()),
                                   translated.size(), options, &errorcode, &erroroffset, cctx);
  pcre2_compile_context_free(cctx);
  if (!code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(errorcode, buffer, sizeof buffer);
    error_ = reinterpret_cast<const char*>(buffer);
    return;
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
  // group_count_ sizes the capture vector of every search; it is set only on success, so a
  // rejected pattern keeps 0.
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  group_count_ = static_cast<int>(groups);
  code_ = new Code{code};
  // The chain is kept only when it reports the same number of groups as PCRE2, so both paths fill
  // the same Captures layout.
  chain_ = LiteralChain::Parse(pattern_, caseless);
  if (chain_ && chain_->group_count() != group_count_) chain_.reset();
}

Regex::~Regex() { delete code_; }

std::shared_ptr<const Regex> Regex::Get(std::string_view pattern, bool caseless) {
  // The first key byte is the case flag, so the same text compiled with and without caseless is
  // cached as two entries.
  std::string key;
  key.reserve(pattern.size() + 1);
  key += caseless ? 'i' : 'c';
  key += pattern;
  Cache& cache = TheCache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.entries.find(key);
    // Rejected patterns are cached too, so a bad rule is compiled only once and each later call
    // gets the same Regex with its error.
    if (it != cache.entries.end()) return it->second;
  }
  // Compiled outside the lock; a second thread compiling the same text at the
  // same moment only wastes a little work.
  auto regex = std::make_shared<const Regex>(std::string(pattern), caseless);
  std::lock_guard<std::mutex> lock(cache.mutex);
  // When the cache is full, every entry is dropped at once rather than one being evicted; callers
  // still holding a shared_ptr keep their Regex alive. If another thread inserted the same key in
  // the meantime, emplace keeps that entry and this call returns its own copy.
  if (cache.entries.size() >= kCacheMax) cache.entries.clear();
  cache.entries.emplace(std::move(key), regex);
  return regex;
}

FindStatus Regex::Find(const Subject& subject, std::size_t offset, Captures& out) const {
  if (!code_) return FindStatus::kError;
  // Only a compiled pattern gets here. The chain path repeats the validity and offset checks of
  // FindWithEngine, so both paths answer kNoMatch alike for an invalid subject or an offset past
  // the end.
  if (chain_ && LiteralChainEnabled() && chain_->Handles(subject)) {
    if (!subject.valid() || offset > subject.text().size()) return FindStatus::kNoMatch;
    return chain_->Find(subject.text(), offset, out) ? FindStatus::kMatch : FindStatus::kNoMatch;
  }
  return FindWithEngine(subject, offset, out);
}

FindStatus Regex::FindWithEngine(const Subject& subject, std::size_t offset,
                                 Captures& out) const {
  if (!code_) return FindStatus::kError;
  std::string_view text = subject.text();
  if (!subject.valid() || offset > text.size()) return FindStatus::kNoMatch;
  MatchEnv& env = Env();
  // One pair covers the whole match and one more each group, so 3 groups need 4 pairs.
  const uint32_t pairs = static_cast<uint32_t>(group_count_) + 1;
  pcre2_match_data* data = env.Data(pairs);
  if (!data) return FindStatus::kError;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                       offset, PCRE2_NO_UTF_CHECK, data, env.context);
  // Limit stops and out-of-memory all map to kLimit, which ForEachMatch passes to NoteMatchLimit;
  // any other negative code is kError.
  if (rc == PCRE2_ERROR_NOMATCH) return FindStatus::kNoMatch;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
      rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT ||
      rc == PCRE2_ERROR_NOMEMORY) {
    return FindStatus::kLimit;
  }
  if (rc < 0) return FindStatus::kError;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  // out is reset to unset spans for each match, so a group that PCRE2 leaves unset keeps kUnset
  // and reads as not matched.
  out.assign(pairs, Span{});
  for (uint32_t i = 0; i < pairs; ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    out[i].begin = ovector[2 * i];
    out[i].end = ovector[2 * i + 1];
  }
  // "\K" inside a lookbehind could report a start after the end.
  if (out[0].end < out[0].begin) out[0].end = out[0].begin;
  return FindStatus::kMatch;
}

bool Utf8Valid(std::string_view text) { return IsValidUtf8(text); }
bool Utf8ValidPortable(std::string_view text) { return IsValidUtf8Portable(text); }

// A version the processor lacks, or any version off x86-64, falls back to the portable loop, so
// the tests can call every version on any machine.
bool Utf8ValidWith(Utf8Check version, std::string_view text, bool* fold_variants) {
  switch (version) {
#if defined(__x86_64__)
    case Utf8Check::kSsse3:
      if (HasSsse3()) return IsValidUtf8Ssse3(text, fold_variants);
      break;
    case Utf8Check::kAvx2:
      if (HasAvx2()) return IsValidUtf8Avx2(text, fold_variants);
      break;
    case Utf8Check::kAvx512:
      if (HasAvx512()) return IsValidUtf8Avx512(text, fold_variants);
      break;
#endif
    default:
      break;
  }
  return IsValidUtf8Portable(text, fold_variants);
}

// The flag is per thread: it is cleared by ResetMatchLimitFlag when an operation starts, set by
// NoteMatchLimit from ForEachMatch or an output cap, and read afterwards through
// LastMatchHitLimit.
bool LastMatchHitLimit() { return g_hit_limit; }
void ResetMatchLimitFlag() { g_hit_limit = false; }
void NoteMatchLimit() { g_hit_limit = true; }

void AppendReplacement(std::string& out, std::string_view replacement, std::string_view text,
                       const Captures& captures) {
  // With no captures the match is taken as the empty span at 0, so $& and $` give nothing and $'
  // gives the whole text.
  const Span whole = captures.empty() ? Span{0, 0} : captures[0];
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    // A $ at the very end, and any character other than $, is copied as it is.
    if (c != '$' || i + 1 >= replacement.size()) {
      out += c;
      continue;
    }
    char d = replacement[i + 1];
    if (d == '$') {
      out += '$';
    } else if (d == '&') {
      out.append(text.substr(whole.begin, whole.end - whole.begin));
    } else if (d == '`') {
      out.append(text.substr(0, whole.begin));
    } else if (d == '\'') {
      out.append(text.substr(whole.end));
    } else if (d >= '1' && d <= '9' && static_cast<std::size_t>(d - '0') < captures.size()) {
      const Span& group = captures[d - '0'];
      if (group.matched()) out.append(text.substr(group.begin, group.end - group.begin));
    } else {
      // For an unknown reference the $ is copied, and the loop then copies the next character on
      // its own.
      out += c;
      continue;
    }
    ++i;
  }
}

// Only the cache's references are dropped; Regex objects held elsewhere live on.
void ClearRegexCache() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.entries.clear();
}

}  // namespace kestrin::pattern

#if defined(__x86_64__)
namespace kestrin::pattern {
bool HasUtf8Blocks512() {
  // All three subsets are required, matching the target attribute of IsValidUtf8Avx512.
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return has;
}
}  // namespace kestrin::pattern
#endif
