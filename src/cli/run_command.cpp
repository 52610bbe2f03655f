#include "cli/run_command.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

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
#include "cli/serve_command.h"
#include "cli/work_log_table.h"
#include "publish/stage_kit.h"
#include "run/controller.h"
#include "run/worker_pool.h"
#include "run/data_folder.h"
#include "run/plan_set.h"
#include "run/reconnect.h"
#include "run/startup.h"
#include "run/timetable.h"
#include "storage/database.h"
#include "storage/list_store.h"
#include "storage/local_time.h"

namespace kestrin::cli {
namespace {

// The number of the first SIGINT/SIGTERM/SIGHUP, 0 before. The handler only
// records it and pokes an eventfd: raising the run's stop flag wakes the
// run's waiters under a lock, which a handler must never take (the thread it
// interrupted may hold it). A watcher thread reads the eventfd and stops the
// run, so a running step ends at its next stop test and leaves its article
// queued. A second signal ends the process at once: nothing is marked then
// either (a mark is one transaction, which SQLite rolls back when it was not
// committed).
volatile sig_atomic_t g_signalled = 0;
std::atomic<int> g_signal_fd{-1};
std::function<void()> g_started_observer;
std::mutex g_observer_mutex;

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

// The ticks stored in the database (base.recplansel) can change while a
// run goes: the browser console ticks and unticks plans there for every
// machine. Once a second the stored ticks are read again, and what changed
// since the last read is done here too, as the timetable does it (a ticked
// plan passes the plan check first). The run's own changes (a broken plan
// unticked, a timetable's window) are not undone: only the stored change is
// followed. A read that fails leaves the ticks as they are.
class StoredTicksFollower {
 public:
  StoredTicksFollower(storage::Database& db, run::Controller& controller, run::PlanSet& plans, std::string seen)
      : db_(db), controller_(controller), plans_(plans), seen_(std::move(seen)) {}

  void Check() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + std::chrono::seconds(1);
    storage::Statement st = db_.Prepare("select recplansel from base");
    if (!st.Step()) return;
    std::string stored = st.Text(0);
    if (stored == seen_) return;
    const std::vector<int> before = Ids(seen_), after = Ids(stored);
    seen_ = std::move(stored);
    for (const run::PlanNode& node : plans_.Nodes()) {
      const bool was = std::find(before.begin(), before.end(), node.id) != before.end();
      const bool is = std::find(after.begin(), after.end(), node.id) != after.end();
      if (was == is || plans_.IsTicked(node.id) == is) continue;
      if (controller_.SetPlanTick(node.id, is) != is) continue;  // the plan check said why
      controller_.WriteLog(run::Pane::kWork,
                           is ? "状态：方案“" + node.name + "”已在别处勾选，本次运行也开始运行它"
                              : "状态：方案“" + node.name + "”已在别处取消勾选，本次运行不再为它领取工作",
                           run::Colour::kBlue);
    }
  }

 private:
  static std::vector<int> Ids(const std::string& text) {
    std::vector<int> ids;
    std::size_t at = 0;
    while (at <= text.size()) {
      std::size_t end = text.find(',', at);
      if (end == std::string::npos) end = text.size();
      int id = 0;
      const char* first = text.data() + at;
      const char* last = text.data() + end;
      auto [ptr, ec] = std::from_chars(first, last, id);
      if (first != last && ec == std::errc() && ptr == last) ids.push_back(id);
      at = end + 1;
    }
    return ids;
  }

  storage::Database& db_;
  run::Controller& controller_;
  run::PlanSet& plans_;
  std::string seen_;
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
};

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
  const int saved_errno = errno;
  const int fd = g_signal_fd.load();
  const std::uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // Nothing to do in a handler: the eventfd's counter cannot overflow here.
  }
  errno = saved_errno;
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The longest lease --lease takes: a day.
constexpr int kMaxLeaseSeconds = 86400;

