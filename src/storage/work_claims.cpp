#include "storage/work_claims.h"

#include <algorithm>
#include <string>

#include "storage/database.h"
#include "storage/holder_name.h"

namespace kestrin::storage {
namespace {

bool EnsurePlanRun(Database& db, int planid) {
  Statement st = db.Prepare(db.Sql("insert or ignore into planrun (planid) values (:planid)",
                                   "insert into planrun (planid) values (:planid) on conflict do nothing"));
  st.Bind("planid", planid);
  return st.Exec();
}

PlanRun ReadRow(Statement& st) {
  PlanRun r;
  r.planid = static_cast<int>(st.Int("planid"));
  r.listby = st.Text("listby");
  r.listlease = st.Int("listlease");
  r.listlast = st.Int("listlast");
  r.articleby = st.Text("articleby");
  r.articlelease = st.Int("articlelease");
  r.laststart = st.Int("laststart");
  r.restuntil = st.Int("restuntil");
  r.backoff = static_cast<int>(st.Int("backoff"));
  return r;
}

// How a claim reads a plan's row. SQLite's claims run under "begin
// immediate", one writer at a time. On a server several machines claim at
// once: a claim locks the plan's row for its short transaction and passes
// over a plan another machine is claiming in right now (SKIP LOCKED); a rest
// waits for the row.
enum class RowLock { kNone, kSkipLocked, kWait };

std::optional<PlanRun> ReadIn(Database& db, int planid, RowLock lock = RowLock::kNone) {
  std::string sql = "select * from planrun where planid=:planid";
  if (db.is_server() && lock == RowLock::kSkipLocked) sql += " for update skip locked";
  if (db.is_server() && lock == RowLock::kWait) sql += " for update";
  Statement st = db.Prepare(sql);
  st.Bind("planid", planid);
  if (!st.Step()) return std::nullopt;
  return ReadRow(st);
}

bool Held(const ClaimRequest& request, const std::string& holder, int64_t lease) {
  return !holder.empty() && request.alive && request.alive(holder, lease);
}

void NoteDue(int64_t& next_due, int64_t when) {
  if (next_due == 0 || when < next_due) next_due = when;
}

// A plan or row another worker holds frees up by its lease at the latest:
// the caller looks again then (or sooner), rather than taking the queue for
// worked through while another machine still works on it.
void NoteHeld(int64_t& next_due, const ClaimRequest& request, int64_t lease) {
  NoteDue(next_due, std::max(lease, request.now + 1));
}

// The plan's run row (made on first use), or nullopt while the plan rests
// (its rest's end noted in `next_due`) or, on a server, while another
// transaction holds the row. `ok` turns false when the row cannot be made.
std::optional<PlanRun> AwakePlan(Database& db, int planid, int64_t now, int64_t& next_due, bool& ok) {
  std::optional<PlanRun> run = ReadIn(db, planid, RowLock::kSkipLocked);
  if (!run) {
    if (!EnsurePlanRun(db, planid)) {
      ok = false;
      return std::nullopt;
    }
    run = ReadIn(db, planid, RowLock::kSkipLocked);
  }
  if (run && run->restuntil > now) {
    NoteDue(next_due, run->restuntil);
    return std::nullopt;
  }
  return run;
}

// On a server the common claim is one statement: the first plan of the
// request, when its slot is free, it is not resting and its delay has
// passed, takes its first queued article when nobody holds that one. The
// plan's row is locked for the statement (passed over while another
// machine claims in it), so no other claim reads the plan's articles
// meanwhile; a hold or mark being written on the article by hand is waited
// for and the article's row checked again as the update finds it. A plan
// that does not qualify so plainly (no run row yet, a holder whose life the
// caller must judge, an article taken meanwhile) goes the long way.
constexpr const char* kServerQuickClaim =
    "with r as (select planid from planrun where planid=:planid and articleby='' and restuntil<=:now "
    "and (laststart<=0 or laststart + greatest(0, coalesce((select plandelay from plan where id=:planid), 0))"
    "::bigint * 1000 <= :now_ms) for update skip locked), "
    "a as (select id from list where planid=(select planid from r) and actionflag=0 "
    "and id<>all(:skip::int[]) order by id limit 1), "
    "take as (update list set claimedby=:holder, leaseuntil=:until, claimstage=:stage "
    "where id=(select id from a) and claimedby='' and actionflag=0 returning id, claimdeaths), "
    "slot as (update planrun set articleby=:holder, articlelease=:until, laststart=:now_ms "
    "where planid=(select planid from r) and exists (select 1 from take)) "
    "select id, claimdeaths from take";

std::string IdArray(const std::vector<int>& ids) {
  std::string text = "{";
  for (size_t k = 0; k < ids.size(); ++k) text += (k ? "," : "") + std::to_string(ids[k]);
  return text + "}";
}

// The quick claim; false when it took nothing (the long way decides) or
// failed (`claim.error` set).
bool QuickServerClaim(Database& db, const ClaimRequest& request, int stage, ArticleClaim& claim) {
  if (request.planids.empty()) return false;
  const int64_t now_ms = request.now_ms > 0 ? request.now_ms : request.now * 1000;
  Statement st = db.Prepare(kServerQuickClaim);
  st.Bind("planid", request.planids.front())
      .Bind("now", request.now)
      .Bind("now_ms", now_ms)
      .Bind("skip", IdArray(request.skipped_ids))
      .Bind("holder", request.holder)
      .Bind("until", request.now + request.lease_seconds)
      .Bind("stage", stage);
  if (!st.Step()) {
    if (!st.error().empty()) claim.error = st.error();
    return false;
  }
  claim.ok = true;
  claim.lease_until = request.now + request.lease_seconds;
  claim.id = static_cast<int>(st.Int("id"));
  claim.planid = request.planids.front();
  claim.deaths = static_cast<int>(st.Int("claimdeaths"));
  return true;
}

}  // namespace

HoldState JudgeHold(std::string_view holder, int64_t lease_until, int64_t now, int lease_seconds) {
  if (lease_until > now) return HoldState::kLive;
  if (const std::optional<bool> gone = HolderProcessGone(holder))
    return *gone ? HoldState::kDead : HoldState::kLapsed;
  return now >= lease_until + std::max(0, lease_seconds) ? HoldState::kDead : HoldState::kLive;
}

bool EnsurePlanRuns(Database& db, std::vector<int> planids) {
  std::sort(planids.begin(), planids.end());
  bool ok = true;
  for (int planid : planids) ok = EnsurePlanRun(db, planid) && ok;
  return ok;
}

std::string_view ArticleClaimSql(const Database& db) {
  return db.Sql(
      "select id, claimedby, leaseuntil, claimstage, claimdeaths from list "
      "where planid=:planid and actionflag=0 and id>:after order by id limit 1",
      kServerQuickClaim);
}

ArticleClaim ClaimNextArticle(Database& db, const ClaimRequest& request, int stage) {
  ArticleClaim claim;
  if (db.is_server() && !db.in_transaction()) {
    if (QuickServerClaim(db, request, stage, claim) || !claim.error.empty()) return claim;
  }
  Transaction tx(db, true);
  if (!tx.active()) {
    claim.error = db.error();
    return claim;
  }
  Statement delay = db.Prepare("select coalesce(plandelay, 0) from plan where id=:planid");
  // The pick is a search of the partial index of queued rows; on a server a
  // row another transaction holds (its mark being written) is passed over.
  Statement first = db.Prepare(
      db.Sql(ArticleClaimSql(db),
             "select id, claimedby, leaseuntil, claimstage, claimdeaths from list "
             "where planid=:planid and actionflag=0 and id>:after order by id limit 1 for update skip locked"));
  // Most plans have nothing queued most of the time (between list reads,
  // at the end of a drain): one index probe passes over them, where reading
  // their run row and delay first cost three reads each inside the write
  // transaction that the other workers wait for.
  Statement queued = db.Prepare("select 1 from list where planid=:planid and actionflag=0 limit 1");
  for (int planid : request.planids) {
    queued.Reset();
    queued.Bind("planid", planid);
    if (!queued.Step()) {
      if (!queued.error().empty()) {
        claim.error = queued.error();
        return claim;
      }
      continue;
    }
    queued.Reset();
    bool ok = true;
    std::optional<PlanRun> run = AwakePlan(db, planid, request.now, claim.next_due, ok);
    if (!ok) {
      claim.error = db.error();
      return claim;
    }
    if (!run) continue;
    if (Held(request, run->articleby, run->articlelease)) {  // one article of a plan at a time
      NoteHeld(claim.next_due, request, run->articlelease);
      continue;
    }
    delay.Reset();
    delay.Bind("planid", planid);
    const int64_t plandelay = delay.Step() ? std::max<int64_t>(0, delay.Int(0)) : 0;
    const int64_t now_ms = request.now_ms > 0 ? request.now_ms : request.now * 1000;
    const int64_t due_ms = run->laststart + plandelay * 1000;
    if (run->laststart > 0 && due_ms > now_ms) {
      NoteDue(claim.next_due, (due_ms + 999) / 1000);  // it has something queued
      continue;
    }
    int64_t after = -1;
    bool found = false;
    while (true) {
      first.Reset();
      first.Bind("planid", planid).Bind("after", after);
      if (!first.Step()) break;
      const int id = static_cast<int>(first.Int("id"));
      after = id;
      if (request.skipped && request.skipped(id)) continue;
      const std::string holder = first.Text("claimedby");
      // Taken by hand (a double-click) while the plan's slot was free.
      if (Held(request, holder, first.Int("leaseuntil"))) {
        NoteHeld(claim.next_due, request, first.Int("leaseuntil"));
        break;
      }
      claim.id = id;
      claim.planid = planid;
      claim.deaths = static_cast<int>(first.Int("claimdeaths"));
      if (!holder.empty()) {
        // The fence against the old holder must outlast a power cut.
        db.MakeDurable();
        claim.was_held = !request.died || request.died(holder, first.Int("leaseuntil"));
        claim.lapsed = !claim.was_held;
      }
      if (claim.was_held) {
        claim.stage = static_cast<int>(first.Int("claimstage"));
        ++claim.deaths;
      }
      found = true;
      break;
    }
    if (!found) continue;
    const int64_t until = request.now + request.lease_seconds;
    Statement take = db.Prepare(
        "update list set claimedby=:holder, leaseuntil=:until, claimstage=:stage, claimdeaths=:deaths "
        "where id=:id");
    take.Bind("holder", request.holder)
        .Bind("until", until)
        .Bind("stage", stage)
        .Bind("deaths", claim.deaths)
        .Bind("id", claim.id);
    Statement slot = db.Prepare(
        "update planrun set articleby=:holder, articlelease=:until, laststart=:now where planid=:planid");
    slot.Bind("holder", request.holder)
        .Bind("until", until)
        .Bind("now", request.now_ms > 0 ? request.now_ms : request.now * 1000)
        .Bind("planid", planid);
    if (!take.Exec() || !slot.Exec() || !tx.Commit()) {
      claim.error = db.error();
      return claim;
    }
    claim.ok = true;
    claim.lease_until = until;
    claim.next_due = 0;
    return claim;
  }
  tx.Commit();  // only the planrun rows a first claim made
  return claim;
}

bool RenewHolds(Database& db, const std::string& holder, int64_t until) {
  Transaction tx(db, true);
  if (!tx.active()) return false;
  Statement articles = db.Prepare(
      "update list set leaseuntil=:until where claimedby=:holder and leaseuntil<:until");
  articles.Bind("until", until).Bind("holder", holder);
  if (!articles.Exec()) return false;
  if (!db.TableExists("planrun")) return tx.Commit();  // a file older than the workers
  Statement slots = db.Prepare(
      "update planrun set articlelease=case when articleby=:holder then :until else articlelease end, "
      "listlease=case when listby=:holder then :until else listlease end "
      "where articleby=:holder or listby=:holder");
  slots.Bind("until", until).Bind("holder", holder);
  return slots.Exec() && tx.Commit();
}

bool RenewArticleLease(Database& db, int id, int planid, const std::string& holder, int64_t until,
                       int stage, bool* lost) {
  if (lost) *lost = false;
  if (db.is_server()) {
    // One statement: the plan's slot is renewed with the article's lease.
    Statement st = db.Prepare(
        "with held as (update list set leaseuntil=:until, claimstage=:stage "
        "where id=:id and claimedby=:holder returning id), "
        "slot as (update planrun set articlelease=:until where planid=:planid and articleby=:holder "
        "and exists (select 1 from held)) "
        "select count(*) from held");
    st.Bind("until", until).Bind("stage", stage).Bind("id", id).Bind("holder", holder).Bind("planid", planid);
    if (!st.Step()) return false;
    if (st.Int(0) == 0) {
      if (lost) *lost = true;
      return false;
    }
    return true;
  }
  Transaction tx(db, true);
  if (!tx.active()) return false;
  Statement st = db.Prepare(
      "update list set leaseuntil=:until, claimstage=:stage where id=:id and claimedby=:holder");
  st.Bind("until", until).Bind("stage", stage).Bind("id", id).Bind("holder", holder);
  if (!st.Exec()) return false;
  if (db.Changes() == 0) {
    if (lost) *lost = true;
    return false;
  }
  Statement slot = db.Prepare(
      "update planrun set articlelease=:until where planid=:planid and articleby=:holder");
  slot.Bind("until", until).Bind("planid", planid).Bind("holder", holder);
  return slot.Exec() && tx.Commit();
}

bool RecordHeldStage(Database& db, int id, const std::string& holder, int stage, bool* lost) {
  if (lost) *lost = false;
  Statement st =
      db.Prepare("update list set claimstage=:stage where id=:id and claimedby=:holder");
  st.Bind("stage", stage).Bind("id", id).Bind("holder", holder);
  if (!st.Exec()) return false;
  if (db.Changes() == 0) {
    if (lost) *lost = true;
    return false;
  }
  return true;
}

bool ReleasePlanSlot(Database& db, int planid, const std::string& holder, bool success) {
  Statement st = db.Prepare(
      "update planrun set articleby='', articlelease=0, backoff=case when :success<>0 then 0 else backoff end "
      "where planid=:planid and articleby=:holder");
  st.Bind("planid", planid).Bind("holder", holder).Bind("success", success);
  return st.Exec();
}

ListClaim ClaimListStep(Database& db, const ClaimRequest& request, int interval_seconds,
                        bool only_when_empty) {
  ListClaim claim;
  Transaction tx(db, true);
  if (!tx.active()) {
    claim.error = db.error();
    return claim;
  }
  Statement queued = db.Prepare("select 1 from list where planid=:planid and actionflag=0 limit 1");
  for (int planid : request.planids) {
    bool ok = true;
    std::optional<PlanRun> run = AwakePlan(db, planid, request.now, claim.next_due, ok);
    if (!ok) {
      claim.error = db.error();
      return claim;
    }
    if (!run) continue;
    if (Held(request, run->listby, run->listlease)) {
      NoteHeld(claim.next_due, request, run->listlease);
      continue;
    }
    if (only_when_empty) {
      queued.Reset();
      queued.Bind("planid", planid);
      if (queued.Step()) continue;
    }
    if (run->listlast > 0 && run->listlast + interval_seconds > request.now) {
      NoteDue(claim.next_due, run->listlast + interval_seconds);
      continue;
    }
    Statement take = db.Prepare(
        "update planrun set listby=:holder, listlease=:until, listlast=:now where planid=:planid");
    take.Bind("holder", request.holder)
        .Bind("until", request.now + request.lease_seconds)
        .Bind("now", request.now)
        .Bind("planid", planid);
    if (!take.Exec() || !tx.Commit()) {
      claim.error = db.error();
      return claim;
    }
    claim.ok = true;
    claim.planid = planid;
    claim.next_due = 0;
    return claim;
  }
  tx.Commit();
  return claim;
}

bool ReleaseHolds(Database& db, const std::string& holder) {
  Transaction tx(db, true);
  if (!tx.active()) return false;
  Statement rows = db.Prepare(
      "update list set claimedby='', claimstage=0, leaseuntil=0 where claimedby=:holder");
  Statement articles = db.Prepare("update planrun set articleby='', articlelease=0 where articleby=:holder");
  Statement lists = db.Prepare("update planrun set listby='', listlease=0 where listby=:holder");
  rows.Bind("holder", holder);
  articles.Bind("holder", holder);
  lists.Bind("holder", holder);
  return rows.Exec() && articles.Exec() && lists.Exec() && tx.Commit();
}

bool FinishListStep(Database& db, int planid, const std::string& holder, bool success) {
  Statement st = db.Prepare(
      "update planrun set listby='', listlease=0, backoff=case when :success<>0 then 0 else backoff end "
      "where planid=:planid and listby=:holder");
  st.Bind("planid", planid).Bind("holder", holder).Bind("success", success);
  return st.Exec();
}

int64_t RestPlan(Database& db, int planid, int64_t now, std::optional<int> retry_after_seconds) {
  Transaction tx(db, true);
  if (!tx.active() || !EnsurePlanRun(db, planid)) return 0;
  std::optional<PlanRun> run = ReadIn(db, planid, RowLock::kWait);
  if (!run) return 0;
  int backoff = run->backoff;
  int64_t rest = 0;
  if (retry_after_seconds) {
    rest = std::max(0, *retry_after_seconds);
  } else {
    backoff = backoff <= 0 ? kFirstBackoffSeconds : std::min(backoff * 2, kMaxBackoffSeconds);
    rest = backoff;
  }
  const int64_t until = now + rest;
  Statement st = db.Prepare("update planrun set restuntil=:until, backoff=:backoff where planid=:planid");
  st.Bind("until", until).Bind("backoff", backoff).Bind("planid", planid);
  if (!st.Exec() || !tx.Commit()) return 0;
  return until;
}

std::optional<PlanRun> ReadPlanRun(Database& db, int planid) { return ReadIn(db, planid); }

bool RestHost(Database& db, const std::string& host, int64_t until) {
  if (host.empty() || !db.TableExists("hostrest")) return false;
  Transaction tx(db, true);
  if (!tx.active()) return false;
  Statement st = db.Prepare(std::string("insert into hostrest (host, restuntil) values (:host, :until) "
                                        "on conflict (host) do update set restuntil=") +
                            std::string(db.Sql("max(restuntil, excluded.restuntil)",
                                   "greatest(hostrest.restuntil, excluded.restuntil)")));
  st.Bind("host", host).Bind("until", until);
  Statement old = db.Prepare("delete from hostrest where restuntil < :before");
  old.Bind("before", until - 86400);
  return st.Exec() && old.Exec() && tx.Commit();
}

std::vector<std::pair<std::string, int64_t>> RestingHosts(Database& db, int64_t now) {
  std::vector<std::pair<std::string, int64_t>> out;
  Statement st = db.Prepare("select host, restuntil from hostrest where restuntil > :now");
  st.Bind("now", now);
  while (st.Step()) out.emplace_back(st.Text("host"), st.Int("restuntil"));
  return out;
}

}  // namespace kestrin::storage
