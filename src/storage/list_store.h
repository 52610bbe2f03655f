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
// mark of a row not yet posted records the local time in postedtime (a
// posted row keeps its time). The run's hold on the row
// ends and no upload stays pending. False when the row could
// not be written or does not exist. With `held_by` the mark is written only
// while that worker still holds the queued article (see work_claims.h); a
// hold that was lost answers false with kClaimLostError.
//
// The in-doubt mark and a mark that sets postflag on a row not yet posted
// are durable (on the disk before the call returns, see
// Database::MakeDurable): a power cut after a post went out must never
// leave the article queued. The others may be lost to a power cut, the
// article (or the upload of its files) is then worked on again.
bool MarkArticle(Database& db, int id, int errflag, bool set_chkflag, bool set_postflag,
                 std::string* error = nullptr, const std::string& held_by = {});
inline constexpr const char* kClaimLostError = "claim lost";

// ---- holding an article while a run works on it (the crash guard)
//
// A run claims the article it takes and says which stage it is in (as the
// errflag code that stage fails with) before each one; the mark that records
// the outcome, or a release, ends the hold. A hold still standing when the
// article is taken again means the run that held it died (crashed, was
// killed) in the middle: claimdeaths counts such deaths.

struct Claim {
  bool ok = false;         // the claim was written
  bool was_held = false;   // a dead run still held the article
  // A hold whose lease ran out was taken over from a program not known to
  // have died (paused, or cut off from the server): no death is counted,
  // and that holder's writes are fenced off.
  bool lapsed = false;
  int deaths = 0;          // deaths with the article in hand, this one counted
  int stage = 0;           // the stage the dead run was in (0 when unknown)
  // Another holder works on the article now (its lease runs and its
  // process is not known gone): nothing was written.
  std::string held_by;
  std::string error;       // why the claim could not be written
};
// Claims the article for `holder` in one transaction (the steps by hand and
// the single run thread), counting a death when a hold was left standing
// by a program that died (on a server, as JudgeHold in work_claims.h
// tells). A claim that takes a hold over is durable.
// A hold whose lease still runs, of a holder not known gone, stands: the
// claim is refused with held_by set. A processed row is held too (a
// double-click processes it again), its writes checked against the hold as
// every worker's are. `lease_until` (0: none) is written with the hold.
Claim ClaimArticle(Database& db, int id, const std::string& holder, int stage, int64_t lease_until = 0);
// The stage the article enters next. False when the row could not be written.
bool SetClaimStage(Database& db, int id, int stage);
// Ends the hold without an outcome (a stop between stages): the article
// stays queued.
// With `held_by`, only while that worker still holds it.
bool ReleaseClaim(Database& db, int id, const std::string& held_by = {});

// ---- posts in doubt and posted articles whose files are still to go up

// The in-doubt mark of article `id` was sent by `holder` but its answer lost
// with the connection, and the post never left: when the row still carries
// that holder's mark (the in-doubt mark records who wrote it, when written
// with `held_by`), it goes back to the queue. A mark of another holder (the
// row re-sent by hand and marked again meanwhile) or none is left alone.
// True when the row went back.
bool RequeueUnsentInDoubt(Database& db, int id, const std::string& holder);
// Puts an article marked before its post back into the queue (actionflag and
// errflag cleared, no post time): the post certainly never reached the
// target.
bool RequeueArticle(Database& db, int id, std::string* error = nullptr);

// Records "posted, files pending": postflag true, errflag 8 and the article
// left in the queue (actionflag false) with the folder and file list its
// upload needs, so that a run that dies during the upload is followed by one
// that finishes it. `holder` holds it, in the upload stage, with a lease to
// `lease_until` (renewed and fenced as any held article's): no other
// program takes it while the upload runs. Written only while the row is
// held by no one else (the mark before the post ended the hold; a step by
// hand may have taken it since): else false with kClaimLostError. Durable,
// as the posted mark it is.
bool MarkFilesPending(Database& db, int id, const std::string& holder, const std::string& folder,
                      const std::string& files, std::string* error = nullptr, int64_t lease_until = 0);
struct PendingFiles {
  std::string folder;
  std::string files;
};
// The upload a posted article still waits for; nullopt when none.
std::optional<PendingFiles> FilesPending(Database& db, int id);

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

// Processed, unpublished articles whose post is in doubt (errflag 11), in id
// order.
std::vector<QueueRow> PostsInDoubt(Database& db);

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
