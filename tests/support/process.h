// Starts an external server program (a proxy, an FTP server) on a free
// 127.0.0.1 port, waits until the port accepts connections and ends the
// program when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kestrin::test {

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();
// The full path of a program found on PATH (or the path itself when it is
// executable); empty when there is none.
std::string FindProgram(const std::string& name);
// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(int port);
// A GET written by hand to 127.0.0.1:port, its Host header exactly `host`
// (none when empty), the connection closed after it: the whole reply, status
// line first; empty when nothing answered (10 s at most).
std::string RawHttpGet(int port, const std::string& path, const std::string& host);

class ServerProcess {
 public:
  // Runs argv with every "{port}" in its arguments replaced by a free port.
  // Stdout and stderr go to `logFile` (or /dev/null). A program that exits or
  // does not accept within `startTimeout` is retried once on another port;
  // with `port` > 0 that port is used (a server started again where an
  // earlier one ran) and there is no second try.
  explicit ServerProcess(std::vector<std::string> argv, std::string logFile = {},
                         std::chrono::milliseconds startTimeout = std::chrono::seconds(10), int port = 0);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Why it did not start.
  const std::string& error() const { return error_; }

 private:
  bool TryStart(const std::vector<std::string>& argv, const std::string& logFile,
                std::chrono::milliseconds startTimeout, int port);
  void Kill();

  pid_t pid_ = -1;
  int port_ = -1;
  std::string error_;
};

}  // namespace kestrin::test
