#include "cli/run_command.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/exit_codes.h"
#include "collect/stages.h"
#include "collect/synonyms.h"
#include "net/ftp_worker.h"
#include "net/http_client.h"
#include "publish/stages.h"
#include "publish/post_stages.h"
#include "run/controller.h"
#include "run/data_folder.h"
#include "run/startup.h"
#include "run/timetable.h"
#include "storage/list_store.h"
#include "storage/local_time.h"

namespace kestrin::cli {
namespace {

// The number of the first SIGINT/SIGTERM/SIGHUP, 0 before. The handler also
// raises the run's stop flag (a lock-free atomic store), so a running step
// ends at its next stop test and leaves its article queued. A second signal
// ends the process at once: nothing is marked then either (a mark is one
// transaction, which SQLite rolls back when it was not committed).
volatile sig_atomic_t g_signalled = 0;
std::atomic<run::RunState*> g_state{nullptr};
std::function<void()> g_started_observer;
std::mutex g_observer_mutex;

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<run::RunState*>::is_always_lock_free);

int SignalExitCode(int signo) {
  switch (signo) {
    case SIGHUP: return kExitSigHup;
    case SIGINT: return kExitSigInt;
    default: return kExitSigTerm;
  }
}

extern "C" void OnStopSignal(int signo) {
  if (g_signalled) _exit(SignalExitCode(signo));
  g_signalled = signo;
  if (run::RunState* state = g_state.load()) state->RequestStop();
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Installs the stop handlers for the life of the object.
class StopSignals {
 public:
  explicit StopSignals(run::RunState& state) {
    g_signalled = 0;
    g_state = &state;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int signo : kStopSignals) sigaddset(&sa.sa_mask, signo);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &sa, &old_[i]);
  }
  ~StopSignals() {
    for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &old_[i], nullptr);
    g_state = nullptr;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_[std::size(kStopSignals)] {};
};

// The exit status of a run: a mark that could not be written (which ends
// the run) first, then a stop by signal, then a step that could not write
// (the database cannot be written), then a failed step.
int RunExitCode(run::Controller& controller, bool step_failed) {
  if (controller.MarkFailed()) return kExitDatabase;
  if (g_signalled) return SignalExitCode(g_signalled);
  if (controller.state().WriteFailed()) return kExitDatabase;
  return step_failed ? kExitStepFailed : kExitOk;
}

const char* AnsiColour(run::Colour colour) {
  switch (colour) {
    case run::Colour::kRed: return "\033[31m";
    case run::Colour::kBlue: return "\033[34m";
    case run::Colour::kGreen: return "\033[32m";
    case run::Colour::kGrey: return "\033[90m";
    case run::Colour::kPurple: return "\033[35m";
    case run::Colour::kBlack: return "";
  }
  return "";
}

