/*
 * Turns the raw bytes of a target's answer into trimmed UTF-8 text, and strips the marks that
 * frame that text. AnswerText picks the encoding in a fixed order: a UTF-16 byte-order mark first,
 * then the charset DeclaredCharset reads from the Content-Type value, then the page decoder's own
 * detection. UTF-16 goes through DecodeUtf16; every other answer first has its UTF-8 marks removed
 * by WithoutUtf8Marks. StripAnswerFrame works on the decoded text and keeps no state.
 */
#include "publish/answer_text.h"

#include <cstdint>

#include "pattern/html_text.h"
#include "pattern/text_codec.h"
#include "pattern/rule_pattern.h"

namespace kestrin::publish {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

enum class Utf16 { kNone, kLittle, kBig };

// ASCII letters only; other bytes pass through unchanged, which is enough for comparing charset
// names.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// UTF-16 to UTF-8; an unpaired surrogate or a lone last byte becomes U+FFFD.
std::string DecodeUtf16(std::string_view bytes, Utf16 order) {
  std::string out;
  out.reserve(bytes.size());
  // Reads the two bytes at `at` in the chosen byte order; the loop below makes sure `at + 1` is in
  // range.
  auto unit = [&](std::size_t at) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[at]);
    const auto b = static_cast<unsigned char>(bytes[at + 1]);
    return order == Utf16::kLittle ? (a | (b << 8)) : ((a << 8) | b);
  };
  std::size_t at = 0;
  while (at + 1 < bytes.size()) {
    std::uint32_t u = unit(at);
    at += 2;
    // A high surrogate is paired only when a whole unit follows and that unit is a low surrogate.
    // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && at + 1 < bytes.size()) {
      const std::uint32_t low = unit(at);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        at += 2;
        pattern::AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    // An unpaired high surrogate or a stray low surrogate becomes U+FFFD instead of being encoded
    // as is.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    pattern::AppendUtf8(out, u);
  }
  // An odd byte count leaves one byte that cannot form a unit.
  if (at < bytes.size()) out += kReplacement;
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Drops UTF-8 marks (and blanks between them) from both ends of raw bytes.
std::string_view WithoutUtf8Marks(std::string_view bytes) {
  // Repeats because blanks may sit between marks: each pass trims blanks and then removes one mark
  // at each end, and it stops after a pass that removes no mark.
  bool changed = true;
  while (changed) {
    changed = false;
    while (!bytes.empty() && IsBlank(bytes.front())) bytes.remove_prefix(1);
    while (!bytes.empty() && IsBlank(bytes.back())) bytes.remove_suffix(1);
    if (bytes.starts_with(kUtf8Bom)) {
      bytes.remove_prefix(kUtf8Bom.size());
      changed = true;
    }
    if (bytes.ends_with(kUtf8Bom)) {
      bytes.remove_suffix(kUtf8Bom.size());
      changed = true;
    }
  }
  return bytes;
}

}  // namespace

std::string DeclaredCharset(std::string_view content_type) {
  const std::string lower = Lower(content_type);
  const std::size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  // Adding 8 skips "charset=". For `text/html; charset="GBK"` the quote is skipped, the value ends
  // at the closing quote, and the result is "gbk", since the whole string was lower-cased.
  std::string_view value = std::string_view(lower).substr(at + 8);
  while (!value.empty() && (value.front() == '"' || value.front() == '\'' || IsBlank(value.front())))
    value.remove_prefix(1);
  const std::size_t end = value.find_first_of("\"'; \t\r\n,");
  return std::string(value.substr(0, end));
}

std::string AnswerText(std::string_view bytes, std::string_view content_type) {
  Utf16 utf16 = Utf16::kNone;
  // A UTF-16 mark is removed before decoding, and it wins over any declared charset.
  if (bytes.starts_with("\xFF\xFE")) {
    utf16 = Utf16::kLittle;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    utf16 = Utf16::kBig;
    bytes.remove_prefix(2);
  }
  const std::string declared = DeclaredCharset(content_type);
  // A UTF-8 mark also stops a UTF-16 declaration from applying.
  if (utf16 == Utf16::kNone && !bytes.starts_with(kUtf8Bom)) {
    // Without a mark "utf-16" alone is read little endian, as browsers do.
    if (declared == "utf-16be" || declared == "unicodefffe")
      utf16 = Utf16::kBig;
    else if (declared == "utf-16le" || declared == "utf-16" || declared == "unicode")
      utf16 = Utf16::kLittle;
  }
  if (utf16 != Utf16::kNone) return std::string(pattern::TrimBlanks(DecodeUtf16(bytes, utf16)));

  // Tested before WithoutUtf8Marks, which would remove the evidence.
  const bool marked = bytes.starts_with(kUtf8Bom);
  bytes = WithoutUtf8Marks(bytes);
  std::string text;
  if (marked || declared == "utf-8" || declared == "utf8")
    text = pattern::DecodeUtf8(bytes, false);
  else if (declared == "gbk" || declared == "gb2312" || declared == "gb18030" || declared == "cp936")
    text = pattern::GbkToUtf8(bytes);
  else if (declared == "big5" || declared == "big5-hkscs" || declared == "cp950")
    text = pattern::Big5ToUtf8(bytes);
  else
    text = pattern::DecodePage(bytes, pattern::kCharsetDetect);
  return std::string(pattern::TrimBlanks(text));
}

std::string_view StripAnswerFrame(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";  // U+FEFF in UTF-8
  bool changed = true;
  // Each pass removes every mark, U+FFFD and "?" at both ends, then trims blanks, and passes
  // repeat while anything changed. Trace for " <BOM>?ok? ": pass 1 trims only the blanks; pass 2
  // removes the mark and both "?", giving "ok". A "?" that belongs to the answer's own text at
  // either end goes as well.
  while (changed && !text.empty()) {
    changed = false;
    for (std::string_view piece : {kMark, kReplacement, std::string_view("?")}) {
      while (text.starts_with(piece)) {
        text.remove_prefix(piece.size());
        changed = true;
      }
      while (text.ends_with(piece)) {
        text.remove_suffix(piece.size());
        changed = true;
      }
    }
    const std::string_view trimmed = pattern::TrimBlanks(text);
    if (trimmed.size() != text.size()) {
      text = trimmed;
      changed = true;
    }
  }
  return text;
}

}  // namespace kestrin::publish
