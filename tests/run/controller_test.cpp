#include "run/controller.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "run/log_pane.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/schema.h"
#include "support/backend.h"
#include "support/temp_dir.h"

namespace kestrin::run {
namespace {

// A database with two groups and plans A (group 甲) and B (group 乙), each
// with working rules; steps run inline and the stages are test stages.
// On both backends: a KS.db file or a database on the test server.
class ControllerBase : public ::testing::Test {
 protected:
  void Open(test::Backend backend) {
    ASSERT_TRUE(test::OpenNewDatabase(backend, dir_, db_));
    Exec("insert into Glist (G_name, g_type) values ('乙', 'plan'), ('甲', 'plan')");
    Exec("insert into rule_c (name, Urllist, RLlisttitle, pagesname, pagesitem) values"
         " ('c', 'http://127.0.0.1/l', 'x', 'p', '<@p@>正文<@/p@>')");
    Exec("insert into rule_key (name) values ('k')");
    Exec("insert into rule_post (name, URLpost, ptitle) values ('post', 'http://127.0.0.1/p', 't')");
    Exec("insert into rule_post (name, URLpost, ptitle, isreply, URLreply) values"
         " ('reply', 'http://127.0.0.1/p', 't', 1, 'http://127.0.0.1/r')");
    // Group 乙 has G_id 1, 甲 G_id 2: tree order is by name, so 乙 comes first
    // only if it sorts first; byte order puts 乙 (E4 B9 99) before 甲 (E7 94 B2).
    Exec("insert into plan (name, g_id, rulecj, rulemg, rulepost, plandelay) values"
         " ('B', 1, 1, 1, 1, 2), ('A', 2, 1, 1, 1, 3)");
    b_ = 1;
    a_ = 2;
    settings_.delaytime = 4;
    plans_.Load(db_);
    controller_ = std::make_unique<Controller>(db_, settings_, log_, plans_);
    controller_->SetClock([] { return std::chrono::system_clock::time_point{}; });
    controller_->SetDie([] { return 1; });
    InstallPassingStages();
  }

  void Exec(const std::string& sqlite_sql) {
    const std::string sql = test::TestSql(db_, sqlite_sql);
    ASSERT_TRUE(db_.Execute(sql)) << db_.error() << "\n" << sql;
  }

  // Every stage passes and is counted; the list step queues two links.
  void InstallPassingStages() {
    StageTable& s = controller_->stages();
    auto list = [this](const char* name, bool result) {
      return [this, name, result](ListStepData&) {
        calls_.push_back(name);
        return result;
      };
    };
    s.ChooseListUrl = [this](ListStepData& d) {
      calls_.push_back("ChooseListUrl");
      d.file.listlink = d.file.cj.Urllist;
      return true;
    };
    s.FetchListPage = list("FetchListPage", true);
    s.CutListRegion = list("CutListRegion", true);
    s.ParseListItems = [this](ListStepData& d) {
      calls_.push_back("ParseListItems");
      d.entries = {{"http://127.0.0.1/1", "一", ""}, {"http://127.0.0.1/2", "二", "pic.jpg"}};
      return true;
    };
    s.ResolveThumbnails = list("ResolveThumbnails", true);
    s.QueueListItems = [this](ListStepData& d) {
      calls_.push_back("QueueListItems");
      for (const auto& e : d.entries) {
        auto st = d.ctx.db.Prepare("insert into list (planid, title, link, litpic) values (:p,:t,:l,:i)");
        st.Bind("p", d.plan.id).Bind("t", e.title).Bind("l", e.link).Bind("i", e.litpic);
        EXPECT_TRUE(st.Exec());
        ++d.queued;
      }
      return true;
    };
    auto article = [this](const char* name) {
      return [this, name](ArticleStepData&) {
        calls_.push_back(name);
        return !fail_.count(name);
      };
    };
    auto code_stage = [this](const char* name) {
      return [this, name](ArticleStepData&) {
        calls_.push_back(name);
        return fail_.count(name) ? fail_[name] : 0;
      };
    };
    s.CollectArticlePages = article("CollectArticlePages");
    s.ProcessTitle = code_stage("ProcessTitle");
    s.CheckTarget = [this](ArticleStepData& d) {
      calls_.push_back("CheckTarget");
      if (!fail_.count("CheckTarget")) return true;
      d.file.errflag = fail_["CheckTarget"];
      return false;
    };
    s.CollectContentPages = article("CollectContentPages");
    s.ProcessDataItems = code_stage("ProcessDataItems");
    s.DownloadArticleFiles = article("DownloadArticleFiles");
    s.UploadArticleFiles = article("UploadArticleFiles");
    s.PostArticle = article("PostArticle");
    s.PostArticleWithReplies = article("PostArticleWithReplies");
  }

  int AddArticle(int plan, const std::string& title) {
    auto st = db_.Prepare("insert into list (planid, title, link) values (:p, :t, 'http://127.0.0.1/x')");
    st.Bind("p", plan).Bind("t", title);
    EXPECT_TRUE(st.Exec());
    return static_cast<int>(db_.LastInsertId());
  }

  storage::QueueRow Row(int id) {
    for (const auto& r : storage::ListQueue(db_, std::nullopt, false))
      if (r.id == id) return r;
    ADD_FAILURE() << "no row " << id;
    return {};
  }

  int Count(const std::string& name) const {
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
  }

  // Ticks until a step starts (a work log line appears) or the limit passes;
  // answers the number of ticks taken.
  int TicksUntilStep(int limit = 100) {
    size_t before = recorder_.Lines(Pane::kWork).size();
    for (int i = 1; i <= limit; ++i) {
      controller_->Tick();
      if (recorder_.Lines(Pane::kWork).size() != before) return i;
    }
    return -1;
  }

