#include "publish/post.h"

#include <algorithm>
#include <random>
#include <set>

#include "net/curl_causes.h"
#include "net/fetch.h"
#include "net/http_client.h"
#include "net/throttle.h"
#include "net/translate.h"
#include "pattern/html_text.h"
#include "pattern/rule_pattern.h"
#include "pattern/text_codec.h"
#include "pattern/text_helpers.h"
#include "pattern/ubb.h"
#include "publish/answer_text.h"
#include "run/log_sink.h"
#include "run/post_progress.h"
#include "run/run_state.h"
#include "storage/settings.h"

namespace kestrin::publish {

using run::Colour;
using run::Pane;

namespace {

constexpr std::string_view kLf = "\n";
constexpr std::string_view kCr = "\r";
constexpr std::string_view kLfMarker = "<%chr10%>";
constexpr std::string_view kCrMarker = "<%chr13%>";
constexpr std::string_view kMatchSeparator = "#-0-#";

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && pattern::LowerAsciiCopy(a) == pattern::LowerAsciiCopy(b);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}

using pattern::ContainsNoCase;

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start, std::string_view::npos);
  return out;
}

std::string RemoveLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// "," + name + "," in TransParas: the parameter is translated (or, for the
// title, was translated by the check).
bool ListedForTranslation(const storage::TRDataPost& post, std::string_view name) {
  return post.TransLang != 0 && !name.empty() && ContainsNoCase(post.TransParas, "," + std::string(name) + ",");
}

// A name or value in the target's encoding: trimmed and converted when the
// rule names a code page, taken as it is (in GBK) when it does not.
std::string ToTarget(const storage::TRDataPost& post, std::string_view text, bool translated) {
  if (post.codepage != 0) return pattern::ConvertForTarget(translated, post.codepage, pattern::TrimBlanks(text));
  return pattern::ConvertForTarget(false, 0, text);
}

std::string Translated(const storage::TRDataFile& file, PostContext& ctx, std::string_view text) {
  net::TranslateContext tctx{ctx.client, ctx.settings, ctx.log, ctx.state};
  return net::Translate(tctx, file.post.transmod, file.post.TransLang, file.post.codepage, text,
                        file.cj.accessdelay);
}

// A translation that came back empty for a text that was not: the service
// failed (or a stop ended it). Such a value is never posted.
bool TranslationFailed(std::string_view text, std::string_view translation) {
  return IsBlankText(translation) && !IsBlankText(text);
}

void ShowTranslation(PostContext& ctx, std::string_view heading, std::string_view text) {
  ctx.log.Write(Pane::kAnalysis, heading, Colour::kBlue);
  ctx.log.Write(Pane::kAnalysis, text, Colour::kBlack);
}

// The password of every "scheme://user:password@host" address in the text
// shown as "***".
std::string MaskAddressPasswords(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t scheme = text.find("://", start);
    if (scheme == std::string_view::npos) break;
    const std::size_t host = scheme + 3;
    const std::size_t end = std::min(text.find_first_of("/?# \t\r\n\"'<>", host), text.size());
    const std::string_view authority = text.substr(host, end - host);
    const std::size_t at = authority.rfind('@');
    const std::size_t colon = authority.find(':');
    out.append(text, start, host - start);
    if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
      out.append(authority.substr(0, colon + 1));
      out += "***";
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    start = end;
  }
  out.append(text, start, std::string_view::npos);
  return out;
}

