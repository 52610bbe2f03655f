// The HTTP client every page fetch and form post goes through. One libcurl
// handle is reused, so connections to a site are kept alive between requests;
// one request runs at a time. Requests run on the calling thread (the run
// thread): the stop flag and the no-progress time-out are checked while the
// transfer runs, so a stop or a silent server ends a request within a fraction
// of a second, and a transfer that keeps making progress is never cut off.
//
// Several clients (one per run thread) may run at once in one process. Every
// request of every client first takes a slot of its host from
// run::HostSlots::Shared(): at most the setting hostlimit requests to one host are
// in flight program-wide; a request waits for a free slot (the stop flag and
// the request's total time bound end the wait). The cookie jar file is shared
// by all of them (see cookie_jar.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/cookie_jar.h"
#include "run/host_slots.h"
#include "net/throttle.h"

namespace kestrin::storage {
struct TRDATABASE;
}
namespace kestrin::run {
class RunState;
class LogSink;
}  // namespace kestrin::run

namespace kestrin::net {

// The response record of one request.
struct HttpState {
  std::string contentEncoding;  // Content-Encoding of the (last) response
  std::string rawHeaders;       // status line and header lines of the last response, CR LF separated
  std::string redirectUrl;      // where the redirects ended; empty without one
  std::string body;             // decoded and cleaned body
  bool success = false;         // the request completed with a usable answer
  bool done = false;            // the request has ended, one way or another
  long status = 0;              // HTTP status of the last response; 0 without one
};

// Limits that keep a hostile or broken server from exhausting memory.
struct HttpLimits {
  std::size_t maxBodyBytes = 64u << 20;     // body as it arrives
  std::size_t maxDecodedBytes = 64u << 20;  // body after gzip/deflate decoding
  // A download into a file: the setting downloadmax is the cap, this the
  // most it can ever be.
  std::uint64_t maxFileBytes = 1ull << 40;
  long maxRedirects = 10;
};

// The bounds of one transfer taken from the settings: its whole duration, and
// a floor on its average speed once the first seconds after the first byte
// have passed (a server that stays silent before answering is left to the
// readtimeout rule). Zero settings give the defaults: a page may take ten
// times readtimeout and at least 10 minutes, a download sixty times
// readtimeout and at least an hour; the average must reach 100 bytes a second
// after 30 seconds.
struct TransferBounds {
  long totalSeconds = 600;
  long minBytesPerSecond = 100;
  long speedGraceSeconds = 30;
};
TransferBounds TransferBoundsOf(const storage::TRDATABASE& settings, bool download);

// The most one downloaded file may hold, from the setting downloadmax (MB;
// 0 or less takes the default of 256 MB). HTTP and FTP downloads alike.
std::uint64_t DownloadCapBytes(const storage::TRDATABASE& settings);
// A cap as the log lines say it: "256MB", or bytes when it is no whole MB.
std::string CapText(std::uint64_t bytes);
// The causes a download over the cap fails with: the size the server
// announced, or the bytes that arrived.
std::string AnnouncedOverCapCause(std::uint64_t announced, std::uint64_t cap);
std::string ReceivedOverCapCause(std::uint64_t cap);

// The status line of a response ("HTTP/1.1 404 Not Found"); empty without one.
std::string StatusLineOf(const HttpState& state);

// Outside text (addresses, titles, server messages) as a log line quotes it:
// at most `max` bytes, cut at a character boundary and marked with "…" when
// cut.
inline constexpr std::size_t kLogQuoteBytes = 300;
std::string ClipForLog(std::string_view text, std::size_t max = kLogQuoteBytes);
// The address with the password of its user information shown as "***":
// "scheme://user:***@host/...". The user information is masked before
// anything else reads the address, so a password holding "?", "#" or (in
// an ftp:// address) "/" is masked whole.
std::string MaskAddressCredentials(std::string_view address);
// An address as a log line quotes it: its credentials masked, then clipped
// as ClipForLog does. Log files outlive the rule that held the address.
std::string AddressForLog(std::string_view address, std::size_t max = kLogQuoteBytes);

// How a request ended; what the status panel of the window shows.
enum class HttpEnd {
  kNone,         // not started (stop asked for before the call)
  kDone,         // 完成
  kHttpError,    // the server answered with an error status (still a completed request)
  kStopped,      // 断开连接: stopped by the stop flag
  kTimeout,      // 连接超时: no progress within readtimeout
  kConnLost,     // 失去连接: the connection broke during the transfer
  kFailed,       // 访问失败: any other transport failure
  kTooLarge,     // over one of the HttpLimits, or a download over its cap (announced or received)
  kCertificate,  // the server's TLS certificate was not accepted
};

// Progress of a running transfer, for the window's status bar.
struct HttpProgress {
  std::int64_t total = 0;  // announced length, 0 when unknown
  std::int64_t now = 0;
  int percent = 0;
};

class HttpClient {
 public:
  // Turns an address into the one to request (the "&amp;" and URL encoding
  // of the collection rule's isurlencode setting).
  using UrlPreparer = std::function<std::string(const std::string&)>;
  using StatusListener = std::function<void(HttpEnd)>;
  using ProgressListener = std::function<void(const HttpProgress&)>;

