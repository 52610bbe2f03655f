// The plan editor against a real database file: the timetable column, the
// rule choosers and their checks, saving on 确定/应用 and on switching plans,
// discarding on 取消, and the extra work of deleting a plan.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QTreeWidget>

#include "editors/group_tree.h"
#include "editors/plan_editor.h"
#include "editors/rule_chooser.h"
#include "gui/main_window.h"
#include "gui_support.h"
#include "storage/database.h"

namespace kestrin::test {
namespace {

using editors::PlanEditor;
using editors::Timetable;
using storage::TreeKind;

class PlanEditorTest : public GuiTest {
 protected:
  int64_t Group(const std::string& kind, const std::string& name) {
    auto st = db().Prepare("insert into Glist (G_name, g_type) values (:n, :k)");
    st.Bind("n", name).Bind("k", kind);
    EXPECT_TRUE(st.Exec()) << st.error();
    return db().LastInsertId();
  }
  int64_t Rule(const std::string& table, int64_t group, const std::string& name) {
    auto st = db().Prepare("insert into " + table + " (name, g_id) values (:n, :g)");
    st.Bind("n", name).Bind("g", group);
    EXPECT_TRUE(st.Exec()) << st.error();
    return db().LastInsertId();
  }
  std::string PlanColumn(int64_t id, const std::string& column) {
    auto st = db().Prepare("select " + column + " from plan where id=:id");
    st.Bind("id", id);
    return st.Step() ? st.Text(0) : std::string("<gone>");
  }
  void SetAutotime(int64_t id, const std::string& text) {
    auto st = db().Prepare("update plan set autotime=:t where id=:id");
    st.Bind("t", text).Bind("id", id);
    ASSERT_TRUE(st.Exec());
  }
  std::unique_ptr<PlanEditor> Open() {
    PlanEditor::Hooks hooks;
    hooks.reload_plans = [this] { ++reloads_; };
    hooks.plan_deleted = [this](int64_t id) { deleted_ << id; };
    return std::make_unique<PlanEditor>(db(), remembered_, std::move(hooks));
  }
  template <typename T>
  static T* Field(PlanEditor& e, const char* name) {
    T* w = e.findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  static QTime Minute(QTime t) { return QTime(t.hour(), t.minute()); }

  int remembered_ = 0;
  int reloads_ = 0;
  QList<int64_t> deleted_;
};

TEST(TimetableText, WritesAndReadsTheBlock) {
  const QTime now(12, 34);
  Timetable t;
  t.start = QTime(8, 0);
  t.end = QTime(18, 30);
  t.days[0] = t.days[6] = true;  // Sunday and Saturday
  EXPECT_EQ(editors::TimetableText(t), "<@autotime@>08:00;18:30;,1,7,<@/autotime@>");
  t.days = {};
  EXPECT_EQ(editors::TimetableText(t), "<@autotime@>08:00;18:30;,<@/autotime@>");
  t.end_of_day = true;
  EXPECT_EQ(editors::TimetableText(t), "<@autotime@>08:00;24:00;,<@/autotime@>");

  const struct {
    const char* column;
    bool parsed;
    QTime start, end;
    bool end_of_day;
    const char* days;  // ticked day numbers
  } cases[] = {
      {"<@autotime@>08:00;18:00;,2,3,4,5,6,<@/autotime@>", true, QTime(8, 0), QTime(18, 0), false, "23456"},
      {"<@AUTOTIME@> 8:05 ; 09:10:00 ;,1,7,<@/autotime@>", true, QTime(8, 5), QTime(9, 10), false, "17"},
      {"<@autotime@>早上;18:00;,1,<@/autotime@>", true, now, QTime(18, 0), false, "1"},
      {"<@autotime@>08:00;;18:00;,1,<@/autotime@>", true, QTime(8, 0), QTime(18, 0), false, "1"},
      {"<@autotime@>00:00;24:00;,1,<@/autotime@>", true, QTime(0, 0), QTime(0, 0), true, "1"},
      {"<@autotime@>06:00;24:00:00;,2,<@/autotime@>", true, QTime(6, 0), QTime(0, 0), true, "2"},
      {"<@autotime@>00:00;23:59;,1,<@/autotime@>", true, QTime(0, 0), QTime(23, 59), false, "1"},
      {"<@autotime@>08:00;18:00<@/autotime@>", false, {}, {}, false, ""},
      {"<@autotime@>08:00;18:00;,1,;x<@/autotime@>", false, {}, {}, false, ""},
      {"08:00;18:00;,1,", false, {}, {}, false, ""},  // no block
      {"", false, {}, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    std::optional<Timetable> got = editors::ParseTimetable(c.column, now);
    ASSERT_EQ(got.has_value(), c.parsed);
    if (!got) continue;
    EXPECT_EQ(got->start, c.start);
    EXPECT_EQ(got->end, c.end);
    EXPECT_EQ(got->end_of_day, c.end_of_day);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(got->days[i], std::string(c.days).find(char('1' + i)) != std::string::npos) << i;
  }
}

// A plan without a timetable shows every day and the current time; ticking
// the box and pressing 确定 writes what is shown.
TEST_F(PlanEditorTest, EmptyTimetableShowsAllDaysAndIsWrittenAsShown) {
  const int64_t plan = AddPlan(Group("plan", "组"), "方案");
  auto e = Open();
  ASSERT_EQ(e->current_id(), plan);
  EXPECT_EQ(e->findChild<QLabel*>("planName")->text(), "方案");
  const QTime before = Minute(QTime::currentTime());
  for (int d = 1; d <= 7; ++d) {
    EXPECT_TRUE(Field<QCheckBox>(*e, QStringLiteral("day%1").arg(d).toUtf8().constData())->isChecked()) << d;
    EXPECT_FALSE(Field<QCheckBox>(*e, QStringLiteral("day%1").arg(d).toUtf8().constData())->isEnabled()) << d;
  }
  auto* start = Field<QTimeEdit>(*e, "starttime");
  auto* end = Field<QTimeEdit>(*e, "endtime");
  EXPECT_GE(start->time(), before.addSecs(-60));
  EXPECT_EQ(start->time(), end->time());
  EXPECT_FALSE(start->isEnabled());

  Field<QCheckBox>(*e, "istime")->setChecked(true);
  EXPECT_TRUE(start->isEnabled());
  EXPECT_TRUE(Field<QPushButton>(*e, "apply")->isEnabled());
  const std::string shown = start->time().toString("HH:mm").toStdString();
  Field<QPushButton>(*e, "ok")->click();
  EXPECT_EQ(e->result(), QDialog::Accepted);
  EXPECT_EQ(PlanColumn(plan, "istime"), "1");
  EXPECT_EQ(PlanColumn(plan, "autotime"),
            "<@autotime@>" + shown + ";" + shown + ";,1,2,3,4,5,6,7,<@/autotime@>");
  EXPECT_EQ(reloads_, 1);
  // Equal times make a window that never opens: the editor says so.
  ASSERT_EQ(told_.size(), 1);
  EXPECT_TRUE(told_.first().contains("永远不会开始"));
}

TEST_F(PlanEditorTest, TimetableIsWrittenOnlyWhileTicked) {
  const int64_t plan = AddPlan(Group("plan", "组"), "方案");
  const std::string stored = "<@autotime@>08:00;18:00;,2,3,<@/autotime@>";
  SetAutotime(plan, stored);
  {
    auto e = Open();
    EXPECT_EQ(Field<QTimeEdit>(*e, "starttime")->time(), QTime(8, 0));
    EXPECT_EQ(Field<QTimeEdit>(*e, "endtime")->time(), QTime(18, 0));
    EXPECT_FALSE(Field<QCheckBox>(*e, "day1")->isChecked());
    EXPECT_TRUE(Field<QCheckBox>(*e, "day2")->isChecked());
    EXPECT_TRUE(Field<QCheckBox>(*e, "day3")->isChecked());
    // Changing the times with the box unticked keeps the column.
    Field<QTimeEdit>(*e, "starttime")->setTime(QTime(9, 0));
    Field<QPushButton>(*e, "ok")->click();
  }
  EXPECT_EQ(PlanColumn(plan, "autotime"), stored);
  EXPECT_TRUE(told_.isEmpty());

  // Ticked, with Sunday and Saturday only.
  auto e = Open();
  Field<QCheckBox>(*e, "istime")->setChecked(true);
  for (int d = 1; d <= 7; ++d)
    Field<QCheckBox>(*e, QStringLiteral("day%1").arg(d).toUtf8().constData())->setChecked(d == 1 || d == 7);
  Field<QTimeEdit>(*e, "starttime")->setTime(QTime(7, 5));
  Field<QTimeEdit>(*e, "endtime")->setTime(QTime(23, 59));
  Field<QPushButton>(*e, "apply")->click();
  EXPECT_EQ(PlanColumn(plan, "autotime"), "<@autotime@>07:05;23:59;,1,7,<@/autotime@>");
  EXPECT_FALSE(Field<QPushButton>(*e, "apply")->isEnabled());
  EXPECT_TRUE(told_.isEmpty());
}

// "到当天结束" stores the end as "24:00" (a window open through midnight,
// whatever the end field shows), says nothing about the start, and is shown
// again when the plan is opened; the end field is off while it is ticked.
TEST_F(PlanEditorTest, AnEndAtTheEndOfTheDayIsStoredAndShownAgain) {
  const int64_t plan = AddPlan(Group("plan", "组"), "方案");
  {
    auto e = Open();
    Field<QCheckBox>(*e, "istime")->setChecked(true);
    Field<QTimeEdit>(*e, "starttime")->setTime(QTime(23, 0));
    Field<QTimeEdit>(*e, "endtime")->setTime(QTime(1, 0));  // before the start, but not used
    auto* end_of_day = Field<QCheckBox>(*e, "endofday");
    ASSERT_TRUE(end_of_day->isEnabled());
    end_of_day->setChecked(true);
    EXPECT_FALSE(Field<QTimeEdit>(*e, "endtime")->isEnabled());
    Field<QPushButton>(*e, "ok")->click();
  }
  EXPECT_EQ(PlanColumn(plan, "autotime"), "<@autotime@>23:00;24:00;,1,2,3,4,5,6,7,<@/autotime@>");
  EXPECT_TRUE(told_.isEmpty());

  auto e = Open();
  EXPECT_TRUE(Field<QCheckBox>(*e, "endofday")->isChecked());
  EXPECT_FALSE(Field<QTimeEdit>(*e, "endtime")->isEnabled());
  EXPECT_EQ(Field<QTimeEdit>(*e, "starttime")->time(), QTime(23, 0));
  // Unticked again: the end field's time is written.
  Field<QCheckBox>(*e, "endofday")->setChecked(false);
  EXPECT_TRUE(Field<QTimeEdit>(*e, "endtime")->isEnabled());
  Field<QTimeEdit>(*e, "endtime")->setTime(QTime(23, 30));
  Field<QPushButton>(*e, "apply")->click();
  EXPECT_EQ(PlanColumn(plan, "autotime"), "<@autotime@>23:00;23:30;,1,2,3,4,5,6,7,<@/autotime@>");
}

// A window whose end is before its start, or without any weekday, never
// opens: saving it says so (and still saves what the user set).
TEST_F(PlanEditorTest, SavingANeverOpenWindowSaysSo) {
  const int64_t plan = AddPlan(Group("plan", "组"), "方案");
  const struct {
    QTime start, end;
    bool any_day;
    const char* says;  // empty: nothing said
  } cases[] = {
      {QTime(22, 0), QTime(6, 0), true, "早于起始时间"},
      {QTime(8, 0), QTime(8, 0), true, "相同"},
      {QTime(8, 0), QTime(9, 0), false, "没有选择任何星期"},
      {QTime(8, 0), QTime(8, 1), true, ""},
  };
  auto e = Open();
  Field<QCheckBox>(*e, "istime")->setChecked(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    told_.clear();
    Field<QTimeEdit>(*e, "starttime")->setTime(c.start);
    Field<QTimeEdit>(*e, "endtime")->setTime(c.end);
    for (int d = 1; d <= 7; ++d)
      Field<QCheckBox>(*e, QStringLiteral("day%1").arg(d).toUtf8().constData())->setChecked(c.any_day && d == 2);
    Field<QPushButton>(*e, "apply")->click();
    if (*c.says) {
      ASSERT_EQ(told_.size(), 1);
      EXPECT_TRUE(told_.first().contains(QString::fromUtf8(c.says))) << told_.first().toStdString();
    } else {
      EXPECT_TRUE(told_.isEmpty());
    }
    EXPECT_EQ(PlanColumn(plan, "autotime"),
              "<@autotime@>" + c.start.toString("HH:mm").toStdString() + ";" +
                  c.end.toString("HH:mm").toStdString() + ";," + (c.any_day ? "2," : "") + "<@/autotime@>");
  }
}

// The choosers show rules under their groups (groups without rules do not
// appear); choosing a collection or publish rule checks it as a run would
// and keeps the choice either way; the middle rule is not checked.
TEST_F(PlanEditorTest, ChoosingRulesChecksThemAndKeepsTheChoice) {
  const int64_t plan = AddPlan(Group("plan", "组"), "方案");
  const int64_t cj = Rule("rule_c", Group("cj", "采集组"), "没有列表网址");
  Group("key", "空的中间组");
  const int64_t key = Rule("rule_key", Group("key", "中间组"), "中间");
  const int64_t post = Rule("rule_post", Group("post", "发布组"), "发布");
  auto e = Open();

  editors::RuleChooser* middle = e->chooser(TreeKind::kKey);
  ASSERT_EQ(middle->popup()->topLevelItemCount(), 1);
  EXPECT_EQ(middle->popup()->topLevelItem(0)->text(0), "中间组");
  EXPECT_EQ(middle->popup()->topLevelItem(0)->child(0)->text(0), "中间");
  EXPECT_EQ(middle->text(), "");  // stored 0 shows empty
  EXPECT_FALSE(Field<QPushButton>(*e, "apply")->isEnabled());

  // A click on a group node chooses nothing.
  emit middle->popup()->itemClicked(middle->popup()->topLevelItem(0), 0);
  EXPECT_EQ(middle->value(), 0);
  emit middle->popup()->itemClicked(middle->popup()->topLevelItem(0)->child(0), 0);
  EXPECT_EQ(middle->value(), key);
  EXPECT_TRUE(told_.isEmpty());
  EXPECT_TRUE(Field<QPushButton>(*e, "apply")->isEnabled());

  ASSERT_TRUE(e->chooser(TreeKind::kCj)->Choose(cj));
  ASSERT_EQ(told_.size(), 1);
  EXPECT_TRUE(told_.first().contains("列表网址")) << told_.first().toStdString();
  ASSERT_TRUE(e->chooser(TreeKind::kPost)->Choose(post));
  EXPECT_FALSE(e->chooser(TreeKind::kPost)->Choose(cj + 1000));  // not listed

  Field<QPushButton>(*e, "apply")->click();
  EXPECT_EQ(PlanColumn(plan, "rulecj"), std::to_string(cj));
  EXPECT_EQ(PlanColumn(plan, "rulemg"), std::to_string(key));
  EXPECT_EQ(PlanColumn(plan, "rulepost"), std::to_string(post));

  auto again = Open();
  EXPECT_EQ(again->chooser(TreeKind::kCj)->text(), "没有列表网址");
  EXPECT_EQ(again->chooser(TreeKind::kKey)->text(), "中间");
}

// Fields go into the row; switching plans saves the pending changes, 取消
// drops them.
TEST_F(PlanEditorTest, SwitchingSavesAndCancelDiscards) {
  const int64_t g = Group("plan", "组");
  const int64_t first = AddPlan(g, "甲");
  const int64_t second = AddPlan(g, "乙");
  auto e = Open();
  e->tree()->setCurrentItem(e->tree()->ItemNode(first));
  ASSERT_EQ(e->current_id(), first);
  Field<QSpinBox>(*e, "plandelay")->setValue(77);
  Field<QLineEdit>(*e, "prename")->setText("pre_");
  emit Field<QLineEdit>(*e, "prename")->textEdited("pre_");
  Field<QCheckBox>(*e, "forcepost")->setChecked(true);
  Field<QComboBox>(*e, "chkmode")->setCurrentIndex(0);  // 不检查重复
  Field<QComboBox>(*e, "ymdir")->setCurrentIndex(3);    // 年/月/日
  Field<QRadioButton>(*e, "postsort1")->setChecked(true);
  EXPECT_EQ(PlanColumn(first, "plandelay"), "30");  // not yet written

  e->tree()->setCurrentItem(e->tree()->ItemNode(second));
  EXPECT_EQ(PlanColumn(first, "plandelay"), "77");
  EXPECT_EQ(PlanColumn(first, "prename"), "pre_");
  EXPECT_EQ(PlanColumn(first, "forcepost"), "1");
  EXPECT_EQ(PlanColumn(first, "chkmode"), "3");
  EXPECT_EQ(PlanColumn(first, "ymdir"), "3");
  EXPECT_EQ(PlanColumn(first, "postsort"), "1");
  EXPECT_EQ(Field<QSpinBox>(*e, "plandelay")->value(), 30);  // the second plan's

  Field<QSpinBox>(*e, "plandelay")->setValue(5);
  Field<QPushButton>(*e, "cancel")->click();
  EXPECT_EQ(e->result(), QDialog::Rejected);
  EXPECT_EQ(PlanColumn(second, "plandelay"), "30");
  EXPECT_EQ(reloads_, 0);

  // The editor opens on the plan last clicked.
  auto again = Open();
  emit again->tree()->itemClicked(again->tree()->ItemNode(second), 0);
  auto third = Open();
  EXPECT_EQ(third->current_id(), second);
}

// Adding, copying and deleting plans reload the main window's plan tree;
// deleting takes the plan's queued articles along.
TEST_F(PlanEditorTest, DeletingAPlanTakesItsArticlesAndReloadsThePlanTree) {
  const int64_t g = AddGroup("组");
  const int64_t keep = AddPlan(g, "保留");
  const int64_t gone = AddPlan(g, "删除");
  AddArticle(gone, "a");
  AddArticle(gone, "b");
  AddArticle(keep, "c");
  auto e = Open();
  e->tree()->setCurrentItem(e->tree()->ItemNode(gone));
  Field<QSpinBox>(*e, "plandelay")->setValue(9);  // pending, goes with the plan
  EXPECT_TRUE(e->tree()->AskAndDelete());
  EXPECT_EQ(deleted_, QList<int64_t>({gone}));
  EXPECT_EQ(db().QueryInt("select count(*) from list"), 1);
  EXPECT_EQ(db().QueryInt("select count(*) from plan"), 1);
  EXPECT_EQ(reloads_, 1);
  e->tree()->AddItem();
  e->tree()->CopyItem();
  EXPECT_EQ(reloads_, 3);
  EXPECT_EQ(db().QueryInt("select count(*) from plan"), 3);
}

// Through the main window: the deleted plan leaves the plan tree, stops
// being the current plan, and the other plans keep their ticks.
TEST_F(PlanEditorTest, MainWindowForgetsADeletedPlan) {
  const int64_t g = AddGroup("组");
  const int64_t keep = AddPlan(g, "保留");
  const int64_t gone = AddPlan(g, "删除");
  gui::MainWindow::Options o;
  o.run_thread = false;
  o.timer = false;
  o.autostart_path = dir_.File("autostart/kestrin.desktop");
  auto w = std::make_unique<gui::MainWindow>(*session_, db(), o);
  w->plans().SetTicked(static_cast<int>(keep), true);
  w->LoadPlanCheckTree();
  w->controller().SetCurrentPlan(std::to_string(gone));

  PlanEditor::Hooks hooks;
  hooks.reload_plans = [&] { w->ReloadPlans(); };
  hooks.plan_deleted = [&](int64_t id) {
    if (w->controller().CurrentPlan() == std::to_string(id)) w->controller().SetCurrentPlan("");
  };
  PlanEditor e(db(), remembered_, hooks);
  e.tree()->setCurrentItem(e.tree()->ItemNode(gone));
  ASSERT_TRUE(e.tree()->AskAndDelete());
  EXPECT_EQ(w->controller().CurrentPlan(), "");
  ASSERT_EQ(w->tree()->topLevelItemCount(), 1);
  ASSERT_EQ(w->tree()->topLevelItem(0)->childCount(), 1);
  EXPECT_EQ(w->tree()->topLevelItem(0)->child(0)->text(0), "保留");
  EXPECT_EQ(w->tree()->topLevelItem(0)->child(0)->checkState(0), Qt::Checked);

  // A renamed plan shows its new name after 应用.
  e.tree()->ApplyRename(e.tree()->ItemNode(keep), "新名字");
  EXPECT_EQ(e.findChild<QLabel*>("planName")->text(), "新名字");
  e.findChild<QPushButton*>("apply")->click();
  EXPECT_EQ(w->tree()->topLevelItem(0)->child(0)->text(0), "新名字");
}

}  // namespace
}  // namespace kestrin::test
