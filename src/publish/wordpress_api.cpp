#include "publish/wordpress_api.h"

#include <utility>

#include "run/host_slots.h"
#include "net/curl_causes.h"
#include "net/http_client.h"
#include "net/throttle.h"
#include "pattern/base64.h"
#include "pattern/rule_pattern.h"
#include "pattern/text_codec.h"
#include "pattern/text_helpers.h"
#include "pattern/url.h"
#include "run/log_sink.h"
#include "storage/records.h"

namespace kestrin::publish {

using run::Colour;
using run::Pane;

namespace {

constexpr std::size_t kShownAnswerBytes = 2000;

// The members any answer the publishing code reads may hold: the user and
// its rights, a post's identity and title, a term, a media item, a REST
// error. Everything else (bodies, links, embedded objects) is skipped while
// the answer is read.
const net::JsonFilter& WordPressFields() {
  static const net::JsonFilter filter{
      {"id", "username", "name", "slug", "roles", "capabilities", "edit_posts", "publish_posts", "upload_files",
       "title", "raw", "rendered", "status", "link", "source_url", "code", "message", "data", "term_id"},
      net::kJsonMaxDepth,
      200000};
  return filter;
}

// "scheme://host:port" of an address, for telling whether a redirect left
// the site.
std::string OriginOf(std::string_view url) {
  const std::size_t sep = url.find("://");
  const std::string scheme = sep == std::string_view::npos ? "http" : pattern::LowerAsciiCopy(url.substr(0, sep));
  return scheme + "://" + run::HostKeyOf(url);
}

std::string CleanUtf8(std::string_view text) {
  return pattern::IsValidUtf8(text) ? std::string(text) : pattern::DecodeUtf8(text, false);
}

}  // namespace

std::string QueryEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string WordPressAnswer::Message() const {
  std::string message = json ? net::JsonText(value, "message") : std::string();
  if (message.empty()) {
    const std::string_view h = headers;
    message = std::string(h.substr(0, h.find_first_of("\r\n")));
  }
  if (message.empty()) message = cause;
  return message;
}

std::string WordPressAnswer::Code() const { return json ? net::JsonText(value, "code") : std::string(); }

std::string WordPressAnswer::Header(std::string_view name) const {
  return std::string(net::HeaderValue(headers, name).value_or(std::string_view()));
}

WordPressApi::WordPressApi(net::HttpClient& client, const storage::TRDataPost& post, run::LogSink* log)
    : client_(client), log_(log), site_(std::string(pattern::TrimBlanks(post.wpurl))), password_(post.wppsw) {
  if (!site_.empty() && site_.back() != '/') site_ += '/';
  authorization_ = "Authorization: Basic " + pattern::Base64Encode(post.wpuser + ":" + post.wppsw);
}

std::string WordPressApi::SiteForLog() const { return AddressForReading(site_); }

std::string WordPressApi::AddressForReading(std::string_view url) const {
  return Quote(pattern::DecodeUrlForReading(net::MaskAddressCredentials(url)));
}

std::string WordPressApi::Scrub(std::string text) const {
  for (const std::string& secret : {password_, authorization_.substr(21)}) {
    if (secret.size() < 4) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "******");
  }
  return text;
}

std::string WordPressApi::Quote(std::string_view text, std::size_t max) const {
  // The password is masked in the whole text first: a clip could cut it,
  // and the part before the cut would no longer be found.
  return net::ClipForLog(Scrub(CleanUtf8(text)), max);
}

std::string WordPressApi::Url(std::string_view route, std::string_view query, bool plain) const {
  if (plain) return site_ + "?rest_route=" + std::string(route) + (query.empty() ? "" : "&" + std::string(query));
  return site_ + "wp-json" + std::string(route) + (query.empty() ? "" : "?" + std::string(query));
}

