/*
 * Matches regex patterns that are only literals, lazy gaps and lazy captures, without the regex
 * engine. Parse turns the pattern into alternating literals and gaps. For each literal it records
 * a rare "key" byte, a second filter byte and a fold mask for the first 64 bytes. Find walks the
 * chain: it searches each literal from the end of the previous one, and records capture spans
 * between them. The literal search is picked from AVX-512, AVX2, SSE2 or a byte scan, based on a
 * process-wide level and on what the processor supports.
 */
#include "pattern/literal_chain.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrin::pattern {
namespace {

std::atomic<bool> g_chain_enabled{true};
// The levels are ordered kPortable < kSse2 < kAvx2 < kAvx512. After SetSearchLevel(kAvx2),
// LevelAtLeast(kAvx512) is false, so searches skip AVX-512 and start with AVX2.
std::atomic<SearchLevel> g_search_level{SearchLevel::kAvx512};

bool LevelAtLeast(SearchLevel level) {
  return g_search_level.load(std::memory_order_relaxed) >= level;
}

constexpr std::string_view kGap = "[\\s\\S]*?";
constexpr std::string_view kCapture = "([\\s\\S]*?)";
// Unescaped characters with a regex meaning. Meeting one makes Parse return null. "\" and a final
// "$" are handled before this check.
constexpr std::string_view kSpecial = "[]()$.*?|^{}+";

// OR with 0x20 maps exactly "A"-"Z" onto "a"-"z" and leaves "a"-"z" as they are. Every other byte
// stays outside that range, so this test is exact.
bool IsAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsAsciiAlnum(unsigned char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); }

// Code points that have no case partner at all, so a caseless comparison is
// a byte comparison: the CJK blocks, kana, Hangul, full-width punctuation,
// general punctuation, arrows, box drawing and symbols. (Checked against the
// engine's case data; everything else leaves the pattern to the engine.)
bool IsCaselessCodePoint(uint32_t cp) {
  struct Range {
    uint32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0xA0, 0xB4},       {0xB6, 0xBF},       {0xD7, 0xD7},     {0xF7, 0xF7},
      {0x2000, 0x20FF},   {0x2190, 0x23FF},   {0x2500, 0x26FF}, {0x2E80, 0xA4CF},
      {0xAC00, 0xD7FF},   {0xF900, 0xFAFF},   {0xFE30, 0xFE6F}, {0xFF01, 0xFF20},
      {0xFF3B, 0xFF40},   {0xFF5B, 0xFFFF},   {0x1F000, 0x1FAFF}, {0x20000, 0x3FFFF},
  };
  for (const Range& r : kRanges) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

// Rough frequency of a byte in Chinese HTML; the search looks for the
// literal's rarest byte first.
int ByteWeight(unsigned char c, bool caseless) {
  // A lower weight means a rarer byte. For example, in "a.b" without caseless, the weights are 10,
  // 6 and 10, so the key is the ".".
  if (IsAsciiLetter(c)) return caseless ? 12 : 10;
  if (c >= 0x80 && c <= 0xBF) return 8;              // continuation bytes
  if (c >= 0xE4 && c <= 0xE9) return 7;              // CJK lead bytes
  if (c >= 0x80) return 3;
  if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '=' || c == '/') return 9;
  if (c >= '0' && c <= '9') return 7;
  if (c == '\n' || c == '\r' || c == '\t') return 7;
  if (c == '.' || c == ':' || c == '-' || c == '_' || c == ';' || c == '\'' || c == ',' ||
      c == '&' || c == '#') {
    return 6;
  }
  return 4;
}

#if defined(__x86_64__)
bool HasAvx2() {
  // The processor query runs once; its answer is kept in the function's static variable.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

bool HasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}

