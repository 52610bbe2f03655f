/*
 * Converts between the program's UTF-8 and GBK or Big5 bytes through iconv, checks and repairs
 * UTF-8, and maps simplified and traditional Chinese through OpenCC. Utf8SequenceAt is the one
 * UTF-8 reader behind validation, lenient decoding, character counting and finding an unmappable
 * character during encoding. Each thread opens its iconv descriptors lazily on first use, one per
 * direction. The two OpenCC mappers are function statics shared by all threads, and a mutex
 * serialises their calls. Decoding turns an undecodable byte into U+FFFD and resumes one byte
 * later; encoding replaces an unconvertible character with "?" or a numeric reference.
 */
#include "pattern/text_codec.h"

#include <cerrno>
#include <iconv.h>
#include <mutex>
#include <opencc/opencc.h>

namespace kestrin::pattern {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at `i`, 0 when the bytes there are
// malformed. Stores the code point in `cp`.
std::size_t Utf8SequenceAt(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF, and stray continuation bytes, fall to the final else
  // and are rejected.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed. For example, a lone "\xE4\xB8" at the
  // end gives 0.
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: "\xE0\x80\x80" decodes to 0, below 0x800. The range check
  // also rejects surrogates, such as "\xED\xA0\x80" for U+D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// One iconv descriptor per thread and direction, opened on first use.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much as possible of [in, in+left) into `out`; stops at the
  // first error. Returns errno of the stop (0 when everything was converted).
  int Convert(const char*& in, std::size_t& left, std::string& out) {
    // This resets the shift state, so a conversion that stopped on an error earlier does not
    // affect this one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    while (left > 0) {
      char buffer[4096];
      char* dst = buffer;
      std::size_t room = sizeof buffer;
      char* src = const_cast<char*>(in);
      const std::size_t r = iconv(cd_, &src, &left, &dst, &room);
      const int err = r == static_cast<std::size_t>(-1) ? errno : 0;
      in = src;
      out.append(buffer, dst - buffer);
      // E2BIG only means the 4096-byte buffer filled; the converted bytes are kept and the loop
      // drains the rest with a fresh buffer.
      if (err == E2BIG) continue;
      if (err != 0) return err;
    }
    return 0;
  }

 private:
  iconv_t cd_;
};

Iconv& GbkDecoder() {
  thread_local Iconv cd("UTF-8", "CP936");
  return cd;
}
Iconv& Big5Decoder() {
  thread_local Iconv cd("UTF-8", "CP950");
  return cd;
}
Iconv& GbkEncoder() {
  thread_local Iconv cd("CP936", "UTF-8");
  return cd;
}
Iconv& Big5Encoder() {
  thread_local Iconv cd("CP950", "UTF-8");
  return cd;
}

std::string DecodeLegacy(Iconv& cd, std::string_view bytes) {
  std::string out;
  if (bytes.empty()) return out;
  // If the descriptor could not be opened, the bytes are read as UTF-8 instead, so the result is
  // still valid UTF-8.
  if (!cd.ok()) return DecodeUtf8(bytes, false);
  // A two-byte GBK or Big5 character becomes three UTF-8 bytes, so 1.5 times the input is
  // reserved.
  out.reserve(bytes.size() + bytes.size() / 2);
  const char* in = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // Each call converts up to the next bad byte. That byte is then replaced and skipped, and
    // conversion resumes right after it.
    if (cd.Convert(in, left, out) == 0) break;
    // A byte that starts no valid character, or a character cut off at the end.
    out += kReplacement;
    ++in;
    --left;
  }
  return out;
}

void AppendUnmappable(std::string& out, char32_t cp, Unmappable unmappable) {
  if (unmappable == Unmappable::kQuestionMark) {
    out += '?';
  } else {
    // The code point is written in decimal, so U+20AC becomes "&#8364;".
    out += "&#" + std::to_string(static_cast<unsigned long>(cp)) + ";";
  }
}

// Encodes valid UTF-8; returns false on the first unmappable character when
// `stop_on_unmappable` is set.
bool EncodeLegacy(Iconv& cd, std::string_view text, Unmappable unmappable, bool stop_on_unmappable,
                  std::string& out) {
  if (text.empty()) return true;
  std::string valid;
  // Input is made valid first, so iconv can only stop on a character the target cannot hold, not
  // on malformed UTF-8.
  if (!IsValidUtf8(text)) {
    valid = DecodeUtf8(text, false);
    text = valid;
  }
  // Without a descriptor the UTF-8 is copied through unchanged, and it counts as a failure only
  // for the stopping mode.
  if (!cd.ok()) {
    out.append(text);
    return !stop_on_unmappable;
  }
  const char* in = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    if (cd.Convert(in, left, out) == 0) break;
    if (stop_on_unmappable) return false;
    // "in" points into "text", so the bytes still left give the offset of the character iconv
    // refused.
    const std::size_t offset = text.size() - left;
    char32_t cp = 0;
    std::size_t len = Utf8SequenceAt(text, offset, cp);
    if (len == 0) len = 1;
    // The whole refused character is replaced and skipped, not just one byte.
    AppendUnmappable(out, cp, unmappable);
    in += len;
    left -= len;
  }
  return true;
}

