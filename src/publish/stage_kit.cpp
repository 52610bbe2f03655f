/*
 * Builds and owns one run thread's working set: the synonym worker, an HTTP client with its cookie
 * jar and an FTP worker. The constructor fills the controller's collect, publish and post stage
 * slots with lambdas over these objects. The destructor empties every slot it filled before the
 * members are destroyed. StageKitFactory wraps construction so a worker pool can make one kit per
 * worker controller.
 */
#include "publish/stage_kit.h"

#include "collect/stages.h"
#include "collect/synonyms.h"
#include "net/ftp_worker.h"
#include "net/http_client.h"
#include "publish/post_stages.h"
#include "publish/stages.h"
#include "run/controller.h"

namespace kestrin::publish {

// Members are built in declaration order (synonyms, HTTP client, FTP worker), which matches this
// initializer list; the stages are installed only after all three exist.
StageKit::StageKit(run::Controller& controller, const storage::TRDATABASE& settings, run::LogSink& log,
                   const std::string& data_dir, const std::string& cookie_jar_path)
    : controller_(controller),
      synonyms_(std::make_unique<collect::SynonymWorker>()),
      http_(std::make_unique<net::HttpClient>(settings, controller.state(), log, cookie_jar_path)),
      ftp_(std::make_unique<net::FtpWorker>(log)) {
  run::StageTable& t = controller.stages();
  collect::InstallCollectStages(t, *http_, *synonyms_);
  // Downloads without a plan folder go to "<data_dir>/upload/".
  InstallPublishStages(t, *http_, {DefaultDownloadFolder(data_dir), ftp_.get()});
  InstallPostStages(t, *http_);
}

// The body runs before the unique_ptr members are destroyed, so the slots are cleared while the
// clients they point at still exist.
StageKit::~StageKit() {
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
  t.TakeThrottle = nullptr;
  UninstallPostStages(t);
}

run::WorkerKitFactory StageKitFactory(std::string data_dir, std::string cookie_jar_path) {
  return [data_dir = std::move(data_dir), jar = std::move(cookie_jar_path)](
             run::Controller& worker, const storage::TRDATABASE& settings,
             run::LogSink& log) -> std::unique_ptr<run::WorkerKit> {
    // Each call makes a new kit with its own clients; only the folder and cookie jar path are
    // shared, copied into the lambda.
    return std::make_unique<StageKit>(worker, settings, log, data_dir, jar);
  };
}

}  // namespace kestrin::publish
