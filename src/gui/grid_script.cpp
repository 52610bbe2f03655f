/*
 * Maps each GridScript to its menu label and to a grid font. GridFont starts from the application
 * font. For any script but the default, it switches to the first family that the font database
 * lists for the matching writing system.
 */
#include "gui/grid_script.h"

#include <QApplication>
#include <QFontDatabase>

namespace kestrin::gui {

const std::vector<GridScriptItem>& GridScriptItems() {
  // Built once on first call; the returned reference stays valid for the program's life.
  static const std::vector<GridScriptItem> items = {
      {GridScript::kDefault, "Windows 默认"},   {GridScript::kGb2312, "简体中文(GB2312)"},
      {GridScript::kBig5, "繁体中文(BIG5)"},    {GridScript::kShiftJis, "日文(shift-JIS)"},
      {GridScript::kHangeul, "韩文"},           {GridScript::kGreek, "希腊文"},
      {GridScript::kTurkish, "土耳其文"},       {GridScript::kVietnamese, "越南文"},
  };
  return items;
}

QFont GridFont(GridScript script) {
  QFont font = QApplication::font();
  QFontDatabase::WritingSystem system = QFontDatabase::Any;
  switch (script) {
    case GridScript::kDefault: return font;
    case GridScript::kGb2312: system = QFontDatabase::SimplifiedChinese; break;
    case GridScript::kBig5: system = QFontDatabase::TraditionalChinese; break;
    case GridScript::kShiftJis: system = QFontDatabase::Japanese; break;
    case GridScript::kHangeul: system = QFontDatabase::Korean; break;
    case GridScript::kGreek: system = QFontDatabase::Greek; break;
    // QFontDatabase has no Turkish writing system, so Latin fonts are asked for.
    case GridScript::kTurkish: system = QFontDatabase::Latin; break;
    case GridScript::kVietnamese: system = QFontDatabase::Vietnamese; break;
  }
  const QStringList families = QFontDatabase::families(system);
  // If no family supports the system, the application font is kept unchanged; otherwise only the
  // family changes and size and style stay.
  if (!families.isEmpty()) font.setFamily(families.first());
  return font;
}

}  // namespace kestrin::gui
