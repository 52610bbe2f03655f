// Puts the publishing stages (file download, attachment upload) into the run
// controller's stage table.
#pragma once

#include <string>

#include "publish/download.h"

namespace kestrin::net {
class FtpWorker;
class HttpClient;
}
namespace kestrin::run {
struct StageTable;
}

namespace kestrin::publish {

struct PublishOptions {
  // Local folder of downloads when a plan leaves filepath empty.
  std::string defaultFolder;
  // The FTP worker for ftp:// downloads and attachment uploads. Without it
  // an ftp:// download fails with its line and uploads are not installed.
  net::FtpWorker* ftp = nullptr;
};

// Fills DownloadArticleFiles and, with an FTP worker, UploadArticleFiles. The
// stages work through `client` and the worker, which must outlive every step
// run from the table. (A failed download with the
// plan's forcepost set lets the article go on: the controller decides that.)
void InstallPublishStages(run::StageTable& table, net::HttpClient& client, PublishOptions options);

// The folder of downloads under a data folder.
std::string DefaultDownloadFolder(const std::string& dataFolder);

}  // namespace kestrin::publish
