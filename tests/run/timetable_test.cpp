#include "run/timetable.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "run/controller.h"
#include "run/log_pane.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/schema.h"
#include "support/backend.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace kestrin::run {
namespace {

// ------------------------------------------------------------ reading a timetable

struct WindowCase {
  const char* name;
  const char* autotime;
  const char* time;  // time of day
  int weekday;       // 1 Sunday ... 7 Saturday
  bool readable;
  bool open;
};

class TimeWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(TimeWindowTest, OpensOnlyInsideTheWindowOnAChosenDay) {
  const WindowCase& c = GetParam();
  std::optional<TimeWindow> window = ParseTimeWindow(c.autotime);
  ASSERT_EQ(window.has_value(), c.readable);
  if (!window) return;
  std::optional<int> now = ParseTimeOfDay(c.time);
  ASSERT_TRUE(now);
  EXPECT_EQ(WindowOpen(*window, *now, c.weekday), c.open);
}

constexpr const char* kWorkdays = "08:00:00;18:00:00;,2,3,4,5,6,";

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeWindowTest,
    ::testing::Values(
        WindowCase{"BeforeStart", kWorkdays, "07:59:55", 2, true, false},
        WindowCase{"AtStart", kWorkdays, "08:00:00", 2, true, true},
        WindowCase{"Inside", kWorkdays, "12:30:00", 6, true, true},
        WindowCase{"LastSecond", kWorkdays, "17:59:59", 4, true, true},
        WindowCase{"AtEnd", kWorkdays, "18:00:00", 2, true, false},
        WindowCase{"After", kWorkdays, "23:00:00", 2, true, false},
        WindowCase{"DayNotChosen", kWorkdays, "12:00:00", 1, true, false},
        WindowCase{"Saturday", kWorkdays, "12:00:00", 7, true, false},
        // As the plan editor writes them: hh:nn, Sunday and Saturday.
        WindowCase{"EditorFormat", "09:30;10:00;,1,7,", "09:45:00", 7, true, true},
        WindowCase{"OneDigitHour", "9:30;10:00;,1,", "09:30:00", 1, true, true},
        WindowCase{"NoWeekday", "00:00;23:59;,", "12:00:00", 2, true, false},
        WindowCase{"EndBeforeStartLate", "18:00;08:00;,1,2,3,4,5,6,7,", "20:00:00", 2, true, false},
        WindowCase{"EndBeforeStartEarly", "18:00;08:00;,1,2,3,4,5,6,7,", "07:00:00", 2, true, false},
        WindowCase{"EndEqualsStart", "08:00;08:00;,2,", "08:00:00", 2, true, false},
        // "12" is not "2": the day is matched between commas.
        WindowCase{"DayBetweenCommas", "00:00;23:59;,12,", "12:00:00", 2, true, false},
        WindowCase{"EmptyPiecesDroppedAndTrimmed", " ;08:00 ;; 18:00;,2,; ", "09:00:00", 2, true, true},
        WindowCase{"TwoParts", "08:00;18:00", "09:00:00", 2, false, false},
        WindowCase{"FourParts", "08:00;18:00;,2,;x", "09:00:00", 2, false, false},
        WindowCase{"Empty", "", "09:00:00", 2, false, false},
        WindowCase{"StartUnreadable", "8h;18:00;,2,", "09:00:00", 2, false, false},
        // "24:00" ends the window with the day: open through its last second
        // (and from 00:00 on the next chosen day); "23:59" as written before
        // still closes a minute early.
        WindowCase{"EndOfDayLastSecond", "00:00;24:00;,2,", "23:59:59", 2, true, true},
        WindowCase{"EndOfDayWithSeconds", "08:00;24:00:00;,2,", "23:59:59", 2, true, true},
        WindowCase{"EndOfDayMidnight", "00:00;24:00;,2,", "00:00:00", 2, true, true},
        WindowCase{"OldAllDayLastMinute", "00:00;23:59;,2,", "23:59:30", 2, true, false},
        WindowCase{"EndOutOfRange", "08:00;24:01;,2,", "09:00:00", 2, false, false},
        WindowCase{"EndTooLate", "08:00;25:00;,2,", "09:00:00", 2, false, false},
        WindowCase{"StartAtEndOfDay", "24:00;24:00;,2,", "09:00:00", 2, false, false},
        WindowCase{"MinutesOutOfRange", "08:60;18:00;,2,", "09:00:00", 2, false, false},
        WindowCase{"DateNotTime", "2024-01-15;18:00;,2,", "09:00:00", 2, false, false}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST(TimeOfDay, ReadsHoursMinutesAndSeconds) {
  EXPECT_EQ(ParseTimeOfDay("00:00"), 0);
  EXPECT_EQ(ParseTimeOfDay("08:05"), 8 * 3600 + 5 * 60);
  EXPECT_EQ(ParseTimeOfDay(" 23:59:59 "), 86399);
  for (const char* bad : {"", ":", "8", "08:5", "08:05:", "08:05:5", "-1:00", "a8:00", "08:00:00:00",
                          "08 :00", "１０:00"})
    EXPECT_FALSE(ParseTimeOfDay(bad)) << bad;
}

// ------------------------------------------------------------ the check on a run

// A local time; 2024-01-15 is a Monday.
std::chrono::system_clock::time_point At(int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}
constexpr int kMonday = 15, kSunday = 14;

// Plans A (untimed) and T (timed 08:00 to 18:00 on workdays), both with
// working rules, over the real controller with passing test stages; steps
// run inline. The clock is the test's. On a server the timetable holds its
// lock on a connection of its own, as the fronts set it up.
class TimetableBase : public ::testing::Test {
 protected:
  void Prepare(test::Backend backend) {
    name_ = test::NewDatabaseName(backend, dir_);
    ASSERT_FALSE(name_.empty());
    ASSERT_TRUE(db_.Open(name_)) << db_.error();
    if (db_.is_server()) {
      ASSERT_TRUE(storage::PrepareServerSchema(db_).ok) << db_.error();
    } else {
      ASSERT_TRUE(storage::CreateSchema(db_)) << db_.error();
    }
    Exec("insert into Glist (G_name, g_type) values ('组', 'plan')");
    Exec("insert into rule_c (name, Urllist, RLlisttitle, pagesname, pagesitem) values"
         " ('c', 'http://127.0.0.1/l', 'x', 'p', '<@p@>正文<@/p@>')");
    Exec("insert into rule_key (name) values ('k')");
    Exec("insert into rule_post (name, URLpost, ptitle) values ('post', 'http://127.0.0.1/p', 't')");
    Exec("insert into plan (name, g_id, rulecj, rulemg, rulepost, plandelay) values"
         " ('A', 1, 1, 1, 1, 0)");
    Exec(std::string("insert into plan (name, g_id, rulecj, rulemg, rulepost, plandelay, istime, autotime)"
                     " values ('T', 1, 1, 1, 1, 0, 1, '<@autotime@>") +
         kWorkdays + "<@/autotime@>')");
    a_ = 1;
    t_ = 2;
    Reload();
    plans_.Load(db_);
    controller_ = std::make_unique<Controller>(db_, settings_, log_, plans_);
    controller_->SetClock([this] { return now_; });
    controller_->SetDie([] { return 1; });
    ControllerHooks hooks;
    hooks.plan_ticked = [this](int id) { ticked_.push_back(id); };
    hooks.plan_unticked = [this](int id) { unticked_.push_back(id); };
    hooks.plan_message = [this](const std::string& m) { messages_.push_back(m); };
    hooks.current_plan_changed = [this](const std::string& id) { current_.push_back(id); };
    controller_->SetHooks(hooks);
    timetable_ = std::make_unique<Timetable>(db_, settings_, *controller_);
    if (db_.is_server()) timetable_->SetServer(name_);
    timetable_->SetClock([this] { return now_; });
    controller_->SetTimetableCheck([this] { timetable_->Check(); });
    InstallStages();
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(db_.Execute(sql)) << db_.error() << "\n" << sql; }

  // LoadSettings, as at start-up and after the settings editor.
  void Reload() {
    storage::LoadSettings(db_, settings_);
    settings_.delaytime = 2;
  }

  // Every stage passes; a list step queues one new link for its plan.
  void InstallStages() {
    StageTable& s = controller_->stages();
    s.ChooseListUrl = [](ListStepData& d) {
      d.file.listlink = d.file.cj.Urllist;
      return true;
    };
    auto yes = [](ListStepData&) { return true; };
    s.FetchListPage = s.CutListRegion = s.ResolveThumbnails = yes;
    s.ParseListItems = [this](ListStepData& d) {
      ++links_;
      d.entries = {{"http://127.0.0.1/" + std::to_string(links_), "文" + std::to_string(links_), ""}};
      return true;
    };
    s.QueueListItems = [this](ListStepData& d) {
      collected_.push_back(d.plan.id);
      for (const auto& e : d.entries) {
        auto st = d.ctx.db.Prepare("insert into list (planid, title, link) values (:p,:t,:l)");
        st.Bind("p", d.plan.id).Bind("t", e.title).Bind("l", e.link);
        EXPECT_TRUE(st.Exec());
      }
      return true;
    };
    auto article = [this](ArticleStepData& d) {
      processed_.push_back(d.file.planid);
      return true;
    };
    s.CollectArticlePages = s.CheckTarget = s.CollectContentPages = s.DownloadArticleFiles =
        s.UploadArticleFiles = s.PostArticle = s.PostArticleWithReplies = article;
    s.ProcessTitle = s.ProcessDataItems = [](ArticleStepData&) { return 0; };
  }

  // One timer tick a second later.
  void Tick() {
    now_ += std::chrono::seconds(1);
    controller_->Tick();
  }

  int AddArticle(int plan) {
    auto st = db_.Prepare("insert into list (planid, title, link) values (:p, 'x', 'http://127.0.0.1/x')");
    st.Bind("p", plan);
    EXPECT_TRUE(st.Exec());
    return static_cast<int>(db_.LastInsertId());
  }

  void MakeCurrent(int id) {
    controller_->BeginWork();
    plans_.Select(id);
    controller_->PickPlan();
    controller_->EndWork();
    ASSERT_EQ(controller_->CurrentPlan(), std::to_string(id));
  }

  test::TempDir dir_;
  std::string name_;
  storage::Database db_;
  storage::TRDATABASE settings_;
  LogSink log_;
  LogRecorder recorder_{log_};
  PlanSet plans_;
  std::unique_ptr<Controller> controller_;
  std::unique_ptr<Timetable> timetable_;
  std::chrono::system_clock::time_point now_ = At(kMonday, 12, 0, 0);
  std::vector<int> ticked_, unticked_, collected_, processed_;
  std::vector<std::string> messages_, current_;
  int links_ = 0;
  int a_ = 0, t_ = 0;
};

class TimetableTest : public TimetableBase, public ::testing::WithParamInterface<test::Backend> {
 protected:
  void SetUp() override { Prepare(GetParam()); }
};
INSTANTIATE_TEST_SUITE_P(Backends, TimetableTest, test::AllBackends(), test::BackendCaseName);

TEST_P(TimetableTest, WindowTicksThePlanStartsWorkAndUnticksItOnClosing) {
  ASSERT_EQ(settings_.timeplans, ",2,");
  now_ = At(kMonday, 7, 59, 45);
  for (int i = 0; i < 10; ++i) Tick();  // the tenth: a check at 07:59:55
  EXPECT_FALSE(plans_.IsTicked(t_));
  EXPECT_FALSE(controller_->AutoMode());
  EXPECT_FALSE(timetable_->Inside(t_));

  for (int i = 0; i < 10; ++i) Tick();  // the next check, at 08:00:05
  EXPECT_TRUE(plans_.IsTicked(t_));
  EXPECT_TRUE(controller_->AutoMode());
  EXPECT_EQ(ticked_, std::vector<int>{t_});
  EXPECT_EQ(settings_.recplansel, ",2");

  // Automatic work runs the plan: its list is collected, its article posted.
  for (int i = 0; i < 30; ++i) Tick();
  EXPECT_FALSE(collected_.empty());
  for (int id : collected_) EXPECT_EQ(id, t_);
  EXPECT_FALSE(processed_.empty());
  // Checks that find the window open again leave the tick alone and keep
  // the plan in runplans once.
  EXPECT_EQ(ticked_, std::vector<int>{t_});
  EXPECT_EQ(settings_.runplans, ",2,");

  // The first check at or after 18:00:00 unticks it, once.
  now_ = At(kMonday, 17, 59, 50);
  std::chrono::system_clock::time_point unticked_at{};
  for (int i = 0; i < 20 && unticked_at == std::chrono::system_clock::time_point{}; ++i) {
    Tick();
    if (!plans_.IsTicked(t_)) unticked_at = now_;
  }
  EXPECT_GE(unticked_at, At(kMonday, 18, 0, 0));
  EXPECT_LT(unticked_at, At(kMonday, 18, 0, 10));
  EXPECT_EQ(unticked_, std::vector<int>{t_});
  EXPECT_EQ(settings_.runplans, ",");
  EXPECT_EQ(settings_.recplansel, "");

  // A tick by hand after the window closed is not undone.
  ASSERT_TRUE(controller_->TickPlan(t_));
  for (int i = 0; i < 30; ++i) Tick();
  EXPECT_TRUE(plans_.IsTicked(t_));
  EXPECT_EQ(unticked_, std::vector<int>{t_});
}

// A window from 00:00 to 24:00 on every day stays open across midnight: the
// plan is ticked once and never unticked.
TEST_P(TimetableTest, AnAllDayWindowStaysOpenAcrossMidnight) {
  Exec("update plan set autotime='<@autotime@>00:00;24:00;,1,2,3,4,5,6,7,<@/autotime@>' where id=2");
  now_ = At(kSunday, 23, 58, 0);
  for (int i = 0; i < 240; ++i) Tick();  // to 00:02 on Monday
  EXPECT_TRUE(plans_.IsTicked(t_));
  EXPECT_EQ(ticked_, std::vector<int>{t_});
  EXPECT_TRUE(unticked_.empty());
  EXPECT_TRUE(controller_->AutoMode());
}

TEST_P(TimetableTest, ClosedWindowsNeverTickThePlan) {
  struct Case {
    const char* autotime;
    std::chrono::system_clock::time_point at;
  };
  const Case cases[] = {
      {kWorkdays, At(kSunday, 12, 0, 0)},                  // not a chosen day
      {kWorkdays, At(kMonday, 18, 30, 0)},                 // after the window
      {"08:00;18:00;,", At(kMonday, 12, 0, 0)},            // no weekday chosen
      {"18:00;08:00;,1,2,3,4,5,6,7,", At(kMonday, 20, 0, 0)},  // end before start
      {"18:00;08:00;,1,2,3,4,5,6,7,", At(kMonday, 7, 0, 0)},
      {"18:00;08:00", At(kMonday, 12, 0, 0)},              // not three parts
      {"8 o'clock;18:00;,2,", At(kMonday, 12, 0, 0)},      // a time that cannot be read
  };
  for (const Case& c : cases) {
    auto st = db_.Prepare("update plan set autotime=:a where id=2");
    st.Bind("a", std::string("<@autotime@>") + c.autotime + "<@/autotime@>");
    ASSERT_TRUE(st.Exec());
    now_ = c.at;
    timetable_->Check();
    EXPECT_FALSE(plans_.IsTicked(t_)) << c.autotime;
    EXPECT_FALSE(controller_->AutoMode()) << c.autotime;
    EXPECT_FALSE(timetable_->Inside(t_)) << c.autotime;
  }
  EXPECT_TRUE(ticked_.empty());
  EXPECT_TRUE(messages_.empty());  // an unreadable timetable is skipped silently
}

TEST_P(TimetableTest, ClosingTheCurrentPlansWindowMovesTheRunToTheNextTickedPlan) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  now_ = At(kMonday, 17, 0, 0);
  timetable_->Check();
  ASSERT_TRUE(plans_.IsTicked(t_));
  MakeCurrent(t_);
  ASSERT_EQ(controller_->QueuePlan(), std::optional<std::string>("2"));

  now_ = At(kMonday, 18, 0, 0);
  timetable_->Check();
  EXPECT_EQ(controller_->CurrentPlan(), "1");
  EXPECT_EQ(controller_->QueuePlan(), std::optional<std::string>("1"));
  EXPECT_TRUE(controller_->AutoMode());  // closing a window does not end automatic work

  // From now on the run takes only A: the closed plan's articles stay queued.
  const int waiting = AddArticle(t_);
  current_.clear();
  collected_.clear();
  processed_.clear();
  for (int i = 0; i < 60; ++i) Tick();
  EXPECT_FALSE(collected_.empty());
  for (int id : collected_) EXPECT_EQ(id, a_);
  EXPECT_FALSE(processed_.empty());
  for (int id : processed_) EXPECT_EQ(id, a_);
  for (const std::string& id : current_) EXPECT_NE(id, "2");
  EXPECT_EQ(storage::FirstQueuedArticle(db_, t_), waiting);
}

TEST_P(TimetableTest, WithNothingElseTickedTheNextListStepEndsAutomaticWork) {
  now_ = At(kMonday, 17, 59, 59);
  timetable_->Check();
  ASSERT_TRUE(plans_.IsTicked(t_));
  MakeCurrent(t_);
  const int waiting = AddArticle(t_);

  now_ = At(kMonday, 18, 0, 0);
  timetable_->Check();
  EXPECT_FALSE(plans_.IsTicked(t_));
  EXPECT_EQ(controller_->CurrentPlan(), "");
  EXPECT_FALSE(controller_->QueuePlan());
  processed_.clear();
  for (int i = 0; i < 30 && controller_->AutoMode(); ++i) Tick();
  EXPECT_FALSE(controller_->AutoMode());
  EXPECT_TRUE(recorder_.Contains(Pane::kWork, "提示：请选择工作方案"));
  EXPECT_TRUE(processed_.empty());
  EXPECT_EQ(storage::FirstQueuedArticle(db_, t_), waiting);
}

TEST_P(TimetableTest, ThePickWaitsForTheRunningStepToEnd) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  now_ = At(kMonday, 9, 0, 0);
  timetable_->Check();
  MakeCurrent(t_);

