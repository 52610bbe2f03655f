// The collection rule editor against a real database file: the columns its
// fields write, the checks run when a field is left and before saving or
// closing, the list-changed mark and the drop of unpublished articles at
// 确定, marker buttons, the record switch, the paging sub-pages, pattern
// problems shown at the field, step test and login requests, and a rule
// written from scratch in the window that then runs a list step against a
// loopback site.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <optional>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <memory>
#include <string>
#include <vector>

#include "collect/stages.h"
#include "collect/synonyms.h"
#include "collect/article_pages.h"
#include "editors/collect_editor.h"
#include "editors/collect_items_page.h"
#include "editors/collect_pages_page.h"
#include "editors/collect_field_checks.h"
#include "editors/group_tree.h"
#include "widgets/memo_edit.h"
#include "editors/step_test_window.h"
#include "editors/web_view.h"
#include "gui_support.h"
#include "net/cookie_jar.h"
#include "net/http_client.h"
#include "run/controller.h"
#include "run/log_sink.h"
#include "run/plan_set.h"
#include "storage/settings.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kestrin::test {
namespace {

using editors::CollectEditor;
using widgets::MemoEdit;

// Each test puts rows into rule_c, all under one group of the test database, and opens a fresh
// CollectEditor on them. The editor shows the first rule at once, so a test with a single Rule can
// use its fields straight away.
class CollectEditorTest : public GuiTest {
 protected:
  // The 'cj' group is made on the first call and its id is cached in group_, so every Rule of a
  // test lands in the same group.
  int64_t Group() {
    if (group_ == 0) {
      auto g = db().Prepare("insert into Glist (G_name, g_type) values ('组', 'cj')");
      EXPECT_TRUE(g.Exec());
      group_ = db().LastInsertId();
    }
    return group_;
  }
  // A rule whose urlattr passes the checks unless `sets` says otherwise.
  int64_t Rule(const std::string& name, const std::string& sets = "") {
    // urlattr starts as 'src' so that the urlattr check at 确定 passes unless a test overrides it.
    auto st = db().Prepare("insert into rule_c (name, g_id, urlattr) values (:n, :g, 'src')");
    st.Bind("n", name).Bind("g", Group());
    EXPECT_TRUE(st.Exec()) << st.error();
    const int64_t id = db().LastInsertId();
    // sets is pasted as raw SQL after "set": text values need their own quotes and line breaks
    // must be written as \r\n.
    if (!sets.empty()) {
      EXPECT_TRUE(db().Execute("update rule_c set " + sets + " where id=" + std::to_string(id)));
    }
    return id;
  }
  // "<gone>" lets a test tell a missing row from an empty column.
  std::string Col(int64_t id, const std::string& column) {
    auto st = db().Prepare("select " + column + " from rule_c where id=:id");
    st.Bind("id", id);
    return st.Step() ? st.Text(0) : std::string("<gone>");
  }
  // -1 when the query gives no value, which no count can equal.
  int64_t Count(const std::string& sql) { return db().QueryInt(sql).value_or(-1); }
  // remembered_ is handed to every editor this fixture opens.
  std::unique_ptr<CollectEditor> Open() { return std::make_unique<CollectEditor>(db(), remembered_); }
  template <typename T>
  static T* F(CollectEditor& e, const QString& name) {
    T* w = e.findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name.toStdString();
    return w;
  }
  // Shorthands for the memo and line-edit fields, which have Latin-1 object names.
  static widgets::MemoEdit* M(CollectEditor& e, const char* name) { return F<widgets::MemoEdit>(e, QString::fromLatin1(name)); }
  static QLineEdit* L(CollectEditor& e, const char* name) { return F<QLineEdit>(e, QString::fromLatin1(name)); }
  // Leaves a digit field as a focus change does.
  static void LeaveField(QWidget* field) {
    // Sends the focus-out straight to the field, so no real focus change or shown window is
    // needed. The Tab reason matters: focus lost to another window (ActiveWindowFocusReason) does
    // not count as leaving, as FocusLeavingRunsTheCheckOnceAndKeepsTheFocus shows.
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(field, &out);
  }
  // Prefers a tab widget that is a direct child of the editor and falls back to the first one
  // anywhere below it.
  static QString PageCaption(CollectEditor& e) {
    auto* pages = e.findChild<QTabWidget*>(QString(), Qt::FindDirectChildrenOnly);
    if (!pages) pages = e.findChildren<QTabWidget*>().value(0);
    return pages->tabText(pages->currentIndex());
  }
  // Picking another tree node switches the record, and the editor saves the pending edits of the
  // rule it leaves.
  static void Select(CollectEditor& e, int64_t id) { e.tree()->setCurrentItem(e.tree()->ItemNode(id)); }

  // Handed to each editor that Open makes.
  int remembered_ = 0;
  // Zero until Group first inserts the group.
  int64_t group_ = 0;
};

// ---------------------------------------------------------------- the row

TEST_F(CollectEditorTest, OkStoresEveryKindOfField) {
  const int64_t id = Rule("采集一");
  auto e = Open();
  ASSERT_EQ(e->current_id(), id);
  EXPECT_EQ(e->windowTitle(), "采集配置");
  EXPECT_EQ(F<QLabel>(*e, "ruleName")->text(), "采集一");
  // 应用 starts disabled and becomes enabled with the first change to any field.
  EXPECT_FALSE(F<QPushButton>(*e, "apply")->isEnabled());
  F<QCheckBox>(*e, "Compresspage")->setChecked(true);
  EXPECT_TRUE(F<QPushButton>(*e, "apply")->isEnabled());
  F<QRadioButton>(*e, "charset2")->click();
  F<QRadioButton>(*e, "sort1")->click();
  F<QSpinBox>(*e, "getnum")->setValue(25);
  F<QCheckBox>(*e, "getrandom")->setChecked(true);
  F<QSpinBox>(*e, "accessdelay")->setValue(3);
  F<QSpinBox>(*e, "len_t")->setValue(4);
  F<QSpinBox>(*e, "lentl")->setValue(80);
  F<QCheckBox>(*e, "renderlist")->setChecked(true);
  F<QLineEdit>(*e, "renderwait")->setText("#list li");
  F<QSpinBox>(*e, "rendertime")->setValue(30);
  // Lines typed with "\n" are stored with "\r\n", as the expected Urllist shows.
  M(*e, "Urllist")->setPlainText("http://127.0.0.1/a.htm\nhttp://127.0.0.1/b.htm");
  M(*e, "RLlisttitle")->setPlainText("<a href=\"<%fileid%>\"><%title%></a>");
  F<QCheckBox>(*e, "subpageflagCollect")->setChecked(true);
  M(*e, "RLpage")->setPlainText("<div class=\"pages\"><%content%></div>");
  F<QCheckBox>(*e, "down")->setChecked(true);
  // Stored as "jpg\r\ngif": the check run of 确定 trims each line and drops the blank ones.
  M(*e, "filetype")->setPlainText(" jpg \n\ngif");
  M(*e, "filedownsign")->setPlainText("src");
  M(*e, "lgcookies")->setPlainText("sid=1");
  F<QPushButton>(*e, "ok")->click();
  EXPECT_TRUE(told_.isEmpty()) << told_.join("|").toStdString();
  EXPECT_FALSE(e->isVisible());
  // renderpage and rendersettle were never touched, yet the save writes their values (0 and 500)
  // along with the rest of the row.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Compresspage", "1"}, {"charset", "2"}, {"sort", "1"}, {"getnum", "25"}, {"getrandom", "1"},
      {"accessdelay", "3"}, {"len_t", "4"}, {"lentl", "80"},
      {"renderlist", "1"}, {"renderpage", "0"}, {"renderwait", "#list li"}, {"rendertime", "30"},
      {"rendersettle", "500"},
      {"Urllist", "http://127.0.0.1/a.htm\r\nhttp://127.0.0.1/b.htm"},
      {"RLlisttitle", "<a href=\"<%fileid%>\"><%title%></a>"}, {"subpageflag", "1"},
      {"RLpage", "<div class=\"pages\"><%content%></div>"}, {"down", "1"},
      {"filetype", "jpg\r\ngif"},  // cleaned by the check run of 确定
      {"filedownsign", "src"}, {"lgcookies", "sid=1"}};
  for (const auto& [column, value] : expected) EXPECT_EQ(Col(id, column), value) << column;
}