// Values that are never shown: the password parameter's and every password
// of the account list.
class SecretMask {
 public:
  explicit SecretMask(const storage::TRDataPost& post) : ppsw_(post.ppsw) {
    for (const auto& line : storage::SplitLines(post.userlist)) {
      std::vector<std::string> pieces;
      std::size_t start = 0;
      while (start <= line.size()) {
        std::size_t eq = line.find('=', start);
        std::string piece = line.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (eq == std::string::npos) break;
        start = eq + 1;
      }
      if (pieces.size() == 2) {
        secrets_.insert(pieces[1]);
        secrets_.insert(std::string(pattern::TrimBlanks(pieces[1])));
      }
    }
    secrets_.erase("");
  }
  bool Hides(std::string_view name, std::string_view value) const {
    if (!ppsw_.empty() && SameName(pattern::TrimBlanks(name), pattern::TrimBlanks(ppsw_))) return true;
    return secrets_.count(std::string(value)) != 0 || secrets_.count(std::string(pattern::TrimBlanks(value))) != 0;
  }
  // The "name=value" line of the pane.
  std::string Line(std::string_view name, std::string_view value) const {
    return std::string(name) + "=" + (Hides(name, value) && !value.empty() ? kMaskedSecret : std::string(value));
  }
  // Outside text (a transfer's cause) with every password of the rule and
  // the password of every "scheme://user:password@" address in it hidden.
  std::string Scrub(std::string_view text) const {
    std::string out = MaskAddressPasswords(text);
    for (const auto& secret : secrets_)
      if (secret.size() >= 3) out = ReplaceAll(out, secret, kMaskedSecret);
    return out;
  }

 private:
  std::string ppsw_;
  std::set<std::string> secrets_;
};

enum class Sent { kOk, kFailed };

// The value of the first header line called `name` in the last response.
std::string HeaderValue(const net::HttpState& state, std::string_view name) {
  return std::string(net::HeaderValue(state.rawHeaders, name).value_or(std::string_view()));
}

// A post is never sent on to where a redirect points (the body would go
// again, perhaps to another host): the answer is judged as it stands, and
// the user reads where the target wanted it to go.
void NoteRedirect(PostContext& ctx) {
  const net::HttpState& last = ctx.client.LastState();
  if (last.status < 300 || last.status > 399) return;
  const std::string location = HeaderValue(last, "Location");
  ctx.log.Write(Pane::kWork,
                "警告：目标网址返回重定向（" + net::ClipForLog(net::StatusLineOf(last)) + "，Location: " +
                    (location.empty() ? std::string("无") : net::AddressForLog(location)) +
                    "），未跟随，按原样判断返回内容",
                Colour::kPurple);
}

// The Content-Type of the last answer (its charset decides how it is read).
std::string AnswerContentType(PostContext& ctx) { return HeaderValue(ctx.client.LastState(), "Content-Type"); }

// Posts `body` to `url`. With `resend` off (the article's posts and replies)
// the request is sent again only when the client says the attempt before
// never reached the server; a request that went out is never repeated, so
// the target cannot receive an article twice. With `resend` on (the
// duplicate check, which changes nothing) every failure is tried again
// within the attempt budget.
Sent SendPost(PostContext& ctx, const storage::TRDataFile& file, const std::string& url, const std::string& cookie,
              const std::string& body, bool resend, std::string& answer) {
  const int budget = net::AttemptBudget(ctx.client);
  for (int i = 1; i <= budget; ++i) {
    if (ctx.state.StopRequested()) return Sent::kFailed;
    if (i > 1 && !net::WaitUnlessStopped(ctx.state, file.cj.accessdelay)) return Sent::kFailed;
    // Only what may be sent again (the duplicate check) shares a kept
    // connection; a post goes out on a fresh one.
    if (ctx.client.HttpPost(url, cookie, body, true, answer, /*repeatable=*/resend)) {
      NoteRedirect(ctx);
      return Sent::kOk;
    }
    if (ctx.state.StopRequested()) return Sent::kFailed;
    if (!resend && ctx.client.LastRequestSent()) return Sent::kFailed;
    if (i < budget) ctx.log.Write(Pane::kWork, net::RetryLineWithCause(ctx.client.LastCause()), Colour::kGreen);
  }
  return Sent::kFailed;
}

bool RunInProgress(PostContext& ctx) { return ctx.state.Busy() && !ctx.state.StopRequested(); }

// The cookie of the posts: the rule's login cookies in simulated-login mode,
// the cookie jar otherwise.
std::string PostCookie(const storage::TRDataPost& post) { return post.isloginpost ? post.postcookies : std::string(); }

void Red(PostContext& ctx, std::string_view text) { ctx.log.Write(Pane::kWork, text, Colour::kRed); }
void Green(PostContext& ctx, std::string_view text) { ctx.log.Write(Pane::kWork, text, Colour::kGreen); }

