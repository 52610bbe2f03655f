#include "storage/counters.h"

#include <optional>
#include <string_view>

#include "storage/database.h"

namespace kestrin::storage {
namespace {

// planhour and planday also hold every plan together under plan -1
// (kAllPlans), so that the whole fleet's charts read a few rows.
// planstate: articles per plan and state now. plantotal: entries into a
// state and plan events per plan since the counters began. planhour/planday: entries into
// a state (and plan events) per plan and hour (UTC hours since the epoch) or
// local day; their keys lead with the time so that "the last 24 hours" or
// "the last 30 days" of every plan is one index range. postminute: posts per
// minute, every plan together, in a ring of 120 slots (two hours), so it
// never grows. No table here has a sequence: the program reads an insert's
// id as the session's last sequence value.
constexpr std::string_view kTables = R"sql(
create table if not exists planstate (planid INTEGER not null, state INTEGER not null,
  n BIGINT not null default 0, primary key (planid, state));
create table if not exists planhour (hour BIGINT not null, planid INTEGER not null, what INTEGER not null,
  n BIGINT not null default 0, primary key (hour, planid, what));
create table if not exists planday (day VARCHAR(10) not null, planid INTEGER not null, what INTEGER not null,
  n BIGINT not null default 0, primary key (day, planid, what));
create table if not exists plantotal (planid INTEGER not null, what INTEGER not null,
  n BIGINT not null default 0, primary key (planid, what));
create index if not exists planhour_plan on planhour (planid, hour);
create index if not exists planday_plan on planday (planid, day);
create table if not exists postminute (slot INTEGER primary key, minute BIGINT not null,
  n BIGINT not null default 0);
)sql";

// The state of a row (r is new or old): posted first (a post whose files are
// still to go up is posted), then queued, then the errflag of a failure.
#define KS_STATE(r)                                                                           \
  "(case when coalesce(" r ".postflag,0)<>0 then -1 when coalesce(" r ".actionflag,0)=0 then 0 " \
  "when coalesce(" r ".errflag,0)<>0 then " r ".errflag else -2 end)"
#define KS_PLAN(r) "coalesce(" r ".planid,0)"
#define KS_NOW_S "cast(strftime('%s','now') as integer)"
#define KS_ADD_EVENT(plan, what)                                                                       \
  "insert into planhour (hour, planid, what, n) values (" KS_NOW_S "/3600, " plan ", " what ", 1) "   \
  "on conflict (hour, planid, what) do update set n=planhour.n+1; "                                   \
  "insert into planday (day, planid, what, n) values (date('now','localtime'), " plan ", " what ", 1) " \
  "on conflict (day, planid, what) do update set n=planday.n+1; "                                       \
  "insert into plantotal (planid, what, n) values (" plan ", " what ", 1) "                             \
  "on conflict (planid, what) do update set n=plantotal.n+1; "                                         \
  "insert into planhour (hour, planid, what, n) values (" KS_NOW_S "/3600, -1, " what ", 1) "          \
  "on conflict (hour, planid, what) do update set n=planhour.n+1; "                                   \
  "insert into planday (day, planid, what, n) values (date('now','localtime'), -1, " what ", 1) "      \
  "on conflict (day, planid, what) do update set n=planday.n+1; "

// Entries are counted into every state but queued and in doubt: every post
// passes through the in-doubt mark just before it leaves, so an entry there
// says nothing; the posts left in doubt are the state's count.
// SQLite: one trigger per kind of change. An update fires only when a column
// that decides the state is written, and counts only when the state or the
// plan changed, so claims, stage records and lease renewals cost nothing.
constexpr std::string_view kSqliteTriggers =
    "create trigger if not exists list_count_insert after insert on list begin "
    "insert into planstate (planid, state, n) values (" KS_PLAN("new") ", " KS_STATE("new") ", 1) "
    "on conflict (planid, state) do update set n=planstate.n+1; end;"
    "create trigger if not exists list_count_delete after delete on list begin "
    "update planstate set n=n-1 where planid=" KS_PLAN("old") " and state=" KS_STATE("old") "; end;"
    "create trigger if not exists list_count_update after update of planid, actionflag, postflag, errflag on list "
    "when " KS_PLAN("old") "<>" KS_PLAN("new") " or " KS_STATE("old") "<>" KS_STATE("new") " begin "
    "update planstate set n=n-1 where planid=" KS_PLAN("old") " and state=" KS_STATE("old") "; "
    "insert into planstate (planid, state, n) values (" KS_PLAN("new") ", " KS_STATE("new") ", 1) "
    "on conflict (planid, state) do update set n=planstate.n+1; end;"
    "create trigger if not exists list_count_enter after update of actionflag, postflag, errflag on list "
    "when " KS_STATE("old") "<>" KS_STATE("new") " and " KS_STATE("new") " not in (0, 11) begin "
    KS_ADD_EVENT(KS_PLAN("new"), KS_STATE("new"))
    "end;"
    "create trigger if not exists list_count_posted after update of actionflag, postflag, errflag on list "
    "when " KS_STATE("old") "<>-1 and " KS_STATE("new") "=-1 begin "
    "insert into postminute (slot, minute, n) values ((" KS_NOW_S "/60)%120, " KS_NOW_S "/60, 1) "
    "on conflict (slot) do update set n=case when postminute.minute=excluded.minute then postminute.n+1 else 1 end, "
    "minute=excluded.minute; end;"
    "create trigger if not exists planrun_count_list after update of listlast on planrun "
    "when new.listlast>old.listlast begin " KS_ADD_EVENT("new.planid", "-10") "end;"
    "create trigger if not exists planrun_count_rest after update of restuntil on planrun "
    "when new.restuntil>old.restuntil begin " KS_ADD_EVENT("new.planid", "-11") "end;";

constexpr const char* kSqliteTriggerNames[] = {"list_count_insert", "list_count_delete", "list_count_update",
                                               "list_count_enter",  "list_count_posted", "planrun_count_list",
                                               "planrun_count_rest"};

// The server: a change that moves an article takes the two state rows of its
// plan in one order (the lower state first), so two marks of one plan never
// wait for each other's rows in a circle. Inserts and deletes are counted
// once per statement from its transition table: a statement of a million
// rows writes each count once, where a trigger per row would write a new
// version of the same count row a million times in one transaction, each
// write walking the versions before it. A session may switch counting off
// for its transaction (a copy of a whole queue) and count afresh at its end.
constexpr std::string_view kServerFunctions = R"sql(
create or replace function kestrin_state(p integer, a integer, e integer) returns integer
language sql immutable as $f$
  select case when coalesce(p,0)<>0 then -1 when coalesce(a,0)=0 then 0
              when coalesce(e,0)<>0 then e else -2 end
$f$;
create or replace function kestrin_count_event(p integer, w integer) returns void language sql as $f$
  insert into planhour (hour, planid, what, n) values (floor(extract(epoch from now())/3600)::bigint, p, w, 1)
    on conflict (hour, planid, what) do update set n=planhour.n+1;
  insert into planday (day, planid, what, n) values (to_char(localtimestamp, 'YYYY-MM-DD'), p, w, 1)
    on conflict (day, planid, what) do update set n=planday.n+1;
  insert into plantotal (planid, what, n) values (p, w, 1)
    on conflict (planid, what) do update set n=plantotal.n+1;
  insert into planhour (hour, planid, what, n) values (floor(extract(epoch from now())/3600)::bigint, -1, w, 1)
    on conflict (hour, planid, what) do update set n=planhour.n+1;
  insert into planday (day, planid, what, n) values (to_char(localtimestamp, 'YYYY-MM-DD'), -1, w, 1)
    on conflict (day, planid, what) do update set n=planday.n+1;
$f$;
create or replace function kestrin_counting() returns boolean language sql stable as $f$
  select coalesce(current_setting('kestrin.counting', true), '') <> 'off'
$f$;
create or replace function kestrin_count_list() returns trigger language plpgsql as $f$
declare
  op integer; os integer; np integer; ns integer; m bigint;
begin
  if not kestrin_counting() then return null; end if;
  op := coalesce(old.planid, 0); os := kestrin_state(old.postflag, old.actionflag, old.errflag);
  np := coalesce(new.planid, 0); ns := kestrin_state(new.postflag, new.actionflag, new.errflag);
  if op > np or (op = np and os > ns) then
    insert into planstate (planid, state, n) values (np, ns, 1)
      on conflict (planid, state) do update set n=planstate.n+1;
    update planstate set n=n-1 where planid=op and state=os;
  else
    update planstate set n=n-1 where planid=op and state=os;
    insert into planstate (planid, state, n) values (np, ns, 1)
      on conflict (planid, state) do update set n=planstate.n+1;
  end if;
  if ns <> os and ns <> 0 and ns <> 11 then
    perform kestrin_count_event(np, ns);
    if ns = -1 then
      m := floor(extract(epoch from now())/60)::bigint;
      insert into postminute (slot, minute, n) values (m % 120, m, 1)
        on conflict (slot) do update set n=case when postminute.minute=excluded.minute then postminute.n+1 else 1 end,
          minute=excluded.minute;
    end if;
  end if;
  return null;
end
$f$;
create or replace function kestrin_count_insert() returns trigger language plpgsql as $f$
begin
  if not kestrin_counting() then return null; end if;
  insert into planstate (planid, state, n)
    select coalesce(planid, 0), kestrin_state(postflag, actionflag, errflag), count(*) from kestrin_new
    group by 1, 2 order by 1, 2
    on conflict (planid, state) do update set n=planstate.n+excluded.n;
  return null;
end
$f$;
create or replace function kestrin_count_delete() returns trigger language plpgsql as $f$
begin
  if not kestrin_counting() then return null; end if;
  update planstate p set n=p.n-d.n
    from (select coalesce(planid, 0) as planid, kestrin_state(postflag, actionflag, errflag) as state, count(*) as n
          from kestrin_old group by 1, 2) d
    where p.planid=d.planid and p.state=d.state;
  return null;
end
$f$;
create or replace function kestrin_count_planrun() returns trigger language plpgsql as $f$
begin
  if new.listlast > old.listlast then perform kestrin_count_event(new.planid, -10); end if;
  if new.restuntil > old.restuntil then perform kestrin_count_event(new.planid, -11); end if;
  return null;
end
$f$;
)sql";