// The OpenCC converters are loaded once and shared; OpenCC does not promise
// that one converter may be used by two threads at once, so calls are serialised.
class ChineseMapper {
 public:
  explicit ChineseMapper(const char* config) : od_(opencc_open(config)) {}
  ~ChineseMapper() {
    if (ok()) opencc_close(od_);
  }
  ChineseMapper(const ChineseMapper&) = delete;
  ChineseMapper& operator=(const ChineseMapper&) = delete;

  std::string Map(std::string_view text) {
    if (text.empty() || !ok()) return std::string(text);
    std::string valid;
    if (!IsValidUtf8(text)) {
      valid = DecodeUtf8(text, false);
      text = valid;
    }
    // OpenCC answers NUL-terminated text, so a NUL in the input is kept by
    // mapping the pieces between NULs one by one.
    std::string result;
    // The lock is taken only after validation, and it covers every OpenCC call for this text.
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t start = 0;
    while (true) {
      const std::size_t nul = text.find('\0', start);
      // When there is no further NUL, the npos length makes the piece the rest of the text. For
      // "a\0b", "a" is mapped, the NUL is copied, then "b" is mapped.
      const std::string_view piece = text.substr(start, nul == std::string_view::npos ? nul : nul - start);
      if (!piece.empty()) {
        char* converted = opencc_convert_utf8(od_, piece.data(), piece.size());
        // A piece that OpenCC fails to convert is kept unchanged.
        if (converted == nullptr) {
          result.append(piece);
        } else {
          result += converted;
          opencc_convert_utf8_free(converted);
        }
      }
      if (nul == std::string_view::npos) break;
      result += '\0';
      start = nul + 1;
    }
    return result;
  }

 private:
  // A failed open is treated as a missing mapper whether it yields -1 or null.
  bool ok() const { return od_ != reinterpret_cast<opencc_t>(-1) && od_ != nullptr; }
  opencc_t od_;
  std::mutex mutex_;
};

}  // namespace

// U+4E2D, for example, takes the three-byte branch and becomes E4 B8 AD.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsValidUtf8(std::string_view bytes) {
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = Utf8SequenceAt(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string DecodeUtf8(std::string_view bytes, bool strict) {
  // Valid input is copied as is. Strict mode gives empty text as soon as any sequence is
  // malformed.
  if (IsValidUtf8(bytes)) return std::string(bytes);
  if (strict) return {};
  std::string out;
  out.reserve(bytes.size() + 16);
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = Utf8SequenceAt(bytes, i, cp);
    if (len == 0) {
      out += kReplacement;
      // The replacement advances one byte at a time, so a truncated "\xE4\xB8" yields two U+FFFD,
      // not one.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string GbkToUtf8(std::string_view bytes) { return DecodeLegacy(GbkDecoder(), bytes); }
std::string Big5ToUtf8(std::string_view bytes) { return DecodeLegacy(Big5Decoder(), bytes); }

std::string Utf8ToGbk(std::string_view text, Unmappable unmappable) {
  std::string out;
  EncodeLegacy(GbkEncoder(), text, unmappable, false, out);
  return out;
}

std::string Utf8ToBig5(std::string_view text, Unmappable unmappable) {
  std::string out;
  EncodeLegacy(Big5Encoder(), text, unmappable, false, out);
  return out;
}

bool TryUtf8ToGbk(std::string_view text, std::string& out) {
  std::string encoded;
  // The candidate bytes are built aside, so "out" is assigned only on success.
  if (!EncodeLegacy(GbkEncoder(), text, Unmappable::kQuestionMark, true, encoded)) return false;
  out = std::move(encoded);
  return true;
}

std::size_t GbkByteLength(std::string_view text) {
  std::size_t ascii = 0;
  while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
  // Pure ASCII is one byte per character in GBK, so "abc" gives 3 without encoding.
  if (ascii == text.size()) return ascii;
  return Utf8ToGbk(text).size();
}

std::size_t CharLength(std::string_view text) {
  std::size_t count = 0;
  char32_t cp;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const std::size_t len = Utf8SequenceAt(text, i, cp);
    // A malformed byte counts as one character: "a\xFF" gives 2.
    i += len == 0 ? 1 : len;
  }
  return count;
}

std::string SimplifiedToTraditional(std::string_view text) {
  // The mapper is created on first call and then shared by every thread.
  static ChineseMapper mapper("s2t.json");
  return mapper.Map(text);
}

std::string TraditionalToSimplified(std::string_view text) {
  static ChineseMapper mapper("t2s.json");
  return mapper.Map(text);
}

}  // namespace kestrin::pattern
