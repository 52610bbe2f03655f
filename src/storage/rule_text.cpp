/*
 * Converts rule rows to and from a portable rule text. The text is a header of '#' comment lines
 * followed by one [column]…[/column] section per column, each holding the column's value as GBK
 * bytes in Base64 lines. Export walks the table's columns in a fixed catalogue order. Import
 * parses the sections against the same column list, checks and types every value, and inserts a
 * new row into an existing group inside one transaction. TextToRule runs ParseRuleText before
 * opening that transaction, so a malformed text fails without touching the database. The file also
 * converts rule text to and from file bytes, and turns tidy-group blocks of a collection rule into
 * editable text and back.
 */
#include "storage/rule_text.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <ctime>

#include "pattern/base64.h"
#include "pattern/rule_pattern.h"
#include "pattern/text_codec.h"
#include "storage/database.h"
#include "storage/local_time.h"

namespace kestrin::storage {
namespace {

// Decides how ValueText writes a column's value out and how ParseRuleText checks and types it on
// import.
enum class ColType { kText, kInt, kBool, kReal };

struct ColumnDef {
  const char* name;
  ColType type;
};

// One-letter aliases that keep the column tables below short.
constexpr ColType T = ColType::kText;
constexpr ColType I = ColType::kInt;
constexpr ColType B = ColType::kBool;
constexpr ColType R = ColType::kReal;

// The rule tables in their column order, as the schema creates them. A table
// that has further columns exports them after these, as text.
constexpr ColumnDef kCjColumns[] = {
    {"id", I}, {"name", T}, {"g_id", I}, {"Urllist", T}, {"autolist", B}, {"Urlautolist", T},
    {"autoliststart", T}, {"autolistend", T}, {"autostep", I}, {"RLlist", T}, {"RLlisttitle", T},
    {"Urlfile", T}, {"urlattr", T}, {"sort", I}, {"getall", B}, {"getnum", I}, {"getrandom", B},
    {"len_t", I}, {"lentl", I}, {"Compresspage", B}, {"charset", I}, {"accessdelay", I},
    {"isurlencode", B}, {"subpageflag", I}, {"subpagepost", B}, {"RLpage", T}, {"RLpageurl", T},
    {"URLpage", T}, {"subpageRL2", T}, {"subpageurl2", T}, {"subpagestart", T}, {"subpageend", T},
    {"subpagestep", I}, {"subpagecode", T}, {"subpageendcode", T}, {"pagesname", T},
    {"pagesitem", T}, {"pagesrule", T}, {"pagesurl", T}, {"userparaname", T}, {"userpararule", T},
    {"userparaflag", T}, {"zhengliname", T}, {"zhengliitem", T}, {"down", B}, {"filetype", T},
    {"filedownurl", T}, {"filedownsign", T}, {"URLlogin", T}, {"lgcookies", T},
    {"renderlist", B}, {"renderpage", B}, {"renderwait", T}, {"rendersettle", I}, {"rendertime", I},
    {"renderpics", B},
};
// Same layout as kCjColumns. logow and logoh are the only columns of type R in any of the three
// tables.
constexpr ColumnDef kKeyColumns[] = {
    {"id", I},         {"name", T},        {"g_id", I},       {"key_title", T}, {"key_content", T},
    {"mg_title", T},   {"mg_content", T},  {"Synword", T},    {"imgmark", B},   {"imgmarkfilename", T},
    {"imgwz", I},      {"imgalpha", I},    {"logow", R},      {"logoh", R},
};
constexpr ColumnDef kPostColumns[] = {
    {"id", I}, {"name", T}, {"g_id", I}, {"URLpost", T}, {"URLchk", T}, {"isreply", B},
    {"URLreply", T}, {"codepage", I}, {"URLfile", T}, {"ymupdir", I}, {"Len_t_s", I},
    {"Len_t_l", I}, {"Len_c_s", I}, {"len_c_l", I}, {"iscut", B}, {"isubb", B}, {"iscrlf", B},
    {"ptitle", T}, {"pcontent", T}, {"puser", T}, {"ppsw", T}, {"psurl", T}, {"pfiles", T},
    {"paralist", T}, {"para1", T}, {"userlist", T}, {"transmod", I}, {"TransLang", I},
    {"TransParas", T}, {"FTP", B}, {"FTPserver", T}, {"FTPport", I}, {"FTPuser", T},
    {"FTPpsw", T}, {"FTPpasv", B}, {"pathfile", T}, {"ftpdelay", I}, {"ftpisproxy", I},
    {"ftpproxyURL", T}, {"ftpproxyport", I}, {"ftpproxyuser", T}, {"ftpproxypwd", T},
    {"isloginpost", B}, {"postaddurl", T}, {"postcookies", T}, {"postokcode", T},
    {"postkind", I}, {"wpurl", T}, {"wpuser", T}, {"wppsw", T}, {"wpstatus", T}, {"wptimeitem", T}, {"wpcategories", T}, {"wpcatitem", T},
    {"wptags", T}, {"wptagitem", T}, {"wpauthor", T}, {"wptitleitem", T}, {"wpcontentitem", T}, {"wpexcerptitem", T}, {"wpslug", B},
};

// Columns added to rule_c for pages built by script, with their defaults. A
// rule exports them only when one differs from its default, so a rule that
// does not render exports exactly as before; a text without them imports
// with the defaults.
struct QuietColumn {
  const char* name;
  const char* fallback;
};
// fallback is compared with the column's text, so flags are listed as "0" and numbers as their
// decimal text.
constexpr QuietColumn kCjQuietColumns[] = {
    {"renderlist", "0"}, {"renderpage", "0"}, {"renderwait", ""},
    {"rendersettle", "500"}, {"rendertime", "20"}, {"renderpics", "0"},
};

// Returns true for a cj column listed in kCjQuietColumns whose text is empty or equals its
// fallback, which tells RuleToText to leave that section out. Example: rendersettle 500 is skipped
// and 600 is exported. A column not in the list, and any key or post column, is never skipped
// here.
bool AtQuietDefault(RuleKind kind, Statement& row, std::string_view column) {
  if (kind != RuleKind::kCj) return false;
  for (const QuietColumn& quiet : kCjQuietColumns) {
    if (!EqualsNoCase(column, quiet.name)) continue;
    const std::string value = row.Text(column);
    return value.empty() || value == quiet.fallback;
  }
  return false;
}

// Copies a fixed column table so that Catalogue can return one type for all three kinds.
template <std::size_t N>
std::vector<ColumnDef> ToVector(const ColumnDef (&defs)[N]) {
  return std::vector<ColumnDef>(defs, defs + N);
}

// A kind outside the switch gets an empty catalogue, so TableColumns would then treat every column
// as an extra text column.
std::vector<ColumnDef> Catalogue(RuleKind kind) {
  switch (kind) {
    case RuleKind::kCj: return ToVector(kCjColumns);
    case RuleKind::kKey: return ToVector(kKeyColumns);
    case RuleKind::kPost: return ToVector(kPostColumns);
  }
  return {};
}

// The table's columns in export order: the catalogue's order for the columns
// the table has (spelled as the catalogue spells them), then any others the
// table has, as text. Empty when the table cannot be read.
std::vector<ColumnDef> TableColumns(Database& db, RuleKind kind, std::vector<std::string>* names) {
  // present holds the table's actual column names. An empty list makes both callers report that
  // the table cannot be read.
  std::vector<std::string> present = db.Columns(RuleTable(kind));
  std::vector<ColumnDef> out;
  if (present.empty()) return out;
  // used stops one table column from matching two catalogue entries. Matching ignores case and the
  // catalogue's spelling goes into names, so a table column URLLIST is exported and imported as
  // Urllist. Catalogue columns the table lacks are skipped.
  std::vector<bool> used(present.size(), false);
  for (const ColumnDef& def : Catalogue(kind)) {
    for (std::size_t i = 0; i < present.size(); ++i) {
      if (!used[i] && EqualsNoCase(present[i], def.name)) {
        used[i] = true;
        out.push_back(def);
        names->push_back(def.name);
        break;
      }
    }
  }
  // Extra columns get a null name in their ColumnDef. Callers read the name from names, which
  // stays parallel to the returned vector. names is appended to, not cleared, so it must start
  // empty.
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (used[i]) continue;
    names->push_back(present[i]);
    out.push_back({nullptr, ColType::kText});
  }
  return out;
}

// Lowers ASCII letters only. Bytes of multi-byte UTF-8 characters are left as they are, so the
// result has the same length as the input.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Characters below the blank removed from both ends.
std::string_view StripBelowBlank(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) < ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) < ' ') text.remove_suffix(1);
  return text;
}

