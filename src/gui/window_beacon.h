// A second start of the window on a data folder the window already holds
// brings that window to the front instead of only refusing. The running
// window listens on a local socket inside its data folder (private to the
// user); the second start connects, asks, and ends when it is answered.
#pragma once

#include <QObject>

#include <functional>
#include <string>

class QLocalServer;

namespace kestrin::gui {

// The socket's path inside `data_dir`; empty when the path would be too long
// for a local socket (the second start then only refuses).
std::string BeaconPath(const std::string& data_dir);

class WindowBeacon : public QObject {
  Q_OBJECT
 public:
  // Listens until destroyed; `show` runs on the window thread for every ask.
  WindowBeacon(const std::string& data_dir, std::function<void()> show, QObject* parent = nullptr);
  ~WindowBeacon() override;
  bool listening() const;

 private:
  void Answer();
  QLocalServer* server_ = nullptr;
  std::function<void()> show_;
};

// Asks the window holding `data_dir` to come to the front; true when it
// answered within `timeout_ms`. Blocks the calling thread meanwhile.
bool AskRunningWindowToShow(const std::string& data_dir, int timeout_ms = 2000);

}  // namespace kestrin::gui
