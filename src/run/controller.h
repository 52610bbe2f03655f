// The run controller: the run state, the one-second tick, and the two kinds
// of step (a list step and an article step) that automatic and manual work
// are made of. Steps run one at a time on the run thread (or inline, in tests
// and batch runs); the tick and the commands are called from the front's
// thread and never block.
//
// The stages a step calls (fetching, posting, ...) are reached through one
// table, StageTable; each subsystem fills its slots. A step that needs a slot
// that is still empty says so in the work log and does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "run/log_sink.h"
#include "run/plan_set.h"
#include "run/post_progress.h"
#include "run/run_state.h"
#include "storage/settings.h"
#include "storage/records.h"

namespace kestrin::storage {
class Database;
struct ArticleClaim;
}

namespace kestrin::run {

class WorkerPool;

// What every stage may use.
struct StepContext {
  storage::Database& db;
  const storage::TRDATABASE& settings;
  LogSink& log;
  RunState& state;
};

// One article link found on a list page.
struct ListEntry {
  std::string link;
  std::string title;
  std::string litpic;
};

// The working data of a list step, passed from stage to stage.
struct ListStepData {
  StepContext& ctx;
  storage::TRDataPlan& plan;
  storage::TRDataFile& file;  // cj and key loaded; listlink: the list page of this run
  std::string page;                // set by FetchListPage
  std::string region;              // set by CutListRegion
  std::vector<ListEntry> entries;  // set by ParseListItems
  int queued = 0;                  // set by QueueListItems
};

// The working data of an article step.
struct ArticleStepData {
  StepContext& ctx;
  storage::TRDataPlan& plan;
  storage::TRDataFile& file;
  // Set while the posting stage runs: where it tells how far the post got.
  PostProgress* post = nullptr;
};

// A site that answered 429 or 503: it asks for less traffic.
struct Throttle {
  int status = 0;
  std::string host;
  std::optional<int> retry_after;  // seconds it asked for (capped), if it said
};

using ListStage = std::function<bool(ListStepData&)>;
using ArticleStage = std::function<bool(ArticleStepData&)>;
// Stages that answer a code: 0 passed, 2 a sensitive word, other non-zero failed.
using ArticleCodeStage = std::function<int(ArticleStepData&)>;

struct StageTable {
  // List step, in order. Each runs only when the one before produced
  // something (answered true).
  ListStage ChooseListUrl;   // sets file.listlink; false: no address
  ListStage FetchListPage;   // false: empty page
  ListStage CutListRegion;   // false: empty region
  ListStage ParseListItems;  // false: failure
  // Makes the entries' thumbnail addresses absolute against the list page;
  // called only when some thumbnail is not blank. Its answer is not tested.
  ListStage ResolveThumbnails;
  ListStage QueueListItems;

  // Article step, in order (see ProcessArticle for the codes they lead to).
  ArticleStage CollectArticlePages;
  ArticleCodeStage ProcessTitle;
  ArticleStage CheckTarget;  // on failure leaves the code to record in file.errflag
  ArticleStage CollectContentPages;
  ArticleCodeStage ProcessDataItems;
  ArticleStage DownloadArticleFiles;
  ArticleStage UploadArticleFiles;
  ArticleStage PostArticle;
  ArticleStage PostArticleWithReplies;

  // Called when a list or article step ends and releases its records (the
  // window redraws the rows a worker's step marked). Optional.
  std::function<void()> ReleaseStep;
  // The last 429/503 answer the step's requests met since the last call, and
  // forgets it. Optional; the step rests the run, or as one of several
  // workers the plan and the host that answered (see WorkerPool).
  std::function<std::optional<Throttle>()> TakeThrottle;
};

// Callbacks to the front (all optional). They are called on the thread that
// runs the step or the command.
struct ControllerHooks {
  // Every tenth tick (not while a modal window shows).
  std::function<void()> timetable_check;
  // After a successful list step, one time in six, when autoupdate is set;
  // the argument is the restart argument ("/auto" or empty).
  std::function<void(const std::string&)> update_check;
  // Notification icon hint.
  std::function<void(const std::string&)> tray_hint;
  // The current plan changed (the tree draws it in red); empty when none.
  std::function<void(const std::string&)> current_plan_changed;
  // The article grid was reopened (the plan's id, or empty for all plans) or
  // closed (nullopt).
  std::function<void(std::optional<std::string>)> queue_changed;
  // The grid shows a busy cursor while a stage fetches or posts.
  std::function<void(bool)> grid_busy;
  // ValidatePlan failed while ticking: the window shows a message box.
  std::function<void(const std::string&)> plan_message;
  // A ticked plan was unticked by the run (its plan or a rule could not be
  // loaded for an article step, or the timetable closed its window); the
  // tree clears its tick.
  std::function<void(int)> plan_unticked;
  // The timetable ticked a plan (after its plan check passed); the tree sets
  // its tick.
  std::function<void(int)> plan_ticked;
};

// Enabled state of the four buttons, as step 7 of the tick leaves them.
struct ButtonStates {
  bool start = true;    // 开始
  bool stop = false;    // 停止
  bool collect = true;  // 采集目录
  bool process = true;  // 处理文章
  bool operator==(const ButtonStates&) const = default;
};

// Runs jobs one at a time on one thread, in the order posted.
class RunThread {
 public:
  RunThread();
  ~RunThread();  // finishes the queued jobs, then joins
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;