// The blank and characters below it removed from both ends.
std::string_view TrimBlank(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// Nothing but blanks (ASCII and the full-width blank) and control characters.
bool IsBlankName(std::string_view text) {
  // An empty string also counts as blank.
  while (!text.empty()) {
    if (static_cast<unsigned char>(text.front()) <= ' ')
      text.remove_prefix(1);
    else if (text.starts_with("\xE3\x80\x80"))
      text.remove_prefix(3);
    else
      return false;
  }
  return true;
}

// Outside text quoted in a message: one line, control characters as "?",
// at most 40 bytes (cut at a character boundary).
std::string Quote(std::string_view text) {
  // The 40-byte check runs only at a byte that starts a character (not a 10xxxxxx continuation
  // byte), so a multi-byte character is never cut. The ellipsis is added after the 40 bytes, so
  // the result can be longer. Example: 41 ASCII letters give the first 40 followed by the
  // ellipsis.
  std::string out;
  for (char c : text) {
    if (out.size() >= 40 && (static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      out += "…";
      break;
    }
    out += static_cast<unsigned char>(c) < ' ' || c == 0x7F ? '?' : c;
  }
  return out;
}

// to_chars without a format gives the shortest text that reads back as the same double, for
// example 1.0 as "1" and 0.5 as "0.5". The "0" covers a conversion error.
std::string FormatReal(double value) {
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "0";
  return std::string(buf, ptr);
}

// The column's value as the rule text carries it.
std::string ValueText(const Statement& row, const std::string& column, ColType type) {
  // NULL becomes an empty section for every type. Flags are written as True or False, which
  // ParseBool reads back.
  if (row.IsNull(column)) return "";
  switch (type) {
    case ColType::kText: return row.Text(column);
    case ColType::kInt: return std::to_string(row.Int(column));
    case ColType::kBool: return row.Bool(column) ? "True" : "False";
    case ColType::kReal: return FormatReal(row.Real(column));
  }
  return "";
}

std::string NotFoundMessage(RuleKind kind) {
  switch (kind) {
    case RuleKind::kCj: return "未找到该采集规则";
    case RuleKind::kKey: return "未找到该中间规则";
    case RuleKind::kPost: return "未找到该发布规则";
  }
  return "";
}

// Header line 2 shows the name on one line and without section brackets, so
// that no name can make the header look like a section; the name itself
// travels in its own section.
std::string HeaderName(std::string_view name) {
  // Example: the name "a[b]" followed by a tab and "c" appears in the header as "a(b) c".
  std::string out;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F)
      out += ' ';
    else if (c == '[')
      out += '(';
    else if (c == ']')
      out += ')';
    else
      out += c;
  }
  return out;
}

