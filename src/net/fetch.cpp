#include "net/fetch.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "net/http_client.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"

namespace kestrin::net {

bool WaitUnlessStopped(run::RunState& state, int seconds) {
  if (state.StopRequested()) return false;
  if (seconds <= 0) return true;
  // The stop flag is an atomic without a wake-up: look at it every 10 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (state.StopRequested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !state.StopRequested();
}

std::string RetryLineWithCause(std::string_view cause) {
  if (cause.empty()) return kRetryLine;
  return "状态：访问网页失败（" + ClipForLog(cause) + "），尝试重新访问";
}

int AttemptBudget(const HttpClient& client) {
  int attempts = client.settings().attempts;
  return attempts > 0 ? attempts : 2;
}

FetchOutcome RunAttempts(HttpClient& client, int accessdelay, const std::function<bool()>& attempt,
                         const AttemptOptions& options) {
  run::RunState& state = client.runState();
  const int budget = AttemptBudget(client);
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

FetchOutcome FetchWithAttempts(HttpClient& client, const PageRequest& page, std::string& body,
                               const AttemptOptions& options) {
  body.clear();
  return RunAttempts(
      client, page.accessdelay,
      [&] { return client.HttpGet(page.url, page.referer, page.cookie, page.acceptGzip, page.prepareUrl, body); },
      options);
}

bool ContainsHijackSignature(std::string_view text, std::string_view signature) {
  if (signature.empty()) return false;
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
  for (int pass = 1; pass <= kHijackPasses; ++pass) {
    if (beforePass) beforePass(pass);
    std::string body;
    FetchOutcome outcome = FetchWithAttempts(client, page, body, options);
    if (outcome != FetchOutcome::kOk) return outcome;
    text = decode ? decode(body) : std::move(body);
    if (!ContainsHijackSignature(text, signature)) break;
  }
  return FetchOutcome::kOk;
}

}  // namespace kestrin::net