// Two bytes of the literal (the key and a second one) compared for 64 (AVX2:
// twice 32) candidate starts at a time; letters are compared with bit 5 set,
// which only adds candidates that `verify` then rejects. Scans the starts
// from `at` while a whole block fits before `last`, leaving `at` at the first
// start not yet looked at; the first verified start, or npos.
template <typename Verify>
__attribute__((target("avx2"))) std::size_t ScanAvx2(const unsigned char* s, std::size_t& at_io,
                                                     std::size_t last, std::size_t key,
                                                     unsigned char kb, bool key_fold,
                                                     std::size_t other, unsigned char ob,
                                                     bool other_fold, const Verify& verify) {
  const __m256i key_value = _mm256_set1_epi8(static_cast<char>(kb));
  const __m256i key_bit = _mm256_set1_epi8(key_fold ? 0x20 : 0);
  const __m256i other_value = _mm256_set1_epi8(static_cast<char>(ob));
  const __m256i other_bit = _mm256_set1_epi8(other_fold ? 0x20 : 0);
  const unsigned char* const k = s + key;
  const unsigned char* const o = s + other;
  // Returns a 32-bit mask with one bit per start from at, set where both the key byte and the
  // second byte match.
  auto block = [&](std::size_t at) __attribute__((always_inline, target("avx2"))) {
    __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + at)), key_bit);
    __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + at)), other_bit);
    return static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, key_value), _mm256_cmpeq_epi8(b, other_value))));
  };
  std::size_t at = at_io;
  // The condition at + 63 <= last keeps all 64 starts at or before last. Since key < m and last =
  // n - m, the highest byte loaded is at most n - 1.
  while (at + 63 <= last) {
    uint64_t bits = block(at) | (static_cast<uint64_t>(block(at + 32)) << 32);
    while (bits) {
      std::size_t candidate = at + static_cast<std::size_t>(__builtin_ctzll(bits));
      if (verify(candidate)) return candidate;
      bits &= bits - 1;
    }
    at += 64;
  }
  while (at + 31 <= last) {
    uint32_t bits = block(at);
    while (bits) {
      std::size_t candidate = at + static_cast<std::size_t>(__builtin_ctz(bits));
      if (verify(candidate)) return candidate;
      bits &= bits - 1;
    }
    at += 32;
  }
  // Starts not yet looked at are handed back for the SSE2 loop and the byte scan that follow in
  // FindLiteral.
  at_io = at;
  return std::string_view::npos;
}

