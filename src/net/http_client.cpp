#include "net/http_client.h"

#include "pattern/url.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "net/body_decode.h"
#include "run/host_slots.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"

namespace kestrin::net {
namespace {

using Clock = std::chrono::steady_clock;
using run::Colour;
using run::Pane;

constexpr const char* kGetTimeoutLine = "状态：访问网页超时";
constexpr const char* kPostTimeoutLine = "状态：HTTP响应超时";
constexpr const char* kStoppedLine = "状态：中止运行";
// The longest one wait for socket activity lasts. The wait ends at once on
// activity, on a stop (the run state's waker wakes the poll) and at the
// next bound of the transfer (no progress, total time, speed floor); this
// cap only keeps the speed floor looked at while data trickles in.
constexpr long kMaxPollMillis = 1000;
// libcurl's receive buffer.
constexpr long kReceiveBuffer = 64 * 1024;
// The longest a kept-alive connection may have been idle to be taken again,
// in whole seconds (libcurl compares the idle time cut to whole seconds, so
// 1 takes connections idle for less than two): by pages and repeatable posts
// (libcurl's default), and by a post that must reach the server at most once
// (servers close idle connections after a few seconds at the least).
constexpr long kKeptConnectionMaxIdle = 118;
constexpr long kPostConnectionMaxIdle = 1;
// The most a body buffer is sized up front from a Content-Length header.
constexpr std::size_t kMaxReserve = 8u << 20;
// The most the headers of one response may hold.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

// Which bound ended a transfer that was still making progress.
enum class Bound { kNone, kTotal, kSpeed };

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string ReplaceCrLf(const std::string& body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') {
      out += '&';
      ++i;
    } else {
      out += body[i];
    }
  }
  return out;
}

// Whether CleanBody would change the body: it holds a NUL or a C2 A0 pair.
// Both searches run at memchr speed, so a clean page is not copied byte by byte.
bool NeedsCleaning(std::string_view body) {
  return body.find('\0') != std::string_view::npos || body.find("\xC2\xA0") != std::string_view::npos;
}

// A body in UTF-16: it starts with a UTF-16 byte-order mark, or the
// response's Content-Type declares a UTF-16 charset.
bool IsUtf16(std::string_view body, std::string_view headers) {
  if (body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF")) return true;
  std::size_t at = 0;
  while (at < headers.size()) {
    std::size_t end = headers.find('\n', at);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(at, end - at);
    at = end + 1;
    if (!StartsWithNoCase(line, "Content-Type:")) continue;
    for (std::size_t i = 0; i + 6 <= line.size(); ++i)
      if (StartsWithNoCase(line.substr(i), "utf-16")) return true;
  }
  return false;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  curl_slist* l = curl_slist_append(list.get(), line.c_str());
  if (l) {
    list.release();
    list.reset(l);
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The identity of the cookie jar file as last loaded or saved: a change
// (another writer, the embedded browser) makes the next request load it again.
struct JarStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const JarStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

JarStamp StampOf(const struct stat& st) {
  JarStamp stamp;
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime = st.st_mtim;
  stamp.ctime = st.st_ctim;
  return stamp;
}

bool StampOf(const std::string& path, JarStamp& stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  stamp = StampOf(st);
  return true;
}

// Replaces the cookies of the handle's cookie engine with those of the jar
// file and notes the file as it was read. libcurl would read a file given as
// CURLOPT_COOKIEFILE again before every transfer, so the engine is switched
// on without a file and the lines are handed over one by one instead.
bool LoadJar(CURL* easy, const std::string& path, JarStamp& stamp) {
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);  // drops the cookies in memory
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    stamp = StampOf(st);
    char buffer[16 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) return false;
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the engine on, no file to read
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || (line.front() == '#' && line.rfind("#HttpOnly_", 0) != 0)) continue;
    // The cookie list option takes a few words as commands; no cookie line is one.
    if (::strcasecmp(line.c_str(), "ALL") == 0 || ::strcasecmp(line.c_str(), "SESS") == 0 ||
        ::strcasecmp(line.c_str(), "FLUSH") == 0 || ::strcasecmp(line.c_str(), "RELOAD") == 0)
      continue;
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
  }
  return true;
}

// The cookies the handle's engine holds, as libcurl lists them.
std::vector<Cookie> EngineCookies(CURL* easy) {
  std::vector<Cookie> cookies;
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return cookies;
  for (curl_slist* l = list; l; l = l->next) {
    Cookie c;
    if (l->data && ParseCookieLine(l->data, c)) cookies.push_back(std::move(c));
  }
  curl_slist_free_all(list);
  return cookies;
}

// The options of the handle that only change with the settings; any change
// sets the handle up afresh.
struct HandleSetup {
  long timeout = 0;
  long maxRedirects = 0;
  std::string caFile;
  std::string userAgent;
  int isproxy = 0;
  std::string proxyURL;
  int proxyport = 0;
  std::string proxyuser;
  std::string proxypwd;
};

}  // namespace

