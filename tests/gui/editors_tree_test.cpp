// The editors' group tree against a real database file: loading and the
// remembered position, adding, copying, deleting, renaming, moving between
// groups, the context menu's enabling, and the rule windows the main menu
// opens.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTimer>

#include <functional>

#include "editors/group_tree.h"
#include "editors/plan_editor.h"
#include "editors/rule_tester.h"
#include "editors/rule_tree_window.h"
#include "gui/main_window.h"
#include "gui_support.h"
#include "storage/database.h"

namespace kestrin::test {
namespace {

using storage::TreeKind;
using editors::GroupTree;

class GroupTreeTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  }
  void TearDown() override {
    QLocale::setDefault(QLocale::c());
    GuiTest::TearDown();
  }
  int64_t Group(const std::string& kind, const std::string& name) {
    auto st = db().Prepare("insert into Glist (G_name, g_type) values (:n, :k)");
    st.Bind("n", name).Bind("k", kind);
    EXPECT_TRUE(st.Exec()) << st.error();
    return db().LastInsertId();
  }
  int64_t Rule(const std::string& table, int64_t group, const std::string& name,
               const std::string& urllist = "") {
    auto st = db().Prepare("insert into " + table + " (name, g_id) values (:n, :g)");
    st.Bind("n", name).Bind("g", group);
    EXPECT_TRUE(st.Exec()) << st.error();
    const int64_t id = db().LastInsertId();
    if (!urllist.empty() && table == "rule_c") {
      auto up = db().Prepare("update rule_c set Urllist=:u, RLlist='<%c%>' where id=:id");
      up.Bind("u", urllist).Bind("id", id);
      EXPECT_TRUE(up.Exec());
    }
    return id;
  }
  std::string Text(const std::string& sql, int64_t id) {
    auto st = db().Prepare(sql);
    st.Bind("id", id);
    return st.Step() ? st.Text(0) : std::string("<gone>");
  }
  std::unique_ptr<GroupTree> Tree(TreeKind kind) {
    auto tree = std::make_unique<GroupTree>(db(), kind, remembered_);
    tree->Load();
    return tree;
  }
  static QStringList Texts(const GroupTree& tree) {
    QStringList texts;
    for (QTreeWidgetItem* node : tree.NodesInOrder())
      texts << (node->parent() ? QStringLiteral("  ") : QString()) + node->text(0);
    return texts;
  }
  int remembered_ = 0;
};

TEST_F(GroupTreeTest, LoadsGroupsOfItsKindSortedInTheUsersLanguage) {
  const int64_t south = Group("cj", "天津");
  const int64_t north = Group("CJ", "北京");  // kind compared without regard to case
  const int64_t other = Group("key", "上海");
  Rule("rule_c", south, "新建项10");
  Rule("rule_c", south, "新建项9");
  Rule("rule_c", north, "乙");
  Rule("rule_c", other, "别的种类的组");  // its group holds middle rules
  Rule("rule_c", 999, "无组");
  auto tree = Tree(TreeKind::kCj);
  EXPECT_EQ(Texts(*tree), QStringList({"北京", "  乙", "天津", "  新建项9", "  新建项10"}));
}

// Which node is selected after loading: the remembered item, else the first
// item in tree order, else nothing.
TEST_F(GroupTreeTest, LoadSelectsTheRememberedItemOrTheFirstItem) {
  const int64_t a = Group("post", "甲组");
  const int64_t b = Group("post", "乙组");
  const int64_t first = Rule("rule_post", a, "一");
  Rule("rule_post", a, "二");
  const int64_t third = Rule("rule_post", b, "三");
  // Tree order: 甲组(0) 二(1) 一(2) 乙组(3) 三(4) in pinyin (er < yi).
  const struct {
    int remembered;
    int64_t expected;
  } cases[] = {{4, third}, {2, first}, {3, 0 /* group: first item */}, {5, 0 /* beyond */}, {-1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remembered);
    remembered_ = c.remembered;
    auto tree = Tree(TreeKind::kPost);
    const int64_t expected = c.expected ? c.expected : GroupTree::NodeId(tree->NodesInOrder()[1]);
    EXPECT_EQ(tree->SelectedId(), expected);
  }

  // Clicking an item remembers its absolute index.
  auto tree = Tree(TreeKind::kPost);
  emit tree->itemClicked(tree->ItemNode(third), 0);
  EXPECT_EQ(remembered_, 4);
  emit tree->itemClicked(tree->NodesInOrder()[3], 0);  // a group: unchanged
  EXPECT_EQ(remembered_, 4);
}