// Strict GBK: false when a byte sequence is not a GBK character.
bool GbkToUtf8Strict(std::string_view bytes, std::string* out) {
  *out = pattern::GbkToUtf8(bytes);
  // *out is set even when false is returned, so callers must not use it then.
  return out->find("\xEF\xBF\xBD") == std::string::npos;
}

// Accepts one optional leading '+', and the whole text must be a number as from_chars reads it,
// within int range even though the result is 64-bit. Example: "+42" gives 42; "42 ", "4.2" and
// "3000000000" give nothing. Callers trim blanks first.
std::optional<int64_t> ParseInt(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return value;
}

// The words are matched case-insensitively. Anything else must be an integer, where 0 is false and
// every other value is true. Example: "TRUE", "on" and "2" give true; "0" and "off" give false;
// "maybe" gives nothing.
std::optional<bool> ParseBool(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "no" || lower == "off") return false;
  if (std::optional<int64_t> n = ParseInt(text)) return *n != 0;
  return std::nullopt;
}

// The whole text must be a number. Infinities, NaN and values that from_chars reports as out of
// range are refused, so a real column never receives a non-finite value.
std::optional<double> ParseReal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// Wraps the name in double quotes and doubles any quote inside it, so a column named a"b appears
// in the SQL as "a""b".
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Lines of an edit box's text: split at CR LF, LF or CR; a line break at the
// end does not start another line.
std::vector<std::string_view> BoxLines(std::string_view text) {
  // Returns views into text, so text must outlive them. Example: "a\r\nb\rc\n" gives a, b and c;
  // "\n\n" gives two empty lines; empty text gives no lines.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

// Replaces non-overlapping matches from left to right and does not rescan the inserted text. from
// must not be empty; every call in this file passes a non-empty marker.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

// Matching is case-insensitive, and "mg" is accepted as a second word for the middle rule kind.
std::optional<RuleKind> ParseRuleKind(std::string_view word) {
  const std::string lower = Lower(word);
  if (lower == "cj") return RuleKind::kCj;
  if (lower == "key" || lower == "mg") return RuleKind::kKey;
  if (lower == "post") return RuleKind::kPost;
  return std::nullopt;
}

// These strings are also what TextToRule compares against lower(g_type) in Glist.
const char* RuleKindString(RuleKind kind) {
  switch (kind) {
    case RuleKind::kCj: return "cj";
    case RuleKind::kKey: return "key";
    case RuleKind::kPost: return "post";
  }
  return "";
}

const char* RuleTable(RuleKind kind) {
  switch (kind) {
    case RuleKind::kCj: return "rule_c";
    case RuleKind::kKey: return "rule_key";
    case RuleKind::kPost: return "rule_post";
  }
  return "";
}

const char* RuleKindWord(RuleKind kind) {
  switch (kind) {
    case RuleKind::kCj: return "采集";
    case RuleKind::kKey: return "中间";
    case RuleKind::kPost: return "发布";
  }
  return "";
}

// Only publish rules have secret columns. RuleToText empties these values unless
// options.include_secrets is set, but still writes their sections.
bool IsSecretColumn(RuleKind kind, std::string_view column) {
  return kind == RuleKind::kPost &&
         (EqualsNoCase(column, "FTPpsw") || EqualsNoCase(column, "ftpproxypwd") ||
          EqualsNoCase(column, "userlist") || EqualsNoCase(column, "postcookies") ||
          EqualsNoCase(column, "wppsw"));
}

RuleTextResult RuleToText(Database& db, RuleKind kind, int64_t id, const RuleTextOptions& options) {
  RuleTextResult result;
  std::vector<std::string> names;
  std::vector<ColumnDef> columns = TableColumns(db, kind, &names);
  if (columns.empty()) {
    result.message = std::string("无法读取规则表") + RuleTable(kind) + "：" + db.error();
    return result;
  }
  Statement row = db.Prepare(std::string("select * from ") + RuleTable(kind) + " where id=:id");
  row.Bind("id", id);
  if (!row.Step()) {
    // An empty statement error means the query ran and found no row, which gets the kind's
    // not-found message.
    result.message = row.error().empty() ? NotFoundMessage(kind) : "读取规则失败：" + row.error();
    return result;
  }
  result.name = row.Text("name");

  const std::string word = RuleKindWord(kind);
  std::string generated = options.generated_at;
  // options.generated_at, when given, replaces the current local time, so the output can be made
  // repeatable.
  if (generated.empty()) generated = FormatLocalTime(std::time(nullptr), kDateTimeFormat);
  std::vector<std::string> entries = {
      "# KS" + word + "规则文本",
      "# " + word + "规则名称：" + HeaderName(result.name),
      "# 版本号：2.2.4",
      "# 生成时间：" + generated,
      "#",
  };
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& column = names[i];
    if (EqualsNoCase(column, "id")) continue;
    if (AtQuietDefault(kind, row, column)) continue;
    std::string value = ValueText(row, column, columns[i].type);
    if (!options.include_secrets && IsSecretColumn(kind, column)) value.clear();
    std::string gbk;
    if (!pattern::TryUtf8ToGbk(value, gbk)) {
      result.message = "规则（" + Quote(result.name) + "）的[" + column +
                       "]含有GBK无法表示的字符，无法导出";
      return result;
    }
    const std::string lower = Lower(column);
    // Section names are written in lower case; ParseRuleText matches them case-insensitively.
    entries.push_back("[" + lower + "]\r\n" + pattern::Base64EncodeLines(gbk) + "\r\n[/" + lower + "]");
  }
  std::string text;
  for (const std::string& entry : entries) text += entry + "\r\n";
  // Every entry is followed by CR LF, and the strip removes the final one, so the text ends with
  // the last [/column] line. RuleTextFileBytes adds a final line break back when the text is
  // saved.
  result.text = std::string(StripBelowBlank(text));
  result.ok = true;
  return result;
}

