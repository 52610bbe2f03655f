/*
 * Maps article outcome codes to the labels shown to users, and strips a label's leading number for
 * text-only use.
 */
#include "storage/errflag.h"

#include <iterator>

namespace kestrin::storage {

std::string ErrflagLabel(int code) {
  static constexpr const char* kLabels[] = {
      "0 正常",         "1 文章重复",     "2 文章采集失败", "3 标题处理异常",
      "4 检查重复失败", "5 采集分页失败", "6 数据分析失败", "7 附件下载异常",
      "8 附件上传异常", "9 文章发布异常", "10 文章回复异常",
      "11 发布结果未知（可能未发送，也可能已发布）"};
  // Adding a code without adding its label stops the build here.
  static_assert(std::size(kLabels) == kLastErrflag + 1);
  if (code >= 0 && code <= kLastErrflag) return kLabels[code];
  return std::to_string(code);
}

std::string ErrflagText(int code) {
  const std::string label = ErrflagLabel(code);
  // A code outside the table has no blank in its label, so its bare number comes back whole.
  const std::size_t blank = label.find(' ');
  return blank == std::string::npos ? label : label.substr(blank + 1);
}

}  // namespace kestrin::storage
