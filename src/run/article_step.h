// One article step: an article taken from the queue, its stages, its post and
// the upload after it, written as the states its row goes through. The run
// (Controller) keeps what is the run's: the log and its panes, rests, the
// stage table and the connection; the step keeps what is the article's: where
// it is, whether it holds the row, and its lease.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/records.h"

namespace kestrin::storage {
struct ArticleClaim;
}

namespace kestrin::run {

class Controller;
struct ArticleStepData;

// Where an article step is. What holds in each state is written here, once:
//
//   kLoaded        the row is read; the step does not hold it. Nothing was
//                  written and nothing needs giving back.
//   kClaimed       the row is queued (actionflag 0) and held by this step,
//                  with a lease when the run is one worker of several. The
//                  stages before the post run in this state: each stage
//                  entered renews the hold and records its code as the one
//                  a death leaves on the row. Nothing has gone to the
//                  target. A stop, or a failure that is not the article's
//                  (the server gone, a 429/503, a service stop), gives the
//                  row back unmarked; any other failure marks it with the
//                  stage's code. (A row whose files were still pending from
//                  an earlier run is claimed like any other: its only stage
//                  is the upload.)
//   kMarkedEarly   the download's failure is on the row (it left the queue)
//                  and the plan posts anyway: the step goes on to the post
//                  without a hold.
//   kInDoubt       the mark before the post: the row left the queue and is
//                  never taken again by itself. From here an outcome is
//                  always written; a write the connection lost waits for
//                  the server.
//   kPosted        the post's answer said yes: postflag is on the row.
//   kFilesPending  the row is back in the queue, held again under this
//                  step's name (with a lease), while the files go up after
//                  the post; a run that dies here leaves it for the next one
//                  to finish, never to post again.
//   kDone          the step has ended: its final mark is written, or it
//                  released the row, or it gave the row up (a lost lease,
//                  a lost server, a write that failed). It writes nothing
//                  more.
//
// Invariants:
// - Held ⇔ kClaimed or kFilesPending: this step owns the row and must
//   release or mark it, and (with leases) every write it makes is fenced by
//   the hold, so that a holder whose lease was taken over writes nothing.
// - Marked ⇔ kMarkedEarly, kInDoubt, kPosted or kFilesPending: an outcome is
//   on the row; a lost connection no longer gives the article up unmarked.
// - After kInDoubt the row goes back to the queue only when the target
//   certainly does not have the article (it was refused with 429/503, or
//   not delivered under a service stop); every other path writes a mark.
// - A failed mark or files-pending write ends the step (kDone) at once.
enum class ArticleState { kLoaded, kClaimed, kMarkedEarly, kInDoubt, kPosted, kFilesPending, kDone };

class ArticleStep {
 public:
  // `id`: the article's row; `claimed`: the pool's claim of it, or null for
  // a step that claims the article itself.
  ArticleStep(Controller& run, std::string id, const storage::ArticleClaim* claimed);
  ArticleStep(const ArticleStep&) = delete;
  ArticleStep& operator=(const ArticleStep&) = delete;

  // Runs the step to its end. True when the article was published.
  bool Run();

  ArticleState state() const { return state_; }
  bool Held() const { return state_ == ArticleState::kClaimed || state_ == ArticleState::kFilesPending; }
  bool Marked() const {
    return state_ == ArticleState::kMarkedEarly || state_ == ArticleState::kInDoubt ||
           state_ == ArticleState::kPosted || state_ == ArticleState::kFilesPending;
  }

 private:
  // ---- transitions
  // kLoaded → kClaimed (or kDone when another holder has it or the claim
  // could not be written). `pending`: the files of a posted article are
  // still to go up.
  bool Claim(bool pending);
  // A stage begins: records its code on the held row and renews the lease.
  // False when the step ended (the lease was taken over, the server gone).
  bool Enter(int code);
  // Writes a mark; on success the step moves to `next`, else it ends.
  bool Mark(int errflag, bool chkflag, bool postflag, ArticleState next);
  // The stage with `errflag` failed: the row is given back or marked.
  bool Fail(int errflag, bool chkflag);
  // kClaimed/kMarkedEarly → kInDoubt, just before the post goes out.
  bool MarkInDoubt();
  // kInDoubt → kPosted, or kFilesPending when the files go up after it.
  bool CommitPosted(bool replies_to_come);
  // → kFilesPending: the row back in the queue, held under this step's name.
  bool FilesPending();
  // Gives the row back when held; → kDone.
  void Release();
  // The step ends: → kDone; answers `published`.
  bool Finish(bool published);

  // ---- the paths of the step
  bool StagesBeforePost();
  bool Post();
  // The upload after the post; `whole` is the mark when the files are all
  // up: 0, or the reply code when replies failed.
  bool UploadAfterPost(int whole);

  // ---- the ways a step ends early
  // The server connection is gone before the first mark: nothing went to
  // the target and nothing more can be written, so the step ends with the
  // row unmarked and still held on the server (AwaitServer gives it back;
  // else its lease runs out for another machine).
  bool ServerGone(bool release_now = true);
  // A stop between stages leaves the row unmarked: it stays queued.
  bool Stopped();
  // Stages that are not built yet: the step ends, unmarked, where the
  // first missing one would run.
  bool Lacking(bool present);
  // A stage that failed because of a stop, before anything was sent, leaves
  // the row queued when the front asks for it (the headless program's
  // signals).
  bool StoppedBeforePost();

  // The mark's write, fenced by the hold while there is one; a write the
  // connection lost after the first mark waits for the server.
  bool WriteMark(int errflag, bool chkflag, bool postflag);

  int ArticleId() const;
  int PlanId() const;

  Controller& run_;
  const std::string id_;
  const storage::ArticleClaim* const claimed_;
  storage::TRDataFile file_;
  storage::TRDataPlan plan_;
  ArticleStepData* data_ = nullptr;  // while the stages run
  std::vector<std::string> missing_;  // stage slots still empty
  ArticleState state_;
  // When the hold's lease runs out (seconds since the epoch); 0: renewed by
  // the first stage.
  int64_t lease_until_ = 0;
};

}  // namespace kestrin::run
