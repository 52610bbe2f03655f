// The download step of an article: finds the file links in the text of the
// data items that will be posted, downloads every file once into the plan's
// local folder under a new systematic name, rewrites each link to the address
// the file will be served from on the target site, stamps the logo onto
// pictures, and leaves the article's file list for the post and the upload.
//
// Files from outside never escape the download folder and never become
// something the target's web server would run or a browser show as a page:
// an extension a server chooses (its Content-Disposition name, content type
// or redirect address) is used only when the rule's filetype lists it or it
// is a common picture, audio, video, document or archive extension
// (download_names.h); any other is replaced by ".bin" with a purple line.
// Every final path is checked to lie directly inside the folder. A download
// is written to "<final name>.tmp" and renamed into place only when it is
// complete, not empty, within the size cap of the settings (downloadmax) and,
// under a picture extension, a picture of some format; so a stop, a cut-off
// body, an error answer or a page served in a picture's place never leaves a
// file under the final name. Every failed file's line says why
// ("状态：文件下载失败（cause）").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/records.h"

namespace kestrin::net {
class HttpClient;
}
namespace kestrin::storage {
struct TRDATABASE;
}
namespace kestrin::run {
class RunState;
class LogSink;
}  // namespace kestrin::run

namespace kestrin::publish {

// One file to fetch from an FTP server, for the FTP worker.
struct FtpDownloadRequest {
  std::string host;
  int port = 21;
  std::string user;
  std::string password;     // never to be written to a log
  std::string remotePath;   // path on the server, without the leading "/"
  std::string localPath;    // the file to write (a ".tmp" name; resume into it when it exists)
  int timeoutMs = 60000;    // time without progress before the job gives up
  std::uint64_t maxFileBytes = 0;  // the size cap of one file (0: none)
  int proxyMode = 0;        // publish rule's ftpisproxy: 0 none, 1 HTTP proxy, 2 SOCKS 5
  std::string proxyHost;
  int proxyPort = 0;
  std::string proxyUser;
  std::string proxyPassword;
};

enum class FtpDownloadResult {
  kOk,        // the whole file is in localPath
  kFailed,    // any other failure (error text in *error)
  kStopped,   // the run's stop flag ended the job
  kTimedOut,  // no progress within timeoutMs
  kRefused,   // the file itself was refused (over maxFileBytes): another try cannot change it
};

// Runs one FTP download job to its end on the worker and answers how it
// ended. It watches the run's stop flag (the job is aborted at a stop) and
// the time-out itself, and writes the stop ("状态：中止运行") and time-out
// ("状态：FTP连接超时") lines, as the FTP worker does.
using FtpDownloader = std::function<FtpDownloadResult(const FtpDownloadRequest&, std::string* error)>;

// What the download step works with besides the article and its plan. All
// references must outlive the call.
struct DownloadContext {
  net::HttpClient& http;
  const storage::TRDATABASE& settings;
  run::RunState& state;
  run::LogSink& log;
  // The local folder when the plan's filepath is empty (the data folder's
  // "upload").
  std::string defaultFolder;
  // Downloads from ftp:// addresses; when empty such a download fails with a
  // red line.
  FtpDownloader ftpDownload;
  // Why the last try of a file failed, for its failure line; and whether
  // another try could change that (not for a file over the size cap or a
  // page served as a picture).
  std::string cause{};
  bool finalFailure = false;
};

// The three parallel lists of one article: entry i of each describes the
// same file.
struct FileLists {
  std::vector<std::string> publicUrls;  // public prefix + new file name
  std::vector<std::string> keys;        // source address in lower case
  std::vector<std::string> sources;     // source address as found
};

// The download step: false when a file could not be fetched and the plan's
// forcepost is off, or the folder could not be made. Sets file.DownFolder
// and file.FileList (unless the rule's down switch is off).
bool DownloadArticleFiles(storage::TRDataFile& file, const storage::TRDataPlan& plan, DownloadContext& ctx);

// Links in HTML attributes whose address ends in one of the rule's file
// extensions. `text` is read and rewritten in place.
bool DownloadByType(storage::TRDataFile& file, const storage::TRDataPlan& plan, DownloadContext& ctx,
                    const std::string& referer, FileLists& lists, std::string& text, const std::string& timestamp);
// Links in HTML attributes that contain one of the rule's dynamic download
// fragments; the extension comes from the server's answer.
bool DownloadByUrlMark(storage::TRDataFile& file, const storage::TRDataPlan& plan, DownloadContext& ctx,
                       const std::string& referer, FileLists& lists, std::string& text,
                       const std::string& timestamp);
// A data item whose text is a list of file addresses, one a line.
bool DownloadUrlList(storage::TRDataFile& file, const storage::TRDataPlan& plan, DownloadContext& ctx,
                     const std::string& referer, FileLists& lists, std::string& text, const std::string& timestamp,
                     const std::string& fixedExtension);

// One try at one file: HTTP to localPath + ".tmp", renamed to localPath when
// complete; ftp:// addresses through ctx.ftpDownload.
bool DownloadFile(storage::TRDataFile& file, DownloadContext& ctx, const std::string& referer,
                  const std::string& localPath, const std::string& address);
// One try over HTTP with the extension taken from the answer: on success
// `name` gains "." and the extension (when one was found and is safe) and the
// file is folder + name.
bool DownloadFileTyped(storage::TRDataFile& file, DownloadContext& ctx, const std::string& referer,
                       std::string& name, const std::string& folder, const std::string& address);

}  // namespace kestrin::publish