  controller_->BeginWork();  // a step runs while the window closes
  now_ = At(kMonday, 18, 0, 0);
  timetable_->Check();
  EXPECT_FALSE(plans_.IsTicked(t_));
  EXPECT_EQ(controller_->CurrentPlan(), "2");
  controller_->Tick();
  EXPECT_EQ(controller_->CurrentPlan(), "2");
  controller_->EndWork();
  controller_->Tick();  // the first tick after the step
  EXPECT_EQ(controller_->CurrentPlan(), "1");
  EXPECT_EQ(controller_->QueuePlan(), std::optional<std::string>("1"));
}

// How automatic work comes to run on an open queue of a plan that is not (or
// no longer) ticked, and whether another plan is ticked beside it.
enum class AutoStart { kButton, kTimetable };
struct UntickedQueueCase {
  const char* name;
  AutoStart start;
  bool other_ticked;
};
class UntickedQueueTest : public TimetableBase, public ::testing::WithParamInterface<UntickedQueueCase> {
 protected:
  void SetUp() override { Prepare(test::Backend::kSqlite); }
};

// 停止 shortly before the window ends empties the current plan but leaves
// the plan's queue open; the next check switches automatic work on again.
// When the window closes, that queue closes with it: nothing of the plan is
// posted after its window, whether automatic work simply goes on or the user
// presses 停止 and 开始 afterwards, and whether or not another plan is ticked.
TEST_P(UntickedQueueTest, StopBeforeTheWindowEndsLeavesNothingToPostAfterIt) {
  const UntickedQueueCase& c = GetParam();
  Exec("update plan set plandelay=30 where id=2");  // no article before the window ends
  if (c.other_ticked) {
    ASSERT_TRUE(controller_->TickPlan(a_));
  }
  now_ = At(kMonday, 17, 59, 30);
  timetable_->Check();
  ASSERT_TRUE(plans_.IsTicked(t_));
  MakeCurrent(t_);
  for (int i = 0; i < 3; ++i) AddArticle(t_);
  controller_->Stop();
  ASSERT_EQ(controller_->QueuePlan(), std::optional<std::string>("2"));

  for (int i = 0; i < 30 && plans_.IsTicked(t_); ++i) Tick();  // checks at :40, :50 and 18:00:00
  ASSERT_FALSE(plans_.IsTicked(t_));
  EXPECT_NE(controller_->QueuePlan(), std::optional<std::string>("2"));
  if (c.start == AutoStart::kButton) {
    controller_->Stop();
    controller_->StartAuto();
  }
  for (int i = 0; i < 120; ++i) Tick();
  for (int id : processed_) EXPECT_NE(id, t_);
  EXPECT_EQ(storage::ListQueue(db_, t_, true).size(), 3u);
  if (c.other_ticked) {
    EXPECT_FALSE(processed_.empty());  // the run went on with A
  } else {
    EXPECT_FALSE(controller_->AutoMode());
    EXPECT_TRUE(recorder_.Contains(Pane::kWork, "提示：请选择工作方案"));
  }
}

