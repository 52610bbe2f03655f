// The collection rule editor's data item, collection page and tidy group
// pages over a rule row saved to a real database file after every change,
// and the field editor that edits tidy group cells.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <optional>

#include "editors/collect_items_page.h"
#include "editors/collect_pages_page.h"
#include "editors/field_editor.h"
#include "widgets/memo_edit.h"
#include "editors/rule_io_window.h"
#include "editors/tidy_groups_page.h"
#include "gui_support.h"
#include "storage/database.h"
#include "storage/rule_save.h"

namespace kestrin::test {
namespace {

using editors::CollectPagesPage;
using editors::DataItemsPage;
using editors::FieldEditor;
using editors::StepTest;
using editors::StepTestRequest;
using editors::TidyGroupsPage;

// Four item names, one per line with CR LF breaks; the tests address them by row, so row 2 is 作者
// and rows 0, 1 and 3 are the fixed items.
const std::string kItems = "标题\r\n正文\r\n作者\r\n缩略图";
// Each item's pattern sits between its <@name@> and <@/name@> tags, and the blocks are in another
// order than the names, yet selecting 作者 shows its own pattern, so blocks are found by tag.
const std::string kItemRules =
    "<@标题@><h1><%content%></h1><@/标题@>\r\n<@作者@>by <%content%><@/作者@>\r\n"
    "<@正文@><div><%content%></div><@/正文@>";
// As the option cases below show, the six comma fields are ismulti, hasfiles, isfileurl, the tidy
// group name, issyn and the extension, with -1 for ticked, 0 for not and a single space for no
// tidy group; 作者 here is multi and tidied by 清理.
const std::string kItemFlags =
    "<@标题@>0,0,0, ,0,<@/标题@>\r\n<@作者@>-1,0,0,清理,0,<@/作者@>\r\n<@正文@>-1,-1,0, ,-1,<@/正文@>";
// Tidy group names, one per line, in list order.
const std::string kGroups = "清理\r\n广告";
// In a group block <%~%> opens and closes every row and <%=%> splits source from replacement, so
// 清理 holds the one row a→b and 广告 one row with an empty replacement.
const std::string kGroupItems =
    "<@清理@><%~%>a<%=%>b<%~%><@/清理@>\r\n<@广告@><%~%><div class=ad><%var%></div><%=%><%~%><@/广告@>";

// Fixture over one rule_c row: SetUp stores the columns, the pages edit row_ and save it through
// Saver, and Col reads a column back from the database so each assertion sees what was really
// written.
class CompositeTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // Skips the inserts when the base setup has already recorded a fatal failure.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db().Execute("insert into Glist (G_name, g_type) values ('组', 'cj')"));
    // The group's id is bound before the rule insert runs, because LastInsertId gives the rule's
    // id once that insert is done.
    auto st = db().Prepare("insert into rule_c (name, g_id) values ('新闻', :g)");
    st.Bind("g", db().LastInsertId());
    ASSERT_TRUE(st.Exec()) << st.error();
    // The new rule's id; Set, Col, Reread and the step test requests all key on it.
    id_ = db().LastInsertId();
    Set("userparaname", kItems);
    Set("userpararule", kItemRules);
    Set("userparaflag", kItemFlags);
    Set("zhengliname", kGroups);
    Set("zhengliitem", kGroupItems);
    // row_ is loaded only after every column is written, so the pages start from the stored text.
    Reread();
  }
  void Set(const std::string& column, const std::string& value) {
    // The column name is spliced into the statement text while the value is bound; callers pass
    // column names written in this file.
    auto st = db().Prepare("update rule_c set " + column + "=:v where id=:id");
    st.Bind("v", value).Bind("id", id_);
    ASSERT_TRUE(st.Exec()) << st.error();
  }
  // Fails the test at once when the row cannot be read, since row_ would then be stale.
  void Reread() { ASSERT_TRUE(storage::ReadCollectRow(db(), id_, row_)); }
  std::string Col(const std::string& column) {
    auto st = db().Prepare("select " + column + " from rule_c where id=:id");
    st.Bind("id", id_);
    // "<gone>" differs from every value these tests store, so a missing row shows up as a mismatch
    // rather than as an empty column.
    return st.Step() ? st.Text(0) : std::string("<gone>");
  }
  // Every call counts as a save attempt, even one that fails, so saves_ tells how often a page
  // tried to write; the write stores the row_ the page has edited.
  std::function<bool()> Saver() {
    return [this] {
      ++saves_;
      // With fail_save_ set the database is left alone and the page sees false, which the
      // refused-save test uses to check that the page puts its columns back.
      return !fail_save_ && storage::WriteCollectRow(db(), row_);
    };
  }
  template <typename T>
  static T* F(QWidget& w, const char* name) {
    // Looks the widget up by object name; a missing one records a non-fatal failure naming it and
    // yields nullptr.
    T* found = w.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  static QStringList Texts(const QListWidget* list) {
    QStringList out;
    // Item texts in list order.
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
  }
  template <typename Page>
  void Watch(Page& page) {
    // changes_ counts the page's changed signals, which the tests compare with the number of
    // successful saves.
    QObject::connect(&page, &Page::changed, [this] { ++changes_; });
    // Keeps only the latest request, so a test reads what the most recent test button asked for.
    QObject::connect(&page, &Page::stepTestRequested,
                     [this](const StepTestRequest& r) { request_ = r; });
  }

  // Clicks a cell's "..." button and, in the modal field editor it opens,
  // runs `body` (which may close the editor); closes it with 取消 otherwise.
  bool OnCellEditor(TidyGroupsPage& page, int row, int column, const std::function<void(FieldEditor&)>& body) {
    // The "..." button lives in a widget set on the cell, so a cell without such a widget has no
    // editor to open.
    QWidget* holder = page.grid()->cellWidget(row, column);
    if (!holder) return false;
    auto* button = holder->findChild<QToolButton*>(QStringLiteral("cellButton"));
    if (!button) return false;
    bool seen = false;
    // Queued before the click because the click runs the modal editor's own event loop and returns
    // only once it closes; the zero-delay timer fires inside that loop, while the editor is the
    // active modal widget.
    QTimer::singleShot(0, [&] {
      auto* editor = qobject_cast<FieldEditor*>(QApplication::activeModalWidget());
      // With no field editor showing, seen stays false and the caller's ASSERT fails.
      if (!editor) return;
      seen = true;
      body(*editor);
      // Closes the editor when body left it open, so the click returns and the test goes on.
      if (editor->isVisible()) editor->reject();
    });
    button->click();
    // True only when the editor was found and body ran.
    return seen;
  }

  int64_t id_ = 0;
  storage::CollectRow row_;
  // Calls to the Saver function, successful or not.
  int saves_ = 0;
  int changes_ = 0;
  // Makes Saver report failure without touching the database.
  bool fail_save_ = false;
  // Empty until a page asks for a step test.
  std::optional<StepTestRequest> request_;
};

// ------------------------------------------------------------------ 数据项

TEST_F(CompositeTest, RenamingADataItemMovesItsBlocksToTheEnd) {
  // The page edits row_ and calls Saver to store it.
  DataItemsPage page(row_, Saver());
  Watch(page);
  EXPECT_EQ(Texts(page.list()), QStringList({"标题", "正文", "作者", "缩略图"}));
  // Selecting 作者 loads its name, pattern, options and tidy group into the editors.
  page.list()->setCurrentRow(2);
  auto* name = F<QLineEdit>(page, "itemName");
  EXPECT_EQ(name->text(), QStringLiteral("作者"));
  EXPECT_EQ(F<QPlainTextEdit>(page, "itemPattern")->toPlainText(), QStringLiteral("by <%content%>"));
  EXPECT_TRUE(F<QCheckBox>(page, "ismulti")->isChecked());
  EXPECT_EQ(F<QComboBox>(page, "itemTidy")->currentText(), QStringLiteral("清理"));

  // The surrounding spaces are trimmed on save, as the stored list shows.
  name->setText(QStringLiteral(" 作者名 "));
  F<QPushButton>(page, "itemSave")->click();
  // No message was recorded for the rename.
  EXPECT_TRUE(told_.isEmpty()) << told_.join('|').toStdString();
  // The name is replaced in place in the list column, unlike the blocks below.
  EXPECT_EQ(Col("userparaname"), "标题\r\n正文\r\n作者名\r\n缩略图");
  // The removed block leaves its line break behind; the new block ends the column.
  EXPECT_EQ(Col("userpararule"),
            "<@标题@><h1><%content%></h1><@/标题@>\r\n\r\n<@正文@><div><%content%></div><@/正文@>\r\n"
            "<@作者名@>by <%content%><@/作者名@>");
  EXPECT_EQ(Col("userparaflag"),
            "<@标题@>0,0,0, ,0,<@/标题@>\r\n\r\n<@正文@>-1,-1,0, ,-1,<@/正文@>\r\n"
            "<@作者名@>-1,0,0,清理,0,<@/作者名@>");
  // Both the list and the name field show the trimmed name after saving.
  EXPECT_EQ(page.list()->item(2)->text(), QStringLiteral("作者名"));
  EXPECT_EQ(name->text(), QStringLiteral("作者名"));
  // One successful save, one changed signal.
  EXPECT_EQ(changes_, 1);

  // A multi-line pattern is stored with CR LF breaks and reads back the same.
  F<QPlainTextEdit>(page, "itemPattern")->setPlainText(QStringLiteral("<p>\n<%content%>\n</p>"));
  F<QPushButton>(page, "itemSave")->click();
  // Line breaks typed as LF in the editor are stored as CR LF.
  EXPECT_NE(Col("userpararule").find("<@作者名@><p>\r\n<%content%>\r\n</p><@/作者名@>"), std::string::npos);
}

TEST_F(CompositeTest, DeletingTickedItemsSparesTheFixedOnes) {
  DataItemsPage page(row_, Saver());
  Watch(page);
  auto* remove = F<QPushButton>(page, "itemDelete");
  // Disabled until an item is ticked.
  EXPECT_FALSE(remove->isEnabled());
  page.list()->item(0)->setCheckState(Qt::Checked);
  EXPECT_TRUE(remove->isEnabled());
  // Only 标题, a fixed item, is ticked, so nothing can be deleted: the message shows and Saver is
  // not called.
  remove->click();
  EXPECT_EQ(told_, QStringList{QStringLiteral("没有勾选要删除的采集项；缩略图、标题、正文等项不能删除")});
  EXPECT_EQ(Col("userparaname"), kItems);
  EXPECT_EQ(saves_, 0);

  // With all four ticked and 作者 current, only 作者 is deleted; the fixed items are kept.
  for (int i = 0; i < 4; ++i) page.list()->item(i)->setCheckState(Qt::Checked);
  page.list()->setCurrentRow(2);
  remove->click();
  // No second message, since one ticked item could be deleted.
  EXPECT_EQ(told_.size(), 1);
  EXPECT_EQ(Texts(page.list()), QStringList({"标题", "正文", "缩略图"}));
  EXPECT_EQ(Col("userparaname"), "标题\r\n正文\r\n缩略图");
  // Both of 作者's blocks leave the rule and flag columns while the other items' blocks stay.
  EXPECT_EQ(Col("userpararule").find("作者"), std::string::npos);
  EXPECT_EQ(Col("userparaflag").find("作者"), std::string::npos);
  EXPECT_NE(Col("userpararule").find("<@正文@>"), std::string::npos);
  // The editors are reset.
  EXPECT_TRUE(F<QLineEdit>(page, "itemName")->text().isEmpty());
  EXPECT_FALSE(F<QPushButton>(page, "itemSave")->isEnabled());
  // The deletion was one save.
  EXPECT_EQ(changes_, 1);
}

TEST_F(CompositeTest, OptionsCoupleAndSaveAtOnce) {
  struct Case {
    const char* stored;  // 作者's options before the click
    const char* click;
    bool multiple, has_files, file_url, rewrite, extension_enabled;
    const char* saved;
  };
  // First case traced: 作者 stored with isfileurl ticked and extension jpg; clicking hasfiles ticks
  // it and clears isfileurl, so -1 moves from the third field to the second and jpg stays. Further
  // down: isfileurl clears hasfiles and issyn and enables the extension, issyn clears isfileurl,
  // unticking isfileurl disables the extension but keeps rar, ismulti leaves the others as they
  // were, and unticking hasfiles keeps issyn.
  const Case cases[] = {
      {"0,0,-1, ,0,jpg", "hasfiles", false, true, false, false, false, "0,-1,0, ,0,jpg"},
      {"0,-1,0, ,-1,", "isfileurl", false, false, true, false, true, "0,0,-1, ,0,"},
      {"0,0,-1, ,0,", "issyn", false, false, false, true, false, "0,0,0, ,-1,"},
      {"0,0,-1, ,0,rar", "isfileurl", false, false, false, false, false, "0,0,0, ,0,rar"},
      {"0,-1,0, ,-1,", "ismulti", true, true, false, true, false, "-1,-1,0, ,-1,"},
      {"-1,-1,0, ,-1,", "hasfiles", true, false, false, true, false, "-1,0,0, ,-1,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " " + c.click);
    // The flag column holds only 作者's block in each case.
    Set("userparaflag", std::string("<@作者@>") + c.stored + "<@/作者@>");
    // Reread before building the page, so the page starts from this case's flags.
    Reread();
    // A new page per case, so no state carries over from the previous click.
    DataItemsPage page(row_, Saver());
    page.list()->setCurrentRow(2);
    // The click alone saves the flags; itemSave is never pressed here.
    F<QCheckBox>(page, c.click)->click();
    EXPECT_EQ(F<QCheckBox>(page, "ismulti")->isChecked(), c.multiple);
    EXPECT_EQ(F<QCheckBox>(page, "hasfiles")->isChecked(), c.has_files);
    EXPECT_EQ(F<QCheckBox>(page, "isfileurl")->isChecked(), c.file_url);
    EXPECT_EQ(F<QCheckBox>(page, "issyn")->isChecked(), c.rewrite);
    EXPECT_EQ(F<QLineEdit>(page, "extname")->isEnabled(), c.extension_enabled);
    EXPECT_EQ(Col("userparaflag"), std::string("<@作者@>") + c.saved + "<@/作者@>");
  }
}

TEST_F(CompositeTest, FixedItemsLockTheirNameAndOptions) {
  struct Case {
    int row;
    bool name, multiple, has_files, file_url;
  };
  DataItemsPage page(row_, Saver());
  // Rows 0, 1 and 3 are the fixed items: their names are locked and each leaves a different set of
  // options open, while 作者 at row 2 has everything enabled.
  for (const Case& c : {Case{0, false, true, false, false}, Case{1, false, true, true, false},
                        Case{3, false, false, false, true}, Case{2, true, true, true, true}}) {
    page.list()->setCurrentRow(c.row);
    SCOPED_TRACE(page.list()->item(c.row)->text().toStdString());
    EXPECT_EQ(F<QLineEdit>(page, "itemName")->isEnabled(), c.name);
    EXPECT_EQ(F<QCheckBox>(page, "ismulti")->isEnabled(), c.multiple);
    EXPECT_EQ(F<QCheckBox>(page, "hasfiles")->isEnabled(), c.has_files);
    EXPECT_EQ(F<QCheckBox>(page, "isfileurl")->isEnabled(), c.file_url);
    // issyn is open on every item.
    EXPECT_TRUE(F<QCheckBox>(page, "issyn")->isEnabled());
  }
}

TEST_F(CompositeTest, RefusedItemSavesLeaveTheColumnsAndEditors) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* message;
  };
  // An empty name, a name of spaces only, a name another item already has, and a pattern using its
  // markers wrongly.
  for (const Case& c : {Case{"", "x", "采集项名称不能为空"}, Case{"   ", "x", "采集项名称不能为空"},
                        Case{"正文", "x", "采集项名称重复，请修改"},
                        Case{"作者2", "<%var%><%content%>", "数据项采集规则标记使用错误，请修改"}}) {
    SCOPED_TRACE(c.message);
    // Cleared so each case compares exactly one message.
    told_.clear();
    // Rebuilt from row_, which no case is meant to change.
    DataItemsPage page(row_, Saver());
    Watch(page);
    page.list()->setCurrentRow(2);
    F<QLineEdit>(page, "itemName")->setText(QString::fromUtf8(c.name));
    F<QPlainTextEdit>(page, "itemPattern")->setPlainText(QString::fromUtf8(c.pattern));
    F<QPushButton>(page, "itemSave")->click();
    EXPECT_EQ(told_, QStringList{QString::fromUtf8(c.message)});
    EXPECT_EQ(Col("userparaname"), kItems);
    EXPECT_EQ(Col("userpararule"), kItemRules);
    EXPECT_EQ(Col("userparaflag"), kItemFlags);
    // The refused text stays in the editors so it can be corrected.
    EXPECT_EQ(F<QLineEdit>(page, "itemName")->text(), QString::fromUtf8(c.name));
    EXPECT_EQ(F<QPlainTextEdit>(page, "itemPattern")->toPlainText(), QString::fromUtf8(c.pattern));
    EXPECT_EQ(page.list()->item(2)->text(), QStringLiteral("作者"));
  }
  // No case got as far as Saver, and none emitted changed.
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(changes_, 0);

