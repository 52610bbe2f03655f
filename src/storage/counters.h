// Counters kept as the work happens: how many articles of each plan stand in
// each state now, and how many entered each state in every hour. They are
// written by triggers on the queue and on the plans' run rows, so every mark,
// requeue, insert and delete moves them in its own transaction, whichever
// program or machine writes it; nothing reads the queue to count. Pages and
// metrics read these few small tables instead, and answer as fast at a
// million articles as at ten.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrin::storage {

class Database;

// The state an article stands in, as the counters file it. Failures keep
// their errflag code (1..11, 11 being a post in doubt).
enum CountedState : int {
  kStateQueued = 0,     // not processed yet (actionflag 0, not posted)
  kStatePosted = -1,    // posted (postflag set), with or without its files
  kStateDoneUnposted = -2,  // processed without an error and not posted
};
// Events of a plan's run row counted per hour beside the states entered.
enum CountedEvent : int {
  kEventListRead = -10,  // a list step was claimed (its read time written)
  kEventRest = -11,      // the plan started or lengthened a rest after 429/503
};

// Creates the counter tables and triggers when they are missing, and fills
// the state counts from the queue as it stands (once, when the tables are
// made). Inside the caller's transaction when there is one. False, with
// db.error(), on failure. `changes` receives a line per thing added.
bool EnsureCounters(Database& db, std::vector<std::string>* changes = nullptr);
// True when the counter tables and their triggers are all present.
bool HasCounters(Database& db);
// For a transaction that rewrites the whole queue (a copy): PauseCounting
// stops the counting of its inserts and deletes until it ends (on a server;
// SQLite counts them cheaply), and RecountStates, before its commit, counts
// the states afresh from the queue.
bool PauseCounting(Database& db);
bool RecountStates(Database& db);

// Articles per state per plan now: planid → state → count.
using StateCounts = std::map<int, std::map<int, int64_t>>;
bool ReadStateCounts(Database& db, StateCounts& out);

// The plan under which the hours and days of every plan together are kept.
inline constexpr int kAllPlans = -1;

// Entries per plan, hour and state/event from `from_hour` (hours since the
// epoch, UTC) on.
struct HourCount {
  int planid = 0;
  int64_t hour = 0;
  int what = 0;  // a CountedState or CountedEvent
  int64_t n = 0;
};
bool ReadHourCounts(Database& db, int64_t from_hour, std::vector<HourCount>& out);
// Entries per hour and state/event from `from_hour` on, of one plan or
// (planid 0) of every plan together; planid in the answers is 0 then.
bool ReadHourSums(Database& db, int64_t from_hour, int planid, std::vector<HourCount>& out);
// Entries per plan, local day ('YYYY-MM-DD') and state/event from
// `from_day` on.
struct DayCount {
  int planid = 0;
  std::string day;
  int what = 0;
  int64_t n = 0;
};
bool ReadDayCounts(Database& db, const std::string& from_day, std::vector<DayCount>& out);
// The same per local day from `from_day` on.
bool ReadDaySums(Database& db, const std::string& from_day, int planid, std::vector<DayCount>& out);
// Posts per plan on the days from `week_from` on, and on `today`:
// planid → {since week_from, today}.
bool ReadPostsPerPlan(Database& db, const std::string& week_from, const std::string& today,
                      std::map<int, std::pair<int64_t, int64_t>>& out);
// Entries per plan and state/event since the counters began (list reads,
// rests, failures by cause, posts): planid → what → count.
bool ReadEventTotals(Database& db, std::map<int, std::map<int, int64_t>>& out);

// Posts per minute (minutes since the epoch) from `from_minute` on, every
// plan together; minutes without a post are absent. Kept for the last two
// hours only.
bool ReadPostsPerMinute(Database& db, int64_t from_minute, std::map<int64_t, int64_t>& out);

// The database's clock (the server's on a server), seconds since the epoch.
int64_t DatabaseNow(Database& db);

}  // namespace kestrin::storage
