/*
 * Reads and writes the composite text columns of a collection rule. Block columns are rewritten
 * through pattern's block regex and then trimmed; list columns are split on line feeds and joined
 * with CR LF. Names are compared without regard to ASCII case everywhere, so blocks of "Page" and
 * "page" count as one name. The data-item, page and tidy helpers build on these: free items are
 * the data item names minus every item in any page's block, and all three name checks share
 * CheckNamed.
 */
#include "editors/composite_columns.h"

#include "pattern/rule_pattern.h"

namespace kestrin::editors {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// Only A–Z move, by 32 ('A' 65 to 'a' 97). UTF-8 bytes of Chinese names are 0x80 or above and stay
// as they are, so those names compare exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Strips characters below the blank (not the blank itself) from both ends.
std::string_view StripControls(std::string_view text) {
  // For example "\r\n<@a@>x<@/a@>\r\n" becomes "<@a@>x<@/a@>", so line breaks do not pile up
  // before the block StoreBlock appends.
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) < 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) < 0x20) --end;
  return text.substr(begin, end - begin);
}

std::string RemoveBlocksOf(std::string_view column, std::string_view name) {
  // An empty name builds no pattern; the column comes back unchanged.
  if (name.empty()) return std::string(column);
  return pattern::RegexReplace(column, pattern::BlockPattern(name), "", true);
}

// Pieces are not trimmed. Empty pieces are skipped: "a,,b," gives "a", "b", and a piece of a
// single blank is kept. Looping while start <= size handles the last piece.
std::vector<std::string> SplitNonEmpty(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Examples: "TRUE" and "-1" are true; "0", "00", "+", "1x" and "" are false.
bool ReadFlag(std::string_view piece) {
  std::string_view text = pattern::TrimBlanks(piece);
  if (text.empty()) return false;
  if (SameName(text, "true")) return true;
  if (SameName(text, "false")) return false;
  // Any other number but zero counts as ticked, as the run reads it.
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return false;
  bool nonzero = false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    if (text[i] != '0') nonzero = true;
  }
  return nonzero;
}

std::string CheckNamed(const std::vector<std::string>& names, int self_index, std::string_view name,
                       const char* empty_message, const char* taken_message) {
  std::string_view trimmed = pattern::TrimBlanks(name);
  if (trimmed.empty()) return empty_message;
  if (FindName(names, trimmed, self_index) >= 0) return taken_message;
  return {};
}

}  // namespace

std::string ReadBlock(std::string_view column, std::string_view name) {
  return pattern::GetBlock(name, column);
}

std::string StoreBlock(std::string_view column, std::string_view old_name,
                       std::string_view new_name, std::string_view content) {
  // Example: column "<@a@>1<@/a@>\r\n<@b@>2<@/b@>", old name a, new name c, content 9 gives
  // "<@b@>2<@/b@>\r\n<@c@>9<@/c@>".
  std::string rest = RemoveBlocksOf(pattern::TrimBlanks(column), old_name);
  rest = RemoveBlocksOf(rest, new_name);
  std::string out(StripControls(rest));
  out += kCrLf;
  out += "<@";
  out += new_name;
  out += "@>";
  out += content;
  out += "<@/";
  out += new_name;
  out += "@>";
  return std::string(pattern::TrimBlanks(out));
}

std::string RemoveBlock(std::string_view column, std::string_view name) {
  return std::string(pattern::TrimBlanks(RemoveBlocksOf(column, name)));
}

// Split on LF only; blank lines are dropped, and order and duplicates are kept.
std::vector<std::string> ListNames(std::string_view column) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= column.size()) {
    std::size_t end = column.find('\n', start);
    if (end == std::string_view::npos) end = column.size();
    std::string_view line = pattern::TrimBlanks(column.substr(start, end - start));
    if (!line.empty()) names.emplace_back(line);
    start = end + 1;
  }
  return names;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += kCrLf;
    out += name;
  }
  return std::string(pattern::TrimBlanks(out));
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Stored names are trimmed before comparing; the sought name is compared as given.
int FindName(const std::vector<std::string>& names, std::string_view name, int skip) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (static_cast<int>(i) != skip && SameName(pattern::TrimBlanks(names[i]), name))
      return static_cast<int>(i);
  }
  return -1;
}

// Names {"新页面1", "新页面3"} give "新页面2". The list is finite, so the loop always ends.
std::string NextFreeName(std::string_view base, const std::vector<std::string>& names) {
  for (int n = 1;; ++n) {
    std::string candidate = std::string(base) + std::to_string(n);
    if (FindName(names, candidate) < 0) return candidate;
  }
}

std::string CopyName(std::string_view name, const std::vector<std::string>& names) {
  // If "复制于X" is taken, NextFreeName tries "复制于X1", "复制于X2", and so on.
  std::string base = "复制于" + std::string(name);
  if (FindName(names, base) < 0) return base;
  return NextFreeName(base, names);
}

