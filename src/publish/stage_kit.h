// Everything one run thread needs to run steps: the HTTP client (its own
// connections, the data folder's cookie jar), the synonym worker and the FTP
// worker, with every stage slot of the controller filled to use them. The
// headless program and the window make one for their run thread; a worker
// pool makes one per worker.
#pragma once

#include <memory>
#include <string>

#include "run/worker_pool.h"

namespace kestrin::collect {
class SynonymWorker;
}
namespace kestrin::net {
class FtpWorker;
class HttpClient;
}
namespace kestrin::run {
class Controller;
class LogSink;
class RunState;
}  // namespace kestrin::run
namespace kestrin::storage {
struct TRDATABASE;
}

namespace kestrin::publish {

class StageKit : public run::WorkerKit {
 public:
  // Installs the stages into `controller`; the destructor empties the slots
  // again, so a step started afterwards says so instead of using freed
  // clients. `settings` and `log` must outlive the kit.
  StageKit(run::Controller& controller, const storage::TRDATABASE& settings, run::LogSink& log,
           const std::string& data_dir, const std::string& cookie_jar_path);
  ~StageKit() override;
  StageKit(const StageKit&) = delete;
  StageKit& operator=(const StageKit&) = delete;

  net::HttpClient& http() { return *http_; }
  net::FtpWorker& ftp() { return *ftp_; }
  collect::SynonymWorker& synonyms() { return *synonyms_; }

 private:
  run::Controller& controller_;
  std::unique_ptr<collect::SynonymWorker> synonyms_;
  std::unique_ptr<net::HttpClient> http_;
  std::unique_ptr<net::FtpWorker> ftp_;
};

// A factory for a worker pool: one kit per worker over the same data folder.
run::WorkerKitFactory StageKitFactory(std::string data_dir, std::string cookie_jar_path);

}  // namespace kestrin::publish
