#include "run/controller.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>
#include <random>
#include <utility>
#include <thread>

#include "run/host_slots.h"
#include "run/stage_clock.h"
#include "storage/database.h"
#include "storage/errflag.h"
#include "storage/holder_name.h"
#include "storage/list_store.h"
#include "storage/plan_store.h"
#include "storage/local_time.h"
#include "storage/work_claims.h"

namespace kestrin::run {
namespace {

// Runs a stage under the stage clock (a no-op unless a benchmark installed one).
template <class Stage>
auto Timed(StageId id, const Stage& stage, ArticleStepData& data) {
  StageTimer timer(id);
  return stage(data);
}

std::optional<int> ParseInt(std::string_view text) {
  std::string trimmed = storage::TrimText(text);
  int value = 0;
  auto [ptr, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || ec != std::errc() || ptr != trimmed.data() + trimmed.size())
    return std::nullopt;
  return value;
}

bool AnyThumbnail(const std::vector<ListEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const ListEntry& e) { return !storage::TrimText(e.litpic).empty(); });
}

}  // namespace

// ---------------------------------------------------------------- RunThread

RunThread::RunThread() : thread_([this] { Loop(); }) {}

RunThread::~RunThread() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void RunThread::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void RunThread::Wait() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

bool RunThread::Idle() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty() && !running_;
}

void RunThread::Loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
    if (jobs_.empty()) break;  // quit with nothing left to do
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    lock.unlock();
    job();
    lock.lock();
    running_ = false;
    if (jobs_.empty()) idle_cv_.notify_all();
  }
  idle_cv_.notify_all();
}

// --------------------------------------------------------------- Controller

Controller::Controller(storage::Database& db, storage::TRDATABASE& settings, LogSink& log, PlanSet& plans,
                       StepConnection steps)
    : db_(db), shared_steps_(steps == StepConnection::kShared), settings_(settings), log_(log), plans_(plans) {
  clock_ = [] { return std::chrono::system_clock::now(); };
  holder_ = storage::HolderName(1);
  die_ = [] {
    static thread_local std::mt19937 engine{std::random_device{}()};
    return static_cast<int>(std::uniform_int_distribution<int>(0, 5)(engine));
  };
  UpdateButtons();
}

Controller::~Controller() = default;

std::string Controller::CurrentPlan() const {
  std::lock_guard lock(mutex_);
  return current_plan_;
}

void Controller::SetCurrentPlan(std::string id) {
  {
    std::lock_guard lock(mutex_);
    if (current_plan_ == id) return;
    current_plan_ = id;
  }
  if (hooks_.current_plan_changed) hooks_.current_plan_changed(id);
}

std::optional<std::string> Controller::QueuePlan() const {
  std::lock_guard lock(mutex_);
  return queue_plan_;
}

void Controller::OpenQueue(const std::string& plan) {
  {
    std::lock_guard lock(mutex_);
    queue_plan_ = plan;
  }
  if (hooks_.queue_changed) hooks_.queue_changed(plan);
}

void Controller::CloseQueue() {
  {
    std::lock_guard lock(mutex_);
    queue_plan_.reset();
  }
  if (hooks_.queue_changed) hooks_.queue_changed(std::nullopt);
}

void Controller::EndWork() {
  state_.EndWork();
  SetGridBusy(false);
}

void Controller::SetGridBusy(bool on) {
  if (hooks_.grid_busy) hooks_.grid_busy(on);
}

std::string Controller::NowText() const {
  return storage::FormatLocalTime(std::chrono::system_clock::to_time_t(clock_()), storage::kDateTimeFormat);
}

void Controller::WriteLog(Pane pane, std::string_view text, Colour colour) {
  log_.Write(pane, text, colour);
}

void Controller::AddSeparator(Pane pane) { log_.Write(pane, "", Colour::kBlack); }

void Controller::ClearPanes(std::string_view which) {
  if (which.empty()) {
    log_.Clear(Pane::kSource);
    log_.Clear(Pane::kAnalysis);
    log_.Clear(Pane::kSend);
  } else if (which == "all") {
    for (Pane p : {Pane::kWork, Pane::kSource, Pane::kAnalysis, Pane::kSend, Pane::kReturn})
      log_.Clear(p);
  } else if (which == "info") {
    log_.Clear(Pane::kWork);
  } else if (which == "codeview") {
    log_.Clear(Pane::kSource);
  } else if (which == "codeview_fx") {
    log_.Clear(Pane::kAnalysis);
  } else if (which == "codeview_post") {
    log_.Clear(Pane::kSend);
  } else if (which == "codeview_result") {
    log_.Clear(Pane::kReturn);
  }
}

void Controller::RunJob(std::function<void()> job) {
  auto guarded = [this, job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      EndWork();
      WriteLog(Pane::kWork, std::string("错误：") + e.what(), Colour::kRed);
    } catch (...) {
      EndWork();
      WriteLog(Pane::kWork, "错误：未知异常", Colour::kRed);
    }
  };
  if (executor_)
    executor_(std::move(guarded));
  else
    guarded();
}

void Controller::WriteAfterStep() {
  if (AutoMode())
    WriteLog(Pane::kWork, "\r\n状态：等待下一个操作……", Colour::kBlack);
  else
    WriteLog(Pane::kWork, "状态：运行已停止", Colour::kBlue);
}

void Controller::UpdateButtons() {
  ButtonStates b;
  if (AutoMode()) {
    b = ButtonStates{false, true, false, false};
  } else {
    b = ButtonStates{true, Busy(), true, true};
  }
  buttons_ = b;
}

// --------------------------------------------------------------------- tick