// Reads the text against the table's current columns. Sections for columns the table lacks are
// ignored, and columns missing from the text are left out of values, so the insert leaves them to
// the table. Checks run in column order, and the first failing section ends the parse with a
// message.
ParsedRuleText ParseRuleText(Database& db, RuleKind kind, std::string_view text) {
  ParsedRuleText parsed;
  if (text.size() > kMaxRuleTextBytes) {
    parsed.message = "规则文本过大（" + std::to_string(text.size() >> 20) + "MB），最多" +
                     std::to_string(kMaxRuleTextBytes >> 20) + "MB";
    return parsed;
  }
  std::vector<std::string> names;
  std::vector<ColumnDef> columns = TableColumns(db, kind, &names);
  if (columns.empty()) {
    parsed.message = std::string("无法读取规则表") + RuleTable(kind) + "：" + db.error();
    return parsed;
  }
  // Section names are ASCII, so one lower-case copy serves every search.
  const std::string lower_text = Lower(text);
  // Lower keeps the length, so offsets found in lower_text point at the same bytes of text. Only
  // the first opening of each section counts.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& column = names[i];
    if (EqualsNoCase(column, "id") || EqualsNoCase(column, "g_id")) continue;
    const std::string lower = Lower(column);
    const std::string open = "[" + lower + "]";
    const std::size_t at = lower_text.find(open);
    if (at == std::string::npos) continue;
    const std::size_t start = at + open.size();
    // The content is at least one character long.
    const std::size_t close = start < lower_text.size() ? lower_text.find("[/" + lower + "]", start + 1)
                                                        : std::string::npos;
    // Example: for "[name][/name]", start points at the closing tag, the search from start + 1
    // fails, the search from start succeeds, and the column is skipped as if absent.
    if (close == std::string::npos) {
      // "[x][/x]" holds nothing and is no section; an opening with no closing
      // at all is a text cut short, which would lose the column unnoticed.
      if (lower_text.find("[/" + lower + "]", start) != std::string::npos) continue;
      parsed.message = "规则文本的[" + lower + "]段没有结束行[/" + lower + "]，规则文本不完整";
      return parsed;
    }
    // The size limit is checked on the raw section before decoding.
    if (close - start > kMaxRuleSectionChars) {
      parsed.message = "规则文本的[" + lower + "]段过大（" + std::to_string((close - start) >> 20) +
                       "MB），最多" + std::to_string(kMaxRuleSectionChars >> 20) + "MB";
      return parsed;
    }
    // The blanks and CR LF around the Base64 lines are trimmed before decoding; line breaks inside
    // are left to Base64Decode.
    const std::string_view content = TrimBlank(text.substr(start, close - start));
    std::optional<std::string> bytes = pattern::Base64Decode(content);
    if (!bytes) {
      parsed.message = "规则文本的[" + lower + "]段不是有效的Base64编码";
      return parsed;
    }
    std::string value;
    // A NUL byte is refused as well as bytes that are not GBK.
    if (!GbkToUtf8Strict(*bytes, &value) || value.find('\0') != std::string::npos) {
      parsed.message = "规则文本的[" + lower + "]段解码后不是GBK文本";
      return parsed;
    }
    ParsedRuleText::Value v;
    v.column = column;
    // Text columns keep the decoded value as it is. Number and flag columns are parsed from the
    // trimmed copy, and an empty one is added to values keeping whatever type Value starts with.
    const std::string_view trimmed = TrimBlank(value);
    switch (columns[i].type) {
      case ColType::kText:
        v.type = ParsedRuleText::Value::Type::kText;
        v.text = value;
        break;
      case ColType::kInt:
        if (!trimmed.empty()) {
          std::optional<int64_t> n = ParseInt(trimmed);
          if (!n) {
            parsed.message = "规则文本的[" + lower + "]段不是整数：" + Quote(value);
            return parsed;
          }
          v.type = ParsedRuleText::Value::Type::kInt;
          v.integer = *n;
        }
        break;
      case ColType::kBool:
        if (!trimmed.empty()) {
          std::optional<bool> b = ParseBool(trimmed);
          if (!b) {
            parsed.message = "规则文本的[" + lower + "]段不是“True”或“False”：" + Quote(value);
            return parsed;
          }
          // Flags are stored as the integers 1 or 0.
          v.type = ParsedRuleText::Value::Type::kInt;
          v.integer = *b ? 1 : 0;
        }
        break;
      case ColType::kReal:
        if (!trimmed.empty()) {
          std::optional<double> r = ParseReal(trimmed);
          if (!r) {
            parsed.message = "规则文本的[" + lower + "]段不是数字：" + Quote(value);
            return parsed;
          }
          v.type = ParsedRuleText::Value::Type::kReal;
          v.real = *r;
        }
        break;
    }
    // The name gets extra checks: no control characters, not blank (ASCII or full-width blanks),
    // and no more than kMaxRuleNameChars characters as CharLength counts them.
    if (EqualsNoCase(column, "name")) {
      for (char c : value) {
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) {
          parsed.message = "规则名称含有控制字符：" + Quote(value);
          return parsed;
        }
      }
      if (IsBlankName(value)) {
        parsed.message = "规则名称为空（只有空格）";
        return parsed;
      }
      if (pattern::CharLength(value) > kMaxRuleNameChars) {
        parsed.message = "规则名称过长（最多" + std::to_string(kMaxRuleNameChars) + "个字符）";
        return parsed;
      }
      parsed.name = value;
    }
    // sections counts every accepted section, empty ones included.
    ++parsed.sections;
    parsed.values.push_back(std::move(v));
  }
  parsed.ok = true;
  return parsed;
}

