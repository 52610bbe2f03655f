/*
 * Cleans and checks the text of the collection rule editor's single-column fields. TrimField
 * strips code units up to U+0020 at both ends, CleanFieldLines does that per line and drops empty
 * lines, and each Check function returns the cleaned text with a message and failing line.
 * PatternProblem checks a pattern field against the FieldRule that RuleOf gives it, in a fixed
 * order where the first failure wins: blank text, touching markers, missing markers, repeated
 * captures, then whether the composed regex compiles.
 */
#include "editors/collect_field_checks.h"

#include <QStringList>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pattern/regex.h"
#include "pattern/rule_pattern.h"

namespace kestrin::editors {
namespace {

// Every code unit up to U+0020 counts as blank, which covers space and the C0 controls such as
// tab, CR and LF; U+3000 and other Unicode spaces do not.
bool Blank(QChar c) { return c.unicode() <= 0x20; }

// True only for a non-empty name of ASCII letters, digits and underscores; any non-ASCII letter
// fails.
bool AttributeName(const QString& name) {
  if (name.isEmpty()) return false;
  for (QChar c : name) {
    const char16_t u = c.unicode();
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
    if (!ok) return false;
  }
  return true;
}

struct FieldRule {
  std::vector<const char*> needs;     // markers the field must hold
  std::vector<const char*> captures;  // markers that capture (each at most once)
  bool regex = false;                 // run as a pattern (else composed as text)
  bool first_only = false;
  // When set, the compiled pattern goes through pattern::AnchorPattern before the compile test.
  bool anchor = true;
  bool required = false;
  const char* caption = "";
};

// Every rule with regex set has either one capture or three (kListAnalysis only), which the
// capture switch in PatternProblem relies on. A value outside the enum gets a default FieldRule,
// so non-blank text then fails only on touching markers.
FieldRule RuleOf(PatternField field) {
  switch (field) {
    case PatternField::kListArea: return {{"<%content%>"}, {"<%content%>"}, true, false, true, false, "列表区域规则"};
    case PatternField::kListAnalysis:
      return {{"<%fileid%>"}, {"<%fileid%>", "<%title%>", "<%litpic%>"}, true, false, true, true, "列表分析规则"};
    case PatternField::kArticleCompose: return {{"<%fileid%>"}, {}, false, false, false, false, "文章网址合成"};
    case PatternField::kAutoList: return {{"<%listid%>"}, {}, false, false, false, false, "自动列表网址"};
    case PatternField::kPageArea: return {{"<%content%>"}, {"<%content%>"}, true, true, true, false, "分页区域规则"};
    case PatternField::kPageLinks: return {{"<%fileid%>"}, {"<%fileid%>"}, true, true, true, false, "分页链接规则"};
    case PatternField::kPageCompose: return {{"<%fileid%>"}, {}, false, false, false, false, "分页网址合成"};
    case PatternField::kUrlDecompose: return {{"<%fileid%>"}, {"<%fileid%>"}, true, false, true, false, "当前网址分解"};
    case PatternField::kLogicalCompose: return {{"<%step%>"}, {}, false, false, false, false, "分页网址合成"};
  }
  return {};
}

QString Marker(const char* m) { return QString::fromLatin1(m); }

}  // namespace

// Inner blanks stay and all-blank text gives an empty string; for example "\t a b \n" gives "a b".
QString TrimField(const QString& text) {
  qsizetype begin = 0, end = text.size();
  while (begin < end && Blank(text[begin])) ++begin;
  while (end > begin && Blank(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

// Splits on LF only, and a CR before it is blank and trimmed away; for example " a \n\n b\r\n"
// gives "a\nb".
QString CleanFieldLines(const QString& text) {
  QStringList kept;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    QString t = TrimField(line);
    if (!t.isEmpty()) kept << t;
  }
  return kept.join(QLatin1Char('\n'));
}

FieldResult CheckFiletype(const QString& text) {
  FieldResult r{CleanFieldLines(text), {}, -1};
  static const QString kForbidden = QStringLiteral(".<>=[]/@%|'`");
  for (QChar c : text) {
    if (kForbidden.contains(c)) {
      r.message = QStringLiteral("扩展名不能含有“. < > = [ ] / @ % | ' ` ”等符号");
      break;
    }
  }
  return r;
}

// Lines are scanned from last to first and the loop stops at the first failure, so `line` is the
// last bad line, counted in the cleaned text where empty lines are already gone.
FieldResult CheckUrlattr(const QString& text) {
  FieldResult r{CleanFieldLines(text), {}, -1};
  if (r.text.isEmpty()) {
    r.message = QStringLiteral("HTMl网址标记属性名需要至少一个");
    return r;
  }
  const QStringList lines = r.text.split(QLatin1Char('\n'));
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i) {
    if (!AttributeName(lines[i])) {
      r.message = QStringLiteral("属性名只能由英文字母、数字和下划线组成");
      r.line = i;
      break;
    }
  }
  return r;
}

FieldResult CheckFiledownurl(const QString& text) { return {CleanFieldLines(text), {}, -1}; }

// Empty text fails only while downloads are on. The backward scan reports the last line holding a
// space, tab, form feed, vertical tab or U+3000; lines are already trimmed, so only inner blanks
// or a U+3000 at an end can match.
FieldResult CheckFiledownsign(const QString& text, bool down) {
  FieldResult r{CleanFieldLines(text), {}, -1};
  if (down && r.text.isEmpty()) {
    r.message = QStringLiteral("启用下载时，HTMl文件标记属性名需要至少一个");
    return r;
  }
  if (r.text.isEmpty()) return r;
  const QStringList lines = r.text.split(QLatin1Char('\n'));
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i) {
    for (QChar c : lines[i]) {
      const char16_t u = c.unicode();
      if (u == ' ' || u == '\t' || u == '\f' || u == '\v' || u == 0x3000) {
        r.message = QStringLiteral("属性名不能有空格");
        r.line = i;
        return r;
      }
    }
  }
  return r;
}

bool MarkersTouch(const QString& text) { return text.contains(QStringLiteral("%><%")); }

// The text is trimmed only for parsing, so a valid value keeps its spacing: " 12 " stays " 12 ",
// while "abc" or "-3" becomes "1" with its message.
FieldResult CheckDigitField(const QString& text) {
  bool ok = false;
  const qlonglong value = TrimField(text).toLongLong(&ok);
  if (!ok) return {QStringLiteral("1"), QStringLiteral("此处必须填写数字"), -1};
  if (value < 0) return {QStringLiteral("1"), QStringLiteral("此处不能为负数"), -1};
  return {text, {}, -1};
}

QString PatternProblem(PatternField field, const QString& text) {
  const FieldRule rule = RuleOf(field);
  const QString caption = QString::fromUtf8(rule.caption);
  if (TrimField(text).isEmpty())
    return rule.required ? QStringLiteral("必填：请填写") + caption : QString();
  if (MarkersTouch(text)) return QStringLiteral("两个标记不能相邻（“%><%”），标记之间须有文字");
  for (const char* need : rule.needs) {
    // Matching ignores case, so "<%FILEID%>" satisfies a need for "<%fileid%>".
    if (!text.contains(Marker(need), Qt::CaseInsensitive))
      return QStringLiteral("缺少标记“") + Marker(need) + QStringLiteral("”");
  }
  for (const char* capture : rule.captures) {
    // Only capture markers are counted, so other markers such as <%var%> may repeat.
    if (text.count(Marker(capture), Qt::CaseInsensitive) > 1)
      return QStringLiteral("标记“") + Marker(capture) + QStringLiteral("”只能出现一次，只有“<%var%>”可以重复");
  }
  // Fields with regex false, the compose fields, are checked for markers only.
  if (!rule.regex) return {};
  const std::string source = text.toStdString();
  std::string compiled;
  // Size 1 passes the single capture; any other size reaches default, which reads three captures
  // and is reached only by kListAnalysis.
  switch (rule.captures.size()) {
    case 1: compiled = pattern::CompileRule(source, {rule.captures[0]}, rule.first_only); break;
    default:
      compiled = pattern::CompileRule(source, {rule.captures[0], rule.captures[1], rule.captures[2]}, rule.first_only);
  }
  if (rule.anchor) compiled = pattern::AnchorPattern(compiled);
  auto regex = pattern::Regex::Get(compiled);
  if (!regex->ok())
    return QStringLiteral("规则无法编译成正则表达式：") + QString::fromStdString(regex->error());
  return {};
}

}  // namespace kestrin::editors
