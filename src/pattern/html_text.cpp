/*
 * Turns fetched page bytes into UTF-8 text, either by the rule's declared charset or by detection.
 * Detection reads the page as GBK, looks for a charset declaration in a meta tag, and prefers a
 * UTF-8 reading when that one is not blank. The file also collapses runs of blanks with one regex
 * replacement. It rewrites attribute address values in place, building a fresh copy of the page
 * from the spans of one regex search.
 */
#include "pattern/html_text.h"

#include "pattern/rule_pattern.h"
#include "pattern/text_codec.h"
#include "pattern/text_helpers.h"
#include "pattern/url.h"

namespace kestrin::pattern {
namespace {

// The one capture group is the declared charset name. It is taken lazily up to a quote, a blank,
// "/>" or ">".
constexpr std::string_view kMetaCharset =
    R"(<meta [\s\S]*?content=[\s\S]*?charset=([\w-]+?)(?:"|'| |/>|>))";

// Strips a fixed three-byte prefix when the bytes start with it, before they are decoded as UTF-8.
std::string_view WithoutBom(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return bytes;
}

// Lower-cases ASCII letters only, so "UTF-8" and "Big5" compare equal to the lower-case names
// below.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "src|href" from the rule's attribute list, keeping only plain names so the
// list cannot change the meaning of the pattern it is put into.
std::string AttributeAlternatives(std::string_view list) {
  std::string names;
  std::size_t i = 0;
  while (i < list.size()) {
    // Splits at "|", CR or LF. For example, " src | href\ndata-x " yields "src|href", because
    // "data-x" holds "-" and is dropped.
    std::size_t end = list.find_first_of("|\r\n", i);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view name = TrimBlanks(list.substr(i, end - i));
    bool plain = !name.empty();
    for (char c : name) plain = plain && IsNameChar(c);
    if (plain) {
      if (!names.empty()) names += '|';
      names.append(name);
    }
    // When no separator is left, end is the list size, and this step ends the loop.
    i = end + 1;
  }
  return names;
}

}  // namespace

std::string DecodePage(std::string_view bytes, int charset) {
  if (charset == kCharsetUtf8) return DecodeUtf8(WithoutBom(bytes), false);
  // The GBK reading is made for every charset value other than UTF-8. It is the result for
  // kCharsetLocal and the last fallback in detection.
  std::string local = GbkToUtf8(bytes);
  if (charset == kCharsetLocal) return std::string(TrimBlanks(local));

  // The regex only runs when it can match: a large page without "charset="
  // would otherwise cost a long fruitless search.
  std::string declared;
  if (FindText("charset=", local, false) != 0) {
    declared = Lower(RegexMatchFirst(kMetaCharset, local, false));
  }
  // A declared "utf-8" takes the same decoding as a rule that names UTF-8.
  if (declared == "utf-8") return DecodeUtf8(WithoutBom(bytes), false);
  if (declared == "big5" || declared == "big5-hkscs" || declared == "cp950") {
    local = Big5ToUtf8(bytes);
  }
  // For a page that does not declare "utf-8", a non-blank result of this decoding wins over the
  // GBK or Big5 reading. Only a blank result falls back to that reading.
  const std::string utf8 = DecodeUtf8(WithoutBom(bytes), true);
  const std::string_view trimmed = TrimBlanks(utf8);
  if (!trimmed.empty()) return std::string(trimmed);
  return std::string(TrimBlanks(local));
}

std::string NormalizeSpaces(std::string_view text) {
  return RegexReplace(text, "(\\s|\xE3\x80\x80|&nbsp;)+", " ", true);
}

bool FixAttributeUrls(std::string_view base, std::string& html, std::string_view url_attributes) {
  const std::string names = AttributeAlternatives(url_attributes);
  // Returns before any search when there are no usable names, or when the base or the page is
  // blank; html is left as it was.
  if (names.empty() || TrimBlanks(base).empty() || TrimBlanks(html).empty()) return false;
  const std::string root = GetSiteRoot(base);
  // The site root is used only as this check that the base yields one.
  if (root.empty()) return false;

  // With names "src|href" this gives (?:src|href) *= *(?:"|')?([^>"']+)(?:"|'| |/>|>)?, and group
  // 1 is the address value.
  const std::string pattern = "(?:" + names + R"() *= *(?:"|')?([^>"']+)(?:"|'| |/>|>)?)";
  const MatchList matches = RegexFindAll(pattern, html, true);
  if (matches.empty()) return false;

  // Each address is replaced where it stands, so one pass rebuilds the page.
  std::string fixed;
  fixed.reserve(html.size() + html.size() / 8);
  std::size_t cursor = 0;
  for (std::size_t k = 0; k < matches.size(); ++k) {
    const Span& value = matches.span(k, 1);
    // Matches without a value are skipped. Their text stays in place, because the cursor does not
    // move past it.
    if (!value.matched()) continue;
    const std::string_view trimmed = TrimBlanks(matches.group(k, 1));
    // Blank values, and values that already begin with a scheme, are left as written and copied
    // later with the text around them.
    if (trimmed.empty() || BeginsWithScheme(trimmed)) continue;
    const std::string link = NormalizeUrlPath(JoinToBase(base, trimmed));
    // Copies the page from the end of the last replaced value up to this value. This relies on the
    // matches coming in increasing order without overlap.
    fixed.append(html, cursor, value.begin - cursor);
    fixed += link;
    cursor = value.end;
  }
  // Copies the rest after the last replaced value. The result is true even when no value was
  // replaced, as long as the pattern matched.
  fixed.append(html, cursor, std::string::npos);
  html = std::move(fixed);
  return true;
}

}  // namespace kestrin::pattern