std::string Unix(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += '\n';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Today() { return storage::FormatLocalTime(std::time(nullptr), storage::kDateFormat); }

// Prints the work log (every pane with --verbose) to the output, coloured on
// a terminal, and appends the same lines to the day's log file.
class LogPrinter {
 public:
  LogPrinter(run::LogSink& sink, std::ostream& out, const std::string& data_dir, bool verbose,
             std::ostream& err)
      : sink_(sink), out_(out), verbose_(verbose) {
    colour_ = (&out == &std::cout) && isatty(STDOUT_FILENO);
    std::string folder = (std::filesystem::path(data_dir) / "logs").string();
    std::string error;
    if (run::EnsurePrivateFolder(folder, &error)) {
      path_ = (std::filesystem::path(folder) / ("kestrin-" + Today() + ".log")).string();
      run::EnsurePrivateFile(path_, &error);
      file_.open(path_, std::ios::app | std::ios::binary);
    }
    if (!file_.is_open()) err << "警告：无法写入日志文件 " << folder << " " << error << "\n";
    id_ = sink_.AddListener([this](const run::LogLine& line) { Print(line); });
  }
  ~LogPrinter() { sink_.RemoveListener(id_); }
  LogPrinter(const LogPrinter&) = delete;
  LogPrinter& operator=(const LogPrinter&) = delete;

 private:
  void Print(const run::LogLine& line) {
    if (line.clear) return;
    if (line.pane != run::Pane::kWork && !verbose_) return;
    std::string text = Unix(line.text);
    if (line.pane != run::Pane::kWork)
      text = std::string("[") + run::PaneCaption(line.pane) + "] " + text;
    const char* colour = colour_ ? AnsiColour(line.colour) : "";
    if (*colour)
      out_ << colour << text << "\033[0m\n";
    else
      out_ << text << '\n';
    out_.flush();
    if (file_.is_open()) {
      file_ << text << '\n';
      file_.flush();
    }
  }

  run::LogSink& sink_;
  std::ostream& out_;
  bool verbose_;
  bool colour_ = false;
  std::string path_;
  std::ofstream file_;
  int id_ = 0;
};

std::optional<int> ToInt(const std::string& text) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

void NotifyStarted() {
  std::function<void()> observer;
  {
    std::lock_guard lock(g_observer_mutex);
    observer = g_started_observer;
  }
  if (observer) observer();
}

// The timer's loop: a tick a second until a signal or until automatic work
// has ended with no step running. While there are timed plans the loop goes
// on without automatic work: the timetable switches it on when a window opens.
int TimedRun(run::Controller& controller, run::Session& session, const run::Timetable& timetable,
             bool any_ticked) {
  const bool timed = !timetable.TimedPlans().empty();
  run::RunThread thread;
  controller.SetExecutor([&thread](std::function<void()> job) { thread.Post(std::move(job)); });
  if (session.settings.isauto)
    controller.SetAutoMode(true);  // the timer starts the first step
  else if (any_ticked)
    controller.StartAuto();  // as the 开始 button: collect at once
  else
    controller.WriteLog(run::Pane::kWork, "提示：没有勾选的方案，等待定时方案的时间段",
                        run::Colour::kGreen);
  NotifyStarted();

  using Clock = std::chrono::steady_clock;
  Clock::time_point next_tick = Clock::now() + std::chrono::seconds(1);
  while (!g_signalled && !controller.MarkFailed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (Clock::now() >= next_tick) {
      controller.Tick();
      next_tick += std::chrono::seconds(1);
    }
    if (!timed && !controller.AutoMode() && !controller.Busy() && thread.Idle()) break;
  }
  if (g_signalled || controller.MarkFailed()) controller.Stop();
  thread.Wait();
  controller.SetExecutor(nullptr);
  if (g_signalled) controller.WriteLog(run::Pane::kWork, "状态：运行已停止", run::Colour::kBlue);
  // Automatic work runs until stopped; it ends by itself only when it could
  // not go on (nothing ticked any more, stages missing).
  return RunExitCode(controller, controller.LastStepFailed() || controller.LastStepLackedStages());
}

// One list step per ticked plan, then every queued article of the plans
// still ticked (a plan whose rules cannot be loaded is unticked by its first
// article step).
int Drain(run::Controller& controller, run::Session& session, run::PlanSet& plan_set) {
  NotifyStarted();
  auto begin = [&] {
    controller.BeginWork();
    if (g_signalled) controller.state().RequestStop();
  };
  bool failed = false;
  // A mark that could not be written ends the drain at once.
  auto finished = [&] {
    controller.EndWork();
    failed = failed || controller.LastStepFailed();
    return controller.LastStepLackedStages() || controller.MarkFailed();
  };
  bool ended = false;
  for (int id : plan_set.TickedIds()) {
    if (g_signalled) break;
    controller.SetCurrentPlan(std::to_string(id));
    begin();
    controller.CollectList();
    if ((ended = finished())) break;
  }
  std::vector<int> done;
  while (!ended && !g_signalled) {
    std::vector<int> plans = plan_set.TickedIds();
    if (plans.empty()) break;
    std::optional<int> next = storage::FirstQueuedArticleOf(session.db, plans, done);
    if (!next) break;
    begin();
    controller.ProcessArticle(std::to_string(*next));
    done.push_back(*next);  // taken once per run, whatever became of it
    ended = finished();
  }
  controller.WriteLog(run::Pane::kWork, "状态：运行已停止", run::Colour::kBlue);
  return RunExitCode(controller, failed);
}

}  // namespace