// The whole search 64 candidate starts at a time: the key and second bytes
// filter the starts, and one masked comparison of up to 64 bytes verifies a
// candidate (letters compared with bit 5 set: only letters map onto letters
// that way, so the comparison is exact). The last partial block is read with
// a masked load, so nothing past the text is touched.
__attribute__((target("avx512f,avx512bw"))) std::size_t SearchAvx512(
    const unsigned char* s, std::size_t from, std::size_t last, const unsigned char* literal,
    std::size_t m, std::size_t key, std::size_t other, const unsigned char* head_fold,
    bool caseless) {
  // The key and second bytes may lie past the 64-byte head of a long literal.
  auto fold_bit = [&](unsigned char c) { return static_cast<char>(caseless && IsAsciiLetter(c) ? 0x20 : 0); };
  const __m512i key_value = _mm512_set1_epi8(static_cast<char>(literal[key]));
  const __m512i key_bit = _mm512_set1_epi8(fold_bit(literal[key]));
  const __m512i other_value = _mm512_set1_epi8(static_cast<char>(literal[other]));
  const __m512i other_bit = _mm512_set1_epi8(fold_bit(literal[other]));
  // The head is the first min(m, 64) bytes. head_mask has one bit per head byte, so for m = 5 it
  // is 0b11111, and every load is limited to those bytes.
  const std::size_t head_size = m < 64 ? m : 64;
  const __mmask64 head_mask = head_size == 64 ? ~__mmask64{0} : (__mmask64{1} << head_size) - 1;
  const __m512i head_value = _mm512_maskz_loadu_epi8(head_mask, literal);
  const __m512i head_bit = _mm512_maskz_loadu_epi8(head_mask, head_fold);
  auto verify = [&](std::size_t at) __attribute__((always_inline, target("avx512f,avx512bw"))) {
    // Text bytes are ORed with 0x20 only where the literal holds a caseless letter. The literal is
    // already lower-case there, so upper and lower case both compare equal.
    const __m512i t = _mm512_or_si512(_mm512_maskz_loadu_epi8(head_mask, s + at), head_bit);
    if (_mm512_mask_cmpneq_epi8_mask(head_mask, t, head_value) != 0) return false;
    // Bytes past the 64-byte head are checked one at a time against the lower-cased literal.
    for (std::size_t i = 64; i < m; ++i) {
      const unsigned char c = s[at + i];
      if (c != literal[i] && !(caseless && IsAsciiLetter(c) && (c | 0x20) == literal[i])) return false;
    }
    return true;
  };
  const unsigned char* const k = s + key;
  const unsigned char* const o = s + other;
  std::size_t at = from;
  while (at <= last) {
    const std::size_t starts = last - at + 1;
    __m512i a;
    __m512i b;
    __mmask64 in_range;
    // With fewer than 64 starts left, the loads are masked to the remaining starts. For example, 5
    // starts give in_range 0b11111, so nothing past last + key or last + other is read.
    if (starts >= 64) {
      in_range = ~__mmask64{0};
      a = _mm512_loadu_si512(k + at);
      b = _mm512_loadu_si512(o + at);
    } else {
      in_range = (__mmask64{1} << starts) - 1;
      a = _mm512_maskz_loadu_epi8(in_range, k + at);
      b = _mm512_maskz_loadu_epi8(in_range, o + at);
    }
    // Masking only the key comparison is enough, because the AND clears the same out-of-range bits
    // from the second comparison.
    uint64_t bits = _mm512_mask_cmpeq_epi8_mask(in_range, _mm512_or_si512(a, key_bit), key_value) &
                    _mm512_cmpeq_epi8_mask(_mm512_or_si512(b, other_bit), other_value);
    while (bits) {
      const std::size_t candidate = at + static_cast<std::size_t>(__builtin_ctzll(bits));
      if (verify(candidate)) return candidate;
      bits &= bits - 1;
    }
    at += 64;
  }
  return std::string_view::npos;
}
#endif

}  // namespace

void SetLiteralChainEnabled(bool enabled) { g_chain_enabled = enabled; }
bool LiteralChainEnabled() { return g_chain_enabled; }
void SetSearchLevel(SearchLevel level) { g_search_level = level; }