// Builds an insert that names g_id plus each parsed column, with parameters :v0, :v1 and so on in
// the order of values. The column names come from the table's own schema and are quoted. Returns
// the new row id, or 0 with *message set when the insert fails; message may be null.
int64_t InsertParsedRule(Database& db, RuleKind kind, int64_t g_id, const ParsedRuleText& rule,
                         std::string* message) {
  std::string columns = "g_id";
  std::string params = ":g_id";
  for (std::size_t i = 0; i < rule.values.size(); ++i) {
    columns += "," + QuoteIdentifier(rule.values[i].column);
    params += ",:v" + std::to_string(i);
  }
  Statement st = db.Prepare(std::string("insert into ") + RuleTable(kind) + " (" + columns +
                            ") values (" + params + ")");
  st.Bind("g_id", g_id);
  for (std::size_t i = 0; i < rule.values.size(); ++i) {
    const ParsedRuleText::Value& v = rule.values[i];
    const std::string p = "v" + std::to_string(i);
    switch (v.type) {
      case ParsedRuleText::Value::Type::kNull: st.BindNull(p); break;
      case ParsedRuleText::Value::Type::kText: st.Bind(p, v.text); break;
      case ParsedRuleText::Value::Type::kInt: st.Bind(p, v.integer); break;
      case ParsedRuleText::Value::Type::kReal: st.Bind(p, v.real); break;
    }
  }
  if (!st.Exec()) {
    if (message) *message = "导入规则失败：" + DescribeFailure(st.error_code(), st.error());
    return 0;
  }
  return db.LastInsertId();
}

