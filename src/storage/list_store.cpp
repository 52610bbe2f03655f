#include "storage/list_store.h"

#include <algorithm>
#include <chrono>

#include "storage/database.h"
#include "storage/errflag.h"
#include "storage/holder_name.h"
#include "storage/work_claims.h"

namespace kestrin::storage {

namespace {

// Every pick reads list(planid, actionflag): for one plan the index holds
// the plan's unprocessed rows in id order, so the first entry is the answer
// however many processed rows lie before it. The whole queue is read as one
// such search per plan: the plans present are found by stepping through the
// index from one planid to the next.
constexpr const char* kFirstOfPlanSql =
    "select id from list where planid=:planid and actionflag=0 and id>:after order by id limit 1";

constexpr const char* kFirstOfAllSql =
    "with recursive plans(p) as ("
    " select (select planid from list where planid is not null order by planid limit 1)"
    " union all"
    " select (select planid from list where planid>plans.p order by planid limit 1)"
    " from plans where plans.p is not null) "
    "select min((select id from list where planid=plans.p and actionflag=0 order by id limit 1)) as first "
    "from plans where plans.p is not null";

std::optional<int> FirstOfPlan(Statement& st, int planid, const std::vector<int>& skip) {
  int64_t after = -1;
  while (true) {
    st.Reset();
    st.Bind("planid", planid).Bind("after", after);
    if (!st.Step()) return std::nullopt;
    int id = static_cast<int>(st.Int("id"));
    if (std::find(skip.begin(), skip.end(), id) == skip.end()) return id;
    after = id;
  }
}

}  // namespace

std::optional<int> FirstQueuedArticle(Database& db, std::optional<int> planid) {
  if (planid) {
    Statement st = db.Prepare(kFirstOfPlanSql);
    return FirstOfPlan(st, *planid, {});
  }
  Statement st = db.Prepare(kFirstOfAllSql);
  if (!st.Step() || st.IsNull("first")) return std::nullopt;
  return static_cast<int>(st.Int("first"));
}

std::optional<int> FirstQueuedArticleOf(Database& db, const std::vector<int>& planids,
                                        const std::vector<int>& skip) {
  Statement st = db.Prepare(kFirstOfPlanSql);
  std::optional<int> first;
  for (size_t i = 0; i < planids.size(); ++i) {
    if (std::find(planids.begin(), planids.begin() + i, planids[i]) != planids.begin() + i) continue;
    std::optional<int> id = FirstOfPlan(st, planids[i], skip);
    if (id && (!first || *id < *first)) first = id;
  }
  return first;
}

namespace {

// Runs an update of one row; false (with the cause) when it fails or the row
// is gone.
bool UpdateRow(Database& db, Statement& st, int id, std::string* error) {
  if (!st.Exec()) {
    if (error) *error = st.error().empty() ? db.error() : st.error();
    return false;
  }
  if (db.Changes() == 0) {
    if (error) *error = "no row " + std::to_string(id);
    return false;
  }
  return true;
}

// A commit that must be on the disk before the next network step.
bool Durable(Database& db, std::string* error) {
  if (db.MakeDurable()) return true;
  if (error) *error = db.error();
  return false;
}

}  // namespace

bool MarkArticle(Database& db, int id, int errflag, bool set_chkflag, bool set_postflag,
                 std::string* error, const std::string& held_by) {
  // The in-doubt mark, and a posted mark on a row not yet posted, must
  // outlast a power cut. A row already posted (its files were pending) is
  // posted whatever happens: losing its last mark has its files sent again.
  bool must_last = errflag == kErrPostInDoubt;
  if (set_postflag && !must_last && !db.is_server()) {
    Statement was = db.Prepare("select postflag from list where id=:id");
    was.Bind("id", id);
    must_last = !was.Step() || !was.Bool("postflag");
  }
  std::string sql =
      "update list set actionflag=1, errflag=:errflag, "
      "chkflag=case when :chk then 1 else chkflag end, "
      "postflag=case when :post then 1 else postflag end, "
      // A row that was not posted gets the time of this post; a posted one
      // (its files going up, its replies following) keeps the time it has.
      "postedtime=case when :post and postflag=0 then " + std::string(db.Sql(kSqliteNow, kServerNow)) +
      " when :post then coalesce(postedtime, " + std::string(db.Sql(kSqliteNow, kServerNow)) +
      ") else postedtime end, "
      "claimedby='', claimstage=0, uploadpending='', leaseuntil=0, doubtby=:doubtby where id=:id";
  // The hold is the fence: a mark clears it, a take-over renames it, and
  // holder names are never reused, so a stale holder's write changes
  // nothing. (A processed row a user processes again by hand is held
  // too, with its old outcome until the new one.)
  if (!held_by.empty()) sql += " and claimedby=:holder";
  Statement st = db.Prepare(sql);
  st.Bind("errflag", errflag).Bind("chk", set_chkflag).Bind("post", set_postflag).Bind("id", id);
  // The in-doubt mark names its writer: the hold itself ends with the mark.
  st.Bind("doubtby", errflag == kErrPostInDoubt ? held_by : std::string());
  if (!held_by.empty()) st.Bind("holder", held_by);
  if (!UpdateRow(db, st, id, error)) {
    if (!held_by.empty() && st.error().empty() && db.Changes() == 0 && error) *error = kClaimLostError;
    return false;
  }
  return !must_last || Durable(db, error);
}

Claim ClaimArticle(Database& db, int id, const std::string& holder, int stage, int64_t lease_until) {
  Claim claim;
  Transaction tx(db, true);
  if (!tx.active()) {
    claim.error = db.error();
    return claim;
  }
  {
    Statement read = db.Prepare("select claimedby, claimstage, claimdeaths, leaseuntil from list where id=:id");
    read.Bind("id", id);
    if (!read.Step()) {
      claim.error = read.error().empty() ? "no row " + std::to_string(id) : read.error();
      return claim;
    }
    const std::string by = read.Text("claimedby");
    const int64_t now = std::chrono::system_clock::to_time_t(db.Now());
    const int64_t lease = read.Int("leaseuntil");
    HoldState state = HoldState::kDead;
    if (!by.empty() && by != holder) {
      if (HolderProcessGone(by) == true)
        state = HoldState::kDead;
      else if (db.is_server())
        state = JudgeHold(by, lease, now, static_cast<int>(std::max<int64_t>(0, lease_until - now)));
      else if (lease > now)
        state = HoldState::kLive;
    }
    if (state == HoldState::kLive) {
      // A worker of this or another machine has it in hand: not a dead run.
      claim.held_by = by;
      return claim;
    }
    claim.deaths = static_cast<int>(read.Int("claimdeaths"));
    claim.lapsed = !by.empty() && state == HoldState::kLapsed;
    claim.was_held = !by.empty() && !claim.lapsed;
    if (claim.was_held) {
      claim.stage = static_cast<int>(read.Int("claimstage"));
      ++claim.deaths;
    }
    // The holder that comes back finds its hold renamed: the fence.
    if (!by.empty() && by != holder) db.MakeDurable();
  }
  Statement write = db.Prepare(
      "update list set claimedby=:holder, claimstage=:stage, claimdeaths=:deaths, leaseuntil=:until "
      "where id=:id");
  write.Bind("holder", holder)
      .Bind("stage", stage)
      .Bind("deaths", claim.deaths)
      .Bind("until", lease_until)
      .Bind("id", id);
  if (!UpdateRow(db, write, id, &claim.error)) return claim;
  if (!tx.Commit()) {
    claim.error = db.error();
    return claim;
  }
  claim.ok = true;
  return claim;
}

bool SetClaimStage(Database& db, int id, int stage) {
  Statement st = db.Prepare("update list set claimstage=:stage where id=:id");
  st.Bind("stage", stage).Bind("id", id);
  return UpdateRow(db, st, id, nullptr);
}

bool ReleaseClaim(Database& db, int id, const std::string& held_by) {
  std::string sql = "update list set claimedby='', claimstage=0, leaseuntil=0 where id=:id";
  if (!held_by.empty()) sql += " and claimedby=:holder";
  Statement st = db.Prepare(sql);
  st.Bind("id", id);
  if (!held_by.empty()) st.Bind("holder", held_by);
  return UpdateRow(db, st, id, nullptr);
}

bool RequeueUnsentInDoubt(Database& db, int id, const std::string& holder) {
  // Only this holder's own mark: a row re-sent by hand meanwhile and marked
  // again by another worker (whose post may be out) carries that worker's
  // name, and a row settled by hand has lost the mark.
  if (holder.empty()) return false;
  Statement st = db.Prepare(
      "update list set actionflag=0, errflag=0, claimedby='', claimstage=0, leaseuntil=0, doubtby='' "
      "where id=:id and actionflag=1 and errflag=:doubt and postflag=0 and doubtby=:holder");
  st.Bind("id", id).Bind("doubt", static_cast<int>(kErrPostInDoubt)).Bind("holder", holder);
  return st.Exec() && db.Changes() == 1;
}

bool RequeueArticle(Database& db, int id, std::string* error) {
  Statement st = db.Prepare(
      "update list set actionflag=0, errflag=0, claimedby='', claimstage=0, postedtime=null where id=:id");
  st.Bind("id", id);
  return UpdateRow(db, st, id, error);
}

bool MarkFilesPending(Database& db, int id, const std::string& holder, const std::string& folder,
                      const std::string& files, std::string* error, int64_t lease_until) {
  // Folder and list on two lines: the list (names joined by ",") never holds
  // a line break, so the last one divides them. The row goes back to the
  // queue held, with a lease, so that no other program takes it while this
  // one uploads; and only when the mark before the post left it to no one
  // (a step by hand that took it since keeps it).
  Statement st = db.Prepare(
      "update list set actionflag=0, postflag=1, errflag=:errflag, claimedby=:holder, leaseuntil=:until, "
      "claimstage=:errflag, uploadpending=:pending, postedtime=" + std::string(db.Sql(kSqliteNow, kServerNow)) +
      " where id=:id and (claimedby='' or claimedby=:holder)");
  st.Bind("errflag", static_cast<int>(kErrUpload))
      .Bind("holder", holder)
      .Bind("until", lease_until)
      .Bind("pending", folder + "\n" + files)
      .Bind("id", id);
  if (!UpdateRow(db, st, id, error)) {
    if (st.error().empty() && db.Changes() == 0 && error) *error = kClaimLostError;
    return false;
  }
  return Durable(db, error);
}

std::optional<PendingFiles> FilesPending(Database& db, int id) {
  Statement st = db.Prepare(
      "select uploadpending from list where id=:id and postflag<>0 and errflag=:errflag");
  st.Bind("id", id).Bind("errflag", static_cast<int>(kErrUpload));
  if (!st.Step()) return std::nullopt;
  const std::string pending = st.Text("uploadpending");
  const std::size_t cut = pending.rfind('\n');
  if (cut == std::string::npos) return std::nullopt;
  return PendingFiles{pending.substr(0, cut), pending.substr(cut + 1)};
}

namespace {

QueueRow ReadQueueRow(Statement& st) {
  QueueRow r;
  r.id = static_cast<int>(st.Int("id"));
  r.planid = static_cast<int>(st.Int("planid"));
  r.title = st.Text("title");
  r.link = st.Text("link");
  r.postflag = st.Bool("postflag");
  r.chkflag = st.Bool("chkflag");
  r.actionflag = st.Bool("actionflag");
  r.errflag = static_cast<int>(st.Int("errflag"));
  return r;
}

}  // namespace

std::vector<QueueRow> PostsInDoubt(Database& db) {
  Statement st = db.Prepare(
      "select * from list where errflag=:errflag and postflag=0 and actionflag<>0 order by id");
  st.Bind("errflag", static_cast<int>(kErrPostInDoubt));
  std::vector<QueueRow> rows;
  while (st.Step()) rows.push_back(ReadQueueRow(st));
  return rows;
}

std::vector<QueueRow> ListQueue(Database& db, std::optional<int> planid, bool pending_only,
                                int limit) {
  std::string sql = "select * from list where 1=1";
  if (planid) sql += " and planid=:planid";
  if (pending_only) sql += " and actionflag=0";
  sql += " order by id";
  if (limit > 0) sql += " limit :limit";
  Statement st = db.Prepare(sql);
  if (planid) st.Bind("planid", *planid);
  if (limit > 0) st.Bind("limit", limit);
  std::vector<QueueRow> rows;
  while (st.Step()) rows.push_back(ReadQueueRow(st));
  return rows;
}

int64_t CountUnpublishedArticles(Database& db) {
  Statement st = db.Prepare("select count(*) from list where postflag=:posted");
  st.Bind("posted", 0);
  if (!st.Step()) return -1;
  return st.Int(0);
}

int64_t DropUnpublishedArticles(Database& db) {
  Statement st = db.Prepare("delete from list where postflag=:posted");
  st.Bind("posted", 0);
  if (!st.Exec()) return -1;
  return db.Changes();
}

}  // namespace kestrin::storage