// Installs the stop handlers for the life of the object, with the thread
// that turns a signal into a stop of the run.
class StopSignals {
 public:
  explicit StopSignals(run::RunState& state) : state_(state), fd_(eventfd(0, EFD_CLOEXEC)) {
    g_signalled = 0;
    g_signal_fd = fd_;
    // A statement waiting on a database server that stopped answering
    // gives up on a stop signal too.
    storage::SetServerWaitInterrupt([] { return g_signalled != 0; });
    if (fd_ >= 0)
      watcher_ = std::thread([this] { Watch(); });
    else
      std::perror("kestrin-cli: 无法等待停止信号 (eventfd)");
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int signo : kStopSignals) sigaddset(&sa.sa_mask, signo);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &sa, &old_[i]);
  }
  ~StopSignals() {
    for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &old_[i], nullptr);
    g_signal_fd = -1;
    if (watcher_.joinable()) {
      quit_ = true;
      const std::uint64_t one = 1;
      if (write(fd_, &one, sizeof one) < 0) std::perror("eventfd");
      watcher_.join();
    }
    if (fd_ >= 0) close(fd_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  // Sleeps on the eventfd (no timer): each poke is a signal or the end.
  void Watch() {
    for (;;) {
      std::uint64_t count = 0;
      if (read(fd_, &count, sizeof count) < 0) {
        if (errno == EINTR) continue;
        std::perror("kestrin-cli: 停止信号的等待失败");
        return;
      }
      if (quit_) return;
      if (g_signalled) state_.RequestStop();
    }
  }

  run::RunState& state_;
  const int fd_;
  std::atomic<bool> quit_{false};
  std::thread watcher_;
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

}  // namespace

void SetRunStartedObserver(std::function<void()> observer) {
  std::lock_guard lock(g_observer_mutex);
  g_started_observer = std::move(observer);
}

