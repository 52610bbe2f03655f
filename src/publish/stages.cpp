#include "publish/stages.h"

#include "net/http_client.h"
#include "run/controller.h"

namespace kestrin::publish {

void InstallPublishStages(run::StageTable& table, net::HttpClient& client, PublishOptions options) {
  net::HttpClient* http = &client;
  table.DownloadArticleFiles = [http, options = std::move(options)](run::ArticleStepData& d) {
    DownloadContext ctx{*http, d.ctx.settings, d.ctx.state, d.ctx.log, options.defaultFolder, options.ftpDownload};
    return DownloadArticleFiles(d.file, d.plan, ctx);
  };
}

std::string DefaultDownloadFolder(const std::string& dataFolder) {
  if (dataFolder.empty()) return "upload/";
  return dataFolder + (dataFolder.back() == '/' ? "upload/" : "/upload/");
}

}  // namespace kestrin::publish
