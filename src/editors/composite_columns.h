// The composite columns of a collection rule as its editor pages read and
// write them: a list column (one name per line) beside block columns holding
// one "<@name@>content<@/name@>" block per name. Data items keep their
// pattern and options, collection pages their items and address rules, tidy
// groups their replace rules. Plain text in, plain text out: no widgets.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pattern/tidy.h"

namespace kestrin::editors {

// ---- blocks

// The block of `name` (first one, name compared without regard to case),
// untrimmed; empty when there is none.
std::string ReadBlock(std::string_view column, std::string_view name);

// The column after storing the block of `new_name` whose previous name was
// `old_name`: every block of either name removed (without regard to case),
// the rest stripped of control characters at both ends, CR LF + the new block
// appended, the whole trimmed. The stored block is always the last one.
std::string StoreBlock(std::string_view column, std::string_view old_name,
                       std::string_view new_name, std::string_view content);

// The column without any block of `name`, trimmed.
std::string RemoveBlock(std::string_view column, std::string_view name);

// ---- name lists

// The trimmed, non-empty lines of a list column.
std::vector<std::string> ListNames(std::string_view column);
// Names one per line joined by CR LF, trimmed as a whole.
std::string JoinNames(const std::vector<std::string>& names);
// Names compare without regard to ASCII letter case: their blocks could not
// be told apart otherwise.
bool SameName(std::string_view a, std::string_view b);
// Index of `name` in `names` other than `skip`, or -1.
int FindName(const std::vector<std::string>& names, std::string_view name, int skip = -1);

// base + the smallest number 1, 2, ... giving a name not in `names`
// ("数据项1", "新页面1", "新整理组1").
std::string NextFreeName(std::string_view base, const std::vector<std::string>& names);
// "复制于" + name, or with the smallest number 1, 2, ... appended when that
// name is taken.
std::string CopyName(std::string_view name, const std::vector<std::string>& names);

// Whether a typed name holds any of < > = [ ] / @ % ' (the extension field
// also refuses the full stop).
bool HasForbiddenNameChar(std::string_view text, bool extension);

// ---- data items

inline constexpr std::string_view kItemTitleName = "标题";
inline constexpr std::string_view kItemBodyName = "正文";
inline constexpr std::string_view kItemThumbName = "缩略图";
bool IsFixedItem(std::string_view name);
// The data items as the pages list them: the names of `userparaname`, with
// each of the three built-in items the column lacks added at the end (a new
// rule holds none). They reach the column with the next save of the list.
std::vector<std::string> DataItemNames(std::string_view userparaname);

// Which options the fixed-item rules leave enabled for an item.
struct ItemOptionState {
  bool name = true;      // the name can be changed (and the item deleted)
  bool multiple = true;  // 匹配多条内容
  bool has_files = true; // 包含下载文件
  bool file_url = true;  // 作为下载文件网址
};
ItemOptionState OptionStateFor(std::string_view name);

// The six values of a data item's `userparaflag` block.
struct ItemOptions {
  bool multiple = false;   // 匹配多条内容
  bool has_files = false;  // 包含下载文件
  bool file_url = false;   // 作为下载文件网址
  std::string tidy;        // 关联整理组 (empty: none)
  bool rewrite = false;    // 进行伪原创
  std::string extension;   // 指定扩展名
  bool operator==(const ItemOptions&) const = default;
};
// The values are read the way a run reads them (empty pieces skipped):
// fewer than four clear options 1 to 4, fewer than five option 5, and the
// extension is taken only from exactly six.
ItemOptions ParseItemOptions(std::string_view block);
// "-1"/"0" for the flags, a single blank for no tidy group, the extension
// trimmed with its dots removed; joined by ",".
std::string FormatItemOptions(const ItemOptions& options);

// What a data item save checks, in order; empty when the item may be saved.
// "采集项名称不能为空", "采集项名称重复，请修改",
// "数据项采集规则标记使用错误，请修改".
std::string CheckDataItem(const std::vector<std::string>& names, int self_index,
                          std::string_view name, std::string_view pattern);

// ---- collection pages

// The item names of a page's `pagesitem` block.
std::vector<std::string> PageItems(std::string_view pagesitem, std::string_view page);
// The data items assigned to no page: `userparaname` without every name in
// the `pagesitem` block of any page listed in `pagesname`.
std::vector<std::string> FreeDataItems(std::string_view userparaname, std::string_view pagesname,
                                       std::string_view pagesitem);
// "页面名称不能为空", "页面名称重复，请修改", or empty.
std::string CheckPageName(const std::vector<std::string>& names, int self_index,
                          std::string_view name);

// ---- tidy groups

using TidyRow = std::pair<std::string, std::string>;  // 原文代码, 替换为
// The rows of group `name` as its grid shows them.
std::vector<TidyRow> TidyRowsOf(std::string_view zhengliitem, std::string_view name);
// The rules text of rows: "<%~%>" + old + "<%=%>" + new + "<%~%>" ..., rows
// already present (letters compared without regard to case) dropped; an
// empty 原文代码 fails with its 1-based row.
pattern::TidyRulesText TidyTextOf(const std::vector<TidyRow>& rows);
// "整理组名称不能为空", "整理组名称重复，请修改", or empty.
std::string CheckTidyName(const std::vector<std::string>& names, int self_index,
                          std::string_view name);

}  // namespace kestrin::editors