TEST_F(CollectEditorTest, SwitchingRulesSavesThePendingChanges) {
  const int64_t a = Rule("甲");
  const int64_t b = Rule("乙");
  auto e = Open();
  Select(*e, a);
  // Left unsaved until the record switch below.
  M(*e, "Urlfile")->setPlainText("http://127.0.0.1/<%fileid%>");
  Select(*e, b);
  EXPECT_EQ(e->current_id(), b);
  // The switch wrote a's pending Urlfile before b's row replaced the field.
  EXPECT_EQ(Col(a, "Urlfile"), "http://127.0.0.1/<%fileid%>");
  EXPECT_EQ(M(*e, "Urlfile")->toPlainText(), "");
}

TEST_F(CollectEditorTest, CancelDiscardsThePendingChanges) {
  const int64_t id = Rule("r", "RLlist='<ul><%content%></ul>'");
  auto e = Open();
  e->show();
  // A pending change that cancel must not write.
  M(*e, "RLlist")->setPlainText("changed");
  F<QPushButton>(*e, "cancel")->click();
  EXPECT_FALSE(e->isVisible());
  EXPECT_EQ(Col(id, "RLlist"), "<ul><%content%></ul>");
}

// ------------------------------------------------------ list-changed mark

TEST_F(CollectEditorTest, LeavingTheListUnchangedMarksItAndOkDropsOnlyUnpublishedArticles) {
  Rule("r", "Urllist='http://127.0.0.1/list.htm'");
  // Two plans, so the drop can be seen to reach articles of plans other than the first.
  const int64_t plan1 = AddPlan(1, "方案一"), plan2 = AddPlan(1, "方案二");
  AddArticle(plan1, "未处理");
  AddArticle(plan1, "处理未发布", true);
  AddArticle(plan2, "另一方案未发布");
  // The last two arguments make this article both processed and published, and it is the only one
  // that must survive the drop.
  const int64_t published = AddArticle(plan2, "已发布", true, true);

  auto e = Open();
  EXPECT_FALSE(e->list_changed());
  // Leaving the list field sets the mark even though its text did not change.
  emit M(*e, "Urllist")->left();  // not changed
  EXPECT_TRUE(e->list_changed());
  // 应用 never drops.
  F<QPushButton>(*e, "apply")->click();
  EXPECT_EQ(Count("select count(*) from list"), 4);
  EXPECT_TRUE(asked_.isEmpty());
  EXPECT_TRUE(e->list_changed());

  e->show();
  F<QPushButton>(*e, "ok")->click();
  ASSERT_EQ(asked_.size(), 1);
  // The question counts the unpublished articles of every plan: 未处理, 处理未发布 and 另一方案未发布.
  EXPECT_TRUE(asked_.first().contains("3 篇")) << asked_.first().toStdString();
  EXPECT_FALSE(e->isVisible());
  EXPECT_EQ(Count("select count(*) from list"), 1);
  EXPECT_EQ(Count("select id from list"), published);
  // The mark is cleared once the drop is done.
  EXPECT_FALSE(e->list_changed());

  // Opened again, 确定 without touching a list field drops nothing.
  AddArticle(plan1, "新文章");
  asked_.clear();
  auto again = Open();
  again->show();
  F<QPushButton>(*again, "ok")->click();
  EXPECT_TRUE(asked_.isEmpty());
  EXPECT_EQ(Count("select count(*) from list"), 2);
}

// Saying no to the drop still saves the row; the articles stay and the list-changed mark stays
// set.
TEST_F(CollectEditorTest, DecliningTheDropStillSavesTheRowAndKeepsTheMark) {
  const int64_t id = Rule("r");
  const int64_t plan = AddPlan(1, "方案");
  AddArticle(plan, "a");
  auto e = Open();
  e->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(e.get()));
  M(*e, "RLlisttitle")->setPlainText("  <a href=\"<%fileid%>\">  ");
  emit M(*e, "RLlisttitle")->left();
  // Leaving a list field trims its text before the check.
  EXPECT_EQ(M(*e, "RLlisttitle")->toPlainText(), "<a href=\"<%fileid%>\">");  // trimmed
  answer_ = false;
  F<QPushButton>(*e, "ok")->click();
  EXPECT_EQ(asked_.size(), 1);
  EXPECT_EQ(Col(id, "RLlisttitle"), "<a href=\"<%fileid%>\">");
  EXPECT_EQ(Count("select count(*) from list"), 1);
  EXPECT_TRUE(e->list_changed());
}

// Only the five list fields set the mark when left; the paging and login fields do not. Each case
// opens a fresh editor so no earlier mark carries over.
TEST_F(CollectEditorTest, EachListFieldSetsTheMarkWhenLeftAndOthersDoNot) {
  Rule("r");
  const struct {
    const char* field;
    bool marks;
  } cases[] = {{"Urllist", true},    {"Urlautolist", true}, {"RLlist", true},     {"RLlisttitle", true},
               {"Urlfile", true},    {"RLpage", false},     {"RLpageurl", false}, {"URLpage", false},
               {"subpageRL2", false}, {"URLlogin", false},  {"lgcookies", false}};
  for (const auto& c : cases) {
    auto e = Open();
    emit M(*e, c.field)->left();
    EXPECT_EQ(e->list_changed(), c.marks) << c.field;
  }
}

// Touching markers are refused in list and paging fields alike. The message is shown, the text is
// left untrimmed and selected, and no list-changed mark is set, even on a list field.
TEST_F(CollectEditorTest, TouchingMarkersAreRefusedWhenTheFieldIsLeft) {
  const struct {
    const char* field;
    bool list_field;
  } cases[] = {{"Urllist", true}, {"RLlist", true}, {"RLlisttitle", true}, {"RLpage", false}, {"RLpageurl", false}};
  Rule("r");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto e = Open();
    told_.clear();
    M(*e, c.field)->setPlainText(" <%var%><%content%> ");
    emit M(*e, c.field)->left();
    EXPECT_EQ(told_, QStringList{"规则标记使用错误，请修改"});
    EXPECT_EQ(M(*e, c.field)->toPlainText(), " <%var%><%content%> ");  // not trimmed
    EXPECT_FALSE(e->list_changed());
    EXPECT_TRUE(M(*e, c.field)->textCursor().hasSelection());
  }
}

// The same through real focus changes in a shown window: moving from a
// failing field to another failing one shows one message and the focus
// stays in the first (no back and forth between the two); leaving the
// list field for another window does not count as leaving it.
TEST_F(CollectEditorTest, FocusLeavingRunsTheCheckOnceAndKeepsTheFocus) {
  // urlattr is empty and filedownsign fails too, so the expectation of a single message shows that
  // only the field being left is checked.
  Rule("r", "urlattr=''");
  auto e = Open();
  e->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(e.get()));
  auto* pages = e->findChildren<QTabWidget*>().first();
  // Index 5 is 文件下载, from the caption order in PagesCaptionsAndSmallScreen.
  pages->setCurrentIndex(5);  // 文件下载
  F<QCheckBox>(*e, "down")->setChecked(true);  // an empty filedownsign fails too
  widgets::MemoEdit* filetype = M(*e, "filetype");
  filetype->setFocus();
  filetype->setPlainText("a.b");
  told_.clear();
  M(*e, "filedownsign")->setFocus();
  QCoreApplication::processEvents();
  // Focus is moved back into filetype, so filedownsign never loses focus and is not checked.
  EXPECT_EQ(told_, QStringList{"扩展名不能含有“. < > = [ ] / @ % | ' ` ”等符号"});
  EXPECT_EQ(QApplication::focusWidget(), filetype);

  // Index 1 is 列表设置.
  pages->setCurrentIndex(1);
  widgets::MemoEdit* urllist = M(*e, "Urllist");
  urllist->setFocus();
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  // What the window system sends the field when another window comes up.
  QFocusEvent away(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
  QApplication::sendEvent(urllist, &away);
  EXPECT_FALSE(e->list_changed());
  e->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(e.get()));
  urllist->setFocus();
  // Moving focus inside the window counts as leaving, so the mark is set.
  M(*e, "RLlist")->setFocus();
  QCoreApplication::processEvents();
  EXPECT_TRUE(e->list_changed());
}

// ------------------------------------------------------- verified fields

