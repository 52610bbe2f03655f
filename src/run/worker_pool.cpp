#include "run/worker_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>

#include "run/host_slots.h"
#include "run/controller.h"
#include "run/plan_set.h"
#include "run/reconnect.h"
#include "storage/database.h"
#include "storage/errflag.h"
#include "storage/holder_name.h"
#include "storage/list_store.h"
#include "storage/records.h"
#include "storage/work_claims.h"

namespace kestrin::run {
namespace {

int64_t Now(std::chrono::milliseconds offset) {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
}

// "[线程n] " at the start of every line of a text, so that each line the
// reader sees says which worker wrote it.
std::string NumberedLines(int n, std::string_view text) {
  const std::string mark = "[线程" + std::to_string(n) + "] ";
  std::string out;
  out.reserve(text.size() + mark.size());
  bool line_start = true;
  for (char ch : text) {
    if (line_start && ch != '\r' && ch != '\n') {
      out += mark;
      line_start = false;
    }
    out += ch;
    if (ch == '\n') line_start = true;
  }
  return out;
}

// Claims that fail this many times in a row (the database stays locked or
// cannot be written) end the pool.
constexpr int kMaxClaimFailures = 5;
constexpr int kBusyTimeoutMs = 30000;

}  // namespace

std::string WorkerPool::Numbered(int n, std::string_view text) const {
  return options_.workers > 1 ? NumberedLines(n, text) : std::string(text);
}

// Everything one worker owns, destroyed in reverse order: the kit (which
// refers to the controller, the settings and the log) first, the database
// connection last.
struct WorkerPool::Worker {
  storage::Database db;
  storage::TRDATABASE settings;
  LogSink log;
  std::unique_ptr<Controller> controller;
  std::unique_ptr<WorkerKit> kit;
};

WorkerPool::WorkerPool(Controller& main, PlanSet& plans, LogSink& log, WorkerKitFactory factory,
                       WorkerPoolOptions options)
    : main_(main), plans_(plans), log_(log), factory_(std::move(factory)), options_(std::move(options)) {
  options_.workers = std::max(1, options_.workers);
  if (options_.process_name.empty()) options_.process_name = storage::ProcessName();
  server_ = storage::Database::IsServerName(options_.db_path);
  // The window's own steps (处理文章, a double-click) hold articles as worker 0.
  main_.SetLeaseHolder(storage::HolderName(0, options_.process_name), options_.lease_seconds);
  main_.SetStepsElsewhere([this] { return BusyCount(); });
}

WorkerPool::~WorkerPool() {
  Stop();
  Join();
  main_.SetStepsElsewhere(nullptr);
}

bool WorkerPool::Running() const { return live_.load() > 0; }

storage::TRDATABASE WorkerPool::Settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void WorkerPool::NoteBusy(int delta) {
  const int now = busy_.fetch_add(delta) + delta;
  int peak = peak_busy_.load();
  while (now > peak && !peak_busy_.compare_exchange_weak(peak, now)) {
  }
}

bool WorkerPool::HolderAlive(const std::string& holder, int64_t lease_until) const {
  if (holder == main_.Holder() && main_.state().Busy()) return true;
  {
    std::lock_guard lock(mutex_);
    if (working_.count(holder) > 0) return true;
  }
  // On a server the workers of other programs (of other machines, or of
  // this one) share the queue: their holds stand until their leases run
  // out. One program works on a database file (the data folder's lock): a
  // holder that is not one of this program's busy workers died with its
  // program.
  if (server_ && !holder.starts_with(options_.process_name + "/"))
    return storage::JudgeHold(holder, lease_until, Now(std::chrono::milliseconds(clock_offset_ms_.load())),
                              options_.lease_seconds) == storage::HoldState::kLive;
  return false;
}

bool WorkerPool::HolderDied(const std::string& holder, int64_t lease_until) const {
  // This program lives: a hold of its own that no worker answers to was
  // given up, not left by a death.
  if (!server_) return true;
  if (holder.starts_with(options_.process_name + "/")) return false;
  return storage::JudgeHold(holder, lease_until, Now(std::chrono::milliseconds(clock_offset_ms_.load())),
                            options_.lease_seconds) == storage::HoldState::kDead;
}

const WorkerPool::PlanReach& WorkerPool::ReachOf(storage::Database& db, int planid) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = plan_reach_.find(planid); it != plan_reach_.end()) return it->second;
  }
  storage::TRDataPlan plan;
  storage::TRDataCj cj;
  storage::TRDataPost post;
  storage::LoadPlan(db, plan, std::to_string(planid));
  storage::LoadCj(db, cj, std::to_string(plan.rulecj));
  storage::LoadPost(db, post, std::to_string(plan.rulepost));
  PlanReach reach;
  auto add = [](std::vector<std::string>& to, const std::string& url) {
    std::string key = run::HostKeyOf(url);
    if (!key.empty() && std::find(to.begin(), to.end(), key) == to.end()) to.push_back(std::move(key));
  };
  for (const std::string* url : {&cj.Urllist, &cj.Urlfile, &post.URLchk, &post.URLpost, &post.URLreply, &post.wpurl})
    add(reach.hosts, *url);
  for (const std::string* url : {&cj.Urllist, &cj.Urlfile}) add(reach.sources, *url);
  reach.delay_ms = static_cast<int64_t>(std::max(0, plan.plandelay)) * 1000;
  std::lock_guard lock(mutex_);
  // A second worker may have read the same plan meanwhile: the first entry stays.
  return plan_reach_.try_emplace(planid, std::move(reach)).first->second;
}

