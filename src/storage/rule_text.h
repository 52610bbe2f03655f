// The rule text: a collection, middle or publish rule as a plain text that
// another installation can read back, and a tidy group as text.
//
// Format (what RuleToText writes and TextToRule reads):
//
//   # KS采集规则文本                      five header lines; the reader ignores
//   # 采集规则名称：<name>                them ("采集" / "中间" / "发布" by kind)
//   # 版本号：2.2.4
//   # 生成时间：<local date and time>
//   #
//   [g_id]                                one section per column of the table
//   <Base64 of the value's GBK bytes>     but `id`, in the table's column order,
//   [/g_id]                               names in lower case
//   [name]
//   ...
//
// Lines end in CR LF. A value is first made text (whole numbers in decimal,
// floats in shortest form, Yes/No columns "True"/"False", NULL the empty
// text), then its GBK bytes are Base64 encoded and broken after every 76th
// character (also after the last one, so a 57-byte value is followed by an
// empty line inside its section). An empty value has an empty line as its
// section body. As a file the text is GBK, every line ended by CR LF.
//
// Reading: a section is the text between "[" + column + "]" and the nearest
// following "[/" + column + "]", at least one character, names compared
// without regard to case. Characters outside the Base64 alphabet are skipped.
// `g_id` comes from the caller, never from the text; columns without a
// section keep the new row's defaults; sections of unknown columns are
// ignored.
//
// Texts handled here are UTF-8 (what an edit box holds); RuleTextFileBytes and
// RuleTextFromFileBytes convert to and from the GBK file.
//
// Nothing here throws. Every failure comes back as a message in the user's
// words, and a failed import writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::storage {

class Database;

enum class RuleKind { kCj, kKey, kPost };

// "cj", "key" or "post" (letter case ignored; "mg" is taken for "key").
std::optional<RuleKind> ParseRuleKind(std::string_view word);
// "cj", "key", "post": the kind string of Glist.g_type.
const char* RuleKindString(RuleKind kind);
// "rule_c", "rule_key", "rule_post".
const char* RuleTable(RuleKind kind);
// "采集", "中间", "发布": the kind word of the header.
const char* RuleKindWord(RuleKind kind);

// Size limits, checked before anything is decoded.
inline constexpr std::size_t kMaxRuleTextBytes = 32u << 20;    // a whole text or file
inline constexpr std::size_t kMaxRuleSectionChars = 8u << 20;  // one section's content
inline constexpr std::size_t kMaxRuleNameChars = 255;          // the decoded name

// The columns whose values are secrets: the publish rule's FTP password, FTP
// proxy password, posting accounts and the cookies of its logged-in session.
// They are written empty unless asked.
bool IsSecretColumn(RuleKind kind, std::string_view column);

struct RuleTextOptions {
  // Write FTPpsw, ftpproxypwd, userlist, postcookies and wppsw with their values.
  // Off: those sections are written empty.
  bool include_secrets = false;
  // Header line 4's date and time; empty: the current local time
  // ("YYYY-MM-DD HH:MM:SS"). Tests fix it to compare bytes.
  std::string generated_at;
};

struct RuleTextResult {
  bool ok = false;
  std::string text;     // UTF-8, lines joined by CR LF, no line break at the end
  std::string name;     // the rule's name
  std::string message;  // why not, when !ok
};

// The rule text of rule `id` of `kind`. Fails (with a message) when there is
// no such rule or a value holds a character GBK cannot hold.
RuleTextResult RuleToText(Database& db, RuleKind kind, int64_t id, const RuleTextOptions& options = {});

// A rule text read and checked, not yet stored. Every value is already
// converted to its column's type, so storing cannot fail on a value.
struct ParsedRuleText {
  bool ok = false;
  std::string message;  // why not, when !ok
  std::string name;     // decoded `name` ("" when the text has no name section)
  int sections = 0;     // sections found for columns of the table (g_id not counted)
  struct Value {
    std::string column;
    enum class Type { kNull, kText, kInt, kReal } type = Type::kNull;
    std::string text;
    int64_t integer = 0;
    double real = 0;
  };
  std::vector<Value> values;  // in column order
};

// Reads `text` against the columns of the kind's table. Refuses (message,
// !ok): an unknown table, a text over kMaxRuleTextBytes, a section over
// kMaxRuleSectionChars, a section opened but never closed (a text cut
// short), a section that is not Base64 or not GBK, a value its column cannot
// take (a number, a Yes/No), a name that is blank, has control characters or
// is longer than kMaxRuleNameChars.
ParsedRuleText ParseRuleText(Database& db, RuleKind kind, std::string_view text);

// Inserts a parsed rule into group `g_id` in one statement (no transaction of
// its own, so a caller can put it into one with other writes). Returns the
// new id, or 0 with `message` set.
int64_t InsertParsedRule(Database& db, RuleKind kind, int64_t g_id, const ParsedRuleText& rule,
                         std::string* message);

struct RuleImportResult {
  bool ok = false;
  int64_t id = 0;       // the new rule's id
  std::string name;     // its name, for the tree node
  int sections = 0;     // sections that set a column
  std::string message;  // why not, when !ok
};

// ParseRuleText, a check that `g_id` is a group of the kind, and the insert,
// in one transaction. Nothing is written when anything fails. A text with no
// matching section still adds a rule with the defaults and an empty name.
RuleImportResult TextToRule(Database& db, RuleKind kind, int64_t g_id, std::string_view text);

// The kind named by header line 1 ("# KS" + kind word + "规则文本"), if the
// text starts with such a line. The reader does not need it; the headless
// import uses it to refuse a text of another kind.
std::optional<RuleKind> RuleTextHeaderKind(std::string_view text);

// The text as a file: GBK, every line ended by CR LF (lines of the text may be
// separated by CR LF, LF or CR). False with a message when a character does
// not fit GBK.
bool RuleTextFileBytes(std::string_view text, std::string* bytes, std::string* message);
// A file's bytes as text: GBK decoded; bytes that are not GBK but are valid
// UTF-8 are taken as UTF-8. nullopt with a message when over
// kMaxRuleTextBytes or neither.
std::optional<std::string> RuleTextFromFileBytes(std::string_view bytes, std::string* message);

// ---- tidy groups as text (the collection rule editor's tidy group page)

// Group `name`'s block of `zhengliitem` with every "<%~%>" (any case) on a line
// of its own, trimmed.
std::string TidyGroupToText(std::string_view zhengliitem, std::string_view name);

struct TidyGroupImport {
  bool ok = false;
  std::string message;      // "无效的规则数据，请重新输入" when the text has no "<%=%>"
  std::string name;         // "导入整理组", or with the smallest free number
  std::string zhengliname;  // the group names with the new one, one a line
  std::string zhengliitem;  // the column with the new block appended
};

// A tidy group read from text: a new group added after `names` (the list of
// tidy groups) with `zhengliitem`'s current value.
TidyGroupImport TextToTidyGroup(std::string_view text, const std::vector<std::string>& names,
                                std::string_view zhengliitem);

}  // namespace kestrin::storage