TEST_F(CollectEditorTest, VerifiedFieldsCleanAndCheckTheirText) {
  // Each row gives the text typed into a field, whether download is on, the message expected when
  // the field is left ("" for none) and what 应用 stores. Blank lines are dropped and lines are
  // trimmed and joined with \r\n. The ideographic space and the tab both count as spaces for
  // filedownsign. filedownurl is only cleaned, never refused.
  const struct {
    const char* field;
    const char* text;
    bool down;
    const char* message;  // "" when it passes
    const char* stored;
  } cases[] = {
      {"urlattr", "src \n\n  href", false, "", "src\r\nhref"},
      {"urlattr", "src\ndata-src", false, "属性名只能由英文字母、数字和下划线组成", "src\r\ndata-src"},
      {"urlattr", "  \n ", false, "HTMl网址标记属性名需要至少一个", ""},
      {"urlattr", "img_src2", false, "", "img_src2"},
      {"filetype", "jpg\n .gif", false, "扩展名不能含有“. < > = [ ] / @ % | ' ` ”等符号", "jpg\r\n.gif"},
      {"filetype", "jpg\nrar`", false, "扩展名不能含有“. < > = [ ] / @ % | ' ` ”等符号", "jpg\r\nrar`"},
      {"filetype", " jpg\n\npng ", false, "", "jpg\r\npng"},
      {"filedownurl", " down.php?id= \n\n", false, "", "down.php?id="},
      {"filedownsign", "", true, "启用下载时，HTMl文件标记属性名需要至少一个", ""},
      {"filedownsign", "", false, "", ""},
      {"filedownsign", "src\ndata　src", true, "属性名不能有空格", "src\r\ndata　src"},
      {"filedownsign", "src\nfile\tsrc", true, "属性名不能有空格", "src\r\nfile\tsrc"},
      {"filedownsign", " src ", true, "", "src"},
  };
  const int64_t id = Rule("r");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.text);
    auto e = Open();
    F<QCheckBox>(*e, "down")->setChecked(c.down);
    // With download on, filedownsign is prefilled so that only the field under test can fail. When
    // that field is filedownsign itself, the next line overwrites it.
    if (c.down) M(*e, "filedownsign")->setPlainText("src");
    M(*e, c.field)->setPlainText(QString::fromUtf8(c.text));
    told_.clear();
    emit M(*e, c.field)->left();
    EXPECT_EQ(told_.join("|"), QString::fromUtf8(c.message));
    // 应用 saves the cleaned text whether the check passed or not.
    F<QPushButton>(*e, "apply")->click();
    EXPECT_EQ(Col(id, c.field), c.stored);
    // 应用 updates the existing row and never inserts another one.
    EXPECT_EQ(Count("select count(*) from rule_c"), 1);
  }
}

// The four fields are checked in their order at 确定, 应用 and closing; the
// first failure shows its message and page and stops the run; the window
// stays open while one fails.
TEST_F(CollectEditorTest, CheckRunStopsAtTheFirstFailingFieldInItsOrder) {
  const struct {
    const char* filetype;
    const char* urlattr;
    const char* filedownsign;
    const char* message;
    const char* page;
    const char* focused;
  } cases[] = {
      {"j.pg", "", "", "扩展名不能含有“. < > = [ ] / @ % | ' ` ”等符号", "文件下载", "filetype"},
      {"jpg", "", "", "HTMl网址标记属性名需要至少一个", "基本设置", "urlattr"},
      {"jpg", "a-b", "", "属性名只能由英文字母、数字和下划线组成", "基本设置", "urlattr"},
      {"jpg", "src", "", "启用下载时，HTMl文件标记属性名需要至少一个", "文件下载", "filedownsign"},
      {"jpg", "src", "s rc", "属性名不能有空格", "文件下载", "filedownsign"},
      {"jpg", "src", "src", "", "", ""},
  };
  // down=1, so an empty filedownsign is one of the failures.
  const int64_t id = Rule("r", "down=1");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filetype) + "/" + c.urlattr + "/" + c.filedownsign);
    auto e = Open();
    e->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(e.get()));
    M(*e, "filetype")->setPlainText(c.filetype);
    M(*e, "urlattr")->setPlainText(c.urlattr);
    M(*e, "filedownsign")->setPlainText(c.filedownsign);
    // The editor starts on 列表设置, so a jump to the failing field's page can be seen.
    e->findChildren<QTabWidget*>().first()->setCurrentIndex(1);  // 列表设置
    told_.clear();
    F<QPushButton>(*e, "ok")->click();
    // The last row passes every check: 确定 shows nothing and closes the window.
    if (*c.message == 0) {
      EXPECT_TRUE(told_.isEmpty()) << told_.join("|").toStdString();
      EXPECT_FALSE(e->isVisible());
      continue;
    }
    // One message: the later checks were skipped; the row was saved anyway.
    EXPECT_EQ(told_, QStringList{QString::fromUtf8(c.message)});
    EXPECT_TRUE(e->isVisible());
    // The row was stored before the check run stopped.
    EXPECT_EQ(Col(id, "urlattr"), c.urlattr);
    EXPECT_EQ(e->findChildren<QTabWidget*>().first()->tabText(e->findChildren<QTabWidget*>().first()->currentIndex()),
              QString::fromUtf8(c.page));
    // Focus lands in the failing field with all of its text selected.
    EXPECT_EQ(QApplication::focusWidget(), M(*e, c.focused));
    EXPECT_EQ(M(*e, c.focused)->textCursor().selectedText(), M(*e, c.focused)->toPlainText());
    // Closing by any means is refused while it fails.
    told_.clear();
    // Closing runs the same checks and shows the same message again.
    e->close();
    EXPECT_TRUE(e->isVisible());
    EXPECT_EQ(told_, QStringList{QString::fromUtf8(c.message)});
    // Cancel is refused too while a field fails.
    F<QPushButton>(*e, "cancel")->click();
    EXPECT_TRUE(e->isVisible());
    // Fixed, it closes.
    M(*e, "filetype")->setPlainText("jpg");
    M(*e, "urlattr")->setPlainText("src");
    M(*e, "filedownsign")->setPlainText("src");
    e->close();
    EXPECT_FALSE(e->isVisible());
  }
}

// ---------------------------------------------------------- number fields

TEST_F(CollectEditorTest, DigitFieldsTakeOnlyDigitsAndFallBackToOne) {
  // typed goes through the keyboard and pasted is set in one go. From the table, typed letters and
  // "-" are dropped and leading zeros are kept, while a typed "1.5" falls back to 1. Empty,
  // non-numeric or overlong text falls back to 1 with the digits message, and a negative number
  // gets its own message. The fallback is what gets stored.
  const struct {
    const char* typed;  // through the keyboard
    const char* pasted;  // set as a whole (paste)
    const char* shown;
    const char* message;
  } cases[] = {
      {"1a2-b3", nullptr, "123", ""},
      {"007", nullptr, "007", ""},
      {"1.5", nullptr, "1", "此处必须填写数字"},
      {nullptr, "", "1", "此处必须填写数字"},
      {nullptr, "-5", "1", "此处不能为负数"},
      {nullptr, "abc", "1", "此处必须填写数字"},
      {nullptr, "99999999999999999999999", "1", "此处必须填写数字"},
  };
  const int64_t id = Rule("r");
  // The same rules hold for all four digit fields.
  for (const char* name : {"autoliststart", "autolistend", "subpagestart", "subpageend"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + (c.typed ? c.typed : c.pasted));
      auto e = Open();
      QLineEdit* field = L(*e, name);
      field->clear();
      if (c.typed) QTest::keyClicks(field, c.typed);
      else field->setText(c.pasted);
      told_.clear();
      LeaveField(field);
      EXPECT_EQ(field->text(), c.shown);
      EXPECT_EQ(told_.join("|"), QString::fromUtf8(c.message));
      e->Apply();
      EXPECT_EQ(Col(id, name), c.shown);
    }
  }
}

// Setting a value outside a range clamps it to the nearest end. Each box is then left at its
// maximum, which is what Apply must store.
TEST_F(CollectEditorTest, NumberFieldsKeepToTheirRanges) {
  const struct {
    const char* name;
    int low, high;
  } cases[] = {{"getnum", 0, 9999},     {"accessdelay", 0, 9999},  {"len_t", 0, 999},
               {"lentl", 0, 999},       {"autostep", 1, 9999999}, {"subpagestep", 1, 9999999}};
  const int64_t id = Rule("r");
  auto e = Open();
  for (const auto& c : cases) {
    auto* box = F<QSpinBox>(*e, c.name);
    box->setValue(c.high + 5);
    EXPECT_EQ(box->value(), c.high) << c.name;
    box->setValue(c.low - 5);
    EXPECT_EQ(box->value(), c.low) << c.name;
    box->setValue(c.high);
  }
  e->Apply();
  for (const auto& c : cases) EXPECT_EQ(Col(id, c.name), std::to_string(c.high)) << c.name;
  // A new rule's lentl (0) means no upper limit and shows so.
  Rule("新");
  auto fresh = Open();
  // The highest id is the rule just made.
  Select(*fresh, db().QueryInt("select max(id) from rule_c").value_or(0));
  EXPECT_EQ(F<QSpinBox>(*fresh, "lentl")->text(), "不限");
}