bool HasForbiddenNameChar(std::string_view text, bool extension) {
  // Scans bytes; multibyte UTF-8 bytes never equal these ASCII characters.
  for (char c : text) {
    switch (c) {
      case '<': case '>': case '=': case '[': case ']': case '/': case '@': case '%': case '\'':
        return true;
      case '.':
        if (extension) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool IsFixedItem(std::string_view name) {
  return name == kItemTitleName || name == kItemBodyName || name == kItemThumbName;
}

std::vector<std::string> DataItemNames(std::string_view userparaname) {
  // The built-ins are matched without regard to case, so a stored "标题" is not added twice.
  std::vector<std::string> names = ListNames(userparaname);
  for (std::string_view fixed : {kItemTitleName, kItemBodyName, kItemThumbName})
    if (FindName(names, fixed) < 0) names.emplace_back(fixed);
  return names;
}

// Example: 标题 gives name false, file_url false, has_files false, multiple true; 缩略图 turns off
// everything but file_url.
ItemOptionState OptionStateFor(std::string_view name) {
  ItemOptionState state;
  state.name = !IsFixedItem(name);
  if (name == kItemTitleName || name == kItemBodyName) state.file_url = false;
  if (name == kItemTitleName || name == kItemThumbName) state.has_files = false;
  if (name == kItemThumbName) state.multiple = false;
  return state;
}

// Format writes a lone blank for no tidy group so that piece is not skipped. An empty extension
// leaves a trailing "," whose empty piece is dropped: "-1,0,0, ,0," reads as five values with no
// extension.
ItemOptions ParseItemOptions(std::string_view block) {
  ItemOptions options;
  const std::vector<std::string> values = SplitNonEmpty(block, ',');
  if (values.size() < 4) return options;
  options.multiple = ReadFlag(values[0]);
  options.has_files = ReadFlag(values[1]);
  options.file_url = ReadFlag(values[2]);
  options.tidy = std::string(pattern::TrimBlanks(values[3]));
  if (values.size() >= 5) options.rewrite = ReadFlag(values[4]);
  if (values.size() == 6) options.extension = std::string(pattern::TrimBlanks(values[5]));
  return options;
}

// Example: multiple on, no tidy group, extension ".jpg" gives "-1,0,0, ,0,jpg".
std::string FormatItemOptions(const ItemOptions& options) {
  auto flag = [](bool on) { return std::string(on ? "-1" : "0"); };
  std::string tidy(pattern::TrimBlanks(options.tidy));
  if (tidy.empty()) tidy = " ";
  std::string extension;
  for (char c : pattern::TrimBlanks(options.extension)) {
    if (c != '.') extension += c;
  }
  return flag(options.multiple) + "," + flag(options.has_files) + "," + flag(options.file_url) +
         "," + tidy + "," + flag(options.rewrite) + "," + extension;
}

std::string CheckDataItem(const std::vector<std::string>& names, int self_index,
                          std::string_view name, std::string_view pattern) {
  std::string message =
      CheckNamed(names, self_index, name, "采集项名称不能为空", "采集项名称重复，请修改");
  if (!message.empty()) return message;
  // The pattern is checked only after the name passes, so name messages come first.
  if (pattern.find("%><%") != std::string_view::npos) return "数据项采集规则标记使用错误，请修改";
  return {};
}

std::vector<std::string> PageItems(std::string_view pagesitem, std::string_view page) {
  return ListNames(ReadBlock(pagesitem, page));
}

// Example: data items A, B plus built-ins, with page P1 holding A and 标题: the result is B, 正文,
// 缩略图. Items listed under a page missing from pagesname still count as free.
std::vector<std::string> FreeDataItems(std::string_view userparaname, std::string_view pagesname,
                                       std::string_view pagesitem) {
  std::vector<std::string> assigned;
  for (const std::string& page : ListNames(pagesname)) {
    for (std::string& item : PageItems(pagesitem, page)) assigned.push_back(std::move(item));
  }
  std::vector<std::string> free;
  for (std::string& item : DataItemNames(userparaname)) {
    if (FindName(assigned, item) < 0) free.push_back(std::move(item));
  }
  return free;
}

std::string CheckPageName(const std::vector<std::string>& names, int self_index,
                          std::string_view name) {
  return CheckNamed(names, self_index, name, "页面名称不能为空", "页面名称重复，请修改");
}

std::vector<TidyRow> TidyRowsOf(std::string_view zhengliitem, std::string_view name) {
  std::vector<TidyRow> rows;
  // Each rule's texts are moved into a grid row (old text, new text).
  for (pattern::TidyRule& rule : pattern::ReadTidyRules(zhengliitem, name))
    rows.emplace_back(std::move(rule.old_text), std::move(rule.new_text));
  return rows;
}

pattern::TidyRulesText TidyTextOf(const std::vector<TidyRow>& rows) {
  std::vector<pattern::TidyRule> rules;
  rules.reserve(rows.size());
  for (const auto& [old_text, new_text] : rows) rules.push_back({old_text, new_text});
  return pattern::BuildTidyRulesText(rules);
}

std::string CheckTidyName(const std::vector<std::string>& names, int self_index,
                          std::string_view name) {
  return CheckNamed(names, self_index, name, "整理组名称不能为空", "整理组名称重复，请修改");
}

}  // namespace kestrin::editors
