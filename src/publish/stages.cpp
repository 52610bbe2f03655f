/*
 * Installs the file download stage and, when an FTP worker is given, the attachment upload stage;
 * each step gets a context rebuilt from the step's settings, state and log.
 */
#include "publish/stages.h"

#include "net/ftp_worker.h"
#include "net/http_client.h"
#include "publish/upload.h"
#include "run/controller.h"

namespace kestrin::publish {

void InstallPublishStages(run::StageTable& table, net::HttpClient& client, PublishOptions options) {
  net::HttpClient* http = &client;
  net::FtpWorker* ftp = options.ftp;
  table.DownloadArticleFiles = [http, ftp, folder = options.defaultFolder](run::ArticleStepData& d) {
    DownloadContext ctx{*http, d.ctx.settings, d.ctx.state, d.ctx.log, folder,
                        ftp ? MakeFtpDownloader(*ftp, d.ctx.state) : FtpDownloader{}};
    return DownloadArticleFiles(d.file, d.plan, ctx);
  };
  // The UploadArticleFiles slot is left as it was.
  if (!ftp) return;
  table.UploadArticleFiles = [ftp](run::ArticleStepData& d) {
    UploadContext ctx{*ftp, d.ctx.settings, d.ctx.state, d.ctx.log};
    return UploadArticleFiles(d.file, d.plan, ctx);
  };
}

std::string DefaultDownloadFolder(const std::string& dataFolder) {
  // Examples: "" gives "upload/", "data" and "data/" both give "data/upload/".
  if (dataFolder.empty()) return "upload/";
  return dataFolder + (dataFolder.back() == '/' ? "upload/" : "/upload/");
}

}  // namespace kestrin::publish