struct HttpClient::Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errors[CURL_ERROR_SIZE] = {};
  bool configured = false;
  HandleSetup setup;
  Slist plainHeaders;  // "Expect:"
  Slist gzipHeaders;   // "Expect:" and "Accept-Encoding: gzip, deflate"
  Slist cookieHeaders;  // with the explicit cookie line of the current request
  Slist jsonHeaders;    // a JSON post
  Slist apiHeaders;     // a request of HttpApi
  // The cookie engine holds exactly the jar file's cookies (loaded from it or
  // saved to it), as the file stood at `jarStamp`.
  bool jarLoaded = false;
  JarStamp jarStamp;
  std::uint64_t jarSaves = 0;  // the process's saves of the file by then
  // The engine's cookies right after that load or save: what this client
  // changed since is the difference to them.
  std::vector<Cookie> jarBase;
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// The state of one request while it runs; the curl callbacks see it.
struct HttpClient::Transfer {
  HttpClient* client = nullptr;
  const Request* request = nullptr;
  std::string raw;  // body as it arrives
  std::string rawHeaders;
  std::string contentEncoding;
  long status = 0;
  std::int64_t contentLength = -1;
  std::unique_ptr<std::FILE, FileCloser> file;
  std::uint64_t fileBytes = 0;
  bool existingComplete = false;  // an earlier download of the announced size
  bool tooLarge = false;
  std::uint64_t fileCap = 0;       // a download into a file: the most it may hold
  bool announcedOverCap = false;   // the announced length is over fileCap
  bool fileError = false;
  bool setCookie = false;  // some response set a cookie: the jar must be saved
  // Data arrived since the transfer loop last looked; the loop turns it into
  // `lastProgress`, so the callbacks need not read the clock.
  bool progressed = false;
  Clock::time_point lastProgress = Clock::now();
  curl_off_t lastNow = -1;
  // Bytes received (headers and body) and sent, for the average speed.
  std::uint64_t received = 0;
  curl_off_t sent = 0;
  bool headersTooLarge = false;
  // A post whose body must reach the server at most once: how much of it
  // libcurl has taken, and whether it asked to send it again.
  std::size_t bodyRead = 0;
  bool rewindRefused = false;

  void Progressed() {
    progressed = true;
    client->run_.StartResponseTimer();  // back to 0: the time-out counts silence only
  }

  static std::size_t ReadBody(char* buffer, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string& body = t->request->postData;
    const std::size_t len = std::min(size * n, body.size() - std::min(t->bodyRead, body.size()));
    std::memcpy(buffer, body.data() + t->bodyRead, len);
    t->bodyRead += len;
    return len;
  }

  // libcurl rewinds the body only to send it again: when a kept-alive
  // connection it reused ended before any answer, it retries on a new one
  // by itself. Before a byte of the body went out the server cannot have
  // acted on the request, and the rewind is harmless; after, the transfer
  // fails instead (CURLE_SEND_FAIL_REWIND) and the post is in doubt.
  static int RewindBody(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (origin == SEEK_SET && offset == 0 && t->bodyRead == 0) return CURL_SEEKFUNC_OK;
    t->rewindRefused = true;
    return CURL_SEEKFUNC_FAIL;
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t len = size * n;
    std::string_view line(data, len);
    t->Progressed();
    t->received += len;
    const char first = len > 0 ? static_cast<char>(std::tolower(static_cast<unsigned char>(data[0]))) : '\0';
    if (first == 'h' && StartsWithNoCase(line, "HTTP/")) {
      // A new response (after a redirect or a 100 Continue): start afresh.
      t->rawHeaders.clear();
      t->contentEncoding.clear();
      t->contentLength = -1;
      auto sp = line.find(' ');
      t->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    } else if (first == 'c' && StartsWithNoCase(line, "Content-Encoding:")) {
      t->contentEncoding = Trim(line.substr(17));
    } else if (first == 's' && StartsWithNoCase(line, "Set-Cookie:")) {
      t->setCookie = true;
    } else if (first == 'c' && StartsWithNoCase(line, "Content-Length:")) {
      t->contentLength = std::strtoll(std::string(Trim(line.substr(15))).c_str(), nullptr, 10);
    }
    if (t->rawHeaders.size() + len > kMaxHeaderBytes) {
      t->headersTooLarge = true;
      return 0;
    }
    t->rawHeaders.append(line);
    if (Trim(line).empty() && !t->request->outputFile.empty() && t->status >= 200 && t->status < 300 &&
        t->contentLength >= 0 && static_cast<std::uint64_t>(t->contentLength) > t->fileCap) {
      // Refused before its first byte.
      t->announcedOverCap = true;
      return 0;
    }
    if (Trim(line).empty() && !t->request->outputFile.empty() && t->status >= 200 && t->status < 300 &&
        t->contentLength >= 0) {
      struct stat st {};
      if (::stat(t->request->outputFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          st.st_size == t->contentLength) {
        t->existingComplete = true;
        return 0;  // nothing to fetch: ends the transfer
      }
    }
    return len;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::size_t len = size * n;
    t->Progressed();
    t->received += len;
    const HttpLimits& limits = t->client->limits_;
    if (t->request->outputFile.empty()) {
      if (len > limits.maxBodyBytes - std::min(limits.maxBodyBytes, t->raw.size())) {
        t->tooLarge = true;
        return 0;
      }
      if (t->raw.empty() && t->contentLength > 0) {
        // One allocation for the announced length (capped: the header may lie).
        t->raw.reserve(static_cast<std::size_t>(
            std::min<std::int64_t>(t->contentLength, static_cast<std::int64_t>(std::min(limits.maxBodyBytes, kMaxReserve)))));
      }
      t->raw.append(data, len);
      return len;
    }
    if (t->fileBytes + len > t->fileCap) {
      t->tooLarge = true;
      return 0;
    }
    if (!t->file) {
      t->file.reset(std::fopen(t->request->outputFile.c_str(), "wb"));
      if (!t->file) {
        t->fileError = true;
        return 0;
      }
    }
    if (std::fwrite(data, 1, len, t->file.get()) != len) {
      t->fileError = true;
      return 0;
    }
    t->fileBytes += len;
    return len;
  }

  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(self);
    if (t->client->run_.StopRequested()) return 1;
    curl_off_t now = dlnow + ulnow;
    t->sent = ulnow;
    if (now != t->lastNow) {
      t->lastNow = now;
      t->Progressed();
      if (t->client->onProgress_) {
        HttpProgress p;
        p.total = dltotal > 0 ? dltotal : ultotal;
        p.now = dltotal > 0 ? dlnow : ulnow;
        p.percent = p.total > 0 ? static_cast<int>(p.now * 100 / p.total) : 0;
        t->client->onProgress_(p);
      }
    }
    return 0;
  }
};

