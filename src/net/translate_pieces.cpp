/*
 * Cuts a text, plain or HTML, into pieces of at most a given number of UTF-8 characters.
 * SplitForTranslation calls NextCut from each piece's start. NextCut walks forward counting
 * characters, remembers the latest paragraph, tag, sentence and blank boundary, and cuts at the
 * best one before the limit. The pieces are views into the caller's text, which must outlive them.
 * LooksLikeHtml and HasTranslatableText share NextCut's test for a tag start.
 */
#include "net/translate_pieces.h"

#include <algorithm>
#include <string>

namespace kestrin::net {
namespace {

// Continuation bytes (10xxxxxx) start no character, so counting the other bytes counts characters.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool IsTagStart(std::string_view text, std::size_t i) {
  // "<" opens a tag only before a letter, "/", "!" or "?", so "a < b" stays text.
  if (text[i] != '<' || i + 1 >= text.size()) return false;
  const char n = text[i + 1];
  return (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '/' || n == '!' || n == '?';
}

// Tags whose end ends a paragraph (closing tags of blocks, and br/hr).
bool EndsParagraph(std::string_view tag) {
  // tag is "<...>"
  std::size_t i = 1;
  // The name is read up to the first non-alphanumeric byte and lowercased: "<BR/>" gives "br" and
  // ends a paragraph, and so does "</P>", but "<p>" does not.
  bool closing = false;
  if (i < tag.size() && tag[i] == '/') {
    closing = true;
    ++i;
  }
  std::string name;
  while (i < tag.size() && ((tag[i] >= 'a' && tag[i] <= 'z') || (tag[i] >= 'A' && tag[i] <= 'Z') ||
                            (tag[i] >= '0' && tag[i] <= '9'))) {
    char c = tag[i++];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    name += c;
  }
  if (name == "br" || name == "hr") return true;
  if (!closing) return false;
  static const char* const kBlocks[] = {"p",  "div", "li", "ul", "ol", "h1", "h2", "h3", "h4", "h5",
                                        "h6", "tr", "table", "blockquote", "pre", "section", "article",
                                        "dd", "dt", "dl", "td", "th", "tbody", "thead"};
  return std::any_of(std::begin(kBlocks), std::end(kBlocks), [&](const char* b) { return name == b; });
}

// Where a full stop ends: the byte after 。！？；… or after . ! ? ; that a
// blank follows.
std::size_t SentenceEndAt(std::string_view text, std::size_t i) {
  static const std::string_view kWide[] = {"。", "！", "？", "；", "…"};
  for (std::string_view w : kWide)
    if (text.substr(i, w.size()) == w) return i + w.size();
  const char c = text[i];
  // A narrow mark needs a blank after it, so "3.5" is no sentence end.
  if ((c == '.' || c == '!' || c == '?' || c == ';') && i + 1 < text.size() &&
      (text[i + 1] == ' ' || text[i + 1] == '\t'))
    return i + 1;
  return 0;
}

// The cut for one piece that starts at `start`: the best boundary found
// before `max_chars` characters.
std::size_t NextCut(std::string_view text, std::size_t start, std::size_t max_chars) {
  std::size_t para = 0, tag_end = 0, sentence = 0, blank = 0;
  std::size_t chars = 0;
  std::size_t i = start;
  std::size_t tag_open = std::string_view::npos;  // where the tag we are in began
  std::size_t entity_open = std::string_view::npos;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(c)) {
      // The limit is checked before counting, so the walk stops on the lead byte of character
      // max_chars+1 and never mid-character.
      if (chars == max_chars) break;
      ++chars;
    }
    // Inside a tag only ">" is looked at, so blanks and stops within attributes are never cut
    // points.
    if (tag_open != std::string_view::npos) {
      if (c == '>') {
        tag_end = i + 1;
        if (EndsParagraph(text.substr(tag_open, i + 1 - tag_open))) para = i + 1;
        tag_open = std::string_view::npos;
      }
      ++i;
      continue;
    }
    if (IsTagStart(text, i)) {
      tag_open = i;
      entity_open = std::string_view::npos;
      ++i;
      continue;
    }
    // entity_open remembers an unclosed "&" so that a forced cut need not split a reference such
    // as "&nbsp;".
    if (c == '&') {
      entity_open = i;
    } else if (c == ';' || c == ' ' || c == '<' || c == '\n') {
      entity_open = std::string_view::npos;
    }
    if (c == '\n') {
      para = i + 1;
    } else if (c == ' ' || c == '\t') {
      blank = i + 1;
    } else if (std::size_t end = SentenceEndAt(text, i); end) {
      sentence = end;
    }
    ++i;
  }
  if (i >= text.size()) return text.size();
  // Example, limit 10, "Hi. Bye now!": the walk stops at "w" with sentence 3 and blank 8, so the
  // cut is 3 and the pieces are "Hi." and " Bye now!".
  for (std::size_t best : {para, tag_end, sentence, blank})
    if (best > start) return best;
  // No boundary at all: cut before the tag or reference we are in, else here.
  if (tag_open != std::string_view::npos && tag_open > start) return tag_open;
  // The reference cut is taken only when the "&" is at most 12 bytes back; a longer run is treated
  // as plain text.
  if (entity_open != std::string_view::npos && entity_open > start && i - entity_open <= 12)
    return entity_open;
  return i;  // i is at a character start
}

}  // namespace

std::size_t CountChars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !IsContinuation(static_cast<unsigned char>(c));
  }));
}

std::vector<std::string_view> SplitForTranslation(std::string_view text, std::size_t max_chars) {
  std::vector<std::string_view> pieces;
  // A zero limit is taken as 1 so every piece holds at least one character.
  if (max_chars == 0) max_chars = 1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t cut = NextCut(text, start, max_chars);
    if (cut <= start) cut = text.size();  // cannot happen; never loop
    pieces.push_back(text.substr(start, cut - start));
    start = cut;
  }
  return pieces;
}

// One tag start is enough for the text to be sent as HTML.
bool LooksLikeHtml(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (IsTagStart(text, i)) return true;
  return false;
}

bool HasTranslatableText(std::string_view text) {
  bool in_tag = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_tag) {
      if (c == '>') in_tag = false;
      continue;
    }
    if (IsTagStart(text, i)) {
      in_tag = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') continue;
    // The three bytes of U+3000 are skipped together: i += 2 plus the loop's step.
    if (text.substr(i, 3) == "\xE3\x80\x80") {  // full-width blank
      i += 2;
      continue;
    }
    if (text.substr(i, 6) == "&nbsp;") {
      i += 5;
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace kestrin::net
