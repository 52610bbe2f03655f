// What the program sets on its application object: Qt's own texts in
// Chinese, and captions left as the windows set them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTranslator>

#include <memory>

#include "gui/app_info.h"
#include "gui/app_setup.h"
#include "gui/main_window.h"
#include "run/plan_set.h"

namespace kestrin::test {
namespace {

// The text of a button or menu entry without its mnemonic ("是(&Y)" -> "是").
QString Plain(QString text) {
  text.remove(QRegularExpression(QStringLiteral("\\(&.\\)|&")));
  return text;
}

TEST(AppSetupTest, QtsOwnButtonsAndTextMenusReadChinese) {
  QTranslator* translator = gui::InstallQtTranslation(*QCoreApplication::instance());
  ASSERT_NE(translator, nullptr) << "qtbase_zh_CN.qm not found (qt6-translations-l10n)";
  struct Case { QMessageBox::StandardButton button; const char* text; };
  const Case cases[] = {{QMessageBox::Ok, "确定"}, {QMessageBox::Cancel, "取消"},
                        {QMessageBox::Yes, "是"},  {QMessageBox::No, "否"}};
  QMessageBox box;
  QDialogButtonBox buttons;
  for (const Case& c : cases) {
    box.addButton(c.button);
    buttons.addButton(static_cast<QDialogButtonBox::StandardButton>(c.button));
  }
  for (const Case& c : cases) {
    EXPECT_EQ(Plain(box.button(c.button)->text()), QString::fromUtf8(c.text));
    EXPECT_EQ(Plain(buttons.button(static_cast<QDialogButtonBox::StandardButton>(c.button))->text()),
              QString::fromUtf8(c.text));
  }
  // A text field's own menu.
  QLineEdit edit(QStringLiteral("文字"));
  std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
  QStringList entries;
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) entries << Plain(a->text()).section(QLatin1Char('\t'), 0, 0);
  EXPECT_TRUE(entries.contains(QStringLiteral("复制"))) << entries.join(',').toStdString();
  EXPECT_TRUE(entries.contains(QStringLiteral("全选"))) << entries.join(',').toStdString();
  QCoreApplication::removeTranslator(translator);
  delete translator;
}

// Under any system language (here C, as a service or a bare shell has it)
// plans sort in pinyin order, not in code point order.
TEST(AppSetupTest, PlansSortInPinyinOrderWhateverTheSystemLanguage) {
  const QLocale before;
  QLocale::setDefault(QLocale::c());
  gui::UseChineseLocale();
  std::vector<run::PlanNode> nodes(3);
  const char* names[] = {"天津", "上海", "北京"};  // code points: 上 < 北 < 天
  for (int i = 0; i < 3; ++i) nodes[i].name = names[i], nodes[i].group_id = 1, nodes[i].id = i + 1;
  gui::SortPlanNodes(nodes, QLocale());
  QLocale::setDefault(before);
  EXPECT_EQ(nodes[0].name + nodes[1].name + nodes[2].name, "北京上海天津");
}

TEST(AppSetupTest, CaptionsAreNotExtendedWithTheProgramName) {
  gui::SetApplicationNames();
  // With a display name set, Qt appends " — " + that name to every window's
  // caption; unset, it answers the application name and appends nothing.
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
  EXPECT_NE(QGuiApplication::applicationDisplayName(), QString::fromUtf8(gui::kProductName));
  EXPECT_EQ(QCoreApplication::applicationVersion(), QString::fromUtf8(gui::kVersion));
}

}  // namespace
}  // namespace kestrin::test