void Controller::Tick() {
  // 1. The front shows state().ResponseTimer().
  // 2. The network-busy flag is the timer's counting switch.
  if (state_.ResponseTimerCounting() && !state_.StopRequested()) state_.CountResponseSecond();
  // 3.
  int ticks = ++ticks_;
  // 4.
  if (modal_.load()) return;
  // 5.
  if (ticks >= 10) {
    ticks_ = 0;
    if (hooks_.timetable_check) hooks_.timetable_check();
  }
  // Closed windows the timetable left for the end of the step that was running.
  if (!Busy()) {
    std::vector<int> closed;
    {
      std::lock_guard lock(mutex_);
      closed.swap(closed_plans_);
    }
    for (int id : closed) PickAfterWindowClosed(id);
  }
  if (ticks_changed_.exchange(false)) settings_.recplansel = plans_.RecPlanSel();
  // 6. (A worker pool starts its own steps.)
  if (!busy_workers_ && !state_.ResponseTimerCounting()) {
    if (Busy() || !AutoMode() || Resting()) {
      idle_ = 0;
    } else {
      int idle = ++idle_;
      if (QueueEmpty() && idle > settings_.delaytime) {
        idle_ = 0;
        queue_empty_ = false;
        BeginWork();
        RunJob([this] {
          PickPlan();
          CollectList();
          EndWork();
          WriteAfterStep();
        });
      } else if (!QueueEmpty() && idle > ArticleDelay()) {
        idle_ = 0;
        BeginWork();
        RunJob([this] {
          bool ok = ProcessArticle({}, true);
          // An article left out for a duplicate or a sensitive word is an
          // ordinary outcome, not an interruption: no red line for it.
          const bool interrupted = !ok && (LastStepFailed() || StopRequested());
          // A stop the step asked for (a target found down) ends automatic
          // work as 停止 does; the other articles stay queued.
          if (StopRequested()) SetAutoMode(false);
          EndWork();
          if (interrupted)
            WriteLog(Pane::kWork, "\r\n" + NowText() + "\r\n" + "提示：操作中断", Colour::kRed);
          WriteAfterStep();
        });
      }
    }
  }
  // 7.
  UpdateButtons();
}

// -------------------------------------------------------------------- steps

void Controller::PickPlan() {
  if (StopRequested()) return;
  if (!ChoosePlan()) {
    state_.RequestStop();
    SetAutoMode(false);
    SetCurrentPlan("");
    WriteLog(Pane::kWork, "提示：请选择工作方案", Colour::kRed);
    return;
  }
  if (StopRequested()) return;
  OpenQueue(CurrentPlan());
}

bool Controller::ChoosePlan() {
  std::string chosen;
  std::vector<int> ticked = plans_.TickedIds();
  if (auto selected = plans_.Selected(); selected && plans_.IsTicked(*selected)) {
    chosen = std::to_string(*selected);
    plans_.Select(std::nullopt);  // the choice is used once
  }
  if (chosen.empty()) {
    if (ticked.empty()) return false;
    std::string current = CurrentPlan();
    if (ticked.size() == 1 || current.empty()) {
      chosen = std::to_string(ticked.front());
    } else {
      std::optional<int> cur = ParseInt(current);
      auto it = cur ? std::find(ticked.begin(), ticked.end(), *cur) : ticked.end();
      if (it == ticked.end() || std::next(it) == ticked.end())
        chosen = std::to_string(ticked.front());
      else
        chosen = std::to_string(*std::next(it));
    }
  }
  SetCurrentPlan(chosen);
  return true;
}

void Controller::PlanWindowClosed(int id) {
  if (Busy()) {
    std::lock_guard lock(mutex_);  // Tick closes and picks once the step has ended
    if (std::find(closed_plans_.begin(), closed_plans_.end(), id) == closed_plans_.end())
      closed_plans_.push_back(id);
    return;
  }
  PickAfterWindowClosed(id);
}

void Controller::PickAfterWindowClosed(int id) {
  // The user may have ticked the plan again since.
  if (plans_.IsTicked(id)) return;
  const std::string plan = std::to_string(id);
  // Stop empties the current plan but leaves the queue open: the queue is
  // closed whatever plan is current, or its articles would be taken after
  // the window.
  if (QueuePlan() == plan) CloseQueue();
  if (CurrentPlan() != plan) return;
  // No stop test here: between steps the stop flag is always set, and this
  // pick must still move the run off the closed plan.
  if (ChoosePlan()) {
    OpenQueue(CurrentPlan());
  } else {
    // Nothing ticked any more: no article of the closed plan is taken; the
    // next list step finds no plan and ends automatic work with its hint.
    SetCurrentPlan("");
    CloseQueue();
  }
}

void Controller::NoteLoadedPlan(const storage::TRDataPlan& plan) {
  if (plan.loaded) article_delay_ = plan.plandelay_column;
}

// Stages are named to the user in the words of the interface, never by
// their slot names.
std::vector<std::string> Controller::MissingListStages() const {
  std::vector<std::string> missing;
  if (!stages_.ChooseListUrl) missing.push_back("选择列表网址");
  if (!stages_.FetchListPage) missing.push_back("采集列表页");
  if (!stages_.CutListRegion) missing.push_back("截取列表区域");
  if (!stages_.ParseListItems) missing.push_back("分析文章列表");
  if (!stages_.ResolveThumbnails) missing.push_back("处理缩略图网址");
  if (!stages_.QueueListItems) missing.push_back("加入文章队列");
  return missing;
}

std::vector<std::string> Controller::MissingArticleStages(const storage::TRDataPlan&,
                                                          const storage::TRDataPost& post) const {
  std::vector<std::string> missing;
  if (!stages_.CollectArticlePages) missing.push_back("采集文章");
  if (!stages_.ProcessTitle) missing.push_back("处理标题");
  if (!stages_.CheckTarget) missing.push_back("检查重复");
  if (!stages_.CollectContentPages) missing.push_back("采集分页");
  if (!stages_.ProcessDataItems) missing.push_back("分析数据");
  if (!stages_.DownloadArticleFiles) missing.push_back("下载文件");
  if (!stages_.UploadArticleFiles) missing.push_back("上传附件");
  if (post.isreply && !stages_.PostArticleWithReplies) missing.push_back("发布文章及回复");
  if (!post.isreply && !stages_.PostArticle) missing.push_back("发布文章");
  return missing;
}

void Controller::ReportMissing(const std::vector<std::string>& missing, const char* what) {
  std::string names;
  for (const auto& n : missing) {
    if (!names.empty()) names += "、";
    names += n;
  }
  // Nothing can go on without these stages: automatic work ends here rather
  // than taking the same article again and again.
  bool was_auto = AutoMode();
  SetAutoMode(false);
  state_.RequestStop();
  missing_reported_ = true;
  step_failed_ = true;
  WriteLog(Pane::kWork,
           std::string("错误：本程序尚未提供以下处理环节：") + names + "，" + what +
               (was_auto ? "，自动运行已停止" : ""),
           Colour::kRed);
}

void Controller::ReleaseArticle(storage::TRDataFile& file) {
  if (stages_.ReleaseStep) stages_.ReleaseStep();
  file.ClearLists();
  file.key.Synword.clear();
  file.key.Synword.shrink_to_fit();
}