  // A failing database write puts the columns back.
  fail_save_ = true;
  DataItemsPage page(row_, Saver());
  page.list()->setCurrentRow(2);
  F<QLineEdit>(page, "itemName")->setText(QStringLiteral("别名"));
  F<QPushButton>(page, "itemSave")->click();
  // The write was attempted once.
  EXPECT_EQ(saves_, 1);
  // row_ itself, not only the database, holds the old columns again, and the list still shows the
  // old name.
  EXPECT_EQ(row_.userparaname, kItems);
  EXPECT_EQ(row_.userpararule, kItemRules);
  EXPECT_EQ(row_.userparaflag, kItemFlags);
  EXPECT_EQ(page.list()->item(2)->text(), QStringLiteral("作者"));
}

TEST_F(CompositeTest, TypedForbiddenCharactersEmptyTheField) {
  DataItemsPage page(row_, Saver());
  page.list()->setCurrentRow(2);
  auto* name = F<QLineEdit>(page, "itemName");
  // Cleared first so the typed text is all the field holds.
  name->clear();
  QTest::keyClicks(name, QStringLiteral("a@b"));
  // Typing @ empties the field and shows the message; the b typed after it remains.
  EXPECT_EQ(name->text(), QStringLiteral("b"));
  EXPECT_EQ(told_, QStringList{QStringLiteral("名称不能含有“< > [ ] = / @ % ' ”等符号")});
  QTest::keyClicks(name, QStringLiteral(".c"));  // a full stop is fine in a name
  EXPECT_EQ(name->text(), QStringLiteral("b.c"));

  told_.clear();
  // Ticking isfileurl enables the extension field, which must be enabled before typing.
  F<QCheckBox>(page, "isfileurl")->click();
  auto* extension = F<QLineEdit>(page, "extname");
  ASSERT_TRUE(extension->isEnabled());
  QTest::keyClicks(extension, QStringLiteral("j.pg"));
  // The extension also refuses the full stop, so "j" is lost there and "pg" remains; its message
  // lists the full stop too.
  EXPECT_EQ(extension->text(), QStringLiteral("pg"));
  EXPECT_EQ(told_, QStringList{QStringLiteral("名称不能含有“< > . [ ] = / @ % ' ”等符号")});
}

