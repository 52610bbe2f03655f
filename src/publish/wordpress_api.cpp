#include "publish/wordpress_api.h"

#include "net/http_client.h"
#include "pattern/base64.h"
#include "pattern/rule_pattern.h"
#include "pattern/text_helpers.h"
#include "run/log_sink.h"
#include "storage/records.h"

namespace kestrin::publish {

using run::Colour;
using run::Pane;

namespace {

constexpr std::size_t kShownAnswerBytes = 2000;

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
  std::string message = json && value.IsObject() ? value.Text("message") : std::string();
  if (message.empty()) {
    const std::string_view h = headers;
    message = std::string(h.substr(0, h.find_first_of("\r\n")));
  }
  if (message.empty()) message = cause;
  return net::ClipForLog(message);
}

std::string WordPressAnswer::Code() const { return json && value.IsObject() ? value.Text("code") : std::string(); }

std::string WordPressAnswer::Header(std::string_view name) const {
  const std::string wanted = pattern::LowerAsciiCopy(name) + ":";
  std::size_t at = 0;
  while (at < headers.size()) {
    std::size_t end = headers.find('\n', at);
    if (end == std::string::npos) end = headers.size();
    std::string_view line = std::string_view(headers).substr(at, end - at);
    if (pattern::LowerAsciiCopy(line.substr(0, wanted.size())) == wanted)
      return std::string(pattern::TrimBlanks(line.substr(wanted.size())));
    at = end + 1;
  }
  return {};
}

WordPressApi::WordPressApi(net::HttpClient& client, const storage::TRDataPost& post, run::LogSink* log)
    : client_(client), log_(log), site_(std::string(pattern::TrimBlanks(post.wpurl))), password_(post.wppsw) {
  if (!site_.empty() && site_.back() != '/') site_ += '/';
  authorization_ = "Authorization: Basic " + pattern::Base64Encode(post.wpuser + ":" + post.wppsw);
}

std::string WordPressApi::SiteForLog() const { return net::AddressForLog(site_); }

std::string WordPressApi::Scrub(std::string text) const {
  for (const std::string& secret : {password_, authorization_.substr(21)}) {
    if (secret.size() < 4) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "******");
  }
  return text;
}

std::string WordPressApi::Url(std::string_view route, std::string_view query, bool plain) const {
  if (plain) return site_ + "?rest_route=" + std::string(route) + (query.empty() ? "" : "&" + std::string(query));
  return site_ + "wp-json" + std::string(route) + (query.empty() ? "" : "?" + std::string(query));
}

WordPressAnswer WordPressApi::Request(bool post, const std::string& url, const std::vector<std::string>& headers,
                                      const std::string& body, std::string_view shown) {
  if (log_) log_->Write(Pane::kSend, std::string(post ? ">>WordPress POST " : ">>WordPress GET ") + net::AddressForLog(url), Colour::kGreen);
  if (log_ && !shown.empty()) log_->Write(Pane::kSend, Scrub(net::ClipForLog(shown, kShownAnswerBytes)), Colour::kBlack);
  std::vector<std::string> all = headers;
  all.push_back(authorization_);
  all.push_back("Accept: application/json");
  WordPressAnswer answer;
  const bool ok = client_.HttpApi(post, url, all, body, answer.body);
  const net::HttpState& state = client_.LastState();
  answer.sent = client_.LastRequestSent();
  answer.headers = state.rawHeaders;
  answer.status = state.status;
  answer.reached = ok && state.status > 0;
  if (!answer.reached) {
    answer.cause = Scrub(client_.LastCause());
    if (answer.cause.empty()) answer.cause = client_.LastEnd() == net::HttpEnd::kTimeout ? "响应超时" : "连接失败";
    return answer;
  }
  std::string_view text = answer.body;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  answer.json = net::ParseJson(pattern::TrimBlanks(text), answer.value);
  if (log_)
    log_->Write(Pane::kReturn, ">>WordPress返回（HTTP " + std::to_string(answer.status) + "）：" +
                                   Scrub(net::ClipForLog(answer.body, kShownAnswerBytes)),
                Colour::kBlack);
  return answer;
}

WordPressAnswer WordPressApi::Get(std::string_view route, std::string_view query) {
  if (mode_ == Mode::kPlain) return Request(false, Url(route, query, true), {}, {}, {});
  WordPressAnswer answer = Request(false, Url(route, query, false), {}, {}, {});
  if (mode_ == Mode::kPretty || !answer.reached) return answer;
  // Every answer of the REST API is JSON, its errors too: anything else
  // (a page not found, the home page) says that the site has no pretty
  // links, and the API is reached by its query form.
  if (answer.json && (answer.value.IsObject() || answer.value.IsArray())) {
    mode_ = Mode::kPretty;
    return answer;
  }
  WordPressAnswer plain = Request(false, Url(route, query, true), {}, {}, {});
  if (plain.reached && plain.json) {
    mode_ = Mode::kPlain;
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