// Parses first, outside any transaction. It then checks that group g_id exists for this kind and
// inserts the row, both inside tx, and commits. Every failure returns with ok false and a message;
// id, name and sections are set only on success.
RuleImportResult TextToRule(Database& db, RuleKind kind, int64_t g_id, std::string_view text) {
  RuleImportResult result;
  ParsedRuleText parsed = ParseRuleText(db, kind, text);
  if (!parsed.ok) {
    result.message = parsed.message;
    return result;
  }
  Transaction tx(db, true);
  if (!tx.active()) {
    result.message = "导入规则失败：" + DescribeFailure(db.error_code(), db.error());
    return result;
  }
  // g_type is compared lower-cased against cj, key or post, so a group of another kind with the
  // same id is refused.
  Statement group = db.Prepare("select count(*) from Glist where G_id=:g and lower(g_type)=:kind");
  group.Bind("g", g_id).Bind("kind", RuleKindString(kind));
  if (!group.Step() || group.Int(0) == 0) {
    result.message = std::string("没有编号为") + std::to_string(g_id) + "的" + RuleKindWord(kind) +
                     "规则分组";
    return result;
  }
  const int64_t id = InsertParsedRule(db, kind, g_id, parsed, &result.message);
  // InsertParsedRule has already written the message.
  if (id == 0) return result;
  if (!tx.Commit()) {
    result.message = "导入规则失败：" + DescribeFailure(db.error_code(), db.error());
    return result;
  }
  result.ok = true;
  result.id = id;
  result.name = parsed.name;
  result.sections = parsed.sections;
  return result;
}

