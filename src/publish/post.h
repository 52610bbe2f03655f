// Posting an article to the target site: the duplicate check (CheckTarget),
// the form post (PostArticle) and the post followed by replies
// (PostArticleWithReplies), all form posts through HttpClient::HttpPost.
//
// A post is sent at most once: a post or reply is sent again only when the
// client says the earlier attempt never reached the server (the connection
// was refused). An answer that does not come, cannot be read or does not
// say success is a failure the caller records; it is never retried.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records.h"

namespace kestrin::net {
class HttpClient;
}
namespace kestrin::storage {
struct TRDATABASE;
}
namespace kestrin::run {
class LogSink;
class PostProgress;
class RunState;
}  // namespace kestrin::run

namespace kestrin::publish {

// What the posting stages need from the run.
struct PostContext {
  net::HttpClient& client;
  const storage::TRDATABASE& settings;
  run::LogSink& log;
  run::RunState& state;
  // Where the post says how far it got (the run commits the article's marks
  // there); none: nobody is told.
  run::PostProgress* progress = nullptr;
  // The plan's "文件上传后本地自动删除": files a post sent to the target
  // (WordPress's media library) are removed once the post is on the site.
  bool delete_sent_files = false;
};

// What the "发送代码" pane shows in place of a password.
inline constexpr const char* kMaskedSecret = "******";

// Form encoding of a name or value (bytes in the target's code page): letters,
// digits and "!$'()*-.@_" stay, a blank becomes "+", every other byte "%XX".
std::string FormEncode(std::string_view bytes);

// Answer bytes to text (AnswerText: a byte-order mark, the charset of
// `content_type` or of the meta tag, UTF-8 when the bytes are valid UTF-8,
// else GBK). The text goes to the "返回信息" pane under `pane_line`; the
// result is the text without what frames it (StripAnswerFrame: byte-order
// marks, "?" and U+FFFD at either end).
std::string DecodeAnswer(std::string_view bytes, run::LogSink& log, std::string_view pane_line,
                         std::string_view content_type = {});

// The reply parameters a post's answer gives: the text between "[reply]"
// and "[/reply]" (the first 7 and the last 8 characters), cut at ";" and at
// line breaks. Empty when there is nothing between them, or when the answer
// does not end with "[/reply]" (letters in any case).
std::vector<std::string> ReplyParams(std::string_view answer);

// The parameter list of a post: "name=value" entries in order. Names are
// compared without regard to ASCII case.
class ParamList {
 public:
  // Replaces the value of the first entry called `name` in place, or appends
  // one; an empty value removes the entry instead. An empty name does nothing.
  void Set(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // Appends a line as it is.
  void Append(std::string line) { entries_.push_back(std::move(line)); }
  // The value of the first entry called `name`; nullopt when there is none.
  std::optional<std::string> Find(std::string_view name) const;
  // The text before the first "=" of an entry (empty without one), and after it.
  static std::string_view NameOf(std::string_view entry);
  static std::string_view ValueOf(std::string_view entry);

  std::vector<std::string>& entries() { return entries_; }
  const std::vector<std::string>& entries() const { return entries_; }
  // The entries one per line (CR LF between them): HttpPost's body.
  std::string Body() const;

 private:
  std::vector<std::string> entries_;
};

// The account of a random non-blank line of `userlist`: its pieces between
// "=" (empty ones dropped). Empty when there is no non-blank line.
std::vector<std::string> PickAccount(std::string_view userlist);

// The text cut to at most `bytes` bytes of its GBK form (never inside a
// character), and to at most `chars` characters.
std::string CutToGbkBytes(std::string_view text, std::size_t bytes);
std::string CutToChars(std::string_view text, std::size_t chars);
// True when the text holds nothing but white space (the ideographic blank
// U+3000 included).
bool IsBlankText(std::string_view text);

// Translation of the title and the duplicate check on the target. False
// stops the article with the reason in file.errflag (1 the target has the
// article, 3 the translated title is out of range or its translation failed,
// 4 the check address gave no usable answer); false with errflag 0 when a
// stop ended the check.
// Leaves the title to post (translated, cut) in file.title.
bool CheckTarget(storage::TRDataFile& file, PostContext& ctx);

// Neither the check nor a post follows a redirect: a 3xx answer is judged as
// it stands, after a line that names its status and Location.

// One form post of the article to URLpost. False: not posted, or the answer
// did not say success. ctx.progress hears of the send just before it goes
// out, and of the answer (success, refusal) or the certainty that nothing
// reached the target.
bool PostArticle(storage::TRDataFile& file, PostContext& ctx);

// The post of the first content part to URLpost, then each further part as a
// reply to URLreply with the reply parameters the post's answer gave. As
// soon as the post's answer is a success code ctx.progress hears that the
// article is posted, before any reply; a failed reply after that leaves it
// posted.
bool PostArticleWithReplies(storage::TRDataFile& file, PostContext& ctx);

}  // namespace kestrin::publish