// Sets puser and ppsw from a random line of the account list (both only when
// the line has exactly two pieces; the user alone when it has one).
void SetAccount(const storage::TRDataPost& post, ParamList& list) {
  if (post.puser.empty() || post.ppsw.empty() || post.userlist.empty()) return;
  std::vector<std::string> pieces = PickAccount(post.userlist);
  if (pieces.empty()) return;
  list.Set(post.puser, pieces[0]);
  if (pieces.size() == 2) list.Set(post.ppsw, pieces[1]);
}

// Builds the list of a post: account, source address, file list, data items
// (the title as the check left it), then para1.
ParamList BuildList(const storage::TRDataFile& file) {
  const storage::TRDataPost& post = file.post;
  ParamList list;
  SetAccount(post, list);
  if (!post.psurl.empty()) list.Set(post.psurl, file.link);
  if (!post.pfiles.empty()) list.Set(post.pfiles, file.FileList);
  for (const auto& item : file.paraitems) {
    if (item.postname.empty()) continue;
    const bool title = !post.ptitle.empty() && SameName(item.postname, post.ptitle);
    list.Set(item.postname, title ? file.title : item.value);
  }
  for (auto& line : storage::SplitLines(post.para1)) list.Append(std::move(line));
  return list;
}

// An empty title or body is never posted.
bool HasTitleAndContent(PostContext& ctx, const storage::TRDataPost& post, const ParamList& list) {
  auto present = [&](const std::string& name) {
    if (name.empty()) return true;
    const std::optional<std::string> value = list.Find(name);
    return value && !IsBlankText(*value);
  };
  if (!present(post.ptitle)) {
    Red(ctx, "错误：标题为空，文章未发布");
    return false;
  }
  if (!present(post.pcontent)) {
    Red(ctx, "错误：正文为空，文章未发布");
    return false;
  }
  return true;
}

// Turns every entry with a name into its form-encoded pair, in order, with
// the "发送代码" pane lines; entries without a name are dropped. False (with
// the reason in the log) ends the post.
bool EncodeEntries(storage::TRDataFile& file, PostContext& ctx, ParamList& list) {
  const storage::TRDataPost& post = file.post;
  const SecretMask mask(post);
  ctx.log.Write(Pane::kSend, "发布参数项：", Colour::kGreen);
  std::vector<std::string> encoded;
  encoded.reserve(list.entries().size());
  for (const auto& entry : list.entries()) {
    const std::string name(ParamList::NameOf(entry));
    if (name.empty()) continue;
    std::string value(ParamList::ValueOf(entry));
    const bool is_title = !post.ptitle.empty() && SameName(name, post.ptitle);
    const bool is_content = !post.pcontent.empty() && SameName(name, post.pcontent);
    const bool is_password = !post.ppsw.empty() && SameName(name, post.ppsw);

    // A password never goes to the translation service.
    const bool translated = ListedForTranslation(post, name) && !is_password;
    if (translated) {
      if (!is_title) {
        const std::string original = value;
        value = Translated(file, ctx, original);
        if (TranslationFailed(original, value)) {
          if (!ctx.state.StopRequested())
            Red(ctx, "错误：" + (is_content ? std::string(storage::kItemBody) : name) + "翻译失败，文章未发布");
          return false;
        }
        if (is_content) ShowTranslation(ctx, ">>" + std::string(storage::kItemBody) + "翻译结果：", value);
      }
      if (post.isubb) value = pattern::ReplaceAllNoCase(value, "<br>", "\r\n");
      if (!post.iscrlf) value = RemoveLineBreaks(value);
    }
    if (post.isubb) value = pattern::HtmlToUbb(value);
    if (!post.iscrlf) value = RemoveLineBreaks(value);

    if (is_content) {
      if (post.iscut) {
        value = CutToChars(value, static_cast<std::size_t>(std::max(post.len_c_l, 0)));
      } else {
        const auto length = static_cast<long long>(pattern::CharLength(value));
        if (length < post.Len_c_s || length > post.len_c_l) {
          Red(ctx, "状态：" + std::string(storage::kItemBody) + "的字数大于或小于发布设置");
          Green(ctx, "提示：请检查发布规则-基本设置中的" + std::string(storage::kItemBody) + "字数范围设置");
          return false;
        }
      }
    }
    if ((is_title || is_content) && IsBlankText(value)) {
      Red(ctx, std::string("错误：") + (is_title ? storage::kItemTitle : storage::kItemBody) + "为空，文章未发布");
      return false;
    }

    const std::string_view shown_name = post.codepage != 0 ? pattern::TrimBlanks(name) : std::string_view(name);
    const std::string_view shown_value = post.codepage != 0 ? pattern::TrimBlanks(value) : std::string_view(value);
    ctx.log.Write(Pane::kSend, mask.Line(shown_name, shown_value), Colour::kBlack);

    const std::string clean = pattern::RemoveSeparators(value);
    encoded.push_back(FormEncode(ToTarget(post, name, false)) + "=" + FormEncode(ToTarget(post, clean, translated)));
  }
  list.entries() = std::move(encoded);
  return true;
}