// Reads only the first line, after an optional UTF-8 byte order mark. After trimming, that line
// must match exactly the first header line RuleToText writes.
std::optional<RuleKind> RuleTextHeaderKind(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t end = text.find_first_of("\r\n");
  std::string_view first = TrimBlank(text.substr(0, end));
  for (RuleKind kind : {RuleKind::kCj, RuleKind::kKey, RuleKind::kPost}) {
    if (first == std::string("# KS") + RuleKindWord(kind) + "规则文本") return kind;
  }
  return std::nullopt;
}

// Every line, the last one included, ends in CR LF, whatever line breaks the edit box used. The
// result goes to *bytes as GBK, or the function returns false with a message when a character has
// no GBK form.
bool RuleTextFileBytes(std::string_view text, std::string* bytes, std::string* message) {
  std::string lines;
  for (std::string_view line : BoxLines(text)) {
    lines.append(line);
    lines += "\r\n";
  }
  if (!pattern::TryUtf8ToGbk(lines, *bytes)) {
    if (message) *message = "规则文本含有GBK无法表示的字符，无法保存";
    return false;
  }
  return true;
}

std::optional<std::string> RuleTextFromFileBytes(std::string_view bytes, std::string* message) {
  if (bytes.size() > kMaxRuleTextBytes) {
    if (message)
      *message = "规则文件过大（" + std::to_string(bytes.size() >> 20) + "MB），最多" +
                 std::to_string(kMaxRuleTextBytes >> 20) + "MB";
    return std::nullopt;
  }
  // A GBK file with Chinese text is practically never valid UTF-8; a text
  // saved as UTF-8 by another editor is taken as it is. The sections are
  // ASCII either way, and the header is not read.
  if (pattern::IsValidUtf8(bytes)) return std::string(bytes);
  // This branch uses the plain conversion, not GbkToUtf8Strict, so bytes it cannot map do not fail
  // here.
  return pattern::GbkToUtf8(bytes);
}

// Takes the named group's block out of zhengliitem and puts each <%~%> marker on its own line for
// editing. Example: a<%~%>b becomes a, <%~%> and b on three lines. TextToTidyGroup reverses this
// layout.
std::string TidyGroupToText(std::string_view zhengliitem, std::string_view name) {
  const std::string block = pattern::GetBlock(name, zhengliitem);
  return std::string(StripBelowBlank(ReplaceAll(block, "<%~%>", "\r\n<%~%>\r\n")));
}

TidyGroupImport TextToTidyGroup(std::string_view text, const std::vector<std::string>& names,
                                std::string_view zhengliitem) {
  TidyGroupImport result;
  // Text without a <%=%> marker is refused before anything is built.
  if (text.find("<%=%>") == std::string_view::npos) {
    result.message = "无效的规则数据，请重新输入";
    return result;
  }
  const std::string base = "导入整理组";
  auto taken = [&](const std::string& candidate) {
    for (const std::string& n : names)
      if (n == candidate) return true;
    return false;
  };
  result.name = base;
  // Uses the base name if no existing group has it; otherwise it tries the base followed by 1, 2
  // and so on until a name is free. The comparison is exact.
  for (int n = 1; taken(result.name); ++n) result.name = base + std::to_string(n);

  std::string list;
  for (const std::string& n : names) list += n + "\r\n";
  list += result.name;
  // The new name is appended to the existing names, one per line. Trimming means an empty list
  // yields the new name alone.
  result.zhengliname = std::string(TrimBlank(list));

  // content gets an extra CR LF at both ends, and each line ends in CR LF. The replace then undoes
  // the layout of TidyGroupToText, so a marker on its own line is joined back to its neighbours.
  std::string content = "\r\n";
  for (std::string_view line : BoxLines(text)) {
    content.append(line);
    content += "\r\n";
  }
  content += "\r\n";
  content = ReplaceAll(content, "\r\n<%~%>\r\n", "<%~%>");
  // The new <@name@>…<@/name@> block goes on its own line after the trimmed existing zhengliitem.
  result.zhengliitem = std::string(TrimBlank(zhengliitem)) + "\r\n<@" + result.name + "@>" + content +
                       "<@/" + result.name + "@>";
  result.ok = true;
  return result;
}

}  // namespace kestrin::storage
