// What the browser console reads and writes beside the counters: the plans'
// shared run state, a plan's list read asked for now, the console's secrets
// (password and metrics token, as hashes only) and the work log kept on a
// server for the console of every machine.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::storage {

class Database;

struct PlanRunState {
  int64_t listlast = 0;   // when its list was last read (seconds since the epoch)
  int64_t restuntil = 0;  // resting until
};
// Every plan's run row by plan id (none for plans no worker has touched).
bool ReadPlanRunStates(Database& db, std::map<int, PlanRunState>& out);

// Makes the plan's list due at once for whichever machine claims list steps
// next (its last read time set back to 0). False with db.error().
bool AskListReadNow(Database& db, int planid);

// Posts in doubt (errflag 11, processed, not posted) in id order, read
// through their small partial index.
struct DoubtRow {
  int64_t id = 0;
  int planid = 0;
  std::string title, link;
};
bool ListPostsInDoubt(Database& db, std::vector<DoubtRow>& out);

// Ids of the articles with errflag `errflag` (> 0), of one plan or of
// every plan, newest first, at most `limit`: read through the partial index
// of failed rows.
bool FailedArticleIds(Database& db, std::optional<int> planid, int errflag, int64_t limit,
                      std::vector<int64_t>& ids);

// base.recplansel as stored ("" when unreadable).
std::string StoredTickedPlans(Database& db);

// The console's stored secrets by name ("password", "metrics"): hashes
// only. Empty when none is set.
std::string ConsoleSecret(Database& db, const std::string& name);
bool SaveConsoleSecret(Database& db, const std::string& name, const std::string& hash);

// ---- the work log on a server
struct WorkLogLine {
  int64_t id = 0;
  std::string host;  // "host/pid" of the program that wrote it
  std::string at;    // "YYYY-MM-DD HH:MM:SS"
  int colour = 0;
  std::string text;
};
// The last lines kept per machine.
inline constexpr int kWorkLogKept = 2000;
// Appends lines of one machine, keeping that machine's last kWorkLogKept.
bool AppendWorkLog(Database& db, const std::string& host, const std::vector<WorkLogLine>& lines);
// The last `limit` lines of each machine (a busy one does not crowd out a
// quiet one): machine by machine, the one that wrote last first, each
// machine's lines oldest first.
bool ReadWorkLog(Database& db, int limit, std::vector<WorkLogLine>& out);

}  // namespace kestrin::storage