  void Post(std::function<void()> job);
  // Waits until no job runs or waits.
  void Wait();
  bool Idle() const;

 private:
  void Loop();
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// Which connection a controller's steps use. The front's connection (`db`)
// belongs to the front's thread (the tick, the commands, the plan checks);
// steps run on the run thread, so by default they use a connection of the
// controller's own, opened like `db` on the first step, on the thread that
// runs it. A worker runs its steps and its own tick on one thread and
// shares one connection between them.
enum class StepConnection { kOwn, kShared };

class Controller {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Executor = std::function<void(std::function<void()>)>;

  Controller(storage::Database& db, storage::TRDATABASE& settings, LogSink& log, PlanSet& plans,
             StepConnection steps = StepConnection::kOwn);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- wiring
  StageTable& stages() { return stages_; }
  void SetHooks(ControllerHooks hooks) { hooks_ = std::move(hooks); }
  // Sets only the timetable hook, leaving the others as they are.
  void SetTimetableCheck(std::function<void()> check) { hooks_.timetable_check = std::move(check); }
  // Where steps run. Default: inline, on the calling thread.
  void SetExecutor(Executor executor) { executor_ = std::move(executor); }
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  // Answers 0 to 5; the update check runs on 0.
  void SetDie(std::function<int()> die) { die_ = std::move(die); }

  // ---- run state
  RunState& state() { return state_; }
  bool Busy() const { return state_.Busy() || (busy_workers_ && busy_workers_() > 0); }
  bool AutoMode() const { return auto_mode_.load(); }
  void SetAutoMode(bool on) { auto_mode_.store(on); }
  bool QueueEmpty() const { return queue_empty_.load(); }
  void SetQueueEmpty(bool on) { queue_empty_.store(on); }
  int IdleCounter() const { return idle_.load(); }
  void SetIdleCounter(int seconds) { idle_.store(seconds); }
  int TickCounter() const { return ticks_.load(); }
  bool ModalWindow() const { return modal_.load(); }
  void SetModalWindow(bool on) { modal_.store(on); }
  std::string CurrentPlan() const;
  void SetCurrentPlan(std::string id);
  int ArticleDelay() const { return article_delay_.load(); }
  void SetArticleDelay(int seconds) { article_delay_.store(seconds); }
  // The article queue as the grid shows it: open for a plan (its id), for
  // every plan (""), or closed (nullopt).
  std::optional<std::string> QueuePlan() const;

  void BeginWork() { state_.BeginWork(); }
  void EndWork();
  // True when a stop was requested: stages return at once then.
  bool StopRequested() const { return state_.StopRequested(); }

  // ---- the one-second tick (steps 1 to 7)
  void Tick();
  ButtonStates Buttons() const { return buttons_; }

  // ---- steps (called between BeginWork and EndWork on the run thread)
  void PickPlan();
  void CollectList();
  // One article step; id empty: the first unprocessed article of the open
  // queue. True when the article was published or there was none.
  //
  // The article is held (claimed) while its stages run; a run that dies with
  // it in hand leaves the hold standing. The next step that takes it retakes
  // it once with a line; the second time it is marked failed with the code
  // of the stage it died in, so that an article that crashes the program
  // cannot do so again and again. An article that reached the mark before
  // its post is never taken again by itself (see PostProgress).
  // `automatic` (the timer's steps): only an article of a ticked plan is
  // taken; the queue of a plan that is not ticked is closed instead.
  bool ProcessArticle(std::string id = {}, bool automatic = false);