TEST_F(CompositeTest, AddedItemsTakeFreeNumbersAndAreStoredWhenSaved) {
  DataItemsPage page(row_, Saver());
  // Each new item takes the lowest free number, is appended and selected, but nothing is stored
  // yet.
  F<QPushButton>(page, "itemAdd")->click();
  F<QPushButton>(page, "itemAdd")->click();
  EXPECT_EQ(Texts(page.list()), QStringList({"标题", "正文", "作者", "缩略图", "数据项1", "数据项2"}));
  EXPECT_EQ(page.list()->currentRow(), 5);
  EXPECT_EQ(F<QLineEdit>(page, "itemName")->text(), QStringLiteral("数据项2"));
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(Col("userparaname"), kItems);

  // Select 数据项1, give it a pattern and save it.
  page.list()->setCurrentRow(4);
  F<QPlainTextEdit>(page, "itemPattern")->setPlainText(QStringLiteral("<b><%content%></b>"));
  F<QPushButton>(page, "itemSave")->click();
  // The unsaved 数据项2 reaches the list column too; only 数据项1 has blocks.
  EXPECT_EQ(Col("userparaname"), kItems + "\r\n数据项1\r\n数据项2");
  EXPECT_NE(Col("userpararule").find("<@数据项1@><b><%content%></b><@/数据项1@>"), std::string::npos);
  // A newly saved item has every option cleared in its flags.
  EXPECT_NE(Col("userparaflag").find("<@数据项1@>0,0,0, ,0,<@/数据项1@>"), std::string::npos);
  EXPECT_EQ(Col("userpararule").find("数据项2"), std::string::npos);
}