// Automatic work never takes an article of a plan that is not ticked, however
// its queue came to be open (here: the user clicked the unticked plan, whose
// window had closed): neither 开始 nor automatic work switched on by the
// timetable does. 处理文章, a manual step, still works on what the grid shows.
TEST_P(UntickedQueueTest, AutomaticWorkNeverTakesAnArticleOfAnUntickedPlan) {
  const UntickedQueueCase& c = GetParam();
  now_ = At(kMonday, 19, 0, 0);  // after T's window
  if (c.other_ticked) {
    ASSERT_TRUE(controller_->TickPlan(a_));
  }
  const int waiting = AddArticle(t_);
  controller_->SelectPlan(t_);
  ASSERT_EQ(controller_->QueuePlan(), std::optional<std::string>("2"));
  if (c.start == AutoStart::kButton)
    controller_->StartAuto();
  else
    controller_->SetAutoMode(true);
  for (int i = 0; i < 60; ++i) Tick();
  for (int id : processed_) EXPECT_NE(id, t_);
  EXPECT_EQ(storage::FirstQueuedArticle(db_, t_), waiting);
  if (c.other_ticked) {
    EXPECT_FALSE(collected_.empty());
    for (int id : collected_) EXPECT_EQ(id, a_);
    EXPECT_TRUE(controller_->AutoMode());
  } else {
    EXPECT_FALSE(controller_->AutoMode());
    EXPECT_TRUE(recorder_.Contains(Pane::kWork, "提示：请选择工作方案"));
  }

  controller_->Stop();
  controller_->SelectPlan(t_);
  processed_.clear();
  ASSERT_TRUE(controller_->ProcessNow());
  EXPECT_FALSE(processed_.empty());
  for (int id : processed_) EXPECT_EQ(id, t_);
  EXPECT_NE(storage::FirstQueuedArticle(db_, t_), waiting);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UntickedQueueTest,
    ::testing::Values(UntickedQueueCase{"ButtonAlone", AutoStart::kButton, false},
                      UntickedQueueCase{"ButtonWithATickedPlan", AutoStart::kButton, true},
                      UntickedQueueCase{"TimetableAlone", AutoStart::kTimetable, false},
                      UntickedQueueCase{"TimetableWithATickedPlan", AutoStart::kTimetable, true}),
    [](const ::testing::TestParamInfo<UntickedQueueCase>& info) { return std::string(info.param.name); });