  test::TempDir dir_;
  storage::Database db_;
  storage::TRDATABASE settings_;
  LogSink log_;
  LogRecorder recorder_{log_};
  PlanSet plans_;
  std::unique_ptr<Controller> controller_;
  std::vector<std::string> calls_;
  std::map<std::string, int> fail_;
  int a_ = 0, b_ = 0;
};

class ControllerTest : public ControllerBase, public ::testing::WithParamInterface<test::Backend> {
 protected:
  void SetUp() override { Open(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Backends, ControllerTest, test::AllBackends(), test::BackendCaseName);

TEST_P(ControllerTest, PlanTreeOrderIsGroupThenName) {
  auto nodes = plans_.Nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name, "B");  // group 乙 sorts before 甲
  EXPECT_EQ(nodes[1].name, "A");
  plans_.SetAllTicked(true);
  EXPECT_EQ(plans_.RecPlanSel(), ",1,2");
}

TEST_P(ControllerTest, PickPlanRotatesAndTakesASelectionOnce) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  ASSERT_TRUE(controller_->TickPlan(b_));
  std::vector<std::string> picked;
  for (int i = 0; i < 3; ++i) {
    controller_->BeginWork();
    controller_->PickPlan();
    picked.push_back(controller_->CurrentPlan());
    controller_->EndWork();
  }
  EXPECT_EQ(picked, (std::vector<std::string>{"1", "2", "1"}));  // tree order: B, A, B
  EXPECT_EQ(controller_->QueuePlan(), std::optional<std::string>("1"));

  // The user selects B while B is current and A would follow: B is taken
  // again, once; the rotation then goes on after B.
  controller_->SelectPlan(b_);
  picked.clear();
  for (int i = 0; i < 2; ++i) {
    controller_->BeginWork();
    controller_->PickPlan();
    picked.push_back(controller_->CurrentPlan());
    controller_->EndWork();
  }
  EXPECT_EQ(picked, (std::vector<std::string>{"1", "2"}));

  // The current plan unticked: the first ticked plan follows.
  plans_.SetTicked(a_, false);
  controller_->BeginWork();
  controller_->PickPlan();
  EXPECT_EQ(controller_->CurrentPlan(), "1");
  controller_->EndWork();

  // Nothing ticked: automatic work ends with the hint.
  plans_.SetAllTicked(false);
  controller_->SetAutoMode(true);
  controller_->BeginWork();
  controller_->PickPlan();
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "提示：请选择工作方案"));
  EXPECT_FALSE(controller_->AutoMode());
  EXPECT_TRUE(controller_->StopRequested());
  EXPECT_EQ(controller_->CurrentPlan(), "");
}

TEST_P(ControllerTest, TickingRunsThePlanCheck) {
  Exec("insert into plan (name, g_id, rulecj, rulemg, rulepost) values ('坏', 2, 1, 9, 1)");
  plans_.Load(db_);
  std::vector<std::string> messages;
  ControllerHooks hooks;
  hooks.plan_message = [&](const std::string& m) { messages.push_back(m); };
  controller_->SetHooks(hooks);
  controller_->RestoreTicks(",3,1");
  EXPECT_EQ(plans_.TickedIds(), std::vector<int>{1});
  EXPECT_EQ(messages, std::vector<std::string>{"未找到选中的中间规则（）！"});
}

TEST_P(ControllerTest, AutomaticWorkAlternatesListAndArticleSteps) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  ASSERT_TRUE(controller_->TickPlan(b_));
  ASSERT_EQ(controller_->ArticleDelay(), 2);  // the plan loaded last (B)
  controller_->SetAutoMode(true);

  // No queue open yet: the first article step, after article delay + 1
  // ticks, finds nothing and sets the queue-empty flag.
  EXPECT_EQ(TicksUntilStep(), 3);
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "没有待处理的文章"));
  EXPECT_TRUE(controller_->QueueEmpty());

  // The list step follows delaytime + 1 ticks later: plan B (first in tree).
  EXPECT_EQ(TicksUntilStep(), 5);
  EXPECT_FALSE(controller_->QueueEmpty());
  EXPECT_EQ(controller_->CurrentPlan(), "1");
  EXPECT_EQ(Count("QueueListItems"), 1);
  EXPECT_EQ(Count("ResolveThumbnails"), 1);  // one entry has a thumbnail
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "状态：等待下一个操作……"));
  EXPECT_EQ(controller_->ArticleDelay(), 2);  // B's plandelay

  // Two articles, one every plandelay + 1 ticks, then the empty queue.
  EXPECT_EQ(TicksUntilStep(), 3);
  EXPECT_EQ(TicksUntilStep(), 3);
  EXPECT_EQ(Count("PostArticle"), 2);
  EXPECT_TRUE(storage::ListQueue(db_, 1, true).empty());
  EXPECT_EQ(TicksUntilStep(), 3);
  EXPECT_TRUE(controller_->QueueEmpty());

  // Next list step: plan A.
  EXPECT_EQ(TicksUntilStep(), 5);
  EXPECT_EQ(controller_->CurrentPlan(), "2");
  EXPECT_EQ(storage::ListQueue(db_, 2, true).size(), 2u);
  EXPECT_EQ(controller_->ArticleDelay(), 3);

  // Stop: the idle counter stays at 0, nothing more starts.
  controller_->Stop();
  EXPECT_EQ(TicksUntilStep(20), -1);
  EXPECT_EQ(controller_->IdleCounter(), 0);
  EXPECT_EQ(controller_->Buttons(), (ButtonStates{true, false, true, true}));
}

TEST_P(ControllerTest, TickCountsResponseTimerAndRunsTimetableEveryTenth) {
  int checks = 0;
  ControllerHooks hooks;
  hooks.timetable_check = [&] { ++checks; };
  controller_->SetHooks(hooks);
  controller_->state().StartResponseTimer();
  controller_->BeginWork();
  for (int i = 0; i < 25; ++i) controller_->Tick();
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(controller_->state().ResponseTimer(), 25);
  controller_->state().RequestStop();  // a stop freezes the count
  controller_->Tick();
  EXPECT_EQ(controller_->state().ResponseTimer(), 25);
  // A modal window: ticks count but the check waits for the first tick after.
  controller_->SetModalWindow(true);
  for (int i = 0; i < 10; ++i) controller_->Tick();
  EXPECT_EQ(checks, 2);
  controller_->SetModalWindow(false);
  controller_->Tick();
  EXPECT_EQ(checks, 3);
}

struct MarkCase {
  const char* name;
  std::map<std::string, int> fail;  // stage -> code (or errflag for CheckTarget)
  bool forcepost, postsort, reply;
  int errflag;
  bool chkflag, postflag;
  bool answer;
  std::vector<std::string> stages;  // the stages called, in order
};