std::unique_ptr<LiteralChain> LiteralChain::Parse(std::string_view pattern, bool caseless) {
  auto chain = std::unique_ptr<LiteralChain>(new LiteralChain);
  chain->caseless_ = caseless;
  std::size_t pos = 0;
  const std::size_t n = pattern.size();
  // A leading "^" is taken as the start anchor. Any other "^" is rejected as special.
  if (n > 0 && pattern[0] == '^') {
    chain->anchored_start_ = true;
    pos = 1;
  }
  std::string current;
  // Each gap closes the literal before it, even an empty one, and the end of the pattern closes
  // the last. So there is always one literal more than there are gaps. For example,
  // "a[\s\S]*?([\s\S]*?)b" gives the literals "a", "" and "b", and the gaps 0 and 1.
  auto close_literal = [&]() {
    Literal literal;
    literal.text = std::move(current);
    current.clear();
    chain->literals_.push_back(std::move(literal));
  };
  while (pos < n) {
    std::string_view rest = pattern.substr(pos);
    if (rest.substr(0, kCapture.size()) == kCapture) {
      close_literal();
      // Captures are numbered from 1 in the order they appear. A plain gap gets 0.
      chain->gaps_.push_back(Gap{++chain->group_count_});
      pos += kCapture.size();
      continue;
    }
    if (rest.substr(0, kGap.size()) == kGap) {
      close_literal();
      chain->gaps_.push_back(Gap{0});
      pos += kGap.size();
      continue;
    }
    unsigned char c = static_cast<unsigned char>(pattern[pos]);
    if (c == '\\') {
      if (pos + 1 >= n) return nullptr;
      unsigned char d = static_cast<unsigned char>(pattern[pos + 1]);
      // A backslash before punctuation stands for that character. Escapes such as \d or \1,
      // escapes of non-ASCII bytes, and a trailing lone backslash all reject the pattern.
      if (d >= 0x80 || IsAsciiAlnum(d)) return nullptr;  // an escape with a meaning
      current += static_cast<char>(d);
      pos += 2;
      continue;
    }
    // "$" counts as the end anchor only as the last character. Anywhere else it is rejected
    // through kSpecial.
    if (c == '$' && pos + 1 == n) {
      chain->anchored_end_ = true;
      ++pos;
      continue;
    }
    if (kSpecial.find(static_cast<char>(c)) != std::string_view::npos) return nullptr;
    if (c < 0x80) {
      current += static_cast<char>(c);
      ++pos;
      continue;
    }
    // One UTF-8 character (the pattern was validated by the engine).
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (pos + len > n) return nullptr;
    uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(pattern[pos + k]) & 0x3F);
    }
    // In caseless mode, a character outside the caseless ranges rejects the whole pattern. Without
    // caseless, every character is compared byte for byte.
    if (caseless && !IsCaselessCodePoint(cp)) return nullptr;
    current.append(pattern.substr(pos, len));
    pos += len;
  }
  close_literal();

  for (Literal& literal : chain->literals_) {
    int best = 1 << 30;
    for (std::size_t i = 0; i < literal.text.size(); ++i) {
      unsigned char& c = reinterpret_cast<unsigned char&>(literal.text[i]);
      // Letters are stored lower-case, so the search can compare text bytes ORed with 0x20. "k"
      // and "s" mark the chain for the check in Handles.
      if (caseless && IsAsciiLetter(c)) {
        c |= 0x20;
        if (c == 'k' || c == 's') chain->ascii_fold_letters_ = true;
      }
      int weight = ByteWeight(c, caseless);
      // Strict "<" keeps the first byte with the lowest weight. An empty literal keeps key 0.
      if (weight < best) {
        best = weight;
        literal.key = i;
      }
    }
    for (std::size_t i = 0; i < literal.text.size() && i < literal.head_fold.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(literal.text[i]);
      literal.head_fold[i] = caseless && IsAsciiLetter(c) ? 0x20 : 0;
    }
    // The second byte the vector filter compares: the next rarest, the
    // farthest from the key among equals (neighbouring bytes go together).
    int second = 1 << 30;
    std::size_t distance = 0;
    literal.other = literal.key;
    // For a one-byte literal no other index exists, so other stays equal to key. For example, in
    // "a.b" (key 1), indices 0 and 2 tie on weight and distance, and the first, 0, is kept.
    for (std::size_t i = 0; i < literal.text.size(); ++i) {
      if (i == literal.key) continue;
      int weight = ByteWeight(static_cast<unsigned char>(literal.text[i]), caseless);
      std::size_t d = i > literal.key ? i - literal.key : literal.key - i;
      if (weight < second || (weight == second && d > distance)) {
        second = weight;
        distance = d;
        literal.other = i;
      }
    }
  }
  return chain;
}

bool LiteralChain::Handles(const Subject& subject) const {
  return !(caseless_ && ascii_fold_letters_ && subject.HasAsciiFoldVariants());
}

bool LiteralChain::LiteralAt(const Literal& literal, std::string_view text,
                             std::size_t at) const {
  const std::size_t m = literal.text.size();
  // The bounds are tested without adding at and m, so the check cannot overflow.
  if (at > text.size() || text.size() - at < m) return false;
  const char* t = text.data() + at;
  const char* l = literal.text.data();
  if (!caseless_) return std::memcmp(t, l, m) == 0;
  for (std::size_t i = 0; i < m; ++i) {
    unsigned char a = static_cast<unsigned char>(t[i]);
    unsigned char b = static_cast<unsigned char>(l[i]);
    if (a == b) continue;
    if (IsAsciiLetter(a) && (a | 0x20) == b) continue;
    return false;
  }
  return true;
}

