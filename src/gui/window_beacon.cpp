#include "gui/window_beacon.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <sys/un.h>

namespace kestrin::gui {

namespace {

constexpr char kAsk[] = "show\n";
constexpr char kAnswer[] = "shown\n";

}  // namespace

std::string BeaconPath(const std::string& data_dir) {
  std::string path = data_dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "kestrin.sock";
  return path.size() < sizeof(sockaddr_un::sun_path) ? path : std::string();
}

WindowBeacon::WindowBeacon(const std::string& data_dir, std::function<void()> show, QObject* parent)
    : QObject(parent), show_(std::move(show)) {
  const std::string path = BeaconPath(data_dir);
  if (path.empty()) return;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // A socket file left by a window that was killed would refuse the listen.
  // Only the holder of the data folder's lock gets here, so it is stale.
  QLocalServer::removeServer(QString::fromStdString(path));
  if (!server_->listen(QString::fromStdString(path))) return;
  connect(server_, &QLocalServer::newConnection, this, &WindowBeacon::Answer);
}

WindowBeacon::~WindowBeacon() {
  if (server_) server_->close();  // removes the socket file
}

bool WindowBeacon::listening() const { return server_ && server_->isListening(); }

void WindowBeacon::Answer() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // Anything but the one ask is ignored; the peer is the same user.
      if (socket->bytesAvailable() < static_cast<qint64>(sizeof(kAsk) - 1)) return;
      const QByteArray asked = socket->read(sizeof(kAsk) - 1);
      if (asked == kAsk) {
        if (show_) show_();
        socket->write(kAnswer);
        socket->flush();
      }
      socket->disconnectFromServer();
    });
  }
}

bool AskRunningWindowToShow(const std::string& data_dir, int timeout_ms) {
  const std::string path = BeaconPath(data_dir);
  if (path.empty()) return false;
  QLocalSocket socket;
  socket.connectToServer(QString::fromStdString(path));
  if (!socket.waitForConnected(timeout_ms)) return false;
  socket.write(kAsk);
  if (!socket.waitForBytesWritten(timeout_ms)) return false;
  QByteArray answer;
  while (answer.size() < static_cast<qsizetype>(sizeof(kAnswer) - 1)) {
    if (!socket.waitForReadyRead(timeout_ms)) break;
    answer += socket.readAll();
  }
  return answer.startsWith(kAnswer);
}

}  // namespace kestrin::gui