void SetRunStartedObserver(std::function<void()> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_started_observer = std::move(observer);
}

int RunCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  std::vector<std::string> plan_args;
  bool drain = false, verbose = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--drain") {
      drain = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--plan" && i + 1 < args.size()) {
      plan_args.push_back(args[++i]);
    } else if (a.starts_with("--plan=")) {
      plan_args.push_back(a.substr(7));
    } else if (!run::IsAutoArgument(a)) {
      err << "run 的参数无效: " << a << "\n";
      return kExitUsage;
    }
  }

  const std::string saved_ticks = session.settings.recplansel;
  run::LogSink sink;
  LogPrinter printer(sink, out, session.data_dir, verbose, err);
  run::PlanSet plans;
  plans.Load(session.db);
  run::Controller controller(session.db, session.settings, sink, plans);
  net::HttpClient http(session.settings, controller.state(), sink, session.cookie_jar_path);
  collect::SynonymWorker synonyms;
  collect::InstallCollectStages(controller.stages(), http, synonyms);
  net::FtpWorker ftp(sink);
  publish::InstallPublishStages(controller.stages(), http,
                                {publish::DefaultDownloadFolder(session.data_dir), &ftp});
  publish::InstallPostStages(controller.stages(), http);
  // A signal is a service stop: the article in flight stays queued.
  controller.SetKeepQueuedOnStop(true);

  // Timed plans tick and untick themselves as in the window; with --plan,
  // only the named plans follow their timetables.
  run::Timetable timetable(session.db, session.settings, controller);
  controller.SetTimetableCheck([&timetable] { timetable.Check(); });

  // The ticked plans: from --plan (ids or names), else as the last exit left
  // them; each passes the plan check as a tick in the window would.
  if (!plan_args.empty()) {
    std::vector<int> wanted;
    for (const auto& p : plan_args) {
      std::optional<int> id = ToInt(p);
      if (!id || !plans.Contains(*id)) id = plans.FindByName(p);
      if (!id) {
        controller.WriteLog(run::Pane::kWork, "错误：未找到方案“" + p + "”", run::Colour::kRed);
        continue;
      }
      wanted.push_back(*id);
    }
    // A named plan with a timetable is left to it: it runs in its window only.
    timetable.SetOnly(wanted);
    const std::vector<int> timed = timetable.TimedPlans();
    for (const auto& node : plans.Nodes())
      if (std::find(wanted.begin(), wanted.end(), node.id) != wanted.end() &&
          std::find(timed.begin(), timed.end(), node.id) == timed.end() && !plans.IsTicked(node.id))
        controller.TickPlan(node.id);
  } else {
    controller.RestoreTicks(session.settings.recplansel);
  }
  // A plan inside its window starts at once rather than at the tenth tick.
  if (!drain) timetable.Check();
  std::vector<int> ticked = plans.TickedIds();

  int rc = kExitOk;
  if (ticked.empty() && (drain || timetable.TimedPlans().empty())) {
    controller.WriteLog(run::Pane::kWork, "提示：请选择工作方案", run::Colour::kRed);
    rc = kExitStepFailed;
  } else {
    StopSignals signals(controller.state());
    rc = drain ? Drain(controller, session, plans)
               : TimedRun(controller, session, timetable, !ticked.empty());
  }
  // Plans named on the command line are for this run only (the run may have
  // changed recplansel while ticking them: the saved ticks are put back);
  // ticks restored from recplansel are saved back as they stand now.
  if (plan_args.empty())
    session.settings.recplansel = plans.RecPlanSel();
  else
    session.settings.recplansel = saved_ticks;
  return rc;
}

}  // namespace kestrin::cli