class ControllerMarkTest : public ControllerBase,
                           public ::testing::WithParamInterface<std::tuple<MarkCase, test::Backend>> {
 protected:
  void SetUp() override { Open(std::get<1>(GetParam())); }
};

const std::vector<std::string> kAllStages = {
    "CollectArticlePages", "ProcessTitle", "CheckTarget", "CollectContentPages", "ProcessDataItems",
    "DownloadArticleFiles", "PostArticle", "UploadArticleFiles"};

TEST_P(ControllerMarkTest, MarksWithTheStageCode) {
  const MarkCase& c = std::get<0>(GetParam());
  fail_ = c.fail;
  Exec("update plan set forcepost=" + std::to_string(c.forcepost) +
       ", postsort=" + std::to_string(c.postsort) + ", rulepost=" + (c.reply ? "2" : "1"));
  int id = AddArticle(a_, "标题");
  controller_->BeginWork();
  EXPECT_EQ(controller_->ProcessArticle(std::to_string(id)), c.answer);
  controller_->EndWork();
  storage::QueueRow row = Row(id);
  EXPECT_TRUE(row.actionflag);
  EXPECT_EQ(row.errflag, c.errflag);
  EXPECT_EQ(row.chkflag, c.chkflag);
  EXPECT_EQ(row.postflag, c.postflag);
  EXPECT_EQ(calls_, c.stages);
  EXPECT_EQ(controller_->CurrentPlan(), std::to_string(a_));
  EXPECT_EQ(c.answer, recorder_.Contains(Pane::kWork, "状态：文章处理结束"));
}

INSTANTIATE_TEST_SUITE_P(
    Controller, ControllerMarkTest,
    ::testing::Combine(::testing::Values(
        MarkCase{"published", {}, false, false, false, 0, false, true, true, kAllStages},
        MarkCase{"pages", {{"CollectArticlePages", 1}}, false, false, false, 2, false, false, false,
                 {"CollectArticlePages"}},
        MarkCase{"title", {{"ProcessTitle", 1}}, false, false, false, 3, false, false, false,
                 {"CollectArticlePages", "ProcessTitle"}},
        MarkCase{"sensitive_title", {{"ProcessTitle", 2}}, false, false, false, 3, true, false, false,
                 {"CollectArticlePages", "ProcessTitle"}},
        MarkCase{"duplicate", {{"CheckTarget", 1}}, false, false, false, 1, false, false, false,
                 {"CollectArticlePages", "ProcessTitle", "CheckTarget"}},
        MarkCase{"check_failed", {{"CheckTarget", 4}}, false, false, false, 4, false, false, false,
                 {"CollectArticlePages", "ProcessTitle", "CheckTarget"}},
        MarkCase{"content_pages", {{"CollectContentPages", 1}}, false, false, false, 5, false, false,
                 false, {"CollectArticlePages", "ProcessTitle", "CheckTarget", "CollectContentPages"}},
        MarkCase{"sensitive_body", {{"ProcessDataItems", 2}}, false, false, false, 6, true, false, false,
                 {"CollectArticlePages", "ProcessTitle", "CheckTarget", "CollectContentPages",
                  "ProcessDataItems"}},
        MarkCase{"download", {{"DownloadArticleFiles", 1}}, false, false, false, 7, false, false, false,
                 {"CollectArticlePages", "ProcessTitle", "CheckTarget", "CollectContentPages",
                  "ProcessDataItems", "DownloadArticleFiles"}},
        // forcepost: a failed download is marked 7, the article still goes out
        // and a successful post leaves errflag 0 with postflag.
        MarkCase{"forced", {{"DownloadArticleFiles", 1}}, true, false, false, 0, false, true, true,
                 kAllStages},
        MarkCase{"forced_post_fails", {{"DownloadArticleFiles", 1}, {"PostArticle", 1}}, true, false,
                 false, 9, false, false, false,
                 {"CollectArticlePages", "ProcessTitle", "CheckTarget", "CollectContentPages",
                  "ProcessDataItems", "DownloadArticleFiles", "PostArticle"}},
        MarkCase{"upload_first", {{"UploadArticleFiles", 1}}, false, true, false, 8, false, false, false,
                 {"CollectArticlePages", "ProcessTitle", "CheckTarget", "CollectContentPages",
                  "ProcessDataItems", "DownloadArticleFiles", "UploadArticleFiles"}},
        // The post went out: recorded as posted with the upload code.
        MarkCase{"upload_after", {{"UploadArticleFiles", 1}}, false, false, false, 8, false, true,
                 false, kAllStages},
        MarkCase{"post", {{"PostArticle", 1}}, false, false, false, 9, false, false, false,
                 {"CollectArticlePages", "ProcessTitle", "CheckTarget", "CollectContentPages",
                  "ProcessDataItems", "DownloadArticleFiles", "PostArticle"}},
        MarkCase{"reply", {{"PostArticleWithReplies", 1}}, false, false, true, 10, false, false, false,
                 {"CollectArticlePages", "ProcessTitle", "CheckTarget", "CollectContentPages",
                  "ProcessDataItems", "DownloadArticleFiles", "PostArticleWithReplies"}}),
    test::AllBackends()),
    [](const ::testing::TestParamInfo<std::tuple<MarkCase, test::Backend>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == test::Backend::kSqlite ? "_Sqlite" : "_Postgres");
    });

TEST_P(ControllerTest, StopBetweenStagesLeavesTheArticleQueued) {
  int id = AddArticle(a_, "标题");
  controller_->stages().ProcessTitle = [this](ArticleStepData& d) {
    calls_.push_back("ProcessTitle");
    d.ctx.state.RequestStop();  // the stop button pressed during this stage
    return 0;
  };
  controller_->BeginWork();
  EXPECT_FALSE(controller_->ProcessArticle(std::to_string(id)));
  controller_->EndWork();
  EXPECT_FALSE(Row(id).actionflag);
  EXPECT_EQ(calls_, (std::vector<std::string>{"CollectArticlePages", "ProcessTitle"}));

  // A stop inside a stage makes the stage fail: marked with its code.
  calls_.clear();
  controller_->stages().CollectArticlePages = [](ArticleStepData& d) {
    d.ctx.state.RequestStop();
    return false;
  };
  controller_->BeginWork();
  EXPECT_FALSE(controller_->ProcessArticle(std::to_string(id)));
  controller_->EndWork();
  EXPECT_TRUE(Row(id).actionflag);
  EXPECT_EQ(Row(id).errflag, 2);
}

