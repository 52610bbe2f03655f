/*
 * Keeps cookies in a Netscape-format text file and answers two questions about it: which cookies a
 * URL carries (CookiesFor) and how a Set-Cookie value changes the file (Store). Reads go through
 * Load, which parses each line with ParseCookieLine. Writes go through Update, which holds the
 * file's mutex from a process-wide registry while it loads the file, lets a callback edit the
 * list, and saves it through a temporary file and a rename. MergeCookieChanges folds one writer's
 * edits into the file's current cookies by domain, path and name.
 */
#include "net/cookie_jar.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace kestrin::net {
namespace {

constexpr std::string_view kHeader = "# Netscape HTTP Cookie File\n";
// A line with this prefix is an HttpOnly cookie, not a comment; Save writes such cookies back the
// same way.
constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";
constexpr std::string_view kFarExpiry = "expires = Sat, 01-Jan-2050 00:00:00 GMT";

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct UrlParts {
  bool ok = false;
  bool https = false;
  std::string host;  // lower case
  std::string path;  // starts with "/"
};

UrlParts ParseUrl(std::string_view url) {
  UrlParts parts;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return parts;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK) return parts;
  auto get = [&](CURLUPart part, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, 0) != CURLUE_OK || !v) return false;
    out = v;
    curl_free(v);
    return true;
  };
  std::string scheme;
  if (!get(CURLUPART_SCHEME, scheme) || !get(CURLUPART_HOST, parts.host)) return parts;
  if (!get(CURLUPART_PATH, parts.path) || parts.path.empty()) parts.path.assign(1, '/');  // not = "/": GCC 12 warns falsely (-Wrestrict)
  parts.host = Lower(parts.host);
  parts.https = Lower(scheme) == "https";
  parts.ok = !parts.host.empty();
  return parts;
}

// An exact host always matches; a Domain cookie also matches a sub-domain, where the byte before
// the suffix must be a dot: "example.com" matches "a.example.com" but not "badexample.com".
bool DomainMatches(const Cookie& c, const std::string& host) {
  if (host == c.domain) return true;
  return c.include_subdomains && host.size() > c.domain.size() &&
         host.compare(host.size() - c.domain.size(), c.domain.size(), c.domain) == 0 &&
         host[host.size() - c.domain.size() - 1] == '.';
}

// Prefix match at a path boundary: cookie path "/docs" matches "/docs" and "/docs/a" but not
// "/docsx". cookie_path must be non-empty for back(), and the paths this file builds never are.
bool PathMatches(const std::string& cookie_path, const std::string& path) {
  if (path.compare(0, cookie_path.size(), cookie_path) != 0) return false;
  return path.size() == cookie_path.size() || cookie_path.back() == '/' ||
         path[cookie_path.size()] == '/';
}

// The directory of a request path, the default path of a cookie it sets.
std::string DefaultPath(const std::string& path) {
  // "/a/b/page" gives "/a/b"; "/page", or a path without a slash, gives "/".
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

bool Expired(const Cookie& c, std::int64_t now) { return c.expires != 0 && c.expires <= now; }

}  // namespace