// Why the last request failed, for a line: its cause with secrets hidden.
std::string CauseOf(PostContext& ctx, const storage::TRDataPost& post) {
  std::string cause = net::CauseInChinese(ctx.client.LastCause());
  if (cause.empty()) {
    switch (ctx.client.LastEnd()) {
      case net::HttpEnd::kTimeout: cause = "响应超时"; break;
      case net::HttpEnd::kConnLost: cause = "连接中断"; break;
      default: cause = "连接失败"; break;
    }
  }
  return "（原因：" + SecretMask(post).Scrub(cause) + "）";
}

// Sends the encoded list to URLpost; false (with the lines of a failed post,
// or a stop) when no answer came. The run hears of the send just before it
// goes out, and of a post that certainly never reached the target.
bool SendArticle(storage::TRDataFile& file, PostContext& ctx, const ParamList& list, std::string& answer) {
  // The host's slot first, then the mark, then the bytes: a run killed
  // while it waits for a busy target leaves the article unmarked.
  if (ctx.progress && !ctx.client.ReserveHostSlot(file.post.URLpost)) return false;
  if (ctx.progress && !ctx.progress->BeforeSend()) return false;  // the run said why
  if (SendPost(ctx, file, file.post.URLpost, PostCookie(file.post), list.Body(), false, answer) == Sent::kOk)
    return true;
  if (ctx.progress && !ctx.client.LastRequestSent()) ctx.progress->NotDelivered();
  if (RunInProgress(ctx)) {
    Red(ctx, "错误：发布过程出现异常，请检查网络连接" + CauseOf(ctx, file.post));
    Green(ctx, "提示：1.请确认发布接口文件已经正确上传");
    Green(ctx, "提示：2.请确认网站程序版本与接口文件版本一致且网站程序未做其他修改，包括插件、补丁等");
    Green(ctx, "提示：3.请确认发布规则-基本设置中的发布网址填写正确，能正常访问");
  } else {
    ctx.state.RequestStop();
  }
  return false;
}

// Whether a post's answer says success (the judge below, without its lines).
bool AnswerSaysSuccess(const storage::TRDataPost& post, std::string_view answer) {
  if (post.isloginpost) return post.postokcode.empty() ? answer.empty() : ContainsNoCase(answer, post.postokcode);
  return answer.starts_with("1") || StartsWithNoCase(answer, "[ok]") || StartsWithNoCase(answer, "[reply]") ||
         ContainsNoCase(answer, post.postokcode);
}

bool JudgePostAnswer(PostContext& ctx, const storage::TRDataPost& post, std::string_view answer) {
  const bool has_code = !post.postokcode.empty();
  if (post.isloginpost) {
    if (!has_code) {
      if (answer.empty()) return true;
      Red(ctx, "错误：返回代码非空值，与成功特征码不符，发布失败");
    } else {
      if (ContainsNoCase(answer, post.postokcode)) return true;
      Red(ctx, "错误：返回代码未包含成功特征码，发布失败");
    }
    Green(ctx, "提示：1.如果是使用接口发布，请检查是否错误的开启了发布规则-模拟发布功能");
    Green(ctx, "提示：2.请对照信息栏-返回信息窗检查发布规则-模拟发布中的发布成功特征码设置");
    return false;
  }
  if (answer.starts_with("1") || StartsWithNoCase(answer, "[ok]") || StartsWithNoCase(answer, "[reply]")) return true;
  if (!has_code) {
    Red(ctx, "错误：未返回标准成功代码，发布失败");
    Green(ctx, "提示：请查看信息栏-返回信息窗内容获取更多信息");
    return false;
  }
  if (ContainsNoCase(answer, post.postokcode)) return true;
  Red(ctx, "错误：返回代码未包含成功特征码，发布失败");
  Green(ctx, "提示：1.请查看信息栏-返回信息窗内容获取更多信息");
  Green(ctx, "提示：2.请检查发布规则-模拟发布中的发布成功特征码设置");
  return false;
}

}  // namespace

