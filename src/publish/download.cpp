/*
 * Downloads the files named in an article's fields, saves them under new names in dated folders,
 * and rewrites the field text so that each source address becomes its public address.
 * DownloadArticleFiles hands each item either to the attribute scans (DownloadByType and
 * DownloadByUrlMark, which both run ScanAndFetch) or to DownloadUrlList, which takes one address
 * per line. All of these share one FileLists, whose sources, lower-cased keys and public URLs line
 * up by index, so an address met again is replaced without a second download. Each file is tried
 * up to the HTTP client's attempt budget, written to a ".tmp" file, and renamed into place only
 * when the file is not empty and, for picture names, when its bytes look like a picture. ctx.cause
 * and ctx.finalFailure carry a try's reason for failing and whether another try is pointless;
 * NewFile clears both before each file. A failed file ends the article unless the plan's forcepost
 * is set.
 */
#include "publish/download.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "net/curl_causes.h"
#include "net/fetch.h"
#include "net/http_client.h"
#include "pattern/rule_pattern.h"
#include "pattern/text_helpers.h"
#include "pattern/url.h"
#include "publish/download_content.h"
#include "publish/download_names.h"
#include "publish/watermark.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"

namespace kestrin::publish {
namespace {

using run::Colour;
using run::Pane;

constexpr const char* kFolderFailed = "错误：创建下载文件夹失败";
constexpr const char* kRetryLine = "状态：下载失败，尝试重新下载";
constexpr const char* kSavedAs = "状态：文件保存为:";
constexpr const char* kFileFailed = "状态：文件下载失败";
constexpr const char* kForcePost = "提示：已启用强制发布，继续处理本文";
constexpr const char* kStartDownload = "执行：开始下载文件:";
constexpr const char* kSixBlanks = "      ";
constexpr const char* kCrLf = "\r\n";

// kStopped means a stop request ended the tries, as distinct from the tries failing.
enum class Outcome { kOk, kFailed, kStopped };

void Work(DownloadContext& ctx, std::string_view text, Colour colour = Colour::kBlack) {
  ctx.log.Write(Pane::kWork, text, colour);
}

std::string Trimmed(std::string_view s) { return std::string(pattern::TrimBlanks(s)); }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && pattern::LowerAsciiCopy(s.substr(0, prefix.size())) ==
                                          pattern::LowerAsciiCopy(prefix);
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && pattern::LowerAsciiCopy(s.substr(s.size() - suffix.size())) ==
                                          pattern::LowerAsciiCopy(suffix);
}

bool IsFtpAddress(std::string_view address) { return StartsWithNoCase(address, "ftp://"); }

// The rule's file extensions, one a line: trimmed, lower-cased, joined by "|".
std::vector<std::string> Extensions(const storage::TRDataCj& cj) {
  std::vector<std::string> out;
  for (const std::string& line : FieldLines(cj.filetype))
    if (!line.empty()) out.push_back(pattern::LowerAsciiCopy(line));
  return out;
}

std::string Joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// Index of `address` in the source list, letter case ignored; -1 when absent.
long FindSource(const FileLists& lists, const std::string& address) {
  const std::string key = pattern::LowerAsciiCopy(address);
  for (std::size_t i = 0; i < lists.sources.size(); ++i)
    if (pattern::LowerAsciiCopy(lists.sources[i]) == key) return static_cast<long>(i);
  return -1;
}

// The date of the article's timestamp (14 digits).
FileDate DateOf(const std::string& timestamp) {
  FileDate d;
  // Any other length falls back to ArticleDate(""); atoi turns a non-digit field into 0.
  if (timestamp.size() != 14) return ArticleDate("");
  auto num = [&](std::size_t at, std::size_t n) { return std::atoi(timestamp.substr(at, n).c_str()); };
  d.year = num(0, 4);
  d.month = num(4, 2);
  d.day = num(6, 2);
  d.hour = num(8, 2);
  d.minute = num(10, 2);
  d.second = num(12, 2);
  return d;
}

// Sets file.DownFolder (made with all its missing levels) and the public
// prefix. False, with the red line, when the folder cannot be made.
bool Prepare(storage::TRDataFile& file, const storage::TRDataPlan& plan, DownloadContext& ctx,
             const std::string& timestamp, std::string& prefix) {
  const FileDate date = DateOf(timestamp);
  // The plan's own path wins over the context's default folder. The dated subpath built from
  // plan.ymdir is added only when there is a folder at all, so an empty folder reaches the failure
  // line.
  std::string folder = plan.filepath.empty() ? ctx.defaultFolder : plan.filepath;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  if (!folder.empty()) folder += DatedSubPath(plan.ymdir, date, '/');
  file.DownFolder = folder;
  if (folder.empty() || !pattern::EnsureFolder(folder)) {
    Work(ctx, kFolderFailed, Colour::kRed);
    return false;
  }
  // Uses the same date as the folder, so the public address mirrors the local path: post.URLfile,
  // then "/", then the dated subpath from post.ymupdir.
  prefix = file.post.URLfile;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  prefix += DatedSubPath(file.post.ymupdir, date, '/');
  return true;
}

// The new name of the next file, without extension.
std::string BaseName(const storage::TRDataFile& file, const storage::TRDataPlan& plan, const FileLists& lists,
                     const std::string& timestamp) {
  // The counter is publicUrls.size() + 1. For example, prename "p", id 7 and two public URLs so
  // far give "p7" + timestamp + "3". The number grows only as publicUrls grows.
  return plan.prename + std::to_string(file.id) + timestamp + std::to_string(lists.publicUrls.size() + 1);
}

std::string WithExtension(const std::string& base, const std::string& extension) {
  return extension.empty() ? base : base + "." + extension;
}

// Moves a finished temporary file to its final name. A missing or empty
// temporary file is not a finished download; the cause goes to ctx.cause.
bool PutInPlace(DownloadContext& ctx, const std::string& temporary, const std::string& final_path) {
  struct stat st {};
  // An answer without a body leaves no temporary file at all.
  if (::lstat(temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ctx.cause = "文件为空（0字节）";
    return false;
  }
  // On POSIX, rename replaces a file already at the final name.
  if (std::rename(temporary.c_str(), final_path.c_str()) != 0) {
    ctx.cause = std::string("文件无法移到最终位置：") + std::strerror(errno);
    return false;
  }
  return true;
}

// The extension of a file name: the text after its last ".".
std::string ExtensionOfName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// A file that will be served under a picture extension must be a picture of
// some format: a page, a script or anything else fails the file, with its
// cause saying what it is. Another format than the extension's is kept.
bool ContentFitsName(DownloadContext& ctx, const std::string& temporary, const std::string& final_name) {
  // Only names with a picture extension are checked; all other files pass.
  if (!IsPictureExtension(ExtensionOfName(final_name))) return true;
  std::string head;
  std::uint64_t size = 0;
  // An unreadable or empty file passes here, so that PutInPlace records the empty-file cause.
  if (!ReadHead(temporary, head, size) || size == 0) return true;  // PutInPlace says why
  if (LooksLikePicture(head)) return true;
  ctx.cause = "内容不是图片，而是" + DescribeContent(head) + "（" + std::to_string(size) + "字节）";
  // Another try would fetch the same content, so WithAttempts stops retrying.
  ctx.finalFailure = true;
  return false;
}

// The tries of one file within the attempt budget; the temporary file of the
// last try is removed when no try succeeded.
Outcome WithAttempts(DownloadContext& ctx, const std::string& temporary, const std::function<bool()>& attempt) {
  // The same budget applies to FTP tries. With a budget of 3, the retry line appears after tries 1
  // and 2 only. A stop is checked before each try, and a final failure ends the loop at once.
  const int budget = net::AttemptBudget(ctx.http);
  for (int i = 1; i <= budget; ++i) {
    if (ctx.state.StopRequested()) break;
    if (attempt()) return Outcome::kOk;
    if (ctx.finalFailure) break;
    if (i < budget && !ctx.state.StopRequested()) Work(ctx, kRetryLine, Colour::kGreen);
  }
  // Runs after both failure and stop. The caller passes the path the tries write to; for typed
  // downloads that is the base name plus ".tmp".
  std::remove(temporary.c_str());
  return ctx.state.StopRequested() ? Outcome::kStopped : Outcome::kFailed;
}

// A name that would not lie directly in the download folder is refused.
bool CheckName(DownloadContext& ctx, const std::string& folder, const std::string& name) {
  if (NameStaysInFolder(folder, name)) return true;
  Work(ctx, "错误：文件名无效，已拒绝下载:" + name, Colour::kRed);
  // LogResult shows this cause in the failure line.
  ctx.cause = "文件名无效";
  return false;
}

// Before each file: no cause from the file before.
void NewFile(DownloadContext& ctx) {
  ctx.cause.clear();
  ctx.finalFailure = false;
}

void Watermark(storage::TRDataFile& file, DownloadContext& ctx, const std::string& path) {
  std::string note;
  const int code = ApplyWatermark(file.key, path, &note);
  // The code comes from ApplyWatermark; any non-zero value is shown as a purple warning and does
  // not fail the file.
  if (code != 0) Work(ctx, WatermarkWarning(code), Colour::kPurple);
  // Why a picture was refused or decoded whole: the detail for the analysis
  // pane, beside the work pane's warning.
  if (!note.empty()) ctx.log.Write(Pane::kAnalysis, net::ClipForLog(note));
}

void LogResult(DownloadContext& ctx, Outcome outcome, const std::string& local) {
  // Three cases: saved, failed with a cause (clipped for the log), or a bare failure line, which
  // also covers a stop.
  if (outcome == Outcome::kOk)
    Work(ctx, std::string(kSavedAs) + kSixBlanks + local);
  else if (outcome == Outcome::kFailed && !ctx.cause.empty())
    Work(ctx, std::string(kFileFailed) + "（" + net::ClipForLog(ctx.cause) + "）", Colour::kRed);
  else
    Work(ctx, kFileFailed, Colour::kRed);
}

// After a file that failed for another reason than a stop: true when the
// article goes on (forcepost).
bool GoOnAfterFailure(const storage::TRDataPlan& plan, DownloadContext& ctx) {
  if (!plan.forcepost) return false;
  Work(ctx, kForcePost);
  return true;
}

// Steps 2 to 5 of DownloadByType and DownloadByUrlMark: the attribute scan
// with `capture` as the address group, then the new files in order.
bool ScanAndFetch(storage::TRDataFile& file, const storage::TRDataPlan& plan, DownloadContext& ctx,
                  const std::string& referer, FileLists& lists, std::string& text, const std::string& timestamp,
                  const std::string& prefix, const std::string& capture, bool typed) {
  // Only sources appended by this scan are fetched below; earlier ones belong to other items or
  // marks.
  const std::size_t start = lists.sources.size();
  // With filedownsign "src|href", this matches `src = "x.jpg"` and takes the address as group 1.
  // The address ends at a quote, a blank, ">" or "/>", and the capture itself excludes quotes and
  // ">".
  const std::string expression = "(?:" + file.cj.filedownsign + ")\\s*=\\s*[\"']?(" + capture +
                                 ")(?:[\"'\\s>]|/>)";
  std::vector<std::string> found;
  {
    const pattern::MatchList matches = pattern::RegexFindAll(expression, text, true);
    for (std::size_t m = 0; m < matches.size(); ++m) found.emplace_back(Trimmed(matches.group(m, 1)));
  }
  for (const std::string& address : found) {
    // Typed scans accept only http, https and ftp addresses; untyped scans accept any scheme
    // BeginsWithScheme sees.
    if (typed) {
      if (!StartsWithNoCase(address, "http://") && !StartsWithNoCase(address, "https://") &&
          !IsFtpAddress(address))
        continue;
    } else if (!pattern::BeginsWithScheme(address)) {
      continue;
    }
    const long k = FindSource(lists, address);
    // A new address is appended. A known one that already has a public URL is replaced at once. A
    // known one without a public URL yet, appended earlier in this same scan, is left for the loop
    // below.
    if (k < 0) {
      lists.keys.push_back(pattern::LowerAsciiCopy(address));
      lists.sources.push_back(address);
    } else if (static_cast<std::size_t>(k) < lists.publicUrls.size()) {
      text = pattern::ReplaceAllNoCase(text, lists.keys[k], lists.publicUrls[k]);
    }
  }

  const std::string& folder = file.DownFolder;
  // publicUrls gains an entry for every file, failed ones included, so it stays index-aligned with
  // sources and the BaseName counter keeps growing.
  for (std::size_t i = start; i < lists.sources.size(); ++i) {
    // A stop ends the scan without reporting a failure.
    if (ctx.state.StopRequested()) return true;
    NewFile(ctx);
    const std::string source = lists.sources[i];
    std::string name = BaseName(file, plan, lists, timestamp);
    Outcome outcome = Outcome::kFailed;
    if (typed) {
      // The extension is not known until the answer arrives, so the bare name is checked. The
      // lambda captures `name` by reference, and DownloadFileTyped sets it to the final name,
      // which local and address below then use.
      if (CheckName(ctx, folder, name + ".tmp")) {
        outcome = WithAttempts(ctx, folder + name + ".tmp", [&] {
          return DownloadFileTyped(file, ctx, referer, name, folder, source);
        });
      }
    } else {
      // Untyped files take their extension from the source address before any try.
      name = WithExtension(name, SafeExtensionOf(source));
      if (CheckName(ctx, folder, name + ".tmp")) {
        const std::string local = folder + name;
        outcome = WithAttempts(ctx, local + ".tmp", [&] { return DownloadFile(file, ctx, referer, local, source); });
      }
    }
    const std::string local = folder + name;
    const std::string address = prefix + name;
    lists.publicUrls.push_back(address);
    LogResult(ctx, outcome, local);
    // Replacement goes by the lower-cased key and ignores case, so every spelling of the address
    // in the text becomes the public address.
    if (outcome != Outcome::kFailed) {
      text = pattern::ReplaceAllNoCase(text, lists.keys[i], address);
      Watermark(file, ctx, local);
    } else if (!GoOnAfterFailure(plan, ctx)) {
      return false;
    }
  }
  return true;
}

// Downloads over HTTP into `temporary`; true when a usable answer arrived.
bool HttpToTemporary(storage::TRDataFile& file, DownloadContext& ctx, const std::string& referer,
                     const std::string& address, const std::string& temporary, net::HttpState& state) {
  const bool prepare = file.cj.isurlencode;
  // With isurlencode set, both the address and the referer go through PrepareUrl.
  const std::string url = prepare ? pattern::PrepareUrl(address) : address;
  const std::string ref = prepare && !referer.empty() ? pattern::PrepareUrl(referer) : referer;
  if (!ctx.http.HttpDownload(url, ref, file.cj.lgcookies, temporary, &state)) {
    ctx.cause = net::CauseInChinese(ctx.http.LastCause());
    // Over the size cap: the next try would fetch the same.
    if (ctx.http.LastEnd() == net::HttpEnd::kTooLarge) ctx.finalFailure = true;
    return false;
  }
  // The transfer worked, but an error status still fails the try; it is not final, so it is
  // retried.
  if (state.status >= 400) {
    // An error page is not the file.
    ctx.cause = net::StatusLineOf(state);
    ctx.log.Write(Pane::kAnalysis, "下载失败，服务器回答: " + ctx.cause);
    return false;
  }
  return true;
}

bool FtpToFile(storage::TRDataFile& file, DownloadContext& ctx, const std::string& localPath,
               const std::string& address) {
  const FtpUrl url = ParseFtpUrl(address);
  // An address with nothing to fetch cannot succeed on a retry, so this is a final failure.
  if (url.host.empty() || url.path.empty()) {
    ctx.cause = "FTP地址中没有服务器或文件路径";
    ctx.finalFailure = true;
    return false;
  }
  // ctx.ftpDownload is a callable; when none is set, FTP is unavailable.
  if (!ctx.ftpDownload) {
    Work(ctx, "错误：FTP下载不可用，无法下载:" + net::AddressForLog(address), Colour::kRed);
    ctx.cause = "FTP下载不可用";
    ctx.finalFailure = true;
    return false;
  }
  FtpDownloadRequest request;
  request.host = url.host;
  char* end = nullptr;
  const long port = std::strtol(url.port.c_str(), &end, 10);
  // Only a whole, all-digit port in 1..65535 is used: "2121" gives 2121, while "", "21a" and
  // "70000" all give 21.
  request.port = !url.port.empty() && end && *end == '\0' && port > 0 && port < 65536 ? static_cast<int>(port) : 21;
  request.user = url.user;
  request.password = url.password;
  request.remotePath = url.path;
  request.localPath = localPath + ".tmp";
  // readtimeout is in seconds; 0 or less means 60, so 60000 ms.
  request.timeoutMs = (ctx.settings.readtimeout > 0 ? ctx.settings.readtimeout : 60) * 1000;
  request.maxFileBytes = net::DownloadCapBytes(ctx.settings);
  request.proxyMode = file.post.ftpisproxy;
  request.proxyHost = file.post.ftpproxyURL;
  request.proxyPort = file.post.ftpproxyport;
  request.proxyUser = file.post.ftpproxyuser;
  request.proxyPassword = file.post.ftpproxypwd;
  std::string error;
  switch (ctx.ftpDownload(request, &error)) {
    case FtpDownloadResult::kOk:
      // The FTP worker writes to localPath + ".tmp"; the same content check and rename as for HTTP
      // follow.
      return ContentFitsName(ctx, request.localPath, localPath) && PutInPlace(ctx, request.localPath, localPath);
    // The FTP worker has written the stop and time-out lines itself.
    case FtpDownloadResult::kStopped: return false;
    case FtpDownloadResult::kTimedOut:
      ctx.cause = "FTP连接超时";
      return false;
    case FtpDownloadResult::kRefused:
      ctx.finalFailure = true;
      ctx.cause = error;
      return false;
    case FtpDownloadResult::kFailed:
      ctx.cause = error;
      return false;
  }
  return false;
}

// The waiting and the first line of every try.
bool BeginTry(storage::TRDataFile& file, DownloadContext& ctx, const std::string& address) {
  // Returning false when stopped during the wait skips the response timer entirely, so there is no
  // start without a stop.
  if (file.cj.accessdelay > 0 && !net::WaitUnlessStopped(ctx.state, file.cj.accessdelay)) return false;
  ctx.state.StartResponseTimer();
  Work(ctx, std::string(kStartDownload) + kSixBlanks + net::AddressForLog(address));
  return true;
}

}  // namespace

bool DownloadFile(storage::TRDataFile& file, DownloadContext& ctx, const std::string& referer,
                  const std::string& localPath, const std::string& address) {
  if (!BeginTry(file, ctx, address)) return false;
  bool ok;
  if (!IsFtpAddress(address)) {
    const std::string temporary = localPath + ".tmp";
    net::HttpState state;
    ok = HttpToTemporary(file, ctx, referer, address, temporary, state) &&
         ContentFitsName(ctx, temporary, localPath) && PutInPlace(ctx, temporary, localPath);
  } else {
    ok = FtpToFile(file, ctx, localPath, address);
  }
  // Reached on every path once BeginTry has succeeded, so the timer started there is always
  // stopped.
  ctx.state.StopResponseTimer();
  return ok;
}

bool DownloadFileTyped(storage::TRDataFile& file, DownloadContext& ctx, const std::string& referer,
                       std::string& name, const std::string& folder, const std::string& address) {
  if (!BeginTry(file, ctx, address)) return false;
  const std::string temporary = folder + name + ".tmp";
  net::HttpState state;
  bool ok = HttpToTemporary(file, ctx, referer, address, temporary, state);
  if (ok) {
    // The server's word for the extension: its file name or content type,
    // else the address it redirected to. It counts only when allowed.
    const std::string proposed = ResponseFileExt(state.rawHeaders);
    std::string extension;
    // Only the text after the last dot counts, so "photo.tar.gz" gives "gz"; it is trimmed but not
    // lower-cased here.
    if (proposed.find('.') != std::string::npos)
      extension = Trimmed(proposed.substr(proposed.rfind('.') + 1));
    // The redirect target is consulted only when the headers gave no extension.
    if (extension.empty() && !state.redirectUrl.empty()) extension = AddressExtension(state.redirectUrl);
    if (!extension.empty() && !ServerExtensionAllowed(extension, Extensions(file.cj))) {
      Work(ctx,
           "警告：服务器给出的扩展名“" + net::ClipForLog(extension, 40) + "”不在允许之列，文件改存为." +
               kHarmlessExtension,
           Colour::kPurple);
      // A refused extension is replaced, not dropped, so the file is still saved.
      extension = kHarmlessExtension;
    }
    const std::string final_name = WithExtension(name, extension);
    ok = CheckName(ctx, folder, final_name) && ContentFitsName(ctx, temporary, final_name) &&
         PutInPlace(ctx, temporary, folder + final_name);
    // The caller's `name` changes only on success.
    if (ok) name = final_name;
    // A transfer that arrived but was refused here removes its temporary file at once.
    if (!ok) std::remove(temporary.c_str());
  }
  ctx.state.StopResponseTimer();
  return ok;
}

bool DownloadByType(storage::TRDataFile& file, const storage::TRDataPlan& plan, DownloadContext& ctx,
                    const std::string& referer, FileLists& lists, std::string& text, const std::string& timestamp) {
  const std::vector<std::string> extensions = Extensions(file.cj);
  // With nothing configured there is nothing to do, and the article goes on.
  if (extensions.empty() || file.cj.filedownsign.empty()) return true;
  std::string prefix;
  if (!Prepare(file, plan, ctx, timestamp, prefix)) return false;
  // With extensions jpg and png this is `[^"'>]+\.(?:jpg|png)`.
  const std::string capture = "[^\"'>]+\\.(?:" + Joined(extensions, "|") + ")";
  return ScanAndFetch(file, plan, ctx, referer, lists, text, timestamp, prefix, capture, false);
}

bool DownloadByUrlMark(storage::TRDataFile& file, const storage::TRDataPlan& plan, DownloadContext& ctx,
                       const std::string& referer, FileLists& lists, std::string& text,
                       const std::string& timestamp) {
  if (Trimmed(file.cj.filedownurl).empty() || file.cj.filedownsign.empty()) return true;
  std::string prefix;
  if (!Prepare(file, plan, ctx, timestamp, prefix)) return false;
  for (const std::string& mark : FieldLines(file.cj.filedownurl)) {
    if (mark.empty()) continue;
    if (ctx.state.StopRequested()) return true;
    // The mark is matched literally anywhere inside the address, with any run of non-quote,
    // non-">" characters around it.
    const std::string capture = "[^\"'>]*" + pattern::EscapeLiteral(mark) + "[^\"'>]*";
    // Each mark runs its own scan over the text as already rewritten; sources found by an earlier
    // mark are replaced, not fetched again.
    if (!ScanAndFetch(file, plan, ctx, referer, lists, text, timestamp, prefix, capture, true)) return false;
  }
  return true;
}

bool DownloadUrlList(storage::TRDataFile& file, const storage::TRDataPlan& plan, DownloadContext& ctx,
                     const std::string& referer, FileLists& lists, std::string& text, const std::string& timestamp,
                     const std::string& fixedExtension) {
  // Empty text means nothing to fetch, and the article goes on.
  if (text.empty()) return true;
  std::string prefix;
  if (!Prepare(file, plan, ctx, timestamp, prefix)) return false;
  // Every line break becomes CR LF, so each address line can be found framed
  // by line breaks.
  std::string normal;
  normal.reserve(text.size() + 16);
  // "\r\n", a lone "\r" and a lone "\n" each become one CR LF, so "a\rb\n\nc" becomes
  // "a\r\nb\r\n\r\nc".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      normal += kCrLf;
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal += text[i];
    }
  }
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = normal.find(kCrLf, start);
    lines.push_back(normal.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  // The extra CR LF at both ends lets the first and last lines match the framed pattern too.
  // Because whole lines are compared, an address inside a longer line is never replaced. The frame
  // stays in the text.
  text = kCrLf + normal + kCrLf;

  const std::vector<std::string> extensions = Extensions(file.cj);
  const std::vector<std::string> marks = FieldLines(file.cj.filedownurl);
  // A fixed extension is used only when SafeExtension accepts it; otherwise a notice is written
  // and it is ignored.
  const std::string fixed = SafeExtension(fixedExtension) ? fixedExtension : std::string();
  if (!fixedExtension.empty() && fixed.empty())
    Work(ctx, "提示：指定的扩展名无效，已忽略:" + fixedExtension);
  const std::string& folder = file.DownFolder;

  for (const std::string& line : lines) {
    if (ctx.state.StopRequested()) return true;
    const long k = FindSource(lists, line);
    if (k >= 0) {
      // A known source without a public URL stops the article.
      if (static_cast<std::size_t>(k) >= lists.publicUrls.size()) return false;
      text = pattern::ReplaceAllNoCase(text, kCrLf + line + kCrLf, kCrLf + lists.publicUrls[k] + kCrLf);
      continue;
    }
    // Blank lines and plain text have no scheme and stay as they are.
    if (!pattern::BeginsWithScheme(line)) continue;

    NewFile(ctx);
    const std::string base = BaseName(file, plan, lists, timestamp);
    std::string name = base;
    bool matched = false;
    bool typed = false;
    // The extension test applies only to lines without ">". The first listed extension that ends
    // the line decides, but the name takes SafeExtensionOf(line).
    if (line.find('>') == std::string::npos) {
      for (const std::string& ext : extensions) {
        if (EndsWithNoCase(line, "." + ext)) {
          matched = true;
          name = WithExtension(base, SafeExtensionOf(line));
          break;
        }
      }
    }
    // Otherwise the first mark the line starts with decides: the fixed extension if there is one,
    // else a typed download whose extension comes from the server.
    if (!matched) {
      for (const std::string& mark : marks) {
        if (!StartsWithNoCase(line, mark)) continue;
        matched = true;
        if (!fixed.empty())
          name = WithExtension(base, fixed);
        else
          typed = true;
        break;
      }
    }
    // A line that matches neither test stays unchanged.
    if (!matched) continue;

    Outcome outcome = Outcome::kFailed;
    if (CheckName(ctx, folder, name + ".tmp")) {
      if (typed) {
        // The temporary file is base + ".tmp" because `name` has no extension yet;
        // DownloadFileTyped sets `name` on success.
        outcome = WithAttempts(ctx, folder + base + ".tmp",
                               [&] { return DownloadFileTyped(file, ctx, referer, name, folder, line); });
      } else {
        const std::string local = folder + name;
        outcome = WithAttempts(ctx, local + ".tmp", [&] { return DownloadFile(file, ctx, referer, local, line); });
      }
    }
    const std::string local = folder + name;
    const std::string address = prefix + name;
    LogResult(ctx, outcome, local);
    if (outcome != Outcome::kFailed) {
      Watermark(file, ctx, local);
      text = pattern::ReplaceAllNoCase(text, kCrLf + line + kCrLf, kCrLf + address + kCrLf);
      // Unlike ScanAndFetch, the lists grow only on success, so a failed address that appears
      // again is tried again.
      lists.publicUrls.push_back(address);
      lists.keys.push_back(pattern::LowerAsciiCopy(line));
      lists.sources.push_back(line);
    } else if (!GoOnAfterFailure(plan, ctx)) {
      return false;
    }
  }
  return true;
}

