// The article queue (table list): what the run takes next and how it records
// an outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::storage {

class Database;

// The first unprocessed article (lowest id) of a plan, or of every plan when
// planid is empty.
std::optional<int> FirstQueuedArticle(Database& db, std::optional<int> planid);

// Same, among the given plans, skipping ids in `skip` (one pass over a batch).
std::optional<int> FirstQueuedArticleOf(Database& db, const std::vector<int>& planids,
                                        const std::vector<int>& skip);

// Records an article's outcome: actionflag true, errflag as given, chkflag
// and postflag set true when asked (otherwise left as they are); a posted
// mark also records the local time in postedtime. False when the row could
// not be written or does not exist.
bool MarkArticle(Database& db, int id, int errflag, bool set_chkflag, bool set_postflag,
                 std::string* error = nullptr);

struct QueueRow {
  int id = 0;
  int planid = 0;
  std::string title;
  std::string link;
  bool postflag = false;
  bool chkflag = false;
  bool actionflag = false;
  int errflag = 0;
};

// Rows of the queue in id order; `pending_only` keeps rows not processed yet;
// `limit` 0 means all.
std::vector<QueueRow> ListQueue(Database& db, std::optional<int> planid, bool pending_only,
                                int limit = 0);

// Queued articles of every plan not published yet (postflag false); -1 on
// error.
int64_t CountUnpublishedArticles(Database& db);
// Deletes them: what a changed list rule makes stale. The number deleted, or
// -1 on error (db.error() tells why).
int64_t DropUnpublishedArticles(Database& db);

}  // namespace kestrin::storage
