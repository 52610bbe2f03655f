// The checks and cleaning of the collection rule editor's single-column
// fields, apart from the window: what leaving a field does to its text and
// which message it shows, and the problems a pattern field shows at once
// under the field while the user types.
#pragma once

#include <QString>

namespace kestrin::editors {

// A field's text after its processing; `message` is empty when the check
// passed, else the message to show (`line`: the failing line, from 0, or -1).
struct FieldResult {
  QString text;
  QString message;
  int line = -1;
  bool ok() const { return message.isEmpty(); }
};

// Blanks and control characters removed at both ends of the whole text.
QString TrimField(const QString& text);
// Every line trimmed, empty lines deleted; lines joined by "\n".
QString CleanFieldLines(const QString& text);

// 下载文件扩展名: none of . < > = [ ] / @ % | ' ` ; cleaned either way.
FieldResult CheckFiletype(const QString& text);
// 有效网址HTML属性名: at least one name; each of letters, digits, underscores.
FieldResult CheckUrlattr(const QString& text);
// 动态下载Url: cleaned only.
FieldResult CheckFiledownurl(const QString& text);
// 文件网址HTML属性名: at least one name while downloads are on; no blanks.
FieldResult CheckFiledownsign(const QString& text, bool down);
// Two markers side by side ("%><%"): "规则标记使用错误，请修改".
bool MarkersTouch(const QString& text);
// The start and end numbers of automatic lists and logical paging: a whole,
// non-negative number; anything else becomes "1" with the message.
FieldResult CheckDigitField(const QString& text);

// The pattern fields and what each needs.
enum class PatternField {
  kListArea,        // 列表区域规则: <%content%>
  kListAnalysis,    // 列表分析规则: <%fileid%> (required field)
  kArticleCompose,  // 文章网址合成: <%fileid%>
  kAutoList,        // 自动列表网址: <%listid%>
  kPageArea,        // 分页区域规则: <%content%>
  kPageLinks,       // 分页链接规则: <%fileid%>
  kPageCompose,     // 分页网址合成 (采集方式): <%fileid%>
  kUrlDecompose,    // 当前网址分解: <%fileid%>
  kLogicalCompose,  // 分页网址合成 (逻辑方式): <%step%>
};
// What is wrong with the field's pattern, in words; empty when nothing is
// (an empty optional field has nothing wrong). Rules are compiled as the
// collection steps compile them, so an engine error shows here first.
QString PatternProblem(PatternField field, const QString& text);

}  // namespace kestrin::editors