void Controller::CollectList() {
  StageTimer timer(StageId::kListStep);
  missing_reported_ = false;
  step_failed_ = false;
  if (StopRequested()) return;
  std::string plan_id = CurrentPlan();
  if (plan_id.empty()) return;
  std::string name = storage::PlanName(StepDb(), plan_id);
  if (!name.empty() && hooks_.tray_hint) hooks_.tray_hint("Kestrin2 个人版\r\n当前工作方案:" + name);
  ClearPanes("");
  AddSeparator(Pane::kWork);
  WriteLog(Pane::kWork, NowText() + "\r\n" + "执行：采集目录开始", Colour::kBlue);

  storage::TRDataPlan plan;
  storage::TRDataFile file;
  CloseQueue();
  rest_until_ = 0;
  TakeThrottle();  // only what this step meets counts
  server_lost_ = false;
  write_failed_before_ = state_.WriteFailed();
  // The server connection is gone: the list is read again once it is back.
  auto server_gone = [&] {
    if (!StepDb().connection_lost()) return false;
    NoteServerLost(0, 0, "本次目录采集不写入结果，恢复连接后重新采集");
    return true;
  };
  auto fail = [&](const std::string& message) {
    if (server_gone()) return ReleaseArticle(file);
    step_failed_ = true;
    WriteLog(Pane::kWork, message, Colour::kRed);
    ReleaseArticle(file);
  };
  storage::LoadPlan(StepDb(), plan, plan_id);
  NoteLoadedPlan(plan);
  if (storage::CheckPlan(plan) != 0) return fail(plan.errmsg);
  storage::LoadCj(StepDb(), file.cj, std::to_string(plan.rulecj));
  if (storage::CheckCj(file.cj) != 0) return fail(file.cj.errmsg);
  storage::LoadKey(StepDb(), file.key, std::to_string(plan.rulemg));
  if (storage::CheckKey(file.key) != 0) return fail(file.key.errmsg);

  bool all_ran = false;
  if (!StopRequested()) {
    if (auto missing = MissingListStages(); !missing.empty()) {
      ReportMissing(missing, "目录未采集");
      ReleaseArticle(file);
      return;
    }
    StepContext ctx{StepDb(), settings_, log_, state_};
    ListStepData data{ctx, plan, file, {}, {}, {}, 0};
    if (stages_.ChooseListUrl(data) && !StopRequested()) {
      SetGridBusy(true);
      if (stages_.FetchListPage(data) && !StopRequested() && stages_.CutListRegion(data) &&
          !StopRequested() && stages_.ParseListItems(data) && !StopRequested()) {
        if (AnyThumbnail(data.entries)) stages_.ResolveThumbnails(data);
        // A stop inside queueing makes it answer false: the queue stays
        // closed then, as after any other stop.
        if (!StopRequested()) all_ran = stages_.QueueListItems(data) && !StopRequested();
      }
      SetGridBusy(false);
    }
  }
  ReleaseArticle(file);
  if (!all_ran && server_gone()) return;
  if (!all_ran) {
    step_failed_ = !StopRequested();
    if (!StopRequested()) RestIfThrottled(plan.id, {});
    return;  // the queue stays closed until the next plan pick
  }
  // The queue of the plan this step collected for, not of whatever plan is
  // current now (a stop or a selection may have changed it meanwhile).
  OpenQueue(plan_id);
  if (settings_.autoupdate && hooks_.update_check && die_() == 0) {
    bool was_auto = AutoMode();
    SetAutoMode(false);
    state_.RequestStop();
    hooks_.update_check(was_auto ? "/auto" : "");
    SetAutoMode(was_auto);
  }
}

bool Controller::MarkArticle(int id, int errflag, bool chkflag, bool postflag) {
  StageTimer timer(StageId::kMarkArticle);
  SetGridBusy(false);
  std::string error;
  const std::string held_by = LeaseMode() && fenced_ ? holder_ : std::string();
  if (storage::MarkArticle(StepDb(), id, errflag, chkflag, postflag, &error, held_by)) {
    marked_ = true;
    fenced_ = false;
    return true;
  }
  if (error == storage::kClaimLostError) {
    // Another worker took the article over after this one's lease ran out:
    // its outcome is that worker's to write.
    WriteLog(Pane::kWork, "警告：本文的租约已过期并被其他工作线程接手，本线程放弃本文，不写入结果", Colour::kPurple);
    return false;
  }
  if (StepDb().connection_lost()) {
    // The in-doubt mark may have been committed with its answer lost: the
    // post did not leave, which is settled once the server is back.
    if (!marked_ && errflag == storage::kErrPostInDoubt) unsent_doubt_mark_ = id;
    // Before the first mark nothing went to the target: the step gives the
    // article up unmarked (RunArticle). After it (the post went out, or was
    // about to) the outcome must reach the row: written once the server is
    // back, else the mark before the post stands.
    if (!marked_) return false;
    auto write = [&](std::string* e) {
      return storage::MarkArticle(StepDb(), id, errflag, chkflag, postflag, e, held_by);
    };
    if (WriteWhenServerBack(error, write)) return true;
    if (StepDb().connection_lost()) return false;
  }
  // An outcome that cannot be recorded would have the article taken (and
  // perhaps posted) again: stop here. The flag outlives the step, so a run
  // loop that begins the next step (which clears the stop) still ends.
  NoteUnwritable(error);
  return false;
}

std::optional<int> Controller::NextQueuedArticle(storage::Database& db, bool automatic, bool* unticked) {
  if (unticked) *unticked = false;
  std::optional<std::string> queue = QueuePlan();
  if (!queue) return std::nullopt;
  if (queue->empty()) {
    if (!automatic) return storage::FirstQueuedArticle(db, std::nullopt);
    std::vector<int> ticked = plans_.TickedIds();
    if (ticked.empty()) return std::nullopt;
    return storage::FirstQueuedArticleOf(db, ticked, {});
  }
  std::optional<int> plan = ParseInt(*queue);
  if (!plan) return std::nullopt;
  if (automatic && !plans_.IsTicked(*plan)) {
    if (unticked) *unticked = true;
    return std::nullopt;
  }
  return storage::FirstQueuedArticle(db, plan);
}

void Controller::DropUnloadablePlan(int plan_id) {
  std::string id = std::to_string(plan_id);
  // The queue of that plan (or of every plan) would hand out the same article
  // again: close it, so the next step picks another plan.
  if (auto queue = QueuePlan(); queue && (queue->empty() || *queue == id)) {
    CloseQueue();
    queue_empty_ = true;
  }
  if (!plans_.IsTicked(plan_id)) return;
  plans_.SetTicked(plan_id, false);
  ticks_changed_ = true;  // recplansel follows on the next tick, on the front's thread
  if (hooks_.plan_unticked) hooks_.plan_unticked(plan_id);
  std::string message = "提示：方案[" + id + "]无法载入，已取消勾选";
  if (plans_.TickedIds().empty() && AutoMode()) {
    SetAutoMode(false);
    state_.RequestStop();
    message += "，自动运行已停止";
  } else if (AutoMode()) {
    message += "，继续处理其他方案";
  }
  WriteLog(Pane::kWork, message, Colour::kRed);
}

