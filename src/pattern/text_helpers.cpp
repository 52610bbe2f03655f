/*
 * Small text and path helpers: ASCII lowercasing, splitting on a separator into CRLF lines,
 * substring search with an optional ASCII case fold, word-list lookup, trims, SQL quote doubling,
 * path pieces, folder creation, and encoding text for a target mode through the codec functions.
 * They keep no state, and each result depends only on its arguments.
 */
#include "pattern/text_helpers.h"

#include <filesystem>
#include <system_error>

#include "pattern/rule_pattern.h"
#include "pattern/text_codec.h"

namespace kestrin::pattern {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Space and every byte below it count as blanks, but bytes of 0x80 and above do not, so UTF-8
// characters are never cut.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

std::string LowerAsciiCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string SplitBySeparator(std::string_view text, std::string_view separator) {
  std::string lines;
  // With no separator, the whole text is one line.
  if (separator.empty()) {
    if (!text.empty()) lines.append(text).append("\r\n");
    return lines;
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) at = text.size();
    // Empty pieces are dropped and each kept piece ends in CRLF: "a##b" with "#" gives
    // "a\r\nb\r\n".
    if (at > start) lines.append(text.substr(start, at - start)).append("\r\n");
    start = at + separator.size();
  }
  return lines;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  // FindText reports a hit as a 1-based position, so 0 means not found.
  return !part.empty() && FindText(part, text, false) != 0;
}

std::size_t FindText(std::string_view part, std::string_view text, bool match_case) {
  if (part.empty() || part.size() > text.size()) return 0;
  if (match_case) {
    const std::size_t at = text.find(part);
    // The position is 1-based: finding "b" in "abc" gives 2.
    return at == std::string_view::npos ? 0 : at + 1;
  }
  const char first = LowerAscii(part.front());
  // Only ASCII letters fold, so other bytes, including multi-byte UTF-8, must match exactly.
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (LowerAscii(text[i]) != first) continue;
    std::size_t k = 1;
    while (k < part.size() && LowerAscii(text[i + k]) == LowerAscii(part[k])) ++k;
    if (k == part.size()) return i + 1;
  }
  return 0;
}

bool ContainsAnyWord(std::string_view text, std::string_view word_list) {
  std::size_t i = 0;
  while (i < word_list.size()) {
    while (i < word_list.size() && IsBlankOrControl(word_list[i])) ++i;
    std::size_t end = i;
    while (end < word_list.size() && !IsBlankOrControl(word_list[end])) ++end;
    if (end > i) {
      std::string word(word_list.substr(i, end - i));
      word = ReplaceAllNoCase(word, "<%space%>", " ");
      if (!word.empty() && text.find(word) != std::string_view::npos) return true;
    }
    i = end;
  }
  return false;
}

// Unlike TrimBlanks, this keeps spaces and removes only bytes below 0x20.
std::string_view TrimControls(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) < 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x20) text.remove_suffix(1);
  return text;
}

std::string_view TrimQuestionMarks(std::string_view text) {
  while (!text.empty() && text.front() == '?') text.remove_prefix(1);
  while (!text.empty() && text.back() == '?') text.remove_suffix(1);
  return text;
}

std::string QuoteSql(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 8);
  for (char c : text) {
    quoted += c;
    // Each single quote is doubled: "it's" becomes "it''s".
    if (c == '\'') quoted += '\'';
  }
  return quoted;
}

std::string FileNameOfPath(std::string_view path) {
  if (TrimBlanks(path).empty()) return {};
  // Both slash kinds separate folders, so "a\\b/c.txt" gives "c.txt".
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ExtensionOf(std::string_view name) {
  if (TrimBlanks(name).empty()) return {};
  const std::size_t dot = name.rfind('.');
  // Only the part after the last dot is returned, so "x.tar.gz" gives "gz" and a name without a
  // dot gives empty.
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

bool EnsureFolder(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  // The error is ignored; the answer is whether a directory exists afterwards, so a folder that is
  // already there gives true.
  std::filesystem::create_directories(path, error);
  return std::filesystem::is_directory(path, error);
}

std::string ConvertForTarget(bool translated, int mode, std::string_view text) {
  switch (mode) {
    case 1:
    case 4:
      return DecodeUtf8(text, false);
    case 2:
      // Text is mapped to traditional characters before the Big5 encoding, and characters that
      // Big5 lacks become numeric references.
      return Utf8ToBig5(SimplifiedToTraditional(text), Unmappable::kCharRef);
    case 3:
      // With "translated" set, the text is encoded as given; otherwise traditional characters are
      // first mapped to simplified ones.
      return Utf8ToGbk(translated ? std::string(text) : TraditionalToSimplified(text),
                       Unmappable::kCharRef);
    default:
      return Utf8ToGbk(text, Unmappable::kCharRef);
  }
}

}  // namespace kestrin::pattern