bool ParseCookieLine(std::string_view line, Cookie& c) {
  // The HttpOnly prefix is tested before the comment check because it also starts with "#".
  if (line.substr(0, kHttpOnlyPrefix.size()) == kHttpOnlyPrefix) {
    c.http_only = true;
    line.remove_prefix(kHttpOnlyPrefix.size());
  } else if (line.empty() || line.front() == '#') {
    return false;
  }
  std::vector<std::string_view> f;
  std::size_t start = 0;
  for (;;) {
    auto tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // At least six fields are needed; a missing seventh gives an empty value, and a non-numeric
  // expiry reads as 0, a session cookie.
  if (f.size() < 6) return false;
  std::string_view domain = f[0];
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (domain.empty()) return false;
  c.domain = Lower(domain);
  c.include_subdomains = f[1] == "TRUE";
  c.path = f[2].empty() ? "/" : std::string(f[2]);
  c.secure = f[3] == "TRUE";
  c.expires = std::strtoll(std::string(f[4]).c_str(), nullptr, 10);
  c.name = f[5];
  c.value = f.size() > 6 ? std::string(f[6]) : std::string();
  // getline leaves the CR of a CR LF file on the last field.
  if (!c.value.empty() && c.value.back() == '\r') c.value.pop_back();
  return true;
}

bool SameCookieKey(const Cookie& a, const Cookie& b) {
  return a.domain == b.domain && a.path == b.path && a.name == b.name;
}

bool SameCookie(const Cookie& a, const Cookie& b) {
  return SameCookieKey(a, b) && a.include_subdomains == b.include_subdomains && a.secure == b.secure &&
         a.http_only == b.http_only && a.expires == b.expires && a.value == b.value;
}

// Example: with base {A=1, B=2}, mine {A=1, C=3} and file {A=1, B=2, D=4}, B is dropped, A is
// skipped as unchanged, and C is appended, giving {A=1, D=4, C=3}. A changed cookie in mine
// replaces whatever the file holds under that key.
std::vector<Cookie> MergeCookieChanges(std::vector<Cookie> file, const std::vector<Cookie>& base,
                                       const std::vector<Cookie>& mine) {
  auto find = [](const std::vector<Cookie>& in, const Cookie& c) {
    return std::find_if(in.begin(), in.end(), [&](const Cookie& o) { return SameCookieKey(o, c); });
  };
  for (const Cookie& b : base)
    if (find(mine, b) == mine.end())
      std::erase_if(file, [&](const Cookie& o) { return SameCookieKey(o, b); });
  for (const Cookie& m : mine) {
    auto was = find(base, m);
    if (was != base.end() && SameCookie(*was, m)) continue;
    std::erase_if(file, [&](const Cookie& o) { return SameCookieKey(o, m); });
    file.push_back(m);
  }
  return file;
}

// State shared by every jar naming the same file: the lock for its read-change-write and the count
// of successful saves.
struct CookieJar::FileState {
  std::mutex mutex;
  std::atomic<std::uint64_t> saves{0};
};

CookieJar::CookieJar(std::string path) : path_(std::move(path)) {
  // One record per file, whatever name a jar was given for it.
  static std::mutex guard;
  // Entries are never removed, so file_ stays valid for the rest of the process; when the path
  // cannot be made absolute, the path as given is the key.
  static std::map<std::string, std::unique_ptr<FileState>> files;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path_, ec);
  std::string key = ec ? path_ : absolute.lexically_normal().string();
  std::lock_guard<std::mutex> lock(guard);
  std::unique_ptr<FileState>& state = files[key];
  if (!state) state = std::make_unique<FileState>();
  file_ = state.get();
}

std::mutex& CookieJar::FileMutex() const { return file_->mutex; }

std::uint64_t CookieJar::Saves() const { return file_->saves.load(); }

// std::mutex is not recursive, so `change` must not call Update or take this file's lock.
// EnsureFile comes first, so a missing file gets its header before Load reads it.
bool CookieJar::Update(const std::function<void(std::vector<Cookie>&)>& change) const {
  std::lock_guard<std::mutex> lock(FileMutex());
  if (!EnsureFile()) return false;
  std::vector<Cookie> all = Load();
  change(all);
  return Save(all);
}

bool CookieJar::EnsureFile() const {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // An existing file counts as success; O_EXCL keeps the header write away from it.
  if (fd < 0) return errno == EEXIST;
  bool ok = ::write(fd, kHeader.data(), kHeader.size()) == static_cast<ssize_t>(kHeader.size());
  ::close(fd);
  return ok;
}

std::vector<Cookie> CookieJar::Load() const {
  std::vector<Cookie> cookies;
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    Cookie c;
    if (ParseCookieLine(line, c)) cookies.push_back(std::move(c));
  }
  return cookies;
}