// ------------------------------------------------------------------ helpers

std::string FormEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '$' ||
        c == '\'' || c == '(' || c == ')' || c == '*' || c == '-' || c == '.' || c == '@' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string DecodeAnswer(std::string_view bytes, run::LogSink& log, std::string_view pane_line,
                         std::string_view content_type) {
  const std::string text = AnswerText(bytes, content_type);
  log.Write(Pane::kReturn, pane_line, Colour::kBlue);
  log.Write(Pane::kReturn, text, Colour::kBlack);
  return std::string(StripAnswerFrame(text));
}

std::vector<std::string> ReplyParams(std::string_view answer) {
  // Only a whole frame counts: an answer cut short would otherwise give
  // parameters made of whatever its last characters were.
  if (answer.size() <= 15 || !StartsWithNoCase(answer, "[reply]") ||
      !SameName(answer.substr(answer.size() - 8), "[/reply]"))
    return {};
  std::string inner(answer.substr(7, answer.size() - 15));
  inner = std::string(pattern::TrimBlanks(ReplaceAll(inner, ";", "\r\n")));
  if (inner.empty()) return {};
  return storage::SplitLines(inner);
}

std::string_view ParamList::NameOf(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

std::string_view ParamList::ValueOf(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
}

void ParamList::Set(std::string_view name, std::string_view value) {
  if (name.empty()) return;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!SameName(NameOf(*it), name)) continue;
    if (value.empty())
      entries_.erase(it);
    else
      *it = std::string(name) + "=" + std::string(value);
    return;
  }
  if (!value.empty()) entries_.push_back(std::string(name) + "=" + std::string(value));
}

void ParamList::Remove(std::string_view name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (SameName(NameOf(*it), name)) {
      entries_.erase(it);
      return;
    }
  }
}

std::optional<std::string> ParamList::Find(std::string_view name) const {
  for (const auto& entry : entries_)
    if (!name.empty() && SameName(NameOf(entry), name)) return std::string(ValueOf(entry));
  return std::nullopt;
}

std::string ParamList::Body() const {
  std::string body;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) body += "\r\n";
    body += entries_[i];
  }
  return body;
}

std::vector<std::string> PickAccount(std::string_view userlist) {
  std::vector<std::string> lines;
  for (auto& line : storage::SplitLines(userlist))
    if (!pattern::TrimBlanks(line).empty()) lines.push_back(std::move(line));
  if (lines.empty()) return {};
  static thread_local std::mt19937 random{std::random_device{}()};
  const std::string& line = lines[std::uniform_int_distribution<std::size_t>(0, lines.size() - 1)(random)];
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t eq = line.find('=', start);
    std::string piece = line.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (eq == std::string::npos) break;
    start = eq + 1;
  }
  return pieces;
}

namespace {
// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}
}  // namespace

std::string CutToGbkBytes(std::string_view text, std::size_t bytes) {
  std::size_t used = 0, at = 0;
  while (at < text.size()) {
    std::size_t len = std::min(SequenceLength(static_cast<unsigned char>(text[at])), text.size() - at);
    std::size_t width = pattern::GbkByteLength(text.substr(at, len));
    if (used + width > bytes) break;
    used += width;
    at += len;
  }
  return std::string(text.substr(0, at));
}

std::string CutToChars(std::string_view text, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < chars && at < text.size(); ++n)
    at += std::min(SequenceLength(static_cast<unsigned char>(text[at])), text.size() - at);
  return std::string(text.substr(0, at));
}