TEST_P(ControllerTest, TimerStepReportsInterruption) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  AddArticle(a_, "一");
  controller_->SelectPlan(a_);  // opens A's queue
  controller_->stages().CollectArticlePages = [](ArticleStepData& d) {
    d.ctx.state.RequestStop();
    return true;
  };
  controller_->SetAutoMode(true);
  EXPECT_EQ(TicksUntilStep(), 4);
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "提示：操作中断"));
  EXPECT_EQ(storage::ListQueue(db_, a_, true).size(), 1u);
  // The stop the stage asked for (a target found down) ends automatic work
  // as 停止 does: the button goes grey and the next article is not taken.
  const int second = AddArticle(a_, "二");
  EXPECT_FALSE(controller_->AutoMode());
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "状态：运行已停止"));
  EXPECT_EQ(TicksUntilStep(20), -1);
  EXPECT_FALSE(controller_->Buttons().stop);
  EXPECT_FALSE(Row(second).actionflag);
}

// Automatic work: an article left out for a duplicate or a sensitive word
// is an outcome and gets no red interruption line; a failing stage does.
TEST_P(ControllerTest, TimerStepCallsOnlyFailuresAnInterruption) {
  struct Case {
    const char* stage;
    int code;
    bool interrupted;
  };
  const Case cases[] = {
      {"CheckTarget", 1, false},       // the target has it already
      {"ProcessTitle", 2, false},      // sensitive word in the title
      {"ProcessDataItems", 2, false},  // sensitive word in the body
      {"CollectArticlePages", 1, true},
      {"PostArticle", 1, true},
  };
  ASSERT_TRUE(controller_->TickPlan(a_));
  controller_->SetAutoMode(true);
  for (const Case& c : cases) {
    fail_.clear();
    fail_[c.stage] = c.code;
    recorder_.Clear();
    const int id = AddArticle(a_, c.stage);
    controller_->SelectPlan(a_);
    for (int i = 0; i < 10 && !Row(id).actionflag; ++i) controller_->Tick();
    ASSERT_TRUE(Row(id).actionflag) << c.stage;
    EXPECT_EQ(recorder_.Contains(Pane::kWork, "提示：操作中断"), c.interrupted) << c.stage;
  }
}

TEST_P(ControllerTest, MissingStagesAreReportedAndNothingIsMarked) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  int id = AddArticle(a_, "一");
  controller_->stages() = StageTable{};
  controller_->SetAutoMode(true);
  controller_->BeginWork();
  EXPECT_FALSE(controller_->ProcessArticle(std::to_string(id)));
  controller_->EndWork();
  EXPECT_TRUE(controller_->LastStepLackedStages());
  EXPECT_FALSE(Row(id).actionflag);
  EXPECT_FALSE(controller_->AutoMode());
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "采集文章"));

  recorder_.Clear();
  controller_->SetCurrentPlan(std::to_string(a_));
  controller_->BeginWork();
  controller_->CollectList();
  controller_->EndWork();
  EXPECT_TRUE(controller_->LastStepLackedStages());
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "目录未采集"));
  EXPECT_FALSE(controller_->QueuePlan().has_value());
}

TEST_P(ControllerTest, ArticleStepRunsTheStagesThatExistAndStopsUnmarkedAtTheFirstMissing) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  int id = AddArticle(a_, "一");
  controller_->stages().DownloadArticleFiles = nullptr;
  controller_->stages().PostArticle = nullptr;
  controller_->BeginWork();
  EXPECT_FALSE(controller_->ProcessArticle(std::to_string(id)));
  controller_->EndWork();
  for (const char* ran : {"CollectArticlePages", "ProcessTitle", "CheckTarget", "CollectContentPages",
                          "ProcessDataItems"})
    EXPECT_EQ(Count(ran), 1) << ran;
  EXPECT_EQ(Count("UploadArticleFiles"), 0);
  EXPECT_TRUE(controller_->LastStepLackedStages());
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "下载文件、发布文章，文章未处理"));
  EXPECT_FALSE(Row(id).actionflag);
}

// The missing-stage line names stages as the interface does, never by the
// names of their slots in the code.
TEST_P(ControllerTest, MissingStagesAreNamedInTheInterfaceWords) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  controller_->stages() = StageTable{};
  int id = AddArticle(a_, "一");
  controller_->BeginWork();
  controller_->ProcessArticle(std::to_string(id));
  controller_->EndWork();
  controller_->SetCurrentPlan(std::to_string(a_));
  controller_->BeginWork();
  controller_->CollectList();
  controller_->EndWork();
  const char* identifiers[] = {"ChooseListUrl", "FetchListPage", "CutListRegion", "ParseListItems",
                               "ResolveThumbnails", "QueueListItems", "CollectArticlePages",
                               "ProcessTitle", "CheckTarget", "CollectContentPages",
                               "ProcessDataItems", "DownloadArticleFiles", "UploadArticleFiles",
                               "PostArticle"};
  for (const LogLine& line : recorder_.Lines(Pane::kWork))
    for (const char* name : identifiers) EXPECT_EQ(line.text.find(name), std::string::npos) << line.text;
  EXPECT_TRUE(recorder_.Contains(
      Pane::kWork, "采集文章、处理标题、检查重复、采集分页、分析数据、下载文件、上传附件、发布文章，文章未处理"));
  EXPECT_TRUE(recorder_.Contains(
      Pane::kWork, "选择列表网址、采集列表页、截取列表区域、分析文章列表、处理缩略图网址、加入文章队列，目录未采集"));
}

// A stop pressed while the list step queues its links: the queue is not
// reopened (Stop() has emptied the current plan, and an empty plan would mean
// every plan), so the next article step takes nothing from an unticked plan.
TEST_P(ControllerTest, StopDuringQueueingOpensNoQueue) {
  ASSERT_TRUE(controller_->TickPlan(a_));  // B stays unticked
  int b_article = AddArticle(b_, "B 的文章");
  controller_->stages().QueueListItems = [this](ListStepData&) {
    calls_.push_back("QueueListItems");
    controller_->Stop();
    return false;
  };
  controller_->StartAuto();
  EXPECT_EQ(Count("QueueListItems"), 1);
  EXPECT_FALSE(controller_->QueuePlan().has_value());

  calls_.clear();
  ASSERT_TRUE(controller_->ProcessNow());
  EXPECT_FALSE(Row(b_article).actionflag);
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "没有待处理的文章"));
}

