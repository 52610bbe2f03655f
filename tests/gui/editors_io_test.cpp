// The rule text window against a real database file: its modes, export from
// the rule tree, the round trip through its import into another group, a
// broken text that changes nothing, the publish rule's secrets option, and
// the GBK file it saves and opens.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <map>

#include <QMenuBar>

#include "editors/collect_editor.h"
#include "editors/group_tree.h"
#include "editors/plan_editor.h"
#include "editors/rule_chooser.h"
#include "editors/key_editor.h"
#include "editors/post_editor.h"
#include "editors/rule_io_window.h"
#include "editors/rule_tree_window.h"
#include "gui/main_window.h"
#include "gui_support.h"
#include "pattern/text_codec.h"
#include "storage/database.h"
#include "storage/rule_text.h"

namespace kestrin::test {
namespace {

using editors::GroupTree;
using editors::IoMode;
using editors::RuleIoWindow;
using storage::TreeKind;

class RuleIoTest : public GuiTest {
 protected:
  int64_t Group(const std::string& kind, const std::string& name) {
    auto st = db().Prepare("insert into Glist (G_name, g_type) values (:n, :k)");
    st.Bind("n", name).Bind("k", kind);
    EXPECT_TRUE(st.Exec()) << st.error();
    return db().LastInsertId();
  }
  // Every column of a row but id and g_id, as text. A NULL reads as the
  // empty text: the rule text carries a NULL as an empty value.
  std::map<std::string, std::string> Row(const std::string& table, int64_t id) {
    auto st = db().Prepare("select * from " + table + " where id=:id");
    st.Bind("id", id);
    std::map<std::string, std::string> row;
    if (!st.Step()) return row;
    for (int i = 0; i < st.ColumnCount(); ++i) {
      const std::string name = st.ColumnName(i);
      if (name == "id" || name == "g_id") continue;
      row[name] = st.IsNull(name) ? "" : st.Text(i);
    }
    return row;
  }
  int64_t Count(const std::string& table) { return *db().QueryInt("select count(*) from " + table); }
  int64_t GroupOf(const std::string& table, int64_t id) {
    auto st = db().Prepare("select g_id from " + table + " where id=:id");
    st.Bind("id", id);
    return st.Step() ? st.Int(0) : -1;
  }

  // Runs `body` on the rule text window the action opens (it is modal), then
  // closes it if it is still open. Returns whether a window came up.
  bool OnWindow(QAction* action, const std::function<void(RuleIoWindow&)>& body) {
    bool seen = false;
    QTimer::singleShot(0, [&] {
      auto* window = qobject_cast<RuleIoWindow*>(QApplication::activeModalWidget());
      if (!window) return;
      seen = true;
      body(*window);
      if (window->isVisible()) window->reject();
    });
    action->trigger();
    return seen;
  }