TEST_F(GroupTreeTest, GroupsWithoutItemsSelectNothing) {
  Group("key", "空组一");
  Group("key", "空组二");
  auto tree = Tree(TreeKind::kKey);
  EXPECT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->currentItem(), nullptr);
  tree->AddItem();  // no node selected
  EXPECT_EQ(told_, QStringList({"请选择分组"}));
  EXPECT_EQ(db().QueryInt("select count(*) from rule_key"), 0);
}

// New items are named after the number of rows of the kind, whatever the
// names and groups; a copy is named the same way and carries every column.
TEST_F(GroupTreeTest, AddAndCopyNameByRowCountAndCopyEveryColumn) {
  const int64_t a = Group("cj", "新闻");
  const int64_t b = Group("cj", "博客");
  const int64_t source = Rule("rule_c", a, "来源", "http://127.0.0.1/list");
  for (int i = 0; i < 4; ++i) Rule("rule_c", b, "规则" + std::to_string(i));
  auto tree = Tree(TreeKind::kCj);
  int changed = 0, items = 0;
  QObject::connect(tree.get(), &GroupTree::changed, [&] { ++changed; });
  QObject::connect(tree.get(), &GroupTree::itemsChanged, [&] { ++items; });

  tree->setCurrentItem(tree->ItemNode(source));
  tree->AddItem();
  const int64_t added = tree->SelectedId();
  ASSERT_NE(added, 0);
  EXPECT_EQ(tree->currentItem()->text(0), "新建项6");
  EXPECT_EQ(tree->currentItem()->parent()->text(0), "新闻");
  EXPECT_EQ(Text("select name || '|' || g_id from rule_c where id=:id", added), "新建项6|" + std::to_string(a));

  tree->setCurrentItem(tree->ItemNode(source));
  tree->CopyItem();
  const int64_t copy = tree->SelectedId();
  ASSERT_NE(copy, 0);
  EXPECT_NE(copy, source);
  EXPECT_EQ(tree->currentItem()->text(0), "新建项7");
  EXPECT_EQ(Text("select name || '|' || g_id || '|' || Urllist || '|' || RLlist from rule_c where id=:id", copy),
            "新建项7|" + std::to_string(a) + "|http://127.0.0.1/list|<%c%>");
  EXPECT_EQ(changed, 2);
  EXPECT_EQ(items, 2);

  // A copy needs an item; a group is not one.
  tree->setCurrentItem(tree->topLevelItem(0));
  tree->CopyItem();
  EXPECT_EQ(told_, QStringList({"请选择要复制的项"}));

  // A new group is stored with its kind and shown among the roots.
  tree->AddGroup();
  const int64_t group = GroupTree::NodeGroup(tree->currentItem());
  EXPECT_EQ(tree->currentItem()->text(0), "新建分组");
  EXPECT_EQ(Text("select G_name || '|' || g_type from Glist where G_id=:id", group), "新建分组|cj");
  EXPECT_EQ(tree->topLevelItemCount(), 3);
  // An item added on the empty group goes into it.
  tree->AddItem();
  EXPECT_EQ(Text("select g_id from rule_c where id=:id", tree->SelectedId()), std::to_string(group));
}