bool Controller::ProcessClaimedArticle(const storage::ArticleClaim& claim) {
  missing_reported_ = false;
  step_failed_ = false;
  rest_until_ = 0;
  return RunArticle(std::to_string(claim.id), &claim);
}

bool Controller::ProcessArticle(std::string id, bool automatic) {
  missing_reported_ = false;
  step_failed_ = false;
  if (StopRequested()) return false;
  id = storage::TrimText(id);
  if (id.empty()) {
    bool unticked = false;
    std::optional<int> next = NextQueuedArticle(StepDb(), automatic, &unticked);
    if (unticked) {
      // A plan that is not ticked (its window closed, or the user unticked
      // it) is never worked on automatically: the next step picks a ticked
      // plan, or ends automatic work when there is none.
      const std::string plan = QueuePlan().value_or("");
      CloseQueue();
      WriteLog(Pane::kWork, "提示：方案[" + plan + "]未勾选，不自动处理其文章", Colour::kGreen);
    }
    if (!next) {
      queue_empty_ = true;
      WriteLog(Pane::kWork, "没有待处理的文章", Colour::kBlack);
      return true;
    }
    id = std::to_string(*next);
  }
  const bool done = RunArticle(std::move(id), nullptr);
  if (done) backoff_ = 0;  // the next rest without Retry-After starts from the first backoff
  return done;
}

void Controller::TrimWorkingSet() const {
  // Each trim gives free pages back with madvise, and the kernel then stops
  // every other thread of the program to flush their address caches: with
  // several workers, trimming after every article cost more than a tenth of
  // the processor. Workers trim after every so many articles instead (and
  // do not ask the allocator how much is free, which locks every arena).
  constexpr int kArticlesPerTrim = 32;
  if (LeaseMode() && ++untrimmed_steps_ < kArticlesPerTrim) return;
  untrimmed_steps_ = 0;
  malloc_trim(0);
}

