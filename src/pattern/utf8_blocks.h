// The UTF-8 check of a text 64 bytes at a time, in order, with its state
// kept between blocks (AVX-512 BW with VBMI for the byte shifts across the
// whole register; the nibble-lookup method of Keiser and Lemire). The regex
// subject check runs it over a whole text; the literal-chain search runs it
// in the same pass as its own reading, so a page is read once, not twice.
// Also notes U+017F (C5 BF) and U+212A (E2 84 AA), the two characters that
// fold onto ASCII letters.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrin::pattern {

// The three lookup tables of the check, indexed by a nibble: the high and
// low nibble of a byte and the high nibble of the byte after it each give
// the error classes the pair can belong to; an error is a class all three
// agree on. Shared by every vector width.
namespace utf8_tables {
inline constexpr uint8_t kTooShort = 1 << 0;
inline constexpr uint8_t kTooLong = 1 << 1;
inline constexpr uint8_t kOverlong3 = 1 << 2;
inline constexpr uint8_t kTooLarge = 1 << 3;
inline constexpr uint8_t kSurrogate = 1 << 4;
inline constexpr uint8_t kOverlong2 = 1 << 5;
inline constexpr uint8_t kTooLarge1000 = 1 << 6;
inline constexpr uint8_t kOverlong4 = 1 << 6;
inline constexpr uint8_t kTwoConts = 1 << 7;
inline constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
inline constexpr uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
alignas(16) inline constexpr uint8_t kByte1High[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
    kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
    kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
alignas(16) inline constexpr uint8_t kByte1Low[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
    kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
    kLarge | kSurrogate, kLarge, kLarge};
alignas(16) inline constexpr uint8_t kByte2High[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort,
    kTooShort};
}  // namespace utf8_tables

// Whether the processor has what Utf8Blocks512 needs.
bool HasUtf8Blocks512();

#define KESTRIN_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline))

class Utf8Blocks512 {
 public:
  KESTRIN_AVX512 Utf8Blocks512() {
    byte1_high_ = Lanes(utf8_tables::kByte1High);
    byte1_low_ = Lanes(utf8_tables::kByte1Low);
    byte2_high_ = Lanes(utf8_tables::kByte2High);
    alignas(64) uint8_t incomplete[64];
    alignas(64) uint8_t shift1[64], shift2[64], shift3[64];
    for (int i = 0; i < 64; ++i) {
      incomplete[i] = 255;
      // Index i - k of the pair (input, previous): below zero wraps into the
      // top of the previous block.
      shift1[i] = static_cast<uint8_t>((i - 1) & 127);
      shift2[i] = static_cast<uint8_t>((i - 2) & 127);
      shift3[i] = static_cast<uint8_t>((i - 3) & 127);
    }
    incomplete[61] = 0xF0 - 1;
    incomplete[62] = 0xE0 - 1;
    incomplete[63] = 0xC0 - 1;
    incomplete_max_ = _mm512_load_si512(incomplete);
    by1_ = _mm512_load_si512(shift1);
    by2_ = _mm512_load_si512(shift2);
    by3_ = _mm512_load_si512(shift3);
    error_ = _mm512_setzero_si512();
    previous_ = _mm512_setzero_si512();
    previous_incomplete_ = _mm512_setzero_si512();
  }

  // The next block is plain ASCII (the caller has seen no byte above 0x7F).
  KESTRIN_AVX512 void AsciiBlock(__m512i input) {
    error_ = _mm512_or_si512(error_, previous_incomplete_);
    previous_ = input;
    previous_incomplete_ = _mm512_setzero_si512();
  }

  // The next block, whatever it holds. A text's last block is padded with
  // zero bytes: a sequence cut short at the end then meets an ASCII byte.
  KESTRIN_AVX512 void Block(__m512i input) {
    const __m512i low_nibble = _mm512_set1_epi8(0x0F);
    const __m512i prev1 = _mm512_permutex2var_epi8(input, by1_, previous_);
    const __m512i prev2 = _mm512_permutex2var_epi8(input, by2_, previous_);
    const __m512i prev3 = _mm512_permutex2var_epi8(input, by3_, previous_);
    const __m512i b1h = _mm512_shuffle_epi8(byte1_high_, _mm512_and_si512(_mm512_srli_epi16(prev1, 4), low_nibble));
    const __m512i b1l = _mm512_shuffle_epi8(byte1_low_, _mm512_and_si512(prev1, low_nibble));
    const __m512i b2h = _mm512_shuffle_epi8(byte2_high_, _mm512_and_si512(_mm512_srli_epi16(input, 4), low_nibble));
    const __m512i special = _mm512_and_si512(_mm512_and_si512(b1h, b1l), b2h);
    const __m512i third = _mm512_subs_epu8(prev2, _mm512_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m512i fourth = _mm512_subs_epu8(prev3, _mm512_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m512i must23 = _mm512_and_si512(_mm512_or_si512(third, fourth), _mm512_set1_epi8(static_cast<char>(0x80)));
    error_ = _mm512_or_si512(error_, _mm512_xor_si512(must23, special));
    previous_incomplete_ = _mm512_subs_epu8(input, incomplete_max_);
    previous_ = input;
    variants_ |= (Is(prev1, 0xC5) & Is(input, 0xBF)) | (Is(prev2, 0xE2) & Is(prev1, 0x84) & Is(input, 0xAA));
  }

  // After the last block: whether the text was valid UTF-8.
  KESTRIN_AVX512 bool Valid() const {
    const __m512i error = _mm512_or_si512(error_, previous_incomplete_);
    return _mm512_test_epi8_mask(error, error) == 0;
  }
  bool FoldVariants() const { return variants_ != 0; }

 private:
  static KESTRIN_AVX512 __mmask64 Is(__m512i v, int byte) {
    return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(byte)));
  }
  // A 16-byte table repeated in the four lanes.
  static KESTRIN_AVX512 __m512i Lanes(const uint8_t (&row)[16]) {
    alignas(64) uint8_t table[64];
    for (int i = 0; i < 64; ++i) table[i] = row[i % 16];
    return _mm512_load_si512(table);
  }

  __m512i byte1_high_, byte1_low_, byte2_high_;
  __m512i incomplete_max_, by1_, by2_, by3_;
  __m512i error_, previous_, previous_incomplete_;
  __mmask64 variants_ = 0;
};

#undef KESTRIN_AVX512

}  // namespace kestrin::pattern
#endif