// ---------------------------------------------------------------- markers

TEST_F(CollectEditorTest, MarkerButtonsInsertAtTheCaretAndRefuseASecondOnceMarker) {
  // The marker menu of RLlisttitle offers four entries. Position 9 in `<a href="">` is between the
  // two quotes, so the first entry inserts <%fileid%> there.
  Rule("r");
  auto e = Open();
  widgets::MemoEdit* memo = M(*e, "RLlisttitle");
  auto* button = F<QToolButton>(*e, "RLlisttitleMarkers");
  QStringList captions;
  for (QAction* a : button->menu()->actions()) captions << a->text();
  EXPECT_EQ(captions, (QStringList{"文章地址", "文章标题", "缩略图", "变量标记"}));
  memo->setPlainText("<a href=\"\">");
  QTextCursor cursor = memo->textCursor();
  cursor.setPosition(9);
  memo->setTextCursor(cursor);
  // Clicking the tool button itself runs the menu's first entry.
  button->click();  // the first entry
  EXPECT_EQ(memo->toPlainText(), "<a href=\"<%fileid%>\">");
  // <%fileid%> may appear once, so the second insert is refused and the text is unchanged.
  button->click();
  EXPECT_EQ(told_, QStringList{"此标记已存在，不能重复插入"});
  EXPECT_EQ(memo->toPlainText(), "<a href=\"<%fileid%>\">");
  // Entry 3 is 变量标记, whose <%var%> may repeat.
  button->menu()->actions().at(3)->trigger();  // <%var%> may repeat
  button->menu()->actions().at(3)->trigger();
  EXPECT_EQ(memo->toPlainText().count("<%var%>"), 2);
  // The editor's row reflects a marker insert at once, without Apply.
  EXPECT_EQ(e->row().RLlisttitle, memo->toPlainText().toStdString());

  // The menu entries each other marker button must offer, in this order.
  const struct {
    const char* field;
    QStringList entries;
  } buttons[] = {{"Urlautolist", {"列表编号"}},          {"RLlist", {"区域标记", "变量标记"}},
                 {"Urlfile", {"文章地址"}},              {"subpageRL2", {"分页地址"}},
                 {"subpageurl2", {"分页地址", "分页增量"}}, {"RLpage", {"区域标记", "变量标记"}},
                 {"RLpageurl", {"分页地址", "变量标记"}},   {"URLpage", {"分页地址"}}};
  for (const auto& b : buttons) {
    QStringList shown;
    for (QAction* a : F<QToolButton>(*e, QString::fromLatin1(b.field) + "Markers")->menu()->actions()) shown << a->text();
    EXPECT_EQ(shown, b.entries) << b.field;
  }
}

// ---------------------------------------------------------- record switch

TEST_F(CollectEditorTest, RecordSwitchShowsGetallAndFillsTheLoginAddress) {
  const struct {
    const char* sets;
    const char* login;  // URLlogin after the switch
  } cases[] = {
      {"Urllist=' http://127.0.0.1/list.htm \r\nhttp://127.0.0.1/b.htm'", "http://127.0.0.1/list.htm"},
      {"autolist=1, Urlautolist='http://127.0.0.1/p<%listid%>.htm', autoliststart='3', Urllist='http://x/'",
       "http://127.0.0.1/p3.htm"},
      {"Urllist='http://a'", ""},  // not longer than 8 characters
      {"Urllist='http://127.0.0.1/list.htm', URLlogin='http://127.0.0.1/login'", "http://127.0.0.1/login"},
      {"Urllist='http://127.0.0.1/list.htm', URLlogin='http://'", "http://127.0.0.1/list.htm"},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(Rule("r" + std::to_string(ids.size()), c.sets));
  // getall disables getnum and getrandom, and unticking it enables them again.
  const int64_t all = Rule("全部", "getall=1");
  auto e = Open();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Select(*e, ids[i]);
    ASSERT_EQ(e->current_id(), ids[i]);
    EXPECT_EQ(M(*e, "URLlogin")->toPlainText(), cases[i].login) << cases[i].sets;
    EXPECT_TRUE(F<QSpinBox>(*e, "getnum")->isEnabled());
  }
  Select(*e, all);
  EXPECT_FALSE(F<QSpinBox>(*e, "getnum")->isEnabled());
  EXPECT_FALSE(F<QCheckBox>(*e, "getrandom")->isEnabled());
  F<QCheckBox>(*e, "getall")->setChecked(false);
  EXPECT_TRUE(F<QSpinBox>(*e, "getnum")->isEnabled());
  EXPECT_TRUE(F<QCheckBox>(*e, "getrandom")->isEnabled());
  // A filled address is saved with the row.
  Select(*e, ids[0]);
  // The address filled on the switch is a pending change that Apply stores.
  e->Apply();
  EXPECT_EQ(Col(ids[0], "URLlogin"), "http://127.0.0.1/list.htm");
  Select(*e, ids[1]);
  // ids[1] uses an automatic list, so its Urllist is disabled.
  EXPECT_FALSE(M(*e, "Urllist")->isEnabled());  // automatic list
}

// ---------------------------------------------------------- paging pages

TEST_F(CollectEditorTest, PagingSubPagesFollowTheFlag) {
  // subpageflag 1 is the 采集方式 mode and enables only its fields; 2 is 逻辑方式 and enables only its
  // fields; 0 leaves both sets enabled. The two boxes and both help buttons are enabled whatever
  // the flag.
  const int64_t one = Rule("采集方式", "subpageflag=1");
  const int64_t two = Rule("逻辑方式", "subpageflag=2");
  const int64_t none = Rule("无分页", "subpageflag=0");
  auto e = Open();
  auto enabled = [&](const char* name) { return e->findChild<QWidget*>(name)->isEnabled(); };
  const struct {
    int64_t id;
    bool logic_fields, collect_fields;
  } cases[] = {{one, false, true}, {two, true, false}, {none, true, true}};
  for (const auto& c : cases) {
    Select(*e, c.id);
    SCOPED_TRACE(e->row().name);
    for (const char* f : {"subpageRL2", "subpagestart", "subpageurl2", "subpagecode", "testSubpageRL2"})
      EXPECT_EQ(enabled(f), c.logic_fields) << f;
    for (const char* f : {"RLpage", "RLpageurl", "URLpage", "testRLpage", "RLpageMarkers"})
      EXPECT_EQ(enabled(f), c.collect_fields) << f;
    EXPECT_TRUE(enabled("subpageflagLogic"));
    EXPECT_TRUE(enabled("subpageflagCollect"));
    EXPECT_TRUE(e->findChild<QWidget*>("help:帮助：正文分页-逻辑方式")->isEnabled());
    EXPECT_TRUE(e->findChild<QWidget*>("help:帮助：正文分页-采集方式")->isEnabled());
  }
  // Ticking one box: its page enabled, the other box cleared; unticking: 0.
  Select(*e, one);
  // The two boxes exclude each other: ticking 逻辑方式 clears 采集方式 and stores 2; unticking both stores
  // 0.
  F<QCheckBox>(*e, "subpageflagLogic")->setChecked(true);
  EXPECT_FALSE(F<QCheckBox>(*e, "subpageflagCollect")->isChecked());
  EXPECT_TRUE(enabled("subpageRL2"));
  EXPECT_FALSE(enabled("RLpage"));
  e->Apply();
  EXPECT_EQ(Col(one, "subpageflag"), "2");
  F<QCheckBox>(*e, "subpageflagLogic")->setChecked(false);
  e->Apply();
  EXPECT_EQ(Col(one, "subpageflag"), "0");
  // The POST box is never shown.
  EXPECT_TRUE(F<QCheckBox>(*e, "subpagepostLogic")->isHidden());
  EXPECT_TRUE(F<QCheckBox>(*e, "subpagepostCollect")->isHidden());
}

// ------------------------------------------------------- pattern problems

