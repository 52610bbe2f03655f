// The FTP worker: every FTP transfer of the program (attachment uploads and
// ftp:// downloads) goes through one FtpWorker over one reused libcurl handle.
//
// Use:
//
//   net::FtpWorker ftp(log);                 // one per program; owns the connection
//   net::FtpJob job;                         // host, port, user, password, passive,
//   job.host = "files.example.com";          // proxy fields, paths, time-outs
//   job.remotePath = "/pub/a.zip";           // download: the remote file
//   job.localPath = folder + "/a.zip";       // download: the local file
//   job.timeoutMs = settings.readtimeout * 1000;
//   bool ok = ftp.RunDownload(job, [&] { return state.StopRequested(); });
//
//   net::TRDataFTP data;                     // upload: the shared upload state
//   data.pending = "a.jpg\r\nb.zip";         // entries, one per line
//   data.triesLeft = job.attempts;           // the attempt budget
//   job.remotePath = "/up/2024/";            // upload: the remote folder, "/" ... "/"
//   job.localPath = downFolder;              // upload: the local folder
//   bool ok = ftp.RunUpload(job, data, stop);  // data.pending shrinks as entries are dealt with
//
// Both calls run the job on the calling thread and return when it has ended:
// done, failed, stopped or timed out. They write the job's own log lines to the
// work pane, and on a stop "状态：中止运行" (red) or on a time-out
// "状态：FTP连接超时" (blue), so a caller adds neither. A stop is seen within
// about 10 ms: the stop check is asked while the transfer runs, and Abort()
// may be called from any thread. Two time limits hold for every transfer: no
// progress for `timeoutMs`, and the whole transfer longer than
// `transferLimitMs`.
//
// The control connection stays open between jobs and is reused while the
// next job names the same server, port, account, passive mode and proxy; any
// other job closes it (QUIT) and opens a new one. After a failed connection,
// a stop or a time-out the connection is closed.
//
// No password (of the server or the proxy) is ever written to a log line, a
// status text or an error text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/http_client.h"  // HttpProgress: the front's progress bar follows FTP as it follows HTTP

namespace kestrin::run {
class LogSink;
}

namespace kestrin::net {

// One job. Field names follow the publish rule's where it supplies them.
struct FtpJob {
  std::string host;
  int port = 21;
  std::string user = "anonymous";
  std::string password;
  bool passive = true;  // FTPpasv
  // Proxy: 0 none, 1 an HTTP proxy (the FTP connections are tunnelled with
  // CONNECT), 2 SOCKS 5 (user name/password authentication exactly when the
  // trimmed user name is non-empty).
  int ftpisproxy = 0;
  std::string ftpproxyurl;
  int ftpproxyport = 0;
  std::string ftpproxyuser;
  std::string ftpproxypwd;
  // Upload: the remote folder, beginning and ending with "/". Download: the
  // remote file; a path without a leading "/" is taken from the root.
  std::string remotePath;
  // Upload: the local folder of the entries. Download: the local file.
  std::string localPath;
  bool forcepost = false;    // upload: a file that failed all its tries is dropped and the job goes on
  bool deldownfile = false;  // upload: delete each local file once it is uploaded
  int attempts = 1;          // upload: the attempt budget the tries left are reset to
  long timeoutMs = 60000;    // no progress for this long ends the job (readtimeout × 1000)
  long long transferLimitMs = 3600000;  // a single transfer may not last longer; 0: no bound
  // Download: the most the local file may hold (the setting downloadmax); a
  // remote file announced larger is not fetched. 0: no bound.
  std::uint64_t maxFileBytes = 0;
};

// The shared upload state: written by the caller before a job and by the
// worker during it.
struct TRDataFTP {
  std::string pending;  // entries still to upload, one per line (CR LF); the last line goes first
  bool result = false;  // outcome of the last job
  int triesLeft = 0;    // tries left for the entry in hand; one is taken at the start of each job
  int delay = 0;        // seconds to wait before each file (ftpdelay)
};

// How the last job ended.
enum class FtpEnd {
  kNone,      // nothing was done (stopped before it began, or nothing to do)
  kDone,      // the job ran to its end (its result says whether it succeeded)
  kStopped,   // the stop check or Abort() ended it
  kTimeout,   // no progress within timeoutMs, or over transferLimitMs
};

class FtpWorker {
 public:
  using StopCheck = std::function<bool()>;
  using StatusListener = std::function<void(const std::string&)>;
  using ProgressListener = std::function<void(const HttpProgress&)>;