TEST_P(TimetableTest, ClosingAnotherPlansWindowLeavesTheCurrentPlan) {
  ASSERT_TRUE(controller_->TickPlan(a_));
  now_ = At(kMonday, 9, 0, 0);
  timetable_->Check();
  MakeCurrent(a_);
  now_ = At(kMonday, 18, 0, 0);
  timetable_->Check();
  EXPECT_FALSE(plans_.IsTicked(t_));
  EXPECT_EQ(controller_->CurrentPlan(), "1");
  EXPECT_EQ(controller_->QueuePlan(), std::optional<std::string>("1"));
}

TEST_P(TimetableTest, APlanThatFailsItsPlanCheckIsNotTickedAndTriedAgainEachCheck) {
  Exec("update plan set rulemg=9 where id=2");  // a middle rule that is gone
  now_ = At(kMonday, 9, 0, 0);
  timetable_->Check();
  EXPECT_FALSE(plans_.IsTicked(t_));
  EXPECT_TRUE(ticked_.empty());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_FALSE(messages_.front().empty());
  EXPECT_TRUE(timetable_->Inside(t_));
  EXPECT_TRUE(controller_->AutoMode());  // automatic work is switched on all the same
  timetable_->Check();
  EXPECT_EQ(messages_.size(), 2u);  // the message comes back on every check

  // Repaired: the next check ticks it.
  Exec("update plan set rulemg=1 where id=2");
  timetable_->Check();
  EXPECT_TRUE(plans_.IsTicked(t_));
  EXPECT_EQ(messages_.size(), 2u);
}