TEST_F(CollectEditorTest, PatternFieldsShowTheirProblemWhileTyping) {
  // Each pattern field has a label named after it plus "Problem", updated as the text changes. The
  // label is not filled at once, so the wait polls for up to two seconds. The lambda also requires
  // the label to be empty exactly when no problem is expected. RLlist may be empty, and markers
  // match without case.
  const struct {
    const char* field;
    const char* text;
    const char* problem;  // part of the red line; "" none
  } cases[] = {
      {"RLlisttitle", "<a href=\"x\"><%title%></a>", "缺少标记“<%fileid%>”"},
      {"RLlisttitle", "", "必填"},
      {"RLlisttitle", "<a href=\"<%fileid%>\"><%title%></a>", ""},
      {"RLlisttitle", "<a href=\"<%fileid%>\"><%fileid%></a>", "只能出现一次"},
      {"RLlisttitle", "<a href=<%fileid%>><%var%><%title%>", "不能相邻"},
      {"RLlist", "<ul>x</ul>", "缺少标记“<%content%>”"},
      {"RLlist", "", ""},
      {"RLlist", "<ul><%CONTENT%></ul>", ""},
      {"Urlfile", "http://127.0.0.1/a.htm", "缺少标记“<%fileid%>”"},
      {"Urlautolist", "http://127.0.0.1/list.htm", "缺少标记“<%listid%>”"},
      {"RLpage", "<div>", "缺少标记“<%content%>”"},
      {"RLpageurl", "<a href=\"<%fileid%>\">", ""},
      {"URLpage", "x", "缺少标记“<%fileid%>”"},
      {"subpageRL2", "(.*)", "缺少标记“<%fileid%>”"},
      {"subpageurl2", "<%fileid%>_2.htm", "缺少标记“<%step%>”"},
  };
  Rule("r");
  auto e = Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.text);
    auto* label = F<QLabel>(*e, QString::fromLatin1(c.field) + "Problem");
    M(*e, c.field)->setPlainText(QString::fromUtf8(c.text));
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->text().contains(QString::fromUtf8(c.problem)) &&
                                             (label->text().isEmpty() == (*c.problem == 0)); },
                                2000))
        << label->text().toStdString();
  }
  // Shown, never blocking: 确定 stores a rule with a problem.
  told_.clear();
  e->show();
  // The problem labels never block: 确定 saves and closes with no message.
  F<QPushButton>(*e, "ok")->click();
  EXPECT_TRUE(told_.isEmpty()) << told_.join("|").toStdString();
  EXPECT_FALSE(e->isVisible());
}

// A pattern too large for the engine gives the fixed prefix followed by more text after the colon,
// as the size check shows.
TEST(CollectFieldChecks, PatternTheEngineRejectsIsShownInWords) {
  // More than the engine's pattern size limit.
  QString huge = QStringLiteral("<div>") + QString(200000, QLatin1Char('a')) + QStringLiteral("<%content%></div>");
  const QString problem = editors::PatternProblem(editors::PatternField::kListArea, huge);
  EXPECT_TRUE(problem.startsWith("规则无法编译成正则表达式：")) << problem.toStdString();
  EXPECT_GT(problem.size(), QString("规则无法编译成正则表达式：").size());
}

// -------------------------------------------------- step tests and login

// An offline step test carries how the rule renders its article pages, as
// the fields show it: its source dialog then offers the rendered source.
TEST_F(CollectEditorTest, StepTestsCarryHowTheRuleRendersItsArticlePages) {
  // The render settings come from the fields as they stand, unsaved, and renderwait is carried
  // whether rendering is on or off.
  Rule("r");
  auto e = Open();
  std::optional<editors::StepTestRequest> seen;
  e->step_test_hook = [&](const editors::StepTestRequest& r) { seen = r; };
  L(*e, "renderwait")->setText("#content");
  for (bool renders : {false, true}) {
    SCOPED_TRACE(renders);
    F<QCheckBox>(*e, "renderpage")->setChecked(renders);
    seen.reset();
    F<QPushButton>(*e, "testRLpage")->click();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->render.on, renders);
    EXPECT_EQ(seen->render.wait, "#content");
  }
}

// Each 测试 button hands one request of its kind to step_test_hook. The list-stage tests are online:
// they read the stored rule, so the row is saved before the hook runs. The page tests are offline
// and carry the field texts, including the paging numbers as text.
TEST_F(CollectEditorTest, StepTestButtonsHandOnTheirRequest) {
  const int64_t id = Rule("r");
  auto e = Open();
  std::vector<editors::StepTestRequest> seen;
  std::vector<std::string> stored_at_request;
  e->step_test_hook = [&](const editors::StepTestRequest& r) {
    seen.push_back(r);
    stored_at_request.push_back(Col(id, "RLlisttitle"));
  };
  M(*e, "RLlisttitle")->setPlainText("<li><%fileid%></li>");
  M(*e, "RLpage")->setPlainText("<p><%content%></p>");
  M(*e, "RLpageurl")->setPlainText("<a href=\"<%fileid%>\">");
  M(*e, "URLpage")->setPlainText("http://h/<%fileid%>");
  M(*e, "subpageRL2")->setPlainText("http://h/<%fileid%>.htm");
  M(*e, "subpageurl2")->setPlainText("http://h/<%fileid%>_<%step%>.htm");
  L(*e, "subpagestart")->setText("2");
  L(*e, "subpageend")->setText("5");
  F<QSpinBox>(*e, "subpagestep")->setValue(1);
  const struct {
    const char* button;
    editors::StepTest test;
    bool online;
  } cases[] = {{"testRLlist", editors::StepTest::kListArea, true},
               {"testRLlisttitle", editors::StepTest::kListAnalysis, true},
               {"testUrlfile", editors::StepTest::kListCompose, true},
               {"testRLpage", editors::StepTest::kPageArea, false},
               {"testRLpageurl", editors::StepTest::kPageLinks, false},
               {"testURLpage", editors::StepTest::kPageCompose, false},
               {"testSubpageRL2", editors::StepTest::kUrlDecompose, false},
               {"testSubpageurl2", editors::StepTest::kLogicalCompose, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    // The stored column is reset to 'old' each round, so a saved row can be told from an unsaved
    // one.
    db().Execute("update rule_c set RLlisttitle='old' where id=" + std::to_string(id));
    seen.clear();
    stored_at_request.clear();
    // Enabled by hand because the new rule's paging flag may leave this button disabled.
    e->findChild<QWidget*>("testSubpageRL2")->setEnabled(true);  // whatever the paging flag
    F<QPushButton>(*e, c.button)->click();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].test, c.test);
    EXPECT_EQ(seen[0].rule_id, id);
    // The online tests read the stored rule: it was saved first.
    EXPECT_EQ(stored_at_request[0], c.online ? "<li><%fileid%></li>" : "old");
    if (!c.online) {
      EXPECT_EQ(seen[0].RLpage, "<p><%content%></p>");
      EXPECT_EQ(seen[0].URLpage, "http://h/<%fileid%>");
      EXPECT_EQ(seen[0].subpageurl2, "http://h/<%fileid%>_<%step%>.htm");
      EXPECT_EQ(seen[0].subpagestart, "2");
      EXPECT_EQ(seen[0].subpageend, "5");
      EXPECT_EQ(seen[0].subpagestep, "1");
    }
  }
  // Without a hook the step test only tells the user that it is unavailable.
  e->step_test_hook = nullptr;
  F<QPushButton>(*e, "testRLpage")->click();
  EXPECT_EQ(told_, QStringList{"步进测试不可用"});
}

TEST_F(CollectEditorTest, LoginButtonNeedsAnAddressAndOpensTheBrowser) {
  Rule("r", "Urllist='http://a'");
  auto e = Open();
  QStringList opened;
  e->open_browser = [&](const QString& url) { opened << url; };
  for (const char* bad : {"", "http://", "  http://  "}) {
    M(*e, "URLlogin")->setPlainText(bad);
    e->Apply();
    told_.clear();
    F<QPushButton>(*e, "login")->click();
    EXPECT_EQ(told_, QStringList{"请填写正确登录网址"}) << bad;
    EXPECT_FALSE(F<QPushButton>(*e, "apply")->isEnabled());
  }
  M(*e, "URLlogin")->setPlainText(" http://127.0.0.1/login.php ");
  e->Apply();
  told_.clear();
  F<QPushButton>(*e, "login")->click();
  EXPECT_EQ(opened, QStringList{"http://127.0.0.1/login.php"});
  EXPECT_TRUE(F<QPushButton>(*e, "apply")->isEnabled());
  e->open_browser = nullptr;
  F<QPushButton>(*e, "login")->click();
  ASSERT_EQ(told_.size(), 1);
  // With no open_browser hook, the embedded browser is used, and its absence is reported.
  EXPECT_TRUE(told_.first().startsWith("内置浏览器不可用"));
}

