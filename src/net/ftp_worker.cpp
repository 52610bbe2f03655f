#include "net/ftp_worker.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/curl_causes.h"
#include "run/log_sink.h"

namespace kestrin::net {
namespace {

using Clock = std::chrono::steady_clock;
using run::Colour;
using run::Pane;

constexpr const char* kStoppedLine = "状态：中止运行";
constexpr const char* kTimeoutLine = "状态：FTP连接超时";
constexpr const char* kIndent = "\r\n      ";
// How long one wait for socket activity lasts before the stop check and the
// time limits are looked at again; activity ends the wait at once.
constexpr int kPollMillis = 10;
// Turns of the transfer loop without waiting while libcurl names nothing to
// wait on.
constexpr int kMaxIdleTurns = 200;
// How long at the start of a transfer, before its first bytes, waits are short.
constexpr int kStartMillis = 50;
// A folder listing longer than this is abandoned for one size query per file.
constexpr std::size_t kMaxListingBytes = 8u << 20;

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

// A path or name that would break a command line (CR, LF, NUL and the other
// control characters) is never sent.
bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The pending list holds one entry per line (CR LF, or a lone LF). Entries
// are taken from the end, so both helpers look at the tail only: a job of
// many files stays linear.

bool BlankLine(std::string_view line) { return Trim(line).empty(); }

// Where the last non-blank line of the text starts and ends; false when every
// line is blank.
bool LastLine(std::string_view text, std::size_t& begin, std::size_t& end) {
  std::size_t stop = text.size();
  while (true) {
    std::size_t nl = stop == 0 ? std::string_view::npos : text.rfind('\n', stop - 1);
    std::size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(from, stop - from);
    if (!BlankLine(line)) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      begin = from;
      end = from + line.size();
      return true;
    }
    if (nl == std::string_view::npos) return false;
    stop = nl;
  }
}

// Removes the last entry of the pending list (blank lines after it with it).
void DropLastEntry(std::string& pending) {
  std::size_t begin = 0, end = 0;
  if (!LastLine(pending, begin, end)) {
    pending.clear();
    return;
  }
  // The line break before the entry goes too.
  std::size_t cut = begin;
  if (cut > 0 && pending[cut - 1] == '\n') --cut;
  if (cut > 0 && pending[cut - 1] == '\r') --cut;
  pending.erase(cut);
}

// The last non-blank entry; false when there is none.
bool LastEntry(const std::string& pending, std::string& entry) {
  std::size_t begin = 0, end = 0;
  if (!LastLine(pending, begin, end)) return false;
  entry.assign(pending, begin, end - begin);
  return true;
}

// More than one non-blank entry.
bool SeveralEntries(const std::string& pending) {
  std::size_t begin = 0, end = 0;
  if (!LastLine(pending, begin, end)) return false;
  std::size_t b2 = 0, e2 = 0;
  return LastLine(std::string_view(pending).substr(0, begin), b2, e2);
}

// The text after the last "/" or "\" (the whole entry without either).
std::string EntryName(const std::string& entry) {
  std::size_t cut = entry.find_last_of("/\\");
  return cut == std::string::npos ? entry : entry.substr(cut + 1);
}

std::string JoinLocal(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist MakeList(std::initializer_list<std::string> items) {
  Slist list;
  for (const std::string& item : items) {
    curl_slist* l = curl_slist_append(list.get(), item.c_str());
    if (!l) return Slist();
    list.release();
    list.reset(l);
  }
  return list;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

// The libcurl handles and what one transfer needs while it runs.
struct FtpWorker::Impl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errors[CURL_ERROR_SIZE] = {};

  // The connection the cache holds, as the job that opened it named it.
  std::string key;
  bool connected = false;

  // One transfer.
  FtpWorker* owner = nullptr;
  const StopCheck* stop = nullptr;
  std::string replies;         // the server's reply lines
  bool progressed = false;
  curl_off_t lastNow = -1;
  std::int64_t expected = 0;   // bytes this transfer should move
  int fd = -1;                 // upload source or download target
  std::string* listing = nullptr;  // a listing kept in memory instead
  curl_off_t readOffset = 0;   // upload: where the next read starts
  std::uint64_t written = 0;   // download: bytes written
  long long writeLimit = -1;   // download: the most this transfer may write; -1 no bound
  bool overrun = false;        // download: the server sent more than writeLimit
  bool fileError = false;
  std::string cause;           // why the last step failed (not yet masked)

  Impl() {
    GlobalInit();
    easy = curl_easy_init();
    multi = curl_multi_init();
  }
  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }

  // Closes the kept connection (QUIT) by dropping the connection cache.
  void Close() {
    if (multi) curl_multi_cleanup(multi);
    multi = curl_multi_init();
    connected = false;
    key.clear();
  }

  bool Stopping() const {
    return owner->abort_.load(std::memory_order_relaxed) || (stop && *stop && (*stop)());
  }

  static std::size_t OnReply(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Impl*>(self);
    std::size_t len = size * n;
    if (t->replies.size() < 64 * 1024) t->replies.append(data, len);
    return len;
  }

  static std::size_t OnRead(char* buffer, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Impl*>(self);
    ssize_t got;
    do {
      got = ::pread(t->fd, buffer, size * n, t->readOffset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      t->fileError = true;
      return CURL_READFUNC_ABORT;
    }
    t->readOffset += got;
    return static_cast<std::size_t>(got);
  }

  static std::size_t OnWrite(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Impl*>(self);
    std::size_t len = size * n;
    if (t->listing) {
      if (t->listing->size() + len > kMaxListingBytes) return 0;
      t->listing->append(data, len);
      return len;
    }
    if (t->writeLimit >= 0 && t->written + len > static_cast<std::uint64_t>(t->writeLimit)) {
      t->overrun = true;
      return 0;
    }
    std::size_t done = 0;
    while (done < len) {
      ssize_t w = ::write(t->fd, data + done, len - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        t->fileError = true;
        return 0;
      }
      done += static_cast<std::size_t>(w);
    }
    t->written += len;
    return len;
  }

  static int OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Impl*>(self);
    if (t->Stopping()) return 1;
    curl_off_t now = dlnow + ulnow;
    if (now != t->lastNow) {
      t->lastNow = now;
      t->progressed = true;
      if (now > 0 && t->expected > 0 && t->owner->onProgress_) {
        HttpProgress p;
        p.total = t->expected;
        p.now = now;
        p.percent = static_cast<int>(now * 100 / t->expected);
        t->owner->onProgress_(p);
      }
    }
    return 0;
  }
};

namespace {

enum class Ran { kOk, kFailed, kStopped, kTimeout };

struct Outcome {
  Ran ran = Ran::kFailed;
  CURLcode code = CURLE_OK;
};

std::string HostPart(const FtpJob& job) {
  std::string host = job.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "ftp://" + host + ":" + std::to_string(job.port > 0 ? job.port : 21);
}

// An absolute remote path as a URL path: "/a b/c" gives "/%2Fa%20b/c", so
// libcurl sends the path from the root whatever the login folder is.
std::string UrlPath(CURL* easy, const std::string& absPath) {
  std::string out = "/%2F";
  std::size_t start = 1;
  while (start <= absPath.size()) {
    std::size_t end = absPath.find('/', start);
    if (end == std::string::npos) end = absPath.size();
    std::string segment = absPath.substr(start, end - start);
    if (!segment.empty()) {
      char* escaped = curl_easy_escape(easy, segment.data(), static_cast<int>(segment.size()));
      if (escaped) {
        out += escaped;
        curl_free(escaped);
      }
    }
    if (end < absPath.size()) out += '/';
    start = end + 1;
  }
  if (!absPath.empty() && absPath.back() == '/' && out.back() != '/') out += '/';
  return out;
}

std::string ConnectionKey(const FtpJob& job) {
  std::string key;
  for (const std::string* s : {&job.host, &job.user, &job.password, &job.ftpproxyurl, &job.ftpproxyuser, &job.ftpproxypwd}) {
    key += *s;
    key += '\n';
  }
  key += std::to_string(job.port) + "\n" + (job.passive ? "p" : "a") + "\n" + std::to_string(job.ftpisproxy) + "\n" +
         std::to_string(job.ftpproxyport);
  return key;
}

}  // namespace

FtpWorker::FtpWorker(run::LogSink& log) : log_(log), impl_(new Impl) { impl_->owner = this; }

FtpWorker::~FtpWorker() = default;

namespace {

// Everything a transfer needs that comes from the job; applied afresh to the
// reset handle before each transfer (the reset keeps the connection cache).
void Setup(FtpWorker::Impl& h, const FtpJob& job) {
  CURL* easy = h.easy;
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, h.errors);
  curl_easy_setopt(easy, CURLOPT_USERNAME, job.user.c_str());
  curl_easy_setopt(easy, CURLOPT_PASSWORD, job.password.c_str());
  const long timeoutMs = job.timeoutMs > 0 ? job.timeoutMs : 60000;
  // The no-progress check of the transfer loop ends a silent server after
  // timeoutMs; libcurl's own limits are a backstop a second later.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs + 1000);
  curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeoutMs / 1000 + 2);
  curl_easy_setopt(easy, CURLOPT_ACCEPTTIMEOUT_MS, timeoutMs + 1000);
  if (!job.passive) curl_easy_setopt(easy, CURLOPT_FTPPORT, "-");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &FtpWorker::Impl::OnReply);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &FtpWorker::Impl::OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &h);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // an HTTP proxy's answer is no FTP reply
  std::string proxyHost(Trim(job.ftpproxyurl));
  std::string proxyUser(Trim(job.ftpproxyuser));
  switch (job.ftpisproxy) {
    case 1:
      curl_easy_setopt(easy, CURLOPT_PROXY, ("http://" + proxyHost).c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
      break;
    case 2:
      curl_easy_setopt(easy, CURLOPT_PROXY, ("socks5h://" + proxyHost).c_str());
      break;
    default:
      curl_easy_setopt(easy, CURLOPT_PROXY, "");  // direct, whatever the environment says
      break;
  }
  if (job.ftpisproxy == 1 || job.ftpisproxy == 2) {
    if (job.ftpproxyport > 0) curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(job.ftpproxyport));
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (!proxyUser.empty()) {
      curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxyUser.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, job.ftpproxypwd.c_str());
      if (job.ftpisproxy == 1) curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
    }
  }
  h.replies.clear();
  h.progressed = false;
  h.lastNow = -1;
  h.expected = 0;
  h.fd = -1;
  h.listing = nullptr;
  h.readOffset = 0;
  h.written = 0;
  h.writeLimit = -1;
  h.overrun = false;
  h.fileError = false;
  h.cause.clear();
  h.errors[0] = '\0';
}