  // ---- the loops that take work without the window (the window calls
  // Tick() from its own timer)
  // Automatic work: a tick a second, steps on a run thread of the loop's own,
  // until `interrupted` answers true or automatic work has ended with no step
  // running. While there are timed plans (`timed`) the loop goes on without
  // automatic work: the timetable switches it on when a window opens.
  // `started` is called once the work has begun. Answers whether the last
  // step failed or lacked stages.
  bool RunTimed(bool timed, bool any_ticked, const std::function<bool()>& interrupted,
                const std::function<void()>& started);
  // One list step per ticked plan, then every queued article of the plans
  // still ticked (a plan whose rules cannot be loaded is unticked by its
  // first article step), on the calling thread. Answers whether any step
  // failed.
  bool Drain(const std::function<bool()>& interrupted, const std::function<void()>& started);
  // RunTimed with the steps on a worker pool: the tick drives the timetable
  // and automatic mode, the pool follows it. Answers whether work ended
  // because it could not go on (stages missing, an outcome not written).
  bool RunTimedOnPool(WorkerPool& pool, bool timed, bool any_ticked, const std::function<bool()>& interrupted,
                      const std::function<void()>& started);
  // Writes one line for every article whose post is in doubt (the start of
  // a program: the user settles them in the article list).
  void ReportPostsInDoubt();
  // The name the run holds articles under: storage::HolderName(1) for the
  // single run thread, the worker's own as one worker of several, and
  // HolderName(0) for the window's own steps beside a worker pool (see
  // SetLeaseHolder).
  const std::string& Holder() const { return holder_; }

  // ---- as one worker of several (see WorkerPool)
  // Holds articles under `holder` with leases of `lease_seconds`, renewed by
  // a stage that begins once half the lease is spent (and by the pool's
  // heartbeat meanwhile). While the step holds the article (see
  // ArticleState) it is marked or released only while the hold stands: a
  // worker whose lease ran out and was taken over gives up the article
  // without writing anything. A
  // 429/503 that failed a stage rests the plan and leaves the article
  // queued, unmarked.
  void SetLeaseHolder(std::string holder, int lease_seconds);
  bool LeaseMode() const { return lease_seconds_ > 0; }
  // The article step of an article the pool has claimed.
  bool ProcessClaimedArticle(const storage::ArticleClaim& claim);
  // The rest the last step put its plan to (seconds since the epoch), 0 when
  // no site asked for one.
  int64_t LastRestUntil() const { return rest_until_.load(); }
  // ---- one run thread
  // A 429, 503 (or a web API's other 5xx) that failed a stage rests the run
  // itself as a plan rests under workers: the article stays queued, and
  // automatic work (Tick) and Drain start no step until the time the site
  // asked for (a backoff of 2 s doubling to 60 s when it said none) has
  // passed. Seconds since the epoch; 0 when not resting.
  int64_t RestingUntil() const { return pause_until_.load(); }
  // ---- a database server that went away (see run/reconnect.h)
  // Waits for the server after its connection was lost and opens it again
  // (the cause says how it was lost); answers false when work stopped
  // meanwhile.
  // `db` is the connection to bring back (the steps' or the front's), on
  // the thread that owns it.
  using Reconnect = std::function<bool(storage::Database& db, const std::string& cause)>;
  // `during_steps`: the connection is this controller's own (a worker's),
  // so a step may wait in the middle for the server to write an outcome
  // that must not be lost (a post went out). Otherwise only AwaitServer
  // waits, between steps.
  void SetReconnect(Reconnect reconnect, bool during_steps);
  // The last step lost the server connection and ended without writing
  // anything more: its article stays queued, unmarked, and the step is not
  // a failure. (A post that went out is written after the wait, or stays
  // "in doubt" when work stopped first.)
  bool LastStepLostServer() const { return server_lost_.load(); }
  // Between steps: when the connection is lost, waits for the server and
  // gives back the article the lost step held (it is taken again at once,
  // not after its lease, and not counted as a run that died with it).
  // True when the connection is there; false when work stopped first. On
  // the thread that runs the steps.
  bool AwaitServer(const std::string& cause = {});
  // The same for the front's own connection (the tick's and the
  // timetable's reads), on the front's thread.
  bool AwaitFrontServer();
  // The connection the steps use; opened on first use, by the thread that
  // runs them. (The front's: see StepConnection.)
  storage::Database& StepDb();