// The list step reopens the queue of the plan it collected for, even when
// the user selected another plan while it ran.
TEST_P(ControllerTest, ListStepReopensTheQueueOfItsOwnPlan) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  controller_->stages().FetchListPage = [this](ListStepData&) {
    controller_->SelectPlan(b_);  // a click in the tree during the step
    return true;
  };
  controller_->SetCurrentPlan(std::to_string(a_));
  controller_->BeginWork();
  controller_->CollectList();
  controller_->EndWork();
  EXPECT_EQ(controller_->QueuePlan(), std::optional<std::string>(std::to_string(a_)));
}

// An article whose plan can no longer be loaded (its middle rule deleted
// while articles wait): one red message, the plan is unticked and automatic
// work goes on with the other ticked plan instead of taking the same row
// again and again.
TEST_P(ControllerTest, ArticleOfAnUnloadablePlanUnticksItAndWorkGoesOn) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  ASSERT_TRUE(controller_->TickPlan(b_));
  std::vector<int> unticked;
  ControllerHooks hooks;
  hooks.plan_unticked = [&](int id) { unticked.push_back(id); };
  controller_->SetHooks(hooks);
  int a1 = AddArticle(a_, "A 一");
  AddArticle(a_, "A 二");
  Exec("insert into rule_key (name) values ('k2')");
  Exec("update plan set rulemg=2 where id=" + std::to_string(a_));
  Exec("delete from rule_key where id=2");
  controller_->SelectPlan(a_);  // A's queue open
  controller_->SetAutoMode(true);
  // Article step (fails, A unticked), list step of B, B's two articles.
  for (int i = 0; i < 16; ++i) controller_->Tick();

  auto count_lines = [&](std::string_view text) {
    int n = 0;
    for (const LogLine& line : recorder_.Lines(Pane::kWork)) n += line.text.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count_lines("未找到选中的中间规则"), 1);
  EXPECT_EQ(count_lines("提示：方案[2]无法载入，已取消勾选，继续处理其他方案"), 1);
  EXPECT_EQ(unticked, std::vector<int>{a_});
  EXPECT_EQ(plans_.TickedIds(), std::vector<int>{b_});
  EXPECT_EQ(settings_.recplansel, ",1");
  EXPECT_TRUE(controller_->AutoMode());
  // Plan B was collected and its two articles posted; A's wait unmarked.
  EXPECT_EQ(Count("QueueListItems"), 1);
  EXPECT_EQ(Count("PostArticle"), 2);
  EXPECT_FALSE(Row(a1).actionflag);
  EXPECT_EQ(storage::ListQueue(db_, a_, true).size(), 2u);

  // With B broken as well, the only ticked plan: automatic work ends.
  Exec("update plan set rulemg=2 where id=" + std::to_string(b_));
  AddArticle(b_, "B 三");
  controller_->SelectPlan(b_);
  controller_->SetQueueEmpty(false);
  controller_->SetIdleCounter(0);
  for (int i = 0; i < 10; ++i) controller_->Tick();
  EXPECT_EQ(count_lines("提示：方案[1]无法载入，已取消勾选，自动运行已停止"), 1);
  EXPECT_FALSE(controller_->AutoMode());
  EXPECT_TRUE(plans_.TickedIds().empty());
}

// The settings record is the front's: the timetable and the tree write
// recplansel on the thread that ticks. A plan the run thread drops reaches
// recplansel on the next tick, never from the run thread itself.
TEST_P(ControllerTest, PlanDroppedOnTheRunThreadReachesRecplanselOnTheNextTick) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  ASSERT_TRUE(controller_->TickPlan(b_));
  settings_.recplansel = plans_.RecPlanSel();
  ASSERT_EQ(settings_.recplansel, ",1,2");
  AddArticle(a_, "A 一");
  Exec("insert into rule_key (name) values ('k2')");
  Exec("update plan set rulemg=2 where id=" + std::to_string(a_));
  Exec("delete from rule_key where id=2");
  controller_->SelectPlan(a_);

  RunThread thread;
  controller_->SetExecutor([&thread](std::function<void()> job) { thread.Post(std::move(job)); });
  ASSERT_TRUE(controller_->ProcessNow());
  thread.Wait();
  EXPECT_EQ(plans_.TickedIds(), std::vector<int>{b_});
  EXPECT_EQ(settings_.recplansel, ",1,2");  // untouched by the run thread
  controller_->Tick();
  EXPECT_EQ(settings_.recplansel, ",1");
  controller_->SetExecutor(nullptr);
}

// The user's 停止 keeps the marking of a stage that fails because of it; a
// front that asks for it (the headless program's signals) gets the article
// left queued instead. After a successful post the article is always
// recorded, so it is never posted again.
TEST_P(ControllerTest, KeepQueuedOnStopLeavesAFailedStageUnmarked) {
  struct Case {
    const char* stage;
    bool keep;
    bool actionflag;
    int errflag;
    bool postflag;
  };
  const Case cases[] = {
      {"CollectArticlePages", false, true, 2, false},
      {"CollectArticlePages", true, false, 0, false},
      {"CollectContentPages", true, false, 0, false},
      {"DownloadArticleFiles", true, false, 0, false},
      // A stop in the posting stage before the post went out (a translation,
      // say): nothing reached the target.
      {"PostArticle", true, false, 0, false},
      {"PostArticle", false, true, 9, false},
      // After the post (postsort off) the article is recorded as posted
      // whichever front stopped it, so it is never posted again; a service
      // stop leaves its files pending for the next run.
      {"UploadArticleFiles", true, false, 8, true},
      {"UploadArticleFiles", false, true, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + (c.keep ? " keep" : " mark"));
    InstallPassingStages();
    controller_->SetKeepQueuedOnStop(c.keep);
    int id = AddArticle(a_, "标题");
    const bool after_post = std::string(c.stage) == "UploadArticleFiles";
    auto stop = [](ArticleStepData& d) {
      d.ctx.state.RequestStop();
      return false;
    };
    auto stop_after_post = [](ArticleStepData& d) {
      d.ctx.state.RequestStop();
      return true;
    };
    StageTable& s = controller_->stages();
    if (after_post)
      s.PostArticle = stop_after_post;
    else if (std::string(c.stage) == "CollectArticlePages")
      s.CollectArticlePages = stop;
    else if (std::string(c.stage) == "CollectContentPages")
      s.CollectContentPages = stop;
    else if (std::string(c.stage) == "DownloadArticleFiles")
      s.DownloadArticleFiles = stop;
    else
      s.PostArticle = stop;
    controller_->BeginWork();
    EXPECT_FALSE(controller_->ProcessArticle(std::to_string(id)));
    controller_->EndWork();
    storage::QueueRow row = Row(id);
    EXPECT_EQ(row.actionflag, c.actionflag);
    EXPECT_EQ(row.errflag, c.errflag);
    EXPECT_EQ(row.postflag, c.postflag);
  }
}