TEST_F(GroupTreeTest, DeleteAsksRefusesFullGroupsAndMovesTheSelection) {
  const int64_t a = Group("key", "甲");
  const int64_t empty = Group("key", "乙");
  const int64_t one = Rule("rule_key", a, "一");
  const int64_t two = Rule("rule_key", a, "二");  // tree order: 甲, 二, 一, 乙
  auto tree = Tree(TreeKind::kKey);

  // "No" changes nothing.
  answer_ = false;
  tree->setCurrentItem(tree->ItemNode(two));
  EXPECT_FALSE(tree->AskAndDelete());
  EXPECT_EQ(asked_, QStringList({"是否要删除？"}));
  EXPECT_EQ(db().QueryInt("select count(*) from rule_key"), 2);
  answer_ = true;

  // A group that holds items stays.
  tree->setCurrentItem(tree->GroupNode(a));
  EXPECT_FALSE(tree->AskAndDelete());
  EXPECT_EQ(told_, QStringList({"该分组非空，不能删除"}));
  EXPECT_EQ(db().QueryInt("select count(*) from Glist"), 2);
  EXPECT_EQ(tree->topLevelItemCount(), 2);

  // An item: the row goes and the next node in tree order is selected.
  tree->setCurrentItem(tree->ItemNode(two));
  EXPECT_TRUE(tree->AskAndDelete());
  EXPECT_EQ(db().QueryInt("select count(*) from rule_key"), 1);
  EXPECT_EQ(tree->SelectedId(), one);
  // The last item of a group: the next node is the following group.
  EXPECT_TRUE(tree->AskAndDelete());
  EXPECT_EQ(tree->currentItem(), tree->GroupNode(empty));
  // The last node of the tree: the one before it is selected.
  EXPECT_TRUE(tree->AskAndDelete());
  EXPECT_EQ(db().QueryInt("select count(*) from Glist"), 1);
  EXPECT_EQ(tree->currentItem(), tree->GroupNode(a));
  EXPECT_EQ(Texts(*tree), QStringList({"甲"}));
}