std::size_t LiteralChain::FindLiteral(const Literal& literal, std::string_view text,
                                      std::size_t from) const {
  const std::size_t m = literal.text.size();
  const std::size_t n = text.size();
  // An empty literal matches right where the search starts, which is how a lazy gap before it
  // takes no text.
  if (m == 0) return from <= n ? from : std::string_view::npos;
  if (from > n || n - from < m) return std::string_view::npos;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t key = literal.key;
  const unsigned char kb = static_cast<unsigned char>(literal.text[key]);
  const bool key_two_cases = caseless_ && IsAsciiLetter(kb);
  std::size_t at = from;            // candidate start
  const std::size_t last = n - m;   // last possible start
#if defined(__x86_64__)
  // AVX-512 covers every start up to last, including one-byte literals, and its answer is final.
  if (LevelAtLeast(SearchLevel::kAvx512) && HasAvx512()) {
    return SearchAvx512(s, at, last, reinterpret_cast<const unsigned char*>(literal.text.data()), m,
                        key, literal.other, literal.head_fold.data(), caseless_);
  }
  if (m >= 2 && LevelAtLeast(SearchLevel::kAvx2) && HasAvx2()) {
    const unsigned char ob = static_cast<unsigned char>(literal.text[literal.other]);
    const bool other_two_cases = caseless_ && IsAsciiLetter(ob);
    auto verify = [&](std::size_t candidate) { return LiteralAt(literal, text, candidate); };
    // at comes back advanced past the starts the AVX2 scan covered, so the later loops go on from
    // there.
    std::size_t found = ScanAvx2(s, at, last, key, kb, key_two_cases, literal.other, ob, other_two_cases, verify);
    if (found != std::string_view::npos) return found;
  }
#endif
#if defined(__SSE2__)
  if (m >= 2 && LevelAtLeast(SearchLevel::kSse2)) {
    // Two bytes of the literal compared sixteen candidate starts at a time;
    // letters are compared with bit 5 set, which only adds candidates that
    // the exact comparison then rejects.
    const std::size_t other = literal.other;
    const unsigned char ob = static_cast<unsigned char>(literal.text[other]);
    const bool other_two_cases = caseless_ && IsAsciiLetter(ob);
    const __m128i key_value = _mm_set1_epi8(static_cast<char>(kb));
    const __m128i key_fold = _mm_set1_epi8(key_two_cases ? 0x20 : 0);
    const __m128i other_value = _mm_set1_epi8(static_cast<char>(ob));
    const __m128i other_fold = _mm_set1_epi8(other_two_cases ? 0x20 : 0);
    // Like the AVX2 loop, 16 starts are taken only while all of them are at or before last. The
    // tail is left to the byte scan.
    while (at + 15 <= last) {
      __m128i a = _mm_or_si128(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + key)), key_fold);
      __m128i b = _mm_or_si128(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + other)), other_fold);
      unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(a, key_value), _mm_cmpeq_epi8(b, other_value))));
      while (bits) {
        std::size_t candidate = at + static_cast<std::size_t>(__builtin_ctz(bits));
        if (LiteralAt(literal, text, candidate)) return candidate;
        bits &= bits - 1;
      }
      at += 16;
    }
  }
#endif
  // The rest (or everything without SSE2): look for the key byte.
  std::size_t q = at + key;
  const std::size_t last_key = last + key;
  while (q <= last_key) {
    if (!key_two_cases) {
      const void* hit = std::memchr(s + q, kb, last_key - q + 1);
      if (!hit) return std::string_view::npos;
      q = static_cast<const unsigned char*>(hit) - s;
    } else {
      while (q <= last_key && (s[q] | 0x20) != kb) ++q;
      if (q > last_key) return std::string_view::npos;
    }
    if (LiteralAt(literal, text, q - key)) return q - key;
    ++q;
  }
  return std::string_view::npos;
}