namespace {

// The handle outlives each transfer: a body callback of a post must not
// point at an ended transfer when the next request goes out.
void NoBodyCallbacks(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, nullptr);
}

// Sets up every option that stays the same from request to request.
void ApplySetup(CURL* easy, const HandleSetup& setup, char* errors) {
  // The cookie engine and its file list go first: the reset would leave the
  // list behind unfreed.
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, setup.maxRedirects);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
  // The no-progress check of the transfer loop ends a silent request
  // (connecting included) after `timeout` seconds with its log line; libcurl's
  // own limits are a backstop one second later.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, setup.timeout + 1);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, setup.timeout + 1);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpClient::Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpClient::Transfer::OnBody);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpClient::Transfer::OnProgress);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  // A typical page arrives in one read instead of several 16 KB ones.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (!setup.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, setup.userAgent.c_str());
  if (!setup.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, setup.caFile.c_str());
  switch (setup.isproxy) {
    case 1:
      curl_easy_setopt(easy, CURLOPT_PROXY, setup.proxyURL.c_str());
      if (setup.proxyport > 0) curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(setup.proxyport));
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
      if (!setup.proxyuser.empty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, setup.proxyuser.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, setup.proxypwd.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
      }
      break;
    case 2:
      break;  // libcurl reads http_proxy, https_proxy and no_proxy itself
    default:
      curl_easy_setopt(easy, CURLOPT_PROXY, "");  // direct, whatever the environment says
      break;
  }
  // No cookie engine until a request asks for the jar.
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
}

}  // namespace


std::uint64_t DownloadCapBytes(const storage::TRDATABASE& settings) {
  const std::uint64_t mb = settings.downloadmax > 0 ? static_cast<std::uint64_t>(settings.downloadmax)
                                                    : static_cast<std::uint64_t>(storage::kDefaultDownloadMax);
  return mb << 20;
}

