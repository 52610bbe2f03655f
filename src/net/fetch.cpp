/*
 * Fetches a page for a rule, by HTTP or through the shared renderer, with retries and stop checks.
 * FetchWithHijackCheck calls FetchWithAttempts once per pass, and that function runs RunAttempts
 * around either HttpClient::HttpGet or RenderPage. RunAttempts waits the access delay before each
 * try, logs a retry line after a failure, and returns early once the run state asks to stop.
 * RenderPage builds the renderer request from the settings and the jar's cookies, stores the
 * cookies the page set back into the jar, and reports the outcome to the client.
 */
#include "net/fetch.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "net/curl_causes.h"
#include "net/http_client.h"
#include "net/renderer.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"

namespace kestrin::net {

// False when a stop is already requested or arrives during the wait; zero or negative seconds
// return true at once.
bool WaitUnlessStopped(run::RunState& state, int seconds) {
  if (state.StopRequested()) return false;
  if (seconds <= 0) return true;
  // A stop wakes the sleep at once.
  return state.SleepUnlessStopped(std::chrono::seconds(seconds));
}

std::string RetryLineWithCause(std::string_view cause) {
  if (cause.empty()) return kRetryLine;
  return "状态：访问网页失败（" + ClipForLog(CauseInChinese(cause)) + "），尝试重新访问";
}

// A setting of zero or less gives 2 attempts.
int AttemptBudget(const HttpClient& client) {
  int attempts = client.settings().attempts;
  return attempts > 0 ? attempts : 2;
}

FetchOutcome RunAttempts(HttpClient& client, int accessdelay, const std::function<bool()>& attempt,
                         const AttemptOptions& options) {
  run::RunState& state = client.runState();
  const int budget = AttemptBudget(client);
  // With a budget of 3, a retry line follows failed attempts 1 and 2, and attempt 3 only when
  // retryLineAfterLast is set; a caller's fixed retryLine replaces the one built from the client's
  // last cause.
  for (int i = 1; i <= budget; ++i) {
    if (state.StopRequested()) return FetchOutcome::kStopped;
    if (!WaitUnlessStopped(state, accessdelay)) return FetchOutcome::kStopped;
    if (options.beforeAttempt) options.beforeAttempt(i);
    if (attempt()) return FetchOutcome::kOk;
    if (state.StopRequested()) return FetchOutcome::kStopped;
    if (i < budget || options.retryLineAfterLast)
      client.log().Write(run::Pane::kWork,
                         options.retryLine.empty() ? RetryLineWithCause(client.LastCause()) : options.retryLine,
                         run::Colour::kGreen);
  }
  return state.StopRequested() ? FetchOutcome::kStopped : FetchOutcome::kFailed;
}

namespace {

// The proxy of the settings for the page's browser context: none
// ("direct://"), a named proxy with its credentials, or (empty) the
// environment's proxy variables. False with `why` for a named proxy that is
// not "[scheme://]host:port".
bool RendererProxy(const storage::TRDATABASE& settings, RenderRequest& request, std::string& why) {
  if (settings.isproxy == 1 && !settings.proxyURL.empty()) {
    std::string proxy = settings.proxyURL;
    if (!ValidProxySetting(proxy, settings.proxyport, why)) return false;
    const std::size_t scheme = proxy.find("://");
    const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
    const bool bracketed = host < proxy.size() && proxy[host] == '[';
    const std::size_t colon = proxy.rfind(':');
    const bool has_port = bracketed ? proxy.find("]:", host) != std::string::npos
                                    : colon != std::string::npos && colon >= host;
    if (settings.proxyport > 0 && !has_port) proxy += ":" + std::to_string(settings.proxyport);
    request.proxy = proxy;
    request.proxyUser = settings.proxyuser;
    request.proxyPassword = settings.proxypwd;
    return true;
  }
  request.proxy = settings.isproxy == 2 ? "" : "direct://";
  return true;
}

// The jar's cookies for the page, then the rule's, which win on a name
// both carry (the engine keeps the last of a name).
std::string CookiesForRender(const HttpClient& client, const std::string& url, const std::string& rule_cookie) {
  std::string jar = client.cookieJar().CookiesFor(url);
  std::string own(rule_cookie);
  // A rule cookie of only blanks counts as none.
  const bool blank = own.find_first_not_of(" \t\r\n") == std::string::npos;
  if (blank) return jar;
  if (jar.empty()) return own;
  return jar + "; " + own;
}

}  // namespace

std::string RenderBoundLine(int seconds) {
  return "提示：页面渲染到时限（" + std::to_string(seconds) + "秒）仍未完成，按此时的页面使用";
}

bool RenderPage(HttpClient& client, const PageRequest& page, std::string& body) {
  body.clear();
  const storage::TRDATABASE& settings = client.settings();
  RenderRequest request;
  request.url = client.PreparedUrl(page.url, page.prepareUrl);
  request.cookies = CookiesForRender(client, request.url, page.cookie);
  request.userAgent = settings.userAgent;
  request.wait = page.render.wait;
  request.settleMs = page.render.settleMs;
  // A bound of zero or less means 20 seconds.
  request.boundSeconds = page.render.boundSeconds > 0 ? page.render.boundSeconds : 20;
  request.pictures = page.render.pictures;
  // Other charset values leave the encoding unset.
  if (page.render.charset == 1) request.encoding = "utf-8";
  if (page.render.charset == 2) request.encoding = "gbk";

  Renderer& renderer = SharedRenderer();
  if (settings.renderrecycle > 0) renderer.SetRecycleAfter(settings.renderrecycle);
  // Renderers start on need: a pool larger than the workers that render
  // never fills.
  renderer.SetPoolSize(settings.renderpool);
  RenderAnswer answer;
  std::string cause;
  run::RunState& state = client.runState();
  std::string proxy_error;
  RenderOutcome outcome = RenderOutcome::kFailed;
  if (RendererProxy(settings, request, proxy_error))
    outcome = renderer.Render(request, answer, client.log(), [&state] { return state.StopRequested(); }, cause);
  else
    cause = "代理设置无效（" + proxy_error + "）";
  // Only kOk goes on; each other outcome is recorded through NoteRenderedPage and returns false,
  // which lets RunAttempts try again.
  switch (outcome) {
    case RenderOutcome::kStopped:
      client.NoteRenderedPage(HttpEnd::kStopped, "", 0, "");
      return false;
    case RenderOutcome::kMissing:
      client.log().Write(run::Pane::kWork,
                         "错误：" + cause +
                             "，无法渲染页面。请把 kestrin-render 放在本程序所在的文件夹，或用环境变量 "
                             "KESTRIN_RENDER 指明它的位置",
                         run::Colour::kRed);
      client.NoteRenderedPage(HttpEnd::kFailed, cause, 0, "");
      return false;
    case RenderOutcome::kFailed:
      client.NoteRenderedPage(HttpEnd::kFailed, "渲染失败：" + cause, 0, "");
      return false;
    case RenderOutcome::kOk:
      break;
  }
  // Each cookie goes in under its own domain, not the page's final host.
  for (const RenderedCookie& cookie : answer.setCookies) {
    // A cookie the jar refuses is only logged; the page is still used.
    if (!cookie.line.empty() && !client.cookieJar().Store(cookie.url, cookie.line))
      client.log().Write(run::Pane::kWork, "提示：渲染页面设置的Cookie未能存入Cookie文件：" + ClipForLog(cookie.line),
                         run::Colour::kGrey);
  }
  if (answer.timedOut) client.log().Write(run::Pane::kWork, RenderBoundLine(request.boundSeconds), run::Colour::kPurple);
  body = std::move(answer.html);
  // An HTTP error status still returns true with the body: the attempt counts as done, and the
  // status is recorded as kHttpError.
  if (answer.status >= 400) {
    client.NoteRenderedPage(HttpEnd::kHttpError, "HTTP " + std::to_string(answer.status), answer.status,
                            answer.finalUrl);
  } else {
    client.NoteRenderedPage(HttpEnd::kDone, "", answer.status, answer.finalUrl);
  }
  return true;
}

FetchOutcome FetchWithAttempts(HttpClient& client, const PageRequest& page, std::string& body,
                               const AttemptOptions& options) {
  body.clear();
  // Rendered pages go through RenderPage, the others through HttpGet with the page's referer,
  // cookie and gzip choice; both fill body.
  if (page.render.on)
    return RunAttempts(client, page.accessdelay, [&] { return RenderPage(client, page, body); }, options);
  return RunAttempts(
      client, page.accessdelay,
      [&] { return client.HttpGet(page.url, page.referer, page.cookie, page.acceptGzip, page.prepareUrl, body); },
      options);
}

bool ContainsHijackSignature(std::string_view text, std::string_view signature) {
  if (signature.empty()) return false;
  // Only ASCII A–Z are folded, so other bytes must match exactly; an empty signature never
  // matches.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  auto it = std::search(text.begin(), text.end(), signature.begin(), signature.end(),
                        [&](char a, char b) { return fold(a) == fold(b); });
  return it != text.end();
}

FetchOutcome FetchWithHijackCheck(HttpClient& client, const PageRequest& page,
                                  const std::function<std::string(const std::string&)>& decode,
                                  std::string& text, const AttemptOptions& options,
                                  const std::function<void(int pass)>& beforePass) {
  text.clear();
  const std::string& signature = client.settings().Trojancode;
  // Each pass fetches again with the full attempt budget, and the loop ends at a text without the
  // signature; if every pass still finds it, the last text is returned with kOk.
  for (int pass = 1; pass <= kHijackPasses; ++pass) {
    if (beforePass) beforePass(pass);
    std::string body;
    FetchOutcome outcome = FetchWithAttempts(client, page, body, options);
    if (outcome != FetchOutcome::kOk) return outcome;
    // decode applies only to HTTP bodies; a rendered page is used as the renderer returned it.
    text = decode && !page.render.on ? decode(body) : std::move(body);
    if (!ContainsHijackSignature(text, signature)) break;
  }
  return FetchOutcome::kOk;
}

}  // namespace kestrin::net