// The walk along the chain, with the literal search as a parameter: the
// AVX-512 version compiles the walk and its search as one function, so a
// search costs no call and no setup beyond its own loop.
struct ChainSearch {
  template <typename Search>
  static bool Walk(const LiteralChain& chain, std::string_view text, std::size_t offset,
                   Captures& out, const Search& search) {
    using Literal = LiteralChain::Literal;
    const std::size_t n = text.size();
    if (offset > n) return false;
    if (chain.anchored_start_ && offset > 0) return false;
    // Every group starts unmatched. Only captures between literals that were found get spans.
    out.assign(static_cast<std::size_t>(chain.group_count_) + 1, Span{});
    const Literal& first = chain.literals_[0];
    const std::size_t m0 = first.text.size();
    std::size_t start;
    // An anchored chain matches only when the search starts at offset 0 and the first literal sits
    // at the very start.
    if (chain.anchored_start_) {
      if (!chain.LiteralAt(first, text, 0)) return false;
      start = 0;
    } else if (chain.gaps_.empty() && chain.anchored_end_) {
      // A single literal with "$" must end exactly at the end of the text, and must not start
      // before offset.
      if (n < m0 || n - m0 < offset || !chain.LiteralAt(first, text, n - m0)) return false;
      start = n - m0;
    } else {
      start = search(first, offset);
      if (start == std::string_view::npos) return false;
    }
    std::size_t pos = start + m0;
    for (std::size_t i = 0; i < chain.gaps_.size(); ++i) {
      const Literal& next = chain.literals_[i + 1];
      const std::size_t m = next.text.size();
      std::size_t at;
      // With "$", the last literal is placed at the very end of the text, and the lazy gap before
      // it takes everything in between.
      if (chain.anchored_end_ && i + 1 == chain.gaps_.size()) {
        if (n - pos < m || !chain.LiteralAt(next, text, n - m)) return false;
        at = n - m;
      } else {
        at = search(next, pos);
        if (at == std::string_view::npos) return false;
      }
      // The capture runs from the end of the previous literal to the start of this one.
      if (chain.gaps_[i].group > 0) out[chain.gaps_[i].group] = Span{pos, at};
      pos = at + m;
    }
    // This can fail only for a chain with no gaps anchored at both ends. For example, "^abc$" on
    // "abcd" ends at pos 3, not 4.
    if (chain.anchored_end_ && pos != n) return false;
    out[0] = Span{start, pos};
    return true;
  }

#if defined(__x86_64__)
  // flatten inlines the walk and its AVX-512 search into this one function.
  static __attribute__((target("avx512f,avx512bw"), flatten)) bool Avx512(
      const LiteralChain& chain, std::string_view text, std::size_t offset, Captures& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    return Walk(chain, text, offset, out, [&](const LiteralChain::Literal& literal, std::size_t from) {
      const std::size_t m = literal.text.size();
      // Applies the empty-literal and room checks of FindLiteral before calling SearchAvx512 with
      // last = n - m.
      if (m == 0) return from <= n ? from : std::string_view::npos;
      if (from > n || n - from < m) return std::string_view::npos;
      return SearchAvx512(s, from, n - m, reinterpret_cast<const unsigned char*>(literal.text.data()),
                          m, literal.key, literal.other, literal.head_fold.data(), chain.caseless_);
    });
  }
#endif
};

bool LiteralChain::Find(std::string_view text, std::size_t offset, Captures& out) const {
#if defined(__x86_64__)
  // The AVX-512 path is taken only when the level allows it and the processor has both AVX-512F
  // and AVX-512BW. Otherwise each literal goes through FindLiteral.
  if (LevelAtLeast(SearchLevel::kAvx512) && HasAvx512()) return ChainSearch::Avx512(*this, text, offset, out);
#endif
  return ChainSearch::Walk(*this, text, offset, out, [&](const Literal& literal, std::size_t from) {
    return FindLiteral(literal, text, from);
  });
}

}  // namespace kestrin::pattern