TEST_P(TimetableTest, RunplansAndTimeplansFollowTheSettingsLoad) {
  now_ = At(kMonday, 9, 0, 0);
  timetable_->Check();
  ASSERT_TRUE(timetable_->Inside(t_));

  // A settings load puts the plan back outside without touching the tick:
  // the closing check then leaves it ticked.
  Reload();
  EXPECT_FALSE(timetable_->Inside(t_));
  now_ = At(kMonday, 19, 0, 0);
  timetable_->Check();
  EXPECT_TRUE(plans_.IsTicked(t_));
  EXPECT_TRUE(unticked_.empty());

  // istime is read afresh on every check; a plan whose istime was switched
  // on counts only after the next settings load.
  plans_.SetAllTicked(false);
  Exec("update plan set istime=0 where id=2");
  Exec("update plan set istime=1, autotime='<@autotime@>08:00;18:00;,2,<@/autotime@>' where id=1");
  now_ = At(kMonday, 9, 0, 0);
  timetable_->Check();
  EXPECT_FALSE(plans_.IsTicked(t_));
  EXPECT_FALSE(plans_.IsTicked(a_));
  Reload();
  EXPECT_EQ(settings_.timeplans, ",1,");
  timetable_->Check();
  EXPECT_TRUE(plans_.IsTicked(a_));

  // A timed plan whose row has gone is skipped; the others are still checked.
  Exec("update plan set istime=1 where id=2");
  Reload();
  plans_.SetAllTicked(false);
  Exec("delete from plan where id=1");
  timetable_->Check();
  EXPECT_TRUE(plans_.IsTicked(t_));

  // A changed timetable counts from the next check.
  Exec("update plan set autotime='<@autotime@>10:00;18:00;,2,<@/autotime@>' where id=2");
  timetable_->Check();
  EXPECT_FALSE(plans_.IsTicked(t_));
}

