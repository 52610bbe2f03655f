#include "gui/collect_services.h"

#include "collect/stages.h"
#include "publish/stages.h"
#include "collect/synonyms.h"
#include "net/ftp_worker.h"
#include "net/http_client.h"
#include "publish/post_stages.h"
#include "run/controller.h"
#include "run/startup.h"

namespace kestrin::gui {

CollectServices::CollectServices(run::Session& session, run::Controller& controller, run::LogSink& log)
    : controller_(controller),
      synonyms_(std::make_unique<collect::SynonymWorker>()),
      http_(std::make_unique<net::HttpClient>(session.settings, controller.state(), log,
                                              session.cookie_jar_path)),
      ftp_(std::make_unique<net::FtpWorker>(log)) {
  collect::InstallCollectStages(controller.stages(), *http_, *synonyms_);
  publish::InstallPublishStages(controller.stages(), *http_,
                                {publish::DefaultDownloadFolder(session.data_dir), ftp_.get()});
  publish::InstallPostStages(controller.stages(), *http_);
}

CollectServices::~CollectServices() {
  // The slots hold references to the client and the worker: a step started
  // after this point finds them empty and says so instead of using freed ones.
  run::StageTable& t = controller_.stages();
  t.ChooseListUrl = nullptr;
  t.FetchListPage = nullptr;
  t.CutListRegion = nullptr;
  t.ParseListItems = nullptr;
  t.ResolveThumbnails = nullptr;
  t.QueueListItems = nullptr;
  t.CollectArticlePages = nullptr;
  t.ProcessTitle = nullptr;
  t.CollectContentPages = nullptr;
  t.ProcessDataItems = nullptr;
  t.DownloadArticleFiles = nullptr;
  t.UploadArticleFiles = nullptr;
  publish::UninstallPostStages(t);
}

}  // namespace kestrin::gui