int64_t WorkerPool::PassOverRestingHosts(storage::Database& db, std::vector<int>& plans, int64_t now) {
  // On a server, hosts that another machine was asked to spare rest here too.
  if (db.is_server())
    for (const auto& [host, until] : storage::RestingHosts(db, now)) run::HostSlots::Shared().Rest(host, until);
  int64_t due = 0;
  std::erase_if(plans, [&](int planid) {
    int64_t until = 0;
    for (const std::string& host : ReachOf(db, planid).hosts)
      until = std::max(until, run::HostSlots::Shared().RestingUntil(host, now));
    if (until > 0 && (due == 0 || until < due)) due = until;
    return until > 0;
  });
  return due;
}

int64_t WorkerPool::PassOverSpacedHosts(storage::Database& db, std::vector<int>& plans, int64_t now_ms) {
  int64_t due_ms = 0;
  std::erase_if(plans, [&](int planid) {
    const PlanReach& reach = ReachOf(db, planid);
    if (reach.delay_ms <= 0) return false;
    int64_t may_start = 0;
    for (const std::string& host : reach.sources)
      if (auto it = host_starts_ms_.find(host); it != host_starts_ms_.end())
        may_start = std::max(may_start, it->second + reach.delay_ms);
    if (may_start <= now_ms) return false;
    if (due_ms == 0 || may_start < due_ms) due_ms = may_start;
    return true;
  });
  return due_ms > 0 ? (due_ms + 999) / 1000 : 0;
}

void WorkerPool::NoteArticleStart(storage::Database& db, int planid, int64_t now_ms) {
  for (const std::string& host : ReachOf(db, planid).sources) host_starts_ms_[host] = now_ms;
}