constexpr std::string_view kServerTriggers = R"sql(
drop trigger if exists list_count on list;
create trigger list_count after update of planid, actionflag, postflag, errflag on list for each row
  when (coalesce(old.planid, 0) <> coalesce(new.planid, 0) or
        kestrin_state(old.postflag, old.actionflag, old.errflag) <> kestrin_state(new.postflag, new.actionflag, new.errflag))
  execute function kestrin_count_list();
drop trigger if exists list_count_insert on list;
create trigger list_count_insert after insert on list referencing new table as kestrin_new
  for each statement execute function kestrin_count_insert();
drop trigger if exists list_count_delete on list;
create trigger list_count_delete after delete on list referencing old table as kestrin_old
  for each statement execute function kestrin_count_delete();
drop trigger if exists planrun_count on planrun;
create trigger planrun_count after update of listlast, restuntil on planrun
  for each row execute function kestrin_count_planrun();
)sql";

constexpr const char* kSeedSql =
    "insert into planstate (planid, state, n) select " KS_PLAN("list") ", " KS_STATE("list") ", count(*) "
    "from list group by 1, 2";

#undef KS_STATE
#undef KS_PLAN
#undef KS_NOW_S
#undef KS_ADD_EVENT

bool TriggersPresent(Database& db) {
  if (db.is_server()) {
    return db.QueryInt("select count(distinct trigger_name) from information_schema.triggers "
                       "where trigger_schema=current_schema() and trigger_name in "
                       "('list_count','list_count_insert','list_count_delete','planrun_count')")
               .value_or(0) == 4;
  }
  int64_t found = 0;
  for (const char* name : kSqliteTriggerNames) {
    Statement st = db.Prepare("select 1 from sqlite_master where type='trigger' and name=:name");
    st.Bind("name", name);
    if (st.Step()) ++found;
  }
  return found == static_cast<int64_t>(std::size(kSqliteTriggerNames));
}

