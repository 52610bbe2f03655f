// The attachment upload driver: takes an article's downloaded files to the
// target site's FTP folder, in passes, before or after the post.
#pragma once

#include <string>

#include "publish/download.h"

namespace kestrin::net {
class FtpWorker;
}
namespace kestrin::storage {
struct TRDATABASE;
}
namespace kestrin::run {
class LogSink;
class RunState;
}  // namespace kestrin::run
namespace kestrin::storage {
struct TRDataFile;
struct TRDataPlan;
}  // namespace kestrin::storage

namespace kestrin::publish {

struct UploadContext {
  net::FtpWorker& ftp;
  const storage::TRDATABASE& settings;
  run::RunState& state;
  run::LogSink& log;
};

// The remote folder of an article's files: the publish rule's pathfile with
// "/" separators, a leading and a final "/", and the dated sub-path of
// ymupdir. Empty when the folder is not a plain "/"-separated path (a ":",
// "|", quote, angle bracket or backslash in a segment, or an empty segment).
std::string RemoteUploadFolder(const std::string& pathfile, int ymupdir, const std::string& posttime);

// Uploads the files of file.FileList from file.DownFolder. Answers true when
// there was nothing to upload (downloads or FTP off, no files), when every
// file is on the server, or whatever happened when the plan's forcepost is on.
bool UploadArticleFiles(storage::TRDataFile& file, const storage::TRDataPlan& plan, UploadContext& ctx);

// An ftp:// download for the download step, run on `ftp`.
FtpDownloader MakeFtpDownloader(net::FtpWorker& ftp, run::RunState& state);

}  // namespace kestrin::publish