// The login button without a hook of the test's own opens the embedded
// browser; its cookies, the HttpOnly one too, reach lgcookies and the jar.
TEST_F(CollectEditorTest, LoginInTheBrowserFillsTheRulesCookies) {
  if (!editors::WebViewAvailable()) GTEST_SKIP() << editors::WebViewMissingText().toStdString();
  HttpServer site;
  ASSERT_TRUE(site.running());
  Reply login = Reply::Html("<html><body>ok</body></html>");
  // One HttpOnly cookie, which page scripts cannot read, and one plain cookie; both must arrive.
  login.headers.emplace_back("Set-Cookie", "sid=abc123; Path=/; HttpOnly");
  login.headers.emplace_back("Set-Cookie", "user=kim; Path=/");
  site.Route("/login.php", login);
  const int64_t id = Rule("r", "URLlogin='" + site.Url("/login.php") + "'");
  auto e = Open();
  F<QPushButton>(*e, "login")->click();
  QPointer<QWidget> view = e->findChild<QWidget*>("webView");
  ASSERT_TRUE(view) << told_.join('|').toStdString();
  auto* box = view->findChild<QPlainTextEdit*>("cookieBox");
  // The box joins the cookies as "name=value; name=value" in the order they were set.
  ASSERT_TRUE(QTest::qWaitFor([&] { return box->toPlainText() == QStringLiteral("sid=abc123; user=kim"); }, 30000))
      << box->toPlainText().toStdString();
  // ownCookies closes the view (the QPointer goes null) and copies the box into lgcookies.
  view->findChild<QPushButton*>("ownCookies")->click();
  QTRY_VERIFY(view.isNull());
  EXPECT_EQ(M(*e, "lgcookies")->toPlainText(), QStringLiteral("sid=abc123; user=kim"));
  F<QPushButton>(*e, "ok")->click();
  EXPECT_EQ(Col(id, "lgcookies"), "sid=abc123; user=kim");
  // The cookies also reach the session's cookie jar for the site.
  EXPECT_EQ(net::ReadStoreCookies(net::CookieJar(session_->cookie_jar_path), site.Url("/")), "sid=abc123; user=kim");
}

// ------------------------------------------------------ help and the frame

TEST_F(CollectEditorTest, HelpIconsShowTheirTitleAndText) {
  Rule("r");
  auto e = Open();
  QStringList titles;
  e->show_help = [&](const QString& title, const QString& text) {
    titles << title;
    EXPECT_FALSE(text.isEmpty()) << title.toStdString();
  };
  // Some help buttons are disabled by the paging flag, so each one is enabled before it is
  // clicked.
  for (QToolButton* b : e->findChildren<QToolButton*>()) {
    if (!b->objectName().startsWith("help:")) continue;
    b->setEnabled(true);
    b->click();
  }
  for (const char* t : {"帮助：列表页面设置-列表网址", "帮助：列表页面设置-自动列表", "帮助：列表页面设置-列表区域规则",
                        "帮助：列表页面设置-列表分析规则", "帮助：列表页面设置-文章完整网址",
                        "帮助：基本设置-HTML有效网址属性名", "帮助：正文分页-逻辑方式", "帮助：正文分页-采集方式",
                        "帮助：文件下载", "帮助：采集配置-登陆设置", "帮助：数据项", "帮助：采集页面", "帮助：数据整理"})
    EXPECT_TRUE(titles.contains(QString::fromUtf8(t))) << t;
  // Exactly 13 help buttons, one for each title listed.
  EXPECT_EQ(titles.size(), 13);
  // The pattern fields' texts end with the marker rules.
  for (const char* t : {"帮助：列表页面设置-列表分析规则", "帮助：正文分页-采集方式", "帮助：数据项"})
    EXPECT_TRUE(CollectEditor::HelpText(QString::fromUtf8(t)).contains("只有“<%var%>”可以出现多次")) << t;
}

// Ctrl+A selects the whole text in both the memo and the line edit.
TEST_F(CollectEditorTest, CtrlASelectsAllInMemosAndEdits) {
  Rule("r", "Urllist='http://127.0.0.1/a\r\nhttp://127.0.0.1/b', autoliststart='12'");
  auto e = Open();
  widgets::MemoEdit* memo = M(*e, "Urllist");
  QTest::keyClick(memo, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(memo->textCursor().selectedText().size(), memo->toPlainText().size());
  QLineEdit* field = L(*e, "autoliststart");
  field->deselect();
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(field->selectedText(), "12");
}

TEST_F(CollectEditorTest, PagesCaptionsAndSmallScreen) {
  Rule("r");
  auto e = Open();
  auto* pages = e->findChildren<QTabWidget*>().first();
  QStringList captions;
  for (int i = 0; i < pages->count(); ++i) captions << pages->tabText(i);
  // Other tests rely on this order: 1 is 列表设置, 2 数据项, 3 采集页, 4 正文分页, 5 文件下载.
  EXPECT_EQ(captions, (QStringList{"基本设置", "列表设置", "数据项", "采集页", "正文分页", "文件下载", "数据整理", "登录设置"}));
  auto* paging = F<QTabWidget>(*e, "paging");
  EXPECT_EQ(paging->tabText(0), "逻辑方式");
  EXPECT_EQ(paging->tabText(1), "采集方式");
  const QSize hint = e->minimumSizeHint();
  EXPECT_LE(hint.width(), 1024);
  // Minus 48 for the window frame and a panel.
  EXPECT_LE(hint.height(), 768 - 48);
  EXPECT_NE(e->findChild<QPushButton*>("tester"), nullptr);
  EXPECT_NE(e->findChild<QPushButton*>("newRule"), nullptr);
}

// At 150 % a 1024×768 screen is 683×512 to the window: the editor still
// fits it (less the frame and a panel), every page scrolling instead.
TEST_F(CollectEditorTest, FitsA1024By768ScreenAt150Percent) {
  Rule("r");
  auto e = Open();
  const QSize hint = e->minimumSizeHint();
  // With integer maths that is 666 × 464.
  EXPECT_LE(hint.width(), 1024 * 2 / 3 - 16);
  EXPECT_LE(hint.height(), 768 * 2 / 3 - 48);
  e->resize(1024 * 2 / 3 - 16, 768 * 2 / 3 - 48);
  e->show();
  QCoreApplication::processEvents();
  EXPECT_LE(e->width(), 1024 * 2 / 3 - 16);
  // The buttons stay inside the window.
  for (const char* name : {"ok", "cancel", "apply"}) {
    auto* button = e->findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    // Each button's rectangle, mapped into the editor, must lie inside the editor.
    EXPECT_TRUE(e->rect().contains(QRect(button->mapTo(e.get(), QPoint(0, 0)), button->size()))) << name;
  }
}

TEST_F(CollectEditorTest, Screenshot) {
  const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR");
  if (out.isEmpty()) GTEST_SKIP() << "KESTRIN_SCREENSHOT_DIR not set";
  Rule("新闻列表采集",
       "Urllist='http://127.0.0.1:8080/news/list.htm', RLlist='<ul class=\"news\"><%content%></ul>', "
       "RLlisttitle='<li><a href=\"<%fileid%>\"><%title%></a>', Urlfile='http://127.0.0.1:8080/news/<%fileid%>', "
       "urlattr='src\r\nhref', filetype='jpg\r\ngif\r\npng', subpageflag=1, RLpage='<div class=\"pages\"><%content%></div>', "
       "userparaname='标题\r\n正文', userpararule='<@正文@><div class=\"text\"><%content%></div><@/正文@>'");
  auto e = Open();
  // The window is kept within the screen's available area, less room for the frame and a panel.
  const QSize size = e->screen()->availableGeometry().size() - QSize(16, 48);
  e->resize(e->size().boundedTo(size));
  e->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(e.get()));
  auto* pages = e->findChildren<QTabWidget*>().first();
  const QString prefix = qEnvironmentVariable("KESTRIN_SCREENSHOT_PREFIX");
  for (int i = 0; i < pages->count(); ++i) {
    pages->setCurrentIndex(i);
    QTest::qWait(350);  // the pattern lines settle
    QCoreApplication::processEvents();
    // As the screen shows it (a widget's own rendering differs at
    // fractional scale factors).
    const QPixmap shot = e->screen()->grabWindow(e->winId());
    // Files are numbered from 1 after the optional prefix.
    EXPECT_TRUE(shot.save(out + QStringLiteral("/%1collect_editor_%2.png").arg(prefix).arg(i + 1)));
  }

  // A marker menu dropped down over the list page, read window by window.
  pages->setCurrentIndex(1);
  QTest::qWait(200);
  auto* markers = F<QToolButton>(*e, "RLlisttitleMarkers");
  QMenu* menu = markers->menu();
  ASSERT_NE(menu, nullptr);
  // showMenu does not return until the menu closes, so the grab and the close are queued on a
  // timer before it.
  QTimer::singleShot(400, [&] {
    EXPECT_TRUE(GrabAsShown(e.get()).save(out + QStringLiteral("/%1collect_editor_menu.png").arg(prefix)));
    menu->close();
  });
  markers->showMenu();

  // A real message box over the editor (the dialog hooks left out).
  widgets::SetDialogHooks({});
  // Grabs the shown message box and then closes it.
  QTimer::singleShot(400, [&] {
    EXPECT_TRUE(GrabAsShown(e.get()).save(out + QStringLiteral("/%1collect_editor_message.png").arg(prefix)));
    if (QWidget* box = QApplication::activeModalWidget()) box->close();
  });
  widgets::Inform(e.get(), QStringLiteral("规则标记使用错误，请修改"));
}