  int remembered_ = 0;
};

TEST_F(RuleIoTest, ModesHaveTheirCaptionsButtonsAndMenus) {
  struct Case {
    IoMode mode;
    QString caption, button, file;
    bool open_shown;
  };
  const Case cases[] = {
      {IoMode::kTidyExport, "整理规则数据导出，请复制规则文本或点击“文件”菜单保存规则文件", "关闭",
       "未命名.txt", false},
      {IoMode::kTidyImport, "导入整理规则数据，请粘贴规则文本或点击“文件”菜单打开规则文件", "导入",
       "未命名.txt", true},
      {IoMode::kCjExport, "采集规则数据导出，请复制规则文本或点击“文件”菜单保存规则文件", "关闭",
       "未命名采集规则.txt", false},
      {IoMode::kCjImport, "导入采集规则数据，请粘贴规则文本或点击“文件”菜单打开规则文件", "导入",
       "未命名采集规则.txt", true},
      {IoMode::kKeyExport, "中间规则数据导出，请复制规则文本或点击“文件”菜单保存规则文件", "关闭",
       "未命名中间规则.txt", false},
      {IoMode::kKeyImport, "导入中间规则数据，请粘贴规则文本或点击“文件”菜单打开规则文件", "导入",
       "未命名中间规则.txt", true},
      {IoMode::kPostExport, "发布规则数据导出，请复制规则文本或点击“文件”菜单保存规则文件", "关闭",
       "未命名发布规则.txt", false},
      {IoMode::kPostImport, "导入发布规则数据，请粘贴规则文本或点击“文件”菜单打开规则文件", "导入",
       "未命名发布规则.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    RuleIoWindow window(c.mode);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("导入导出"));
    EXPECT_EQ(window.header()->text(), c.caption);
    EXPECT_EQ(window.button()->text(), c.button);
    EXPECT_EQ(window.ProposedFileName(), c.file);
    EXPECT_EQ(window.open_action()->isVisible(), c.open_shown);
    EXPECT_EQ(window.save_action()->isVisible(), !c.open_shown);
    EXPECT_EQ(window.secrets() != nullptr, c.mode == IoMode::kPostExport);
    EXPECT_EQ(window.content()->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_LE(window.width(), 1024);
    EXPECT_LE(window.height(), 768);
  }
}

// Export from the tree shows the rule text; importing that text through the
// window with another group selected adds a rule equal in every column but
// id and g_id, selected in the tree with its name being edited.
TEST_F(RuleIoTest, ExportedTextImportsAsAnEqualRuleIntoTheSelectedGroup) {
  const int64_t from = Group("cj", "来源组");
  const int64_t to = Group("cj", "目标组");
  auto st = db().Prepare(
      "insert into rule_c (name, g_id, Urllist, RLlist, zhengliitem, getnum, getall, charset) "
      "values (:n, :g, :u, :r, :z, 12, 1, 2)");
  const std::string urllist = "http://127.0.0.1/list_1.html\r\nhttp://127.0.0.1/list_2.html";
  const std::string rllist = "<li><a href=\"<%fileid%>\">[<%title%>]</a></li>";
  const std::string fifty_seven(57, 'x');
  st.Bind("n", "新闻列表").Bind("g", from).Bind("u", urllist).Bind("r", rllist).Bind("z", fifty_seven);
  ASSERT_TRUE(st.Exec()) << st.error();
  const int64_t id = db().LastInsertId();

  GroupTree tree(db(), TreeKind::kCj, remembered_);
  tree.Load();
  tree.setCurrentItem(tree.ItemNode(id));

  QString text;
  ASSERT_TRUE(OnWindow(tree.command("ruleo"), [&](RuleIoWindow& w) {
    EXPECT_EQ(w.mode(), IoMode::kCjExport);
    text = w.content()->toPlainText();
    w.button()->click();  // "关闭"
    EXPECT_FALSE(w.isVisible());
  }));
  EXPECT_TRUE(text.startsWith(QStringLiteral("# KS采集规则文本\n# 采集规则名称：新闻列表\n")));
  // The box holds the core's text (header line 4, the time, aside).
  storage::RuleTextResult expected = storage::RuleToText(db(), storage::RuleKind::kCj, id);
  ASSERT_TRUE(expected.ok);
  auto body = [](QString t) {
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return t.mid(t.indexOf(QStringLiteral("\n#\n")));
  };
  EXPECT_EQ(body(text), body(QString::fromStdString(expected.text)));

  tree.setCurrentItem(tree.GroupNode(to));
  const int64_t before = Count("rule_c");
  ASSERT_TRUE(OnWindow(tree.command("rulei"), [&](RuleIoWindow& w) {
    EXPECT_EQ(w.mode(), IoMode::kCjImport);
    EXPECT_TRUE(w.content()->toPlainText().isEmpty());
    w.content()->setPlainText(text);
    w.button()->click();  // "导入"
    EXPECT_FALSE(w.isVisible());
  }));
  ASSERT_EQ(Count("rule_c"), before + 1);
  const int64_t copy = *db().QueryInt("select max(id) from rule_c");
  EXPECT_EQ(GroupOf("rule_c", copy), to);
  EXPECT_EQ(Row("rule_c", copy), Row("rule_c", id));
  ASSERT_NE(tree.currentItem(), nullptr);
  EXPECT_EQ(GroupTree::NodeId(tree.currentItem()), copy);
  EXPECT_EQ(tree.currentItem()->parent(), tree.GroupNode(to));
  EXPECT_EQ(tree.currentItem()->text(0), QStringLiteral("新闻列表"));
  EXPECT_TRUE(told_.isEmpty()) << told_.join(" | ").toStdString();
}

// A text the reader refuses shows the reader's message, adds nothing and
// keeps the window open; an empty box does nothing at all.
TEST_F(RuleIoTest, BrokenTextShowsTheMessageAndAddsNothing) {
  const int64_t g = Group("key", "中间组");
  GroupTree tree(db(), TreeKind::kKey, remembered_);
  tree.Load();
  tree.setCurrentItem(tree.GroupNode(g));
  const QString broken[] = {
      QStringLiteral("[name]\r\n这不是Base64!!\r\n[/name]"),
      QStringLiteral("[name]\r\nAQIDBA==\r\n[/name]"),  // control characters as the name
  };
  for (const QString& text : broken) {
    SCOPED_TRACE(text.toStdString());
    told_.clear();
    const int64_t before = Count("rule_key");
    const int nodes = tree.NodesInOrder().size();
    ASSERT_TRUE(OnWindow(tree.command("rulei"), [&](RuleIoWindow& w) {
      w.button()->click();  // empty box: nothing
      EXPECT_TRUE(w.isVisible());
      EXPECT_TRUE(told_.isEmpty());
      w.content()->setPlainText(text);
      w.button()->click();
      EXPECT_TRUE(w.isVisible());
    }));
    ASSERT_EQ(told_.size(), 1);
    EXPECT_FALSE(told_[0].isEmpty());
    EXPECT_EQ(Count("rule_key"), before);
    EXPECT_EQ(tree.NodesInOrder().size(), nodes);
  }
}

TEST_F(RuleIoTest, PublishRuleSecretsTravelOnlyWhenTicked) {
  const int64_t g = Group("post", "发布组");
  auto st = db().Prepare(
      "insert into rule_post (name, g_id, FTPpsw, userlist) values ('站点', :g, 'ftp-secret', "
      "'admin|pw-secret')");
  st.Bind("g", g);
  ASSERT_TRUE(st.Exec()) << st.error();
  const int64_t id = db().LastInsertId();

  RuleIoWindow window(IoMode::kPostExport);
  ASSERT_TRUE(window.SetRuleExport(db(), id));
  ASSERT_NE(window.secrets(), nullptr);
  EXPECT_FALSE(window.secrets()->isChecked());
  const QString plain = window.content()->toPlainText();
  EXPECT_TRUE(plain.contains(QStringLiteral("[ftppsw]\n\n[/ftppsw]"))) << plain.toStdString();
  EXPECT_TRUE(plain.contains(QStringLiteral("[userlist]\n\n[/userlist]")));
  window.secrets()->setChecked(true);
  const QString with = window.content()->toPlainText();
  EXPECT_FALSE(with.contains(QStringLiteral("[ftppsw]\n\n[/ftppsw]")));
  EXPECT_FALSE(with.contains(QStringLiteral("[userlist]\n\n[/userlist]")));

  // The secret-bearing text imports with its secrets; the plain one without.
  RuleIoWindow in(IoMode::kPostImport);
  int64_t imported = 0;
  in.SetRuleImport(db(), g, [&](int64_t new_id, const QString&) { imported = new_id; });
  in.content()->setPlainText(with);
  in.DoButton();
  ASSERT_NE(imported, 0);
  EXPECT_EQ(Row("rule_post", imported)["FTPpsw"], "ftp-secret");
  EXPECT_EQ(Row("rule_post", imported)["userlist"], "admin|pw-secret");
}

// "保存为..." writes GBK with CR LF; "打开..." reads it back; a missing file
// leaves the box as it was.
TEST_F(RuleIoTest, SavesAndOpensGbkFiles) {
  const QString path = QString::fromStdString(dir_.path() + "/规则.txt");
  RuleIoWindow out(IoMode::kCjExport);
  out.SetText(QStringLiteral("# KS采集规则文本\n[name]\n5paw6Ze7\n[/name]"));
  ASSERT_TRUE(out.SaveTo(path));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  // "采集规则文本" in GBK, and lines ended by CR LF.
  EXPECT_TRUE(bytes.startsWith(QByteArray("# KS\xB2\xC9\xBC\xAF\xB9\xE6\xD4\xF2\xCE\xC4\xB1\xBE\r\n")));
  EXPECT_TRUE(bytes.endsWith("[/name]\r\n"));

  RuleIoWindow in(IoMode::kCjImport);
  in.content()->setPlainText(QStringLiteral("旧内容"));
  EXPECT_FALSE(in.LoadFrom(path + QStringLiteral(".none")));
  EXPECT_EQ(in.content()->toPlainText(), QStringLiteral("旧内容"));
  ASSERT_TRUE(in.LoadFrom(path));
  // The file's last line ends in CR LF too.
  EXPECT_EQ(in.content()->toPlainText(), out.content()->toPlainText() + QStringLiteral("\n"));
}

TEST_F(RuleIoTest, TidyGroupImportHandsTheTextOverAndClosesOnSuccess) {
  RuleIoWindow window(IoMode::kTidyImport);
  QStringList seen;
  bool accept = false;
  window.SetTidyImport([&](const QString& text) {
    seen << text;
    return accept;
  });
  window.show();
  window.content()->setPlainText(QStringLiteral("a<%=%>b"));
  window.button()->click();
  EXPECT_TRUE(window.isVisible());  // refused: stays open
  accept = true;
  window.button()->click();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(seen, QStringList({QStringLiteral("a<%=%>b"), QStringLiteral("a<%=%>b")}));
}


// A rule text written by hand from the format: a header, then one section
// per column, the value's GBK bytes in Base64 broken after 76 characters.
QString HandWritten(const char* kind_word, const std::vector<std::pair<std::string, std::string>>& columns) {
  std::string text = std::string("# KS") + kind_word + "规则文本\r\n# " + kind_word +
                     "规则名称：\r\n# 版本号：2.2.4\r\n# 生成时间：2024-05-01 10:00:00\r\n#";
  for (const auto& [column, value] : columns) {
    const QByteArray b64 = QByteArray::fromStdString(pattern::Utf8ToGbk(value)).toBase64();
    std::string body;
    for (qsizetype i = 0; i < b64.size(); i += 76) body += b64.mid(i, 76).toStdString() + "\r\n";
    if (body.empty()) body = "\r\n";
    text += "\r\n[" + column + "]\r\n" + body + "[/" + column + "]";
  }
  return QString::fromStdString(text);
}

// What a newcomer does with the window alone: a group for each rule kind, a
// rule text of each kind imported into it, a plan made of the three rules,
// and the plan ticked in the main window.
TEST_F(RuleIoTest, NewcomerImportsRulesComposesAPlanAndTicksIt) {
  gui::MainWindow::Options o;
  o.run_thread = false;
  o.timer = false;
  o.autostart_path = dir_.File("autostart/kestrin.desktop");
  auto w = std::make_unique<gui::MainWindow>(*session_, db(), o);
  auto entry = [&](const QString& text) -> QAction* {
    for (QAction* a : w->menuBar()->actions())
      if (a->text() == text) return a;
    ADD_FAILURE() << text.toStdString();
    return nullptr;
  };

  const struct {
    const char* menu;
    const char* table;
    QString text;
  } kinds[] = {
      {"采集配置", "rule_c",
       HandWritten("采集", {{"name", "新闻采集"},
                            {"urllist", "http://127.0.0.1:1/list.html"},
                            {"rllisttitle", "<li><a href=\"<%fileid%>\"><%title%></a></li>"},
                            {"pagesname", "文章页"},
                            {"pagesitem", "<@文章页@>内容<@/文章页@>"},
                            {"rlpage", "<div id=\"body\"><%content%></div>"}})},
      {"中间配置", "rule_key", HandWritten("中间", {{"name", "去广告"}})},
      {"发布配置", "rule_post",
       HandWritten("发布", {{"name", "本地站点"}, {"urlpost", "http://127.0.0.1:1/post.php"}, {"ptitle", "title"}})},
  };
  std::map<std::string, int64_t> imported;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.menu);
    QAction* menu = entry(QString::fromUtf8(k.menu));
    ASSERT_NE(menu, nullptr);
    bool done = false;
    QTimer::singleShot(0, [&] {
      // Each menu opens its kind's window: the rule tree window, or the
      // middle or publish rule editor, all with the kind's tree.
      QWidget* window = QApplication::activeModalWidget();
      GroupTree* tree = nullptr;
      if (auto* t = qobject_cast<editors::RuleTreeWindow*>(window)) tree = t->tree();
      auto* cj = qobject_cast<editors::CollectEditor*>(window);
      if (cj) tree = cj->tree();
      if (auto* k = qobject_cast<editors::KeyEditor*>(window)) tree = k->tree();
      if (auto* p = qobject_cast<editors::PostEditor*>(window)) tree = p->tree();
      if (!tree) {
        if (window) window->close();
        return;
      }
      tree->AddGroup();  // "新建分组", selected
      QTimer::singleShot(0, [&] {
        auto* io = qobject_cast<RuleIoWindow*>(QApplication::activeModalWidget());
        if (!io) return;
        io->content()->setPlainText(k.text);
        io->button()->click();
        done = !io->isVisible();
        if (io->isVisible()) io->reject();
      });
      tree->command("rulei")->trigger();
      imported[k.table] = tree->SelectedId();
      // The collection rule editor closes only with address attribute
      // names, which the imported text does not give.
      if (cj) {
        if (auto* urlattr = cj->findChild<QPlainTextEdit*>("urlattr")) urlattr->setPlainText("href");
      }
      window->close();
    });
    menu->trigger();
    ASSERT_TRUE(done) << told_.join(" | ").toStdString();
    ASSERT_NE(imported[k.table], 0);
  }
  EXPECT_EQ(Row("rule_c", imported["rule_c"])["RLpage"], "<div id=\"body\"><%content%></div>");
  EXPECT_EQ(Row("rule_post", imported["rule_post"])["name"], "本地站点");

  // The plan editor: a group, a plan, its three rules, "确定".
  QAction* plans = entry(QStringLiteral("制订方案"));
  ASSERT_NE(plans, nullptr);
  int64_t plan = 0;
  QTimer::singleShot(0, [&] {
    auto* e = qobject_cast<editors::PlanEditor*>(QApplication::activeModalWidget());
    if (!e) return;
    e->tree()->AddGroup();
    e->tree()->AddItem();
    plan = e->tree()->SelectedId();
    e->chooser(TreeKind::kCj)->Choose(imported["rule_c"]);
    e->chooser(TreeKind::kKey)->Choose(imported["rule_key"]);
    e->chooser(TreeKind::kPost)->Choose(imported["rule_post"]);
    e->Ok();
    if (e->isVisible()) e->Cancel();
  });
  plans->trigger();
  ASSERT_NE(plan, 0);
  auto st = db().Prepare("select rulecj, rulemg, rulepost from plan where id=:id");
  st.Bind("id", plan);
  ASSERT_TRUE(st.Step());
  EXPECT_EQ(st.Int(0), imported["rule_c"]);
  EXPECT_EQ(st.Int(1), imported["rule_key"]);
  EXPECT_EQ(st.Int(2), imported["rule_post"]);

  // The main window's plan tree shows it; a tick there selects it for runs.
  ASSERT_EQ(w->tree()->topLevelItemCount(), 1);
  ASSERT_EQ(w->tree()->topLevelItem(0)->childCount(), 1);
  QTreeWidgetItem* node = w->tree()->topLevelItem(0)->child(0);
  node->setCheckState(0, Qt::Checked);
  EXPECT_TRUE(w->plans().IsTicked(static_cast<int>(plan))) << told_.join(" | ").toStdString();
}

}  // namespace
}  // namespace kestrin::test