int RunCommand(run::Session& session, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  std::vector<std::string> plan_args;
  bool drain = false, verbose = false;
  std::optional<std::string> serve;
  std::optional<int> workers;
  std::optional<int> lease;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--lease" || a.starts_with("--lease=")) {
      std::string value = a == "--lease" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(8);
      lease = ToInt(value);
      if (!lease || *lease < 1 || *lease > kMaxLeaseSeconds) {
        err << "--lease 的值无效（1 到 " << kMaxLeaseSeconds << " 秒）: " << value << "\n";
        return kExitUsage;
      }
    } else if (a == "--workers" || a.starts_with("--workers=")) {
      std::string value = a == "--workers" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(10);
      workers = ToInt(value);
      if (!workers || *workers < 1 || *workers > storage::kMaxWorkers) {
        err << "--workers 的值无效（1 到 " << storage::kMaxWorkers << "）: " << value << "\n";
        return kExitUsage;
      }
    } else if (a == "--serve") {
      // An address may follow; without one the console's default.
      serve = i + 1 < args.size() && !args[i + 1].starts_with("-") && args[i + 1].find(':') != std::string::npos
                  ? args[++i]
                  : std::string();
    } else if (a.starts_with("--serve=")) {
      serve = a.substr(8);
    } else if (a == "--drain") {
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
  // On a server the work log also goes to a table every machine's console reads.
  std::unique_ptr<WorkLogTable> log_table;
  if (session.db.is_server()) log_table = std::make_unique<WorkLogTable>(sink, session.database_path);
  run::PlanSet plans;
  plans.Load(session.db);
  run::Controller controller(session.db, session.settings, sink, plans);
  publish::StageKit kit(controller, session.settings, sink, session.data_dir, session.cookie_jar_path);
  // A signal is a service stop: the article in flight stays queued.
  controller.SetKeepQueuedOnStop(true);
  // A server that goes away is waited for (the workers wait on their own
  // connections): between steps, and in a drain, whose steps run on this
  // thread alone, also in a step that has an outcome to write after a post.
  if (storage::Database::IsServerName(session.database_path)) {
    controller.SetReconnect(
        [&controller](storage::Database& db, const std::string& cause) {
          return run::ReopenLostServer(
              db, cause,
              [&controller](const std::string& text, run::Colour colour) {
                controller.WriteLog(run::Pane::kWork, text, colour);
              },
              [](std::chrono::milliseconds delay) {
                const auto end = std::chrono::steady_clock::now() + delay;
                while (!g_signalled && std::chrono::steady_clock::now() < end)
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return g_signalled != 0;
              });
        },
        drain);
  }
  // Several workers (the setting, or --workers for this run only) take
  // articles on threads of their own; one keeps the single run thread, but
  // not on a server: other machines claim from the same queue there, and
  // only the workers' claims with leases keep an article to one of them.
  const int worker_count = workers.value_or(session.settings.workers);
  std::unique_ptr<run::WorkerPool> pool;
  if (worker_count > 1 || session.db.is_server()) {
    run::WorkerPoolOptions options;
    options.workers = worker_count;
    options.db_path = session.database_path;
    options.keep_queued_on_stop = true;
    if (lease) options.lease_seconds = *lease;
    pool = std::make_unique<run::WorkerPool>(
        controller, plans, sink, publish::StageKitFactory(session.data_dir, session.cookie_jar_path), options);
    if (worker_count > 1)
      controller.WriteLog(run::Pane::kWork, "提示：" + std::to_string(worker_count) + "个工作线程同时处理文章",
                          run::Colour::kGreen);
  }
  // The console in the same process, over a connection of its own.
  std::unique_ptr<ConsoleBeside> console;
  if (serve) {
    std::string error;
    console = ConsoleBeside::Start(session.database_path, session.data_dir, *serve,
                                   [&sink](const std::string& line) { sink.Write(run::Pane::kWork, line); }, &error);
    if (!console) {
      err << "错误：" << error << "\n";
      return kExitUsage;
    }
    controller.WriteLog(run::Pane::kWork, "控制台：http://" + (serve->empty() ? std::string("127.0.0.1:8377") : *serve) + "/",
                        run::Colour::kGreen);
  }
  // Posts a run before this one left in doubt wait for the user.
  controller.ReportPostsInDoubt();

  // Timed plans tick and untick themselves as in the window; with --plan,
  // only the named plans follow their timetables.
  run::Timetable timetable(session.db, session.settings, controller);
  // On a server the timetable runs on one machine at a time.
  if (session.db.is_server()) timetable.SetServer(session.database_path);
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
    auto interrupted = [] { return g_signalled != 0; };
    if (drain && pool) {
      NotifyStarted();
      const bool failed = pool->Drain(session.settings, interrupted);
      controller.WriteLog(run::Pane::kWork, "状态：运行已停止", run::Colour::kBlue);
      rc = RunExitCode(controller, failed);
    } else if (drain) {
      rc = RunExitCode(controller, controller.Drain(interrupted, NotifyStarted));
    } else {
      // A run that took its ticks from the database follows their changes;
      // one for plans named on the command line keeps to those.
      StoredTicksFollower follower(session.db, controller, plans, saved_ticks);
      auto interrupted_or_follow = [&] {
        if (g_signalled != 0) return true;
        if (plan_args.empty()) follower.Check();
        return false;
      };
      const bool failed =
          pool ? controller.RunTimedOnPool(*pool, !timetable.TimedPlans().empty(), !ticked.empty(),
                                           interrupted_or_follow, NotifyStarted)
               : controller.RunTimed(!timetable.TimedPlans().empty(), !ticked.empty(), interrupted_or_follow,
                                     NotifyStarted);
      if (g_signalled) controller.WriteLog(run::Pane::kWork, "状态：运行已停止", run::Colour::kBlue);
      rc = RunExitCode(controller, failed);
    }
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
