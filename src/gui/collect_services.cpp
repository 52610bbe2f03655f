/*
 * Owns a StageKit built from the controller, the session's settings, data folder and cookie jar,
 * and the log; the accessors hand out the kit's workers.
 */
#include "gui/collect_services.h"

#include "publish/stage_kit.h"
#include "run/startup.h"

namespace kestrin::gui {

CollectServices::CollectServices(run::Session& session, run::Controller& controller, run::LogSink& log)
    : kit_(std::make_unique<publish::StageKit>(controller, session.settings, log, session.data_dir,
                                               session.cookie_jar_path)) {}

// Defined here, where StageKit is a complete type, as unique_ptr's deleter needs.
CollectServices::~CollectServices() = default;

net::HttpClient& CollectServices::http() { return kit_->http(); }
net::FtpWorker& CollectServices::ftp() { return kit_->ftp(); }
collect::SynonymWorker& CollectServices::synonyms() { return kit_->synonyms(); }

}  // namespace kestrin::gui
