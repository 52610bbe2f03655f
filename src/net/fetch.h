// The attempt loop and the hijack check that every page fetch of the
// collection stages (list pages, article pages, content pages, the rule step
// tests) and the posting stages run around HttpGet/HttpPost.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestrin::run {
class RunState;
}

namespace kestrin::net {

class HttpClient;

inline constexpr const char* kRetryLine = "状态：访问网页失败，尝试重新访问";
// The retry line with the cause of the failure: "状态：访问网页失败（cause），
// 尝试重新访问"; the plain line when the cause is empty.
std::string RetryLineWithCause(std::string_view cause);
// Passes of the hijack check: a page that still carries the signature after
// the last pass is used as it is.
inline constexpr int kHijackPasses = 6;

enum class FetchOutcome {
  kOk,
  kFailed,   // every attempt failed
  kStopped,  // a stop was asked for before an attempt or during the delay
};

struct AttemptOptions {
  // Green, after a failed attempt; empty: kRetryLine with the client's
  // LastCause() in it.
  std::string retryLine;
  // The line after the last failed attempt too (the step tests leave it out).
  bool retryLineAfterLast = true;
  // Called before each attempt, after the delay (the callers' "访问列表网址:" lines).
  std::function<void(int attempt)> beforeAttempt;
};

// A page to be rendered by the page renderer instead of fetched: what to wait
// for and for how long (the collection rule's render columns).
struct RenderWish {
  bool on = false;
  std::string wait;       // CSS selector; empty: the load plus settleMs of DOM quiet
  int settleMs = 500;
  int boundSeconds = 20;  // the page as it stands is used at this bound
  bool pictures = false;
  int charset = 0;  // the rule's: 1 UTF-8, 2 the working code page, for a page naming none
};

// One page to fetch with HttpGet, or to render when render.on.
struct PageRequest {
  std::string url;
  std::string referer;
  std::string cookie;
  bool acceptGzip = false;
  bool prepareUrl = true;
  int accessdelay = 0;  // seconds before every attempt
  RenderWish render;
};

// The purple line of a rendered page that the bound ended.
std::string RenderBoundLine(int seconds);

// One attempt at a rendered page: the page renderer loads it with the jar's
// cookies and `page.cookie`, the user agent and proxy of the settings; the
// cookies set during the page go into the jar. The client's LastEnd(),
// LastCause() and LastState() describe the outcome as they do a fetch's.
// `body` gets the document (UTF-8). False when the page could not be had.
bool RenderPage(HttpClient& client, const PageRequest& page, std::string& body);

// Waits `seconds`, ending early when a stop is asked for; 0 or less does not
// wait at all. False when a stop was asked for.
bool WaitUnlessStopped(run::RunState& state, int seconds);

// The attempt budget of the settings (trymax + 1; 2 when unset).
int AttemptBudget(const HttpClient& client);

// The attempt loop: for each attempt of the budget, stop when a stop has been
// asked for, wait `accessdelay`, then run `attempt`; after a failure write the
// green retry line and go on while attempts remain. A failure that a stop
// caused ends the loop without a retry line.
FetchOutcome RunAttempts(HttpClient& client, int accessdelay, const std::function<bool()>& attempt,
                         const AttemptOptions& options = {});

// The attempt loop around HttpGet (RenderPage for a page to render).
FetchOutcome FetchWithAttempts(HttpClient& client, const PageRequest& page, std::string& body,
                               const AttemptOptions& options = {});

// True when `text` contains the hijack signature, ASCII letters compared
// without regard to case. An empty signature never matches.
bool ContainsHijackSignature(std::string_view text, std::string_view signature);

// The hijack check around the attempt loop: up to kHijackPasses passes; each
// fetched page is turned into text by `decode` (identity when empty) and
// fetched again while the text holds the settings' Trojancode. A rendered
// page is UTF-8 already and is not decoded. `text` gets
// the decoded page. `beforePass` is called at the start of each pass.
FetchOutcome FetchWithHijackCheck(HttpClient& client, const PageRequest& page,
                                  const std::function<std::string(const std::string&)>& decode,
                                  std::string& text, const AttemptOptions& options = {},
                                  const std::function<void(int pass)>& beforePass = {});

}  // namespace kestrin::net