TEST_P(TimetableTest, OnlyTheNamedPlansFollowTheirTimetables) {
  Exec("update plan set istime=1, autotime='<@autotime@>08:00;18:00;,2,<@/autotime@>' where id=1");
  Reload();
  timetable_->SetOnly(std::vector<int>{a_});
  EXPECT_EQ(timetable_->TimedPlans(), std::vector<int>{a_});
  now_ = At(kMonday, 9, 0, 0);
  timetable_->Check();
  EXPECT_TRUE(plans_.IsTicked(a_));
  EXPECT_FALSE(plans_.IsTicked(t_));
}

// ------------------------------------------------------------ one machine at a time

// A program of its own on the shared server: its connection, settings,
// plans, controller and timetable (holding its lock on its own connection).
struct Machine {
  explicit Machine(const std::string& uri) {
    EXPECT_TRUE(db.Open(uri)) << db.error();
    storage::LoadSettings(db, settings);
    plans.Load(db);
    controller = std::make_unique<Controller>(db, settings, log, plans);
    controller->SetDie([] { return 1; });
    timetable = std::make_unique<Timetable>(db, settings, *controller);
    timetable->SetServer(uri);
    timetable->SetClock([] { return At(kMonday, 12, 0, 0); });
  }
  int Lines(std::string_view text) const {
    int n = 0;
    for (const LogLine& l : recorder.Lines(Pane::kWork)) n += l.text.find(text) != std::string::npos;
    return n;
  }
  storage::Database db;
  storage::TRDATABASE settings;
  LogSink log;
  LogRecorder recorder{log};
  PlanSet plans;
  std::unique_ptr<Controller> controller;
  std::unique_ptr<Timetable> timetable;
};