bool CookieJar::Save(const std::vector<Cookie>& cookies) const {
  std::string text(kHeader);
  for (const Cookie& c : cookies) {
    if (c.http_only) text += kHttpOnlyPrefix;
    if (c.include_subdomains) text += '.';
    text += c.domain + '\t' + (c.include_subdomains ? "TRUE" : "FALSE") + '\t' + c.path + '\t' +
            (c.secure ? "TRUE" : "FALSE") + '\t' + std::to_string(c.expires) + '\t' + c.name +
            '\t' + c.value + '\n';
  }
  // A new file of a fresh name beside the jar (mkstemp: created exclusively,
  // mode 0600, never through an existing name or link), then renamed over
  // the jar: the rename replaces a link named like the jar, not its target.
  std::string temp = path_ + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Each step runs even after an earlier one failed, so the descriptor is always closed; ok stays
  // true only if every step succeeded.
  bool ok = ::fchmod(fd, 0600) == 0;
  ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ok;
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  // On any failure the temporary file is removed and the jar is left as it was; saves counts only
  // completed renames.
  if (!ok || std::rename(temp.c_str(), path_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  ++file_->saves;
  return true;
}

std::string CookieJar::CookiesFor(std::string_view url) const {
  UrlParts u = ParseUrl(url);
  if (!u.ok) return {};
  std::int64_t now = std::time(nullptr);
  // The file is read on every call; pointers into `all` stay valid because it is not changed
  // afterwards.
  std::vector<Cookie> all = Load();
  std::vector<const Cookie*> hits;
  for (const Cookie& c : all) {
    if (Expired(c, now) || (c.secure && !u.https) || !DomainMatches(c, u.host) ||
        !PathMatches(c.path, u.path))
      continue;
    hits.push_back(&c);
  }
  // stable_sort keeps file order among cookies of equal path length; the result looks like "a=1;
  // b=2".
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
  std::string text;
  for (const Cookie* c : hits) {
    if (!text.empty()) text += "; ";
    text += c->name + '=' + c->value;
  }
  return text;
}

bool CookieJar::Store(std::string_view url, std::string_view set_cookie) const {
  UrlParts u = ParseUrl(url);
  if (!u.ok) return false;
  Cookie c;
  c.domain = u.host;
  c.path = DefaultPath(u.path);

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto semi = set_cookie.find(';', start);
    parts.push_back(Trim(set_cookie.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start)));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  auto eq = parts[0].find('=');
  // "=v" and text without "=" are refused; a tab, CR or LF in the name or value would break the
  // file's tab-separated lines.
  if (eq == std::string_view::npos || eq == 0) return false;
  c.name = Trim(parts[0].substr(0, eq));
  c.value = Trim(parts[0].substr(eq + 1));
  if (c.name.empty() || c.name.find_first_of("\t\r\n") != std::string::npos ||
      c.value.find_first_of("\t\r\n") != std::string::npos)
    return false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view attr = parts[i];
    auto aeq = attr.find('=');
    std::string key = Lower(Trim(attr.substr(0, aeq)));
    std::string value(aeq == std::string_view::npos ? std::string_view() : Trim(attr.substr(aeq + 1)));
    if (key == "expires") {
      time_t t = curl_getdate(value.c_str(), nullptr);
      // curl_getdate gives -1 for an unparsable date, which is ignored. A date at or before the
      // epoch becomes 1, so the cookie counts as expired rather than as a session cookie. Expires
      // and Max-Age both set `expires`, so whichever comes later in the line wins.
      if (t != -1) c.expires = t <= 0 ? 1 : t;
    } else if (key == "max-age") {
      char* end = nullptr;
      long long age = std::strtoll(value.c_str(), &end, 10);
      // The whole value must be a number, so "60s" is ignored; an age of 0 or less means expired.
      if (end && *end == '\0' && !value.empty()) c.expires = age <= 0 ? 1 : std::time(nullptr) + age;
    } else if (key == "path") {
      if (!value.empty() && value.front() == '/') c.path = value;
    } else if (key == "domain") {
      std::string d = Lower(value);
      if (!d.empty() && d.front() == '.') d.erase(0, 1);
      if (d.empty()) continue;
      Cookie probe;
      probe.domain = d;
      probe.include_subdomains = true;
      // A Domain that does not cover the request host refuses the whole cookie; an empty one is
      // skipped and the cookie stays host-only.
      if (!DomainMatches(probe, u.host)) return false;
      c.domain = d;
      c.include_subdomains = true;
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "httponly") {
      c.http_only = true;
    }
  }

  // An expired cookie removes any stored cookie of the same key and is not added, which is how a
  // server deletes a cookie.
  return Update([&](std::vector<Cookie>& all) {
    std::erase_if(all, [&](const Cookie& o) { return SameCookieKey(o, c); });
    if (!Expired(c, std::time(nullptr))) all.push_back(c);
  });
}

std::string StoreCookieLine(std::string_view line) {
  std::string text(Trim(line));
  // "sid=abc" becomes "sid=abc;expires = ..."; Store trims each part, so the missing space does no
  // harm, and the far expiry comes last, so it wins over an earlier Expires or Max-Age.
  if (text.empty() || text.back() != ';') text += ';';
  text += kFarExpiry;
  return text;
}

std::string ReadStoreCookies(const CookieJar& jar, std::string_view url) { return jar.CookiesFor(url); }

bool WriteStoreCookies(const CookieJar& jar, std::string_view url, std::string_view lines) {
  bool stored = false;
  std::size_t start = 0;
  // `<=` lets the text after the last newline be read even when it is empty; start then moves past
  // the end to stop. An empty text gives one blank line and false.
  while (start <= lines.size()) {
    auto nl = lines.find('\n', start);
    std::string_view line = lines.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? lines.size() + 1 : nl + 1;
    if (Trim(line).empty()) continue;
    // Lines stored before a refused one stay in the file.
    if (!jar.Store(url, StoreCookieLine(line))) return false;
    stored = true;
  }
  return stored;
}

}  // namespace kestrin::net