// With uploads after the post, the posted mark is in the database before the
// upload begins: a crash during the upload cannot get the article posted again.
TEST_P(ControllerTest, PostedMarkIsCommittedBeforeTheUploadRuns) {
  int id = AddArticle(a_, "标题");
  std::optional<storage::QueueRow> during_upload;
  controller_->stages().UploadArticleFiles = [&](ArticleStepData&) {
    during_upload = Row(id);
    return true;
  };
  controller_->BeginWork();
  EXPECT_TRUE(controller_->ProcessArticle(std::to_string(id)));
  controller_->EndWork();
  ASSERT_TRUE(during_upload.has_value());
  // Posted, files pending: left in the queue until the files are whole.
  EXPECT_FALSE(during_upload->actionflag);
  EXPECT_TRUE(during_upload->postflag);
  EXPECT_EQ(during_upload->errflag, 8);
  EXPECT_TRUE(Row(id).actionflag);
  EXPECT_EQ(Row(id).errflag, 0);
}

// As one worker of several, the upload after the post runs under the hold:
// the row waits in the queue with this worker's name and a lease that runs,
// so no other program takes it; and when another one took it all the same
// (this worker frozen past its lease), this worker writes nothing over its
// hold.
TEST_P(ControllerTest, UploadAfterThePostRunsUnderTheHold) {
  controller_->SetLeaseHolder("h/1/1", 600);
  const int id = AddArticle(a_, "标题");
  std::optional<int64_t> lease;
  controller_->stages().UploadArticleFiles = [&](ArticleStepData& d) {
    lease = d.ctx.db.QueryInt("select leaseuntil from list where claimedby='h/1/1' and actionflag=0 and id=" +
                              std::to_string(id));
    EXPECT_TRUE(d.ctx.db.Execute(test::TestSql(d.ctx.db, "update list set claimedby='m/2/1' where id=" +
                                                             std::to_string(id))));
    return true;
  };
  controller_->BeginWork();
  EXPECT_FALSE(controller_->ProcessArticle(std::to_string(id)));
  controller_->EndWork();
  const int64_t now = std::chrono::system_clock::to_time_t(db_.Now());
  ASSERT_TRUE(lease.has_value());
  EXPECT_GT(*lease, now + 60);
  storage::QueueRow row = Row(id);
  EXPECT_FALSE(row.actionflag);
  EXPECT_TRUE(row.postflag);
  EXPECT_EQ(row.errflag, 8);
  EXPECT_EQ(db_.QueryInt("select count(*) from list where claimedby='m/2/1'"), 1);
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "被其他工作线程接手"));
}

// Once the article is posted, a missing upload stage does not leave it
// queued for another post: it is marked posted with the upload code.
TEST_P(ControllerTest, PostedArticleWithoutAnUploadStageIsMarkedPosted) {
  controller_->stages().UploadArticleFiles = nullptr;
  int id = AddArticle(a_, "标题");
  controller_->BeginWork();
  EXPECT_FALSE(controller_->ProcessArticle(std::to_string(id)));
  controller_->EndWork();
  EXPECT_EQ(Count("PostArticle"), 1);
  storage::QueueRow row = Row(id);
  EXPECT_TRUE(row.actionflag);
  EXPECT_TRUE(row.postflag);
  EXPECT_EQ(row.errflag, 8);
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "上传附件，文章已发布，附件未上传"));
}