// A cause as the log shows it: the passwords of the job as "***", clipped.
std::string MaskedCause(std::string cause, const FtpJob& job) {
  for (const std::string* secret : {&job.password, &job.ftpproxypwd}) {
    if (secret->empty()) continue;
    for (std::size_t at = cause.find(*secret); at != std::string::npos; at = cause.find(*secret, at + 3))
      cause.replace(at, secret->size(), "***");
  }
  return ClipForLog(cause);
}

// The server's last refusal among the replies of a transfer: the last line
// that begins with a 4xx or 5xx code. Empty when there is none.
std::string RefusalReply(const std::string& replies) {
  std::string found;
  std::size_t pos = 0;
  while (pos < replies.size()) {
    std::size_t end = replies.find('\n', pos);
    if (end == std::string::npos) end = replies.size();
    std::string_view line = Trim(std::string_view(replies).substr(pos, end - pos));
    if (line.size() >= 3 && (line[0] == '4' || line[0] == '5') && std::isdigit(static_cast<unsigned char>(line[1])) &&
        std::isdigit(static_cast<unsigned char>(line[2])))
      found = std::string(line);
    pos = end + 1;
  }
  return found;
}

}  // namespace

// Runs the transfer set up on the handle, watching the stop check, the
// no-progress time-out and the whole-transfer bound.
static Outcome Run(FtpWorker::Impl& h, const FtpJob& job, long& connections) {
  Outcome out;
  if (!h.easy || !h.multi) return out;
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return out;
  const auto timeout = std::chrono::milliseconds(job.timeoutMs > 0 ? job.timeoutMs : 60000);
  const Clock::time_point start = Clock::now();
  Clock::time_point lastProgress = start;
  bool finished = false;
  int idleTurns = 0;
  out.code = CURLE_OK;
  Ran ran = Ran::kOk;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
      out.code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) {
        out.code = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (h.Stopping()) {
      ran = Ran::kStopped;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (h.progressed) {
      h.progressed = false;
      lastProgress = now;
    } else if (now - lastProgress > timeout) {
      ran = Ran::kTimeout;
      break;
    }
    if (job.transferLimitMs > 0 && now - start > std::chrono::milliseconds(job.transferLimitMs)) {
      ran = Ran::kTimeout;
      break;
    }
    // libcurl 7.88 does not always wake up for the setting up of an FTP data
    // connection (between the passive reply and the connect): sometimes it
    // names neither a socket nor a timer, sometimes only the control socket,
    // and it moves on only when called again. A poll there would sleep its
    // whole time (a second in curl's own loop, 10 ms here). So without a
    // socket to wait on the loop goes round at once (a few hundred times at
    // most), and until the first bytes of a transfer have moved the waits
    // last 1 ms (for 50 ms at most, so a silent server costs nothing).
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    int maxFd = -1;
    curl_multi_fdset(h.multi, &r, &w, &e, &maxFd);
    long wantMs = -1;
    curl_multi_timeout(h.multi, &wantMs);
    long waitMs = kPollMillis;
    if (wantMs >= 0 && wantMs < waitMs) waitMs = wantMs;
    if (h.lastNow <= 0 && now - start < std::chrono::milliseconds(kStartMillis)) waitMs = std::min(waitMs, 1L);
    if (maxFd < 0 && wantMs < 0)
      waitMs = ++idleTurns < kMaxIdleTurns ? 0 : std::min(waitMs, 1L);
    else
      idleTurns = 0;
    if (waitMs > 0) curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
  }
  curl_multi_remove_handle(h.multi, h.easy);
  // A new control connection starts with the server's greeting (data
  // connections are not counted).
  if (h.replies.compare(0, 3, "220") == 0 || h.replies.compare(0, 3, "120") == 0) ++connections;
  if (ran == Ran::kOk && out.code == CURLE_ABORTED_BY_CALLBACK) ran = Ran::kStopped;
  if (ran == Ran::kOk && out.code == CURLE_OPERATION_TIMEDOUT) ran = Ran::kTimeout;
  if (ran == Ran::kOk && out.code != CURLE_OK) ran = Ran::kFailed;
  out.ran = ran;
  if (ran == Ran::kFailed) {
    // The server's own words say the most; without them libcurl's message.
    h.cause = RefusalReply(h.replies);
    if (h.cause.empty())
      h.cause = CauseInChinese(h.errors[0] ? std::string(h.errors) : std::string(curl_easy_strerror(out.code)));
  }
  return out;
}