TEST_F(CompositeTest, TidyChoicesAreReadWhenTheListDropsDown) {
  DataItemsPage page(row_, Saver());
  page.list()->setCurrentRow(2);
  auto* tidy = F<QComboBox>(page, "itemTidy");
  // An empty first entry plus the two stored groups.
  EXPECT_EQ(tidy->count(), 3);
  // Only row_ changes, so the refill below can come only from reading row_ again on drop down.
  row_.zhengliname = kGroups + "\r\n新组";  // as the tidy group page saves it
  tidy->showPopup();
  tidy->hidePopup();
  ASSERT_EQ(tidy->count(), 4);
  // The empty entry stays first and the current choice survives the refill.
  EXPECT_EQ(tidy->itemText(0), QString());
  EXPECT_EQ(tidy->itemText(3), QStringLiteral("新组"));
  EXPECT_EQ(tidy->currentText(), QStringLiteral("清理"));
  tidy->setCurrentIndex(3);
  // Setting the index from code does not emit activated, so the test emits it as a user choice
  // would; that choice saves at once.
  emit tidy->activated(3);
  EXPECT_NE(Col("userparaflag").find("<@作者@>-1,0,0,新组,0,<@/作者@>"), std::string::npos);
  tidy->setCurrentIndex(0);
  emit tidy->activated(0);
  // The empty choice stores a single space in the tidy field.
  EXPECT_NE(Col("userparaflag").find("<@作者@>-1,0,0, ,0,<@/作者@>"), std::string::npos);
}

TEST_F(CompositeTest, DataItemTestAsksWithTheShownFields) {
  DataItemsPage page(row_, Saver());
  Watch(page);
  page.list()->setCurrentRow(2);
  F<QPlainTextEdit>(page, "itemPattern")->setPlainText(QStringLiteral("<i>\n<%content%></i>"));
  F<QCheckBox>(page, "ismulti")->setChecked(false);  // not saved: the test uses what shows
  F<QPushButton>(page, "itemTest")->click();
  ASSERT_TRUE(request_.has_value());
  EXPECT_EQ(request_->test, StepTest::kDataItem);
  EXPECT_EQ(request_->rule_id, id_);
  EXPECT_EQ(request_->item_name, QStringLiteral("作者"));
  // The request carries the shown pattern with CR LF breaks.
  EXPECT_EQ(request_->item_pattern, QStringLiteral("<i>\r\n<%content%></i>"));
  EXPECT_FALSE(request_->item_multiple);
  EXPECT_EQ(F<QPushButton>(page, "itemTest")->toolTip(), QStringLiteral("单击测试本规则"));

  // The marker button: "项目内容" once only.
  auto* marker = F<QToolButton>(page, "itemMarker");
  // With <%content%> already in the pattern, the marker button shows the refusal message.
  marker->click();
  EXPECT_EQ(told_, QStringList{QStringLiteral("此标记已存在，不能重复插入")});
}

TEST_F(CompositeTest, ReloadShowsAnotherRuleWithEmptyEditors) {
  DataItemsPage items(row_, Saver());
  CollectPagesPage pages(row_, Saver());
  TidyGroupsPage groups(row_, Saver());
  items.list()->setCurrentRow(2);
  groups.groups()->setCurrentRow(0);
  // row_ is replaced under the open pages; Reload makes them show the new row.
  row_ = storage::CollectRow{};
  row_.userparaname = "标题\r\n正文";
  row_.pagesname = "p";
  row_.zhengliname = "g";
  items.Reload();
  pages.Reload();
  groups.Reload();
  // 缩略图 is added to the item list although the new row lacks it.
  EXPECT_EQ(Texts(items.list()), QStringList({"标题", "正文", "缩略图"}));
  EXPECT_TRUE(F<QLineEdit>(items, "itemName")->text().isEmpty());
  // The empty choice plus group g.
  EXPECT_EQ(F<QComboBox>(items, "itemTidy")->count(), 2);
  EXPECT_EQ(Texts(pages.pages()), QStringList({"p"}));
  // The pages lose their selection, so their editors stay empty.
  EXPECT_EQ(pages.pages()->currentRow(), -1);
  EXPECT_EQ(Texts(groups.groups()), QStringList({"g"}));
  EXPECT_EQ(groups.grid()->rowCount(), 0);
}

// ------------------------------------------------------------------ 采集页

class PagesTest : public CompositeTest {
 protected:
  // Five items: 首页 holds 标题 and 正文, 下级 holds 作者 and has the only address rules, so 来源 and 缩略图
  // start unassigned.
  void SetUp() override {
    CompositeTest::SetUp();
    if (HasFatalFailure()) return;
    Set("userparaname", "标题\r\n正文\r\n作者\r\n来源\r\n缩略图");
    Set("pagesname", "首页\r\n下级");
    Set("pagesitem", "<@首页@>标题\r\n正文<@/首页@>\r\n<@下级@>作者<@/下级@>");
    Set("pagesrule", "<@下级@><a href=\"<%fileid%>\">more</a><@/下级@>");
    Set("pagesurl", "<@下级@>http://127.0.0.1/<%fileid%><@/下级@>");
    Reread();
  }
};

TEST_F(PagesTest, AnAssignedItemLeavesEveryPagesChoiceUntilItsPageGoes) {
  CollectPagesPage page(row_, Saver());
  Watch(page);
  page.pages()->setCurrentRow(0);
  EXPECT_EQ(Texts(page.page_items()), QStringList({"标题", "正文"}));
  // Free items are those no page holds, not just those outside this page.
  EXPECT_EQ(Texts(page.free_items()), QStringList({"来源", "缩略图"}));
  auto* remove = F<QPushButton>(page, "pageDelete");
  EXPECT_FALSE(remove->isEnabled());  // not the last page

  page.pages()->setCurrentRow(1);
  EXPECT_TRUE(remove->isEnabled());
  EXPECT_EQ(F<QPlainTextEdit>(page, "pageRule")->toPlainText(), QStringLiteral("<a href=\"<%fileid%>\">more</a>"));
  EXPECT_EQ(F<QLineEdit>(page, "pageCompose")->text(), QStringLiteral("http://127.0.0.1/<%fileid%>"));
  page.free_items()->setCurrentRow(0);  // 来源
  // Moving an item onto the page stores pagesitem at once.
  F<QPushButton>(page, "toPage")->click();
  EXPECT_EQ(Texts(page.page_items()), QStringList({"作者", "来源"}));
  EXPECT_EQ(Texts(page.free_items()), QStringList({"缩略图"}));
  EXPECT_NE(Col("pagesitem").find("<@下级@>作者\r\n来源<@/下级@>"), std::string::npos);
  EXPECT_EQ(changes_, 1);

  page.pages()->setCurrentRow(0);
  // 来源 now belongs to 下级, so 首页's free list drops it too.
  EXPECT_EQ(Texts(page.free_items()), QStringList({"缩略图"}));

  page.pages()->setCurrentRow(1);
  // Deleting 下级 removes its blocks from all three page columns and frees 作者 and 来源.
  remove->click();
  EXPECT_TRUE(told_.isEmpty()) << told_.join('|').toStdString();
  EXPECT_EQ(Col("pagesname"), "首页");
  for (const char* column : {"pagesitem", "pagesrule", "pagesurl"})
    EXPECT_EQ(Col(column).find("下级"), std::string::npos) << column;
  EXPECT_EQ(Col("pagesitem"), "<@首页@>标题\r\n正文<@/首页@>");
  page.pages()->setCurrentRow(0);
  EXPECT_EQ(Texts(page.free_items()), QStringList({"作者", "来源", "缩略图"}));

  // Back from the page into the choice.
  page.page_items()->setCurrentRow(1);  // 正文
  // Moving 正文 back stores the page column; the free list follows the order of the item list.
  F<QPushButton>(page, "toFree")->click();
  EXPECT_EQ(Col("pagesitem"), "<@首页@>标题<@/首页@>");
  EXPECT_EQ(Texts(page.free_items()), QStringList({"正文", "作者", "来源", "缩略图"}));
}