// The posting stage tells the run how far the post got; each point is in
// the row at the moment it is reached, and the end mark follows from it.
TEST_P(ControllerTest, PostMarksFollowWhatThePostReports) {
  using Flags = std::tuple<bool, bool, int>;  // actionflag, postflag, errflag
  struct Case {
    const char* name;
    bool reply, keep;
    // What the stage does: 's' BeforeSend, 'p' Posted, 'n' NotDelivered,
    // 'r' Refused, 'x' a stop; then it answers `result`.
    std::string script;
    bool result;
    Flags at_send;  // the row when the post goes out
    Flags end;
    const char* line = "";
  };
  const std::vector<Case> cases = {
      {"posted", false, false, "sp", true, {true, false, 11}, {true, true, 0}, "状态：文章处理结束"},
      {"refused", false, false, "sr", false, {true, false, 11}, {true, false, 9}},
      {"no answer", false, false, "s", false, {true, false, 11}, {true, false, 11},
       "警告：文章已发出但没有收到结果，发布结果未知（可能未发送，也可能已发布）"},
      {"stopped waiting for the answer", false, true, "sx", false, {true, false, 11}, {true, false, 11},
       "发布结果未知"},
      {"never delivered", false, false, "sn", false, {true, false, 11}, {true, false, 9}},
      {"never delivered, service stop", false, true, "snx", false, {true, false, 11}, {false, false, 0}},
      {"stopped before sending", false, true, "x", false, {false, false, 0}, {false, false, 0}},
      {"stopped before sending, window stop", false, false, "x", false, {false, false, 0}, {true, false, 9}},
      {"reply: replies through", true, false, "sp", true, {true, false, 11}, {true, true, 0}},
      {"reply: posted, a reply failed", true, false, "sp", false, {true, false, 11}, {true, true, 10}},
      {"reply: refused", true, false, "sr", false, {true, false, 11}, {true, false, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallPassingStages();
    recorder_.Clear();
    Exec(std::string("update plan set postsort=1, rulepost=") + (c.reply ? "2" : "1"));
    controller_->SetKeepQueuedOnStop(c.keep);
    int id = AddArticle(a_, "标题");
    std::optional<Flags> at_send, after_posted;
    auto stage = [&](ArticleStepData& d) {
      for (char step : c.script) {
        switch (step) {
          case 's':
            EXPECT_TRUE(d.post->BeforeSend());
            break;
          case 'p':
            EXPECT_TRUE(d.post->Posted());
            after_posted = Flags{Row(id).actionflag, Row(id).postflag, Row(id).errflag};
            break;
          case 'n': d.post->NotDelivered(); break;
          case 'r': d.post->Refused(); break;
          case 'x': d.ctx.state.RequestStop(); break;
        }
        if (step == 's' || (step == 'x' && !at_send))
          at_send = Flags{Row(id).actionflag, Row(id).postflag, Row(id).errflag};
      }
      return c.result;
    };
    controller_->stages().PostArticle = stage;
    controller_->stages().PostArticleWithReplies = stage;
    controller_->BeginWork();
    EXPECT_EQ(controller_->ProcessArticle(std::to_string(id)), c.result);
    controller_->EndWork();
    ASSERT_TRUE(at_send.has_value());
    EXPECT_EQ(*at_send, c.at_send);
    // In reply mode the article is recorded posted before any reply.
    if (c.reply && after_posted) {
      EXPECT_EQ(*after_posted, (Flags{true, true, 10}));
    }
    const storage::QueueRow row = Row(id);
    EXPECT_EQ((Flags{row.actionflag, row.postflag, row.errflag}), c.end);
    if (*c.line) {
      EXPECT_TRUE(recorder_.Contains(Pane::kWork, c.line));
    }
    // A post in doubt is never taken again by itself.
    if (row.errflag == 11) {
      EXPECT_FALSE(storage::FirstQueuedArticle(db_, a_).has_value());
    }
    Exec("delete from list");
  }
}

// Files that go up after the post: "posted, files pending" until they are
// whole. A service stop during the upload leaves it pending, and the next
// step finishes it without posting again.
TEST_P(ControllerTest, PendingUploadIsFinishedByTheNextStepWithoutAnotherPost) {
  controller_->SetKeepQueuedOnStop(true);
  int id = AddArticle(a_, "标题");
  controller_->stages().DownloadArticleFiles = [](ArticleStepData& d) {
    d.file.DownFolder = "/tmp/下载/";
    d.file.FileList = "a1.jpg,a2.jpg";
    return true;
  };
  std::vector<std::pair<std::string, std::string>> uploads;
  int call = 0;
  controller_->stages().UploadArticleFiles = [&](ArticleStepData& d) {
    uploads.emplace_back(d.file.DownFolder, d.file.FileList);
    if (++call == 1) {
      d.ctx.state.RequestStop();
      return false;
    }
    return true;
  };
  controller_->BeginWork();
  EXPECT_FALSE(controller_->ProcessArticle(std::to_string(id)));
  controller_->EndWork();
  storage::QueueRow row = Row(id);
  EXPECT_FALSE(row.actionflag);
  EXPECT_TRUE(row.postflag);
  EXPECT_EQ(row.errflag, 8);
  EXPECT_EQ(storage::FirstQueuedArticle(db_, a_), id);

  calls_.clear();
  controller_->BeginWork();
  EXPECT_TRUE(controller_->ProcessArticle(std::to_string(id)));
  controller_->EndWork();
  EXPECT_TRUE(calls_.empty()) << calls_.front();  // no stage but the upload ran
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1], uploads[0]);
  EXPECT_EQ(uploads[1].second, "a1.jpg,a2.jpg");
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "执行：文章已发布，继续上传附件"));
  row = Row(id);
  EXPECT_TRUE(row.actionflag);
  EXPECT_TRUE(row.postflag);
  EXPECT_EQ(row.errflag, 0);
}

// An article whose run died with it in hand (its hold still standing) is
// taken again once with a line; the second time it is marked failed with the
// code of the stage it died in, and no stage runs.
TEST_P(ControllerTest, ArticleInHandWhenItsRunDiedIsRetakenOnceThenMarkedFailed) {
  int id = AddArticle(a_, "标题");
  // The download stage dies (an escaping error stands for a crash here: the
  // step ends without a mark and without giving the article back). The hold
  // says which stage it died in.
  std::vector<int> stages_seen;
  controller_->stages().DownloadArticleFiles = [&](ArticleStepData&) -> bool {
    auto st = db_.Prepare("select claimstage from list where id=:id");
    st.Bind("id", id);
    EXPECT_TRUE(st.Step());
    stages_seen.push_back(static_cast<int>(st.Int(0)));
    throw std::runtime_error("died");
  };
  controller_->BeginWork();
  EXPECT_THROW(controller_->ProcessArticle(std::to_string(id)), std::runtime_error);
  controller_->EndWork();
  EXPECT_EQ(stages_seen, std::vector<int>{7});
  EXPECT_FALSE(Row(id).actionflag);

  calls_.clear();
  controller_->BeginWork();
  EXPECT_THROW(controller_->ProcessArticle(std::to_string(id)), std::runtime_error);
  controller_->EndWork();
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "警告：上次运行在处理本文时中途退出（崩溃或被强行结束），重新处理"));
  EXPECT_FALSE(calls_.empty());

  calls_.clear();
  controller_->BeginWork();
  EXPECT_FALSE(controller_->ProcessArticle(std::to_string(id)));
  controller_->EndWork();
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "错误：程序已2次在处理本文时中途退出（崩溃或被强行结束），本文不再自动处理，标记为“7 附件下载异常”"));
  storage::QueueRow row = Row(id);
  EXPECT_TRUE(row.actionflag);
  EXPECT_EQ(row.errflag, 7);
  EXPECT_TRUE(controller_->LastStepFailed());

  // A step that ends normally (or is stopped) leaves no hold behind.
  int other = AddArticle(a_, "另一篇");
  InstallPassingStages();
  controller_->stages().ProcessTitle = [](ArticleStepData& d) {
    d.ctx.state.RequestStop();
    return 0;
  };
  controller_->BeginWork();
  EXPECT_FALSE(controller_->ProcessArticle(std::to_string(other)));
  controller_->EndWork();
  EXPECT_EQ(db_.QueryInt("select count(*) from list where claimedby<>''"), 0);
}

