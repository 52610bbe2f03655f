// What a "单击测试本规则" button of the collection rule editor asks for: the
// stage to try and the editor's values for it, taken from the fields as
// they show (saved or not). The editor hands the request to whatever runs
// step tests (StepTestHook); the online list tests read the saved rule, so
// the editor saves its row before it asks for one of those.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "net/fetch.h"

namespace kestrin::editors {

enum class StepTest {
  kListArea,         // 列表区域规则 (online)
  kListAnalysis,     // 列表分析规则 (online)
  kListCompose,      // 文章网址合成 (online)
  kDataItem,         // 数据项采集规则
  kSubPageAddress,   // 下级页面网址规则
  kSubPageCompose,   // 下级页面网址合成
  kPageArea,         // 分页区域规则 (RLpage)
  kPageLinks,        // 分页链接规则 (RLpageurl)
  kPageCompose,      // 分页网址合成 (URLpage)
  kUrlDecompose,     // 当前网址分解 (subpageRL2)
  kLogicalCompose,   // 分页网址合成 (subpageurl2)
  kTidyGroup,        // 数据整理: the group shown in the grid
};

struct StepTestRequest {
  StepTest test = StepTest::kListArea;
  int64_t rule_id = 0;  // the editor's saved row

  // kDataItem
  QString item_name, item_pattern;
  bool item_multiple = false;  // 匹配多条内容
  // kSubPageAddress, kSubPageCompose
  QString page_name, page_rule, page_compose;
  // kPageArea .. kPageCompose
  QString RLpage, RLpageurl, URLpage;
  // kUrlDecompose, kLogicalCompose: the fields as shown
  QString subpageRL2, subpageurl2, subpagestart, subpageend, subpagestep;
  // kPageArea .. kLogicalCompose: the rule's 正文 keeps only its first match
  // while pagination is set; the test warns under its result.
  bool content_keeps_first = false;
  // The offline tests read article pages: how the rule renders them (on:
  // the source dialog offers the rendered source too).
  net::RenderWish render;
  // kTidyGroup: 当前组标题 and the grid's rows (原文代码, 替换为)
  QString group_name;
  std::vector<std::pair<QString, QString>> group_rows;
};

// Runs a step test; set by whoever owns the step test windows. When null
// the buttons say that step tests are not available.
using StepTestHook = std::function<void(const StepTestRequest&)>;

}  // namespace kestrin::editors
