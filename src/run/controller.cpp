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

#include "run/article_step.h"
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
  return ArticleStep(*this, std::to_string(claim.id), &claim).Run();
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
  const bool done = ArticleStep(*this, std::move(id), nullptr).Run();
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
    // for this one (see WorkerPool), and on a server for every machine.
    if (until > 0) {
      run::HostSlots::Shared().Rest(throttle->host, until);
      if (StepDb().is_server() && !storage::RestHost(StepDb(), throttle->host, until))
        WriteLog(Pane::kWork, "警告：无法把网站" + throttle->host + "的暂停写入数据库，其他计算机仍会访问它", Colour::kPurple);
    }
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
  const std::string doubt = storage::ErrflagLabel(storage::kErrPostInDoubt);
  if (!reconnect_ || !reconnect_(StepDb(), why)) {
    // The mark may have landed: the row then stays in doubt until the user
    // settles it, which is safe, as the post never left.
    if (const int id = std::exchange(unsent_doubt_mark_, 0); id > 0)
      WriteLog(Pane::kWork,
               "警告：运行已停止，文章（编号" + std::to_string(id) + "）发布前的“" + doubt +
                   "”标记可能已写入，文章没有发出；若它在未发布文章列表中保持“" + doubt + "”，请核对后重新发送",
               Colour::kPurple);
    return false;
  }
  server_lost_ = false;
  if (const int id = std::exchange(unsent_doubt_mark_, 0); id > 0) {
    if (storage::RequeueUnsentInDoubt(StepDb(), id, LeaseMode() ? holder_ : std::string()))
      WriteLog(Pane::kWork,
               "提示：文章（编号" + std::to_string(id) + "）发布前的“" + doubt +
                   "”标记已写入但连接断开前未得到确认；文章没有发出，已放回队列",
               Colour::kGreen);
    else if (StepDb().QueryInt("select actionflag from list where id=" + std::to_string(id)).value_or(0) != 0)
      // Settled or re-sent by hand meanwhile (and perhaps marked by the
      // worker that took it since): that outcome stands.
      WriteLog(Pane::kWork,
               "提示：文章（编号" + std::to_string(id) + "）在连接断开期间已由他人处理，本线程不再处理，保持其现有结果",
               Colour::kPurple);
  }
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
