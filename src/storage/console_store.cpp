/*
 * Keeps the console's side tables beside list: planrun state, the consolesecret name/value pairs
 * and a per-host worklog. It also reads list for posts in doubt and failed ids. Readers first
 * check with TableExists and give empty results when the table is missing. SaveConsoleSecret and
 * AppendWorkLog create their table inside their own transaction before writing. AppendWorkLog
 * trims each host to its newest kWorkLogKept lines, and ReadWorkLog returns the newest lines per
 * host.
 */
#include "storage/console_store.h"

#include "storage/database.h"

namespace kestrin::storage {
namespace {

constexpr const char* kCreateSecrets =
    "create table if not exists consolesecret (name VARCHAR(50) primary key, value TEXT not null)";
constexpr const char* kCreateWorkLog =
    "create table if not exists worklog (id BIGSERIAL_ID, host TEXT not null, at TEXT not null, "
    "colour INTEGER default 0, line TEXT not null)";

std::string WorkLogDdl(const Database& db) {
  std::string sql = kCreateWorkLog;
  // 12 is the length of "BIGSERIAL_ID". Both key types number rows upward, and the trim and
  // ReadWorkLog take a higher id as newer.
  sql.replace(sql.find("BIGSERIAL_ID"), 12, db.is_server() ? "bigserial primary key" : "INTEGER primary key autoincrement");
  return sql;
}

}  // namespace

bool ReadPlanRunStates(Database& db, std::map<int, PlanRunState>& out) {
  out.clear();
  // A missing planrun table gives an empty map and success.
  if (!db.TableExists("planrun")) return true;
  Statement st = db.Prepare("select planid, listlast, restuntil from planrun");
  while (st.Step()) out[static_cast<int>(st.Int("planid"))] = {st.Int("listlast"), st.Int("restuntil")};
  return st.ok() && st.error().empty();
}

bool AskListReadNow(Database& db, int planid) {
  Transaction tx(db, true);
  if (!tx.active()) return false;
  // Creates the plan's row if it is missing and does nothing if it exists, so the update below
  // always finds a row; both run in one transaction.
  Statement insert = db.Prepare(db.Sql("insert or ignore into planrun (planid) values (:p)",
                                       "insert into planrun (planid) values (:p) on conflict do nothing"));
  insert.Bind("p", planid);
  if (!insert.Exec()) return false;
  Statement st = db.Prepare("update planrun set listlast=0 where planid=:p");
  st.Bind("p", planid);
  return st.Exec() && tx.Commit();
}

bool ListPostsInDoubt(Database& db, std::vector<DoubtRow>& out) {
  out.clear();
  Statement st = db.Prepare(
      "select id, planid, title, link from list where errflag=11 and postflag=0 and actionflag<>0 order by id");
  while (st.Step()) out.push_back({st.Int("id"), static_cast<int>(st.Int("planid")), st.Text("title"), st.Text("link")});
  return st.ok() && st.error().empty();
}

bool FailedArticleIds(Database& db, std::optional<int> planid, int errflag, int64_t limit,
                      std::vector<int64_t>& ids) {
  ids.clear();
  // "errflag<>0" stands in the statement so that the partial index serves
  // whatever value is bound.
  Statement st = db.Prepare(std::string("select id from list where errflag<>0 and errflag=:e") +
                            (planid ? " and planid=:p" : "") + " order by id desc limit :limit");
  st.Bind("e", errflag).Bind("limit", limit);
  if (planid) st.Bind("p", *planid);
  while (st.Step()) ids.push_back(st.Int("id"));
  return st.ok() && st.error().empty();
}

std::string StoredTickedPlans(Database& db) {
  Statement st = db.Prepare("select recplansel from base");
  return st.Step() ? st.Text("recplansel") : std::string();
}

std::string ConsoleSecret(Database& db, const std::string& name) {
  if (!db.TableExists("consolesecret")) return {};
  Statement st = db.Prepare("select value from consolesecret where name=:name");
  st.Bind("name", name);
  return st.Step() ? st.Text("value") : std::string();
}

bool SaveConsoleSecret(Database& db, const std::string& name, const std::string& hash) {
  Transaction tx(db, true);
  // The table is created inside the transaction, so the first save of any secret needs no setup
  // beforehand.
  if (!tx.active() || !db.Execute(kCreateSecrets)) return false;
  Statement del = db.Prepare("delete from consolesecret where name=:name");
  del.Bind("name", name);
  Statement ins = db.Prepare("insert into consolesecret (name, value) values (:name, :value)");
  ins.Bind("name", name).Bind("value", hash);
  // Deleting before inserting replaces an older hash under that name without a primary-key
  // conflict.
  return del.Exec() && ins.Exec() && tx.Commit();
}

bool AppendWorkLog(Database& db, const std::string& host, const std::vector<WorkLogLine>& lines) {
  // Nothing to append returns true without opening a transaction or creating the table.
  if (lines.empty()) return true;
  Transaction tx(db, true);
  if (!tx.active() || !db.Execute(WorkLogDdl(db))) return false;
  Statement ins = db.Prepare("insert into worklog (host, at, colour, line) values (:host, " +
                             std::string(db.Sql(kSqliteNow, kServerNow)) + ", :colour, :line)");
  for (const WorkLogLine& line : lines) {
    ins.Reset();
    if (!ins.Bind("host", host).Bind("colour", line.colour).Bind("line", line.text).Exec()) return false;
  }
  // The inner query takes the host's newest :kept ids, and every older row of that host is
  // deleted. For example, with ids 1 to 2500 for one host and kept 2000, the minimum is 501, so
  // ids 1 to 500 go. Other hosts are untouched.
  Statement trim = db.Prepare(
      "delete from worklog where host=:host and id<(select min(id) from (select id from worklog where host=:host "
      "order by id desc limit :kept) k)");
  trim.Bind("host", host).Bind("kept", kWorkLogKept);
  return trim.Exec() && tx.Commit();
}

bool ReadWorkLog(Database& db, int limit, std::vector<WorkLogLine>& out) {
  out.clear();
  if (!db.TableExists("worklog")) return true;
  // back numbers each host's lines from its newest (1), so back<=limit keeps its last limit lines.
  // latest orders hosts by their newest id, and id puts each host's lines oldest first.
  Statement st = db.Prepare(
      "select id, host, at, colour, line from (select id, host, at, colour, line, "
      "row_number() over (partition by host order by id desc) as back, max(id) over (partition by host) as latest "
      "from worklog) l where back<=:limit order by latest desc, id");
  st.Bind("limit", limit);
  while (st.Step())
    out.push_back({st.Int("id"), st.Text("host"), st.Text("at"), static_cast<int>(st.Int("colour")), st.Text("line")});
  return st.ok() && st.error().empty();
}

}  // namespace kestrin::storage