// ------------------------------------------------------ a newcomer's way

// Each press of a list stage's 测试 takes the next list address, as a run
// does, however often the editor saves its row before the test.
TEST_F(CollectEditorTest, OnlineListTestTakesTheNextAddressEachTime) {
  // Three list pages, each with one link, on a loopback server.
  HttpServer server;
  ASSERT_TRUE(server.running());
  std::vector<std::string> lists;
  for (int i = 1; i <= 3; ++i) {
    const std::string path = "/list_" + std::to_string(i) + ".htm";
    server.Route(path, Reply::Html("<ul><li><a href=\"/" + std::to_string(i) + ".htm\">一</a></li></ul>"));
    lists.push_back(server.Url(path));
  }
  const int64_t id = Rule("分页列表", "Urllist='" + lists[0] + "\r\n" + lists[1] + "\r\n" + lists[2] + "'");
  // One attempt and a short timeout, so a failure shows up within the waits below.
  session_->settings.attempts = 1;
  session_->settings.readtimeout = 10;
  // The runner works on the session's database file, where the editor has saved the row.
  editors::StepTestRunner runner(session_->database_path, session_->settings, session_->cookie_jar_path, {});
  auto e = Open();
  e->UseStepTests(runner);
  QSignalSpy finished(&runner, &editors::StepTestRunner::finished);
  const char* const buttons[] = {"testRLlist", "testRLlisttitle", "testUrlfile"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(buttons[i]);
    F<QPushButton>(*e, buttons[i])->click();
    ASSERT_TRUE(finished.wait(10000));
    // After press i, the pages up to and including i have each been fetched once and the rest not
    // yet.
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(server.Requests("/list_" + std::to_string(k + 1) + ".htm").size(), k <= i ? 1u : 0u) << k;
  }
  // The field shows the list as the tests left it, and saving keeps it so.
  EXPECT_EQ(M(*e, "Urllist")->toPlainText().toStdString(), lists[0] + "\n" + lists[1] + "\n" + lists[2]);
  F<QPushButton>(*e, "testRLlist")->click();
  ASSERT_TRUE(finished.wait(10000));
  // A fourth press wraps round to the first page.
  EXPECT_EQ(server.Requests("/list_1.htm").size(), 2u);
  F<QPushButton>(*e, "apply")->click();
  // Saving after that press stores the list with the first page moved to the end.
  EXPECT_EQ(Col(id, "Urllist"), lists[1] + "\r\n" + lists[2] + "\r\n" + lists[0]);
  // A list changed by hand while a test runs is the user's: it stays.
  F<QPushButton>(*e, "testRLlist")->click();
  // An edit made while the test runs is kept when the test ends.
  M(*e, "Urllist")->setPlainText(QString::fromStdString(lists[2]));
  ASSERT_TRUE(finished.wait(10000));
  EXPECT_EQ(M(*e, "Urllist")->toPlainText().toStdString(), lists[2]);
}

// The data items page's items are offered on 采集页 as soon as it shows.
TEST_F(CollectEditorTest, CollectionPagesOfferTheItemsAddedOnTheDataItemsPage) {
  // The page 文章页 already holds 标题, so of the three items only 正文 and 缩略图 are free.
  Rule("作者规则", "userparaname='标题\r\n正文\r\n缩略图', pagesname='文章页', pagesitem='<@文章页@>标题<@/文章页@>'");
  auto e = Open();
  e->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(e.get()));
  auto* pages = e->findChildren<QTabWidget*>().first();
  auto* free_items = F<QListWidget>(*e, "freeItems");
  auto free = [&] {
    QStringList out;
    for (int i = 0; i < free_items->count(); ++i) out << free_items->item(i)->text();
    return out;
  };
  pages->setCurrentIndex(3);
  e->collect_pages()->SelectPage(0);  // the user works on 文章页
  EXPECT_EQ(free(), (QStringList{"正文", "缩略图"}));

  pages->setCurrentIndex(2);
  F<QPushButton>(*e, "itemAdd")->click();
  F<QLineEdit>(*e, "itemName")->setText(QStringLiteral("作者"));
  F<QPlainTextEdit>(*e, "itemPattern")->setPlainText(QStringLiteral("作者：<%content%></span>"));
  // The item is saved on 数据项 and must then appear on 采集页 without the editor being reopened.
  F<QPushButton>(*e, "itemSave")->click();
  ASSERT_TRUE(told_.isEmpty()) << told_.join("|").toStdString();
  pages->setCurrentIndex(3);
  // The selected page is kept, and the new item is appended at the end of the free list.
  EXPECT_EQ(e->collect_pages()->pages()->currentRow(), 0);
  EXPECT_EQ(free(), (QStringList{"正文", "缩略图", "作者"}));
}