constexpr std::string_view kTakesOver = "本机开始执行定时方案";
constexpr std::string_view kOtherHolds = "定时方案由另一台机器执行";

// Two programs on one server with a timed plan whose window is open: only
// the one that holds the timetable's lock ticks it, each says where the
// timetable runs once, and when the holder's connection dies (cut by the
// server) or the program ends, the other takes it over at its next check.
TEST(DbServer, TimetableRunsOnOneMachineAtATime) {
  test::TempDir dir;
  const std::string uri = test::NewDatabaseName(test::Backend::kPostgres, dir);
  ASSERT_FALSE(uri.empty());
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(uri)) << db.error();
    ASSERT_TRUE(storage::PrepareServerSchema(db).ok) << db.error();
    for (const char* sql :
         {"insert into Glist (G_name, g_type) values ('组', 'plan')",
          "insert into rule_c (name, Urllist, RLlisttitle, pagesname, pagesitem) values"
          " ('c', 'http://127.0.0.1/l', 'x', 'p', '<@p@>正文<@/p@>')",
          "insert into rule_key (name) values ('k')",
          "insert into rule_post (name, URLpost, ptitle) values ('post', 'http://127.0.0.1/p', 't')",
          "insert into plan (name, g_id, rulecj, rulemg, rulepost, plandelay, istime, autotime) values"
          " ('T', 1, 1, 1, 1, 0, 1, '<@autotime@>00:00;24:00;,1,2,3,4,5,6,7,<@/autotime@>')"})
      ASSERT_TRUE(db.Execute(sql)) << db.error() << "\n" << sql;
  }
  constexpr int kT = 1;
  auto a = std::make_unique<Machine>(uri);
  Machine b(uri);
  ASSERT_EQ(a->settings.timeplans, ",1,");
  for (int i = 0; i < 3; ++i) {
    a->timetable->Check();
    b.timetable->Check();
  }
  EXPECT_TRUE(a->timetable->HoldsLock());
  EXPECT_TRUE(a->plans.IsTicked(kT));
  EXPECT_TRUE(a->controller->AutoMode());
  EXPECT_FALSE(b.timetable->HoldsLock());
  EXPECT_FALSE(b.plans.IsTicked(kT));
  EXPECT_FALSE(b.controller->AutoMode());
  EXPECT_EQ(a->Lines(kTakesOver), 1);
  EXPECT_EQ(a->Lines(kOtherHolds), 0);
  EXPECT_EQ(b.Lines(kOtherHolds), 1);
  EXPECT_EQ(b.Lines(kTakesOver), 0);

  // The server cuts the holder's connection: the holder says so and lets
  // its timed plan go; the other takes the timetable over.
  test::PgServer& server = test::PgServer::Shared();
  std::string cut;
  ASSERT_TRUE(server.Sql("postgres",
                         "select count(pg_terminate_backend(pid)) from pg_locks where locktype = 'advisory'"
                         " and objid = " + std::to_string(kTimetableLockKey & 0xffffffff) + " and granted",
                         &cut));
  EXPECT_EQ(cut.substr(0, 1), "1");
  a->timetable->Check();
  EXPECT_FALSE(a->timetable->HoldsLock());
  EXPECT_FALSE(a->plans.IsTicked(kT));
  EXPECT_EQ(a->Lines("错误：无法确认本机能否执行定时方案"), 1);
  b.timetable->Check();
  EXPECT_TRUE(b.timetable->HoldsLock());
  EXPECT_TRUE(b.plans.IsTicked(kT));
  EXPECT_EQ(b.Lines(kTakesOver), 1);
  // The first machine connects again and finds the timetable taken.
  a->timetable->Check();
  a->timetable->Check();
  EXPECT_FALSE(a->plans.IsTicked(kT));
  EXPECT_EQ(a->Lines(kOtherHolds), 1);

  // The holder ends; the first machine takes over again.
  Machine c(uri);
  c.timetable->Check();
  EXPECT_FALSE(c.timetable->HoldsLock());
  b.timetable.reset();
  // The server lets the lock go once the ended connection's process is
  // gone, a moment after the program closed it.
  for (int i = 0; i < 100 && !a->timetable->HoldsLock(); ++i) {
    a->timetable->Check();
    if (!a->timetable->HoldsLock()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(a->timetable->HoldsLock());
  EXPECT_TRUE(a->plans.IsTicked(kT));
  EXPECT_EQ(a->Lines(kTakesOver), 2);
  c.timetable->Check();
  EXPECT_FALSE(c.plans.IsTicked(kT));
}

}  // namespace
}  // namespace kestrin::run
