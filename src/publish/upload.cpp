#include "publish/upload.h"

#include <algorithm>

#include "net/fetch.h"
#include "net/ftp_worker.h"
#include "pattern/text_helpers.h"
#include "publish/download_names.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"
#include "storage/records.h"

namespace kestrin::publish {

namespace {

using run::Colour;
using run::Pane;

// The slash is excluded because it separates segments.
bool ValidSegmentChar(char c) {
  return c != '\\' && c != '/' && c != ':' && c != '"' && c != '<' && c != '>' && c != '|';
}

// "/" or one or more "/segment" followed by a final "/".
bool ValidRemoteFolder(const std::string& folder) {
  // Example: "/a/b/" passes; "/a//" fails on the empty second segment, "a/" on the missing leading
  // slash.
  if (folder.empty() || folder.front() != '/' || folder.back() != '/') return false;
  if (folder == "/") return true;
  std::size_t at = 1;
  while (at < folder.size()) {
    std::size_t next = folder.find('/', at);
    if (next == std::string::npos || next == at) return false;
    for (std::size_t i = at; i < next; ++i)
      if (!ValidSegmentChar(folder[i])) return false;
    at = next + 1;
  }
  return true;
}

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Entries of a CR LF list, blank lines left out.
std::size_t CountEntries(const std::string& pending) {
  std::size_t count = 0, at = 0;
  // The <= bound makes the text after the last LF its own piece; Trim strips the CR before each
  // LF, so "a\r\n\r\nb" counts 2.
  while (at <= pending.size()) {
    std::size_t next = pending.find('\n', at);
    if (next == std::string::npos) next = pending.size();
    if (!Trim(pending.substr(at, next - at)).empty()) ++count;
    at = next + 1;
  }
  return count;
}

// The list without its last entry (the one the worker was working on).
std::string DropLastEntry(const std::string& pending) {
  std::string trimmed = Trim(pending);
  // Example: "a\r\nb\r\nc" gives "a\r\nb"; a single entry gives the empty list.
  const std::size_t cut = trimmed.find_last_of('\n');
  if (cut == std::string::npos) return {};
  return Trim(trimmed.substr(0, cut));
}

}  // namespace

std::string RemoteUploadFolder(const std::string& pathfile, int ymupdir, const std::string& posttime) {
  std::string folder = pathfile;
  // Example: pathfile "up\img" becomes "/up/img/", an empty pathfile becomes "/".
  std::replace(folder.begin(), folder.end(), '\\', '/');
  if (folder.empty() || folder.back() != '/') folder += '/';
  if (folder.front() != '/') folder.insert(folder.begin(), '/');
  // ymupdir outside 1..3 adds no dated sub-path.
  if (ymupdir >= 1 && ymupdir <= 3) folder += DatedSubPath(ymupdir, ArticleDate(posttime), '/');
  return ValidRemoteFolder(folder) ? folder : std::string();
}

bool UploadArticleFiles(storage::TRDataFile& file, const storage::TRDataPlan& plan, UploadContext& ctx) {
  // Nothing to upload counts as success, so the article goes on.
  if (!file.cj.down || !file.post.FTP || Trim(file.FileList).empty()) return true;
  ctx.log.Write(Pane::kWork, "状态：FTP上传开始");
  ctx.state.StartResponseTimer();
  auto finish = [&](bool outcome) {
    ctx.state.StopResponseTimer();
    // With forcepost the step answers true whatever happened, but the timer is still stopped.
    return plan.forcepost ? true : outcome;
  };
  if (ctx.state.StopRequested()) return finish(false);

  const std::string folder = RemoteUploadFolder(file.post.pathfile, file.post.ymupdir, file.posttime);
  if (folder.empty()) {
    ctx.log.Write(Pane::kWork, "错误：FTP附件目录参数错误，请检查设置", Colour::kRed);
    ctx.state.StopResponseTimer();
    return false;
  }

  // Settings with attempts 0 or below get two tries per file.
  const int budget = ctx.settings.attempts > 0 ? ctx.settings.attempts : 2;
  net::TRDataFTP data;
  data.delay = file.post.ftpdelay;
  std::string pending = file.FileList;
  // The step of 2 skips the CR LF just inserted: "a.jpg,b.jpg" becomes "a.jpg\r\nb.jpg".
  for (std::size_t at = 0; (at = pending.find(',', at)) != std::string::npos; at += 2)
    pending.replace(at, 1, "\r\n");
  data.pending = Trim(pending);
  data.triesLeft = budget;

  net::FtpJob job;
  job.remotePath = folder;
  job.host = Trim(file.post.FTPserver);
  job.port = file.post.FTPport > 0 ? file.post.FTPport : 21;
  job.user = file.post.FTPuser;
  job.password = file.post.FTPpsw;
  job.passive = file.post.FTPpasv;
  job.localPath = file.DownFolder;
  job.forcepost = plan.forcepost;
  job.deldownfile = plan.deldownfile;
  job.attempts = budget;
  // Seconds to milliseconds, widened to long before multiplying; an unset timeout gives 60000.
  job.timeoutMs = static_cast<long>(ctx.settings.readtimeout > 0 ? ctx.settings.readtimeout : 60) * 1000;
  job.ftpisproxy = file.post.ftpisproxy;
  job.ftpproxyurl = file.post.ftpproxyURL;
  job.ftpproxyport = file.post.ftpproxyport;
  job.ftpproxyuser = file.post.ftpproxyuser;
  job.ftpproxypwd = file.post.ftpproxypwd;

  bool outcome = false;
  for (;;) {
    if (ctx.state.StopRequested()) {
      outcome = false;
      break;
    }
    if (data.delay >= 1 && !net::WaitUnlessStopped(ctx.state, data.delay)) {
      outcome = false;
      break;
    }
    // Cleared before each pass so an earlier pass's result cannot carry over.
    data.result = false;
    // The worker watches the stop flag and the time-outs itself and writes
    // the stop and time-out lines.
    outcome = ctx.ftp.RunUpload(job, data, [&] { return ctx.state.StopRequested(); });
    // A stop flag raised after the worker returned also counts as a stop.
    const bool stopped = ctx.ftp.LastEnd() == net::FtpEnd::kStopped || ctx.state.StopRequested();
    if (stopped) {
      outcome = false;
      break;
    }
    if (!outcome) {
      if (data.triesLeft > 0) {
        ctx.log.Write(Pane::kWork, "状态：FTP尝试重新上传附件", Colour::kGreen);
      } else if (CountEntries(data.pending) >= 2) {
        // The file in hand failed all its tries: drop it so the others still go.
        data.pending = DropLastEntry(data.pending);
        data.triesLeft = budget;
      }
    }
    ctx.state.ResetResponseTimer();
    // Ends on success or when triesLeft is zero or below after the drop step; with one file left
    // nothing is dropped and the loop ends.
    if (outcome || data.triesLeft <= 0) break;
  }
  return finish(outcome);
}

FtpDownloader MakeFtpDownloader(net::FtpWorker& ftp, run::RunState& state) {
  // The function holds references, so the worker and the run state must outlive it.
  return [&ftp, &state](const FtpDownloadRequest& request, std::string* error) {
    net::FtpJob job;
    job.host = request.host;
    job.port = request.port;
    job.user = request.user;
    job.password = request.password;
    job.remotePath = request.remotePath;
    job.localPath = request.localPath;
    job.timeoutMs = request.timeoutMs;
    job.ftpisproxy = request.proxyMode;
    job.ftpproxyurl = request.proxyHost;
    job.ftpproxyport = request.proxyPort;
    job.ftpproxyuser = request.proxyUser;
    job.ftpproxypwd = request.proxyPassword;
    job.maxFileBytes = request.maxFileBytes;
    if (error) error->clear();
    // A stop and a time-out have their own results; any other end passes the worker's cause on
    // through error.
    if (ftp.RunDownload(job, [&state] { return state.StopRequested(); })) return FtpDownloadResult::kOk;
    switch (ftp.LastEnd()) {
      case net::FtpEnd::kStopped: return FtpDownloadResult::kStopped;
      case net::FtpEnd::kTimeout: return FtpDownloadResult::kTimedOut;
      default:
        // The worker has written its own lines; the cause goes on to the
        // download's failure line.
        if (error) *error = ftp.LastCause();
        return ftp.LastSizeRefused() ? FtpDownloadResult::kRefused : FtpDownloadResult::kFailed;
    }
  };
}

}  // namespace kestrin::publish
