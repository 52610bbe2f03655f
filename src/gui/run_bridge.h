// The one bridge between the run controller and the window: the controller's
// callbacks come on the run thread (or the caller's); the bridge re-emits
// them as signals that the window receives queued, on its own thread. No Qt
// type reaches the core.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>

namespace kestrin::net {
class FtpWorker;
class HttpClient;
}  // namespace kestrin::net
namespace kestrin::run {
class Controller;
}

namespace kestrin::gui {

class RunBridge : public QObject {
  Q_OBJECT
 public:
  explicit RunBridge(QObject* parent = nullptr) : QObject(parent) {}
  // Installs the controller's hooks so that they emit the signals below.
  void Attach(run::Controller& controller);
  // Installs the HTTP client's status and progress listeners: how each
  // request ended goes to the status text, transfer progress to the bar.
  // The client must drop its listeners (or be gone) before the bridge goes.
  void AttachHttp(net::HttpClient& client);
  // The same for the FTP worker: its connection states go to the status
  // text, its transfer progress to the bar (back to 0 when a transfer ends).
  // The worker must drop its listeners (or be gone) before the bridge goes.
  void AttachFtp(net::FtpWorker& worker);
  // Installs the bridge on a worker's stages (after its kit filled them): the
  // end of each of its steps emits workerStepEnded, with queued_links true
  // for a list step that queued new links. Each worker marks its rows on its
  // own connection; the window reads them again on hearing of it.
  static void AttachWorker(RunBridge* bridge, run::Controller& worker);

  // The status text for how a request ended (net::HttpEnd as int); empty when
  // the panel keeps its text.
  static QString StatusText(int end);

 signals:
  void trayHint(const QString& hint);
  void currentPlanChanged(const QString& id);
  // open false: the queue was closed; plan empty: every plan's queue.
  void queueChanged(bool open, const QString& plan);
  void gridBusy(bool on);
  void planMessage(const QString& message);
  // The run unticked a plan (it could not load it, or the timetable closed
  // its window); the tree clears its tick.
  void planUnticked(int id);
  // The timetable ticked a plan; the tree sets its tick.
  void planTicked(int id);
  void updateCheck(const QString& restart_arg);
  // A request ended: the first status panel shows text; bar_to_zero when the
  // progress bar goes back to 0 (a completed request).
  void httpStatus(const QString& text, bool bar_to_zero);
  // A transfer moved on to percent (emitted only when the percent changes).
  void transferProgress(int percent);
  // An FTP connection state in words ("正在与主机连接", "文件传送中", ...).
  void ftpStatus(const QString& text);
  // An FTP transfer moved on to percent; 0 also when a transfer ended.
  void ftpProgress(int percent);
  // A worker ended a step (see AttachWorker).
  void workerStepEnded(bool queued_links);

 private:
  std::atomic<int> last_percent_{0};
  std::atomic<int> last_ftp_percent_{0};
};

}  // namespace kestrin::gui