std::string CapText(std::uint64_t bytes) {
  if (bytes > 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + "MB";
  return std::to_string(bytes) + "字节";
}

std::string AnnouncedOverCapCause(std::uint64_t announced, std::uint64_t cap) {
  return "文件大小" + std::to_string(announced) + "字节，超过下载上限" + CapText(cap);
}

std::string ReceivedOverCapCause(std::uint64_t cap) { return "已收到的数据超过下载上限" + CapText(cap); }

TransferBounds TransferBoundsOf(const storage::TRDATABASE& settings, bool download) {
  const long readtimeout = settings.readtimeout > 0 ? settings.readtimeout : 60;
  TransferBounds b;
  if (download)
    b.totalSeconds = settings.downloadtimeout > 0 ? settings.downloadtimeout : std::max(60 * readtimeout, 3600L);
  else
    b.totalSeconds = settings.transfertimeout > 0 ? settings.transfertimeout : std::max(10 * readtimeout, 600L);
  if (settings.minspeed > 0) b.minBytesPerSecond = settings.minspeed;
  if (settings.minspeedafter > 0) b.speedGraceSeconds = settings.minspeedafter;
  return b;
}

std::string StatusLineOf(const HttpState& state) {
  std::string_view headers = Trim(state.rawHeaders);
  return std::string(headers.substr(0, headers.find_first_of("\r\n")));
}

std::string ClipForLog(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Back to the start of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string MaskAddressCredentials(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  const std::size_t info_start = scheme_end + 3;
  // The user information runs to the last "@" before the path. A password
  // may hold "?" or "#" (the ftp:// reading takes them as part of it), so
  // neither ends it here.
  const std::size_t path_start = std::min(address.find('/', info_start), address.size());
  std::size_t at = address.substr(0, path_start).rfind('@');
  if (at == std::string_view::npos || at < info_start) {
    // An ftp:// address is read up to its first "@", even past a "/".
    at = std::string_view::npos;
    if (scheme_end == 3 && (address[0] | 0x20) == 'f' && (address[1] | 0x20) == 't' && (address[2] | 0x20) == 'p')
      at = address.find('@', info_start);
    if (at == std::string_view::npos) return std::string(address);
  }
  const std::size_t colon = address.find(':', info_start);
  if (colon == std::string_view::npos || colon > at) return std::string(address);
  std::string shown(address.substr(0, colon + 1));
  shown += "***";
  shown += address.substr(at);
  return shown;
}

std::string AddressForLog(std::string_view address, std::size_t max) {
  return ClipForLog(MaskAddressCredentials(address), max);
}

HttpClient::HttpClient(const storage::TRDATABASE& settings, run::RunState& state, run::LogSink& log,
                       std::string cookieJarPath)
    : settings_(settings), run_(state), log_(log), jar_(std::move(cookieJarPath)), handles_(new Handles) {
  GlobalInit();
  handles_->multi = curl_multi_init();
  handles_->easy = curl_easy_init();
  // Sites signed by a private certificate authority: its certificate named
  // the usual way for OpenSSL programs.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) caFile_ = ca;
  Append(handles_->plainHeaders, "Expect:");
  Append(handles_->gzipHeaders, "Expect:");
  Append(handles_->gzipHeaders, "Accept-Encoding: gzip, deflate");
  // A transfer sleeps on its sockets; a stop wakes the sleep. A wake-up that
  // comes while no transfer waits is kept by libcurl and only shortens the
  // next wait by one round.
  // A request waiting for a slot of its host is woken the same way.
  stopWaker_ = run_.AddStopWaker([multi = handles_->multi] {
    curl_multi_wakeup(multi);
    run::HostSlots::Shared().WakeWaiters();
  });
  // Source addresses are HTTP-encoded the same way everywhere unless a caller
  // installs its own preparer.
  preparer_ = [](const std::string& url) { return pattern::PrepareUrl(url); };
}

HttpClient::~HttpClient() {
  // No stop may poke the multi handle once it is gone.
  run_.RemoveStopWaker(stopWaker_);
}

bool HttpClient::HttpGet(const std::string& url, const std::string& referer, const std::string& cookie,
                         bool acceptGzip, bool prepareUrl, std::string& body) {
  body.clear();
  Request r;
  r.method = Method::kGet;
  r.url = prepareUrl && preparer_ ? preparer_(url) : url;
  r.referer = referer;
  r.cookie = cookie;
  r.acceptGzip = acceptGzip;
  r.timeoutLine = kGetTimeoutLine;
  return PerformInto(r, body);
}

void HttpClient::NoteRenderedPage(HttpEnd end, std::string cause, long status, std::string finalUrl) {
  last_ = HttpState{};
  last_.status = status;
  last_.redirectUrl = std::move(finalUrl);
  last_.done = true;
  last_.success = end == HttpEnd::kDone || end == HttpEnd::kHttpError;
  lastEnd_ = end;
  lastCause_ = std::move(cause);
  lastSent_ = end != HttpEnd::kNone;
  if (onStatus_) onStatus_(end);
}

bool HttpClient::HttpPost(const std::string& url, const std::string& cookie, const std::string& body,
                          bool prepareUrl, std::string& response, bool repeatable) {
  response.clear();
  Request r;
  r.method = Method::kPost;
  r.url = prepareUrl && preparer_ ? preparer_(url) : url;
  r.referer = r.url;
  r.cookie = cookie;
  r.postData = ReplaceCrLf(body);
  r.repeatable = repeatable;
  r.timeoutLine = kPostTimeoutLine;
  return PerformInto(r, response);
}

bool HttpClient::HttpPostJson(const std::string& url, const std::string& json, std::string& response) {
  response.clear();
  Request r;
  r.method = Method::kPost;
  r.url = url;
  r.postData = json;
  r.json = true;
  r.timeoutLine = kPostTimeoutLine;
  return PerformInto(r, response);
}

bool HttpClient::HttpApi(bool post, const std::string& url, const std::vector<std::string>& headers,
                         const std::string& body, std::string& response) {
  response.clear();
  Request r;
  r.method = post ? Method::kPost : Method::kGet;
  r.url = url;
  if (post) r.postData = body;
  r.apiHeaders = &headers;
  r.timeoutLine = post ? kPostTimeoutLine : kGetTimeoutLine;
  return PerformInto(r, response);
}

bool HttpClient::PerformInto(const Request& request, std::string& body) {
  // The caller's buffer lends its capacity to the transfer and gets the body back.
  HttpState state;
  state.body = std::move(body);
  const bool ok = Perform(request, state);
  body = std::move(state.body);
  return ok;
}

bool HttpClient::HttpDownload(const std::string& url, const std::string& referer, const std::string& cookie,
                              const std::string& outputFile, HttpState* out) {
  Request r;
  r.method = Method::kGet;
  r.url = url;
  r.referer = referer;
  r.cookie = cookie;
  r.outputFile = outputFile;
  r.timeoutLine = kPostTimeoutLine;
  HttpState state;
  bool ok = !outputFile.empty() && Perform(r, state);
  if (out) *out = std::move(state);
  return ok;
}

bool HttpClient::ReserveHostSlot(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  reserved_.Release();
  reservedKey_ = run::HostKeyOf(preparer_ ? preparer_(url) : url);
  lastSent_ = false;
  return TakeHostSlot(reservedKey_, url, TransferBoundsOf(settings_, false).totalSeconds, reserved_);
}

bool HttpClient::TakeHostSlot(const std::string& key, const std::string& url, int seconds, run::HostSlots::Slot& slot) {
  run::HostSlots::Outcome waited = run::HostSlots::Outcome::kTaken;
  slot = run::HostSlots::Shared().Take(
      key, settings_.hostlimit, [this] { return run_.StopRequested(); },
      Clock::now() + std::chrono::seconds(seconds), waited);
  if (waited == run::HostSlots::Outcome::kTaken) return true;
  if (waited == run::HostSlots::Outcome::kStopped) {
    lastEnd_ = HttpEnd::kStopped;
    log_.Write(Pane::kWork, kStoppedLine, Colour::kRed);
  } else {
    lastEnd_ = HttpEnd::kTimeout;
    lastCause_ = "等待访问同一网站超过" + std::to_string(seconds) + "秒（同一网站同时访问上限" +
                 std::to_string(std::max(settings_.hostlimit, 1)) + "个）";
    log_.Write(Pane::kWork, "错误：" + lastCause_ + "，已放弃：" + AddressForLog(url), Colour::kRed);
  }
  return false;
}

bool HttpClient::Perform(const Request& request, HttpState& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller's old body buffer, if it passed one, receives the new body:
  // a loop over pages reuses one allocation.
  std::string recycled = std::move(state.body);
  recycled.clear();
  state = HttpState{};
  lastEnd_ = HttpEnd::kNone;
  lastCause_.clear();
  lastSent_ = false;
  lastThrottle_.reset();
  if (run_.StopRequested()) {
    last_ = state;
    return false;
  }
  CURL* easy = handles_->easy;
  CURLM* multi = handles_->multi;
  if (!easy || !multi) {
    last_ = state;
    lastEnd_ = HttpEnd::kFailed;
    lastCause_ = "libcurl不可用";
    return false;
  }
  const TransferBounds bounds = TransferBoundsOf(settings_, !request.outputFile.empty());

  // A slot of the host, held until the transfer has ended: the one reserved
  // for it, else one taken now. The wait for one is bounded like the
  // transfer itself: every holder ends within its own.
  const std::string hostKey = run::HostKeyOf(request.url);
  run::HostSlots::Slot slot;
  bool taken = true;
  if (reserved_.held() && reservedKey_ == hostKey) {
    slot = std::move(reserved_);
  } else {
    reserved_.Release();
    taken = TakeHostSlot(hostKey, request.url, bounds.totalSeconds, slot);
  }
  if (!taken) {
    state.done = true;
    last_ = state;
    if (onStatus_) onStatus_(lastEnd_);
    return false;
  }
  run_.StartResponseTimer();

  const long timeout = settings_.readtimeout > 0 ? settings_.readtimeout : 60;
  Transfer t;
  t.client = this;
  t.request = &request;
  t.raw = std::move(recycled);
  t.fileCap = std::min(DownloadCapBytes(settings_), limits_.maxFileBytes);

  Handles& h = *handles_;
  const HandleSetup& was = h.setup;
  const bool proxy = settings_.isproxy == 1;
  const bool same = h.configured && was.timeout == timeout && was.maxRedirects == limits_.maxRedirects &&
                    was.caFile == caFile_ && was.userAgent == settings_.userAgent &&
                    was.isproxy == settings_.isproxy &&
                    (!proxy || (was.proxyURL == settings_.proxyURL && was.proxyport == settings_.proxyport &&
                                was.proxyuser == settings_.proxyuser && was.proxypwd == settings_.proxypwd));
  if (!same) {
    HandleSetup setup;
    setup.timeout = timeout;
    setup.maxRedirects = limits_.maxRedirects;
    setup.caFile = caFile_;
    setup.userAgent = settings_.userAgent;
    setup.isproxy = settings_.isproxy;
    if (proxy) {
      setup.proxyURL = settings_.proxyURL;
      setup.proxyport = settings_.proxyport;
      setup.proxyuser = settings_.proxyuser;
      setup.proxypwd = settings_.proxypwd;
    }
    h.setup = std::move(setup);
    ApplySetup(easy, h.setup, h.errors);
    h.configured = true;
    h.jarLoaded = false;
  }
  h.errors[0] = '\0';

  // What changes from request to request.
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_REFERER, request.referer.empty() ? nullptr : request.referer.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  // libcurl's own limit on the whole transfer is a backstop a second after ours.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, bounds.totalSeconds + 1);

  const bool useJar = Trim(request.cookie).empty();
  if (useJar) {
    // The engine keeps the jar's cookies between requests; the file is read
    // again only when someone else has changed it.
    JarStamp stamp;
    bool present = StampOf(jar_.path(), stamp) || (jar_.EnsureFile() && StampOf(jar_.path(), stamp));
    if (!present) {
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
      h.jarLoaded = false;
    } else if (!h.jarLoaded || !(stamp == h.jarStamp) || jar_.Saves() != h.jarSaves) {
      std::lock_guard<std::mutex> jarLock(jar_.FileMutex());
      h.jarSaves = jar_.Saves();
      h.jarLoaded = LoadJar(easy, jar_.path(), h.jarStamp);
      h.jarBase = h.jarLoaded ? EngineCookies(easy) : std::vector<Cookie>{};
    }
  } else if (h.jarLoaded) {
    // An explicit cookie line goes alone: no cookie engine, nothing stored.
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
    h.jarLoaded = false;
  }

  curl_slist* headers = request.acceptGzip ? h.gzipHeaders.get() : h.plainHeaders.get();
  if (!useJar) {
    h.cookieHeaders.reset();
    Append(h.cookieHeaders, "Expect:");
    Append(h.cookieHeaders, "Cookie: " + request.cookie);
    if (request.acceptGzip) Append(h.cookieHeaders, "Accept-Encoding: gzip, deflate");
    headers = h.cookieHeaders.get();
  }
  if (request.json) {
    h.jsonHeaders.reset();
    Append(h.jsonHeaders, "Expect:");
    Append(h.jsonHeaders, "Content-Type: application/json");
    Append(h.jsonHeaders, "Accept: application/json");
    if (!useJar) Append(h.jsonHeaders, "Cookie: " + request.cookie);
    headers = h.jsonHeaders.get();
  }
  if (request.apiHeaders) {
    h.apiHeaders.reset();
    Append(h.apiHeaders, "Expect:");
    for (const std::string& line : *request.apiHeaders) Append(h.apiHeaders, line);
    if (!useJar) Append(h.apiHeaders, "Cookie: " + request.cookie);
    headers = h.apiHeaders.get();
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  // A post never follows a redirect: libcurl would send the body again, to
  // wherever the answer points. The caller judges the 3xx answer itself.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.method == Method::kPost ? 0L : 1L);
  if (request.method == Method::kPost) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.postData.size()));
    if (request.repeatable) {
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.postData.c_str());
      curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kKeptConnectionMaxIdle);
      NoBodyCallbacks(easy);
    } else {
      // When a reused connection ends before the first byte of an answer
      // (the server closed it as the request went out), libcurl sends the
      // request again on a new connection by itself; with the body given as
      // fields it rewinds them silently, and the server may already have
      // acted on the first copy. A body read through a callback can be sent
      // again only through the seek callback (CURLOPT_SEEKFUNCTION: libcurl
      // calls it "to rewind a stream when data has already been sent to the
      // server and needs to be sent again ... when an existing HTTP
      // connection is reused too late and the server closes the
      // connection"), which refuses once any of it went out: such a post may
      // take a kept-alive connection. Only connections idle for a moment at
      // most are taken (a server closes idle ones after seconds), so that a
      // post rarely meets a connection being closed and ends in doubt.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::ReadBody);
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::RewindBody);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kPostConnectionMaxIdle);
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kKeptConnectionMaxIdle);
    NoBodyCallbacks(easy);
  }

  bool stopped = false;
  bool timedOut = false;
  Bound bound = Bound::kNone;
  const Clock::time_point started = Clock::now();
  Clock::time_point firstByte{};
  bool anyByte = false;
  CURLcode code = CURLE_OK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    code = CURLE_FAILED_INIT;
  } else {
    int running = 1;
    bool finished = false;
    while (!finished) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      if (run_.StopRequested()) {
        stopped = true;
        break;
      }
      const Clock::time_point now = Clock::now();
      if (t.progressed) {
        t.progressed = false;
        t.lastProgress = now;
      } else if (now - t.lastProgress > std::chrono::seconds(timeout)) {
        timedOut = true;
        break;
      }
      // A transfer that keeps making progress still ends at its bounds.
      const std::uint64_t moved = t.received + static_cast<std::uint64_t>(std::max<curl_off_t>(t.sent, 0));
      if (!anyByte && moved > 0) {
        anyByte = true;
        firstByte = now;
      }
      if (now - started > std::chrono::seconds(bounds.totalSeconds)) {
        bound = Bound::kTotal;
        break;
      }
      if (anyByte && bounds.minBytesPerSecond > 0 && now - firstByte > std::chrono::seconds(bounds.speedGraceSeconds)) {
        const double seconds = std::chrono::duration<double>(now - firstByte).count();
        if (static_cast<double>(moved) < seconds * static_cast<double>(bounds.minBytesPerSecond)) {
          bound = Bound::kSpeed;
          break;
        }
      }
      // Sleeps until the sockets move, libcurl's own timers are due (it
      // shortens the wait to them), a stop wakes the poll, or the nearest
      // bound checked above is reached.
      Clock::time_point next = t.lastProgress + std::chrono::seconds(timeout);
      next = std::min(next, started + std::chrono::seconds(bounds.totalSeconds));
      const Clock::time_point graceEnds = firstByte + std::chrono::seconds(bounds.speedGraceSeconds);
      if (anyByte && bounds.minBytesPerSecond > 0 && now <= graceEnds) next = std::min(next, graceEnds);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count() + 1;
      const int waitMillis = static_cast<int>(std::clamp<long>(static_cast<long>(left), 1, kMaxPollMillis));
      curl_multi_poll(multi, nullptr, 0, waitMillis, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
  }
  slot.Release();
  if (code == CURLE_ABORTED_BY_CALLBACK && run_.StopRequested()) stopped = true;

  // Saved only when a response set cookies: rewriting the file costs more
  // than the request itself on a fast site.
  if (useJar && h.jarLoaded && t.setCookie) SaveJar();
  t.file.reset();

  HttpEnd end;
  lastCause_.clear();
  if (stopped) {
    end = HttpEnd::kStopped;
    log_.Write(Pane::kWork, kStoppedLine, Colour::kRed);
  } else if (timedOut) {
    end = HttpEnd::kTimeout;
    log_.Write(Pane::kWork, request.timeoutLine, Colour::kBlue);
    lastCause_ = std::to_string(timeout) + "秒无响应";
  } else if (bound == Bound::kTotal || (code == CURLE_OPERATION_TIMEDOUT && !t.tooLarge &&
                                        Clock::now() - started >= std::chrono::seconds(bounds.totalSeconds))) {
    end = HttpEnd::kTimeout;
    lastCause_ = "传输超过总时限" + std::to_string(bounds.totalSeconds) + "秒";
    log_.Write(Pane::kWork, "错误：" + lastCause_ + "，已放弃：" + AddressForLog(request.url), Colour::kRed);
  } else if (bound == Bound::kSpeed) {
    end = HttpEnd::kTimeout;
    lastCause_ = "平均传输速度低于每秒" + std::to_string(bounds.minBytesPerSecond) + "字节";
    log_.Write(Pane::kWork, "错误：" + lastCause_ + "，已放弃：" + AddressForLog(request.url), Colour::kRed);
  } else {
    end = Finish(t, static_cast<int>(code), state);
  }
  state.rawHeaders = std::move(t.rawHeaders);
  state.contentEncoding = std::move(t.contentEncoding);
  state.status = t.status;
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects > 0) {
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      state.redirectUrl = effective;
  }
  state.done = true;
  if (end != HttpEnd::kDone && end != HttpEnd::kHttpError) state.success = false;
  {
    // Whether any of the request may have reached the server: once a
    // connection stood, the server may have read it.
    curl_off_t connectTime = 0, uploaded = 0;
    long requestSize = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestSize);
    lastSent_ = connectTime > 0 || uploaded > 0 || requestSize > 0 || t.sent > 0 || t.received > 0 ||
                t.status != 0 || code == CURLE_OK;
  }

  if ((end == HttpEnd::kDone || end == HttpEnd::kHttpError) && IsThrottleStatus(state.status)) {
    Throttle note;
    note.status = state.status;
    note.host = run::HostKeyOf(state.redirectUrl.empty() ? request.url : state.redirectUrl);
    if (std::optional<std::string_view> value = HeaderValue(state.rawHeaders, "Retry-After"))
      note.retryAfter = ParseRetryAfter(*value, std::chrono::system_clock::now());
    lastThrottle_ = note;
    pendingThrottle_ = std::move(note);
  }

  run_.StartResponseTimer();
  run_.StopResponseTimer();
  lastEnd_ = end;
  // The body goes to the caller only: the record keeps everything else.
  std::string body = std::move(state.body);
  state.body.clear();
  last_ = state;
  state.body = std::move(body);
  if (onStatus_) onStatus_(end);
  return state.success;
}