TEST_F(PagesTest, DeletingNeedsASelectionAndMoreThanOnePage) {
  CollectPagesPage page(row_, Saver());
  // Called directly with no page selected.
  page.DeletePage();
  EXPECT_EQ(told_, QStringList{QStringLiteral("没有选择要删除的页面")});
  // One page left, so the delete button is refused.
  Set("pagesname", "首页");
  Reread();
  page.Reload();
  page.pages()->setCurrentRow(0);
  told_.clear();
  F<QPushButton>(page, "pageDelete")->click();
  EXPECT_EQ(told_, QStringList{QStringLiteral("不能删除唯一的页面")});
  EXPECT_EQ(Col("pagesname"), "首页");
  EXPECT_EQ(saves_, 0);
}

TEST_F(PagesTest, SavingChecksTheNameAndStoresTrimmedAddressRules) {
  CollectPagesPage page(row_, Saver());
  page.pages()->setCurrentRow(1);
  auto* name = F<QLineEdit>(page, "pageName");
  auto* save = F<QPushButton>(page, "pageSave");
  // An empty name and one that matches 首页 once trimmed are both refused before Saver.
  for (const auto& [typed, message] : {std::pair{"", "页面名称不能为空"}, std::pair{" 首页 ", "页面名称重复，请修改"}}) {
    told_.clear();
    name->setText(QString::fromUtf8(typed));
    save->click();
    EXPECT_EQ(told_, QStringList{QString::fromUtf8(message)});
  }
  EXPECT_EQ(saves_, 0);

  told_.clear();
  // 下级 renamed to 二级 keeps its items under the new tag.
  name->setText(QStringLiteral("二级"));
  // Surrounding spaces and line breaks are trimmed from the rule before it is stored, as the
  // address is below.
  F<QPlainTextEdit>(page, "pageRule")->setPlainText(QStringLiteral("  \n<a href=\"<%fileid%>\">\n"));
  F<QLineEdit>(page, "pageCompose")->setText(QStringLiteral(" /x/<%fileid%> "));
  save->click();
  EXPECT_TRUE(told_.isEmpty());
  EXPECT_EQ(Col("pagesname"), "首页\r\n二级");
  EXPECT_EQ(Col("pagesitem"), "<@首页@>标题\r\n正文<@/首页@>\r\n<@二级@>作者<@/二级@>");
  // pagesrule and pagesurl hold only 二级's block, since 首页 had none.
  EXPECT_EQ(Col("pagesrule"), "<@二级@><a href=\"<%fileid%>\"><@/二级@>");
  EXPECT_EQ(Col("pagesurl"), "<@二级@>/x/<%fileid%><@/二级@>");

  // Leaving an address field checks its markers before saving.
  auto* compose = F<QLineEdit>(page, "pageCompose");
  compose->setText(QStringLiteral("/x/<%fileid%><%var%>"));
  // Emitted directly as leaving the field would; the wrong markers are refused and the stored
  // address stays.
  emit compose->editingFinished();
  EXPECT_EQ(told_, QStringList{QStringLiteral("数据项采集规则标记使用错误，请修改")});
  EXPECT_EQ(Col("pagesurl"), "<@二级@>/x/<%fileid%><@/二级@>");
  compose->setText(QStringLiteral("/y/<%fileid%>"));
  emit compose->editingFinished();
  EXPECT_EQ(Col("pagesurl"), "<@二级@>/y/<%fileid%><@/二级@>");
  auto* rule = F<widgets::MemoEdit>(page, "pageRule");
  rule->setPlainText(QStringLiteral("<%fileid%><%var%>"));
  // The memo's left signal runs the same check for the page rule: a second message, and the stored
  // rule stays.
  emit rule->left();
  EXPECT_EQ(told_.size(), 2);
  EXPECT_EQ(Col("pagesrule"), "<@二级@><a href=\"<%fileid%>\"><@/二级@>");
}

TEST_F(PagesTest, AddedPageTakesAFreeNumberAndTheTestsAskWithTheFields) {
  CollectPagesPage page(row_, Saver());
  Watch(page);
  // The new page takes the first free number and is selected, but pagesname is unchanged until it
  // is saved.
  F<QPushButton>(page, "pageAdd")->click();
  EXPECT_EQ(Texts(page.pages()), QStringList({"首页", "下级", "新页面1"}));
  EXPECT_EQ(page.pages()->currentRow(), 2);
  EXPECT_EQ(Col("pagesname"), "首页\r\n下级");
  // One click on each marker button fills the empty rule and address with <%fileid%>; the second
  // address click is refused.
  F<QToolButton>(page, "pageRuleMarker")->click();
  F<QToolButton>(page, "pageComposeMarker")->click();
  F<QToolButton>(page, "pageComposeMarker")->click();
  EXPECT_EQ(told_, QStringList{QStringLiteral("此标记已存在，不能重复插入")});
  // The request uses the unsaved fields of the new page.
  F<QPushButton>(page, "pageRuleTest")->click();
  ASSERT_TRUE(request_.has_value());
  EXPECT_EQ(request_->test, StepTest::kSubPageAddress);
  EXPECT_EQ(request_->page_name, QStringLiteral("新页面1"));
  EXPECT_EQ(request_->page_rule, QStringLiteral("<%fileid%>"));
  EXPECT_EQ(request_->page_compose, QStringLiteral("<%fileid%>"));
  F<QPushButton>(page, "pageComposeTest")->click();
  EXPECT_EQ(request_->test, StepTest::kSubPageCompose);
  F<QPushButton>(page, "pageSave")->click();
  EXPECT_EQ(Col("pagesname"), "首页\r\n下级\r\n新页面1");
  EXPECT_NE(Col("pagesrule").find("<@新页面1@><%fileid%><@/新页面1@>"), std::string::npos);
}

// ------------------------------------------------------------------ 数据整理

