// The outcome codes of an article (table list, column errflag) and the short
// text each goes by in the article lists, their filters and the headless
// program's queue listing. One table for every front.
#pragma once

#include <string>

namespace kestrin::storage {

enum Errflag : int {
  kErrNone = 0,          // published, or not processed yet
  kErrDuplicate = 1,     // the target already has the article
  kErrPages = 2,         // the article pages could not be collected
  kErrTitle = 3,         // the title failed its checks
  kErrCheck = 4,         // the target's duplicate check gave no valid answer
  kErrContentPages = 5,  // content pagination failed
  kErrDataItems = 6,     // the data items failed their checks
  kErrDownload = 7,      // downloading the article's files failed
  kErrUpload = 8,        // uploading the article's files failed (beside postflag: posted, files not whole)
  kErrPost = 9,          // the target refused the post, or it never reached the target
  kErrReply = 10,        // the post or its replies failed (beside postflag: posted, replies not whole)
  // The post was sent (or was about to be) and no answer said how it went:
  // the target may or may not have the article. Never taken again by itself.
  kErrPostInDoubt = 11,
};

inline constexpr int kLastErrflag = kErrPostInDoubt;

// "0 正常", "1 文章重复", ... "11 发布结果未知（可能未发送，也可能已发布）"; a
// code outside the table is shown as its number.
std::string ErrflagLabel(int code);
// The label without its number ("发布结果未知（可能未发送，也可能已发布）").
std::string ErrflagText(int code);

}  // namespace kestrin::storage