bool IsBlankText(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c <= 0x20 || c == 0x7F) {
      ++at;
    } else if (text.substr(at, 3) == "\xE3\x80\x80") {
      at += 3;
    } else if (text.substr(at, 2) == "\xC2\xA0") {
      at += 2;
    } else {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- the stages

bool CheckTarget(storage::TRDataFile& file, PostContext& ctx) {
  const storage::TRDataPost& post = file.post;
  const bool translated = ListedForTranslation(post, post.ptitle);
  std::string title = file.title;
  if (translated) {
    title = Translated(file, ctx, file.title);
    if (TranslationFailed(file.title, title)) {
      if (!ctx.state.StopRequested()) {
        Red(ctx, "错误：" + std::string(storage::kItemTitle) + "翻译失败，文章未发布");
        file.errflag = 3;
      }
      return false;
    }
    ShowTranslation(ctx, ">>" + std::string(storage::kItemTitle) + "翻译结果：", title);
    const auto bytes = static_cast<long long>(pattern::GbkByteLength(title));
    if (!post.iscut && (bytes < post.Len_t_s || bytes > post.Len_t_l)) {
      Red(ctx, "状态：翻译后的" + std::string(storage::kItemTitle) + "字数大于或小于发布设置");
      Green(ctx, "提示：请检查发布规则-基本设置中的" + std::string(storage::kItemTitle) +
                     "字数范围设置或查看信息栏-采集源码了解翻译信息");
      file.errflag = 3;
      return false;
    }
  }
  if (post.iscut) title = CutToGbkBytes(title, static_cast<std::size_t>(std::max(post.Len_t_l, 0)));
  file.title = title;

  if (post.URLchk.empty() || pattern::LowerAsciiCopy(post.URLchk) == "http://") return true;

  std::string address = pattern::ReplaceAllNoCase(post.URLchk, "&amp;", "&");
  address = ReplaceAll(address, "&", "&amp;");
  address = pattern::ReplaceAllNoCase(address, "<%title%>", title);

  ctx.log.Write(Pane::kSend, ">>文章检查代码：", Colour::kGreen);
  std::string body;
  const std::size_t question = address.find('?');
  if (question != std::string::npos) {
    const std::string query = address.substr(question + 1);
    address.resize(question);
    std::size_t start = 0;
    while (start <= query.size()) {
      std::size_t end = query.find("&amp;", start);
      const std::string piece = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const std::string_view name = ParamList::NameOf(piece);
      if (!name.empty()) {
        const std::string_view trimmed_name = pattern::TrimBlanks(name);
        const std::string_view value = pattern::TrimBlanks(ParamList::ValueOf(piece));
        ctx.log.Write(Pane::kSend, std::string(trimmed_name) + "=" + std::string(value), Colour::kBlack);
        if (!body.empty()) body += "\r\n";
        body += FormEncode(pattern::ConvertForTarget(false, post.codepage, trimmed_name)) + "=" +
                FormEncode(pattern::ConvertForTarget(translated, post.codepage, value));
      }
      if (end == std::string::npos) break;
      start = end + 5;
    }
  }

  std::string answer;
  if (SendPost(ctx, file, address, std::string(), body, true, answer) != Sent::kOk) {
    if (RunInProgress(ctx)) {
      Red(ctx, "状态：访问检查网址无有效返回值");
      Green(ctx, "提示：1.请查看信息栏-返回信息窗以了解具体原因");
      Green(ctx, "提示：2.请检查发布规则-基本设置中的检查网址填写是否正确");
      file.errflag = 4;
    } else {
      ctx.state.RequestStop();
    }
    return false;
  }
  const std::string text = DecodeAnswer(answer, ctx.log, ">>检查返回代码：", AnswerContentType(ctx));
  if (text.starts_with("1") || StartsWithNoCase(text, "[yes]")) {
    // An ordinary skip (the duplicate check did its job), not an error.
    ctx.log.Write(Pane::kWork, "状态：目标网站已有该文章", Colour::kBlue);
    file.errflag = 1;
    return false;
  }
  if (text.starts_with("0") || StartsWithNoCase(text, "[no]")) {
    ctx.log.Write(Pane::kWork, "状态：文章没有重复", Colour::kBlack);
    return true;
  }
  Red(ctx, "状态：访问检查网址无有效返回值");
  Green(ctx, "提示：1.请查看信息栏-返回信息窗以了解具体原因");
  Green(ctx, "提示：2.请检查发布规则-基本设置中的检查网址填写是否正确");
  file.errflag = 4;
  return false;
}

bool PostArticle(storage::TRDataFile& file, PostContext& ctx) {
  ctx.log.Write(Pane::kWork, "执行：文章发布开始", Colour::kBlack);
  ParamList list = BuildList(file);
  if (!HasTitleAndContent(ctx, file.post, list)) return false;
  if (!EncodeEntries(file, ctx, list)) return false;
  std::string answer;
  if (!SendArticle(file, ctx, list, answer)) return false;
  const std::string text = DecodeAnswer(answer, ctx.log, ">>发布返回代码：", AnswerContentType(ctx));
  if (!JudgePostAnswer(ctx, file.post, text)) {
    if (ctx.progress) ctx.progress->Refused();
    return false;
  }
  if (ctx.progress && !ctx.progress->Posted()) return false;
  ctx.log.Write(Pane::kWork, "状态：文章发布完成", Colour::kBlack);
  return true;
}

bool PostArticleWithReplies(storage::TRDataFile& file, PostContext& ctx) {
  const storage::TRDataPost& post = file.post;
  ctx.log.Write(Pane::kWork, "执行：文章发布开始", Colour::kBlack);

  // Line breaks survive the list as markers; the body's matches become parts.
  std::vector<std::string> parts;
  for (auto& item : file.paraitems) {
    if (item.postname.empty()) continue;
    if (post.iscrlf)
      item.value = ReplaceAll(ReplaceAll(item.value, kLf, kLfMarker), kCr, kCrMarker);
    else
      item.value = RemoveLineBreaks(item.value);
  }
  for (const auto& item : file.paraitems) {
    if (item.name != storage::kItemBody) continue;
    std::size_t start = 0;
    while (start <= item.value.size()) {
      std::size_t end = item.value.find(kMatchSeparator, start);
      std::string part = item.value.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!part.empty()) parts.push_back(std::move(part));
      if (end == std::string::npos) break;
      start = end + kMatchSeparator.size();
    }
    break;
  }
  auto restore = [](std::string_view text) { return ReplaceAll(ReplaceAll(text, kLfMarker, kLf), kCrMarker, kCr); };

  ParamList list = BuildList(file);
  if (parts.empty())
    list.Remove(post.pcontent);
  else
    list.Set(post.pcontent, parts[0]);
  for (auto& entry : list.entries()) entry = restore(entry);
  if (!HasTitleAndContent(ctx, post, list)) return false;
  if (!EncodeEntries(file, ctx, list)) return false;

  std::string answer;
  if (!SendArticle(file, ctx, list, answer)) return false;
  const std::string text = DecodeAnswer(answer, ctx.log, ">>发布返回代码：", AnswerContentType(ctx));
  // Any success code means the target took the article: that is recorded
  // before anything else, and nothing below sends the post again.
  if (AnswerSaysSuccess(post, text)) {
    if (ctx.progress && !ctx.progress->Posted()) return false;
  } else if (ctx.progress) {
    ctx.progress->Refused();
  }
  if (!StartsWithNoCase(text, "[reply]")) {
    Red(ctx, "错误：未返回标准回复代码，不能回复");
    Green(ctx, "提示：请查看信息栏-返回信息窗中的返回代码，了解更多信息");
    return false;
  }
  if (parts.size() <= 1) {
    ctx.log.Write(Pane::kWork, "状态：本文无回复项", Colour::kBlack);
    return true;
  }
  const std::vector<std::string> reply_params = ReplyParams(text);
  if (reply_params.empty()) {
    Red(ctx, "错误：无回复参数，不能回复");
    return false;
  }
  for (const auto& line : reply_params) list.Append(line);
  list.Append(post.replyno + "=0");

  const SecretMask mask(post);
  const bool translate_parts = ListedForTranslation(post, post.pcontent);
  const std::string content_name = FormEncode(ToTarget(post, post.pcontent, false));
  for (std::size_t n = 1; n < parts.size(); ++n) {
    ctx.log.Write(Pane::kSend, ">>回复参数项：", Colour::kBlue);
    list.Set(post.replyno, std::to_string(n));
    if (!post.puser.empty() && !post.ppsw.empty() && !post.userlist.empty()) {
      std::vector<std::string> account = PickAccount(post.userlist);
      if (account.size() == 2) {
        const std::string user(pattern::TrimBlanks(account[0]));
        const std::string password(pattern::TrimBlanks(account[1]));
        auto target = [&](std::string_view t) {
          return post.codepage != 0 ? pattern::ConvertForTarget(false, post.codepage, t)
                                    : pattern::ConvertForTarget(false, 0, t);
        };
        list.Set(FormEncode(target(post.puser)), FormEncode(target(user)));
        list.Set(FormEncode(target(post.ppsw)), FormEncode(target(password)));
        ctx.log.Write(Pane::kSend, mask.Line(post.puser, user), Colour::kBlack);
        ctx.log.Write(Pane::kSend, mask.Line(post.ppsw, password), Colour::kBlack);
      }
    }

    std::string part = restore(parts[n]);
    if (translate_parts) {
      const std::string original = part;
      part = Translated(file, ctx, original);
      if (TranslationFailed(original, part)) {
        if (!ctx.state.StopRequested())
          Red(ctx, "错误：回复的" + std::string(storage::kItemBody) + "翻译失败，不再回复");
        return false;
      }
      ShowTranslation(ctx, ">>" + std::string(storage::kItemBody) + "回复翻译结果：", part);
    }
    if (post.isubb) part = pattern::HtmlToUbb(part);
    if (!post.iscrlf) part = RemoveLineBreaks(part);
    if (post.iscut) {
      part = CutToChars(part, static_cast<std::size_t>(std::max(post.len_c_l, 0)));
    } else {
      const auto length = static_cast<long long>(pattern::CharLength(part));
      if (length < post.Len_c_s || length > post.len_c_l) {
        Red(ctx, "状态：回复的" + std::string(storage::kItemBody) + "字数大于或小于发布设置");
        Green(ctx, "提示：请检查发布规则-基本设置中的" + std::string(storage::kItemBody) + "字数范围设置");
        continue;
      }
    }
    if (IsBlankText(part)) continue;

    const std::string shown = post.codepage != 0 ? std::string(pattern::TrimBlanks(part)) : part;
    for (const auto& line : reply_params) ctx.log.Write(Pane::kSend, line, Colour::kBlack);
    ctx.log.Write(Pane::kSend, post.replyno + "=" + std::to_string(n), Colour::kBlack);
    ctx.log.Write(Pane::kSend, mask.Line(post.pcontent, shown), Colour::kBlack);
    list.Set(content_name, FormEncode(ToTarget(post, pattern::RemoveSeparators(part), translate_parts)));

    std::string reply_answer;
    if (SendPost(ctx, file, post.URLreply, PostCookie(post), list.Body(), false, reply_answer) != Sent::kOk) {
      if (RunInProgress(ctx)) {
        Red(ctx, "错误：回复过程出现异常，请检查网络连接" + CauseOf(ctx, post));
        Green(ctx, "提示：1.请确认回复接口文件已经正确上传");
        Green(ctx, "提示：2.请确认网站程序版本与接口文件版本一致且网站程序未做其他修改，包括插件、补丁等");
        Green(ctx, "提示：3.请确认发布规则-基本设置中的回复网址填写正确，能正常访问");
      } else {
        ctx.state.RequestStop();
      }
      return false;
    }
    const std::string reply_text = DecodeAnswer(reply_answer, ctx.log, ">>回复返回代码：", AnswerContentType(ctx));
    const bool ok = reply_text.starts_with("1") || StartsWithNoCase(reply_text, "[ok]") ||
                    (!post.postokcode.empty() && ContainsNoCase(reply_text, post.postokcode));
    if (!ok) {
      ctx.log.Write(Pane::kWork,
                    post.postokcode.empty() ? "警告：未返回标准成功代码，回复失败" : "警告：返回代码未包含成功特征码，回复失败",
                    Colour::kPurple);
      return false;
    }
  }
  ctx.log.Write(Pane::kWork, "状态：文章发布完成", Colour::kBlack);
  return true;
}

}  // namespace kestrin::publish