void HttpClient::SaveJar() {
  CURL* easy = handles_->easy;
  Handles& h = *handles_;
  std::lock_guard<std::mutex> jarLock(jar_.FileMutex());
  std::vector<Cookie> mine = EngineCookies(easy);
  JarStamp now;
  const bool unchanged = StampOf(jar_.path(), now) && now == h.jarStamp && jar_.Saves() == h.jarSaves;
  // Someone else wrote the file since this client read it: only this
  // client's own changes go into it, and the engine takes the result.
  std::vector<Cookie> saved = unchanged ? std::move(mine) : MergeCookieChanges(jar_.Load(), h.jarBase, mine);
  if (!jar_.Save(saved)) {
    log_.Write(Pane::kWork, "错误：无法保存Cookie文件" + jar_.path() + "，本次收到的Cookie未保存", Colour::kRed);
    h.jarLoaded = false;
    return;
  }
  h.jarSaves = jar_.Saves();
  if (unchanged) {
    // Memory and file agree again.
    h.jarLoaded = StampOf(jar_.path(), h.jarStamp);
    h.jarBase = std::move(saved);
  } else {
    h.jarLoaded = LoadJar(easy, jar_.path(), h.jarStamp);
    h.jarBase = h.jarLoaded ? EngineCookies(easy) : std::vector<Cookie>{};
  }
}

