// The publish rule editor against a real database file: the columns written
// by 确定, the name and grid checks with their messages, the coupled options,
// the translation lists, the cookie button and the FTP connection test
// against a real FTP server on 127.0.0.1.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRadioButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>

#include <chrono>
#include <filesystem>

#include "editors/group_tree.h"
#include "widgets/memo_edit.h"
#include "editors/post_editor.h"
#include "editors/web_view.h"
#include "gui_support.h"
#include "net/cookie_jar.h"
#include "net/translate.h"
#include "storage/database.h"
#include "support/ftp_server.h"
#include "support/http_server.h"

namespace kestrin::test {
namespace {

using editors::PostEditor;

// Seeds rule_post rows straight into the database and reads their columns back, so each test
// checks what the editor actually wrote rather than what its widgets show.
class PostEditorTest : public GuiTest {
 protected:
  // Creates a new 'post' group for every rule and returns the rule's id. The sets text is pasted
  // into the update as raw SQL assignments, e.g. "FTPport=2121, Len_t_s=5", so any text value in
  // it must carry its own single quotes.
  int64_t Rule(const std::string& name, const std::string& sets = "") {
    // The group name is the same literal each time; two rules in one test get two groups, both
    // named 组.
    auto g = db().Prepare("insert into Glist (G_name, g_type) values ('组', 'post')");
    EXPECT_TRUE(g.Exec());
    // Read right after the group insert, before the rule insert replaces LastInsertId.
    const int64_t group = db().LastInsertId();
    auto st = db().Prepare("insert into rule_post (name, g_id) values (:n, :g)");
    st.Bind("n", name).Bind("g", group);
    EXPECT_TRUE(st.Exec()) << st.error();
    const int64_t id = db().LastInsertId();
    // An empty sets leaves the columns at the table's defaults.
    if (!sets.empty()) {
      EXPECT_TRUE(db().Execute("update rule_post set " + sets + " where id=" + std::to_string(id)));
    }
    return id;
  }
  // A missing row reads as "<gone>", so a deleted rule fails an assertion visibly instead of
  // matching an empty column. The column name is joined into the SQL text, so pass only fixed
  // names.
  std::string Col(int64_t id, const std::string& column) {
    auto st = db().Prepare("select " + column + " from rule_post where id=:id");
    st.Bind("id", id);
    return st.Step() ? st.Text(0) : std::string("<gone>");
  }
  // Every call builds a new editor on the same database, so reopening after 确定 shows only what was
  // stored.
  std::unique_ptr<PostEditor> Open() { return std::make_unique<PostEditor>(db(), remembered_); }
  template <typename T>
  static T* F(PostEditor& e, const char* name) {
    T* w = e.findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Sends real key clicks after clearing, so the editor's edit signals fire as for a user, which
  // setText alone does not do. Only text a key press can produce works here; TypeText below
  // handles Chinese.
  static void Type(QLineEdit* field, const QString& text) {
    field->clear();
    QTest::keyClicks(field, text);
  }
  // Empties the grid through the delete button, selecting row 0 each time because delete acts on
  // the current row, then refills it row by row through the add button. The while loop ends only
  // because each click removes one row.
  static void SetGrid(PostEditor& e, const QList<QPair<QString, QString>>& rows) {
    auto* grid = F<QTableWidget>(e, "paralist");
    while (grid->rowCount() > 0) {
      grid->setCurrentCell(0, 0);
      F<QPushButton>(e, "gridDelete")->click();
    }
    for (const auto& [a, b] : rows) {
      F<QPushButton>(e, "gridAdd")->click();
      // gridAdd appends, so the new row is the last; its two items must already exist or these
      // lines would dereference null.
      grid->item(grid->rowCount() - 1, 0)->setText(a);
      grid->item(grid->rowCount() - 1, 1)->setText(b);
    }
  }

  // Passed by reference to every editor; this file never reads it.
  int remembered_ = 0;
};

// Edits fields of several kinds and checks each column after 确定. Cleaning differs by field:
// userlist keeps its spaces and blank line, para1 is trimmed to "x=1", and TransParas drops the
// blank line, trims each line and joins them with \r\n.
TEST_F(PostEditorTest, OkStoresTheEditedColumns) {
  const int64_t id = Rule("发布一");
  auto e = Open();
  ASSERT_EQ(e->current_id(), id);
  EXPECT_EQ(F<QLabel>(*e, "ruleName")->text(), QStringLiteral("发布一"));
  // A freshly opened rule has nothing pending, so 应用 starts disabled and the first keystroke
  // enables it.
  EXPECT_FALSE(F<QPushButton>(*e, "apply")->isEnabled());
  Type(F<QLineEdit>(*e, "URLpost"), "http://127.0.0.1/post.php");
  EXPECT_TRUE(F<QPushButton>(*e, "apply")->isEnabled());
  Type(F<QLineEdit>(*e, "ptitle"), "title");
  Type(F<QLineEdit>(*e, "pcontent"), "body");
  F<QComboBox>(*e, "codepage")->setCurrentIndex(2);
  F<QRadioButton>(*e, "ymupdir3")->click();
  // Ten digits, beyond a 32-bit int; the column stores the text as typed.
  Type(F<QLineEdit>(*e, "len_c_l"), "9999999999");
  F<QCheckBox>(*e, "FTP")->setChecked(true);
  Type(F<QLineEdit>(*e, "FTPserver"), "127.0.0.1");
  Type(F<QLineEdit>(*e, "FTPpsw"), "geheim");
  F<QComboBox>(*e, "ftpisproxy")->setCurrentIndex(2);
  Type(F<QLineEdit>(*e, "ftpproxypwd"), "pw2");
  F<QPlainTextEdit>(*e, "userlist")->setPlainText(" u1=p1 \n\nu2=p2");
  F<QPlainTextEdit>(*e, "para1")->setPlainText("\n  x=1  \n");
  F<QPlainTextEdit>(*e, "TransParas")->setPlainText("标题\n\n 正文 ");
  F<QPushButton>(*e, "ok")->click();
  EXPECT_TRUE(told_.isEmpty()) << told_.join("|").toStdString();
  EXPECT_EQ(Col(id, "URLpost"), "http://127.0.0.1/post.php");
  EXPECT_EQ(Col(id, "ptitle"), "title");
  EXPECT_EQ(Col(id, "pcontent"), "body");
  EXPECT_EQ(Col(id, "codepage"), "2");
  EXPECT_EQ(Col(id, "ymupdir"), "3");
  EXPECT_EQ(Col(id, "len_c_l"), "9999999999");
  EXPECT_EQ(Col(id, "FTP"), "1");
  EXPECT_EQ(Col(id, "FTPserver"), "127.0.0.1");
  EXPECT_EQ(Col(id, "FTPpsw"), "geheim");
  EXPECT_EQ(Col(id, "ftpisproxy"), "2");
  EXPECT_EQ(Col(id, "ftpproxypwd"), "pw2");
  EXPECT_EQ(Col(id, "userlist"), " u1=p1 \n\nu2=p2");  // not cleaned
  EXPECT_EQ(Col(id, "para1"), "x=1");
  // "标题\n\n 正文 " becomes two trimmed lines; the empty one is gone.
  EXPECT_EQ(Col(id, "TransParas"), "标题\r\n正文");
}

TEST_F(PostEditorTest, PasswordsNeverEcho) {
  Rule("r");
  auto e = Open();
  EXPECT_EQ(F<QLineEdit>(*e, "FTPpsw")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(F<QLineEdit>(*e, "ftpproxypwd")->echoMode(), QLineEdit::Password);
}

// Emptying a number field and leaving it fills in a fixed default per field, not the stored value:
// FTPport 2121 becomes 21, ftpproxyport 3128 becomes 80, Len_t_s 5 becomes 1, and 确定 stores those
// defaults.
TEST_F(PostEditorTest, EmptiedNumbersShowTheirDefaults) {
  const int64_t id = Rule("r", "FTPport=2121, ftpproxyport=3128, Len_t_s=5");
  auto e = Open();
  struct Case {
    const char* field;
    const char* shown;
  } cases[] = {{"FTPport", "21"}, {"ftpproxyport", "80"}, {"Len_t_s", "1"}, {"len_c_l", "1"}};
  for (const Case& c : cases) {
    auto* f = F<QLineEdit>(*e, c.field);
    f->clear();
    // Emitted by hand because the field never had focus to lose.
    emit f->editingFinished();
    EXPECT_EQ(f->text(), QString::fromLatin1(c.shown)) << c.field;
  }
  F<QPushButton>(*e, "ok")->click();
  EXPECT_EQ(Col(id, "FTPport"), "21");
  EXPECT_EQ(Col(id, "ftpproxyport"), "80");
  EXPECT_EQ(Col(id, "Len_t_s"), "1");
}

// Any of < > = / @ % ' in a name field empties it with one message when the field is left. The
// password ppsw keeps "a=b" with no message. pfiles is never left, yet 确定 checks it again and
// empties it with a second message while the other fields are still saved.
TEST_F(PostEditorTest, NameCheckEmptiesOffendingNamesButNotThePassword) {
  const int64_t id = Rule("r");
  auto e = Open();
  Type(F<QLineEdit>(*e, "ptitle"), "title'");
  emit F<QLineEdit>(*e, "ptitle")->editingFinished();
  ASSERT_EQ(told_.size(), 1);
  EXPECT_EQ(told_[0], QStringLiteral("名称不能含有“< > = / @ % ' ”等符号"));
  EXPECT_EQ(F<QLineEdit>(*e, "ptitle")->text(), QString());
  Type(F<QLineEdit>(*e, "ppsw"), "a=b");
  emit F<QLineEdit>(*e, "ppsw")->editingFinished();
  // Checked again at saving, without the field being left.
  Type(F<QLineEdit>(*e, "pfiles"), "files@");
  Type(F<QLineEdit>(*e, "URLpost"), "http://127.0.0.1/p");
  F<QPushButton>(*e, "ok")->click();
  EXPECT_EQ(told_.size(), 2);
  EXPECT_EQ(Col(id, "ptitle"), "");
  EXPECT_EQ(Col(id, "ppsw"), "a=b");
  EXPECT_EQ(Col(id, "pfiles"), "");
  EXPECT_EQ(Col(id, "URLpost"), "http://127.0.0.1/p");  // the rest is saved
}

// Leaving para1 strips the blank lines and outer spaces, and the editor's row already holds the
// cleaned text before anything is saved.
TEST_F(PostEditorTest, Para1IsCleanedWhenLeft) {
  Rule("r");
  auto e = Open();
  auto* memo = F<widgets::MemoEdit>(*e, "para1");
  memo->setPlainText("\n   x=1  \n");
  emit memo->left();
  EXPECT_EQ(memo->toPlainText(), QStringLiteral("x=1"));
  EXPECT_EQ(e->row().para1, "x=1");
}

// CheckParamRows reports only the first failing row, as a 0-based row and a column (0 for the data
// item name, 1 for the parameter); the message counts from 1, so row 1 reads 第2项. With no problem
// the message is empty and the row is -1. Names are compared trimmed, so " 作者 " repeats "作者", and
// 标题 and 正文 are refused as names.
TEST(ParamGrid, ChecksRowsInOrder) {
  using Rows = editors::ParamRows;
  struct Case {
    Rows rows;
    const char* message;
    int row, column;
  } cases[] = {
      {{{"作者", "author"}, {"来源", "src"}}, "", -1, 0},
      {{{"作者", "author"}, {" 作者 ", "x"}}, "采集项名称不能重复，请修改第2项", 1, 0},
      {{{"正文", "body"}}, "标题和正文采集项不在此处设置，请修改第1项", 0, 0},
      {{{"a", "p"}, {"标题", "t"}}, "标题和正文采集项不在此处设置，请修改第2项", 1, 0},
      {{{" ", "p"}}, "采集项名称不能为空，请修改第1项", 0, 0},
      {{{"a", "p"}, {"b", " "}}, "发布参数名不能为空，请修改第2项", 1, 1},
      {{{"a", "p"}, {"b", "c"}, {"d", "p"}}, "发布参数名不能重复，请修改第3项", 2, 1},
  };
  for (const Case& c : cases) {
    const editors::ParamProblem p = editors::CheckParamRows(c.rows);
    EXPECT_EQ(p.message, QString::fromUtf8(c.message)) << c.message;
    EXPECT_EQ(p.row, c.row) << c.message;
    EXPECT_EQ(p.column, c.column) << c.message;
  }
  // Both halves of each pair are trimmed and rows are joined by \r\n with no trailing break.
  EXPECT_EQ(editors::ParamListText({{" a ", "p"}, {"b", " q "}}), QStringLiteral("a=p\r\nb=q"));
  // A name that occurs twice takes its first value on both rows.
  const Rows parsed = editors::ParseParamList(QStringLiteral("a=1\r\nb=2\r\n\r\na=3"));
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[2], (std::pair<QString, QString>{"a", "1"}));
}

// A failing grid keeps the stored text, selects the offending cell and keeps 确定 from closing; a
// passing one is written in the order shown.
TEST_F(PostEditorTest, GridSavesOnlyWhenEveryRowPasses) {
  const int64_t id = Rule("r", "paralist='作者=author\r\n来源=src'");
  auto e = Open();
  auto* grid = F<QTableWidget>(*e, "paralist");
  ASSERT_EQ(grid->rowCount(), 2);
  EXPECT_EQ(grid->item(1, 1)->text(), QStringLiteral("src"));
  EXPECT_FALSE(F<QPushButton>(*e, "gridDelete")->isEnabled());
  EXPECT_FALSE(F<QPushButton>(*e, "gridSave")->isEnabled());

  // A repeated data item name: refused, the stored text stays.
  grid->item(1, 0)->setText(QStringLiteral("作者"));
  EXPECT_TRUE(F<QPushButton>(*e, "gridSave")->isEnabled());
  F<QPushButton>(*e, "gridSave")->click();
  ASSERT_EQ(told_.size(), 1);
  EXPECT_EQ(told_[0], QStringLiteral("采集项名称不能重复，请修改第2项"));
  EXPECT_EQ(grid->currentRow(), 1);
  EXPECT_EQ(grid->currentColumn(), 0);
  EXPECT_EQ(Col(id, "paralist"), "作者=author\r\n来源=src");
  // 确定 does not close over a grid that fails.
  e->show();
  F<QPushButton>(*e, "ok")->click();
  EXPECT_TRUE(e->isVisible());
  // 确定 runs the same grid check and shows the message again.
  EXPECT_EQ(told_.size(), 2);

  // A cell holding a forbidden character is emptied at once.
  grid->item(1, 0)->setText(QStringLiteral("a=b"));
  ASSERT_EQ(told_.size(), 3);
  EXPECT_EQ(told_[2], QStringLiteral("名称不能含有“< > = / ' ”等符号"));
  EXPECT_EQ(grid->item(1, 0)->text(), QString());

  // Moving rows keeps the moved row selected; saving writes grid order.
  SetGrid(*e, {{"a", "p1"}, {"b", "p2"}, {"c", "p3"}});
  grid->setCurrentCell(2, 1);
  // Row 2 (c) moves above b, giving a, c, b, and the selection follows it to row 1.
  F<QPushButton>(*e, "gridUp")->click();
  EXPECT_EQ(grid->currentRow(), 1);
  grid->setCurrentCell(0, 0);
  F<QPushButton>(*e, "gridUp")->click();  // first row: nothing happens
  EXPECT_EQ(grid->currentRow(), 0);
  // No new message: the grid passes and "a=p1\r\nc=p3\r\nb=p2" is written. gridSave turns off
  // again, while 应用 stays on.
  F<QPushButton>(*e, "gridSave")->click();
  EXPECT_EQ(told_.size(), 3);
  EXPECT_EQ(Col(id, "paralist"), "a=p1\r\nc=p3\r\nb=p2");
  EXPECT_FALSE(F<QPushButton>(*e, "gridSave")->isEnabled());
  EXPECT_TRUE(F<QPushButton>(*e, "apply")->isEnabled());
}

// Focus must really move, so the dialog is shown and made active. Moving focus from a passing grid
// to ptitle writes it at once; a failing grid only gives its message, and the stored "a=q" stays.
TEST_F(PostEditorTest, LeavingTheGridSavesIt) {
  const int64_t id = Rule("r", "paralist='a=p'");
  auto e = Open();
  e->show();
  // Focus changes take effect only in an active window.
  ASSERT_TRUE(QTest::qWaitForWindowActive(e.get()));
  auto* grid = F<QTableWidget>(*e, "paralist");
  grid->setFocus();
  grid->item(0, 1)->setText(QStringLiteral("q"));
  F<QLineEdit>(*e, "ptitle")->setFocus();
  EXPECT_EQ(Col(id, "paralist"), "a=q");
  // A failing grid is not saved when left.
  grid->setFocus();
  grid->item(0, 0)->setText(QStringLiteral("正文"));
  F<QLineEdit>(*e, "ptitle")->setFocus();
  EXPECT_EQ(told_, QStringList({"标题和正文采集项不在此处设置，请修改第1项"}));
  EXPECT_EQ(Col(id, "paralist"), "a=q");
}

// The 标题 marker button inserts <%title%> at the cursor, placed at the end here. A second press
// finds the marker and only warns; the search ignores case, so <%TITLE%> also blocks insertion and
// the text stays unchanged.
TEST_F(PostEditorTest, TitleMarkerIsInsertedOnce) {
  const int64_t id = Rule("r", "URLchk='http://127.0.0.1/chk.php?t='");
  auto e = Open();
  auto* chk = F<QLineEdit>(*e, "URLchk");
  chk->setCursorPosition(chk->text().size());
  F<QPushButton>(*e, "titleMarker")->click();
  F<QPushButton>(*e, "titleMarker")->click();
  ASSERT_EQ(told_.size(), 1);
  EXPECT_EQ(told_[0], QStringLiteral("此标记已存在，不能重复插入"));
  F<QPushButton>(*e, "apply")->click();
  EXPECT_EQ(Col(id, "URLchk"), "http://127.0.0.1/chk.php?t=<%title%>");
  // 应用 writes the row and turns itself off until the next change.
  EXPECT_FALSE(F<QPushButton>(*e, "apply")->isEnabled());

  chk->setText(QStringLiteral("http://x/?t=<%TITLE%>"));
  F<QPushButton>(*e, "titleMarker")->click();
  EXPECT_EQ(told_.size(), 2);
  EXPECT_EQ(chk->text(), QStringLiteral("http://x/?t=<%TITLE%>"));
}

// A rule stored with both boxes ticked opens with only reply ticked. Ticking web posting unticks
// reply and swaps which fields are enabled, and unticking it again does not bring reply back.
TEST_F(PostEditorTest, ReplyAndWebPostingExcludeEachOther) {
  const int64_t both = Rule("both", "isreply=1, isloginpost=1");
  auto e = Open();
  ASSERT_EQ(e->current_id(), both);
  auto* reply = F<QCheckBox>(*e, "isreply");
  auto* login = F<QCheckBox>(*e, "isloginpost");
  EXPECT_TRUE(reply->isChecked());
  EXPECT_FALSE(login->isChecked());
  EXPECT_TRUE(F<QLineEdit>(*e, "URLreply")->isEnabled());
  EXPECT_FALSE(F<QLineEdit>(*e, "postaddurl")->isEnabled());
  EXPECT_FALSE(F<QPlainTextEdit>(*e, "postcookies")->isEnabled());

  login->setChecked(true);
  EXPECT_FALSE(reply->isChecked());
  EXPECT_FALSE(F<QLineEdit>(*e, "URLreply")->isEnabled());
  EXPECT_TRUE(F<QLineEdit>(*e, "postaddurl")->isEnabled());
  EXPECT_TRUE(F<QPlainTextEdit>(*e, "postcookies")->isEnabled());
  login->setChecked(false);
  EXPECT_FALSE(F<QLineEdit>(*e, "postaddurl")->isEnabled());
  EXPECT_FALSE(reply->isChecked());

  // UBB ticks the line breaks; unticking it leaves them.
  auto* ubb = F<QCheckBox>(*e, "isubb");
  auto* crlf = F<QCheckBox>(*e, "iscrlf");
  ubb->setChecked(true);
  EXPECT_TRUE(crlf->isChecked());
  ubb->setChecked(false);
  EXPECT_TRUE(crlf->isChecked());

  // The proxy fields follow the proxy choice, which does not enable 应用.
  F<QPushButton>(*e, "apply")->click();
  auto* proxy = F<QComboBox>(*e, "ftpisproxy");
  EXPECT_FALSE(F<QLineEdit>(*e, "ftpproxyURL")->isEnabled());
  // At index 1 all four proxy fields are enabled; at the stored 0 the address was not.
  proxy->setCurrentIndex(1);
  for (const char* f : {"ftpproxyURL", "ftpproxyport", "ftpproxyuser", "ftpproxypwd"})
    EXPECT_TRUE(F<QLineEdit>(*e, f)->isEnabled()) << f;
  EXPECT_FALSE(F<QPushButton>(*e, "apply")->isEnabled());
  F<QPushButton>(*e, "ok")->click();
  // 确定 overwrites the stored 1s with the state shown, so both options end up off.
  EXPECT_EQ(Col(both, "isreply"), "0");
  EXPECT_EQ(Col(both, "isloginpost"), "0");
  EXPECT_EQ(Col(both, "isubb"), "0");
  EXPECT_EQ(Col(both, "iscrlf"), "1");
  EXPECT_EQ(Col(both, "ftpisproxy"), "1");
}

// With service 0 the list has 8 fixed entries and the stored 3 shows as 英文到繁体中文. For service 1 the
// list is rebuilt from net::OfferedModes(1) plus a leading 0, each item carrying its mode as data,
// so index 3 holds mode 6. Mode 3 is not offered there, so nothing is selected but the value is
// kept and reappears under service 2. Switching services does not enable 应用.
TEST_F(PostEditorTest, LanguageListFollowsTheService) {
  const int64_t id = Rule("r", "transmod=0, TransLang=3");
  auto e = Open();
  auto* lang = F<QComboBox>(*e, "TransLang");
  EXPECT_EQ(lang->count(), 8);
  EXPECT_EQ(lang->currentText(), QStringLiteral("英文到繁体中文"));
  F<QRadioButton>(*e, "transmod1")->click();
  // The list is what the service's client offers, 0 first.
  EXPECT_EQ(lang->count(), 1 + static_cast<int>(net::OfferedModes(1).size()));
  EXPECT_EQ(lang->itemData(3).toInt(), 6);
  EXPECT_EQ(lang->currentIndex(), -1);  // 3 is not offered; it stays stored
  EXPECT_EQ(lang->itemText(2), QStringLiteral("英文到中文"));
  EXPECT_FALSE(F<QPushButton>(*e, "apply")->isEnabled());
  F<QRadioButton>(*e, "transmod2")->click();
  EXPECT_EQ(lang->currentText(), QStringLiteral("英文到繁体中文"));
  EXPECT_EQ(lang->count(), 1 + static_cast<int>(net::OfferedModes(2).size()));
  lang->setCurrentIndex(lang->findData(8));
  // Emitted as a user's pick so the editor takes mode 8, which 确定 stores.
  emit lang->activated(lang->currentIndex());
  F<QPushButton>(*e, "ok")->click();
  EXPECT_EQ(Col(id, "transmod"), "2");
  EXPECT_EQ(Col(id, "TransLang"), "8");
}

TEST_F(PostEditorTest, CookieButtonWantsALoginAddressThenOpensTheBrowser) {
  HttpServer site;
  ASSERT_TRUE(site.running());
  Reply login = Reply::Html("<html><body>ok</body></html>");
  login.headers.emplace_back("Set-Cookie", "sid=abc123; Path=/; HttpOnly");
  login.headers.emplace_back("Set-Cookie", "user=kim; Path=/");
  site.Route("/login.php", login);
  const int64_t id = Rule("r", "isloginpost=1, postaddurl='http://', postcookies='old=1'");
  // The browser sends the UserAgent the program sends.
  ASSERT_TRUE(db().Execute("update base set userAgent='KestrinTest/1.0 (login)'"));
  auto e = Open();
  F<QPushButton>(*e, "getCookies")->click();
  ASSERT_EQ(told_.size(), 1);
  EXPECT_EQ(told_[0], QStringLiteral("请填写正确登录网址"));
  EXPECT_EQ(e->findChild<QWidget*>("webView"), nullptr);

  const QString url = QString::fromStdString(site.Url("/login.php"));
  F<QLineEdit>(*e, "postaddurl")->setText(url);
  F<QPushButton>(*e, "getCookies")->click();
  if (!editors::WebViewAvailable()) {
    ASSERT_EQ(told_.size(), 2);
    EXPECT_EQ(told_[1], editors::WebViewMissingText());
    return;
  }
  EXPECT_EQ(told_.size(), 1);
  QPointer<QWidget> view = e->findChild<QWidget*>("webView");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->findChild<QLineEdit*>("address")->text(), url);
  auto* box = view->findChild<QPlainTextEdit*>("cookieBox");
  // Allows up to 30 s for the page load and the cookie text.
  ASSERT_TRUE(QTest::qWaitFor([&] { return box->toPlainText() == QStringLiteral("sid=abc123; user=kim"); }, 30000))
      << box->toPlainText().toStdString();
  ASSERT_FALSE(site.Requests("/login.php").empty());
  EXPECT_EQ(site.Requests("/login.php")[0].Header("User-Agent"), "KestrinTest/1.0 (login)");
  view->findChild<QPushButton*>("ownCookies")->click();
  // QPointer turns null once the view is deleted, so this waits for ownCookies to close it.
  QTRY_VERIFY(view.isNull());
  EXPECT_EQ(F<QPlainTextEdit>(*e, "postcookies")->toPlainText(), QStringLiteral("sid=abc123; user=kim"));
  // Copying the cookies counts as an edit and enables 应用.
  EXPECT_TRUE(F<QPushButton>(*e, "apply")->isEnabled());
  F<QPushButton>(*e, "ok")->click();
  EXPECT_EQ(Col(id, "postcookies"), "sid=abc123; user=kim");
  // The jar beside the database holds the login for the site.
  EXPECT_EQ(net::ReadStoreCookies(net::CookieJar(session_->cookie_jar_path), site.Url("/")),
            "sid=abc123; user=kim");
}

// A local FTP server accepts user/pass, and the rule points at its port. The test runs in the
// background, so completion is polled through ftp_test_running. The second try uses a wrong
// password typed but never saved, so the test reads the fields, and the failure text must not echo
// the password.
TEST_F(PostEditorTest, FtpTestTriesTheLogin) {
  const std::string root = dir_.path() + "/ftproot";
  std::filesystem::create_directories(root);
  auto server = StartFtpServer(root, "user", "pass");
  // Skips, rather than fails, where the local server cannot start.
  if (!server->running()) GTEST_SKIP() << server->error();
  const int64_t id = Rule("r", "FTPserver='127.0.0.1', FTPuser='user', FTPpsw='pass', FTPpasv=1, FTPport=" +
                                    std::to_string(server->port()));
  auto e = Open();
  ASSERT_EQ(e->current_id(), id);
  auto* result = F<QLabel>(*e, "ftpResult");
  F<QPushButton>(*e, "ftpTest")->click();
  QTRY_VERIFY_WITH_TIMEOUT(!e->ftp_test_running(), 20000);
  EXPECT_TRUE(result->text().startsWith(QStringLiteral("连接成功"))) << result->text().toStdString();

  Type(F<QLineEdit>(*e, "FTPpsw"), "wrong");
  F<QPushButton>(*e, "ftpTest")->click();
  QTRY_VERIFY_WITH_TIMEOUT(!e->ftp_test_running(), 20000);
  EXPECT_TRUE(result->text().startsWith(QStringLiteral("连接失败"))) << result->text().toStdString();
  EXPECT_FALSE(result->text().contains(QStringLiteral("wrong")));
}

// The minimum size must fit a 1024×768 screen with 48 pixels of height to spare.
TEST_F(PostEditorTest, FitsASmallScreen) {
  Rule("r");
  auto e = Open();
  const QSize hint = e->minimumSizeHint();
  EXPECT_LE(hint.width(), 1024);
  EXPECT_LE(hint.height(), 768 - 48);
}

// Runs only when KESTRIN_SCREENSHOT_DIR is set; saves one PNG per tab, numbered from 1, then the
// first page again with postkind 1.
TEST_F(PostEditorTest, Screenshot) {
  const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR");
  if (out.isEmpty()) GTEST_SKIP() << "KESTRIN_SCREENSHOT_DIR not set";
  Rule("示例规则", "URLpost='http://127.0.0.1:8080/post.php', URLchk='http://127.0.0.1:8080/chk.php?t=<%title%>', ptitle='title', pcontent='body', paralist='作者=author\r\n来源=src', FTP=1, FTPserver='127.0.0.1', FTPuser='up', FTPpsw='secret', ftpisproxy=1, ftpproxyURL='127.0.0.1', transmod=2, TransLang=1, TransParas='标题'");
  auto e = Open();
  e->resize(1024 - 16, 768 - 48);
  e->show();
  auto* pages = e->findChild<QTabWidget*>();
  ASSERT_NE(pages, nullptr);
  for (int i = 0; i < pages->count(); ++i) {
    pages->setCurrentIndex(i);
    // Lets the newly chosen page lay out and paint before the grab.
    QCoreApplication::processEvents();
    EXPECT_TRUE(e->grab().save(out + QStringLiteral("/editor2_post_%1.png").arg(i + 1)));
  }
  // The first page as WordPress has it: the address not required, no FTP sub-folders.
  pages->setCurrentIndex(0);
  F<QComboBox>(*e, "postkind")->setCurrentIndex(1);
  QCoreApplication::processEvents();
  EXPECT_TRUE(e->grab().save(out + QStringLiteral("/editor2_post_wordpress.png")));
}

}  // namespace
}  // namespace kestrin::test