  // The settings, run state and log sink must outlive the client. The cookie
  // jar is created (mode 0600) on first use.
  HttpClient(const storage::TRDATABASE& settings, run::RunState& state, run::LogSink& log,
             std::string cookieJarPath);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fetches a page. `cookie` empty or blank: the cookie jar supplies cookies
  // and keeps what the server sets; otherwise exactly "Cookie: " + cookie is
  // sent and the jar is not touched. `acceptGzip` adds
  // "Accept-Encoding: gzip, deflate". `body` receives the page's bytes, decoded
  // from gzip/deflate and cleaned (no NUL, C2 A0 as a space); an error status
  // is a completed request whose body is the error page, or
  // "[err]" + status line + "[/err]" when it has none.
  bool HttpGet(const std::string& url, const std::string& referer, const std::string& cookie,
               bool acceptGzip, bool prepareUrl, std::string& body);
  // Posts a form body: every CR LF becomes "&", so one name=value per line
  // gives a form-encoded body. The referer is the URL itself. A post always
  // goes out on a fresh connection and is sent at most once: libcurl would
  // otherwise send it again, unasked, when a kept-alive connection closes
  // before any answer, and the server may already have acted on the first.
  //
  // `repeatable`: a post that changes nothing on the server (a search, a
  // duplicate check) may go out on a kept connection like a page, since
  // receiving it twice does no harm.
  bool HttpPost(const std::string& url, const std::string& cookie, const std::string& body,
                bool prepareUrl, std::string& response, bool repeatable = false);
  // Posts `json` as it is with "Content-Type: application/json" (no URL
  // preparation, no referer, cookies from the jar); the answer as HttpPost.
  bool HttpPostJson(const std::string& url, const std::string& json, std::string& response);
  // A request of a web API: `post` sends `body` as it is (at most once, as
  // HttpPost), else a GET. `headers` are sent as they stand (authorization,
  // content type, content disposition); cookies from the jar; no URL
  // preparation, no referer, no redirect followed. The answer as HttpPost;
  // its status is in LastState().status.
  bool HttpApi(bool post, const std::string& url, const std::vector<std::string>& headers,
               const std::string& body, std::string& response);
  // Takes a slot of `url`'s host now, waiting as a request does, and keeps
  // it for this client's next request to that host. A post takes its slot
  // before the run marks it "in doubt", so that a run killed while waiting
  // for a busy host leaves no mark of a post that never left. False (with
  // the request's line) on a stop or when the wait ran out.
  bool ReserveHostSlot(const std::string& url);
  // Downloads into `outputFile` (no Accept-Encoding, cookie as for HttpGet).
  // An existing file whose size equals the announced length is taken as the
  // finished download without transfer. A file over the cap of the settings
  // (DownloadCapBytes) ends the download with a red line: before any byte
  // when the server announces its length, otherwise when that many bytes
  // have arrived (LastEnd() kTooLarge). `state` (optional) receives the raw
  // headers, redirect URL and status of the response.
  bool HttpDownload(const std::string& url, const std::string& referer, const std::string& cookie,
                    const std::string& outputFile, HttpState* state = nullptr);

  // The record of the last request (headers, redirect URL, status, flags) as
  // it stood when the request ended. The body is not kept here: it was handed
  // to the caller.
  const HttpState& LastState() const { return last_; }
  HttpEnd LastEnd() const { return lastEnd_; }
  // Why the last request failed, in words (libcurl's message, the limit that
  // ended it, the time-out); for an answer with an error status its status
  // line. Empty after a request that completed normally or was stopped.
  const std::string& LastCause() const { return lastCause_; }
  // False only when the last request certainly never reached the server: it
  // was not started, or no connection to the server (or proxy) was ever made
  // (refused, unresolvable, silent before connecting). A caller may send such
  // a request again without the risk of the server seeing it twice.
  bool LastRequestSent() const { return lastSent_; }