bool ReadPairs(Statement& st, std::map<int, std::map<int, int64_t>>& out, const char* key, const char* sub) {
  out.clear();
  while (st.Step()) out[static_cast<int>(st.Int(key))][static_cast<int>(st.Int(sub))] += st.Int("n");
  return st.ok() && st.error().empty();
}

}  // namespace

bool HasCounters(Database& db) {
  return db.TableExists("planstate") && db.TableExists("planhour") && db.TableExists("planday") &&
         db.TableExists("plantotal") &&
         db.TableExists("postminute") && TriggersPresent(db);
}

bool EnsureCounters(Database& db, std::vector<std::string>* changes) {
  if (HasCounters(db)) return true;
  // Inside the caller's transaction (a new schema) or in one of its own.
  std::optional<Transaction> tx;
  if (!db.in_transaction()) {
    tx.emplace(db, true);
    if (!tx->active()) return false;
  }
  const bool seed = !db.TableExists("planstate");
  if (!db.Execute(kTables)) return false;
  // Triggers before the count: on a server creating them locks the queue
  // against writes until this transaction ends, so no change falls between
  // the count and the triggers.
  if (db.is_server()) {
    if (!db.Execute(kServerFunctions) || !db.Execute(kServerTriggers)) return false;
  } else if (!db.Execute(kSqliteTriggers)) {
    return false;
  }
  if (seed && (!db.Execute("delete from planstate") || !db.Execute(kSeedSql))) return false;
  if (tx && !tx->Commit()) return false;
  if (changes) changes->push_back("加入计数表[planstate][planhour][planday][plantotal][postminute]");
  return true;
}