namespace {

// The size in a "213 <size>" reply; -1 without one.
long long SizeReply(const std::string& replies) {
  std::size_t pos = 0;
  while (pos < replies.size()) {
    std::size_t end = replies.find('\n', pos);
    if (end == std::string::npos) end = replies.size();
    std::string_view line(replies.data() + pos, end - pos);
    if (line.size() > 4 && line.substr(0, 4) == "213 ") {
      std::string digits(Trim(line.substr(4)));
      char* stop = nullptr;
      errno = 0;
      long long value = std::strtoll(digits.c_str(), &stop, 10);
      if (stop != digits.c_str() && *stop == '\0' && errno == 0 && value >= 0) return value;
    }
    pos = end + 1;
  }
  return -1;
}

// The files of an MLSD listing ("fact=value;...; name" lines) with their sizes.
std::unordered_map<std::string, long long> ParseListing(const std::string& text) {
  std::unordered_map<std::string, long long> sizes;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view facts = line.substr(0, space);
    std::string name(line.substr(space + 1));
    bool file = false;
    long long size = -1;
    while (!facts.empty()) {
      std::size_t semi = facts.find(';');
      std::string_view fact = facts.substr(0, semi);
      facts = semi == std::string_view::npos ? std::string_view() : facts.substr(semi + 1);
      std::size_t eq = fact.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(fact.substr(0, eq));
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value(fact.substr(eq + 1));
      if (key == "type") {
        for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        file = value == "file";
      } else if (key == "size") {
        char* stop = nullptr;
        long long v = std::strtoll(value.c_str(), &stop, 10);
        if (stop != value.c_str() && *stop == '\0' && v >= 0) size = v;
      }
    }
    if (file && size >= 0 && !name.empty()) sizes[name] = size;
  }
  return sizes;
}

}  // namespace