  explicit FtpWorker(run::LogSink& log);
  ~FtpWorker();
  FtpWorker(const FtpWorker&) = delete;
  FtpWorker& operator=(const FtpWorker&) = delete;

  // Uploads the entries of `data.pending` (the text after the last "/" or "\"
  // of each line is the file's name in job.localPath) into job.remotePath,
  // creating missing folders level by level. A remote file of the same size is
  // left alone, a smaller one is continued from its size, a larger one is
  // replaced. Sets and returns data.result.
  bool RunUpload(const FtpJob& job, TRDataFTP& data, const StopCheck& stop = {});

  // Downloads job.remotePath into job.localPath. An existing local file is
  // continued from its size when the remote file is larger, and taken as
  // complete (nothing fetched) otherwise. A download that fails or is stopped
  // leaves what it fetched in the local file, for the next job to continue:
  // a caller that wants no half file under the final name passes a temporary
  // name and renames it on success.
  bool RunDownload(const FtpJob& job, const StopCheck& stop = {});

  // Connects and logs in and enters the root folder, moving no file: the
  // editors' connection test. The connection is then closed. Writes no log
  // line; the answer says how it went.
  enum class Login { kOk, kFailed, kRootFailed, kStopped, kTimeout };
  Login TestLogin(const FtpJob& job, const StopCheck& stop = {});
  // Ends the running transfer (any thread). The job in hand ends as stopped;
  // the next job clears the flag.
  void Abort() { abort_.store(true, std::memory_order_relaxed); }

  FtpEnd LastEnd() const { return lastEnd_; }
  // Why the last job failed, in words: the server's reply line ("530 Login
  // incorrect.", "552 Quota exceeded."), else libcurl's message (a refused or
  // broken connection), else what the worker found (a local file that cannot
  // be read, a remote file over the size cap). Passwords are shown as "***".
  // Empty after a job that succeeded, was stopped or timed out. The failure
  // lines of the job carry it as "（cause）".
  const std::string& LastCause() const { return lastCause_; }
  // The last download was refused for its size (announced over
  // maxFileBytes, or more bytes sent than announced): another try cannot
  // change that.
  bool LastSizeRefused() const { return lastOverCap_; }
  // Control connections opened since the worker was made.
  long connections() const { return connections_; }

  // Connection states in words ("正在与主机连接", "文件传送中", ...); not
  // called while a stop is asked for.
  void SetStatusListener(StatusListener listener) { onStatus_ = std::move(listener); }
  // Transfer progress: total is the bytes of this transfer, now those moved;
  // a progress with total 0 and now 0 ends a transfer (the bar goes to 0).
  // Called on the job's thread; a caller that counts a ResponseTimer resets
  // it here.
  void SetProgressListener(ProgressListener listener) { onProgress_ = std::move(listener); }

  struct Impl;

 private:
  run::LogSink& log_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> abort_{false};
  FtpEnd lastEnd_ = FtpEnd::kNone;
  std::string lastCause_;
  bool lastOverCap_ = false;
  // A failure line with the cause of the failure after it.
  std::string WithCause(const char* line) const;
  // A job ended by a stop or a time-out: its end and its line.
  void NoteInterrupted(bool stopped);
  long connections_ = 0;
  StatusListener onStatus_;
  ProgressListener onProgress_;
};

}  // namespace kestrin::net