bool PauseCounting(Database& db) {
  if (!db.is_server()) return true;
  return db.Execute("set local kestrin.counting to 'off'");
}

bool RecountStates(Database& db) {
  if (db.is_server() && !db.Execute("set local kestrin.counting to 'on'")) return false;
  return db.Execute("delete from planstate") && db.Execute(kSeedSql);
}

bool ReadStateCounts(Database& db, StateCounts& out) {
  Statement st = db.Prepare("select planid, state, n from planstate where n<>0");
  return ReadPairs(st, out, "planid", "state");
}

bool ReadHourCounts(Database& db, int64_t from_hour, std::vector<HourCount>& out) {
  out.clear();
  Statement st = db.Prepare("select hour, planid, what, n from planhour where hour>=:from and planid<>-1");
  st.Bind("from", from_hour);
  while (st.Step())
    out.push_back({static_cast<int>(st.Int("planid")), st.Int("hour"), static_cast<int>(st.Int("what")), st.Int("n")});
  return st.ok() && st.error().empty();
}

bool ReadHourSums(Database& db, int64_t from_hour, int planid, std::vector<HourCount>& out) {
  out.clear();
  Statement st = db.Prepare("select hour, what, n from planhour where hour>=:from and planid=:planid");
  st.Bind("from", from_hour).Bind("planid", planid ? planid : kAllPlans);
  while (st.Step()) out.push_back({planid, st.Int("hour"), static_cast<int>(st.Int("what")), st.Int("n")});
  return st.ok() && st.error().empty();
}

bool ReadDaySums(Database& db, const std::string& from_day, int planid, std::vector<DayCount>& out) {
  out.clear();
  Statement st = db.Prepare("select day, what, n from planday where day>=:from and planid=:planid");
  st.Bind("from", from_day).Bind("planid", planid ? planid : kAllPlans);
  while (st.Step()) out.push_back({planid, st.Text("day"), static_cast<int>(st.Int("what")), st.Int("n")});
  return st.ok() && st.error().empty();
}

bool ReadPostsPerPlan(Database& db, const std::string& week_from, const std::string& today,
                      std::map<int, std::pair<int64_t, int64_t>>& out) {
  out.clear();
  Statement st = db.Prepare(
      "select planid, sum(n) as week, sum(case when day=:today then n else 0 end) as today from planday "
      "where day>=:from and what=:posted and planid<>-1 group by planid");
  st.Bind("today", today).Bind("from", week_from).Bind("posted", static_cast<int>(kStatePosted));
  while (st.Step()) out[static_cast<int>(st.Int("planid"))] = {st.Int("week"), st.Int("today")};
  return st.ok() && st.error().empty();
}

bool ReadDayCounts(Database& db, const std::string& from_day, std::vector<DayCount>& out) {
  out.clear();
  Statement st = db.Prepare("select day, planid, what, n from planday where day>=:from and planid<>-1");
  st.Bind("from", from_day);
  while (st.Step())
    out.push_back({static_cast<int>(st.Int("planid")), st.Text("day"), static_cast<int>(st.Int("what")), st.Int("n")});
  return st.ok() && st.error().empty();
}

bool ReadEventTotals(Database& db, std::map<int, std::map<int, int64_t>>& out) {
  Statement st = db.Prepare("select planid, what, n from plantotal");
  return ReadPairs(st, out, "planid", "what");
}

bool ReadPostsPerMinute(Database& db, int64_t from_minute, std::map<int64_t, int64_t>& out) {
  out.clear();
  Statement st = db.Prepare("select minute, n from postminute where minute>=:from");
  st.Bind("from", from_minute);
  while (st.Step()) out[st.Int("minute")] += st.Int("n");
  return st.ok() && st.error().empty();
}

int64_t DatabaseNow(Database& db) {
  return db.QueryInt(db.Sql("select cast(strftime('%s','now') as integer)",
                            "select floor(extract(epoch from now()))::bigint"))
      .value_or(0);
}

}  // namespace kestrin::storage