  // Throttle answers (429, 503). Read on the thread that makes the requests.
  // The note of the last request: set when its answer was 429 or 503, none
  // after any other request.
  const std::optional<Throttle>& LastThrottle() const { return lastThrottle_; }
  // The latest throttle note since the previous call (or since the client
  // was made), cleared by the call. A step takes it once before its first
  // stage to forget older answers; after a stage failed, a note means the
  // site asked us to slow down, whatever request of the stage met it.
  std::optional<Throttle> TakeThrottle() { return std::exchange(pendingThrottle_, std::nullopt); }
  // Records a note for an answer the client does not take for one by itself
  // (a web API's 500 or 502 says the site cannot serve now just as well).
  void NoteThrottle(Throttle note) {
    lastThrottle_ = note;
    pendingThrottle_ = std::move(note);
  }
  // Records a page that came from the page renderer as the last request, so
  // callers read its end, cause and status as they do a fetched page's.
  void NoteRenderedPage(HttpEnd end, std::string cause, long status, std::string finalUrl);
  // The address HttpGet would request for `url`.
  std::string PreparedUrl(const std::string& url, bool prepareUrl) const {
    return prepareUrl && preparer_ ? preparer_(url) : url;
  }

  // Replaces pattern::PrepareUrl, which prepares addresses by default.
  void SetUrlPreparer(UrlPreparer preparer) { preparer_ = std::move(preparer); }
  void SetLimits(const HttpLimits& limits) { limits_ = limits; }
  const HttpLimits& limits() const { return limits_; }
  // A CA bundle to trust instead of the system's (a site with its own CA).
  void SetCaFile(std::string path) { caFile_ = std::move(path); }
  void SetStatusListener(StatusListener listener) { onStatus_ = std::move(listener); }
  void SetProgressListener(ProgressListener listener) { onProgress_ = std::move(listener); }

  const storage::TRDATABASE& settings() const { return settings_; }
  run::RunState& runState() { return run_; }
  run::LogSink& log() { return log_; }
  CookieJar& cookieJar() { return jar_; }
  const CookieJar& cookieJar() const { return jar_; }

  struct Transfer;  // one request in flight (http_client.cpp)

 private:
  enum class Method { kGet, kPost };
  struct Request {
    Method method = Method::kGet;
    std::string url;
    std::string referer;
    std::string cookie;
    std::string postData;
    bool acceptGzip = false;
    bool json = false;  // the body is JSON
    bool repeatable = false;  // a post the server may receive twice
    const std::vector<std::string>* apiHeaders = nullptr;  // HttpApi's own headers
    std::string outputFile;  // empty: body kept in memory
    const char* timeoutLine = "";
  };

  bool Perform(const Request& request, HttpState& state);
  // Waits up to `seconds` for a slot of host `key` (the stop ends the wait);
  // false, with the request's line and end, when none was had.
  bool TakeHostSlot(const std::string& key, const std::string& url, int seconds, run::HostSlots::Slot& slot);
  // Writes the engine's cookies into the jar file after a response set some.
  void SaveJar();
  // Perform with the body in the caller's string.
  bool PerformInto(const Request& request, std::string& body);
  HttpEnd Finish(Transfer& t, int curlCode, HttpState& state);

  const storage::TRDATABASE& settings_;
  run::RunState& run_;
  run::LogSink& log_;
  CookieJar jar_;
  HttpLimits limits_;
  UrlPreparer preparer_;
  std::string caFile_;
  StatusListener onStatus_;
  ProgressListener onProgress_;
  HttpState last_;
  HttpEnd lastEnd_ = HttpEnd::kNone;
  std::string lastCause_;
  bool lastSent_ = false;
  std::optional<Throttle> lastThrottle_;
  std::optional<Throttle> pendingThrottle_;

  std::uint64_t stopWaker_ = 0;  // wakes a waiting transfer on a stop
  std::mutex mutex_;  // one request at a time
  run::HostSlots::Slot reserved_;   // see ReserveHostSlot
  std::string reservedKey_;
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace kestrin::net