TEST_F(GroupTreeTest, RenamingChecksTheNameAndStoresItTrimmed) {
  const int64_t g = Group("plan", "方案组");
  const int64_t p = AddPlan(g, "旧名");
  auto tree = Tree(TreeKind::kPlan);
  QTreeWidgetItem* item = tree->ItemNode(p);
  QTreeWidgetItem* group = tree->GroupNode(g);
  const struct {
    const char* text;
    const char* message;  // empty: accepted
    const char* stored;
  } cases[] = {
      {"旧名", "", "旧名"},
      {"   ", "名称不能为空", "旧名"},
      {"a/b", "名称不能含有“< > [ ] = / @ %”等符号", "旧名"},
      {"x<y", "名称不能含有“< > [ ] = / @ %”等符号", "旧名"},
      {"50%", "名称不能含有“< > [ ] = / @ %”等符号", "旧名"},
      {"  新名 ", "", "新名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    told_.clear();
    tree->ApplyRename(item, QString::fromUtf8(c.text));
    EXPECT_EQ(told_, *c.message ? QStringList({QString::fromUtf8(c.message)}) : QStringList());
    EXPECT_EQ(item->text(0), QString::fromUtf8(c.stored));
    EXPECT_EQ(Text("select name from plan where id=:id", p), c.stored);
  }
  // Editing the text in place goes through the same checks.
  item->setText(0, "a@b");
  EXPECT_EQ(item->text(0), "新名");
  EXPECT_EQ(told_.size(), 1);

  // A group name keeps its single quote.
  tree->ApplyRename(group, "O'Brien 的组");
  EXPECT_EQ(Text("select G_name from Glist where G_id=:id", g), "O'Brien 的组");
}

TEST_F(GroupTreeTest, DroppingAnItemMovesItIntoTheTargetsGroup) {
  const int64_t a = Group("post", "甲");
  const int64_t b = Group("post", "乙");
  const int64_t moved = Rule("rule_post", a, "要移动的");
  const int64_t there = Rule("rule_post", b, "已在乙");
  auto tree = Tree(TreeKind::kPost);

  // Groups cannot be dragged; nothing under the mouse takes no drop.
  tree->setCurrentItem(tree->GroupNode(a));
  EXPECT_FALSE(tree->CanDrop(tree->GroupNode(b)));
  tree->setCurrentItem(tree->ItemNode(moved));
  EXPECT_FALSE(tree->CanDrop(nullptr));

  // Onto an item of another group: into that group, sorted.
  EXPECT_TRUE(tree->DropOnto(tree->ItemNode(there)));
  EXPECT_EQ(Text("select g_id from rule_post where id=:id", moved), std::to_string(b));
  EXPECT_EQ(tree->ItemNode(moved)->parent(), tree->GroupNode(b));
  EXPECT_EQ(GroupTree::NodeGroup(tree->ItemNode(moved)), b);
  EXPECT_EQ(Texts(*tree), QStringList({"甲", "乙", "  要移动的", "  已在乙"}));  // yao < yi

  // Onto a group node: into that group.
  EXPECT_TRUE(tree->DropOnto(tree->GroupNode(a)));
  EXPECT_EQ(Text("select g_id from rule_post where id=:id", moved), std::to_string(a));
}

TEST_F(GroupTreeTest, ContextMenuFollowsTheClickedNode) {
  const int64_t full = Group("cj", "有规则");
  const int64_t empty = Group("cj", "空的");
  const int64_t rule = Rule("rule_c", full, "规则");
  auto tree = Tree(TreeKind::kCj);
  const struct {
    const char* where;
    QTreeWidgetItem* node;
    bool copy_shown, rename, del, export_on;
  } cases[] = {
      {"item", tree->ItemNode(rule), true, true, true, true},
      {"group with items", tree->GroupNode(full), false, true, false, false},
      {"empty group", tree->GroupNode(empty), false, true, true, false},
      {"empty space", nullptr, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    tree->PrepareMenu(c.node);
    if (c.node) {
      EXPECT_EQ(tree->currentItem(), c.node);
    }
    EXPECT_EQ(tree->command("CopyI")->isVisible(), c.copy_shown);
    EXPECT_EQ(tree->command("Rename")->isEnabled(), c.rename);
    EXPECT_EQ(tree->command("Del")->isEnabled(), c.del);
    EXPECT_EQ(tree->command("ruleo")->isEnabled(), c.export_on);
    emit tree->menu()->aboutToHide();
  }
  QStringList order;
  for (QAction* a : tree->menu()->actions()) order << (a->isSeparator() ? "-" : a->objectName());
  EXPECT_EQ(order, QStringList({"AddI", "CopyI", "AddG", "-", "Expand", "Collapse", "-", "Rename", "Del",
                                "-", "rulei", "ruleo"}));
  EXPECT_EQ(tree->command("AddI")->text(), "添加规则");
  EXPECT_EQ(tree->command("Del")->shortcut(), QKeySequence("Alt+Del"));

  // The plan tree has no import or export.
  auto plans = Tree(TreeKind::kPlan);
  EXPECT_EQ(plans->command("rulei"), nullptr);
  EXPECT_EQ(plans->command("AddI")->text(), "添加方案");
}

// The collection rules' window opens the rule tester (until the collection
// rule editor, whose button it is, exists); other kinds have no tester.
TEST_F(GroupTreeTest, CollectionRuleWindowOpensTheRuleTester) {
  editors::RuleTreeWindow cj(db(), TreeKind::kCj, remembered_);
  auto* button = cj.findChild<QPushButton*>("tester");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "测试工具");
  button->click();
  editors::RuleTester* tester = editors::CurrentRuleTester();
  ASSERT_NE(tester, nullptr);
  tester->close();
  editors::RuleTreeWindow key(db(), TreeKind::kKey, remembered_);
  EXPECT_EQ(key.findChild<QPushButton*>("tester"), nullptr);
}

TEST_F(GroupTreeTest, RuleWindowsSayTheItemEditorComesLater) {
  const int64_t g = Group("key", "组");
  const int64_t rule = Rule("rule_key", g, "中间");
  editors::RuleTreeWindow window(db(), TreeKind::kKey, remembered_);
  EXPECT_EQ(window.windowTitle(), "中间配置");
  GroupTree* tree = window.tree();
  emit tree->itemDoubleClicked(tree->ItemNode(rule), 0);
  ASSERT_EQ(told_.size(), 1);
  EXPECT_TRUE(told_.first().startsWith("中间规则的编辑窗口将在后续版本提供")) << told_.first().toStdString();
  // Import and export open the rule text window in the kind's modes.
  told_.clear();
  QStringList captions;
  for (const char* name : {"rulei", "ruleo"}) {
    QTimer::singleShot(0, [&] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        captions << modal->findChild<QLabel*>("header")->text();
        modal->close();
      }
    });
    tree->command(name)->trigger();
  }
  EXPECT_TRUE(told_.isEmpty());
  ASSERT_EQ(captions.size(), 2);
  EXPECT_TRUE(captions[0].startsWith("导入中间规则数据"));
  EXPECT_TRUE(captions[1].startsWith("中间规则数据导出"));
  // Import with nothing selected asks for a group first.
  tree->setCurrentItem(nullptr);
  told_.clear();
  tree->command("rulei")->trigger();
  EXPECT_EQ(told_, QStringList({"请选择方案组"}));
}