// At the start of a program every post in doubt gets its line.
TEST_P(ControllerTest, PostsInDoubtAreNamedAtStart) {
  int id = AddArticle(a_, "悬而未决");
  AddArticle(a_, "正常");
  ASSERT_TRUE(storage::MarkArticle(db_, id, 11, false, false));
  controller_->ReportPostsInDoubt();
  int lines = 0;
  for (const auto& line : recorder_.Lines(Pane::kWork)) lines += line.text.find("发布结果未知") != std::string::npos;
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "警告：文章“悬而未决”（编号" + std::to_string(id) +
                                                  "，方案" + std::to_string(a_) +
                                                  "）发布结果未知（可能未发送，也可能已发布）"));
}

// A mark that cannot be written stops automatic work and stays known after
// the next step begins.
TEST_P(ControllerTest, FailedMarkIsKeptAcrossSteps) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  int id = AddArticle(a_, "一");
  Exec(db_.is_server()
           ? "create function no_marks() returns trigger language plpgsql as "
             "$$ begin raise exception 'disk I/O error'; end $$; "
             "create trigger no_marks before update on list for each row execute function no_marks()"
           : "create trigger no_marks before update on list begin select raise(abort, 'disk I/O error'); end");
  controller_->SetAutoMode(true);
  controller_->BeginWork();
  EXPECT_FALSE(controller_->ProcessArticle(std::to_string(id)));
  controller_->EndWork();
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "自动运行已停止"));
  EXPECT_FALSE(controller_->AutoMode());
  controller_->BeginWork();  // clears the stop request
  EXPECT_FALSE(controller_->StopRequested());
  EXPECT_TRUE(controller_->MarkFailed());
  EXPECT_TRUE(controller_->LastStepFailed());
  controller_->EndWork();
}

TEST_P(ControllerTest, BrokenRulesEndTheStepWithTheirMessage) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  int id = AddArticle(a_, "一");
  // Level 1 has items but no rule to reach level 2.
  Exec("update rule_c set pagesname='p' || char(13,10) || 'q', pagesitem=pagesitem || '<@q@>x<@/q@>'");
  controller_->SetCurrentPlan(std::to_string(a_));
  controller_->BeginWork();
  controller_->CollectList();
  controller_->EndWork();
  auto lines = recorder_.Lines(Pane::kWork);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "第1层采集页无下级页面规则");
  EXPECT_EQ(lines.back().colour, Colour::kRed);
  EXPECT_EQ(Count("ChooseListUrl"), 0);
  EXPECT_FALSE(controller_->QueuePlan().has_value());  // the queue stays closed

  // The article step of a deleted plan and of a missing row.
  Exec("delete from plan where id=" + std::to_string(a_));
  controller_->BeginWork();
  EXPECT_FALSE(controller_->ProcessArticle(std::to_string(id)));
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "未找到选中的方案（）！"));
  EXPECT_FALSE(controller_->ProcessArticle("4242"));
  EXPECT_EQ(recorder_.Lines(Pane::kWork).back().text, "未找到该文章");
  controller_->EndWork();
  EXPECT_FALSE(Row(id).actionflag);
}

TEST_P(ControllerTest, ManualCommandsRefuseWhileBusy) {
  controller_->BeginWork();
  EXPECT_FALSE(controller_->CollectNow());
  EXPECT_FALSE(controller_->ProcessNow());
  EXPECT_FALSE(controller_->ProcessRow(1));
  controller_->EndWork();

  // 开始 with nothing ticked: the hint, and the buttons come back.
  controller_->StartAuto();
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "提示：请选择工作方案"));
  controller_->Tick();
  EXPECT_EQ(controller_->Buttons(), (ButtonStates{true, false, true, true}));

  // 开始 with a ticked plan collects its list at once.
  ASSERT_TRUE(controller_->TickPlan(a_));
  controller_->StartAuto();
  EXPECT_EQ(Count("QueueListItems"), 1);
  EXPECT_TRUE(controller_->AutoMode());
  controller_->Tick();
  EXPECT_EQ(controller_->Buttons(), (ButtonStates{false, true, false, false}));
}

TEST(WorkLog, DropsTheOldestEntryPast600Lines) {
  PaneBuffer pane(Pane::kWork);
  pane.Append("\r\n2024-01-01 00:00:00\r\n执行：第一条", Colour::kBlue);  // "", time, text
  for (int i = 0; i < 597; ++i) pane.Append("line " + std::to_string(i), Colour::kBlack);
  pane.Append("", Colour::kBlack);
  ASSERT_EQ(pane.lines().size(), 601u);
  pane.Append("下一条", Colour::kRed);
  // The blank first line and the entry up to the next blank line are gone.
  ASSERT_EQ(pane.lines().size(), 2u);
  EXPECT_EQ(pane.lines().front().text, "");
  EXPECT_EQ(pane.lines().back().text, "下一条");
  EXPECT_EQ(pane.lines().back().colour, Colour::kRed);

  // Other panes are never trimmed; a clear request empties one pane.
  PaneBuffer source(Pane::kSource);
  for (int i = 0; i < 700; ++i) source.Append("x", Colour::kBlack);
  EXPECT_EQ(source.lines().size(), 700u);
  source.Apply(LogLine{Pane::kWork, "", Colour::kBlack, true});
  EXPECT_EQ(source.lines().size(), 700u);
  source.Apply(LogLine{Pane::kSource, "", Colour::kBlack, true});
  EXPECT_TRUE(source.lines().empty());
}

TEST(RunThread, RunsJobsInOrderOneAtATime) {
  RunThread thread;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlap{false};
  for (int i = 0; i < 20; ++i)
    thread.Post([&, i] {
      if (running.fetch_add(1) != 0) overlap = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  thread.Wait();
  EXPECT_TRUE(thread.Idle());
  EXPECT_FALSE(overlap);
  ASSERT_EQ(order.size(), 20u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

}  // namespace
}  // namespace kestrin::run