TEST_F(CompositeTest, TidyPresetsAppendTheirRows) {
  TidyGroupsPage page(row_, Saver());
  auto* presets = F<QToolButton>(page, "presets");
  EXPECT_EQ(presets->toolTip(), QStringLiteral("预设过滤规则请谨慎使用，以免把需要采集的内容过滤"));
  QStringList captions;
  for (QAction* a : presets->menu()->actions()) captions << a->text();
  EXPECT_EQ(captions, QStringList({"默认整理规则", "过滤全部Html标记", "过滤所有链接", "过滤表格标记", "过滤表格",
                                   "过滤层标记", "过滤层", "过滤script脚本", "过滤事件脚本", "过滤select选单",
                                   "过滤form表单", "过滤输入框1", "过滤输入框2", "过滤Iframe", "过滤object对象",
                                   "过滤字样式"}));

  page.groups()->setCurrentRow(0);
  // 清理 has one row, and 保存 stays off until something changes.
  EXPECT_EQ(page.grid()->rowCount(), 1);
  EXPECT_FALSE(F<QPushButton>(page, "groupSave")->isEnabled());
  // 过滤表格标记 appends its two rows after the existing one.
  presets->menu()->findChild<QAction*>(QStringLiteral("zl_4"))->trigger();  // 过滤表格标记
  const std::vector<std::pair<QString, QString>> rows = page.Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], std::pair(QStringLiteral("<t<%var%>>"), QString()));
  EXPECT_EQ(rows[2], std::pair(QStringLiteral("</t<%var%>>"), QString()));
  EXPECT_TRUE(F<QPushButton>(page, "groupSave")->isEnabled());
  EXPECT_EQ(Col("zhengliitem"), kGroupItems);  // the user still has to save

  presets->menu()->findChild<QAction*>(QStringLiteral("zl_9"))->trigger();  // 过滤事件脚本
  // Appended after the rows already there.
  EXPECT_EQ(page.Rows().back().first, QStringLiteral(" on<%var%>=\"<%var%>\""));

  F<QPushButton>(page, "groupAdd")->click();
  presets->menu()->findChild<QAction*>(QStringLiteral("zl_1"))->trigger();
  // Twelve presets, three of them two rows and 过滤所有链接 three (<a> bare too).
  EXPECT_EQ(page.grid()->rowCount(), 17);
}

TEST_F(CompositeTest, TwoEqualTidyRowsKeepOneOnSaving) {
  TidyGroupsPage page(row_, Saver());
  Watch(page);
  page.groups()->setCurrentRow(0);
  auto* zl4 = F<QToolButton>(page, "presets")->menu()->findChild<QAction*>(QStringLiteral("zl_4"));
  zl4->trigger();
  zl4->trigger();
  // Two copies of the same two rows after the original row.
  EXPECT_EQ(page.grid()->rowCount(), 5);
  F<QPushButton>(page, "groupSave")->click();
  EXPECT_TRUE(told_.isEmpty()) << told_.join('|').toStdString();
  // Duplicate rows are dropped on save, and the saved block moves after 广告 to the end of the
  // column.
  EXPECT_EQ(Col("zhengliitem"),
            "<@广告@><%~%><div class=ad><%var%></div><%=%><%~%><@/广告@>\r\n"
            "<@清理@><%~%>a<%=%>b<%~%><t<%var%>><%=%><%~%></t<%var%>><%=%><%~%><@/清理@>");
  // The grid shows the deduplicated rows and 保存 turns off again.
  EXPECT_EQ(page.grid()->rowCount(), 3);
  EXPECT_FALSE(F<QPushButton>(page, "groupSave")->isEnabled());
  EXPECT_EQ(changes_, 1);
}

TEST_F(CompositeTest, RefusedTidySavesLeaveTheColumns) {
  TidyGroupsPage page(row_, Saver());
  page.groups()->setCurrentRow(0);
  // A new empty row makes the save fail; the message counts rows from 1 and the grid selects the
  // row at fault.
  F<QPushButton>(page, "rowAdd")->click();
  F<QPushButton>(page, "groupSave")->click();
  EXPECT_EQ(told_, QStringList{QStringLiteral("原文代码不能为空，请修改第2条替换规则")});
  EXPECT_EQ(page.grid()->currentRow(), 1);
  EXPECT_EQ(page.grid()->rowCount(), 2);

  // Deletes that current empty row, so only the name checks below can refuse.
  F<QPushButton>(page, "rowDelete")->click();
  auto* name = F<QLineEdit>(page, "groupName");
  for (const auto& [typed, message] :
       {std::pair{" ", "整理组名称不能为空"}, std::pair{"广告", "整理组名称重复，请修改"}}) {
    told_.clear();
    name->setText(QString::fromUtf8(typed));
    F<QPushButton>(page, "groupSave")->click();
    EXPECT_EQ(told_, QStringList{QString::fromUtf8(message)});
  }
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(Col("zhengliitem"), kGroupItems);
  EXPECT_EQ(Col("zhengliname"), kGroups);

  // Renaming moves the block to the end.
  told_.clear();
  name->setText(QStringLiteral("清洗"));
  F<QPushButton>(page, "groupSave")->click();
  EXPECT_TRUE(told_.isEmpty());
  // The name keeps its place in zhengliname while its block goes to the end of zhengliitem.
  EXPECT_EQ(Col("zhengliname"), "清洗\r\n广告");
  EXPECT_EQ(Col("zhengliitem"),
            "<@广告@><%~%><div class=ad><%var%></div><%=%><%~%><@/广告@>\r\n"
            "<@清洗@><%~%>a<%=%>b<%~%><@/清洗@>");
}

TEST_F(CompositeTest, CopyingAGroupTwiceNumbersTheSecondCopy) {
  TidyGroupsPage page(row_, Saver());
  // With nothing selected only the message appears.
  F<QPushButton>(page, "groupCopy")->click();
  EXPECT_EQ(told_, QStringList{QStringLiteral("没有选择要复制的整理组")});
  page.groups()->setCurrentRow(0);
  F<QPushButton>(page, "groupCopy")->click();
  // The copy is named from the prefix and the source name, and is selected.
  EXPECT_EQ(page.groups()->currentItem()->text(), QStringLiteral("复制于清理"));
  page.groups()->setCurrentRow(0);
  // The second copy of 清理 finds that name taken and adds 1.
  F<QPushButton>(page, "groupCopy")->click();
  EXPECT_EQ(page.groups()->currentItem()->text(), QStringLiteral("复制于清理1"));
  // Copies are stored at once, each with the source's rows.
  EXPECT_EQ(Col("zhengliname"), "清理\r\n广告\r\n复制于清理\r\n复制于清理1");
  EXPECT_EQ(Col("zhengliitem"), kGroupItems + "\r\n<@复制于清理@><%~%>a<%=%>b<%~%><@/复制于清理@>" +
                                    "\r\n<@复制于清理1@><%~%>a<%=%>b<%~%><@/复制于清理1@>");
  EXPECT_EQ(page.Rows(), (std::vector<std::pair<QString, QString>>{{"a", "b"}}));
}