HttpEnd HttpClient::Finish(Transfer& t, int curlCode, HttpState& state) {
  const auto code = static_cast<CURLcode>(curlCode);
  const bool toFile = !t.request->outputFile.empty();
  if (t.existingComplete) {
    state.success = true;
    return HttpEnd::kDone;
  }
  if (t.announcedOverCap || (t.tooLarge && toFile)) {
    lastCause_ = t.announcedOverCap ? AnnouncedOverCapCause(static_cast<std::uint64_t>(t.contentLength), t.fileCap)
                                    : ReceivedOverCapCause(t.fileCap);
    log_.Write(Pane::kWork, "错误：" + lastCause_ + "，已放弃下载：" + AddressForLog(t.request->url), Colour::kRed);
    return HttpEnd::kTooLarge;
  }
  if (t.tooLarge) {
    lastCause_ = "网页数据超过" + std::to_string(limits_.maxBodyBytes) + "字节的上限";
    log_.Write(Pane::kWork, "错误：" + lastCause_ + "，已放弃：" + AddressForLog(t.request->url), Colour::kRed);
    return HttpEnd::kTooLarge;
  }
  if (t.headersTooLarge) {
    lastCause_ = "响应头超过" + std::to_string(kMaxHeaderBytes) + "字节的上限";
    return HttpEnd::kTooLarge;
  }
  if (t.fileError) {
    lastCause_ = "无法写入文件";
    return HttpEnd::kFailed;
  }
  if (code != CURLE_OK) {
    // libcurl's own message says the most; its error buffer the most precisely.
    lastCause_ = ClipForLog(handles_->errors[0] ? std::string_view(handles_->errors)
                                                : std::string_view(curl_easy_strerror(code)));
    // libcurl answers a header line over its limit with a bare "out of memory".
    if (code == CURLE_OUT_OF_MEMORY && !handles_->errors[0]) lastCause_ = "响应头过长或内存不足（" + lastCause_ + "）";
  }
  switch (code) {
    case CURLE_OK: break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      log_.Write(Pane::kWork, "错误：网站证书验证失败，已放弃访问：" + AddressForLog(t.request->url) + " (" +
                                  lastCause_ + ")",
                 Colour::kRed);
      return HttpEnd::kCertificate;
    case CURLE_ABORTED_BY_CALLBACK:
      lastCause_.clear();
      return HttpEnd::kStopped;
    case CURLE_OPERATION_TIMEDOUT: return HttpEnd::kTimeout;
    case CURLE_SEND_FAIL_REWIND:
      if (!t.rewindRefused) return HttpEnd::kFailed;
      // The kept-alive connection ended before any answer, after the body
      // went out: libcurl would have sent it again.
      lastCause_ = "连接在请求发出后被服务器关闭，未收到回应，未重发";
      return HttpEnd::kConnLost;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING: return HttpEnd::kConnLost;
    default: return HttpEnd::kFailed;
  }

  const bool httpError = t.status >= 400;
  if (httpError) {
    std::string_view headers = Trim(t.rawHeaders);
    lastCause_ = ClipForLog(headers.substr(0, headers.find_first_of("\r\n")));
  }
  if (toFile) {
    if (t.fileError) return HttpEnd::kFailed;
    state.success = true;
    return httpError ? HttpEnd::kHttpError : HttpEnd::kDone;
  }
  if (httpError && t.raw.empty()) {
    std::string_view headers = Trim(t.rawHeaders);
    std::string_view statusLine = headers.substr(0, headers.find_first_of("\r\n"));
    state.body = "[err]" + std::string(statusLine) + "[/err]";
    state.success = true;
    return HttpEnd::kHttpError;
  }
  DecodeResult decoded = DecodeResult::kPlain;
  if (t.contentEncoding.empty())
    state.body = std::move(t.raw);  // nothing to decode: the received bytes are the body
  else
    decoded = DecodeContent(t.contentEncoding, t.raw, limits_.maxDecodedBytes, state.body);
  if (decoded == DecodeResult::kTooLarge) {
    state.body.clear();
    lastCause_ = "网页解压后超过" + std::to_string(limits_.maxDecodedBytes) + "字节的上限";
    log_.Write(Pane::kWork, "错误：" + lastCause_ + "，已放弃：" + AddressForLog(t.request->url), Colour::kRed);
    return HttpEnd::kTooLarge;
  }
  // UTF-16 text is full of NUL bytes: it is handed over as it came.
  if (NeedsCleaning(state.body) && !IsUtf16(state.body, t.rawHeaders)) CleanBody(state.body);
  state.success = true;
  return httpError ? HttpEnd::kHttpError : HttpEnd::kDone;
}

}  // namespace kestrin::net