// An article step goes through these states, each with what holds in it:
//
//   claimed        the row is queued (actionflag 0) and held by this step
//                  (`held`); with leases every write is fenced by the hold
//                  (`fenced_`). Nothing has gone to the target.
//   stages         the stages before the post, one row of a table each: a
//                  stage entered renews the hold and records itself as the
//                  stage a death leaves on the row. A stop or a failure
//                  that is not the article's (the server gone, a 429/503,
//                  a service stop) releases the row unmarked; any other
//                  failure marks it with the stage's code. Only the
//                  forced post after a failed download marks and goes on.
//   in doubt       the mark before the post (`marked_`): the row left the
//                  queue and is never taken again by itself. From here an
//                  outcome is always written; a write the connection lost
//                  waits for the server.
//   posted         the post's answer said yes: postflag is on the row.
//   files pending  the row is back in the queue, held again under this
//                  step's name with a lease (`fenced_`), while the files go
//                  up after the post; a run that dies here leaves it for
//                  the next one to finish, never to post again.
//   done           the final mark; the hold has ended.
bool Controller::RunArticle(std::string id, const storage::ArticleClaim* claimed) {
  ClearPanes("");
  storage::TRDataFile file;
  storage::TRDataPlan plan;
  marked_ = false;
  fenced_ = true;
  TakeThrottle();  // only what this step meets counts
  // The step holds the article from its claim until a mark records an
  // outcome; a step that ends without one gives the article back to the
  // queue. (A run that dies leaves the hold standing: see ProcessArticle.)
  bool held = claimed != nullptr;
  bool unwritable = false;
  server_lost_ = false;
  write_failed_before_ = state_.WriteFailed();
  auto release = [&] {
    StageTimer timer(StageId::kRelease);
    if (held) storage::ReleaseClaim(StepDb(), claimed ? claimed->id : file.id, LeaseMode() ? holder_ : std::string());
    held = false;
    ReleaseArticle(file);
    TrimWorkingSet();
  };
  // The server connection is gone before the article's first mark: nothing
  // went to the target and nothing more can be written, so the step ends
  // with the article unmarked and still held (AwaitServer gives it back;
  // else its lease runs out for another machine).
  auto server_gone = [&](bool release_now = true) {
    if (marked_ || !StepDb().connection_lost()) return false;
    NoteServerLost(claimed ? claimed->id : file.id, claimed ? claimed->planid : file.planid,
                   "本文不写入任何结果，留在队列中，恢复连接后重新处理");
    SetGridBusy(false);
    held = false;
    if (release_now) release();
    return true;
  };
  auto mark = [&](int errflag, bool chkflag, bool postflag) {
    held = false;
    if (MarkArticle(file.id, errflag, chkflag, postflag)) return true;
    unwritable = true;
    server_gone(false);  // the caller releases
    return false;
  };
  {
    StageTimer timer(StageId::kLoadArticle);
    storage::LoadArticle(StepDb(), file, plan, id);
  }
  NoteLoadedPlan(plan);
  if (server_gone()) return false;
  if (!file.loaded) {
    step_failed_ = true;
    WriteLog(Pane::kWork, file.errmsg, Colour::kRed);
    // The row is there but its plan or one of its rules cannot be loaded.
    if (file.id > 0) DropUnloadablePlan(file.planid);
    release();
    return false;
  }
  SetCurrentPlan(std::to_string(file.planid));
  AddSeparator(Pane::kWork);
  WriteLog(Pane::kWork, NowText() + "\r\n" + "执行：开始处理文章:" + file.title, Colour::kBlue);
  WriteLog(Pane::kReturn, "\r\n--------------------------\r\n", Colour::kGrey);
  WriteLog(Pane::kReturn, NowText() + "\r\n" + "文章：" + file.title + "\r\n", Colour::kBlue);

  // A posted article whose files were still going up when its run ended.
  const std::optional<storage::PendingFiles> pending = storage::FilesPending(StepDb(), file.id);
  if (server_gone()) return false;
  {
    storage::Claim claim;
    if (claimed) {
      claim.ok = true;
      claim.was_held = claimed->was_held;
      claim.lapsed = claimed->lapsed;
      claim.deaths = claimed->deaths;
      claim.stage = claimed->stage;
    } else {
      const int64_t lease =
          LeaseMode() ? std::chrono::system_clock::to_time_t(StepDb().Now()) + lease_seconds_ : 0;
      claim = storage::ClaimArticle(StepDb(), file.id, holder_, pending ? storage::kErrUpload : storage::kErrPages,
                                    lease);
      if (!claim.ok && !claim.held_by.empty()) {
        WriteLog(Pane::kWork, "提示：本文正由" + claim.held_by + "处理，本次不处理", Colour::kPurple);
        ReleaseArticle(file);
        return false;
      }
    }
    if (!claim.ok) {
      if (server_gone()) return false;
      NoteUnwritable(claim.error);
      release();
      return false;
    }
    held = true;
    if (claim.lapsed)
      WriteLog(Pane::kWork, "提示：本文上次的处理者租约已过期（暂停或与数据库服务器断开），由本线程接手（不计入崩溃次数）",
               Colour::kPurple);
    if (claim.was_held) {
      const int code = claim.stage > 0 ? claim.stage : storage::kErrPages;
      if (claim.deaths >= 2) {
        step_failed_ = true;
        WriteLog(Pane::kWork,
                 "错误：程序已" + std::to_string(claim.deaths) +
                     "次在处理本文时中途退出（崩溃或被强行结束），本文不再自动处理，标记为“" +
                     storage::ErrflagLabel(code) + "”",
                 Colour::kRed);
        mark(code, false, false);
        release();
        return false;
      }
      WriteLog(Pane::kWork,
               "警告：上次运行在处理本文时中途退出（崩溃或被强行结束），重新处理；再次中途退出将标记为失败",
               Colour::kPurple);
    }
  }
  if (StopRequested()) {
    release();
    return false;
  }
  // Stages that are not built yet: the step runs the stages that exist and
  // ends, unmarked, where the first missing one would run.
  const std::vector<std::string> missing = MissingArticleStages(plan, file.post);

  SetGridBusy(true);
  StepContext ctx{StepDb(), settings_, log_, state_};
  ArticleStepData data{ctx, plan, file};
  // The stage the article enters: what a run that dies in it leaves behind.
  // A worker renews its lease here; one that lost it (taken over after the
  // lease ran out) gives the article up and writes nothing.
  bool lost = false;
  int64_t lease_until = claimed ? claimed->lease_until : 0;
  auto enter = [&](int code) {
    if (!held) return true;
    if (!LeaseMode() || !fenced_) {
      storage::SetClaimStage(StepDb(), file.id, code);
      return !server_gone();
    }
    // The lease is renewed once half of it is spent; before that the stage
    // alone is written (checked against the hold all the same), which
    // spares the other workers a write transaction per stage.
    const int64_t now = std::chrono::system_clock::to_time_t(StepDb().Now());
    if (lease_until - now > lease_seconds_ / 2) {
      if (storage::RecordHeldStage(StepDb(), file.id, holder_, code, &lost)) return true;
    } else if (storage::RenewArticleLease(StepDb(), file.id, file.planid, holder_, now + lease_seconds_, code, &lost)) {
      lease_until = now + lease_seconds_;
      return true;
    }
    if (server_gone()) return false;
    if (!lost) return true;  // a failed renewal keeps the old lease; the marks check the hold
    held = false;
    WriteLog(Pane::kWork, "警告：本文的租约已过期并被其他工作线程接手，本线程放弃本文", Colour::kPurple);
    SetGridBusy(false);
    release();
    return false;
  };
  // A stop between stages leaves the article unmarked: it stays queued.
  auto stopped = [&] {
    if (!StopRequested()) return false;
    SetGridBusy(false);
    release();
    return true;
  };
  auto lacking = [&](bool present) {
    if (present) return false;
    ReportMissing(missing, "文章未处理");
    SetGridBusy(false);
    release();
    return true;
  };
  // A stage that failed because of a stop, before anything was sent to the
  // target, leaves the article queued when the front asks for it (the
  // headless program's signals). Once posting has begun, the outcome is
  // always recorded, so that an article is never posted twice.
  auto stopped_before_post = [&] {
    if (!keep_queued_on_stop_.load() || !StopRequested()) return false;
    SetGridBusy(false);
    release();
    return true;
  };
  auto fail = [&](int errflag, bool chkflag) {
    // A stage that failed with the server gone (a read of the database) is
    // not the article's fault.
    if (server_gone()) return false;
    if (stopped_before_post()) return false;
    if (!marked_ && RestIfThrottled(file.planid, file.title)) {
      SetGridBusy(false);
      release();
      return false;
    }
    // A duplicate or a sensitive word is an outcome, not a failure.
    if (errflag != 1 && !chkflag) step_failed_ = true;
    mark(errflag, chkflag, false);
    release();
    return false;
  };
  auto finished = [&](bool published) {
    SetGridBusy(false);
    if (published) WriteLog(Pane::kWork, NowText() + "\r\n" + "状态：文章处理结束", Colour::kBlue);
    release();
    return published;
  };
  // "Posted, files pending": the files of a posted article go up after the
  // mark that says so, and the next run finishes an upload this one could
  // not (postflag stays whatever happens).
  auto files_pending = [&] {
    std::string error;
    const int64_t until =
        LeaseMode() ? std::chrono::system_clock::to_time_t(StepDb().Now()) + lease_seconds_ : 0;
    auto write = [&](std::string* e) {
      return storage::MarkFilesPending(StepDb(), file.id, holder_, file.DownFolder, file.FileList, e, until);
    };
    if (write(&error) || WriteWhenServerBack(error, write)) {
      held = true;
      fenced_ = true;
      lease_until = until;
      return true;
    }
    held = false;
    unwritable = true;
    if (error == storage::kClaimLostError) {
      // A step by hand took the in-doubt row while the post was out: its
      // outcome is that step's to write.
      WriteLog(Pane::kWork, "警告：本文已发布，但已被其他工作线程接手，本线程不上传附件，不写入结果",
               Colour::kPurple);
      return false;
    }
    if (!StepDb().connection_lost()) NoteUnwritable(error);
    return false;
  };
  // The upload after the post. `whole` is the mark when the files are all
  // up: 0, or the reply code when replies failed.
  auto upload_after_post = [&](int whole) {
    auto without_files = [&] {
      step_failed_ = true;
      // A service stop leaves the upload pending for the next run.
      if (keep_queued_on_stop_.load() && StopRequested()) return finished(false);
      mark(storage::kErrUpload, false, true);
      return finished(false);
    };
    if (!stages_.UploadArticleFiles) {
      ReportMissing(missing, "文章已发布，附件未上传");
      mark(storage::kErrUpload, false, true);
      return finished(false);
    }
    if (StopRequested()) return without_files();
    if (!enter(storage::kErrUpload)) return false;
    SetGridBusy(true);
    if (!Timed(StageId::kUploadArticleFiles, stages_.UploadArticleFiles, data)) return without_files();
    if (!mark(whole, false, true)) return finished(false);
    if (whole != 0) step_failed_ = true;
    return finished(whole == 0);
  };

  if (pending) {
    file.DownFolder = pending->folder;
    file.FileList = pending->files;
    WriteLog(Pane::kWork, "执行：文章已发布，继续上传附件", Colour::kBlue);
    return upload_after_post(0);
  }

  // The stages before the post, in order: one row each. A stage answers 0
  // (passed), 2 (a sensitive word: an outcome, not a failure) or another
  // value (failed). `code` is both the stage a run that dies in it leaves on
  // the row (the claim wrote the first one's) and the mark it fails with.
  struct BeforePost {
    StageId timer;
    int code;
    bool present;
    std::function<int()> run;
  };
  auto passes = [&data](const ArticleStage& stage) {
    return [&data, run = &stage] { return (*run)(data) ? 0 : 1; };
  };
  auto answers = [&data](const ArticleCodeStage& stage) {
    return [&data, run = &stage] { return (*run)(data); };
  };
  std::vector<BeforePost> before_post = {
      {StageId::kCollectArticlePages, storage::kErrPages, bool(stages_.CollectArticlePages),
       passes(stages_.CollectArticlePages)},
      {StageId::kProcessTitle, storage::kErrTitle, bool(stages_.ProcessTitle), answers(stages_.ProcessTitle)},
      {StageId::kCheckTarget, storage::kErrCheck, bool(stages_.CheckTarget), passes(stages_.CheckTarget)},
      {StageId::kCollectContentPages, storage::kErrContentPages, bool(stages_.CollectContentPages),
       passes(stages_.CollectContentPages)},
      {StageId::kProcessDataItems, storage::kErrDataItems, bool(stages_.ProcessDataItems),
       answers(stages_.ProcessDataItems)},
      {StageId::kDownloadArticleFiles, storage::kErrDownload, bool(stages_.DownloadArticleFiles),
       passes(stages_.DownloadArticleFiles)},
  };
  // Files go up before the post when the plan says so (else after it).
  if (plan.postsort)
    before_post.push_back({StageId::kUploadArticleFiles, storage::kErrUpload, bool(stages_.UploadArticleFiles),
                           passes(stages_.UploadArticleFiles)});
  for (size_t i = 0; i < before_post.size(); ++i) {
    const BeforePost& stage = before_post[i];
    if (i > 0 && stopped()) return false;
    if (lacking(stage.present)) return false;
    if (i > 0 && !enter(stage.code)) return false;
    int answer = 0;
    {
      StageTimer timer(stage.timer);
      answer = stage.run();
    }
    if (answer == 0) continue;
    // The duplicate check leaves its own code (1: the target has it).
    if (stage.code == storage::kErrCheck) return fail(file.errflag != 0 ? file.errflag : stage.code, false);
    if (stage.code != storage::kErrDownload || !plan.forcepost || stopped_before_post())
      return fail(stage.code, answer == 2);
    // Files that failed to come down do not keep a plan that posts anyway
    // from posting: the download's mark first, then on.
    if (!mark(storage::kErrDownload, false, false)) {
      release();
      return false;
    }
    SetGridBusy(true);
  }
  if (stopped()) return false;
  const bool reply = file.post.isreply;
  const int post_code = reply ? storage::kErrReply : storage::kErrPost;
  if (lacking(reply ? bool(stages_.PostArticleWithReplies) : bool(stages_.PostArticle))) return false;
  if (!enter(post_code)) return false;

  // The post commits each point as it is reached. Just before it goes out
  // the article is marked "in doubt", so that a run killed while it waits
  // for the answer (or while it writes the outcome) never takes it again;
  // the answer settles the mark. In reply mode the posted mark (with the
  // reply code until the replies are through) comes before any reply. On a
  // file the in-doubt, posted and files-pending marks reach the disk before
  // the next request (storage::MarkArticle); the step's other writes may
  // wait for a checkpoint.
  auto commit_posted = [&](bool replies_to_come) {
    if (replies_to_come) return mark(storage::kErrReply, false, true);
    if (!plan.postsort) return files_pending();
    return mark(0, false, true);
  };
  PostProgress progress([&] { return mark(storage::kErrPostInDoubt, false, false); },
                        [&] { return commit_posted(reply); });
  data.post = &progress;
  SetGridBusy(true);
  const bool posted = reply ? Timed(StageId::kPostArticle, stages_.PostArticleWithReplies, data)
                            : Timed(StageId::kPostArticle, stages_.PostArticle, data);
  data.post = nullptr;
  if (unwritable) return finished(false);

  if (posted) {
    // Replies through (or a stage that said success without saying so on
    // the way): the posted mark, files pending when they go up next.
    if ((progress.state() != PostState::kPosted || reply) && !commit_posted(false)) return finished(false);
    if (plan.postsort) return finished(true);
    return upload_after_post(0);
  }
  step_failed_ = true;
  switch (progress.state()) {
    case PostState::kPosted:
      // On the target, a reply (or the reply frame) failed: the posted mark
      // with the reply code stands; the files still go up.
      if (plan.postsort) return finished(false);
      if (!commit_posted(false)) return finished(false);
      return upload_after_post(storage::kErrReply);
    case PostState::kSending:
      // A site that answered the post with a 5xx or 429 rests all the same.
      RestIfThrottled(file.planid, {});
      step_failed_ = true;
      WriteLog(Pane::kWork,
               "警告：文章已发出但没有收到结果，发布结果未知（可能未发送，也可能已发布），已标记为“" +
                   storage::ErrflagLabel(storage::kErrPostInDoubt) +
                   "”；请到目标网站核对后，在未发布文章列表中标记为已发布或重新发送",
               Colour::kPurple);
      return finished(false);
    case PostState::kNotDelivered:
      // The target has nothing: a service stop gives the article back to
      // the queue, anything else records the failed post.
      if (keep_queued_on_stop_.load() && StopRequested()) {
        std::string error;
        if (!storage::RequeueArticle(StepDb(), file.id, &error) && !StepDb().connection_lost()) NoteUnwritable(error);
        step_failed_ = false;
        return finished(false);
      }
      mark(post_code, false, false);
      return finished(false);
    case PostState::kRefused:
      // 429 or 503 to the post: the target said it did not take the
      // article now. It goes back to the queue and the run rests.
      if (GiveBackThrottled(file)) return finished(false);
      mark(post_code, false, false);
      return finished(false);
    case PostState::kNotSent:
      break;
  }
  return fail(post_code, false);
}

