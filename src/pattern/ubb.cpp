/*
 * Turns article HTML into UBB bulletin-board markup. HtmlToUbb first runs a fixed sequence of
 * regex passes: it drops scripts, styles and comments, then handles tables, headings, images,
 * anchors and breaks. It then runs ConvertElements once per row of kElements, strips every tag
 * still left and decodes four entities. ConvertElements pairs start and end tags of one name,
 * counting nesting, and hands each element's attributes and inner text to a converter chosen by
 * kind. The converters call ConvertElements again on that text, and a thread-local budget shared
 * by these nested calls caps their depth and scanning work.
 */
#include "pattern/ubb.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "pattern/rule_pattern.h"
#include "pattern/text_helpers.h"
#include "pattern/text_codec.h"

namespace kestrin::pattern {
namespace {

// Nested elements are converted by walking each element's inner text again;
// these bound the nesting depth and the scanning work of one conversion so
// that hostile HTML cannot exhaust the stack or the time. Beyond them the
// remaining elements are left to the final tag strip.
constexpr int kMaxDepth = 200;
// Counts characters scanned, summed over every nested call of one top-level walk.
constexpr std::size_t kMaxWalkSteps = 50'000'000;

struct WalkBudget {
  int depth = 0;
  std::size_t steps = 0;
};
// Each thread has its own budget, so concurrent conversions do not use up each other's limits.
thread_local WalkBudget budget;

struct ElementRow {
  std::string_view tag;
  ElementKind kind;
  std::string_view ubb;
};
// Rows run in this order over the whole text, each handling one tag name. Tags of other names
// inside an element are left for their own row, so "<b><i>x</i></b>" becomes "[b]<i>x</i>[/b]" and
// then "[b][i]x[/i][/b]".
constexpr ElementRow kElements[] = {
    {"b", ElementKind::kSimple, "b"},        {"strong", ElementKind::kSimple, "b"},
    {"i", ElementKind::kSimple, "i"},        {"em", ElementKind::kSimple, "i"},
    {"u", ElementKind::kSimple, "u"},        {"a", ElementKind::kLink, ""},
    {"font", ElementKind::kFont, ""},        {"blockquote", ElementKind::kSimple, "indent"},
    {"ol", ElementKind::kList, "list"},      {"ul", ElementKind::kList, "list"},
    {"div", ElementKind::kBlock, ""},        {"p", ElementKind::kBlock, ""},
    {"span", ElementKind::kBlock, ""},
};

struct StyleRow {
  std::string_view name;
  bool with_value;
  std::string_view pattern;
};
// Each declaration found adds a UBB tag; with_value puts the first captured group after "=". The
// colour row is anchored, so colour counts only as the first declaration, after at most one blank.
constexpr StyleRow kStyleMap[] = {
    {"align", true, R"(text-align:\s*(left|center|right);?)"},
    {"float", true, R"(float:\s*(left|right);?)"},
    {"color", true, R"(^(?:\s|)color:\s*([^;]+);?)"},
    {"font", true, R"(font-family:\s*([^;]+);?)"},
    {"size", true, R"(font-size:\s*(\d+(\.\d+)?(px|pt|in|cm|mm|pc|em|ex|%|));?)"},
    {"b", false, R"(font-weight:\s*(bold);?)"},
    {"i", false, R"(font-style:\s*(italic);?)"},
    {"u", false, R"(text-decoration:\s*(underline);?)"},
};

bool IsBlank(std::string_view text) { return TrimBlanks(text).empty(); }

// Group `index` (from 1) of the first match, empty when there is none.
std::string FirstGroup(std::string_view pattern, std::string_view text, std::size_t index) {
  const std::vector<RegexMatch> matches = RegexExecute(pattern, text, false);
  if (matches.empty() || matches[0].groups.size() < index) return {};
  return matches[0].groups[index - 1];
}

std::string ReplaceAll(std::string_view text, std::string_view pattern, std::string_view replacement) {
  return RegexReplace(text, pattern, replacement, true);
}

// For each match of the pattern in the text as it stands, every occurrence of
// the matched text (ASCII case ignored) becomes its conversion.
template <typename Convert>
std::string ReplaceEachMatch(std::string text, std::string_view pattern, Convert convert) {
  // All matches are found before any change. Each distinct matched text is converted once and
  // every copy of it is replaced, so three identical "<td width=50>" tags cost one conversion.
  const std::vector<RegexMatch> matches = RegexExecute(pattern, text, true);
  std::vector<std::string> done;
  for (const RegexMatch& match : matches) {
    if (match.whole.empty()) continue;
    const std::string key = LowerAsciiCopy(match.whole);
    bool seen = false;
    for (const std::string& d : done) seen = seen || d == key;
    if (seen) continue;
    done.push_back(key);
    text = ReplaceAllNoCase(text, match.whole, convert(match));
  }
  return text;
}

// Accepts only a whole string of digits above zero that fits an int; "0", "12px" and overlong
// numbers fail.
bool ParsePositive(std::string_view digits, int& value) {
  if (digits.empty()) return false;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size() && value > 0;
}

// Two uppercase hex digits for 0 to 255, e.g. 7 gives "07" and 255 gives "FF".
std::string Hex2(std::int32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02X", static_cast<unsigned>(value));
  return buffer;
}

// An element holding only blanks is dropped together with its content. Nested elements of the same
// tag are converted inside, e.g. "<b>a<b>c</b></b>" gives "[b]a[b]c[/b][/b]".
std::string SimpleElement(std::string_view inner, std::string_view tag, std::string_view ubb) {
  if (IsBlank(inner)) return {};
  return "[" + std::string(ubb) + "]" + ConvertElements(tag, inner, ElementKind::kSimple, ubb) +
         "[/" + std::string(ubb) + "]";
}

// The href value decides the form. "javascript:" keeps only the text, "mailto:x" gives
// "[email=x]text[/email]", and anything else, empty included, gives "[url=...]text[/url]". The
// prefix checks are case-sensitive.
std::string LinkElement(std::string_view attributes, std::string_view inner, std::string_view tag) {
  if (IsBlank(inner)) return {};
  const std::string address = AttrValue("href", attributes);
  const std::string text(TrimBlanks(ConvertElements(tag, inner, ElementKind::kLink)));
  if (address.starts_with("javascript:")) return text;
  if (address.starts_with("mailto:")) return "[email=" + address.substr(7) + "]" + text + "[/email]";
  return "[url=" + address + "]" + text + "[/url]";
}

// face, size and color are read by prefix, e.g. face="Arial" size=3 gives "[font=Arial][size=3]"
// with the closings in reverse order. Style tags then go inside these. Unlike the other kinds, an
// empty font element still yields its tags.
std::string FontElement(std::string_view attributes, std::string_view inner, std::string_view tag) {
  static constexpr std::pair<std::string_view, std::string_view> kFontAttributes[] = {
      {"font", "face="}, {"size", "size="}, {"color", "color="}};
  std::string opening, closing;
  for (const auto& [name, prefix] : kFontAttributes) {
    const std::string value = PrefixedAttrValue(prefix, attributes);
    if (value.empty()) continue;
    opening += "[" + std::string(name) + "=" + value + "]";
    closing = "[/" + std::string(name) + "]" + closing;
  }
  StyleTags(attributes, opening, closing);
  return opening + ConvertElements(tag, inner, ElementKind::kFont) + closing;
}

// A list item becomes "[*]" and its trimmed text; an empty item disappears.
std::string ListItemElement(std::string_view inner, std::string_view tag) {
  const std::string item(TrimBlanks(ConvertElements(tag, inner, ElementKind::kListItem)));
  return item.empty() ? std::string() : "[*]" + item;
}

// An ol without a type counts as type 1, and only types 1, a and A give a numbered "[list=type]".
// A list whose items all turn out empty disappears.
std::string ListElement(std::string_view attributes, std::string_view inner, std::string_view tag) {
  // Close bare "<li>" items that run up to the next item, a list boundary or
  // the end of the list.
  std::string items = ReplaceAll(
      inner, R"(<li>(([\s\S](?!<\/li))*?)(?=<\/?ol|<\/?ul|<li|\[list|\[\/list|$))", "<li>$1</li>");
  items = ConvertElements("li", items, ElementKind::kListItem);
  std::string type = PrefixedAttrValue("type=", attributes);
  if (type.empty() && tag == "ol") type = "1";
  if (IsBlank(items)) return {};
  const std::string opening = type == "1" || type == "a" || type == "A" ? "[list=" + type + "]" : "[list]";
  return opening + ConvertElements(tag, items, ElementKind::kList) + "[/list]";
}

// Blank content becomes one line break. For div and p, an align of left, center or right wraps
// everything in an align tag, e.g. <p align="center">x</p> gives "[align=center]x[/align]";
// otherwise a line break follows. span gets neither.
std::string BlockElement(std::string_view attributes, std::string_view inner, std::string_view tag) {
  if (IsBlank(inner)) return "\n";
  std::string opening, closing;
  StyleTags(attributes, opening, closing);
  if (tag == "div" || tag == "p") {
    const std::string align = AttrValue("align", attributes);
    if (align == "left" || align == "center" || align == "right") {
      opening = "[align=" + align + "]" + opening;
      closing += "[/align]";
    } else {
      closing += "\n";
    }
  }
  return opening + ConvertElements(tag, inner, ElementKind::kBlock) + closing;
}

std::string ConvertElement(ElementKind kind, std::string_view attributes, std::string_view inner,
                           std::string_view tag, std::string_view ubb) {
  switch (kind) {
    case ElementKind::kSimple: return SimpleElement(inner, tag, ubb);
    case ElementKind::kLink: return LinkElement(attributes, inner, tag);
    case ElementKind::kFont: return FontElement(attributes, inner, tag);
    case ElementKind::kList: return ListElement(attributes, inner, tag);
    case ElementKind::kListItem: return ListItemElement(inner, tag);
    case ElementKind::kBlock: return BlockElement(attributes, inner, tag);
  }
  return std::string(inner);
}

// Characters that end a tag name before ">": blank, tab, CR, LF, form feed and "=".
bool IsTagNameEnd(char c) { return c == ' ' || c == '=' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

}  // namespace

std::string ConvertElements(std::string_view tag, std::string_view text, ElementKind kind,
                            std::string_view ubb_tag) {
  // Depth 0 means this is the outermost call, so the step count left by an earlier walk is
  // cleared. At either limit the text comes back unconverted.
  if (budget.depth == 0) budget.steps = 0;  // a fresh walk
  if (budget.depth >= kMaxDepth || budget.steps > kMaxWalkSteps) return std::string(text);
  struct DepthGuard {
    DepthGuard() { ++budget.depth; }
    ~DepthGuard() { --budget.depth; }
  } guard;

  // Positions found in the lower-cased copy index the original text directly, since lowering
  // changes only ASCII letters in place.
  const std::string t = LowerAsciiCopy(tag);
  const std::string open = "<" + t;
  const std::string close = "</" + t + ">";
  const std::string lower = LowerAsciiCopy(text);
  constexpr auto npos = std::string::npos;
  // Every occurrence of the open and close texts, found once: the text
  // itself is not changed while it is walked.
  std::vector<std::size_t> opens, closes;
  // The start candidates are every "<" + tag, so "<b" also lists "<br" and "<blockquote"; the name
  // check below tells real start tags apart. Closings are exact, e.g. "</b>".
  for (std::size_t at = lower.find(open); at != npos; at = lower.find(open, at + 1)) opens.push_back(at);
  for (std::size_t at = lower.find(close); at != npos; at = lower.find(close, at + 1)) closes.push_back(at);
  budget.steps += text.size();

  std::string out;
  std::size_t done = 0;  // text before this is already in `out`
  std::size_t pos = 0;
  while (budget.steps <= kMaxWalkSteps) {
    const auto next = std::lower_bound(opens.begin(), opens.end(), pos);
    if (next == opens.end()) break;
    const std::size_t start = *next;
    // The end of the start tag: the first ">" outside quotes.
    std::size_t name_end = npos, gt = npos;
    char quote = 0;
    // A quote closes only on the same character, so a ">" inside a value such as title="a>b" does
    // not end the tag.
    for (std::size_t i = start + 1; i < text.size(); ++i) {
      const char c = text[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        gt = i;
        break;
      } else if (name_end == npos && IsTagNameEnd(c)) {
        name_end = i;
      }
    }
    if (gt == npos) break;
    budget.steps += gt - start;
    // The name runs to the first blank, "=" or ">" and must equal the tag. For "b", "<b class=x>"
    // passes, while "<br>" and "<bx>" are skipped past their ">".
    if (lower.compare(start + 1, std::min(name_end, gt) - start - 1, t) != 0 ||
        std::min(name_end, gt) - start - 1 != t.size()) {
      pos = gt + 1;
      continue;
    }
    // The matching close: skip one close for every further open before it.
    std::size_t ic = std::lower_bound(closes.begin(), closes.end(), gt + 1) - closes.begin();
    if (ic == closes.size()) break;
    std::size_t io = std::lower_bound(opens.begin(), opens.end(), gt + 1) - opens.begin();
    // Each further candidate start before the current close pushes the match one close further.
    // For "<b>1<b>2</b>3</b>" the opens are at 0 and 4 and the closes at 8 and 13: open 4 comes
    // before close 8, so the outer element ends at 13.
    while (io < opens.size() && ic < closes.size() && opens[io] < closes[ic]) {
      ++io;
      ++ic;
      ++budget.steps;
    }
    // There are too few closes for the nesting, so this start tag stays as text and the search
    // resumes after it.
    if (ic == closes.size()) {
      pos = gt + 1;
      continue;
    }
    const std::size_t end = closes[ic];
    budget.steps += end - gt;
    const std::string_view attributes = text.substr(start + open.size(), gt - start - open.size());
    const std::string_view inner = text.substr(gt + 1, end - gt - 1);
    // Text between elements is copied as is. pos moves past the close, so converted output is
    // never rescanned at this level.
    out.append(text.substr(done, start - done));
    out += ConvertElement(kind, attributes, inner, t, ubb_tag);
    done = pos = end + close.size();
  }
  out.append(text.substr(done));
  return out;
}

// The third group is the value after "=", optional blanks and an optional quote, ending at the
// next quote, the end or ">". For example href="a.htm" target=x gives "a.htm".
std::string AttrValue(std::string_view name, std::string_view attributes) {
  return FirstGroup(std::string(name) + R"((\s+?)?\=(\s+?)?[\"']?(.+?)([\"']|$|>))", attributes, 3);
}

// Finds the prefix ignoring ASCII case. A quoted value runs to the same quote and an unquoted one
// to the next blank, so ' face="Arial" size=3' gives "Arial" for "face=" and "3" for "size=".
std::string PrefixedAttrValue(std::string_view prefix, std::string_view attributes) {
  const std::string lower = LowerAsciiCopy(attributes);
  const std::size_t found = lower.find(LowerAsciiCopy(prefix));
  if (prefix.empty() || found == std::string::npos) return {};
  const std::size_t after = found + prefix.size();
  if (after >= attributes.size()) return {};
  const char first = attributes[after];
  const bool quoted = first == '"' || first == '\'';
  const char delimiter = quoted ? first : ' ';
  const std::size_t end = attributes.find(delimiter, after + 1);
  std::string_view value;
  if (end == std::string_view::npos) {
    value = attributes.substr(after);
  } else {
    value = attributes.substr(after + (quoted ? 1 : 0), end - after - (quoted ? 1 : 0));
  }
  return std::string(TrimBlanks(value));
}

// Style tags are appended to opening and prepended to closing, so they nest inside any tags the
// caller already put there.
void StyleTags(std::string_view attributes, std::string& opening, std::string& closing) {
  std::string style = AttrValue("style", attributes);
  if (style.empty()) return;
  // A colour given at the start as rgb() is written in hexadecimal.
  const std::vector<RegexMatch> rgb =
      RegexExecute(R"(^(?:\s|)color:\s*rgb\((\d+),\s*(\d+),\s*(\d+)\)(;?))", style, false);
  // An rgb() colour at the start is rewritten in place, e.g. "color: rgb(255, 0, 10);" becomes
  // "color:#FF000A;", which the colour row then reads. A component that does not fit an int leaves
  // the style unchanged.
  if (!rgb.empty() && rgb[0].groups.size() >= 4) {
    std::string hex = "color:#";
    bool fits = true;
    for (int k = 0; k < 3; ++k) {
      const std::string& digits = rgb[0].groups[k];
      std::int32_t value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      fits = fits && error == std::errc() && end == digits.data() + digits.size();
      if (fits) hex += Hex2(value);
    }
    if (fits && style.starts_with(rgb[0].whole)) {
      style = hex + rgb[0].groups[3] + style.substr(rgb[0].whole.size());
    }
  }
  // Rows are checked in table order, each once. So "font-weight:bold; color:red" gives only "[b]",
  // because colour must come first.
  for (const StyleRow& row : kStyleMap) {
    const std::vector<RegexMatch> match = RegexExecute(row.pattern, style, false);
    if (match.empty()) continue;
    const std::string value = match[0].groups.empty() ? std::string() : match[0].groups[0];
    opening += "[" + std::string(row.name) + (row.with_value ? "=" + value : std::string()) + "]";
    closing = "[/" + std::string(row.name) + "]" + closing;
  }
}

// The width comes from a width attribute, else from a CSS width. Any background gives
// "[table=width,background]", with 98% when no width was found; width="600" bgcolor="#fff" gives
// "[table=600,#fff]".
std::string TableTag(std::string_view attributes) {
  std::string width = FirstGroup(R"(width=(["']?)(\d{1,4}%?)(\1))", attributes, 2);
  if (width.empty()) width = FirstGroup(R"(width\s?:\s?(\d{1,4})([px|%]))", attributes, 1);
  const std::string background = FirstGroup(
      R"((?:background|background-color|bgcolor)[:=]\s*(["']?)((rgb\(\d{1,3}%?,\s*\d{1,3}%?,\s*\d{1,3}%?\))|(#[0-9a-fA-F]{3,6})|([a-zA-Z]{1,20}))(\1))",
      attributes, 2);
  if (!background.empty()) return "[table=" + (width.empty() ? "98%" : width) + "," + background + "]";
  if (!width.empty()) return "[table=" + width + "]";
  return "[table]";
}

// colspan and rowspan default to 1. A width other than 0 or 100% gives "[td=c,r,w]"; without one,
// colspan="2" alone gives "[td=2,1]".
std::string CellTag(std::string_view attributes) {
  std::string columns = FirstGroup(R"(colspan=(["']?)(\d{1,2})(\1))", attributes, 2);
  std::string rows = FirstGroup(R"(rowspan=(["']?)(\d{1,2})(\1))", attributes, 2);
  const std::string width = FirstGroup(R"(width=(["']?)(\d{1,4}%?)(\1))", attributes, 2);
  if (columns.empty()) columns = "1";
  if (rows.empty()) rows = "1";
  if (!width.empty() && width != "0" && width != "100%") {
    return "[td=" + columns + "," + rows + "," + width + "]";
  }
  if (columns != "1" || rows != "1") return "[td=" + columns + "," + rows + "]";
  return "[td]";
}

// Without a src the empty result removes the tag. CSS px sizes are tried first, and if either is
// missing, the width and height attributes that are present override them. Both must be positive
// numbers for "[img=w,h]".
std::string ImageTag(std::string_view tag) {
  const std::string source = FirstGroup(R"(src=(["']?)([\s\S]+?)(\1)(\s|/>|>))", tag, 2);
  if (source.empty()) return {};
  std::string width = FirstGroup(R"(width\s?:\s?(\d{1,4})px)", tag, 1);
  std::string height = FirstGroup(R"(height\s?:\s?(\d{1,4})px)", tag, 1);
  if (width.empty() || height.empty()) {
    const std::string attr_width = FirstGroup(R"(width=(["']?)(\d+)(\1))", tag, 2);
    const std::string attr_height = FirstGroup(R"(height=(["']?)(\d+)(\1))", tag, 2);
    if (!attr_width.empty()) width = attr_width;
    if (!attr_height.empty()) height = attr_height;
  }
  int w = 0, h = 0;
  if (ParsePositive(width, w) && ParsePositive(height, h)) {
    return "[img=" + width + "," + height + "]" + source + "[/img]";
  }
  return "[img]" + source + "[/img]";
}

std::string HtmlToUbb(std::string_view html) {
  std::string text = DecodeUtf8(html, false);
  if (text.empty()) return text;

  // 1. Parts that carry no article text.
  for (std::string_view pattern : {
           R"(<style.*?>[\s\S]*?<\/style>)", R"(<script.*?>[\s\S]*?<\/script>)",
           R"(<noscript.*?>[\s\S]*?<\/noscript>)", R"(<select.*?>[\s\S]*?<\/select>)",
           R"(<object.*?>[\s\S]*?<\/object>)", R"(<!--[\s\S]*?-->)",
           R"(on[a-zA-Z]{3,16}\s?=\s?"[\s\S]*?")"}) {
    text = ReplaceAll(text, pattern, "");
  }
  // 2. Blank entities, then the only trim of the whole text.
  text = ReplaceAll(text, R"(&((#(32|127|160|173))|shy|nbsp);)", " ");
  text = std::string(TrimBlanks(text));

  // 3. Tables.
  text = ReplaceEachMatch(std::move(text), R"(<table([^>]*(width|background|background-color|bgcolor)[^>]*)>)",
                          [](const RegexMatch& m) { return TableTag(m.groups[0]); });
  text = ReplaceAll(text, R"(<table[^>]*>)", "[table]");
  text = ReplaceAll(text, R"(<tr[^>]*(?:background|background-color|bgcolor)[:=]\s*(["']?)([\(\)%,#\w]+)(\1)[^>]*>)",
                    "[tr=$2]");
  text = ReplaceAll(text, R"(<tr[^>]*>)", "[tr]");
  text = ReplaceEachMatch(std::move(text), R"(<td([^>]*(width|colspan|rowspan)[^>]*)>)",
                          [](const RegexMatch& m) { return CellTag(m.groups[0]); });
  text = ReplaceAll(text, R"(<td[^>]*>)", "[td]");
  text = ReplaceAll(text, R"(<\/td>)", "[/td]");
  text = ReplaceAll(text, R"(<\/tr>)", "[/tr]");
  text = ReplaceAll(text, R"(<\/table>)", "[/table]");

  // 4. Headings on one line.
  text = ReplaceAll(text, R"(<h([0-9]+)[^>]*>(.*)<\/h\1>)", "[size=$1]$2[/size]\n\n");
  // 5. Images.
  text = ReplaceEachMatch(std::move(text), R"(<img([^>]*src[^>]*)>)",
                          [](const RegexMatch& m) { return ImageTag(m.whole); });
  // 6. Named anchors keep their content.
  text = ReplaceAll(text, R"(<a\s+?name=(["']?)(.+?)(\1)[\s\S]*?>([\s\S]*?)<\/a>)", "$4");
  // 7. Breaks.
  text = ReplaceAll(text, R"(<br\s+?style=(["']?)clear: both;?(\1)[^\>]*>)", "");
  // Breaks with clear: both were removed on the previous line, so only the other breaks become
  // line feeds.
  text = ReplaceAll(text, R"(<br[^\>]*>)", "\n");
  // 8. Paired elements.
  for (const ElementRow& row : kElements) text = ConvertElements(row.tag, text, row.kind, row.ubb);
  // 9. Every remaining tag.
  text = ReplaceAll(text, R"(<[\/\!]*?[^<>]*?>)", "");
  // 10. Entities; "&amp;" first.
  for (const auto& [entity, character] : {std::pair<std::string_view, std::string_view>{"&amp;", "&"},
                                          {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}}) {
    // Entities are decoded after every tag was stripped, so "&lt;b&gt;" ends as literal "<b>"
    // text.
    text = ReplaceAllNoCase(text, entity, character);
  }
  return text;
}

}  // namespace kestrin::pattern