  // Steps run on a worker pool: the tick starts none itself, 开始 only
  // switches automatic work on, and Busy() counts the pool's busy workers.
  void SetStepsElsewhere(std::function<int()> busy_workers);
  // A worker unticked a plan it could not load: recplansel follows on the
  // next tick and the front hears of it.
  void NotePlanUntickedElsewhere(int id);

  // ---- plans
  // Loads and checks the plan and its three rules; false with errmsg set.
  bool ValidatePlan(std::string_view id, std::string& errmsg);
  // Ticks a plan after ValidatePlan; a plan that fails stays unticked and its
  // message goes to hooks.plan_message (or the work log in red).
  bool TickPlan(int id);
  // Ticks or unticks the plan as the timetable does: a plan whose tick would
  // not change is left alone; ticking runs the plan check (TickPlan), which
  // leaves a broken plan unticked with its message. Keeps recplansel and
  // tells the front (plan_ticked / plan_unticked). Answers whether the plan
  // is ticked afterwards.
  bool SetPlanTick(int id, bool ticked);
  // The timetable closed the window of plan id and unticked it. Its queue
  // is closed, whatever plan is current. When it is the current plan,
  // PickPlan moves the run to the next ticked plan and reopens the queue for
  // it; with no plan ticked any more the current plan is emptied, and the
  // next list step ends automatic work. A step that runs finishes first: the
  // queue is closed and the pick made on the first tick after it has ended,
  // so a list step cannot reopen the closed plan's queue after it.
  void PlanWindowClosed(int id);
  // Restores the ticks of recplansel (each through TickPlan).
  void RestoreTicks(std::string_view recplansel);
  // The user selected a plan node: it becomes current, and unless a step
  // runs, the queue is reopened for it. Rebuilds settings.recplansel.
  void SelectPlan(int id);

  // ---- commands of the window
  void StartAuto();     // 开始
  void Stop();          // 停止
  bool CollectNow();    // 采集目录; false: refused while busy
  bool ProcessNow();    // 处理文章; false: refused while busy
  bool ProcessRow(int id);  // double-click on a row; false: refused while busy

  // ---- log
  void WriteLog(Pane pane, std::string_view text, Colour colour);
  // which: "" (采集源码, 分析数据, 发送代码), "all", "info", "codeview",
  // "codeview_fx", "codeview_post" or "codeview_result".
  void ClearPanes(std::string_view which);
  void AddSeparator(Pane pane);
  // The current time as log lines show it.
  std::string NowText() const;

  // The last list or article step found stage slots still empty.
  bool LastStepLackedStages() const { return missing_reported_.load(); }
  // The last list or article step failed: the list step ended before
  // queueing (other than by a stop), or the article step could not load its
  // plan or ended with an error code (a duplicate or a sensitive word is not
  // a failure), or stages were missing.
  bool LastStepFailed() const { return step_failed_.load(); }
  // An article's outcome could not be written to the database. Stays set:
  // a run loop ends on it even after the next BeginWork clears the stop.
  bool MarkFailed() const { return mark_failed_.load(); }

  // When set, a stop that makes a stage fail before anything was sent to the
  // target leaves the article unmarked (queued for the next run) instead of
  // marking it with the stage's code. The headless program sets it: its
  // signals are a service stop, not the user's 停止.
  void SetKeepQueuedOnStop(bool on) { keep_queued_on_stop_.store(on); }

  static constexpr const char* kBusyMessage = "正在执行采集，请停止后使用本项！";