WordPressAnswer WordPressApi::Request(bool post, const std::string& url, const std::vector<std::string>& headers,
                                      const std::string& body, std::string_view shown) {
  if (log_)
    log_->Write(Pane::kSend, std::string(post ? ">>WordPress POST " : ">>WordPress GET ") + AddressForReading(url),
                Colour::kGreen);
  if (log_ && !shown.empty()) log_->Write(Pane::kSend, Quote(shown, kShownAnswerBytes), Colour::kBlack);
  std::vector<std::string> all = headers;
  all.push_back(authorization_);
  all.push_back("Accept: application/json");
  WordPressAnswer answer;
  std::string text;
  // The answer's budget holds for this request only: the client's own limits
  // are those of pages and come back afterwards.
  const net::HttpLimits limits = client_.limits();
  net::HttpLimits budget = limits;
  budget.maxBodyBytes = std::min(limits.maxBodyBytes, kWordPressAnswerBytes);
  budget.maxDecodedBytes = std::min(limits.maxDecodedBytes, kWordPressAnswerBytes);
  client_.SetLimits(budget);
  const bool ok = client_.HttpApi(post, url, all, body, text);
  client_.SetLimits(limits);
  const net::HttpState& state = client_.LastState();
  answer.sent = client_.LastRequestSent();
  answer.headers = CleanUtf8(state.rawHeaders);
  answer.status = state.status;
  answer.reached = ok && state.status > 0;
  if (!answer.reached) {
    answer.tooLarge = client_.LastEnd() == net::HttpEnd::kTooLarge;
    answer.fault = answer.tooLarge ? WordPressFault::kTooLarge : WordPressFault::kNoAnswer;
    answer.cause = answer.tooLarge ? "应答超过" + net::CapText(kWordPressAnswerBytes) + "的上限，已放弃读取"
                                   : Quote(net::CauseInChinese(client_.LastCause()));
    if (answer.cause.empty()) answer.cause = client_.LastEnd() == net::HttpEnd::kTimeout ? "响应超时" : "连接失败";
    return answer;
  }
  std::string_view json = text;
  if (json.starts_with("\xEF\xBB\xBF")) json.remove_prefix(3);
  answer.json = net::ReadJson(pattern::TrimBlanks(json), answer.value, WordPressFields(), &answer.jsonError);
  if (log_)
    log_->Write(Pane::kReturn,
                ">>WordPress返回（HTTP " + std::to_string(answer.status) + "）：" + Quote(text, kShownAnswerBytes),
                Colour::kBlack);
  text.clear();
  text.shrink_to_fit();

  // A GET follows redirects within the site (a trailing slash, say); one
  // that left it reached another server, whose answer says nothing about
  // this site (and which got no password: libcurl keeps it from other
  // hosts). A POST follows none: its 3xx is a redirect all the same.
  std::string moved;
  if (!state.redirectUrl.empty() && OriginOf(state.redirectUrl) != OriginOf(url)) moved = state.redirectUrl;
  if (answer.status >= 300 && answer.status < 400) {
    moved = answer.Header("Location");
    if (moved.empty()) moved = "（未给出新地址）";
  }
  if (!moved.empty()) {
    answer.redirect = AddressForReading(moved);
    answer.fault = WordPressFault::kRedirected;
  } else if (answer.status >= 500 || answer.status == 429) {
    answer.fault = WordPressFault::kUnavailable;
    // The client notes 429 and 503 itself; any other 5xx of the API says as
    // much about the site, so the run rests for it the same way.
    if (!net::IsThrottleStatus(answer.status)) {
      net::Throttle note;
      note.status = answer.status;
      note.host = run::HostKeyOf(url);
      if (auto value = net::HeaderValue(state.rawHeaders, "Retry-After"))
        note.retryAfter = net::ParseRetryAfter(*value, std::chrono::system_clock::now());
      client_.NoteThrottle(std::move(note));
    }
  } else if (answer.status < 200 || answer.status >= 300) {
    answer.fault = WordPressFault::kRefused;
  } else if (!answer.json) {
    answer.fault = WordPressFault::kNotJson;
  } else {
    answer.fault = WordPressFault::kNone;
  }
  return answer;
}

WordPressAnswer WordPressApi::Get(std::string_view route, std::string_view query) {
  if (mode_ == Mode::kPlain) return Request(false, Url(route, query, true), {}, {}, {});
  WordPressAnswer answer = Request(false, Url(route, query, false), {}, {}, {});
  if (mode_ == Mode::kPretty || !answer.reached || answer.fault == WordPressFault::kRedirected ||
      answer.fault == WordPressFault::kUnavailable)
    return answer;
  // Every answer of the REST API is JSON, its errors too: anything else
  // (a page not found, the home page) says that the site has no pretty
  // links, and the API is reached by its query form.
  if (answer.json && (answer.value.is_object() || answer.value.is_array())) {
    mode_ = Mode::kPretty;
    return answer;
  }
  WordPressAnswer plain = Request(false, Url(route, query, true), {}, {}, {});
  if (plain.reached && (plain.json || plain.fault == WordPressFault::kRedirected ||
                        plain.fault == WordPressFault::kUnavailable)) {
    if (plain.json) mode_ = Mode::kPlain;
    return plain;
  }
  return answer;
}

WordPressAnswer WordPressApi::Post(std::string_view route, std::string_view query, std::vector<std::string> headers,
                                   const std::string& body) {
  const bool textual = !headers.empty() && headers.front().find("json") != std::string::npos;
  const std::string shown = textual ? body : "（文件内容 " + std::to_string(body.size()) + " 字节）";
  return Request(true, Url(route, query, mode_ == Mode::kPlain), headers, body, shown);
}

}  // namespace kestrin::publish
