// Conversions between the program's UTF-8 text and the byte encodings of the
// sites it reads and posts to: GBK (code page 936), Big5 (code page 950) and
// UTF-8, plus the simplified/traditional Chinese character mapping.
//
// Every text inside the program is UTF-8. These functions are the only place
// where GBK or Big5 bytes are produced or read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::pattern {

// What an encoder writes for a character the target encoding cannot hold.
enum class Unmappable {
  kQuestionMark,  // "?"
  kCharRef,       // an HTML numeric character reference, "&#20013;"
};

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// Appends code point `cp` (at most U+10FFFF) to `out` as UTF-8.
void AppendUtf8(std::string& out, std::uint32_t cp);

// Decodes UTF-8 bytes. Lenient: every malformed sequence becomes U+FFFD.
// Strict: any malformed sequence makes the whole result empty. Empty bytes
// give empty text.
std::string DecodeUtf8(std::string_view bytes, bool strict);

// Decodes GBK (code page 936) or Big5 (code page 950) bytes; a byte that does
// not start a valid character becomes U+FFFD. The result is valid UTF-8.
std::string GbkToUtf8(std::string_view bytes);
std::string Big5ToUtf8(std::string_view bytes);

// Encodes UTF-8 text as GBK or Big5 bytes. Malformed UTF-8 in the input is
// read leniently first.
std::string Utf8ToGbk(std::string_view text, Unmappable unmappable = Unmappable::kQuestionMark);
std::string Utf8ToBig5(std::string_view text, Unmappable unmappable = Unmappable::kQuestionMark);

// Encodes as GBK only when every character fits; false (and `out` untouched)
// otherwise.
bool TryUtf8ToGbk(std::string_view text, std::string& out);

// The length in bytes of the text written in GBK, each character that GBK
// cannot hold counted as the one "?" it becomes. This is the length that
// title and body limits are measured in.
std::size_t GbkByteLength(std::string_view text);

// The number of Unicode characters (code points) of UTF-8 text; a malformed
// byte counts as one character.
std::size_t CharLength(std::string_view text);

// Simplified Chinese characters mapped to traditional ones and back (OpenCC
// "s2t" and "t2s"). When the mapping tables cannot be loaded the text is
// returned unchanged.
std::string SimplifiedToTraditional(std::string_view text);
std::string TraditionalToSimplified(std::string_view text);

}  // namespace kestrin::pattern
