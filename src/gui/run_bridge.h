// The one bridge between the run controller and the window: the controller's
// callbacks come on the run thread (or the caller's); the bridge re-emits
// them as signals that the window receives queued, on its own thread. No Qt
// type reaches the core.
#pragma once

#include <QObject>
#include <QString>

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

 signals:
  void trayHint(const QString& hint);
  void currentPlanChanged(const QString& id);
  // open false: the queue was closed; plan empty: every plan's queue.
  void queueChanged(bool open, const QString& plan);
  void gridBusy(bool on);
  void planMessage(const QString& message);
  void updateCheck(const QString& restart_arg);
};

}  // namespace kestrin::gui