bool DownloadArticleFiles(storage::TRDataFile& file, const storage::TRDataPlan& plan, DownloadContext& ctx) {
  if (!file.cj.down) return true;
  // One timestamp for the whole article, so every file shares its date in names, folders and
  // public prefixes.
  const std::string timestamp = Timestamp14(ArticleDate(file.posttime));
  FileLists lists;
  bool ok = true;
  for (storage::TRParaItem& item : file.paraitems) {
    if (pattern::TrimBlanks(item.postname).empty()) continue;
    std::string referer;
    // The referer is the page at the item's level when that index is in range, else the article's
    // link.
    if (item.level >= 0 && static_cast<std::size_t>(item.level) < file.pageurl.size())
      referer = file.pageurl[static_cast<std::size_t>(item.level)];
    if (referer.empty()) referer = file.link;
    if (item.hasfiles) {
      // Both scans work on the same item text, and the mark scan runs only when the type scan did
      // not fail.
      ok = DownloadByType(file, plan, ctx, referer, lists, item.value, timestamp) &&
           DownloadByUrlMark(file, plan, ctx, referer, lists, item.value, timestamp);
    } else if (item.isfileurl) {
      ok = DownloadUrlList(file, plan, ctx, referer, lists, item.value, timestamp, Trimmed(item.extname));
    }
    // The first failing item ends the loop; the remaining items are not processed.
    if (!ok) break;
  }
  // Written even when the article failed, and it lists every public URL gathered, including those
  // scans assigned to failed files.
  file.FileList = Trimmed(Joined(lists.publicUrls, ","));
  return ok;
}

}  // namespace kestrin::publish
