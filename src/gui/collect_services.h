// What the collection stages work through in the window: the HTTP client
// (one kept-alive connection, the session's cookie jar) and the synonym
// worker. Made after the run controller, whose run state the client watches,
// and gone before it; the run thread must have ended before they go, because
// the stages it runs hold references to both.
#pragma once

#include <memory>

namespace kestrin::collect {
class SynonymWorker;
}
namespace kestrin::net {
class FtpWorker;
class HttpClient;
}
namespace kestrin::publish {
class StageKit;
}
namespace kestrin::run {
class Controller;
class LogSink;
struct Session;
}  // namespace kestrin::run

namespace kestrin::gui {

class CollectServices {
 public:
  // Creates the client and the worker and installs the collection stages into
  // the controller's stage table; the destructor empties those slots again.
  CollectServices(run::Session& session, run::Controller& controller, run::LogSink& log);
  ~CollectServices();
  CollectServices(const CollectServices&) = delete;
  CollectServices& operator=(const CollectServices&) = delete;

  net::HttpClient& http();
  net::FtpWorker& ftp();
  collect::SynonymWorker& synonyms();

 private:
  std::unique_ptr<publish::StageKit> kit_;
};

}  // namespace kestrin::gui
