// Several run threads (workers) taking work from one queue.
//
// A worker is a run thread with everything a step touches that is not safe
// to share: its own database connection, its own controller (step context,
// run state, stage table), its own copy of the settings and what the front
// builds for it (HTTP client, FTP worker, synonyms: a WorkerKit). The log
// sink, the plan set and the ticks are shared. Work is claimed (see
// storage/work_claims.h): an article of a ticked plan whose politeness
// allows a start, else a due list step; nothing claimable means a wait until
// something becomes due.
//
// The pool follows the main controller's automatic mode: the front calls
// Follow() from its tick, on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "run/log_sink.h"
#include "storage/settings.h"

namespace kestrin::storage {
class Database;
}

namespace kestrin::run {

class Controller;
class PlanSet;

// What the front builds for one worker; destroyed when the worker ends.
class WorkerKit {
 public:
  virtual ~WorkerKit() = default;
};
// Builds a worker's kit: fills `worker.stages()` with stages that use the
// worker's own clients, made over `settings` (the worker's copy, updated
// between steps) and `log`.
using WorkerKitFactory =
    std::function<std::unique_ptr<WorkerKit>(Controller& worker, const storage::TRDATABASE& settings, LogSink& log)>;

struct WorkerPoolOptions {
  int workers = 2;
  std::string db_path;  // each worker opens its own connection to it
  // A claim is held this long unless renewed (before every stage).
  int lease_seconds = 600;
  bool keep_queued_on_stop = false;
  // The name's process part (storage::ProcessName() unless set); workers
  // append "/n".
  std::string process_name;
  // For tests of the races between workers (both optional): called by
  // worker n once its step has ended and been counted, and by a worker that
  // found nothing to claim, before it decides whether a drain is done.
  std::function<void(int n)> after_step;
  std::function<void(int n)> nothing_claimed;
};

class WorkerPool {
 public:
  WorkerPool(Controller& main, PlanSet& plans, LogSink& log, WorkerKitFactory factory, WorkerPoolOptions options);
  ~WorkerPool();  // stops and joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Called by the front on its own thread (every tick): takes a copy of the
  // settings for the workers, starts them when automatic work is on (each
  // worker then loops claim → step until stopped) and asks them to stop when
  // it went off. Answers whether they run.
  bool Follow(const storage::TRDATABASE& settings);

  // Every ticked plan's list once, then every queued article of the ticked
  // plans (each once), with politeness kept; returns when all is done, or
  // `interrupted` answered true (then as Stop()). Answers whether any step
  // failed.
  bool Drain(const storage::TRDATABASE& settings, const std::function<bool()>& interrupted);
  // Each worker finishes or abandons its article as a stop does.
  void Stop();
  // Waits for every worker to end.
  void Join();

  bool Running() const;
  int BusyCount() const { return busy_.load(); }
  int WorkerCount() const { return options_.workers; }
  // A step failed / stages were missing / an outcome could not be written,
  // since the workers were last started.
  bool StepFailed() const { return step_failed_.load(); }
  bool LackedStages() const { return lacked_stages_.load(); }
  bool MarkFailed() const { return mark_failed_.load(); }
  // Most articles that were ever in flight at once, for tests and benchmarks.
  int PeakBusy() const { return peak_busy_.load(); }

 private:
  // A worker's work log line, with its number at the start of each of its
  // lines when there are several (a single worker, as on a server, writes
  // as the run thread does).
  std::string Numbered(int n, std::string_view text) const;
  struct Worker;
  void Launch(bool drain);
  void WorkerLoop(int n, bool drain);
  // Renews the busy workers' leases while they run (see worker_pool.cpp).
  void Heartbeat();
  // Whether a holder named on a row still works on it (see HolderAlive).
  bool HolderAlive(const std::string& holder, int64_t lease_until) const;
  // Whether taking over a hold HolderAlive gave up counts as the death of
  // its program (storage::JudgeHold on a server).
  bool HolderDied(const std::string& holder, int64_t lease_until) const;
  storage::TRDATABASE Settings() const;
  // What a plan's steps reach, read once per start of the workers: every
  // host (its list, its articles, its target), the hosts it gathers from
  // (list and articles), and its delay between article starts.
  struct PlanReach {
    std::vector<std::string> hosts;
    std::vector<std::string> sources;
    int64_t delay_ms = 0;
  };
  // Asked for every plan at every claim: answered from the pool's table
  // (whose entries stay put until the next start) without a copy.
  const PlanReach& ReachOf(storage::Database& db, int planid);
  // Takes out of `plans` those with a host that rests at `now` (a 429/503
  // from any plan on it); answers the earliest end of their rests (0: none).
  int64_t PassOverRestingHosts(storage::Database& db, std::vector<int>& plans, int64_t now);
  // Takes out of `plans` those whose article would start on a source host
  // sooner than the plan's delay after the last article started there (by
  // any plan of this program); answers when the first of them may start,
  // in seconds (0: none). Under starts_mutex_.
  int64_t PassOverSpacedHosts(storage::Database& db, std::vector<int>& plans, int64_t now_ms);
  // An article of `planid` started at `now_ms`: its source hosts' last start.
  // Under starts_mutex_.
  void NoteArticleStart(storage::Database& db, int planid, int64_t now_ms);
  void NoteBusy(int delta);

  Controller& main_;
  PlanSet& plans_;
  LogSink& log_;
  WorkerKitFactory factory_;
  WorkerPoolOptions options_;
  bool server_ = false;  // the workers share a database server with other programs

  mutable std::mutex mutex_;  // guards everything below up to the atomics
  std::condition_variable wake_;
  // The drain's and the heartbeat's wake-up: told only when the drain ends,
  // the pool stops or a worker leaves, not after every step as wake_ is.
  std::condition_variable done_;
  storage::TRDATABASE settings_;
  std::vector<std::thread> threads_;
  std::set<std::string> working_;  // holders of this program that hold a claim now
  std::set<int> lists_done_;       // drain: plans whose list was read
  std::set<int> articles_done_;    // drain: articles taken once
  int claiming_ = 0;               // drain: workers in a claim or a step
  // Claims and steps ended since the workers started: a worker that found
  // nothing to claim compares it with the count when its claim began, so
  // that a claim read before another worker's step committed (a list step
  // that queued articles) neither ends a drain nor waits.
  int64_t claims_ended_ = 0;
  bool drain_done_ = false;
  int64_t rotation_ = 0;
  std::map<int, PlanReach> plan_reach_;
  // Held from the look at the hosts' last article starts to the note of the
  // start a claim made, so that two workers never start articles of two
  // plans on one site at once. Guards host_starts_ms_.
  std::mutex starts_mutex_;
  std::map<std::string, int64_t> host_starts_ms_;

  std::atomic<bool> stop_{false};
  // The database server's clock less this machine's (0 on a file), as the
  // workers' connections measured it: leases are the server's times.
  std::atomic<int64_t> clock_offset_ms_{0};
  std::atomic<int> live_{0};  // worker threads that have not ended
  std::atomic<int> busy_{0};
  std::atomic<int> peak_busy_{0};
  std::atomic<bool> step_failed_{false};
  std::atomic<bool> lacked_stages_{false};
  std::atomic<bool> mark_failed_{false};
  std::vector<Controller*> controllers_;  // guarded by mutex_; the live workers'
};

}  // namespace kestrin::run