TEST_F(CompositeTest, DeletingAGroupSelectsTheOneAtItsPlace) {
  TidyGroupsPage page(row_, Saver());
  auto* remove = F<QPushButton>(page, "groupDelete");
  remove->click();
  EXPECT_EQ(told_, QStringList{QStringLiteral("没有选择要删除的整理组")});
  page.groups()->setCurrentRow(0);
  // After deleting row 0 the group now at row 0 is selected and shown.
  remove->click();
  EXPECT_EQ(Col("zhengliname"), "广告");
  EXPECT_EQ(Col("zhengliitem"), "<@广告@><%~%><div class=ad><%var%></div><%=%><%~%><@/广告@>");
  EXPECT_EQ(page.groups()->currentRow(), 0);
  EXPECT_EQ(F<QLineEdit>(page, "groupName")->text(), QStringLiteral("广告"));
  EXPECT_EQ(page.grid()->rowCount(), 1);
  // Deleting the last group empties both columns and leaves no selection.
  remove->click();
  EXPECT_EQ(Col("zhengliname"), "");
  EXPECT_EQ(Col("zhengliitem"), "");
  EXPECT_EQ(page.groups()->currentRow(), -1);
  EXPECT_EQ(page.grid()->rowCount(), 0);
}

TEST_F(CompositeTest, CellsAreEditedInTheFieldEditor) {
  TidyGroupsPage page(row_, Saver());
  Watch(page);
  page.groups()->setCurrentRow(0);
  auto* save = F<QPushButton>(page, "groupSave");

  // 取消 leaves the cell but enables 保存.
  ASSERT_TRUE(OnCellEditor(page, 0, 0, [](FieldEditor& e) {
    EXPECT_EQ(e.windowTitle(), QStringLiteral("编辑窗"));
    // The source column opens mode 1.
    EXPECT_EQ(e.mode(), 1);
    EXPECT_EQ(e.memo()->toPlainText(), QStringLiteral("a"));
    e.memo()->setPlainText(QStringLiteral("zzz"));
  }));
  // Cancelling kept the cell text, yet 保存 turned on and nothing was saved.
  EXPECT_EQ(page.Rows()[0].first, QStringLiteral("a"));
  EXPECT_TRUE(save->isEnabled());
  EXPECT_EQ(saves_, 0);

  // 确定 puts the text into the cell and saves the group.
  ASSERT_TRUE(OnCellEditor(page, 0, 0, [](FieldEditor& e) {
    e.memo()->setPlainText(QStringLiteral("<p><%itemdata1%>\n</p>"));
    // Ok puts the text into the cell with CR LF breaks and saves the group.
    e.Ok();
  }));
  ASSERT_TRUE(OnCellEditor(page, 0, 1, [](FieldEditor& e) {
    // The replacement column opens mode 2.
    EXPECT_EQ(e.mode(), 2);
    e.memo()->setPlainText(QStringLiteral("[<%itemdata1%>]"));
    e.Ok();
  }));
  EXPECT_EQ(page.Rows()[0], std::pair(QStringLiteral("<p><%itemdata1%>\r\n</p>"), QStringLiteral("[<%itemdata1%>]")));
  EXPECT_NE(Col("zhengliitem").find("<@清理@><%~%><p><%itemdata1%>\r\n</p><%=%>[<%itemdata1%>]<%~%><@/清理@>"),
            std::string::npos);
  // Each accepted cell saved once.
  EXPECT_EQ(changes_, 2);

  // A refused source text keeps the editor open and the cell as it was.
  ASSERT_TRUE(OnCellEditor(page, 0, 0, [this](FieldEditor& e) {
    e.memo()->setPlainText(QStringLiteral("<%itemdata1%><%var%>"));
    e.Ok();
    // The editor stays open with the message; OnCellEditor then closes it with reject.
    EXPECT_TRUE(e.isVisible());
    EXPECT_EQ(told_.back(), QStringLiteral("标记使用错误，请修改"));
  }));
  EXPECT_EQ(page.Rows()[0].first, QStringLiteral("<p><%itemdata1%>\r\n</p>"));
}

TEST_F(CompositeTest, RowCommandsAndTheGroupTest) {
  TidyGroupsPage page(row_, Saver());
  Watch(page);
  page.groups()->setCurrentRow(0);
  auto* zl4 = F<QToolButton>(page, "presets")->menu()->findChild<QAction*>(QStringLiteral("zl_4"));
  zl4->trigger();
  // Row 2 is the second preset row.
  page.grid()->setCurrentCell(2, 0);
  F<QPushButton>(page, "rowUp")->click();
  EXPECT_EQ(page.grid()->currentRow(), 1);
  EXPECT_EQ(page.Rows()[1].first, QStringLiteral("</t<%var%>>"));
  F<QPushButton>(page, "rowUp")->click();
  F<QPushButton>(page, "rowUp")->click();  // already first: stays
  EXPECT_EQ(page.Rows()[0].first, QStringLiteral("</t<%var%>>"));
  F<QPushButton>(page, "rowDown")->click();
  EXPECT_EQ(page.Rows()[1].first, QStringLiteral("</t<%var%>>"));
  EXPECT_EQ(page.Rows()[0], std::pair(QStringLiteral("a"), QStringLiteral("b")));
  // The "..." buttons follow the rows they sit on.
  ASSERT_TRUE(OnCellEditor(page, 1, 0, [](FieldEditor& e) {
    EXPECT_EQ(e.memo()->toPlainText(), QStringLiteral("</t<%var%>>"));
  }));
  page.grid()->setCurrentCell(0, 0);
  // Deletes the current row 0, a→b.
  F<QPushButton>(page, "rowDelete")->click();
  EXPECT_EQ(page.grid()->rowCount(), 2);

  // The request sends the grid's unsaved rows; nothing is written.
  F<QPushButton>(page, "groupTest")->click();
  ASSERT_TRUE(request_.has_value());
  EXPECT_EQ(request_->test, StepTest::kTidyGroup);
  EXPECT_EQ(request_->group_name, QStringLiteral("清理"));
  EXPECT_EQ(request_->group_rows, page.Rows());
  EXPECT_EQ(Col("zhengliitem"), kGroupItems);
}

TEST_F(CompositeTest, ExportedGroupImportsAsANewGroup) {
  TidyGroupsPage page(row_, Saver());
  // The same modal pattern as OnCellEditor, for the import and export window.
  auto run_window = [](const std::function<void(editors::RuleIoWindow&)>& body, QPushButton* button) {
    bool seen = false;
    QTimer::singleShot(0, [&] {
      auto* w = qobject_cast<editors::RuleIoWindow*>(QApplication::activeModalWidget());
      if (!w) return;
      seen = true;
      body(*w);
      if (w->isVisible()) w->reject();
    });
    button->click();
    return seen;
  };
  // With nothing selected the click shows a message and opens no window.
  F<QPushButton>(page, "groupExport")->click();
  EXPECT_EQ(told_, QStringList{QStringLiteral("没有选择要导出的整理组")});
  page.groups()->setCurrentRow(1);
  QString text;
  // Exports 广告 and keeps the window's text.
  ASSERT_TRUE(run_window([&](editors::RuleIoWindow& w) {
    EXPECT_EQ(w.mode(), editors::IoMode::kTidyExport);
    text = w.content()->toPlainText();
  }, F<QPushButton>(page, "groupExport")));
  EXPECT_TRUE(text.contains(QStringLiteral("<div class=ad><%var%></div><%=%>")));
  ASSERT_TRUE(run_window([&](editors::RuleIoWindow& w) {
    EXPECT_EQ(w.mode(), editors::IoMode::kTidyImport);
    w.content()->setPlainText(text);
    // DoButton imports and closes the window; the import is stored at once as a new group.
    w.DoButton();
    EXPECT_FALSE(w.isVisible());
  }, F<QPushButton>(page, "groupImport")));
  EXPECT_EQ(Col("zhengliname"), "清理\r\n广告\r\n导入整理组");
  EXPECT_EQ(Texts(page.groups()), QStringList({"清理", "广告", "导入整理组"}));
  page.groups()->setCurrentRow(2);
  // The new group holds 广告's single row with its empty replacement.
  EXPECT_EQ(page.Rows(), (std::vector<std::pair<QString, QString>>{{"<div class=ad><%var%></div>", ""}}));
}

