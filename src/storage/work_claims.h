// Claims with leases: how several run threads (workers) share one queue.
//
// Work is claimed, not picked: one short write transaction finds the next
// article (or list step) that may be worked on and writes the worker's name
// and a lease expiry on it, so no two workers ever hold the same row. The
// worker renews the lease between stages; a claim whose holder is gone (its
// lease expired, or the caller knows the holder to be dead) may be taken
// again. The retake counts as a death of the article's run, as the single
// run thread's crash guard does, only when the holder's program died (see
// JudgeHold): a program that was paused or cut off from the server finds
// its hold taken over when it comes back, and its writes fenced off. An
// article marked before its post is no longer queued and is never claimed
// again.
//
// Politeness is kept with the plan (table planrun): at most one article of a
// plan in flight, article starts at least the plan's plandelay apart, list
// steps at least the list interval apart, and a rest after the site asked
// for less traffic.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::storage {

class Database;

// Whether the holder named on a row still works on it; `lease_until` is the
// row's lease expiry (seconds since the epoch). The caller decides: a lease
// that has run out, or a holder of this program that no worker answers to,
// is dead.
using HolderAlive = std::function<bool(const std::string& holder, int64_t lease_until)>;

// What becomes of a hold another program (of this machine or another one)
// left on a row of a server's queue.
enum class HoldState {
  kLive,    // it stands: hands off
  kLapsed,  // taken over, not counted as a death
  kDead,    // taken over, counted as a death of the article's run
};

// The rule for a hold of another program on a server. While its lease runs
// it stands. Once it has run out:
// - on this machine, the holder's process tells: gone, the program died
//   (kDead); still there, it was paused (SIGSTOP, a suspended machine) or
//   has lost the server for longer than the lease, and will find the hold
//   taken when it comes back (kLapsed);
// - on another machine nothing tells a death from an outage: the hold
//   stands one more lease (the holder renews it as soon as it reaches the
//   server again), and a holder silent for that long is taken for dead.
// A server outage longer than the lease, shared by every machine, thus
// counts no death unless it lasts more than twice the lease.
HoldState JudgeHold(std::string_view holder, int64_t lease_until, int64_t now, int lease_seconds);

struct ClaimRequest {
  std::vector<int> planids;  // the plans that may be worked on, in the order to try
  std::string holder;        // storage::HolderName(n)
  int64_t now = 0;           // seconds since the epoch
  int lease_seconds = 0;
  HolderAlive alive;
  // Whether taking over a hold `alive` said is gone counts as a death of
  // the article's run (unset: every one does, as on a file, which one
  // program works on).
  HolderAlive died;
  // The same moment in milliseconds (0: now * 1000): article starts are kept
  // to the millisecond, so that a plan's delay is never shortened by a
  // start late in its second.
  int64_t now_ms = 0;
  // Articles the claim passes over (a drain's articles already worked on);
  // asked only of the articles a claim would take. A server's one-statement
  // claim needs them all at once: `skipped_ids` (filled only there).
  std::function<bool(int id)> skipped;
  std::vector<int> skipped_ids;
};

struct ArticleClaim {
  bool ok = false;        // an article was claimed
  int id = 0;
  int planid = 0;
  bool was_held = false;  // a dead holder still held it
  bool lapsed = false;    // a holder not known dead held it (no death counted)
  int deaths = 0;         // deaths with the article in hand, this one counted
  int stage = 0;          // the stage the dead holder was in
  int64_t lease_until = 0;  // when the claim's lease runs out (seconds since the epoch)
  std::string error;      // set when the claim could not be written
  // Nothing claimable: the earliest time a plan that waits for its delay or
  // its rest becomes due, or a plan another worker holds frees up by its
  // lease (0 when none waits for a time).
  int64_t next_due = 0;
};

// Makes the plans' run rows that are missing, in id order, each insert
// committed on its own. Workers on a server call it before they claim: two
// claims that each made a missing row inside their own transactions, in
// different plan orders, would wait for each other's.
bool EnsurePlanRuns(Database& db, std::vector<int> planids);

