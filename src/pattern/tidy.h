// Tidy groups ("整理组"): named, ordered lists of replace rules that clean a
// data item after it is cut out of a page. A collection rule keeps its groups
// in `zhengliitem`, one named block per group holding
// "<%~%>" old "<%=%>" new "<%~%>" ... (line breaks inside stored as CR LF).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::pattern {

struct TidyRule {
  std::string old_text;  // literal with "<%var%>", "<%crlf%>", "<%blank%>", item-data markers
  std::string new_text;  // may reuse captured pieces; empty deletes the match
};

// The group's rules in order, read from the `zhengliitem` column text.
std::vector<TidyRule> ReadTidyRules(std::string_view zhengliitem, std::string_view name);

// The text after every rule of the group, each applied to the result of the
// one before. A blank text or name, or a missing or empty group, leaves the
// text unchanged.
std::string ApplyTidyGroup(std::string_view zhengliitem, std::string_view text,
                           std::string_view name);

// The old texts (one row each) that preset 0 to 14 adds to a group; empty for
// any other index.
std::vector<std::string> PresetRules(int index);

// The editor's preset menu entries zl_1 to zl_16.
struct TidyPresetAction {
  std::string_view action;   // "zl_1"
  std::string_view caption;  // "默认整理规则"
  std::vector<int> presets;  // preset indexes in the order their rows are added
};
const std::vector<TidyPresetAction>& TidyPresetActions();
// All rows that action zl_<number> (1 to 16) adds, in order.
std::vector<std::string> PresetActionRows(int number);

// The rules text of a group as the editor stores it. An empty old text stops
// with "原文代码不能为空，请修改第" + row (from 1) + "条替换规则"; a rule that
// already occurs in the text built so far (letters compared without case)
// is dropped.
struct TidyRulesText {
  bool ok = false;
  std::string text;
  std::string message;
  int bad_row = 0;  // 1-based row with the empty old text
};
TidyRulesText BuildTidyRulesText(const std::vector<TidyRule>& rules);

// The message that refuses a group name ("整理组名称不能为空",
// "整理组名称重复，请修改"), or empty when the trimmed name may be used by the
// group at self_index of names (-1 for a new group). Names that differ only in
// ASCII letter case count as the same: their blocks could not be told apart.
std::string CheckTidyGroupName(std::string_view name, const std::vector<std::string>& names,
                               int self_index);

// `zhengliitem` after saving a group: the blocks of its previous and new name
// removed, the rest trimmed, CR LF + the new block appended.
std::string StoreTidyGroup(std::string_view zhengliitem, std::string_view old_name,
                           std::string_view new_name, std::string_view rules_text);
// `zhengliitem` without the group's block(s).
std::string RemoveTidyGroup(std::string_view zhengliitem, std::string_view name);

}  // namespace kestrin::pattern