// Every editor window fits a 1024×768 screen with its buttons in view, also
// at a scale factor of 1.5 (682×512 device-independent pixels).
TEST_F(GroupTreeTest, WindowsFitASmallScreen) {
  int remembered = 0;
  std::vector<std::unique_ptr<QWidget>> windows;
  for (TreeKind kind : {TreeKind::kCj, TreeKind::kKey, TreeKind::kPost})
    windows.push_back(std::make_unique<editors::RuleTreeWindow>(db(), kind, remembered));
  windows.push_back(std::make_unique<editors::PlanEditor>(db(), remembered, editors::PlanEditor::Hooks{}));
  for (auto& w : windows) {
    SCOPED_TRACE(w->windowTitle().toStdString());
    EXPECT_LE(w->minimumSizeHint().width(), 682 - 16);
    EXPECT_LE(w->minimumSizeHint().height(), 512 - 48);
    EXPECT_LE(w->width(), 1024);
    EXPECT_LE(w->height(), 768 - 60);
  }
}

// The main menu's editor entries open the windows of their kind and, like
// every menu command, refuse while a step runs.
// A first item in an empty editor: 新建 makes the group "默认分组" rather
// than refusing, a new collection rule passes the checks at 确定 at once, and
// every editor says where the tree's commands are.
TEST_F(GroupTreeTest, AFirstItemGoesIntoADefaultGroupInEveryEditor) {
  gui::MainWindow::Options o;
  o.run_thread = false;
  o.timer = false;
  o.autostart_path = dir_.File("autostart/kestrin.desktop");
  auto w = std::make_unique<gui::MainWindow>(*session_, db(), o);
  const struct {
    const char* menu;
    const char* add;
    const char* table;
    const char* kind;
  } cases[] = {{"采集配置", "newRule", "rule_c", "cj"},
               {"中间配置", "newRule", "rule_key", "key"},
               {"发布配置", "newRule", "rule_post", "post"},
               {"制订方案", "newPlan", "plan", "plan"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.menu);
    QAction* entry = nullptr;
    for (QAction* a : w->menuBar()->actions())
      if (a->text() == QString::fromUtf8(c.menu)) entry = a;
    ASSERT_NE(entry, nullptr);
    QString hint;
    bool closed_by_ok = false;
    QTimer::singleShot(0, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return;
      if (auto* label = modal->findChild<QLabel*>("treeHint")) hint = label->text();
      if (auto* add = modal->findChild<QPushButton*>(c.add)) add->click();
      if (std::string(c.kind) == "cj") {
        modal->findChild<QPushButton*>("ok")->click();
        closed_by_ok = !modal->isVisible();
      }
      if (modal->isVisible()) modal->close();
    });
    told_.clear();
    entry->trigger();
    EXPECT_EQ(hint, QStringLiteral("在上方单击鼠标右键操作更多"));
    EXPECT_TRUE(told_.isEmpty()) << told_.join("|").toStdString();
    auto group = db().Prepare("select G_id from Glist where G_name='默认分组' and g_type=:k");
    group.Bind("k", std::string(c.kind));
    ASSERT_TRUE(group.Step());
    EXPECT_EQ(db().QueryInt(std::string("select count(*) from ") + c.table + " where g_id=" +
                            std::to_string(group.Int(0))),
              1);
    if (std::string(c.kind) == "cj") {
      EXPECT_TRUE(closed_by_ok);
      EXPECT_EQ(Text("select urlattr from rule_c where g_id=:id", group.Int(0)), "src\r\nhref");
    }
  }
}