// The steps a job is made of; each answers how it went.
namespace {

enum class Conn { kOk, kConnectFailed, kRootFailed, kStopped, kTimeout };

}  // namespace

namespace ftp_detail {

struct Steps {
  FtpWorker::Impl& h;
  const FtpJob& job;
  long& connections;
  const std::function<void(const char*)>& status;
  // A listing switched the server to text mode, where SIZE is refused.
  bool textMode = false;

  // Connects and logs in unless the kept connection is the job's, then goes
  // to the root folder. The transfer type is set to binary once here, so the
  // size queries that follow are answered.
  Conn Connect() {
    const std::string key = ConnectionKey(job);
    if (h.connected && h.key != key) {
      status("正在解除与主机的连接");
      h.Close();
      status("已成功地与主机解除了连接");
    }
    const bool fresh = !h.connected;
    if (fresh) {
      status("正在查询所指定的主机的 IP 地址");
      status("正在与主机连接");
    }
    if (job.host.empty() || HasControl(job.host) || job.host.find_first_of("/@ ") != std::string::npos) {
      h.cause = job.host.empty() ? "未填写FTP服务器地址" : "FTP服务器地址无效";
      return Conn::kConnectFailed;
    }
    Setup(h, job);
    Slist quote = MakeList({"*TYPE I", "CWD /"});
    curl_easy_setopt(h.easy, CURLOPT_URL, (HostPart(job) + "/").c_str());
    curl_easy_setopt(h.easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(h.easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h.easy, CURLOPT_QUOTE, quote.get());
    Outcome o = Run(h, job, connections);
    curl_easy_setopt(h.easy, CURLOPT_QUOTE, nullptr);
    if (o.ran == Ran::kStopped) return Conn::kStopped;
    if (o.ran == Ran::kTimeout) return Conn::kTimeout;
    if (o.ran != Ran::kOk) {
      if (o.code == CURLE_QUOTE_ERROR) {
        h.connected = true;
        h.key = key;
        return Conn::kRootFailed;
      }
      h.Close();
      return Conn::kConnectFailed;
    }
    h.connected = true;
    h.key = key;
    if (fresh) status("已与主机连接成功");
    status("等待命令");
    return Conn::kOk;
  }

  // Enters the folder (an absolute path ending in "/"): in one change, or
  // level by level with every missing level created.
  Ran EnterFolder(const std::string& folder) {
    for (long method : {static_cast<long>(CURLFTPMETHOD_SINGLECWD), static_cast<long>(CURLFTPMETHOD_MULTICWD)}) {
      Setup(h, job);
      curl_easy_setopt(h.easy, CURLOPT_URL, (HostPart(job) + UrlPath(h.easy, folder)).c_str());
      curl_easy_setopt(h.easy, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(h.easy, CURLOPT_FTP_FILEMETHOD, method);
      if (method == CURLFTPMETHOD_MULTICWD)
        curl_easy_setopt(h.easy, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
      Outcome o = Run(h, job, connections);
      if (o.ran != Ran::kFailed) return o.ran;
    }
    return Ran::kFailed;
  }

  // The sizes of the files in the folder the connection stands in, from one
  // machine-readable listing (MLSD); false when the server gives none.
  Ran ListSizes(const std::string& folderUrlPath, std::unordered_map<std::string, long long>& sizes, bool& listed) {
    listed = false;
    Setup(h, job);
    std::string text;
    curl_easy_setopt(h.easy, CURLOPT_URL, (HostPart(job) + folderUrlPath).c_str());
    curl_easy_setopt(h.easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(h.easy, CURLOPT_CUSTOMREQUEST, "MLSD");
    curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, &FtpWorker::Impl::OnWrite);
    curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &h);
    h.listing = &text;
    Outcome o = Run(h, job, connections);
    h.listing = nullptr;
    textMode = true;
    if (o.ran == Ran::kStopped || o.ran == Ran::kTimeout) return o.ran;
    if (o.ran == Ran::kOk) {
      sizes = ParseListing(text);
      listed = true;
    }
    return Ran::kOk;
  }

  // The size of a remote file (absolute path); -1 when it is not there or the
  // server does not say. `folderUrl` is the folder the connection stands in.
  Ran RemoteSize(const std::string& folderUrlPath, const std::string& absPath, long long& size) {
    size = -1;
    for (int round = textMode ? 1 : 0; round < 2; ++round) {
      Setup(h, job);
      // A connection opened on the way (the kept one had died) is still in
      // text mode, where servers refuse SIZE: the second round sets binary.
      Slist quote = round == 0 ? MakeList({"*SIZE " + absPath}) : MakeList({"*TYPE I", "*SIZE " + absPath});
      textMode = false;
      curl_easy_setopt(h.easy, CURLOPT_URL, (HostPart(job) + folderUrlPath).c_str());
      curl_easy_setopt(h.easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
      curl_easy_setopt(h.easy, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(h.easy, CURLOPT_QUOTE, quote.get());
      const long before = connections;
      Outcome o = Run(h, job, connections);
      curl_easy_setopt(h.easy, CURLOPT_QUOTE, nullptr);
      if (o.ran != Ran::kOk) return o.ran;
      size = SizeReply(h.replies);
      if (size >= 0 || connections == before) return Ran::kOk;
    }
    return Ran::kOk;
  }

  // Stores bytes [offset, offset + count) of the open local file under the
  // name in the folder; appends when `append`.
  Ran Store(const std::string& folderUrlPath, const std::string& name, int fd, long long offset, long long count,
            bool append) {
    Setup(h, job);
    char* escaped = curl_easy_escape(h.easy, name.data(), static_cast<int>(name.size()));
    if (!escaped) return Ran::kFailed;
    std::string url = HostPart(job) + folderUrlPath + escaped;
    curl_free(escaped);
    curl_easy_setopt(h.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(h.easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h.easy, CURLOPT_APPEND, append ? 1L : 0L);
    curl_easy_setopt(h.easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(count));
    curl_easy_setopt(h.easy, CURLOPT_READFUNCTION, &FtpWorker::Impl::OnRead);
    curl_easy_setopt(h.easy, CURLOPT_READDATA, &h);
    h.fd = fd;
    h.readOffset = offset;
    h.expected = count;
    status("文件传送中");
    Outcome o = Run(h, job, connections);
    h.fd = -1;
    if (o.ran != Ran::kOk) return o.ran;
    curl_off_t sent = 0;
    curl_easy_getinfo(h.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    if (h.fileError) {
      h.cause = "读取本地文件失败";
      return Ran::kFailed;
    }
    if (sent != count) {
      h.cause = "只发送了" + std::to_string(static_cast<long long>(sent)) + "字节，应为" + std::to_string(count) + "字节";
      return Ran::kFailed;
    }
    status("等待命令");
    return Ran::kOk;
  }

  // Fetches the remote file (absolute path) from `from` on into the open file.
  Ran Fetch(const std::string& absPath, int fd, long long from, long long count) {
    Setup(h, job);
    curl_easy_setopt(h.easy, CURLOPT_URL, (HostPart(job) + UrlPath(h.easy, absPath)).c_str());
    curl_easy_setopt(h.easy, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, &FtpWorker::Impl::OnWrite);
    curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &h);
    if (from > 0) curl_easy_setopt(h.easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(from));
    h.fd = fd;
    h.expected = count;
    // Not a byte more than the server announced.
    h.writeLimit = count;
    status("文件传送中");
    Outcome o = Run(h, job, connections);
    h.fd = -1;
    if (h.overrun) {
      h.cause = "服务器发送的数据多于它告知的文件大小（" + std::to_string(from + count) + "字节）";
      return Ran::kFailed;
    }
    if (o.ran != Ran::kOk) return o.ran;
    if (h.fileError) {
      h.cause = "写入本地文件失败";
      return Ran::kFailed;
    }
    if (static_cast<long long>(h.written) != count) {
      h.cause = "只收到" + std::to_string(h.written) + "字节，应为" + std::to_string(count) + "字节";
      return Ran::kFailed;
    }
    status("等待命令");
    return Ran::kOk;
  }
};

}  // namespace ftp_detail

namespace {

// Sleeps `seconds` in 10 ms steps; false when a stop came first.
bool Delay(int seconds, const std::function<bool()>& stopping) {
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (stopping()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
  }
  return !stopping();
}

}  // namespace

namespace {

// The caller's stop check is looked at only while its job runs.
struct StopScope {
  FtpWorker::Impl& h;
  ~StopScope() { h.stop = nullptr; }
};

}  // namespace

bool FtpWorker::RunUpload(const FtpJob& job, TRDataFTP& data, const StopCheck& stop) {
  abort_.store(false, std::memory_order_relaxed);
  lastEnd_ = FtpEnd::kNone;
  Impl& h = *impl_;
  h.stop = &stop;
  StopScope scope{h};
  auto stopping = [&] { return h.Stopping(); };
  if (stopping()) {
    lastEnd_ = FtpEnd::kStopped;
    log_.Write(Pane::kWork, kStoppedLine, Colour::kRed);
    return false;
  }
  data.result = false;
  data.triesLeft -= 1;
  lastCause_.clear();
  lastOverCap_ = false;
  h.cause.clear();
  if (Trim(data.pending).empty()) return false;
  // The job's failure lines, each with the cause of the step that failed.
  auto failed = [&](const char* line, Colour colour) {
    lastCause_ = MaskedCause(h.cause, job);
    log_.Write(Pane::kWork, WithCause(line), colour);
  };

  const std::function<void(const char*)> status = [&](const char* text) {
    if (onStatus_ && !stopping()) onStatus_(text);
  };
  auto endProgress = [&] {
    if (onProgress_) onProgress_(HttpProgress{});
  };
  ftp_detail::Steps steps{h, job, connections_, status};
  const int budget = job.attempts > 0 ? job.attempts : 1;
  bool ok = true;
  bool connectionFailure = false;
  Ran interrupted = Ran::kOk;  // kStopped or kTimeout once the job was cut short

  switch (steps.Connect()) {
    case Conn::kOk: break;
    case Conn::kStopped: interrupted = Ran::kStopped; break;
    case Conn::kTimeout: interrupted = Ran::kTimeout; break;
    case Conn::kConnectFailed:
      failed("错误：FTP连接失败", Colour::kRed);
      ok = false;
      connectionFailure = true;
      break;
    case Conn::kRootFailed:
      failed("错误：FTP目录访问失败", Colour::kRed);
      ok = false;
      connectionFailure = true;
      break;
  }

  // The remote folder: "/" ... "/" without control characters.
  const std::string& folder = job.remotePath;
  std::string folderUrl;
  if (ok && interrupted == Ran::kOk) {
    Ran entered = Ran::kFailed;
    if (!folder.empty() && folder.front() == '/' && folder.back() == '/' && !HasControl(folder)) {
      folderUrl = UrlPath(h.easy, folder);
      entered = steps.EnterFolder(folder);
    }
    if (entered == Ran::kStopped || entered == Ran::kTimeout) {
      interrupted = entered;
    } else if (entered != Ran::kOk) {
      if (data.triesLeft <= 0)
        failed("状态：FTP目录访问失败，请检查是否有该目录创建、访问权限", Colour::kRed);
      else
        log_.Write(Pane::kWork, "状态：FTP目录访问失败，尝试重新访问", Colour::kGreen);
      h.Close();
      ok = false;
      connectionFailure = true;
    }
  }

  // With several entries one listing of the folder answers the size
  // question for all of them; without one, each file is asked for.
  std::unordered_map<std::string, long long> remoteSizes;
  bool listed = false;
  if (ok && interrupted == Ran::kOk && SeveralEntries(data.pending)) {
    Ran r = steps.ListSizes(folderUrl, remoteSizes, listed);
    if (r != Ran::kOk) interrupted = r;
  }

  std::string entry;
  while (ok && interrupted == Ran::kOk && LastEntry(data.pending, entry)) {
    if (stopping()) {
      interrupted = Ran::kStopped;
      break;
    }
    if (data.delay > 0 && !Delay(data.delay, stopping)) {
      interrupted = Ran::kStopped;
      break;
    }
    const std::string name(EntryName(entry));
    if (Trim(name).empty()) {
      DropLastEntry(data.pending);
      continue;
    }
    const std::string local = JoinLocal(job.localPath, name);
    log_.Write(Pane::kWork, std::string("执行：开始上传文件:") + kIndent + local);

    long long sent = 0;
    const bool plainName = !(name == "." || name == ".." || HasControl(name));
    Fd file(plainName ? ::open(local.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    const int openError = errno;
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ok = false;
      h.cause = !plainName      ? "文件名无效"
                : file.fd < 0 ? "本地文件无法打开：" + std::string(std::strerror(openError))
                              : "本地文件不是普通文件";
    } else if (st.st_size == 0) {
      log_.Write(Pane::kWork, "提示：文件无效", Colour::kBlue);
      DropLastEntry(data.pending);
      data.triesLeft = budget;
      continue;
    } else {
      const long long size = st.st_size;
      long long remote = -1;
      Ran r = Ran::kOk;
      if (listed) {
        auto it = remoteSizes.find(name);
        if (it != remoteSizes.end()) remote = it->second;
      } else {
        r = steps.RemoteSize(folderUrl, folder + name, remote);
      }
      if (r == Ran::kOk) {
        if (remote == size) {
          log_.Write(Pane::kWork, "状态：文件已存在");
          DropLastEntry(data.pending);
          data.triesLeft = budget;
          continue;
        }
        if (remote >= 0 && remote < size) {
          log_.Write(Pane::kWork, "状态：开始续传文件", Colour::kGreen);
          r = steps.Store(folderUrl, name, file.fd, remote, size - remote, true);
          sent = size - remote;
        } else {
          r = steps.Store(folderUrl, name, file.fd, 0, size, false);
          sent = size;
        }
        endProgress();
      }
      if (r == Ran::kStopped || r == Ran::kTimeout)
        interrupted = r;
      else if (r != Ran::kOk)
        ok = false;
    }

    if (interrupted != Ran::kOk) break;
    if (!ok) {
      failed("错误：附件FTP上传失败", Colour::kRed);
      if (data.triesLeft > 0 || !job.forcepost) break;
      DropLastEntry(data.pending);
      data.triesLeft = budget;
      log_.Write(Pane::kWork, "提示：已启用强制发布，继续执行", Colour::kBlue);
      break;
    }
    DropLastEntry(data.pending);
    data.triesLeft = budget;
    if (listed) remoteSizes[name] = static_cast<long long>(st.st_size);
    log_.Write(Pane::kWork, std::string("状态：成功上传文件为：") + kIndent + folder + name + " (" +
                                std::to_string(sent) + " 字节)");
    if (job.deldownfile) ::unlink(local.c_str());
  }

  if (connectionFailure && data.triesLeft <= 0) data.pending.clear();
  if (interrupted != Ran::kOk) {
    endProgress();
    h.Close();
    status("放弃命令");  // shown after a time-out; a stop silences the panel
    NoteInterrupted(interrupted == Ran::kStopped);
    return false;
  }
  lastEnd_ = FtpEnd::kDone;
  data.result = ok;
  return ok;
}

std::string FtpWorker::WithCause(const char* line) const {
  if (lastCause_.empty()) return line;
  return std::string(line) + "（" + lastCause_ + "）";
}

void FtpWorker::NoteInterrupted(bool stopped) {
  lastEnd_ = stopped ? FtpEnd::kStopped : FtpEnd::kTimeout;
  if (stopped)
    log_.Write(Pane::kWork, kStoppedLine, Colour::kRed);
  else
    log_.Write(Pane::kWork, kTimeoutLine, Colour::kBlue);
}

FtpWorker::Login FtpWorker::TestLogin(const FtpJob& job, const StopCheck& stop) {
  abort_.store(false, std::memory_order_relaxed);
  lastEnd_ = FtpEnd::kNone;
  Impl& h = *impl_;
  h.stop = &stop;
  StopScope scope{h};
  if (h.Stopping()) {
    lastEnd_ = FtpEnd::kStopped;
    return Login::kStopped;
  }
  const std::function<void(const char*)> status = [&](const char* text) {
    if (onStatus_ && !h.Stopping()) onStatus_(text);
  };
  ftp_detail::Steps steps{h, job, connections_, status};
  const Conn c = steps.Connect();
  if (h.connected) h.Close();
  lastEnd_ = c == Conn::kStopped ? FtpEnd::kStopped : c == Conn::kTimeout ? FtpEnd::kTimeout : FtpEnd::kDone;
  switch (c) {
    case Conn::kOk: return Login::kOk;
    case Conn::kRootFailed: return Login::kRootFailed;
    case Conn::kStopped: return Login::kStopped;
    case Conn::kTimeout: return Login::kTimeout;
    case Conn::kConnectFailed: break;
  }
  return Login::kFailed;
}

bool FtpWorker::RunDownload(const FtpJob& job, const StopCheck& stop) {
  abort_.store(false, std::memory_order_relaxed);
  lastEnd_ = FtpEnd::kNone;
  Impl& h = *impl_;
  h.stop = &stop;
  StopScope scope{h};
  auto stopping = [&] { return h.Stopping(); };
  if (stopping()) {
    lastEnd_ = FtpEnd::kStopped;
    log_.Write(Pane::kWork, kStoppedLine, Colour::kRed);
    return false;
  }
  const std::function<void(const char*)> status = [&](const char* text) {
    if (onStatus_ && !stopping()) onStatus_(text);
  };
  ftp_detail::Steps steps{h, job, connections_, status};
  bool ok = true;
  Ran interrupted = Ran::kOk;
  lastCause_.clear();
  lastOverCap_ = false;
  h.cause.clear();
  auto failed = [&](const char* line) {
    lastCause_ = MaskedCause(h.cause, job);
    log_.Write(Pane::kWork, WithCause(line), Colour::kRed);
  };

  switch (steps.Connect()) {
    case Conn::kOk: break;
    case Conn::kStopped: interrupted = Ran::kStopped; break;
    case Conn::kTimeout: interrupted = Ran::kTimeout; break;
    case Conn::kConnectFailed:
      failed("错误：FTP访问失败");
      ok = false;
      break;
    case Conn::kRootFailed:
      failed("错误：FTP地址访问失败");
      ok = false;
      break;
  }

  std::string remote = job.remotePath;
  if (remote.empty() || remote.front() != '/') remote.insert(remote.begin(), '/');
  if (ok && interrupted == Ran::kOk) {
    long long size = -1;
    Ran r = Ran::kFailed;
    if (!HasControl(remote) && remote.back() != '/')
      r = steps.RemoteSize("/", remote, size);
    else
      h.cause = "文件路径无效：" + ClipForLog(remote);
    if (r == Ran::kOk && size < 0) {
      h.cause = "文件不存在或无法读取：" + ClipForLog(remote);
      log_.Write(Pane::kAnalysis, "错误：FTP文件不存在或无法读取：" + ClipForLog(remote), Colour::kRed);
      r = Ran::kFailed;
    } else if (r == Ran::kOk && job.maxFileBytes > 0 && static_cast<std::uint64_t>(size) > job.maxFileBytes) {
      // Refused before its first byte.
      h.cause = AnnouncedOverCapCause(static_cast<std::uint64_t>(size), job.maxFileBytes);
      log_.Write(Pane::kWork, "错误：" + h.cause + "，已放弃下载：" + ClipForLog(remote), Colour::kRed);
      lastOverCap_ = true;
      r = Ran::kFailed;
    }
    if (r == Ran::kOk) {
      struct stat st {};
      if (::stat(job.localPath.c_str(), &st) == 0) {
        // An existing local file: continued when the remote one is larger,
        // complete otherwise.
        Fd file(::open(job.localPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
          h.cause = "本地文件无法写入：" + job.localPath;
          r = Ran::kFailed;
        } else if (size > st.st_size) {
          r = steps.Fetch(remote, file.fd, st.st_size, size - st.st_size);
        }
      } else {
        Fd file(::open(job.localPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (file.fd < 0) h.cause = "本地文件无法创建：" + std::string(std::strerror(errno));
        r = file.fd < 0 ? Ran::kFailed : steps.Fetch(remote, file.fd, 0, size);
      }
      if (h.overrun) {
        // Whatever the server sends next time, its size cannot be trusted.
        lastOverCap_ = true;
        log_.Write(Pane::kWork, "错误：" + h.cause + "，已放弃下载：" + ClipForLog(remote), Colour::kRed);
      }
      if (onProgress_) onProgress_(HttpProgress{});
    }
    if (r == Ran::kStopped || r == Ran::kTimeout)
      interrupted = r;
    else if (r != Ran::kOk)
      ok = false;
    if (!ok) lastCause_ = MaskedCause(h.cause, job);
  }

  if (interrupted != Ran::kOk) {
    h.Close();
    status("放弃命令");  // shown after a time-out; a stop silences the panel
    NoteInterrupted(interrupted == Ran::kStopped);
    return false;
  }
  lastEnd_ = FtpEnd::kDone;
  return ok;
}

}  // namespace kestrin::net
