#include "run/article_step.h"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "run/controller.h"
#include "run/stage_clock.h"
#include "storage/database.h"
#include "storage/errflag.h"
#include "storage/list_store.h"
#include "storage/work_claims.h"

namespace kestrin::run {
namespace {

// Runs a stage under the stage clock (a no-op unless a benchmark installed one).
template <class Stage>
auto Timed(StageId id, const Stage& stage, ArticleStepData& data) {
  StageTimer timer(id);
  return stage(data);
}

int64_t NowSeconds(storage::Database& db) { return std::chrono::system_clock::to_time_t(db.Now()); }

}  // namespace

ArticleStep::ArticleStep(Controller& run, std::string id, const storage::ArticleClaim* claimed)
    : run_(run),
      id_(std::move(id)),
      claimed_(claimed),
      state_(claimed ? ArticleState::kClaimed : ArticleState::kLoaded),
      lease_until_(claimed ? claimed->lease_until : 0) {}

int ArticleStep::ArticleId() const { return claimed_ ? claimed_->id : file_.id; }
int ArticleStep::PlanId() const { return claimed_ ? claimed_->planid : file_.planid; }

// ---------------------------------------------------------------- the step

bool ArticleStep::Run() {
  Controller& run = run_;
  run.ClearPanes("");
  run.TakeThrottle();  // only what this step meets counts
  run.server_lost_ = false;
  run.write_failed_before_ = run.state_.WriteFailed();
  {
    StageTimer timer(StageId::kLoadArticle);
    storage::LoadArticle(run.StepDb(), file_, plan_, id_);
  }
  run.NoteLoadedPlan(plan_);
  if (ServerGone()) return false;
  if (!file_.loaded) {
    run.step_failed_ = true;
    run.WriteLog(Pane::kWork, file_.errmsg, Colour::kRed);
    // The row is there but its plan or one of its rules cannot be loaded.
    if (file_.id > 0) run.DropUnloadablePlan(file_.planid);
    Release();
    return false;
  }
  run.SetCurrentPlan(std::to_string(file_.planid));
  run.AddSeparator(Pane::kWork);
  run.WriteLog(Pane::kWork, run.NowText() + "\r\n" + "执行：开始处理文章:" + file_.title, Colour::kBlue);
  run.WriteLog(Pane::kReturn, "\r\n--------------------------\r\n", Colour::kGrey);
  run.WriteLog(Pane::kReturn, run.NowText() + "\r\n" + "文章：" + file_.title + "\r\n", Colour::kBlue);

  // A posted article whose files were still going up when its run ended.
  const std::optional<storage::PendingFiles> pending = storage::FilesPending(run.StepDb(), file_.id);
  if (ServerGone()) return false;
  if (!Claim(pending.has_value())) return false;
  if (run.StopRequested()) {
    Release();
    return false;
  }
  missing_ = run.MissingArticleStages(plan_, file_.post);

  run.SetGridBusy(true);
  StepContext ctx{run.StepDb(), run.settings_, run.log_, run.state_};
  ArticleStepData data{ctx, plan_, file_};
  data_ = &data;
  if (pending) {
    file_.DownFolder = pending->folder;
    file_.FileList = pending->files;
    run.WriteLog(Pane::kWork, "执行：文章已发布，继续上传附件", Colour::kBlue);
    return UploadAfterPost(0);
  }
  if (!StagesBeforePost()) return false;
  return Post();
}

// The stages before the post, in order: one row each. A stage answers 0
// (passed), 2 (a sensitive word: an outcome, not a failure) or another value
// (failed). `code` is both the stage a run that dies in it leaves on the row
// (the claim wrote the first one's) and the mark it fails with. True: on to
// the post.
bool ArticleStep::StagesBeforePost() {
  const StageTable& stages = run_.stages_;
  ArticleStepData& data = *data_;
  struct BeforePost {
    StageId timer;
    int code;
    bool present;
    std::function<int()> run;
  };
  auto passes = [&data](const ArticleStage& stage) {
    return [&data, run = &stage] { return (*run)(data) ? 0 : 1; };
  };
  auto answers = [&data](const ArticleCodeStage& stage) {
    return [&data, run = &stage] { return (*run)(data); };
  };
  std::vector<BeforePost> before_post = {
      {StageId::kCollectArticlePages, storage::kErrPages, bool(stages.CollectArticlePages),
       passes(stages.CollectArticlePages)},
      {StageId::kProcessTitle, storage::kErrTitle, bool(stages.ProcessTitle), answers(stages.ProcessTitle)},
      {StageId::kCheckTarget, storage::kErrCheck, bool(stages.CheckTarget), passes(stages.CheckTarget)},
      {StageId::kCollectContentPages, storage::kErrContentPages, bool(stages.CollectContentPages),
       passes(stages.CollectContentPages)},
      {StageId::kProcessDataItems, storage::kErrDataItems, bool(stages.ProcessDataItems),
       answers(stages.ProcessDataItems)},
      {StageId::kDownloadArticleFiles, storage::kErrDownload, bool(stages.DownloadArticleFiles),
       passes(stages.DownloadArticleFiles)},
  };
  // Files go up before the post when the plan says so (else after it).
  if (plan_.postsort)
    before_post.push_back({StageId::kUploadArticleFiles, storage::kErrUpload, bool(stages.UploadArticleFiles),
                           passes(stages.UploadArticleFiles)});
  for (size_t i = 0; i < before_post.size(); ++i) {
    const BeforePost& stage = before_post[i];
    if (i > 0 && Stopped()) return false;
    if (Lacking(stage.present)) return false;
    if (i > 0 && !Enter(stage.code)) return false;
    int answer = 0;
    {
      StageTimer timer(stage.timer);
      answer = stage.run();
    }
    if (answer == 0) continue;
    // The duplicate check leaves its own code (1: the target has it).
    if (stage.code == storage::kErrCheck) return Fail(file_.errflag != 0 ? file_.errflag : stage.code, false);
    if (stage.code != storage::kErrDownload || !plan_.forcepost || StoppedBeforePost())
      return Fail(stage.code, answer == 2);
    // Files that failed to come down do not keep a plan that posts anyway
    // from posting: the download's mark first, then on.
    if (!Mark(storage::kErrDownload, false, false, ArticleState::kMarkedEarly)) {
      Release();
      return false;
    }
    run_.SetGridBusy(true);
  }
  return !Stopped();
}

// The post commits each point as it is reached. Just before it goes out the
// article is marked "in doubt", so that a run killed while it waits for the
// answer (or while it writes the outcome) never takes it again; the answer
// settles the mark. In reply mode the posted mark (with the reply code until
// the replies are through) comes before any reply. On a file the in-doubt,
// posted and files-pending marks reach the disk before the next request
// (storage::MarkArticle); the step's other writes may wait for a checkpoint.
bool ArticleStep::Post() {
  Controller& run = run_;
  const StageTable& stages = run.stages_;
  const bool reply = file_.post.isreply;
  const int post_code = reply ? storage::kErrReply : storage::kErrPost;
  if (Lacking(reply ? bool(stages.PostArticleWithReplies) : bool(stages.PostArticle))) return false;
  if (!Enter(post_code)) return false;

  PostProgress progress([this] { return MarkInDoubt(); }, [this, reply] { return CommitPosted(reply); });
  data_->post = &progress;
  run.SetGridBusy(true);
  const bool posted = reply ? Timed(StageId::kPostArticle, stages.PostArticleWithReplies, *data_)
                            : Timed(StageId::kPostArticle, stages.PostArticle, *data_);
  data_->post = nullptr;
  // A mark the post made could not be written: nothing more was sent.
  if (state_ == ArticleState::kDone) return Finish(false);

  if (posted) {
    // Replies through (or a stage that said success without saying so on
    // the way): the posted mark, files pending when they go up next.
    if ((progress.state() != PostState::kPosted || reply) && !CommitPosted(false)) return Finish(false);
    if (plan_.postsort) return Finish(true);
    return UploadAfterPost(0);
  }
  run.step_failed_ = true;
  switch (progress.state()) {
    case PostState::kPosted:
      // On the target, a reply (or the reply frame) failed: the posted mark
      // with the reply code stands; the files still go up.
      if (plan_.postsort) return Finish(false);
      if (!CommitPosted(false)) return Finish(false);
      return UploadAfterPost(storage::kErrReply);
    case PostState::kSending:
      // A site that answered the post with a 5xx or 429 rests all the same.
      run.RestIfThrottled(file_.planid, {});
      run.step_failed_ = true;
      run.WriteLog(Pane::kWork,
                   "警告：文章已发出但没有收到结果，发布结果未知（可能未发送，也可能已发布），已标记为“" +
                       storage::ErrflagLabel(storage::kErrPostInDoubt) +
                       "”；请到目标网站核对后，在未发布文章列表中标记为已发布或重新发送",
                   Colour::kPurple);
      return Finish(false);
    case PostState::kNotDelivered:
      // The target has nothing: a service stop gives the article back to
      // the queue, anything else records the failed post.
      if (run.keep_queued_on_stop_.load() && run.StopRequested()) {
        std::string error;
        if (!storage::RequeueArticle(run.StepDb(), file_.id, &error) && !run.StepDb().connection_lost())
          run.NoteUnwritable(error);
        run.step_failed_ = false;
        return Finish(false);
      }
      Mark(post_code, false, false, ArticleState::kDone);
      return Finish(false);
    case PostState::kRefused:
      // 429 or 503 to the post: the target said it did not take the
      // article now. It goes back to the queue and the run rests.
      if (run.GiveBackThrottled(file_)) return Finish(false);
      Mark(post_code, false, false, ArticleState::kDone);
      return Finish(false);
    case PostState::kNotSent:
      break;
  }
  return Fail(post_code, false);
}

bool ArticleStep::UploadAfterPost(int whole) {
  Controller& run = run_;
  auto without_files = [&] {
    run.step_failed_ = true;
    // A service stop leaves the upload pending for the next run.
    if (run.keep_queued_on_stop_.load() && run.StopRequested()) return Finish(false);
    Mark(storage::kErrUpload, false, true, ArticleState::kDone);
    return Finish(false);
  };
  if (!run.stages_.UploadArticleFiles) {
    run.ReportMissing(missing_, "文章已发布，附件未上传");
    Mark(storage::kErrUpload, false, true, ArticleState::kDone);
    return Finish(false);
  }
  if (run.StopRequested()) return without_files();
  if (!Enter(storage::kErrUpload)) return false;
  run.SetGridBusy(true);
  if (!Timed(StageId::kUploadArticleFiles, run.stages_.UploadArticleFiles, *data_)) return without_files();
  if (!Mark(whole, false, true, ArticleState::kDone)) return Finish(false);
  if (whole != 0) run.step_failed_ = true;
  return Finish(whole == 0);
}

// ---------------------------------------------------------- transitions

bool ArticleStep::Claim(bool pending) {
  Controller& run = run_;
  storage::Claim claim;
  if (claimed_) {
    claim.ok = true;
    claim.was_held = claimed_->was_held;
    claim.lapsed = claimed_->lapsed;
    claim.deaths = claimed_->deaths;
    claim.stage = claimed_->stage;
  } else {
    const int64_t lease = run.LeaseMode() ? NowSeconds(run.StepDb()) + run.lease_seconds_ : 0;
    claim = storage::ClaimArticle(run.StepDb(), file_.id, run.holder_,
                                  pending ? storage::kErrUpload : storage::kErrPages, lease);
    if (!claim.ok && !claim.held_by.empty()) {
      run.WriteLog(Pane::kWork, "提示：本文正由" + claim.held_by + "处理，本次不处理", Colour::kPurple);
      run.ReleaseArticle(file_);
      state_ = ArticleState::kDone;
      return false;
    }
  }
  if (!claim.ok) {
    if (ServerGone()) return false;
    run.NoteUnwritable(claim.error);
    Release();
    return false;
  }
  state_ = ArticleState::kClaimed;
  if (claim.lapsed)
    run.WriteLog(Pane::kWork,
                 "提示：本文上次的处理者租约已过期（暂停或与数据库服务器断开），由本线程接手（不计入崩溃次数）",
                 Colour::kPurple);
  if (claim.was_held) {
    const int code = claim.stage > 0 ? claim.stage : storage::kErrPages;
    if (claim.deaths >= 2) {
      run.step_failed_ = true;
      run.WriteLog(Pane::kWork,
                   "错误：程序已" + std::to_string(claim.deaths) +
                       "次在处理本文时中途退出（崩溃或被强行结束），本文不再自动处理，标记为“" +
                       storage::ErrflagLabel(code) + "”",
                   Colour::kRed);
      Mark(code, false, false, ArticleState::kDone);
      Release();
      return false;
    }
    run.WriteLog(Pane::kWork,
                 "警告：上次运行在处理本文时中途退出（崩溃或被强行结束），重新处理；再次中途退出将标记为失败",
                 Colour::kPurple);
  }
  return true;
}

bool ArticleStep::Enter(int code) {
  if (!Held()) return true;
  Controller& run = run_;
  storage::Database& db = run.StepDb();
  if (!run.LeaseMode()) {
    storage::SetClaimStage(db, file_.id, code);
    return !ServerGone();
  }
  // The lease is renewed once half of it is spent; before that the stage
  // alone is written (checked against the hold all the same), which spares
  // the other workers a write transaction per stage.
  bool lost = false;
  const int64_t now = NowSeconds(db);
  if (lease_until_ - now > run.lease_seconds_ / 2) {
    if (storage::RecordHeldStage(db, file_.id, run.holder_, code, &lost)) return true;
  } else if (storage::RenewArticleLease(db, file_.id, file_.planid, run.holder_, now + run.lease_seconds_, code,
                                        &lost)) {
    lease_until_ = now + run.lease_seconds_;
    return true;
  }
  if (ServerGone()) return false;
  if (!lost) return true;  // a failed renewal keeps the old lease; the marks check the hold
  // Taken over after the lease ran out: the row is the other holder's.
  state_ = ArticleState::kDone;
  run.WriteLog(Pane::kWork, "警告：本文的租约已过期并被其他工作线程接手，本线程放弃本文", Colour::kPurple);
  run.SetGridBusy(false);
  Release();
  return false;
}

bool ArticleStep::Mark(int errflag, bool chkflag, bool postflag, ArticleState next) {
  if (WriteMark(errflag, chkflag, postflag)) {
    state_ = next;
    return true;
  }
  ServerGone(false);  // the caller releases
  state_ = ArticleState::kDone;
  return false;
}

bool ArticleStep::WriteMark(int errflag, bool chkflag, bool postflag) {
  Controller& run = run_;
  StageTimer timer(StageId::kMarkArticle);
  run.SetGridBusy(false);
  storage::Database& db = run.StepDb();
  const int id = file_.id;
  std::string error;
  const std::string held_by = run.LeaseMode() && Held() ? run.holder_ : std::string();
  if (storage::MarkArticle(db, id, errflag, chkflag, postflag, &error, held_by)) return true;
  if (error == storage::kClaimLostError) {
    // Another worker took the article over after this one's lease ran out:
    // its outcome is that worker's to write.
    run.WriteLog(Pane::kWork, "警告：本文的租约已过期并被其他工作线程接手，本线程放弃本文，不写入结果",
                 Colour::kPurple);
    return false;
  }
  if (db.connection_lost()) {
    // The in-doubt mark may have been committed with its answer lost: the
    // post did not leave, which is settled once the server is back.
    if (!Marked() && errflag == storage::kErrPostInDoubt) run.unsent_doubt_mark_ = id;
    // Before the first mark nothing went to the target: the step gives the
    // article up unmarked. After it (the post went out, or was about to)
    // the outcome must reach the row: written once the server is back, else
    // the mark before the post stands.
    if (!Marked()) return false;
    auto write = [&](std::string* e) {
      return storage::MarkArticle(run.StepDb(), id, errflag, chkflag, postflag, e, held_by);
    };
    if (run.WriteWhenServerBack(error, write)) return true;
    if (run.StepDb().connection_lost()) return false;
  }
  // An outcome that cannot be recorded would have the article taken (and
  // perhaps posted) again: stop here. The flag outlives the step, so a run
  // loop that begins the next step (which clears the stop) still ends.
  run.NoteUnwritable(error);
  return false;
}

bool ArticleStep::Fail(int errflag, bool chkflag) {
  Controller& run = run_;
  // A stage that failed with the server gone (a read of the database) is
  // not the article's fault.
  if (ServerGone()) return false;
  if (StoppedBeforePost()) return false;
  if (!Marked() && run.RestIfThrottled(file_.planid, file_.title)) {
    run.SetGridBusy(false);
    Release();
    return false;
  }
  // A duplicate or a sensitive word is an outcome, not a failure.
  if (errflag != 1 && !chkflag) run.step_failed_ = true;
  Mark(errflag, chkflag, false, ArticleState::kDone);
  Release();
  return false;
}

bool ArticleStep::MarkInDoubt() {
  return Mark(storage::kErrPostInDoubt, false, false, ArticleState::kInDoubt);
}

bool ArticleStep::CommitPosted(bool replies_to_come) {
  if (replies_to_come) return Mark(storage::kErrReply, false, true, ArticleState::kPosted);
  if (!plan_.postsort) return FilesPending();
  return Mark(0, false, true, ArticleState::kPosted);
}

// "Posted, files pending": the files of a posted article go up after the
// mark that says so, and the next run finishes an upload this one could not
// (postflag stays whatever happens).
bool ArticleStep::FilesPending() {
  Controller& run = run_;
  std::string error;
  const int64_t until = run.LeaseMode() ? NowSeconds(run.StepDb()) + run.lease_seconds_ : 0;
  auto write = [&](std::string* e) {
    return storage::MarkFilesPending(run.StepDb(), file_.id, run.holder_, file_.DownFolder, file_.FileList, e,
                                     until);
  };
  if (write(&error) || run.WriteWhenServerBack(error, write)) {
    state_ = ArticleState::kFilesPending;
    lease_until_ = until;
    return true;
  }
  state_ = ArticleState::kDone;
  if (error == storage::kClaimLostError) {
    // A step by hand took the in-doubt row while the post was out: its
    // outcome is that step's to write.
    run.WriteLog(Pane::kWork, "警告：本文已发布，但已被其他工作线程接手，本线程不上传附件，不写入结果",
                 Colour::kPurple);
    return false;
  }
  if (!run.StepDb().connection_lost()) run.NoteUnwritable(error);
  return false;
}

void ArticleStep::Release() {
  StageTimer timer(StageId::kRelease);
  if (Held())
    storage::ReleaseClaim(run_.StepDb(), ArticleId(), run_.LeaseMode() ? run_.holder_ : std::string());
  state_ = ArticleState::kDone;
  run_.ReleaseArticle(file_);
  run_.TrimWorkingSet();
}

bool ArticleStep::Finish(bool published) {
  run_.SetGridBusy(false);
  if (published) run_.WriteLog(Pane::kWork, run_.NowText() + "\r\n" + "状态：文章处理结束", Colour::kBlue);
  Release();
  return published;
}

// ------------------------------------------------------ ending early

bool ArticleStep::ServerGone(bool release_now) {
  if (Marked() || !run_.StepDb().connection_lost()) return false;
  if (run_.unsent_doubt_mark_ == ArticleId()) {
    // The in-doubt mark went out and its answer was lost: it may stand.
    const std::string doubt = storage::ErrflagLabel(storage::kErrPostInDoubt);
    run_.NoteServerLost(ArticleId(), PlanId(),
                        "本文发布前的“" + doubt + "”标记未得到确认，文章没有发出；恢复连接后放回队列，若运行先停止，本文可能保持“" +
                            doubt + "”，需在未发布文章列表中核对后重新发送");
  } else {
    run_.NoteServerLost(ArticleId(), PlanId(), "本文不写入任何结果，留在队列中，恢复连接后重新处理");
  }
  run_.SetGridBusy(false);
  state_ = ArticleState::kDone;  // the hold stays on the row, for AwaitServer
  if (release_now) Release();
  return true;
}

bool ArticleStep::Stopped() {
  if (!run_.StopRequested()) return false;
  run_.SetGridBusy(false);
  Release();
  return true;
}

bool ArticleStep::Lacking(bool present) {
  if (present) return false;
  run_.ReportMissing(missing_, "文章未处理");
  run_.SetGridBusy(false);
  Release();
  return true;
}

bool ArticleStep::StoppedBeforePost() {
  if (!run_.keep_queued_on_stop_.load() || !run_.StopRequested()) return false;
  run_.SetGridBusy(false);
  Release();
  return true;
}

}  // namespace kestrin::run