// Pagination whose pages would reach a 正文 that keeps one match: a purple
// hint above the buttons and at 确定 (which saves and keeps the window open
// once), the hint in the content page tests, and a 正文 not yet written
// switched to every match when pagination is switched on.
TEST_F(CollectEditorTest, PaginationIntoASingleMatchBodyIsSaidWithoutBlockingTheSave) {
  // 采集方式 paging with 正文 set to keep one match, because its first option value is 0.
  const int64_t id = Rule("分页文章",
                          "subpageflag=1, RLpage='<div class=pages><%content%></div>', "
                          "RLpageurl='<a href=\"<%fileid%>\">', userparaname='标题\r\n正文', "
                          "userpararule='<@正文@><div class=text><%content%></div><@/正文@>', "
                          "userparaflag='<@正文@>0,0,0, ,0,<@/正文@>', "
                          "pagesname='文章页', pagesitem='<@文章页@>标题\r\n正文<@/文章页@>'");
  auto e = Open();
  e->show();
  auto* hint = F<QLabel>(*e, "contentPagesHint");
  EXPECT_TRUE(hint->isVisible());
  // Index 1 of the paging tabs is 采集方式, which matches subpageflag=1.
  EXPECT_EQ(F<QTabWidget>(*e, "paging")->currentIndex(), 1);  // the collection mode in use shows first
  EXPECT_EQ(hint->text(), QString::fromUtf8(collect::kContentPagesKeepFirstOnly));
  EXPECT_TRUE(hint->styleSheet().contains(QStringLiteral("purple")));

  // The content page tests carry it.
  editors::StepTestRequest asked;
  e->step_test_hook = [&](const editors::StepTestRequest& r) { asked = r; };
  F<QPushButton>(*e, "testRLpageurl")->click();
  EXPECT_TRUE(asked.content_keeps_first);

  // 确定 saves, keeps the window open once with the hint, closes the next time.
  F<QSpinBox>(*e, "accessdelay")->setValue(7);
  // The first 确定 saves (accessdelay 7) but keeps the window open and rejected, adding to the hint.
  // The second 确定 closes and accepts.
  F<QPushButton>(*e, "ok")->click();
  EXPECT_EQ(Col(id, "accessdelay"), "7");
  EXPECT_TRUE(e->isVisible());
  EXPECT_EQ(e->result(), QDialog::Rejected);
  EXPECT_TRUE(hint->text().endsWith(QStringLiteral("（规则已保存，再按“确定”关闭）"))) << hint->text().toStdString();
  EXPECT_TRUE(told_.isEmpty());
  F<QPushButton>(*e, "ok")->click();
  EXPECT_FALSE(e->isVisible());
  EXPECT_EQ(e->result(), QDialog::Accepted);

  // Ticking 匹配多条内容 for 正文 ends the hint.
  const int64_t fresh = Rule("新规则");
  e = Open();
  e->step_test_hook = [&](const editors::StepTestRequest& r) { asked = r; };
  e->show();
  ASSERT_EQ(e->current_id(), id);
  // Item 1 is 正文, the second name in userparaname.
  e->data_items()->SelectItem(1);
  // The controls below the hint stay where they are when it goes.
  auto top_of = [&](QWidget* w) { return w->mapTo(e.get(), QPoint(0, 0)); };
  QWidget* ismulti = F<QCheckBox>(*e, "ismulti");
  QCoreApplication::processEvents();
  const QPoint before = top_of(ismulti);
  F<QCheckBox>(*e, "ismulti")->click();
  // The click writes 正文's options at once, with -1 as the first value.
  EXPECT_NE(Col(id, "userparaflag").find("<@正文@>-1,"), std::string::npos) << Col(id, "userparaflag");
  EXPECT_FALSE(F<QLabel>(*e, "contentPagesHint")->isVisible());
  e->layout()->activate();
  QCoreApplication::processEvents();
  // The hint's space stays, so the controls below it keep their place.
  EXPECT_EQ(top_of(ismulti), before);
  F<QPushButton>(*e, "testRLpageurl")->click();
  EXPECT_FALSE(asked.content_keeps_first);

  // A rule whose 正文 is not written yet keeps every page once pagination is on.
  Select(*e, fresh);
  ASSERT_EQ(e->current_id(), fresh);
  // A rule with no 正文 written gets 正文's options set to every match (-1 first) when 采集方式 paging is
  // ticked.
  F<QCheckBox>(*e, "subpageflagCollect")->click();
  F<QPushButton>(*e, "apply")->click();
  EXPECT_NE(Col(fresh, "userparaflag").find("<@正文@>-1,"), std::string::npos) << Col(fresh, "userparaflag");
  e->data_items()->SelectItem(1);
  EXPECT_TRUE(F<QCheckBox>(*e, "ismulti")->isChecked());
}

// ------------------------------------------------------------ end to end

// What a newcomer does: a group and a rule made in the window for a real
// GBK list page, its fields filled through the widgets (markers from their
// buttons), the article page made on 采集页 with the built-in title and body,
// 确定; a plan over the rule then runs a list step against the page served
// on loopback and queues its ten announcements.
TEST_F(CollectEditorTest, RuleWrittenInTheWindowRunsAListStep) {
  HttpServer server;
  ASSERT_TRUE(server.running());
  // A real GBK list page, served as it stands.
  server.Route("/news/list.htm", Reply::Html(RealPage("list-dfa66-announcement.gbk.html")));
  auto e = Open();
  e->show();
  // A new group, then a new rule in it, which becomes the current, selected record.
  e->tree()->AddGroup();
  e->tree()->AddItem();
  const int64_t id = e->current_id();
  ASSERT_NE(id, 0);
  EXPECT_EQ(e->tree()->SelectedId(), id);

  // Types at the end of the field, after any marker already inserted.
  auto type = [&](const char* field, const QString& text) {
    widgets::MemoEdit* memo = M(*e, field);
    memo->setFocus();
    memo->moveCursor(QTextCursor::End);
    QTest::keyClicks(memo, text);
  };
  // entry is the index in the field's marker menu, in the order MarkerButtons checks.
  auto marker = [&](const char* field, int entry) {
    F<QToolButton>(*e, QString::fromLatin1(field) + "Markers")->menu()->actions().at(entry)->trigger();
  };
  type("urlattr", "href");
  type("Urllist", QString::fromStdString(server.Url("/news/list.htm")));
  type("RLlist", "<ul class=\"glist fxq\">");
  // Entry 0 of RLlist is 区域标记.
  marker("RLlist", 0);
  type("RLlist", "</ul>");
  type("RLlisttitle", "<a href=\"");
  marker("RLlisttitle", 0);
  type("RLlisttitle", "\" title=\"");
  // Entries 0 and 1 of RLlisttitle are 文章地址 and 文章标题.
  marker("RLlisttitle", 1);
  type("RLlisttitle", "\" target=\"_blank\">");
  type("Urlfile", QString::fromStdString(server.Url("")));
  marker("Urlfile", 0);
  F<QCheckBox>(*e, "getall")->setChecked(true);
  // Waits for the problem labels to catch up with the typing.
  QTest::qWait(400);
  for (const char* f : {"RLlist", "RLlisttitle", "Urlfile"})
    EXPECT_TRUE(F<QLabel>(*e, QString::fromLatin1(f) + "Problem")->text().isEmpty()) << f;

  // 采集页: one page that collects the built-in title and body.
  F<QPushButton>(*e, "pageAdd")->click();
  auto* free_items = F<QListWidget>(*e, "freeItems");
  for (const char* item : {"标题", "正文"}) {
    const QList<QListWidgetItem*> found = free_items->findItems(QString::fromUtf8(item), Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1) << item;
    free_items->setCurrentItem(found.first());
    F<QPushButton>(*e, "toPage")->click();
  }
  F<QPushButton>(*e, "pageSave")->click();
  F<QPushButton>(*e, "ok")->click();
  ASSERT_FALSE(e->isVisible()) << told_.join("|").toStdString();
  EXPECT_EQ(Col(id, "RLlisttitle"), "<a href=\"<%fileid%>\" title=\"<%title%>\" target=\"_blank\">");
  EXPECT_EQ(Col(id, "pagesname"), "新页面1");

  // A plan over the rule; one list step as the run makes it.
  ASSERT_TRUE(db().Execute("insert into rule_key (name) values ('中间')"));
  const int64_t key = db().LastInsertId();
  ASSERT_TRUE(db().Execute("insert into rule_post (name, URLpost, ptitle) values ('发布', 'http://127.0.0.1:1/p', 't')"));
  const int64_t post = db().LastInsertId();
  auto plan_st = db().Prepare("insert into plan (name, g_id, rulecj, rulemg, rulepost) values ('方案', 1, :cj, :k, :p)");
  plan_st.Bind("cj", id).Bind("k", key).Bind("p", post);
  ASSERT_TRUE(plan_st.Exec());
  const int64_t plan = db().LastInsertId();
  // The run's own settings, separate from the session's.
  storage::TRDATABASE settings;
  settings.readtimeout = 5;
  settings.attempts = 1;
  run::LogSink log;
  run::LogRecorder recorder{log};
  run::PlanSet plans;
  // The run is built by hand: a controller, an HTTP client and the collection stages installed on
  // them.
  run::Controller controller(db(), settings, log, plans);
  net::HttpClient client(settings, controller.state(), log, dir_.File("cookies.txt"));
  collect::SynonymWorker synonyms;
  collect::InstallCollectStages(controller.stages(), client, synonyms);
  plans.Load(db());
  controller.SetCurrentPlan(std::to_string(plan));
  // One list step between BeginWork and EndWork, as the run does it.
  controller.BeginWork();
  controller.CollectList();
  controller.EndWork();

  auto st = db().Prepare("select link, title from list where planid=:p order by id");
  st.Bind("p", plan);
  std::vector<std::pair<std::string, std::string>> queued;
  while (st.Step()) queued.emplace_back(st.Text(0), st.Text(1));
  std::string lines;
  for (const auto& l : recorder.Lines()) lines += l.text + "\n";
  // The log lines are printed when the count is wrong.
  ASSERT_EQ(queued.size(), 10u) << lines;
  // 自下向上: the entry lowest on the page is queued first.
  EXPECT_EQ(queued.front().second, "东方阿尔法基金管理有限公司关于公司住所变更的公告");
  EXPECT_EQ(queued.back().second, "东方阿尔法优势产业混合型发起式证券投资基金可投资于科创板股票的公告");
  // The link is Urlfile's server prefix followed by the <%fileid%> taken from the page.
  EXPECT_EQ(queued.back().first, server.Url("/dfaets/contents/2020/7/2-b51327b18dff4d8aa163774fcd9240e6.html"));
}

}  // namespace
}  // namespace kestrin::test