// Words a newcomer can map: the code conversion that sends GBK says so, the
// synonym page says where synonyms apply, the login pages speak of the
// built-in browser.
TEST_F(GroupTreeTest, EditorsSpeakOfWhatTheyDo) {
  gui::MainWindow::Options o;
  o.run_thread = false;
  o.timer = false;
  o.autostart_path = dir_.File("autostart/kestrin.desktop");
  auto w = std::make_unique<gui::MainWindow>(*session_, db(), o);
  const struct {
    const char* menu;
    std::function<void(QWidget*)> check;
  } cases[] = {
      {"采集配置", [](QWidget*) {}},
      {"中间配置",
       [](QWidget* e) {
         auto* scope = e->findChild<QLabel*>("synScope");
         ASSERT_NE(scope, nullptr);
         EXPECT_TRUE(scope->text().contains(QStringLiteral("勾选了“进行伪原创”的数据项"))) << scope->text().toStdString();
       }},
      {"发布配置",
       [](QWidget* e) {
         auto* codepage = e->findChild<QComboBox*>("codepage");
         ASSERT_NE(codepage, nullptr);
         EXPECT_EQ(codepage->itemText(0), QStringLiteral("不转换（GBK）"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.menu);
    QAction* entry = nullptr;
    for (QAction* a : w->menuBar()->actions())
      if (a->text() == QString::fromUtf8(c.menu)) entry = a;
    ASSERT_NE(entry, nullptr);
    QStringList with_ie, browser;
    QTimer::singleShot(0, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal) return;
      for (QLabel* label : modal->findChildren<QLabel*>()) {
        static const QRegularExpression ie(QStringLiteral("(?<![A-Za-z])IE(?![A-Za-z])"));
        if (label->text().contains(ie)) with_ie << label->text();
        if (label->text().contains(QStringLiteral("内置浏览器"))) browser << label->text();
      }
      c.check(modal);
      modal->close();
    });
    entry->trigger();
    EXPECT_TRUE(with_ie.isEmpty()) << with_ie.join("|").toStdString();
    if (std::string(c.menu) != "中间配置") {
      EXPECT_FALSE(browser.isEmpty());
    }
  }
}

TEST_F(GroupTreeTest, MainMenuOpensTheEditors) {
  gui::MainWindow::Options o;
  o.run_thread = false;
  o.timer = false;
  o.autostart_path = dir_.File("autostart/kestrin.desktop");
  auto w = std::make_unique<gui::MainWindow>(*session_, db(), o);
  const struct {
    const char* menu;
    const char* caption;
    const char* window;
  } cases[] = {{"采集配置", "采集配置", "TFrm_pz_cj"},
               {"中间配置", "中间配置", "TFrm_pz_mg"},
               {"发布配置", "发布配置", "TFrm_pz_post"},
               {"制订方案", "方案设定", "TFrm_plan"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.menu);
    QAction* entry = nullptr;
    for (QAction* a : w->menuBar()->actions())
      if (a->text() == QString::fromUtf8(c.menu)) entry = a;
    ASSERT_NE(entry, nullptr);
    QString seen, seen_window;
    QTimer::singleShot(0, [&] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        seen = modal->windowTitle();
        seen_window = modal->objectName();
        modal->close();
      }
    });
    told_.clear();
    entry->trigger();
    EXPECT_EQ(seen, QString::fromUtf8(c.caption));
    EXPECT_EQ(seen_window, QString::fromUtf8(c.window));
    EXPECT_TRUE(told_.isEmpty()) << told_.join("|").toStdString();

    w->controller().BeginWork();
    entry->trigger();
    w->controller().EndWork();
    EXPECT_EQ(told_, QStringList({"正在执行采集，请停止后使用本项！"}));
  }
}

}  // namespace
}  // namespace kestrin::test