// Claims the first queued article of the first plan that may start one now:
// not resting, no article of it in flight, its last start at least its
// plandelay ago, passing over the request's skipped articles. The claim
// writes the holder, the lease and `stage` on the row and takes the plan's
// article slot.
ArticleClaim ClaimNextArticle(Database& db, const ClaimRequest& request, int stage);

// The statement an article claim reads the queue with, for the tests that
// check it stays an index search at a million rows. On SQLite it only picks
// a plan's next queued article (the claim's transaction writes the hold);
// on a server it is the whole claim of a plan's article in one statement
// (pick, hold and slot). Its parameters: on SQLite :planid and :after; on a
// server :planid, :now, :now_ms, :skip (an array text such as "{}"),
// :holder, :until and :stage.
std::string_view ArticleClaimSql(const Database& db);

// Renews the lease of a held article (and its plan's slot) and records the
// stage it enters. False when the row is no longer held by `holder` (a lease
// that ran out was taken over) or cannot be written; `lost` tells which.
bool RenewArticleLease(Database& db, int id, int planid, const std::string& holder, int64_t until,
                       int stage, bool* lost = nullptr);

// Records the stage a held article enters without renewing its lease: one
// short write where the lease still has long to run. False, with `lost`, as
// RenewArticleLease.
bool RecordHeldStage(Database& db, int id, const std::string& holder, int stage, bool* lost = nullptr);

// Gives back the plan's article slot held by `holder` (the article itself is
// released by its mark or ReleaseClaim). After a `success` the next rest
// starts again from the first backoff, in the same write.
bool ReleasePlanSlot(Database& db, int planid, const std::string& holder, bool success = false);

struct ListClaim {
  bool ok = false;
  int planid = 0;
  std::string error;
  int64_t next_due = 0;  // as ArticleClaim::next_due
};

// Claims the list step of the first plan whose list is due: not resting, not
// held, read at least `interval_seconds` ago, and (with only_when_empty) with
// no article left in its queue. The claim records the read time at once, so
// that one list page is read once per interval however many workers ask.
ListClaim ClaimListStep(Database& db, const ClaimRequest& request, int interval_seconds,
                        bool only_when_empty);
// Ends a held list step; after a `success` as ReleasePlanSlot.
bool FinishListStep(Database& db, int planid, const std::string& holder, bool success = false);

// Renews every lease `holder` holds (its articles in hand, files pending
// included, and its plans' article and list slots) to `until`, from the
// program's heartbeat while a step runs. A hold another holder took over
// is not touched.
bool RenewHolds(Database& db, const std::string& holder, int64_t until);

// Gives back whatever `holder` still holds: queued articles (unmarked, no
// death counted), its plans' article and list slots. For a worker that lost
// its connection to the server and holds nothing in hand once it is back
// (a hold written just before the loss may have been committed unseen).
bool ReleaseHolds(Database& db, const std::string& holder);

// ---- rest after 429/503

inline constexpr int kFirstBackoffSeconds = 2;
inline constexpr int kMaxBackoffSeconds = 60;

// Puts a plan to rest until now + retry_after when the site said how long,
// else for a backoff doubling from 2 s to 60 s. Answers the time it rests
// until (0 when it could not be written).
int64_t RestPlan(Database& db, int planid, int64_t now, std::optional<int> retry_after_seconds);

// A host (a "host:port" key) rests until `until` for every machine on the
// database; a later end replaces an earlier one, never the reverse. Rests
// that ended a day ago are cleared on the way. False when it could not be
// written (the rest then holds on this machine only).
bool RestHost(Database& db, const std::string& host, int64_t until);
// The hosts resting at `now` (seconds on the server's clock) and until when.
std::vector<std::pair<std::string, int64_t>> RestingHosts(Database& db, int64_t now);

struct PlanRun {
  int planid = 0;
  std::string listby;
  int64_t listlease = 0;
  int64_t listlast = 0;
  std::string articleby;
  int64_t articlelease = 0;
  int64_t laststart = 0;  // milliseconds since the epoch
  int64_t restuntil = 0;
  int backoff = 0;
};
std::optional<PlanRun> ReadPlanRun(Database& db, int planid);

}  // namespace kestrin::storage
