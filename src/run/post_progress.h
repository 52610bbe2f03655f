// How far an article's post got, told by the posting stage to the run as it
// happens, so that each point is committed to the article's row at the
// moment it becomes true: just before the post goes out (in doubt), when the
// answer says success (posted), or when it is certain how the post failed.
#pragma once

#include <functional>

namespace kestrin::run {

enum class PostState {
  kNotSent,       // nothing went out yet (or the stage never got that far)
  kSending,       // the post went out (or was about to); no answer settled it
  kNotDelivered,  // the post certainly never reached the target
  kRefused,       // the target answered without success
  kPosted,        // the target's answer said success
};

class PostProgress {
 public:
  using Commit = std::function<bool()>;
  PostProgress() = default;
  PostProgress(Commit before_send, Commit posted)
      : before_send_(std::move(before_send)), posted_(std::move(posted)) {}

  // Just before the post goes out. False: the mark could not be written and
  // nothing may be sent.
  bool BeforeSend() {
    if (before_send_ && !before_send_()) return false;
    state_ = PostState::kSending;
    return true;
  }
  // The answer said success (in reply mode: before any reply goes out).
  // False: the mark could not be written; nothing more may be sent.
  bool Posted() {
    state_ = PostState::kPosted;
    return !posted_ || posted_();
  }
  void NotDelivered() { state_ = PostState::kNotDelivered; }
  void Refused() { state_ = PostState::kRefused; }

  PostState state() const { return state_; }

 private:
  Commit before_send_;
  Commit posted_;
  PostState state_ = PostState::kNotSent;
};

}  // namespace kestrin::run