TEST_F(CompositeTest, AddedGroupIsStoredAtItsFirstSave) {
  TidyGroupsPage page(row_, Saver());
  // The new group is listed and selected with 保存 enabled, but not stored.
  F<QPushButton>(page, "groupAdd")->click();
  EXPECT_EQ(Texts(page.groups()), QStringList({"清理", "广告", "新整理组1"}));
  EXPECT_EQ(F<QLineEdit>(page, "groupName")->text(), QStringLiteral("新整理组1"));
  EXPECT_TRUE(F<QPushButton>(page, "groupSave")->isEnabled());
  EXPECT_EQ(Col("zhengliname"), kGroups);
  F<QPushButton>(page, "groupSave")->click();
  EXPECT_EQ(Col("zhengliname"), "清理\r\n广告\r\n新整理组1");
  // An empty group is stored as a block holding a single <%~%>.
  EXPECT_EQ(Col("zhengliitem"), kGroupItems + "\r\n<@新整理组1@><%~%><@/新整理组1@>");
}

// ------------------------------------------------------------------ 编辑窗

TEST_F(CompositeTest, FieldEditorParameterButtonTakesTheNextFreeMarker) {
  FieldEditor e;
  // Mode 1 shows the parameter button.
  e.SetMode(1);
  e.SetText(QString());
  // Each call appends the lowest unused itemdata number.
  for (int i = 0; i < 3; ++i) e.InsertParameter();
  EXPECT_EQ(e.memo()->toPlainText(), QStringLiteral("<%itemdata1%><%itemdata2%><%itemdata3%>"));
  // Six more reach itemdata9 without a message; the tenth is refused and the text stays.
  for (int i = 0; i < 6; ++i) e.InsertParameter();
  EXPECT_TRUE(told_.isEmpty());
  e.InsertParameter();
  EXPECT_EQ(told_, QStringList{QStringLiteral("不能插入更多参数标记")});
  EXPECT_TRUE(e.memo()->toPlainText().endsWith(QStringLiteral("<%itemdata9%>")));
}

TEST_F(CompositeTest, FieldEditorModesShowTheirButtonsAndCheckMarkers) {
  FieldEditor e;
  auto visible = [&](const char* name) { return e.findChild<QAction*>(QString::fromLatin1(name))->isVisible(); };
  struct Case {
    int mode;
    const char* text;
    bool accepted;
  };
  // In these cases mode 1 refuses text where two markers touch, in either letter case, and accepts
  // them with a space between; mode 2 accepts the touching markers.
  for (const Case& c : {Case{1, "<%itemdata1%><%var%>", false}, Case{2, "<%itemdata1%><%var%>", true},
                        Case{1, "<%var%><%var%>", false}, Case{1, "<%itemdata%><%itemdata2%>", false},
                        Case{1, "<%VAR%><%itemdata3%>", false}, Case{1, "<%var%> <%var%>", true},
                        Case{1, "a\nb", true}}) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.text);
    told_.clear();
    e.SetMode(c.mode);
    EXPECT_EQ(visible("parameter"), c.mode == 1);
    EXPECT_EQ(visible("crlf"), c.mode == 1);
    EXPECT_EQ(visible("blank"), c.mode == 1);
    EXPECT_EQ(visible("var"), c.mode == 1);
    EXPECT_EQ(visible("parameter1Action"), c.mode == 2);
    e.SetText(QString::fromUtf8(c.text));
    // Reset so an earlier case's accept cannot pass this check.
    e.setResult(QDialog::Rejected);
    e.Ok();
    EXPECT_EQ(e.result() == QDialog::Accepted, c.accepted);
    // A refusal shows one message, an acceptance none.
    EXPECT_EQ(told_.isEmpty(), c.accepted);
    if (c.accepted) {
      QString expected = QString::fromUtf8(c.text);
      // Accepted text comes back with CR LF breaks.
      expected.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
      EXPECT_EQ(e.text(), expected);
    }
  }

  e.SetMode(2);
  e.SetText(QString());
  // In mode 2 the parameter1 button inserts itemdata1 and the parameter5 action itemdata5.
  e.findChild<QToolButton*>(QStringLiteral("parameter1"))->click();
  e.findChild<QAction*>(QStringLiteral("parameter5"))->trigger();
  // Switching mode keeps the memo text, and the three mode-1 actions append their markers.
  e.SetMode(1);
  for (const char* name : {"crlf", "blank", "var"}) e.findChild<QAction*>(QString::fromLatin1(name))->trigger();
  EXPECT_EQ(e.memo()->toPlainText(), QStringLiteral("<%itemdata1%><%itemdata5%><%crlf%><%blank%><%var%>"));
}

// ------------------------------------------------------------------ layout

TEST_F(CompositeTest, PagesFitTheEditorOnASmallScreen) {
  // When set, each page's picture is saved into this directory.
  const QString shots = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR");
  struct Shown {
    const char* file;
    std::function<QWidget*(QWidget*)> make;
  };
  const Shown pages[] = {
      {"data_items.png", [&](QWidget* p) {
         // Each page gets the dialog as parent, so the dialog deletes it at the end of its loop
         // step.
         auto* page = new DataItemsPage(row_, Saver(), p);
         page->list()->setCurrentRow(2);
         return page;
       }},
      {"collect_pages.png", [&](QWidget* p) {
         // The page columns are set on row_ before this page is built.
         row_.pagesname = "首页\r\n下级";
         row_.pagesitem = "<@下级@>作者<@/下级@>";
         row_.pagesrule = "<@下级@><a href=\"<%fileid%>\">more</a><@/下级@>";
         auto* page = new CollectPagesPage(row_, Saver(), p);
         page->pages()->setCurrentRow(1);
         return page;
       }},
      {"tidy_groups.png", [&](QWidget* p) {
         auto* page = new TidyGroupsPage(row_, Saver(), p);
         page->groups()->setCurrentRow(1);
         return page;
       }},
  };
  for (const Shown& s : pages) {
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    QWidget* page = s.make(&dialog);
    layout->addWidget(page);
    // The editor's tree and buttons take their share of a 1024×768 screen.
    EXPECT_LE(page->minimumSizeHint().width(), 760) << s.file;
    EXPECT_LE(page->minimumSizeHint().height(), 520) << s.file;
    dialog.resize(1000, 700);
    dialog.show();
    // Lets layout and painting run before the picture is grabbed.
    QCoreApplication::processEvents();
    if (!shots.isEmpty()) dialog.grab().save(shots + QLatin1Char('/') + QString::fromLatin1(s.file));
  }
}

}  // namespace
}  // namespace kestrin::test
