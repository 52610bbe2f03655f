// The two article windows: every filter replaces the one before, marks and
// deletions reach the queue, and the grids read their rows lazily.
#include <QBrush>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "gui/article_windows.h"
#include "gui_support.h"
#include "storage/article_queries.h"
#include "storage/database.h"
#include "storage/errflag.h"
#include "storage/list_store.h"

namespace kestrin::test {
namespace {

using gui::PublishedWindow;
using gui::UnpublishedWindow;

// Gathers the titles of the rows the model reports, skipping any row for which RowAt gives null. A
// set is used so that the checks below ignore row order and sorting.
std::set<std::string> Titles(const gui::ArticleModel* model) {
  std::set<std::string> titles;
  for (int row = 0; row < model->rowCount(); ++row)
    if (const storage::ArticleRow* r = model->RowAt(row)) titles.insert(r->title);
  return titles;
}

// Clears the selection first, so each call replaces the one before instead of adding to it. Whole
// rows are selected, and a title the model does not show selects nothing, so an empty set leaves
// the grid with no selection.
void SelectRowsWithTitles(QTableView* grid, const gui::ArticleModel* model,
                          const std::set<std::string>& titles) {
  grid->clearSelection();
  for (int row = 0; row < model->rowCount(); ++row)
    if (titles.count(model->RowAt(row)->title))
      grid->selectionModel()->select(model->index(row, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// setCurrentIndex alone does not emit activated, which Qt reserves for a user's pick, so the
// signal is emitted by hand to run the window's handler as a click would. A missing entry fails
// the ASSERT, which returns from this helper only, not from the calling test.
void Activate(QComboBox* combo, const QString& text) {
  int i = combo->findText(text);
  ASSERT_GE(i, 0) << text.toStdString();
  combo->setCurrentIndex(i);
  emit combo->activated(i);
}

// Two plans in one group: 甲方案 with sn 2 and 乙方案 with sn 1. Five articles cover pending, processed
// with an error, sensitive, and posted rows, each with a queue time.
class ArticleWindowsTest : public GuiTest {
 protected:
  // Answers 0 when no row has the title. The tests use that to show a row was deleted, and it
  // relies on titles being unique in the fixture.
  int64_t FindId(const std::string& title) {
    auto st = db().Prepare("select id from list where title=:t");
    st.Bind("t", title);
    return st.Step() ? st.Int(0) : 0;
  }
  // Judging by the expectations below, the arguments after the title are the processed mark, the
  // posted mark, the error code, the sensitive mark and the queue time. a-failed is processed with
  // error 9, and the two posted rows stand on 2024-05-01 and 2024-05-02 at 09:00.
  void SetUp() override {
    GuiTest::SetUp();
    int64_t g = AddGroup("默认");
    plan_a_ = AddPlan(g, "甲方案", 2);
    plan_b_ = AddPlan(g, "乙方案", 1);
    AddArticle(plan_a_, "a-pending");
    AddArticle(plan_a_, "a-failed", true, false, 9);
    AddArticle(plan_b_, "b-sensitive", false, false, 2, true);
    AddArticle(plan_b_, "b-posted", true, true, 0, false, "2024-05-01 09:00:00");
    AddArticle(plan_a_, "a-posted ABC", true, true, 0, false, "2024-05-02 09:00:00");
  }
  int64_t plan_a_ = 0, plan_b_ = 0;
};

// act starts from a freshly opened window, so each case's expected set follows from its own steps
// alone.
struct FilterCase {
  const char* name;
  std::function<void(UnpublishedWindow&)> act;
  std::set<std::string> expected;
};

// Each case checks that a filter replaces the one before it rather than narrowing it.
TEST_F(ArticleWindowsTest, UnpublishedFiltersReplaceEachOther) {
  const std::vector<FilterCase> cases = {
      {"opening shows pending", [](UnpublishedWindow&) {}, {"a-pending", "b-sensitive"}},
      {"全部", [](UnpublishedWindow& w) { w.findChild<QRadioButton*>("all")->click(); },
       {"a-pending", "a-failed", "b-sensitive"}},
      {"已处理", [](UnpublishedWindow& w) { w.findChild<QRadioButton*>("processed")->click(); },
       {"a-failed"}},
      {"plan 甲", [](UnpublishedWindow& w) { Activate(w.findChild<QComboBox*>("plan"), "甲方案"); },
       {"a-pending", "a-failed"}},
      {"plan then 待处理 shows every plan",
       [](UnpublishedWindow& w) {
         // Picking a plan and then 待处理 must bring back both plans' pending rows. The radio button
         // replaces the plan filter instead of combining with it.
         Activate(w.findChild<QComboBox*>("plan"), "甲方案");
         w.findChild<QRadioButton*>("all")->click();
         w.findChild<QRadioButton*>("pending")->click();
       },
       {"a-pending", "b-sensitive"}},
      {"plan 全部 removes the filter",
       [](UnpublishedWindow& w) { Activate(w.findChild<QComboBox*>("plan"), "全部"); },
       {"a-pending", "a-failed", "b-sensitive"}},
      {"error 9", [](UnpublishedWindow& w) { Activate(w.findChild<QComboBox*>("error"), "9 文章发布异常"); },
       {"a-failed"}},
      {"error 全部", [](UnpublishedWindow& w) { Activate(w.findChild<QComboBox*>("error"), "全部"); },
       {"a-pending", "a-failed", "b-sensitive"}},
      {"敏感 ticked", [](UnpublishedWindow& w) { w.findChild<QCheckBox*>("sensitive")->click(); },
       {"b-sensitive"}},
      {"敏感 unticked",
       [](UnpublishedWindow& w) {
         // Ticking and then unticking 敏感 is not a return to the opening view. The untick filters
         // on "not sensitive", so a-failed shows even though it is processed and the opening view
         // hides it.
         w.findChild<QCheckBox*>("sensitive")->click();
         w.findChild<QCheckBox*>("sensitive")->click();
       },
       {"a-pending", "a-failed"}},
  };
  // A new window for every case keeps one case's filter from carrying into the next.
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    UnpublishedWindow window(db(), gui::GridScript::kGb2312);
    ModelCheck check(window.model());
    c.act(window);
    EXPECT_EQ(Titles(window.model()), c.expected);
  }
}

// Entry 0 is 全部; after it come the plans by sn, so 乙方案 (sn 1) comes before 甲方案 (sn 2). Each
// entry's data is the plan id.
TEST_F(ArticleWindowsTest, PlanFilterListsPlansBySnThenId) {
  UnpublishedWindow window(db(), gui::GridScript::kGb2312);
  auto* plan = window.findChild<QComboBox*>("plan");
  ASSERT_EQ(plan->count(), 3);
  EXPECT_EQ(plan->itemText(0), "全部");
  EXPECT_EQ(plan->itemText(1), "乙方案");  // sn 1
  EXPECT_EQ(plan->itemData(1).toLongLong(), plan_b_);
  EXPECT_EQ(plan->itemText(2), "甲方案");
}

// One window is kept through the whole test, so each step also checks that the grid refreshes
// after the write before it.
TEST_F(ArticleWindowsTest, UnpublishedMarksReachTheQueue) {
  UnpublishedWindow window(db(), gui::GridScript::kGb2312);
  ModelCheck check(window.model());
  window.findChild<QRadioButton*>("all")->click();
  auto id_of = [&](const std::string& title) {
    auto st = db().Prepare("select id from list where title=:t");
    st.Bind("t", title);
    return st.Step() ? st.Int(0) : 0;
  };

  SelectRowsWithTitles(window.grid(), window.model(), {"a-pending", "b-sensitive"});
  // The selectAll box is ticked before marking to check that marking unticks it afterwards.
  window.findChild<QCheckBox*>("selectAll")->setChecked(true);
  window.MarkProcessed();
  EXPECT_EQ(Column(id_of("a-pending"), "actionflag"), "1");
  EXPECT_EQ(Column(id_of("b-sensitive"), "actionflag"), "1");
  EXPECT_FALSE(window.findChild<QCheckBox*>("selectAll")->isChecked());

  // Clearing the mark of a failed article keeps its error code.
  SelectRowsWithTitles(window.grid(), window.model(), {"a-failed"});
  // Clearing the processed mark must leave errflag alone: a-failed goes from actionflag 1 to 0 and
  // keeps its 9.
  window.ClearProcessed();
  EXPECT_EQ(Column(id_of("a-failed"), "actionflag"), "0");
  EXPECT_EQ(Column(id_of("a-failed"), "errflag"), "9");

  SelectRowsWithTitles(window.grid(), window.model(), {"b-sensitive"});
  // Once marked sent, b-sensitive has postflag 1 and leaves the unpublished grid, even under 全部.
  window.MarkSent();
  EXPECT_EQ(Column(id_of("b-sensitive"), "postflag"), "1");
  EXPECT_EQ(Titles(window.model()), (std::set<std::string>{"a-pending", "a-failed"}));

  // Refusing the confirmation deletes nothing.
  SelectRowsWithTitles(window.grid(), window.model(), {"a-pending"});
  // answer_ is the fixture's reply to the next question, and asked_ records each question's text.
  answer_ = false;
  window.DeleteSelected();
  EXPECT_EQ(asked_.last(), "确定删除？");
  EXPECT_EQ(Column(id_of("a-pending"), "title"), "a-pending");
  answer_ = true;
  window.DeleteSelected();
  EXPECT_EQ(id_of("a-pending"), 0);
  EXPECT_EQ(Titles(window.model()), (std::set<std::string>{"a-failed"}));

  // Only postflag=0 rows go. The three left are b-posted, a-posted ABC and b-sensitive, which was
  // marked sent above.
  window.ClearAll();
  EXPECT_EQ(asked_.last(), "您确定要清空所有的未发布文章记录？");
  EXPECT_EQ(db().QueryInt("select count(*) from list where postflag=0"), 0);
  EXPECT_EQ(db().QueryInt("select count(*) from list where postflag<>0"), 3);
  EXPECT_EQ(window.model()->rowCount(), 0);
}

// Posts in doubt have their own filter entry and are settled from the list
// by the two buttons, each after a question: as published, or back into the
// queue to be sent again. Other selected rows are left alone, and a refused
// question changes nothing.
TEST_F(ArticleWindowsTest, PostsInDoubtAreSettledAfterAsking) {
  // Both articles in doubt are processed (actionflag 1) with error 11, one in each plan.
  const int64_t d1 = AddArticle(plan_a_, "a-doubt-1", true, false, 11);
  const int64_t d2 = AddArticle(plan_b_, "b-doubt-2", true, false, 11);
  UnpublishedWindow window(db(), gui::GridScript::kGb2312);
  ModelCheck check(window.model());
  // The error filter's entry for 11 carries the full label, note in brackets included.
  Activate(window.findChild<QComboBox*>("error"), "11 发布结果未知（可能未发送，也可能已发布）");
  EXPECT_EQ(Titles(window.model()), (std::set<std::string>{"a-doubt-1", "b-doubt-2"}));

  // after lists only the rows a case must leave as given; the other rows are checked once, after
  // the loop.
  struct Case {
    const char* name;
    const char* button;
    std::set<std::string> selected;
    bool answer;
    std::string question;  // what the question begins with; empty: a message instead
    std::map<int64_t, std::string> after;  // id -> "actionflag postflag errflag"
  };
  const std::vector<Case> cases = {
      {"nothing in doubt selected", "settlePosted", {"a-failed"}, true, "", {{d1, "1 0 11"}, {d2, "1 0 11"}}},
      {"refused", "settlePosted", {"a-doubt-1"}, false, "选中的 1 篇文章发布结果未知。", {{d1, "1 0 11"}}},
      {"posted", "settlePosted", {"a-doubt-1", "a-failed"}, true, "选中的 1 篇文章发布结果未知。",
       {{d1, "1 1 0"}, {d2, "1 0 11"}}},
      {"sent again", "sendAgain", {"b-doubt-2"}, true, "选中的 1 篇文章发布结果未知，可能已在目标网站上",
       {{d2, "0 0 0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 全部 is clicked before each case because the error-11 filter is still active, and the first
    // case has to select a-failed, which has error 9.
    window.findChild<QRadioButton*>("all")->click();
    SelectRowsWithTitles(window.grid(), window.model(), c.selected);
    asked_.clear();
    told_.clear();
    answer_ = c.answer;
    // A real mouse click goes through the button's own connection instead of calling a window
    // method directly.
    QTest::mouseClick(window.findChild<QPushButton*>(c.button), Qt::LeftButton);
    // With nothing in doubt selected, no question is asked. Only a message is shown and no row
    // changes.
    if (c.question.empty()) {
      EXPECT_TRUE(asked_.isEmpty());
      ASSERT_EQ(told_.size(), 1);
      EXPECT_EQ(told_.last(), "请先选择发布结果未知（错误 11）的文章。");
    } else {
      // The count in the question covers only the selected rows in doubt: a-doubt-1 plus a-failed
      // reads "1 篇".
      ASSERT_EQ(asked_.size(), 1);
      EXPECT_TRUE(asked_.last().startsWith(QString::fromStdString(c.question))) << asked_.last().toStdString();
    }
    for (const auto& [id, flags] : c.after)
      EXPECT_EQ(Column(id, "actionflag") + " " + Column(id, "postflag") + " " + Column(id, "errflag"), flags) << id;
  }
  // a-failed was part of the "posted" selection, yet settling left its error 9 in place.
  EXPECT_EQ(Column(FindId("a-failed"), "errflag"), "9");
  // The article sent again is pending; the settled one left the list.
  window.findChild<QRadioButton*>("pending")->click();
  EXPECT_TRUE(Titles(window.model()).count("b-doubt-2"));
  window.findChild<QRadioButton*>("all")->click();
  EXPECT_FALSE(Titles(window.model()).count("a-doubt-1"));
}

TEST_F(ArticleWindowsTest, UnpublishedEditBoxesWriteTheCurrentRow) {
  UnpublishedWindow window(db(), gui::GridScript::kGb2312);
  // Making row 0 current fills the edit boxes from that row. The id is read before the edits so
  // the checks follow the same record.
  window.grid()->setCurrentIndex(window.model()->index(0, 0));
  auto* title = window.findChild<QLineEdit*>("title");
  auto* link = window.findChild<QLineEdit*>("link");
  const int64_t id = window.model()->IdAt(0);
  EXPECT_EQ(title->text().toStdString(), Column(id, "title"));
  title->setText("新标题");
  title->setModified(true);  // as typing leaves it
  // setText does not emit editingFinished, so it is emitted by hand, as leaving the box would do.
  emit title->editingFinished();
  link->setText("http://127.0.0.1/new");
  link->setModified(true);
  emit link->editingFinished();
  EXPECT_EQ(Column(id, "title"), "新标题");
  EXPECT_EQ(Column(id, "link"), "http://127.0.0.1/new");
}

TEST_F(ArticleWindowsTest, PublishedSearches) {
  // Adds 150 posted rows to 乙方案, giving 152 posted rows in total: more than the window's opening
  // view shows.
  for (int i = 0; i < 150; ++i) AddArticle(plan_b_, "bulk " + std::to_string(i), true, true);
  PublishedWindow window(db(), gui::GridScript::kGb2312);
  ModelCheck check(window.model());
  // The plan filter shows at most 100 rows; the searches have no limit.
  EXPECT_EQ(window.model()->rowCount(), PublishedWindow::kPlanRowLimit);
  // 甲方案 has a single posted row, so only a-posted ABC remains.
  Activate(window.findChild<QComboBox*>("plan"), "甲方案");
  EXPECT_EQ(Titles(window.model()), (std::set<std::string>{"a-posted ABC"}));

  // Find is called directly after setting the keyword. "abc" matching "ABC" shows the search
  // ignores letter case.
  window.findChild<QLineEdit*>("keyword")->setText("abc");  // letter case ignored
  window.Find();
  EXPECT_EQ(Titles(window.model()), (std::set<std::string>{"a-posted ABC"}));
  window.findChild<QLineEdit*>("keyword")->setText("bulk");
  window.Find();
  // All 150 rows come back, past the limit that applies to the plan filter.
  EXPECT_EQ(window.model()->rowCount(), 150);

  auto* from = window.findChild<QDateTimeEdit*>("from");
  auto* to = window.findChild<QDateTimeEdit*>("to");
  // 浏览 starts on the last 24 hours, so that last night's posts are
  // there just after midnight.
  EXPECT_LE(std::abs(from->dateTime().secsTo(to->dateTime()) - 24 * 60 * 60), 1);
  EXPECT_LE(std::abs(to->dateTime().secsTo(QDateTime::currentDateTime())), 60);
  // The range 2024-05-01 08:00 to 23:00 holds b-posted and the bulk rows but not a-posted ABC,
  // which stands on 05-02.
  from->setDateTime(QDateTime(QDate(2024, 5, 1), QTime(8, 0)));
  to->setDateTime(QDateTime(QDate(2024, 5, 1), QTime(23, 0)));
  Activate(window.findChild<QComboBox*>("plan"), "全部");
  window.Browse();
  // b-posted and the 150 bulk rows stand on 2024-05-01 10:00 or 09:00.
  EXPECT_EQ(window.model()->rowCount(), 151);
  // With 甲方案 chosen, Browse applies the plan as well as the dates: 甲's only posted row is on
  // 05-02, so nothing shows.
  Activate(window.findChild<QComboBox*>("plan"), "甲方案");
  window.Browse();
  EXPECT_EQ(window.model()->rowCount(), 0);
}

// Opening shows the two posted rows from the fixture.
TEST_F(ArticleWindowsTest, PublishedSendAgainAndDelete) {
  PublishedWindow window(db(), gui::GridScript::kGb2312);
  ASSERT_EQ(Titles(window.model()), (std::set<std::string>{"b-posted", "a-posted ABC"}));
  SelectRowsWithTitles(window.grid(), window.model(), {"b-posted"});
  // Sending again clears both postflag and actionflag, so b-posted goes back to the queue and
  // leaves this grid.
  window.SendAgain();
  EXPECT_EQ(Titles(window.model()), (std::set<std::string>{"a-posted ABC"}));
  EXPECT_EQ(db().QueryInt("select count(*) from list where title='b-posted' and postflag=0 and actionflag=0"), 1);

  // Here every row is selected, which leaves only a-posted ABC.
  window.grid()->selectAll();
  window.DeleteSelected();
  EXPECT_EQ(db().QueryInt("select count(*) from list where title='a-posted ABC'"), 0);
  AddArticle(plan_a_, "posted again", true, true);
  // ClearAll removes every posted row, "posted again" included. Four unposted rows are left:
  // a-pending, a-failed, b-sensitive and b-posted.
  window.ClearAll();
  EXPECT_EQ(asked_.last(), "您确定要清空所有的已发布文章记录？");
  EXPECT_EQ(db().QueryInt("select count(*) from list where postflag<>0"), 0);
  EXPECT_EQ(db().QueryInt("select count(*) from list where postflag=0"), 4);
}

// 标记重发 asks first, naming how many rows it sends back; a refusal or an
// empty selection changes nothing.
TEST_F(ArticleWindowsTest, PublishedSendAgainAsksNamingTheRows) {
  // A second posted row in 甲方案, so that the question can name two rows.
  AddArticle(plan_a_, "a-posted-2", true, true, 0, false, "2024-05-03 09:00:00");
  PublishedWindow window(db(), gui::GridScript::kGb2312);
  // Counts rows waiting to be sent. At the start that is a-pending and b-sensitive, as a-failed is
  // processed. QueryInt's result is optional, hence value_or below.
  auto queued = [&] { return db().QueryInt("select count(*) from list where postflag=0 and actionflag=0"); };
  const auto before = queued();
  struct Case {
    const char* name;
    std::set<std::string> selected;
    bool answer;
    QString said;  // the question, or the message when nothing is selected
    int sent_back;
  };
  const std::vector<Case> cases = {
      {"nothing selected", {}, true, "请先选择要重发的文章。", 0},
      {"refused", {"b-posted", "a-posted-2"}, false, "确定将选中的 2 篇文章标记为重发？", 0},
      {"accepted", {"b-posted", "a-posted-2"}, true, "确定将选中的 2 篇文章标记为重发？", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectRowsWithTitles(window.grid(), window.model(), c.selected);
    asked_.clear();
    told_.clear();
    answer_ = c.answer;
    QTest::mouseClick(window.findChild<QPushButton*>("sendAgain"), Qt::LeftButton);
    // An empty selection produces a message instead of a question, so the check looks in told_ for
    // that case and in asked_ for the others.
    const QStringList& said = c.selected.empty() ? told_ : asked_;
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said.last().startsWith(c.said)) << said.last().toStdString();
    // Only an accepted question adds rows to the queue, here the two selected.
    EXPECT_EQ(queued(), before.value_or(0) + c.sent_back);
  }
  // The two rows sent back have left the grid; a-posted ABC was never selected.
  EXPECT_EQ(Titles(window.model()), (std::set<std::string>{"a-posted ABC"}));
}

// 错误 shows the code with its short text; 发布时间 is when the posted mark
// was written (by a run or by 标记为已发送), 入队时间 when the link was
// queued; rows posted before the post time was kept show the queue time in
// grey and say so.
TEST_F(ArticleWindowsTest, ErrorsReadAsTextAndPublishedRowsShowTheirPostTime) {
  UnpublishedWindow unpublished(db(), gui::GridScript::kGb2312);
  unpublished.findChild<QRadioButton*>("all")->click();
  gui::ArticleModel* model = unpublished.model();
  // Columns are looked up by field, so the checks do not depend on column order.
  const int err = model->ColumnOf(gui::ArticleModel::Field::kErr);
  std::map<std::string, QString> shown;
  for (int r = 0; r < model->rowCount(); ++r)
    shown[model->RowAt(r)->title] = model->data(model->index(r, err)).toString();
  EXPECT_EQ(shown["a-failed"], "9 文章发布异常");
  EXPECT_EQ(shown["b-sensitive"], "2 文章采集失败");
  EXPECT_EQ(shown["a-pending"], "0 正常");
  EXPECT_EQ(storage::ErrflagLabel(1), "1 文章重复");
  EXPECT_EQ(storage::ErrflagLabel(10), "10 文章回复异常");
  // A code with no label reads as the bare number, as 42 shows.
  EXPECT_EQ(storage::ErrflagLabel(42), "42");
  // A post in doubt reads whole in its column: the note in brackets is the
  // tooltip, and the column is as wide as the widest label it shows.
  AddArticle(plan_a_, "a-doubt", true, false, storage::kErrPostInDoubt);
  unpublished.findChild<QRadioButton*>("all")->click();
  for (int r = 0; r < model->rowCount(); ++r) {
    if (model->RowAt(r)->title != "a-doubt") continue;
    const QString text = model->data(model->index(r, err)).toString();
    EXPECT_EQ(text, "11 发布结果未知");
    EXPECT_EQ(model->data(model->index(r, err), Qt::ToolTipRole).toString(),
              "11 发布结果未知（可能未发送，也可能已发布）");
    // The width must fit the shown label with at least 8 pixels to spare.
    EXPECT_GE(unpublished.grid()->columnWidth(err),
              QFontMetrics(unpublished.grid()->font()).horizontalAdvance(text) + 8);
  }

  // One article posted by a run, one marked by hand.
  const int64_t run_posted = AddArticle(plan_a_, "run-posted", false, false, 9, false, "2024-04-01 08:00:00");
  const int64_t hand_posted = AddArticle(plan_a_, "hand-posted", false, false, 9, false, "2024-04-02 08:00:00");
  // Today's date comes from the database's own clock, in local time, so it is compared with
  // postedtime on the same clock.
  auto now = db().Prepare("select datetime('now','localtime')");
  ASSERT_TRUE(now.Step());
  const std::string today = now.Text(0).substr(0, 10);
  // One row is marked through storage::MarkArticle and the other through the window's 标记为已发送
  // below, so both ways of setting the posted mark are checked.
  ASSERT_TRUE(storage::MarkArticle(db(), static_cast<int>(run_posted), 0, false, true));
  unpublished.findChild<QRadioButton*>("all")->click();
  SelectRowsWithTitles(unpublished.grid(), model, {"hand-posted"});
  unpublished.MarkSent();
  // Both rows now carry today's postedtime and keep their April posttime.
  for (int64_t id : {run_posted, hand_posted}) {
    EXPECT_EQ(Column(id, "postedtime").substr(0, 10), today) << id;
    EXPECT_EQ(Column(id, "posttime").substr(0, 8), "2024-04-") << id;
  }

  PublishedWindow published(db(), gui::GridScript::kGb2312);
  gui::ArticleModel* pm = published.model();
  // In the published grid, 发布时间 and 入队时间 are separate columns.
  const int posted_at = pm->ColumnOf(gui::ArticleModel::Field::kPostedTime);
  const int queued_at = pm->ColumnOf(gui::ArticleModel::Field::kPostTime);
  ASSERT_GE(posted_at, 0);
  ASSERT_GE(queued_at, 0);
  EXPECT_EQ(pm->headerData(posted_at, Qt::Horizontal, Qt::DisplayRole).toString(), "发布时间");
  EXPECT_EQ(pm->headerData(queued_at, Qt::Horizontal, Qt::DisplayRole).toString(), "入队时间");
  // seen counts the three rows checked in detail, so the test also fails if one of them is
  // missing.
  int seen = 0;
  for (int r = 0; r < pm->rowCount(); ++r) {
    const storage::ArticleRow* row = pm->RowAt(r);
    const QString at = pm->data(pm->index(r, posted_at)).toString();
    if (row->title == "run-posted" || row->title == "hand-posted") {
      ++seen;
      EXPECT_TRUE(at.startsWith(QString::fromStdString(today))) << at.toStdString();
      EXPECT_FALSE(pm->data(pm->index(r, posted_at), Qt::ForegroundRole).isValid());
      EXPECT_TRUE(pm->data(pm->index(r, queued_at)).toString().startsWith("2024-04-"));
    } else if (row->title == "b-posted") {
      ++seen;
      EXPECT_EQ(at, "2024-05-01 09:00:00");
      EXPECT_EQ(pm->data(pm->index(r, posted_at), Qt::ForegroundRole).value<QBrush>().color(), QColor(128, 128, 128));
      EXPECT_TRUE(pm->data(pm->index(r, posted_at), Qt::ToolTipRole).toString().contains("入队时间"));
    }
  }
  EXPECT_EQ(seen, 3);

  // 浏览 looks for the post time: today's range finds the two posted today.
  published.findChild<QDateTimeEdit*>("from")->setDate(QDate::currentDate());
  published.findChild<QDateTimeEdit*>("to")->setDateTime(QDateTime::currentDateTime().addSecs(60));
  published.Browse();
  EXPECT_EQ(Titles(pm), (std::set<std::string>{"run-posted", "hand-posted"}));
}

TEST_F(ArticleWindowsTest, GridReadsRowsOnlyWhenAsked) {
  // A recursive CTE inserts 20000 rows in plan 7, so the filter below picks exactly these.
  db().Execute(
      "with recursive n(i) as (select 1 union all select i+1 from n where i<20000) "
      "insert into list (planid, title, link) select 7, 'row ' || i, 'http://127.0.0.1/' || i from n");
  gui::ArticleModel model(db(), {{gui::ArticleModel::Field::kRowNumber, "序号"},
                                 {gui::ArticleModel::Field::kTitle, "标题", true}});
  ModelCheck check(&model);
  storage::ArticleFilter f;
  f.planid = 7;
  ASSERT_TRUE(model.Open(f));
  ASSERT_EQ(model.rowCount(), 20000);
  // The last row is read without stepping through the others first. The row number column counts
  // from 1.
  EXPECT_EQ(model.data(model.index(19999, 1)).toString(), "row 20000");
  EXPECT_EQ(model.data(model.index(0, 0)).toInt(), 1);
  // A row deleted behind the grid's back reads empty instead of failing.
  db().Execute("delete from list where title='row 12345'");
  // After the delete, Reopen brings the count to 19999.
  model.Reopen();
  EXPECT_EQ(model.rowCount(), 19999);
  // Sorting by title puts "row 9999" after "row 10000" as text does.
  model.sort(1, Qt::DescendingOrder);
  EXPECT_EQ(model.data(model.index(0, 1)).toString(), "row 9999");
  // The title column takes edits through setData, and the new value reads back at once.
  EXPECT_TRUE(model.setData(model.index(0, 1), "renamed"));
  EXPECT_EQ(model.data(model.index(0, 1)).toString(), "renamed");
}

}  // namespace
}  // namespace kestrin::test

namespace kestrin::test {
namespace {

// Both windows at 1024 pixels wide, and at 1024 pixels with 150 % scaling
// (683 logical): every column shows without a horizontal scroll; the title
// column takes the room the window leaves; 方案 shows the plan's name.
TEST_F(ArticleWindowsTest, ColumnsFitTheWindowAndNamePlans) {
  // Both windows are held as QDialog, so one loop checks each of them.
  storage::Database& database = db();
  std::vector<std::unique_ptr<QDialog>> windows;
  windows.push_back(std::make_unique<UnpublishedWindow>(database, gui::GridScript::kGb2312));
  windows.push_back(std::make_unique<PublishedWindow>(database, gui::GridScript::kGb2312));
  for (auto& window : windows) {
    SCOPED_TRACE(window->windowTitle().toStdString());
    auto* grid = window->findChild<QTableView*>("grid");
    auto* model = static_cast<gui::ArticleModel*>(grid->model());
    // The unpublished window opens on pending rows; 全部 makes sure the grid has rows to measure.
    if (auto* u = dynamic_cast<UnpublishedWindow*>(window.get())) {
      u->findChild<QRadioButton*>("all")->click();
    }
    ASSERT_GT(model->rowCount(), 0);
    const int plan = model->ColumnOf(gui::ArticleModel::Field::kPlan);
    const int title = model->ColumnOf(gui::ArticleModel::Field::kTitle);
    std::set<QString> plans;
    // The plan column must show names such as 甲方案, never the numeric plan id.
    for (int r = 0; r < model->rowCount(); ++r) plans.insert(model->data(model->index(r, plan)).toString());
    EXPECT_TRUE(plans.count("甲方案") || plans.count("乙方案"));
    EXPECT_FALSE(plans.count(QString::number(plan_a_)));
    // Opened on a small screen (the test screen is 800 wide), the window
    // fits it instead of keeping its usual 900×600.
    EXPECT_LE(window->width(), window->screen()->availableGeometry().width());
    EXPECT_LE(window->height(), window->screen()->availableGeometry().height());
    window->show();
    int last_title_width = 0;
    // 683 is the logical width of 1024 pixels at 150 % scaling. It is tried first so that the
    // title column can be shown to grow as the window grows.
    for (int width : {683, 1024}) {
      SCOPED_TRACE(width);
      EXPECT_LE(window->minimumSizeHint().width(), width);
      window->resize(width, 600);
      // Lets the resize and the column layout take effect before the widths are measured.
      QCoreApplication::processEvents();
      // A horizontal scroll bar maximum of 0 means every column fits without scrolling.
      EXPECT_EQ(grid->horizontalScrollBar()->maximum(), 0);
      EXPECT_GT(grid->columnWidth(title), last_title_width);  // grows with the window
      last_title_width = grid->columnWidth(title);
    }
  }
}

// What a person sees: with KESTRIN_SCREENSHOT_DIR set (under xvfb-run with
// QT_QPA_PLATFORM=xcb), saves both windows as the screen shows them, a post
// in doubt among the unpublished rows.
TEST_F(ArticleWindowsTest, Screenshot) {
  // Runs only when a folder is named. The prefix is optional, and when it is empty the files are
  // named unpublished.png and published.png.
  const QString out = qEnvironmentVariable("KESTRIN_SCREENSHOT_DIR");
  if (out.isEmpty()) GTEST_SKIP() << "KESTRIN_SCREENSHOT_DIR not set";
  const QString prefix = qEnvironmentVariable("KESTRIN_SCREENSHOT_PREFIX");
  AddArticle(plan_a_, "发布结果未知的文章", true, false, storage::kErrPostInDoubt);
  UnpublishedWindow unpublished(db(), gui::GridScript::kGb2312);
  unpublished.findChild<QRadioButton*>("all")->click();
  PublishedWindow published(db(), gui::GridScript::kGb2312);
  const std::pair<QWidget*, const char*> windows[] = {{&unpublished, "unpublished"}, {&published, "published"}};
  for (const auto& [window, name] : windows) {
    window->show();
    // Waits until the window is mapped; the further 300 ms gives painting time to finish before
    // the capture.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::qWait(300);
    // The image is grabbed from the screen by window id, so it holds what is actually displayed
    // rather than a widget render.
    const QPixmap shot = window->screen()->grabWindow(window->winId());
    EXPECT_TRUE(shot.save(out + QStringLiteral("/%1%2.png").arg(prefix, QLatin1String(name))));
  }
}

}  // namespace
}  // namespace kestrin::test
