// The program's cookie store: one file in curl's Netscape cookie format in
// the data folder, shared by the HTTP client and the embedded browser. The
// client keeps the file's cookies in memory, reads the file again before a
// request when its identity, size or times have changed since, and saves it
// after a response that set cookies. The file is created with mode 0600: it
// holds login sessions. Within the process every read-change-write of one
// jar file holds that file's lock (CookieJar::FileMutex), and a writer merges
// its own changes into the file as it stands rather than writing its whole
// view over it, so clients on several threads never lose each other's cookies.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::net {

struct Cookie {
  std::string domain;              // without a leading "."
  bool include_subdomains = false;  // a Domain= cookie: also sent to sub-domains
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  std::int64_t expires = 0;  // Unix time; 0 for a session cookie
  std::string name;
  std::string value;
};

class CookieJar {
 public:
  explicit CookieJar(std::string path);

  const std::string& path() const { return path_; }

  // Creates an empty jar (mode 0600) when none exists. False when it cannot.
  bool EnsureFile() const;
  // The cookies of the file; unreadable lines are skipped.
  std::vector<Cookie> Load() const;
  // Replaces the file (written beside it, then renamed) with mode 0600.
  bool Save(const std::vector<Cookie>& cookies) const;
  // Loads the file, lets `change` edit its cookies and saves them, all under
  // the file's lock. False when the file cannot be written.
  bool Update(const std::function<void(std::vector<Cookie>&)>& change) const;
  // The process-wide lock of this jar's file (one per absolute path): held
  // around every load-change-save of it.
  std::mutex& FileMutex() const;
  // How many times this process has saved the file: a reader that saw the
  // same count and the same file identity has seen the same contents (the
  // file's times are too coarse to tell quick saves apart).
  std::uint64_t Saves() const;

  // "name=value; name=value" of the unexpired cookies that a request to
  // `url` carries, longest paths first; empty when none or the URL has no host.
  std::string CookiesFor(std::string_view url) const;
  // Stores one cookie given as a Set-Cookie value ("name=value; expires=...;
  // path=...; domain=...") as if `url` had set it; a cookie of the same
  // domain, path and name is replaced, an expired one removed. False for a
  // line without a cookie name, an address without a host, a foreign domain,
  // or when the file cannot be written.
  bool Store(std::string_view url, std::string_view set_cookie) const;

 private:
  struct FileState;
  std::string path_;
  FileState* file_;  // the process's record of this file, kept for the process's life
};

// One line of the file's format (Netscape, as libcurl writes and lists
// cookies) read into a cookie; false for a comment or a malformed line.
bool ParseCookieLine(std::string_view line, Cookie& cookie);
// Whether two cookies are the same one (domain, path and name).
bool SameCookieKey(const Cookie& a, const Cookie& b);
bool SameCookie(const Cookie& a, const Cookie& b);
// `file` with the changes that turned `base` into `mine`: cookies of `base`
// missing from `mine` are removed, cookies of `mine` that are new or differ
// from `base` are set; the rest of `file` (others' changes) stays as it is.
std::vector<Cookie> MergeCookieChanges(std::vector<Cookie> file, const std::vector<Cookie>& base,
                                       const std::vector<Cookie>& mine);

// The line stored for one entry of WriteStoreCookies: the trimmed line, ";"
// when it does not already end in one, then the far expiry date.
std::string StoreCookieLine(std::string_view line);

// The cookie text the store holds for `url` ("" when none or on any error).
std::string ReadStoreCookies(const CookieJar& jar, std::string_view url);
// Stores every non-blank line of `lines` (CR LF or LF separated) for `url`,
// each made to last until 2050. Stops at the first line the store refuses and
// answers false; false too for a text without any cookie line.
bool WriteStoreCookies(const CookieJar& jar, std::string_view url, std::string_view lines);

}  // namespace kestrin::net
