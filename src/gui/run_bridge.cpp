#include "gui/run_bridge.h"

#include "net/ftp_worker.h"
#include "net/http_client.h"
#include "run/controller.h"

#include <memory>

namespace kestrin::gui {

void RunBridge::Attach(run::Controller& controller) {
  auto text = [](const std::string& s) { return QString::fromStdString(s); };
  run::ControllerHooks hooks;
  hooks.tray_hint = [this, text](const std::string& hint) { emit trayHint(text(hint)); };
  hooks.current_plan_changed = [this, text](const std::string& id) {
    emit currentPlanChanged(text(id));
  };
  hooks.queue_changed = [this, text](std::optional<std::string> plan) {
    emit queueChanged(plan.has_value(), plan ? text(*plan) : QString());
  };
  hooks.grid_busy = [this](bool on) { emit gridBusy(on); };
  hooks.plan_unticked = [this](int id) { emit planUnticked(id); };
  hooks.plan_ticked = [this](int id) { emit planTicked(id); };
  hooks.plan_message = [this, text](const std::string& message) { emit planMessage(text(message)); };
  hooks.update_check = [this, text](const std::string& arg) { emit updateCheck(text(arg)); };
  controller.SetHooks(std::move(hooks));
}

void RunBridge::AttachWorker(RunBridge* bridge, run::Controller& worker) {
  run::StageTable& stages = worker.stages();
  // Set when the list stage queued new links, read and cleared at the step's
  // end; both run on the worker's own thread.
  auto queued = std::make_shared<bool>(false);
  if (stages.QueueListItems)
    stages.QueueListItems = [queued, queue = std::move(stages.QueueListItems)](run::ListStepData& data) {
      const bool ok = queue(data);
      if (data.queued > 0) *queued = true;
      return ok;
    };
  stages.ReleaseStep = [bridge, queued, release = std::move(stages.ReleaseStep)] {
    if (release) release();
    const bool list = *queued;
    *queued = false;
    emit bridge->workerStepEnded(list);
  };
}

QString RunBridge::StatusText(int end) {
  switch (static_cast<net::HttpEnd>(end)) {
    case net::HttpEnd::kNone: return QString();
    case net::HttpEnd::kDone:
    case net::HttpEnd::kHttpError: return QStringLiteral("完成");  // an error page is an answer too
    case net::HttpEnd::kStopped: return QStringLiteral("断开连接");
    case net::HttpEnd::kConnLost: return QStringLiteral("失去连接");
    case net::HttpEnd::kTimeout: return QStringLiteral("连接超时");
    case net::HttpEnd::kFailed:
    case net::HttpEnd::kTooLarge:
    case net::HttpEnd::kCertificate: return QStringLiteral("访问失败");
  }
  return QString();
}

void RunBridge::AttachHttp(net::HttpClient& client) {
  client.SetStatusListener([this](net::HttpEnd end) {
    const QString text = StatusText(static_cast<int>(end));
    if (text.isEmpty()) return;
    const bool completed = end == net::HttpEnd::kDone || end == net::HttpEnd::kHttpError;
    if (completed) last_percent_.store(0);
    emit httpStatus(text, completed);
  });
  // libcurl reports progress many times a second; only a new percent crosses
  // to the window.
  client.SetProgressListener([this](const net::HttpProgress& p) {
    const int percent = p.percent < 0 ? 0 : p.percent > 100 ? 100 : p.percent;
    if (last_percent_.exchange(percent) != percent) emit transferProgress(percent);
  });
}

void RunBridge::AttachFtp(net::FtpWorker& worker) {
  worker.SetStatusListener([this](const std::string& text) { emit ftpStatus(QString::fromStdString(text)); });
  // A progress of nothing moved out of nothing ends a transfer: the bar goes
  // back to 0. Otherwise only a new percent crosses to the window.
  worker.SetProgressListener([this](const net::HttpProgress& p) {
    const bool ended = p.total == 0 && p.now == 0;
    const int percent = ended || p.percent < 0 ? 0 : p.percent > 100 ? 100 : p.percent;
    if (last_ftp_percent_.exchange(percent) != percent || ended) emit ftpProgress(percent);
  });
}

}  // namespace kestrin::gui