void Controller::SetLeaseHolder(std::string holder, int lease_seconds) {
  holder_ = std::move(holder);
  lease_seconds_ = std::max(1, lease_seconds);
}

void Controller::SetStepsElsewhere(std::function<int()> busy_workers) {
  busy_workers_ = std::move(busy_workers);
}

void Controller::NotePlanUntickedElsewhere(int id) {
  ticks_changed_ = true;
  if (hooks_.plan_unticked) hooks_.plan_unticked(id);
}

std::optional<Throttle> Controller::TakeThrottle() {
  if (!stages_.TakeThrottle) return std::nullopt;
  return stages_.TakeThrottle();
}

bool Controller::RestIfThrottled(int planid, const std::string& title) {
  std::optional<Throttle> throttle = TakeThrottle();
  if (!throttle) return false;
  // Rests end on whole seconds: counted from the next one, a rest is never
  // shorter than the site asked (from this one, up to a second shorter).
  const auto since_epoch = (clock_() + StepDb().ClockOffset()).time_since_epoch();
  const int64_t now = std::chrono::ceil<std::chrono::seconds>(since_epoch).count();
  int64_t until = 0;
  if (LeaseMode()) {
    until = storage::RestPlan(StepDb(), planid, now, throttle->retry_after);
    // The host that asked rests for every plan that reaches it, not only
    // for this one (see WorkerPool).
    if (until > 0) run::HostSlots::Shared().Rest(throttle->host, until);
  } else {
    // One run thread: the run rests, with the backoff the plans' rests use.
    int rest = 0;
    if (throttle->retry_after) {
      rest = std::max(0, *throttle->retry_after);
    } else {
      backoff_ = backoff_ <= 0 ? storage::kFirstBackoffSeconds : std::min(backoff_ * 2, storage::kMaxBackoffSeconds);
      rest = backoff_;
    }
    until = now + rest;
    pause_until_ = until;
  }
  rest_until_ = until;
  step_failed_ = false;  // the site's wish, not a failure of the step
  const std::string how =
      throttle->retry_after ? "（网站要求等待" + std::to_string(*throttle->retry_after) + "秒）" : "（按退避时间）";
  const bool slower = throttle->status == 429 || throttle->status == 503;
  WriteLog(Pane::kWork,
           "提示：网站" + throttle->host + "回应HTTP " + std::to_string(throttle->status) +
               (slower ? "，要求降低访问频率；" : "，暂时不可用；") +
               (LeaseMode() ? "方案[" + std::to_string(planid) + "]暂停到" : std::string("运行暂停到")) +
               storage::FormatLocalTime(static_cast<std::time_t>(until), storage::kDateTimeFormat) + how +
               (title.empty() ? std::string() : "，文章“" + title + "”留在队列中，稍后再处理"),
           Colour::kPurple);
  return true;
}

