/*
 * Reads, runs, edits and stores tidy groups, each kept as a named block "<@name@>...<@/name@>"
 * inside the zhengliitem text. ReadTidyRules pulls one block with GetBlock and splits it into
 * old/new pairs. ApplyTidyGroup passes the text through those pairs in order with
 * ApplyReplaceRule, and reports a hit match limit once per group. BuildTidyRulesText does the
 * reverse of the split, producing the rules text that StoreTidyGroup wraps in a new block after
 * RemoveTidyGroup has cut the older ones out. The preset tables map the editor's menu actions to
 * rows of old texts.
 */
#include "pattern/tidy.h"

#include "pattern/regex.h"
#include "pattern/rule_pattern.h"

namespace kestrin::pattern {
namespace {

constexpr std::string_view kRuleSeparator = "<%~%>";
constexpr std::string_view kOldNewSeparator = "<%=%>";
constexpr std::string_view kBreakMarker = "<%br%>";
constexpr std::string_view kCrLf = "\r\n";

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Literal, case-sensitive replacement from left to right; replaced text is not scanned again, so
// "aaa" with "aa" to "b" gives "ba".
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// The block is trimmed, split at "<%~%>", and each piece is split at its first "<%=%>". For
// example "<%~%>a<%=%>b<%~%>" gives the pieces "", "a<%=%>b" and "", hence one rule from a to b.
std::vector<TidyRule> ReadTidyRules(std::string_view zhengliitem, std::string_view name) {
  std::vector<TidyRule> rules;
  std::string block(TrimBlanks(GetBlock(name, zhengliitem)));
  // Line breaks inside rules become markers so they survive the split.
  block = ReplaceAll(block, kCrLf, kBreakMarker);
  std::size_t pos = 0;
  // The <= lets a piece at the very end, even an empty one, be read before pos moves past the
  // block.
  while (pos <= block.size()) {
    std::size_t end = block.find(kRuleSeparator, pos);
    if (end == std::string::npos) end = block.size();
    std::string_view piece = std::string_view(block).substr(pos, end - pos);
    pos = end + kRuleSeparator.size();
    std::size_t split = piece.find(kOldNewSeparator);
    // Empty pieces and pieces without "<%=%>" are dropped without notice.
    if (piece.empty() || split == std::string_view::npos) continue;
    TidyRule rule;
    rule.old_text = ReplaceAllNoCase(piece.substr(0, split), kBreakMarker, kCrLf);
    rule.new_text = ReplaceAllNoCase(piece.substr(split + kOldNewSeparator.size()), kBreakMarker, kCrLf);
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::string ApplyTidyGroup(std::string_view zhengliitem, std::string_view text,
                           std::string_view name) {
  // A blank text comes back unchanged even if the group would insert something.
  if (TrimBlanks(text).empty() || TrimBlanks(name).empty()) return std::string(text);
  if (TrimBlanks(GetBlock(name, zhengliitem)).empty()) return std::string(text);
  std::string result(text);
  bool hit_limit = false;
  for (const TidyRule& rule : ReadTidyRules(zhengliitem, name)) {
    result = ApplyReplaceRule(result, rule.old_text, rule.new_text);
    hit_limit = hit_limit || LastMatchHitLimit();
  }
  if (hit_limit) NoteMatchLimit();  // any rule of the group, not just the last
  return result;
}

std::vector<std::string> PresetRules(int index) {
  switch (index) {
    case 0: return {"<<%var%>>"};
    // An element is removed with and without attributes: no blank after the
    // tag name where no other tag name starts with it; "<a" would also take
    // <abbr>, <area>, <audio>..., so the bare <a> has a row of its own.
    case 1: return {"<iframe<%var%></iframe>"};
    case 2: return {"<script<%var%></script>"};
    case 3: return {"<select<%var%></select>"};
    case 4: return {"<input<%var%>>"};
    case 5: return {"<textarea<%var%></textarea>"};
    case 6: return {"<object<%var%></object>"};
    case 7: return {"<form<%var%></form>"};
    // One "<t" row covers every tag whose name starts with t, such as table, tr and td, together
    // with their closing tags.
    case 8: return {"<t<%var%>>", "</t<%var%>>"};
    case 9: return {"<div<%var%>>", "</div>"};
    case 10: return {"<a <%var%>>", "<a>", "</a>"};
    case 11: return {"<font<%var%>>", "</font>"};
    case 12: return {" on<%var%>=\"<%var%>\""};
    case 13: return {"<table<%var%></table>"};
    case 14: return {"<div<%var%></div>"};
    default: return {};
  }
}

// Built once on first use; action zl_n sits at index n-1, which PresetActionRows relies on.
const std::vector<TidyPresetAction>& TidyPresetActions() {
  static const std::vector<TidyPresetAction> kActions = {
      {"zl_1", "默认整理规则", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"zl_2", "过滤全部Html标记", {0}},
      {"zl_3", "过滤所有链接", {10}},
      {"zl_4", "过滤表格标记", {8}},
      {"zl_5", "过滤表格", {13}},
      {"zl_6", "过滤层标记", {9}},
      {"zl_7", "过滤层", {14}},
      {"zl_8", "过滤script脚本", {2}},
      {"zl_9", "过滤事件脚本", {12}},
      {"zl_10", "过滤select选单", {3}},
      {"zl_11", "过滤form表单", {7}},
      {"zl_12", "过滤输入框1", {4}},
      {"zl_13", "过滤输入框2", {5}},
      {"zl_14", "过滤Iframe", {1}},
      {"zl_15", "过滤object对象", {6}},
      {"zl_16", "过滤字样式", {11}},
  };
  return kActions;
}

std::vector<std::string> PresetActionRows(int number) {
  std::vector<std::string> rows;
  const auto& actions = TidyPresetActions();
  if (number < 1 || number > static_cast<int>(actions.size())) return rows;
  for (int preset : actions[number - 1].presets) {
    for (std::string& row : PresetRules(preset)) rows.push_back(std::move(row));
  }
  return rows;
}

// The text is one leading "<%~%>" followed by old "<%=%>" new "<%~%>" for each rule. Rules a to x
// and then A to x give "<%~%>a<%=%>x<%~%>": the second rule is found in the lower-cased text and
// dropped. No rules at all gives just "<%~%>" with ok set.
TidyRulesText BuildTidyRulesText(const std::vector<TidyRule>& rules) {
  TidyRulesText result;
  result.text = kRuleSeparator;
  std::string lower = LowerAscii(result.text);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const TidyRule& rule = rules[i];
    if (rule.old_text.empty()) {
      result.bad_row = static_cast<int>(i) + 1;
      result.message = "原文代码不能为空，请修改第" + std::to_string(i + 1) + "条替换规则";
      // A failure returns no text and leaves ok false; the rules before the bad row are discarded
      // too.
      result.text.clear();
      return result;
    }
    std::string entry = rule.old_text;
    entry += kOldNewSeparator;
    entry += rule.new_text;
    entry += kRuleSeparator;
    std::string whole = LowerAscii(std::string(kRuleSeparator) + entry);
    // Putting the separator in front makes the search start at a rule boundary in the text built
    // so far.
    if (lower.find(whole) != std::string::npos) continue;
    result.text += entry;
    lower += LowerAscii(entry);
  }
  result.ok = true;
  return result;
}

std::string CheckTidyGroupName(std::string_view name, const std::vector<std::string>& names,
                               int self_index) {
  std::string_view trimmed = TrimBlanks(name);
  if (trimmed.empty()) return "整理组名称不能为空";
  std::string key = LowerAscii(trimmed);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (static_cast<int>(i) == self_index) continue;
    if (LowerAscii(TrimBlanks(names[i])) == key) return "整理组名称重复，请修改";
  }
  return {};
}

std::string RemoveTidyGroup(std::string_view zhengliitem, std::string_view name) {
  return RegexReplace(zhengliitem, BlockPattern(name), "", true);
}

// Both names are removed, so a rename drops the old block and saving over an existing name leaves
// a single block. With nothing else left the result starts with CR LF, e.g.
// "\r\n<@g@><%~%>a<%=%>b<%~%><@/g@>".
std::string StoreTidyGroup(std::string_view zhengliitem, std::string_view old_name,
                           std::string_view new_name, std::string_view rules_text) {
  std::string rest = RemoveTidyGroup(zhengliitem, old_name);
  rest = RemoveTidyGroup(rest, new_name);
  std::string out(TrimBlanks(rest));
  out += kCrLf;
  out += "<@";
  out += new_name;
  out += "@>";
  out += rules_text;
  out += "<@/";
  out += new_name;
  out += "@>";
  return out;
}

}  // namespace kestrin::pattern
