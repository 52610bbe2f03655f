// The loops that take work without the window: the timed loop of automatic
// work (a tick a second, steps on a run thread) and the drain (every ticked
// plan's list once, then its queue). The window drives the same Tick() from
// its own timer.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "run/controller.h"
#include "run/plan_set.h"
#include "run/worker_pool.h"
#include "storage/database.h"
#include "storage/list_store.h"

namespace kestrin::run {

bool Controller::RunTimed(bool timed, bool any_ticked, const std::function<bool()>& interrupted,
                          const std::function<void()>& started) {
  RunThread thread;
  SetExecutor([&thread](std::function<void()> job) { thread.Post(std::move(job)); });
  if (settings_.isauto)
    SetAutoMode(true);  // the timer starts the first step
  else if (any_ticked)
    StartAuto();  // as the 开始 button: collect at once
  else
    WriteLog(Pane::kWork, "提示：没有勾选的方案，等待定时方案的时间段", Colour::kGreen);
  if (started) started();

  using SteadyClock = std::chrono::steady_clock;
  SteadyClock::time_point next_tick = SteadyClock::now() + std::chrono::seconds(1);
  while (!interrupted() && !MarkFailed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The server went away under the last step: it is waited for between
    // steps, on the run thread (whose connection it is), before the tick
    // starts another; and under the tick's own reads, here.
    if (!Busy() && thread.Idle() && LastStepLostServer()) {
      bool back = false;
      thread.Post([this, &back] { back = AwaitServer(); });
      thread.Wait();
      if (!back) break;
    }
    if (!Busy() && thread.Idle() && db_.connection_lost() && !AwaitFrontServer()) break;
    if (SteadyClock::now() >= next_tick) {
      Tick();
      next_tick += std::chrono::seconds(1);
    }
    if (!timed && !AutoMode() && !Busy() && thread.Idle()) break;
  }
  if (interrupted() || MarkFailed()) Stop();
  thread.Wait();
  SetExecutor(nullptr);
  // Automatic work runs until stopped; it ends by itself only when it could
  // not go on (nothing ticked any more, stages missing).
  return LastStepFailed() || LastStepLackedStages();
}

bool Controller::RunTimedOnPool(WorkerPool& pool, bool timed, bool any_ticked,
                                const std::function<bool()>& interrupted, const std::function<void()>& started) {
  if (settings_.isauto || any_ticked)
    SetAutoMode(true);
  else
    WriteLog(Pane::kWork, "提示：没有勾选的方案，等待定时方案的时间段", Colour::kGreen);
  pool.Follow(settings_);
  if (started) started();

  using SteadyClock = std::chrono::steady_clock;
  SteadyClock::time_point next_tick = SteadyClock::now() + std::chrono::seconds(1);
  while (!interrupted() && !pool.MarkFailed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (SteadyClock::now() < next_tick) continue;
    next_tick += std::chrono::seconds(1);
    // The server went away under the timetable's reads: waited for here (the
    // workers wait on their own connections).
    if (db_.connection_lost() && !AwaitFrontServer()) break;
    Tick();
    if (AutoMode() && plans_.TickedIds().empty()) {
      // As a list step that finds no plan: automatic work ends.
      SetAutoMode(false);
      WriteLog(Pane::kWork, "提示：请选择工作方案", Colour::kRed);
    }
    pool.Follow(settings_);
    if (!timed && !AutoMode() && !pool.Running()) break;
  }
  Stop();
  pool.Stop();
  pool.Join();
  return pool.LackedStages() || pool.MarkFailed();
}

bool Controller::Drain(const std::function<bool()>& interrupted, const std::function<void()>& started) {
  if (started) started();
  auto begin = [&] {
    BeginWork();
    if (interrupted()) state_.RequestStop();
  };
  bool failed = false;
  // A mark that could not be written ends the drain at once, and so does a
  // stop the step asked for itself (a target found down): the articles
  // still queued stay queued.
  auto finished = [&] {
    const bool asked_by_step = StopRequested() && !interrupted();
    EndWork();
    failed = failed || LastStepFailed();
    return LastStepLackedStages() || MarkFailed() || asked_by_step;
  };
  bool ended = false;
  // A step that lost the server is taken again once it is back.
  auto lost = [&] {
    if (!StepDb().connection_lost()) return false;
    if (!AwaitServer()) ended = true;
    return !ended;
  };
  const std::vector<int> ticked = plans_.TickedIds();
  for (size_t i = 0; i < ticked.size() && !interrupted(); ++i) {
    SetCurrentPlan(std::to_string(ticked[i]));
    begin();
    CollectList();
    if ((ended = finished())) break;
    WaitOutRest(interrupted);
    if (lost()) --i;
    if (ended) break;
  }
  std::vector<int> done;
  while (!ended && !interrupted()) {
    std::vector<int> plans = plans_.TickedIds();
    if (plans.empty()) break;
    std::optional<int> next = storage::FirstQueuedArticleOf(StepDb(), plans, done);
    if (!next) {
      if (lost()) continue;
      break;
    }
    begin();
    ProcessArticle(std::to_string(*next));
    ended = finished();
    // A site that asked for a rest gets it before the next article; the
    // article that met it stays queued for a later run.
    if (!ended) WaitOutRest(interrupted);
    if (!ended && lost()) continue;
    done.push_back(*next);  // taken once per run, whatever became of it
  }
  WriteLog(Pane::kWork, "状态：运行已停止", Colour::kBlue);
  return failed;
}

}  // namespace kestrin::run