 private:
  // An article step (run/article_step.h) keeps the article's own state and
  // uses the run's: its connection, log, rests and the step's outcome flags.
  friend class ArticleStep;
  // Gives the memory the article step freed back to the system.
  void TrimWorkingSet() const;
  mutable int untrimmed_steps_ = 0;  // a worker's article steps since its last trim
  void RunJob(std::function<void()> job);
  // A failed stage met a 429/503 (or a web API's 5xx): rests the plan (lease
  // mode) with its line and answers true; the caller leaves the article
  // queued.
  // With one run thread the run rests instead (see RestingUntil). An empty
  // title: the article already has its outcome, only the run rests.
  bool RestIfThrottled(int planid, const std::string& title);
  // Whether the run rests now (one run thread).
  bool Resting() const;
  // Waits until the rest has passed or `interrupted` answers true.
  void WaitOutRest(const std::function<bool()>& interrupted);
  std::optional<Throttle> TakeThrottle();
  // The post was answered 429/503: gives the article back to the queue
  // (its in-doubt mark undone) and rests, with a line. False when no such
  // answer came.
  bool GiveBackThrottled(const storage::TRDataFile& file);
  // Steps 2 to 4 of PickPlan: the selected ticked plan, else the next in the
  // rotation, becomes current. False (nothing changed) when none is ticked.
  bool ChoosePlan();
  // The pick after a closed window (see PlanWindowClosed), when no step runs.
  void PickAfterWindowClosed(int id);
  // The first unprocessed article of the open queue; for automatic work only
  // one of a ticked plan. `unticked` tells that the queue is of a plan that
  // is not ticked (nothing is taken from it then).
  std::optional<int> NextQueuedArticle(storage::Database& db, bool automatic, bool* unticked = nullptr);
  void OpenQueue(const std::string& plan);
  void CloseQueue();
  void UpdateButtons();
  void WriteAfterStep();
  // A write of the run's own state of an article (claim, files pending,
  // requeue) failed: the same stop as a failed mark.
  void NoteUnwritable(const std::string& error);
  // The server connection was lost in a step that then ends without
  // writing: says so (once per step) and remembers the article it held.
  void NoteServerLost(int id, int planid, const std::string& what);
  // A write after the post went out failed with the connection lost: waits
  // for the server (a worker only) and writes it again. False when it could
  // not be written; `error` holds why.
  bool WriteWhenServerBack(std::string& error, const std::function<bool(std::string*)>& write);

  void ReleaseArticle(storage::TRDataFile& file);
  void SetGridBusy(bool on);
  void NoteLoadedPlan(const storage::TRDataPlan& plan);
  std::vector<std::string> MissingArticleStages(const storage::TRDataPlan& plan,
                                                const storage::TRDataPost& post) const;
  std::vector<std::string> MissingListStages() const;
  void ReportMissing(const std::vector<std::string>& missing, const char* what);
  // An article's plan (or one of its rules) cannot be loaded: unticks it and
  // closes its queue, so that automatic work goes on with the other plans.
  void DropUnloadablePlan(int plan_id);

  storage::Database& db_;  // the front's (see StepConnection)
  const bool shared_steps_;
  std::unique_ptr<storage::Database> own_step_db_;  // the steps' own, when not shared
  bool step_db_tried_ = false;
  // An article whose in-doubt mark went to the server as the connection
  // was lost, before its post left (see AwaitServer); 0 when none.
  int unsent_doubt_mark_ = 0;
  storage::TRDATABASE& settings_;
  std::string holder_;
  LogSink& log_;
  PlanSet& plans_;
  RunState state_;
  StageTable stages_;
  ControllerHooks hooks_;
  Executor executor_;
  Clock clock_;
  std::function<int()> die_;

  std::atomic<bool> auto_mode_{false};
  std::atomic<bool> queue_empty_{false};
  std::atomic<int> idle_{0};
  std::atomic<int> ticks_{0};
  std::atomic<bool> modal_{false};
  std::atomic<int> article_delay_{0};
  std::atomic<bool> missing_reported_{false};
  std::atomic<bool> step_failed_{false};
  std::atomic<bool> mark_failed_{false};
  std::atomic<bool> keep_queued_on_stop_{false};
  int lease_seconds_ = 0;
  std::atomic<int64_t> rest_until_{0};
  std::atomic<int64_t> pause_until_{0};  // one run thread: see RestingUntil
  int backoff_ = 0;                      // the last backoff without Retry-After, seconds
  Reconnect reconnect_;
  bool reconnect_in_steps_ = false;
  std::atomic<bool> server_lost_{false};
  // The article (and plan) a step that lost the server held, and the
  // failure that told; given back by AwaitServer.
  int lost_article_ = 0;
  int lost_plan_ = 0;
  std::string lost_cause_;
  bool write_failed_before_ = false;  // state_.WriteFailed() as the step began
  std::function<int()> busy_workers_;
  // The run thread unticked a plan: the tick brings recplansel up to date,
  // so that only the front's thread writes the settings record.
  std::atomic<bool> ticks_changed_{false};
  mutable std::mutex mutex_;  // guards current_plan_, queue_plan_ and closed_plans_
  std::vector<int> closed_plans_;  // closed windows waiting for the running step to end
  std::string current_plan_;
  std::optional<std::string> queue_plan_;
  ButtonStates buttons_;
};

}  // namespace kestrin::run