bool Controller::GiveBackThrottled(const storage::TRDataFile& file) {
  if (!RestIfThrottled(file.planid, file.title)) return false;
  std::string error;
  if (!storage::RequeueArticle(StepDb(), file.id, &error) && !StepDb().connection_lost()) NoteUnwritable(error);
  return true;
}

bool Controller::Resting() const {
  const int64_t until = pause_until_.load();
  if (until <= 0) return false;
  const int64_t now = std::chrono::floor<std::chrono::seconds>(clock_().time_since_epoch()).count();
  return now < until;
}

void Controller::WaitOutRest(const std::function<bool()>& interrupted) {
  while (Resting() && !(interrupted && interrupted())) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void Controller::NoteUnwritable(const std::string& error) {
  SetAutoMode(false);
  state_.RequestStop();
  mark_failed_ = true;
  step_failed_ = true;
  WriteLog(Pane::kWork, "错误：文章处理结果无法写入数据库（" + error + "），自动运行已停止", Colour::kRed);
}

void Controller::SetReconnect(Reconnect reconnect, bool during_steps) {
  reconnect_ = std::move(reconnect);
  reconnect_in_steps_ = during_steps;
}

void Controller::NoteServerLost(int id, int planid, const std::string& what) {
  // The server's fault, not the step's (a list that could not be queued
  // with the server gone is read again).
  step_failed_ = false;
  if (!write_failed_before_) state_.ClearWriteFailure();
  if (server_lost_.exchange(true)) return;
  lost_article_ = id;
  lost_plan_ = planid;
  lost_cause_ = StepDb().error();
  WriteLog(Pane::kWork, "警告：与数据库服务器的连接已断开，" + what, Colour::kPurple);
}

bool Controller::WriteWhenServerBack(std::string& error, const std::function<bool(std::string*)>& write) {
  if (!StepDb().connection_lost()) return false;
  if (!reconnect_ || !reconnect_in_steps_) {
    server_lost_ = true;
    WriteLog(Pane::kWork,
             "警告：与数据库服务器的连接已断开，本文已发出，其结果未能写入，保持“" +
                 storage::ErrflagLabel(storage::kErrPostInDoubt) + "”；请到目标网站核对后在未发布文章列表中处理",
             Colour::kPurple);
    return false;
  }
  WriteLog(Pane::kWork, "警告：与数据库服务器的连接已断开，本文已发出，恢复连接后写入其结果", Colour::kPurple);
  while (reconnect_(StepDb(), error)) {
    error.clear();
    if (write(&error)) {
      WriteLog(Pane::kWork, "提示：本文的结果已写入", Colour::kGreen);
      return true;
    }
    if (!StepDb().connection_lost()) return false;  // another failure: the caller says so
  }
  // Work stopped while waiting: the mark before the post stands.
  server_lost_ = true;
  WriteLog(Pane::kWork,
           "警告：运行已停止，本文的结果未能写入，保持“" + storage::ErrflagLabel(storage::kErrPostInDoubt) +
               "”；请到目标网站核对后在未发布文章列表中处理",
           Colour::kPurple);
  return false;
}

bool Controller::AwaitServer(const std::string& cause) {
  if (!StepDb().connection_lost()) return true;
  std::string why = !cause.empty() ? cause : !lost_cause_.empty() ? lost_cause_ : StepDb().error();
  if (!reconnect_ || !reconnect_(StepDb(), why)) return false;
  server_lost_ = false;
  if (const int id = std::exchange(unsent_doubt_mark_, 0); id > 0 && storage::RequeueUnsentInDoubt(StepDb(), id))
    WriteLog(Pane::kWork,
             "提示：文章（编号" + std::to_string(id) + "）发布前的“" + storage::ErrflagLabel(storage::kErrPostInDoubt) +
                 "”标记已写入但连接断开前未得到确认；文章没有发出，已放回队列",
             Colour::kGreen);
  if (lost_article_ > 0) {
    storage::ReleaseClaim(StepDb(), lost_article_, holder_);
    if (LeaseMode()) storage::ReleasePlanSlot(StepDb(), lost_plan_, holder_);
  }
  lost_article_ = 0;
  lost_plan_ = 0;
  lost_cause_.clear();
  return true;
}

bool Controller::AwaitFrontServer() {
  if (shared_steps_) return AwaitServer();
  if (!db_.connection_lost()) return true;
  return reconnect_ && reconnect_(db_, db_.error());
}

storage::Database& Controller::StepDb() {
  if (shared_steps_) return db_;
  if (!own_step_db_) own_step_db_ = std::make_unique<storage::Database>();
  if (!step_db_tried_ && db_.is_open()) {
    // Opened by the first step, on its thread, which then owns it. A
    // failure shows in the step's reads, with its cause.
    step_db_tried_ = true;
    if (!own_step_db_->OpenLike(db_))
      WriteLog(Pane::kWork, "错误：运行线程无法打开数据库（" + own_step_db_->error() + "）", Colour::kRed);
  }
  return *own_step_db_;
}

void Controller::ReportPostsInDoubt() {
  for (const storage::QueueRow& row : storage::PostsInDoubt(db_))
    WriteLog(Pane::kWork,
             "警告：文章“" + row.title + "”（编号" + std::to_string(row.id) + "，方案" +
                 std::to_string(row.planid) + "）" + storage::ErrflagText(storage::kErrPostInDoubt) +
                 "，请到目标网站核对后在未发布文章列表中标记为已发布或重新发送",
             Colour::kPurple);
}

// -------------------------------------------------------------------- plans

bool Controller::ValidatePlan(std::string_view id, std::string& errmsg) {
  storage::TRDataPlan plan;
  storage::LoadPlan(db_, plan, id);
  NoteLoadedPlan(plan);
  if (storage::CheckPlan(plan) != 0) {
    errmsg = plan.errmsg;
    return false;
  }
  storage::TRDataCj cj;
  storage::LoadCj(db_, cj, std::to_string(plan.rulecj));
  if (storage::CheckCj(cj) != 0) {
    errmsg = cj.errmsg;
    return false;
  }
  storage::TRDataKey key;
  storage::LoadKey(db_, key, std::to_string(plan.rulemg));
  if (storage::CheckKey(key) != 0) {
    errmsg = key.errmsg;
    return false;
  }
  storage::TRDataPost post;
  storage::LoadPost(db_, post, std::to_string(plan.rulepost));
  if (storage::CheckPost(post) != 0) {
    errmsg = post.errmsg;
    return false;
  }
  errmsg.clear();
  return true;
}

bool Controller::TickPlan(int id) {
  std::string errmsg;
  bool ok = ValidatePlan(std::to_string(id), errmsg);
  plans_.SetTicked(id, ok);
  if (!ok) {
    if (hooks_.plan_message)
      hooks_.plan_message(errmsg);
    else
      WriteLog(Pane::kWork, errmsg, Colour::kRed);
  }
  return ok;
}

bool Controller::SetPlanTick(int id, bool ticked) {
  if (!plans_.Contains(id)) return false;
  if (plans_.IsTicked(id) == ticked) return ticked;
  if (ticked) {
    if (!TickPlan(id)) return false;  // the plan check said why
  } else {
    plans_.SetTicked(id, false);
  }
  settings_.recplansel = plans_.RecPlanSel();
  if (ticked && hooks_.plan_ticked) hooks_.plan_ticked(id);
  if (!ticked && hooks_.plan_unticked) hooks_.plan_unticked(id);
  return ticked;
}

void Controller::RestoreTicks(std::string_view recplansel) {
  std::vector<int> ids = ParsePlanIds(recplansel);
  for (const PlanNode& node : plans_.Nodes())
    if (std::find(ids.begin(), ids.end(), node.id) != ids.end()) TickPlan(node.id);
}

void Controller::SelectPlan(int id) {
  plans_.Select(id);
  SetCurrentPlan(std::to_string(id));
  if (!Busy()) OpenQueue(std::to_string(id));
  settings_.recplansel = plans_.RecPlanSel();
}

// ----------------------------------------------------------------- commands

void Controller::StartAuto() {
  if (busy_workers_) {  // the pool follows AutoMode()
    SetAutoMode(true);
    UpdateButtons();
    return;
  }
  SetAutoMode(true);
  idle_ = ArticleDelay();
  UpdateButtons();
  // A step already running: the tick starts the next one.
  if (Busy()) return;
  // Only an article automatic work may take (one of a ticked plan) is left
  // for the tick; otherwise a plan is picked and its list collected.
  if (NextQueuedArticle(db_, true)) return;
  state_.ResetResponseTimer();
  idle_ = 0;
  BeginWork();
  RunJob([this] {
    PickPlan();
    if (!StopRequested()) CollectList();
    EndWork();
  });
}

void Controller::Stop() {
  state_.RequestStop();
  SetAutoMode(false);
  SetCurrentPlan("");
  if (Busy()) WriteLog(Pane::kWork, "执行：正在停止……", Colour::kGrey);
  UpdateButtons();
}

bool Controller::CollectNow() {
  if (Busy()) return false;
  state_.ResetResponseTimer();
  idle_ = 0;
  BeginWork();
  RunJob([this] {
    PickPlan();
    if (!StopRequested()) {
      CollectList();
      WriteLog(Pane::kWork, "状态：运行已停止", Colour::kBlue);
    }
    EndWork();
  });
  return true;
}

bool Controller::ProcessNow() {
  if (Busy()) return false;
  BeginWork();
  RunJob([this] {
    if (!ProcessArticle()) {
      if (StopRequested())
        WriteLog(Pane::kWork, "\r\n" + NowText() + "\r\n" + "提示：操作中断", Colour::kRed);
      WriteLog(Pane::kWork, "状态：运行已停止", Colour::kBlue);
    }
    EndWork();
  });
  return true;
}

bool Controller::ProcessRow(int id) {
  if (Busy()) return false;
  BeginWork();
  RunJob([this, id] {
    ProcessArticle(std::to_string(id));
    EndWork();
  });
  return true;
}

}  // namespace kestrin::run
