// Puts the publishing stages (so far the article step's file download) into
// the run controller's stage table.
#pragma once

#include <string>

#include "publish/download.h"

namespace kestrin::net {
class HttpClient;
}
namespace kestrin::run {
struct StageTable;
}

namespace kestrin::publish {

struct PublishOptions {
  // Local folder of downloads when a plan leaves filepath empty.
  std::string defaultFolder;
  // Downloads from ftp:// addresses (the FTP worker); may stay empty.
  FtpDownloader ftpDownload;
};

// Fills DownloadArticleFiles. The stage downloads through `client`, which
// must outlive every step run from the table. (A failed download with the
// plan's forcepost set lets the article go on: the controller decides that.)
void InstallPublishStages(run::StageTable& table, net::HttpClient& client, PublishOptions options);

// The folder of downloads under a data folder.
std::string DefaultDownloadFolder(const std::string& dataFolder);

}  // namespace kestrin::publish