bool WorkerPool::Follow(const storage::TRDATABASE& settings) {
  {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  if (live_.load() == 0 && !threads_.empty()) Join();  // workers that have ended
  if (main_.AutoMode()) {
    if (threads_.empty()) Launch(false);
  } else if (!threads_.empty() && !stop_.load()) {
    Stop();
  }
  return Running();
}

void WorkerPool::Launch(bool drain) {
  Join();
  stop_ = false;
  step_failed_ = false;
  lacked_stages_ = false;
  {
    std::lock_guard lock(mutex_);
    lists_done_.clear();
    articles_done_.clear();
    plan_reach_.clear();  // rules may have changed since the last start
    claiming_ = 0;
    claims_ended_ = 0;
    drain_done_ = false;
  }
  {
    std::lock_guard lock(starts_mutex_);
    host_starts_ms_.clear();
  }
  live_ = options_.workers;
  for (int n = 1; n <= options_.workers; ++n) threads_.emplace_back([this, n, drain] { WorkerLoop(n, drain); });
  threads_.emplace_back([this] { Heartbeat(); });
}

void WorkerPool::Heartbeat() {
  // Its own connection, on its own thread. A lease is renewed before every
  // stage, but one stage may outlast it (a download is bounded at an hour,
  // an upload of many files longer): every quarter of the lease the holds
  // of this program's busy workers are renewed, so that a healthy step is
  // never taken for a dead one. A holder frozen with its program renews
  // nothing, and one taken over is not renewed (the statements name it).
  pthread_setname_np(pthread_self(), "ks-heartbeat");
  storage::Database db;
  const auto interval = std::chrono::milliseconds(std::max(200, options_.lease_seconds * 1000 / 4));
  std::unique_lock lock(mutex_);
  // On done_, not wake_: the workers tell wake_ after every step, and the
  // heartbeat would wake for each one of them only to sleep again.
  while (!done_.wait_for(lock, interval, [this] { return stop_.load() || live_.load() == 0; })) {
    const std::vector<std::string> holders(working_.begin(), working_.end());
    lock.unlock();
    if (!db.is_open() && !db.is_server() && !db.Open(options_.db_path, storage::Database::Mode::kReadWrite))
      log_.Write(Pane::kWork, "错误：续租线程无法打开数据库（" + db.error() + "），租约只在各环节开始时续期",
                 Colour::kRed);
    if (db.connection_lost()) db.ReconnectServer();
    if (db.is_open() && !db.connection_lost()) {
      db.SetBusyTimeout(kBusyTimeoutMs);
      const int64_t until = std::chrono::system_clock::to_time_t(db.Now()) + options_.lease_seconds;
      for (const std::string& holder : holders) storage::RenewHolds(db, holder, until);
    }
    lock.lock();
  }
}

bool WorkerPool::Drain(const storage::TRDATABASE& settings, const std::function<bool()>& interrupted) {
  {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  Launch(true);
  {
    // Wakes at once when the drain is done, stopped or its last worker left;
    // `interrupted` (a signal, a closing window) has nothing to wake this
    // wait with and is looked at every 50 ms.
    std::unique_lock lock(mutex_);
    auto ended = [this] { return drain_done_ || stop_.load() || live_.load() == 0; };
    while (!done_.wait_for(lock, std::chrono::milliseconds(50), ended)) {
      lock.unlock();
      const bool asked = interrupted && interrupted();
      lock.lock();
      if (asked) break;
    }
    if (!ended()) {
      lock.unlock();
      Stop();
    }
  }
  Join();
  return step_failed_.load() || lacked_stages_.load() || mark_failed_.load();
}

void WorkerPool::Stop() {
  stop_ = true;
  {
    std::lock_guard lock(mutex_);
    for (Controller* c : controllers_) c->state().RequestStop();
  }
  wake_.notify_all();
  done_.notify_all();
}

void WorkerPool::Join() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void WorkerPool::WorkerLoop(int n, bool drain) {
  // Named for `top -H`, gdb and profilers (at most 15 bytes).
  pthread_setname_np(pthread_self(), ("ks-worker-" + std::to_string(n % 100000)).c_str());
  Worker w;
  const std::string holder = storage::HolderName(n, options_.process_name);
  auto fatal = [&](const std::string& line) {
    log_.Write(Pane::kWork, Numbered(n, line), Colour::kRed);
    mark_failed_ = true;
    step_failed_ = true;
    main_.state().NoteWriteFailure();
    main_.SetAutoMode(false);
    Stop();
    std::lock_guard lock(mutex_);
    drain_done_ = true;
  };
  if (!w.db.Open(options_.db_path, storage::Database::Mode::kReadWrite)) {
    fatal("错误：工作线程无法打开数据库（" + w.db.error() + "），自动运行已停止");
    return;
  }
  // Every worker writes its claims and marks: a short wait for another's
  // commit is normal here, not a fault.
  w.db.SetBusyTimeout(kBusyTimeoutMs);
  w.settings = Settings();
  // Each worker's work log lines reach the shared sink with its number; the
  // other panes show pages, requests and answers as they were, never with
  // a mark inside their bodies. A worker does not empty the panes: the
  // others' lines are in them too.
  w.log.AddListener([this, n](const LogLine& line) {
    if (line.clear) return;
    log_.Forward({line.pane, line.pane == Pane::kWork ? Numbered(n, line.text) : line.text, line.colour});
  });
  w.controller = std::make_unique<Controller>(w.db, w.settings, w.log, plans_, StepConnection::kShared);
  Controller& c = *w.controller;
  c.SetLeaseHolder(holder, options_.lease_seconds);
  c.SetKeepQueuedOnStop(options_.keep_queued_on_stop);
  ControllerHooks hooks;
  hooks.plan_unticked = [this](int id) { main_.NotePlanUntickedElsewhere(id); };
  c.SetHooks(std::move(hooks));
  // A lost server connection: the worker stops taking work and waits for
  // the server (see run/reconnect.h), counted as claiming meanwhile, so that
  // a drain does not end and its holds are not taken for a dead worker's.
  c.SetReconnect(
      [this, n](storage::Database& db, const std::string& cause) {
        return ReopenLostServer(
            db, cause,
            [this, n](const std::string& text, Colour colour) { log_.Write(Pane::kWork, Numbered(n, text), colour); },
            [this](std::chrono::milliseconds delay) {
              std::unique_lock lock(mutex_);
              return wake_.wait_for(lock, delay, [this] { return stop_.load(); });
            });
      },
      true);
  w.kit = factory_(c, w.settings, w.log);
  {
    std::lock_guard lock(mutex_);
    controllers_.push_back(&c);
  }

  // Failed claims in a row, of either kind: only a claim that took work
  // ends the run of failures (an empty article claim says nothing of why
  // the list claims fail), and each failure waits before the next try.
  int claim_failures = 0;
  auto wait_after_failed_claim = [&] {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_.load(); });
  };
  // A stage that throws ends its step with a line, as on the single run
  // thread, never the program: the other workers' posts between their
  // marks and their answers would be left in doubt.
  auto guarded = [&](const std::function<bool()>& step) {
    try {
      return step();
    } catch (const std::exception& e) {
      log_.Write(Pane::kWork, Numbered(n, std::string("错误：") + e.what()), Colour::kRed);
    } catch (...) {
      log_.Write(Pane::kWork, Numbered(n, "错误：未知异常"), Colour::kRed);
    }
    step_failed_ = true;
    return false;
  };
  // The connection to the server was lost: waits for it (the worker counts
  // as claiming meanwhile), then gives back whatever it still held, the
  // article the step gave up, a claim or slot written just before the loss.
  // False when work stopped first.
  auto await_server = [&](const std::string& cause) {
    if (!c.AwaitServer(cause)) return false;
    storage::ReleaseHolds(w.db, holder);
    return true;
  };
  std::vector<int> runs_made;  // the plans whose run rows this worker made sure of
  auto after_step = [&] {
    if (c.LastStepFailed()) step_failed_ = true;
    if (c.LastStepLackedStages()) {
      lacked_stages_ = true;
      main_.SetAutoMode(false);
      Stop();
    }
    if (c.state().WriteFailed()) main_.state().NoteWriteFailure();
    if (c.MarkFailed()) {
      mark_failed_ = true;
      main_.state().NoteWriteFailure();
      main_.SetAutoMode(false);
      Stop();
    }
  };
  auto begin = [&] {
    c.BeginWork();
    if (stop_.load()) c.state().RequestStop();  // a stop pressed just before
  };
  // Called at the end of a step, before EndWork (which sets the stop flag
  // itself). A stop the pool did not ask for came from the step: a stage
  // that found the target down ("运行已停止，其余文章留在队列中"), a plan that
  // could not be loaded with none left. Such a stop ends the whole run, not
  // this worker's step only: every worker stops and the articles still
  // queued stay queued, unmarked. Read under the lock, so that a Stop() on
  // another thread (which sets stop_ before it stops the controllers) is
  // never taken for the step's own.
  auto end = [&] {
    bool asked_by_step = false;
    {
      std::lock_guard lock(mutex_);
      asked_by_step = c.StopRequested() && !stop_.load();
    }
    c.EndWork();
    if (!asked_by_step) return;
    log_.Write(Pane::kWork, Numbered(n, "提示：处理环节要求停止运行，所有工作线程已停止，未处理的文章留在队列中"),
               Colour::kBlue);
    main_.SetAutoMode(false);
    Stop();
    std::lock_guard lock(mutex_);
    drain_done_ = true;
  };

  while (!stop_.load()) {
    w.settings = Settings();  // read once per step, on this thread
    std::vector<int> plans = plans_.TickedIds();
    if (plans.empty()) {
      if (drain) {
        std::lock_guard lock(mutex_);
        drain_done_ = true;
        wake_.notify_all();
        done_.notify_all();
        break;
      }
      std::unique_lock lock(mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stop_.load(); });
      continue;
    }
    if (server_) {
      std::vector<int> sorted = plans;
      std::sort(sorted.begin(), sorted.end());
      if (sorted != runs_made && storage::EnsurePlanRuns(w.db, sorted)) runs_made = sorted;
    }
    storage::ClaimRequest request;
    int64_t ended_before = 0;
    {
      std::lock_guard lock(mutex_);
      if (drain && drain_done_) break;
      ++claiming_;
      ended_before = claims_ended_;
      // Workers start their search at different plans, so the plans share
      // the workers rather than the first plans taking them all.
      std::rotate(plans.begin(), plans.begin() + (rotation_++ % static_cast<int64_t>(plans.size())), plans.end());
      if (drain && server_) request.skipped_ids.assign(articles_done_.begin(), articles_done_.end());
    }
    // A drain takes each article once: one left queued by its step (a
    // failure that could not be marked) is not taken again in a loop.
    if (drain)
      request.skipped = [this](int id) {
        std::lock_guard lock(mutex_);
        return articles_done_.count(id) > 0;
      };
    auto done_claiming = [&] {
      {
        std::lock_guard lock(mutex_);
        --claiming_;
        ++claims_ended_;
        working_.erase(holder);
      }
      if (options_.after_step) options_.after_step(n);
    };
    // The server went away during a step: what the step gave up (`id` of
    // the drain's `done`) is taken again, and the worker waits for the
    // server. False when it is to end instead.
    auto lost_in_step = [&](std::set<int>& done, int id) {
      if (c.LastStepLostServer()) {
        std::lock_guard lock(mutex_);
        done.erase(id);
      }
      const bool back = await_server({});
      NoteBusy(-1);
      done_claiming();
      after_step();
      wake_.notify_all();
      return back;
    };
    request.holder = holder;
    clock_offset_ms_ = w.db.ClockOffset().count();  // measured again at every reconnect
    const auto clock_now = w.db.Now();
    request.now = std::chrono::system_clock::to_time_t(clock_now);
    // A host that asked for less traffic rests for every plan on it.
    const int64_t host_due = PassOverRestingHosts(w.db, plans, request.now);
    request.planids = plans;
    request.now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_now.time_since_epoch()).count();
    request.lease_seconds = options_.lease_seconds;
    request.alive = [this](const std::string& h, int64_t lease) { return HolderAlive(h, lease); };
    request.died = [this](const std::string& h, int64_t lease) { return HolderDied(h, lease); };

    // Hold the name as working before the claim is written, so that no
    // other worker takes the fresh claim for a dead one.
    {
      std::lock_guard lock(mutex_);
      working_.insert(holder);
    }
    // Two plans over one site take turns: an article starts there no sooner
    // than the plan's delay after the last one of any plan (list steps are
    // spaced by their own interval, so every plan stays in for those).
    std::unique_lock starts(starts_mutex_);
    const int64_t spaced_due = PassOverSpacedHosts(w.db, request.planids, request.now_ms);
    storage::ArticleClaim claim = request.planids.empty() ? storage::ArticleClaim{}
                                                          : storage::ClaimNextArticle(w.db, request, storage::kErrPages);
    if (claim.ok) NoteArticleStart(w.db, claim.planid, request.now_ms);
    starts.unlock();
    request.planids = plans;
    if (!claim.error.empty() && w.db.connection_lost()) {
      const bool back = await_server(claim.error);
      done_claiming();
      if (!back) break;
      continue;
    }
    if (!claim.error.empty()) {
      done_claiming();
      log_.Write(Pane::kWork, Numbered(n, "错误：领取文章失败（" + claim.error + "），稍后重试"), Colour::kRed);
      if (++claim_failures >= kMaxClaimFailures) {
        fatal("错误：多次无法领取文章，自动运行已停止");
        break;
      }
      wait_after_failed_claim();
      continue;
    }
    if (claim.ok) {
      claim_failures = 0;
      if (drain) {
        std::lock_guard lock(mutex_);
        articles_done_.insert(claim.id);
      }
      NoteBusy(1);
      begin();
      const bool published = guarded([&] { return c.ProcessClaimedArticle(claim); });
      end();
      // A post ends the plan's backoff in the same write (a rest is not a success).
      storage::ReleasePlanSlot(w.db, claim.planid, holder, published && c.LastRestUntil() == 0);
      if (w.db.connection_lost()) {
        // An article the step gave up stays queued: a drain takes it again.
        if (!lost_in_step(articles_done_, claim.id)) break;
        continue;
      }
      if (c.LastRestUntil() > 0) {
        // Left queued for the plan's rest: a drain takes it again after it.
        std::lock_guard lock(mutex_);
        articles_done_.erase(claim.id);
      }
      NoteBusy(-1);
      done_claiming();
      after_step();
      wake_.notify_all();
      continue;
    }

    // No article may start: a list step that is due.
    if (drain) {
      std::lock_guard lock(mutex_);
      std::erase_if(request.planids, [this](int id) { return lists_done_.count(id) > 0; });
    }
    storage::ListClaim list;
    if (!request.planids.empty()) {
      list = storage::ClaimListStep(w.db, request, drain ? 0 : w.settings.delaytime, !drain);
      if (!list.error.empty() && w.db.connection_lost()) {
        const bool back = await_server(list.error);
        done_claiming();
        if (!back) break;
        continue;
      }
      if (!list.error.empty()) {
        done_claiming();
        log_.Write(Pane::kWork, Numbered(n, "错误：领取列表采集失败（" + list.error + "），稍后重试"), Colour::kRed);
        if (++claim_failures >= kMaxClaimFailures) {
          fatal("错误：多次无法领取列表采集，自动运行已停止");
          break;
        }
        wait_after_failed_claim();
        continue;
      }
    }
    if (list.ok) {
      claim_failures = 0;
      bool read_before = false;
      if (drain) {
        // The plans passed over above were read when this claim began:
        // another worker may have claimed, read and finished the same list
        // since (a drain claims lists with no interval). A list is read
        // once per drain.
        std::lock_guard lock(mutex_);
        read_before = !lists_done_.insert(list.planid).second;
      }
      if (read_before) {
        storage::FinishListStep(w.db, list.planid, holder);
        done_claiming();
        continue;
      }
      NoteBusy(1);
      c.SetCurrentPlan(std::to_string(list.planid));
      begin();
      guarded([&] {
        c.CollectList();
        return true;
      });
      end();
      storage::FinishListStep(w.db, list.planid, holder, c.LastRestUntil() == 0 && !c.LastStepFailed());
      if (w.db.connection_lost()) {
        // A list the step did not read through is read again.
        if (!lost_in_step(lists_done_, list.planid)) break;
        continue;
      }
      if (c.LastRestUntil() > 0) {
        std::lock_guard lock(mutex_);
        lists_done_.erase(list.planid);
      }
      NoteBusy(-1);
      done_claiming();
      after_step();
      wake_.notify_all();
      continue;
    }

    // Nothing to do now: wait until a plan becomes due or another worker
    // ends a step (its plan's next article may start then).
    int64_t due = claim.next_due;
    if (list.next_due > 0 && (due == 0 || list.next_due < due)) due = list.next_due;
    if (host_due > 0 && (due == 0 || host_due < due)) due = host_due;
    if (spaced_due > 0 && (due == 0 || spaced_due < due)) due = spaced_due;
    if (options_.nothing_claimed) options_.nothing_claimed(n);
    std::unique_lock lock(mutex_);
    --claiming_;
    working_.erase(holder);
    // Another worker ended a step since this claim began (its list step may
    // have queued articles): what this claim read is out of date.
    if (claims_ended_ != ended_before) continue;
    if (drain && claiming_ == 0 && due == 0) {
      drain_done_ = true;
      wake_.notify_all();
      done_.notify_all();
      break;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (due > 0) {
      const int64_t left = due - Now(w.db.ClockOffset());
      wait = std::clamp(std::chrono::milliseconds(left * 1000), std::chrono::milliseconds(20), wait);
    }
    wake_.wait_for(lock, wait,
                   [&] { return stop_.load() || drain_done_ || claims_ended_ != ended_before; });
  }

  {
    std::lock_guard lock(mutex_);
    controllers_.erase(std::remove(controllers_.begin(), controllers_.end(), &c), controllers_.end());
    working_.erase(holder);
  }
  --live_;
  wake_.notify_all();
  done_.notify_all();
}

}  // namespace kestrin::run