namespace kestrin::test {
namespace {

// Text a key press cannot type (Chinese), as an edit by the user.
void TypeText(QLineEdit* field, const QString& text) {
  // setText does not emit textEdited, so the signal is sent by hand for the editor to treat it as
  // a user edit.
  field->setText(text);
  emit field->textEdited(text);
}

// Choosing WordPress as the kind shows its own page in place of those of the
// form interface; its fields are stored by 确定, its password never echoes,
// and its 测试连接 says in words what is wrong.
TEST_F(PostEditorTest, WordPressKindShowsItsOwnPageAndStoresItsColumns) {
  // The form pages are hidden, not removed, when postkind 1 is chosen, and the WordPress page is
  // shown. wptimeitem is enabled only at wpstatus index 3, which is stored as "future".
  // wptitleitem is never edited yet is stored as 标题.
  const int64_t id = Rule("WordPress站");
  auto e = Open();
  auto* pages = e->findChild<QTabWidget*>();
  ASSERT_NE(pages, nullptr);
  // Looks a tab up by title; a title not present counts as not visible.
  auto visible = [&](const QString& title) {
    for (int i = 0; i < pages->count(); ++i)
      if (pages->tabText(i) == title) return pages->isTabVisible(i);
    return false;
  };
  EXPECT_FALSE(visible(QStringLiteral("WordPress")));
  EXPECT_TRUE(visible(QStringLiteral("FTP设置")));
  F<QComboBox>(*e, "postkind")->setCurrentIndex(1);
  EXPECT_TRUE(visible(QStringLiteral("WordPress")));
  for (const char* form_page : {"发布项", "参数取值", "FTP设置", "模拟Web发布"})
    EXPECT_FALSE(visible(QString::fromUtf8(form_page))) << form_page;
  EXPECT_FALSE(F<QLineEdit>(*e, "URLpost")->isEnabled());
  EXPECT_EQ(F<QLineEdit>(*e, "wppsw")->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(F<QLineEdit>(*e, "wptimeitem")->isEnabled());

  // Nothing listens on port 1, so the connection test below fails with 无法连接网站.
  Type(F<QLineEdit>(*e, "wpurl"), "http://127.0.0.1:1/");
  Type(F<QLineEdit>(*e, "wpuser"), "admin");
  Type(F<QLineEdit>(*e, "wppsw"), "abcd efgh ijkl");
  F<QComboBox>(*e, "wpstatus")->setCurrentIndex(3);
  EXPECT_TRUE(F<QLineEdit>(*e, "wptimeitem")->isEnabled());
  TypeText(F<QLineEdit>(*e, "wptimeitem"), QStringLiteral("时间"));
  F<QPlainTextEdit>(*e, "wpcategories")->setPlainText("新闻\n科技");
  TypeText(F<QLineEdit>(*e, "wptagitem"), QStringLiteral("标签"));
  TypeText(F<QLineEdit>(*e, "wpexcerptitem"), QStringLiteral("摘要"));
  F<QCheckBox>(*e, "wpslug")->setChecked(true);

  F<QPushButton>(*e, "wptest")->click();
  QTRY_VERIFY_WITH_TIMEOUT(!e->wordpress_test_running(), 20000);
  EXPECT_TRUE(F<QLabel>(*e, "wpresult")->text().contains(QStringLiteral("无法连接网站")))
      << F<QLabel>(*e, "wpresult")->text().toStdString();

  F<QPushButton>(*e, "ok")->click();
  EXPECT_TRUE(told_.isEmpty()) << told_.join("|").toStdString();
  EXPECT_EQ(Col(id, "postkind"), "1");
  EXPECT_EQ(Col(id, "wpurl"), "http://127.0.0.1:1/");
  EXPECT_EQ(Col(id, "wpuser"), "admin");
  EXPECT_EQ(Col(id, "wppsw"), "abcd efgh ijkl");
  EXPECT_EQ(Col(id, "wpstatus"), "future");
  EXPECT_EQ(Col(id, "wptimeitem"), "时间");
  EXPECT_EQ(Col(id, "wpcategories"), "新闻\n科技");
  EXPECT_EQ(Col(id, "wptagitem"), "标签");
  EXPECT_EQ(Col(id, "wpexcerptitem"), "摘要");
  EXPECT_EQ(Col(id, "wptitleitem"), "标题");
  EXPECT_EQ(Col(id, "wpslug"), "1");

  // Opened again, the rule shows its WordPress page.
  e = Open();
  pages = e->findChild<QTabWidget*>();
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(F<QComboBox>(*e, "postkind")->currentIndex(), 1);
  EXPECT_TRUE(visible(QStringLiteral("WordPress")));
  EXPECT_EQ(F<QLineEdit>(*e, "wppsw")->text(), QStringLiteral("abcd efgh ijkl"));
  EXPECT_EQ(F<QComboBox>(*e, "wpstatus")->currentIndex(), 3);
}

// The post address is required only of the form interface, and the FTP
// sub-folder choice means something only there: with WordPress the label
// loses its red "*" and the choice is disabled, and both come back with the
// form interface.
TEST_F(PostEditorTest, WordPressKindDropsTheRequiredMarkAndTheFtpSubFolders) {
  Rule("r");
  auto e = Open();
  auto* label = F<QLabel>(*e, "URLpostLabel");
  ASSERT_NE(label, nullptr);
  // Running 0, 1, 0 also checks that returning to the form interface restores both. The label
  // keeps its text each time; only the "*" and the four ymupdir buttons follow the kind.
  for (int kind : {0, 1, 0}) {
    SCOPED_TRACE(kind);
    F<QComboBox>(*e, "postkind")->setCurrentIndex(kind);
    const bool wordpress = kind == 1;
    EXPECT_TRUE(label->text().startsWith(QStringLiteral("发布网址:"))) << label->text().toStdString();
    EXPECT_EQ(label->text().contains(QLatin1Char('*')), !wordpress) << label->text().toStdString();
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(F<QRadioButton>(*e, QStringLiteral("ymupdir%1").arg(i).toLatin1().constData())->isEnabled(), !wordpress)
          << i;
  }
  // A rule stored as WordPress opens that way.
  F<QComboBox>(*e, "postkind")->setCurrentIndex(1);
  // Stored with 确定, then reopened to check the opening state.
  F<QPushButton>(*e, "ok")->click();
  e = Open();
  EXPECT_FALSE(F<QLabel>(*e, "URLpostLabel")->text().contains(QLatin1Char('*')));
  EXPECT_FALSE(F<QRadioButton>(*e, "ymupdir1")->isEnabled());
}

// 测试连接 sends the cookies of the program's jar (wherever the jar is, not
// only beside the database), and closing the editor while the site keeps
// the test waiting ends at once instead of after the test's timeout.
TEST_F(PostEditorTest, WordPressTestUsesTheProgramsCookieJarAndEndsWithTheEditor) {
  // users/me answers 401 with JSON, while the /silent/ route holds its reply for 60 s. The jar
  // sits in a separate temp directory and is handed over with SetCookieJar, and its cookie must
  // reach the site. Closing the editor during the silent test must finish within 3 s.
  HttpServer site;
  ASSERT_TRUE(site.running());
  site.Route("/wp-json/wp/v2/users/me",
             [](const RecordedRequest&) {
               Reply r = Reply::Html(R"({"code":"rest_not_logged_in","message":"no"})", 401);
               r.contentType = "application/json";
               return r;
             });
  Reply silent = Reply::Html("");
  silent.delay = std::chrono::seconds(60);
  site.Route("/silent/wp-json/wp/v2/users/me", silent);
  TempDir elsewhere;
  const std::string jar = elsewhere.File("cookies.txt");
  // The cookie is stored before the editor exists; the editor learns only the jar's path.
  ASSERT_TRUE(net::CookieJar(jar).Store(site.Url("/"), "wpsession=from-the-jar; Path=/"));
  Rule("WordPress站", "postkind=1, wpuser='admin', wppsw='abcd efgh ijkl', wpurl='" + site.Url("/") + "'");

  auto e = Open();
  e->SetCookieJar(jar);
  F<QPushButton>(*e, "wptest")->click();
  QTRY_VERIFY_WITH_TIMEOUT(!e->wordpress_test_running(), 20000);
  const auto asked = site.Requests("/wp-json/wp/v2/users/me");
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked[0].Header("Cookie").find("wpsession=from-the-jar"), std::string::npos) << asked[0].Header("Cookie");

  Type(F<QLineEdit>(*e, "wpurl"), QString::fromStdString(site.Url("/silent/")));
  F<QPushButton>(*e, "wptest")->click();
  // Waits until the request has reached the site, so the close below happens while the test is
  // really in flight.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !site.Requests("/silent/wp-json/wp/v2/users/me").empty(); }, 10000));
  EXPECT_TRUE(e->wordpress_test_running());
  QElapsedTimer closing;
  closing.start();
  e->close();
  // reset destroys the editor, so the timer covers both closing and destruction.
  e.reset();
  EXPECT_LT(closing.elapsed(), 3000) << "the test waits for a site that never answers";
}

}  // namespace
}  // namespace kestrin::test
