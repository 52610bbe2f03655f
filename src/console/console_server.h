// `kestrin-cli serve`: the console in the browser and /metrics, an HTTP (or,
// with a certificate, HTTPS) server on cpp-httplib over one database
// connection. Loopback only unless a console password is set.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "console/console_auth.h"

namespace kestrin::storage {
class Database;
}

namespace kestrin::console {

struct ConsoleOptions {
  std::string host = "127.0.0.1";
  int port = 8377;  // 0: any free port (tests)
  std::string cert, key;  // both given: HTTPS
  std::string data_dir;   // the day's log file on KS.db
  // Where the console writes its own lines (starts, refusals, failures).
  std::function<void(const std::string&)> log;
  // How long the first failed login waits (doubling after).
  std::chrono::milliseconds first_login_delay{1000};
};

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const std::string& host);
// The name in a Host header without its port: "[::1]:8377" -> "::1",
// "LocalHost:80" -> "localhost" (lower case, a final dot dropped).
std::string HostHeaderName(const std::string& header);
// Whether a request naming `header` as its Host may be served by a console
// listening on `listen` without a password: a loopback name or address, or
// the listening address itself. A page of another site whose name was made
// to point at 127.0.0.1 names its own site and is refused.
bool HostHeaderAllowed(const std::string& header, const std::string& listen);
// "ADDR:PORT" or "[v6]:PORT" into options; false when malformed.
bool ParseListen(const std::string& text, std::string& host, int& port);

class ConsoleServer {
 public:
  // `db` stays the caller's; the server uses it from its own threads, one
  // request at a time, until Stop() has returned.
  ConsoleServer(storage::Database& db, ConsoleOptions options);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Binds the address; false with `error` (refused address, port in use,
  // unreadable certificate). Then Run() serves until Stop().
  bool Bind(std::string* error);
  int port() const { return port_; }
  void Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kestrin::console
