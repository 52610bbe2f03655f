// A PostgreSQL server of the test program's own: a cluster made with initdb in
// a temporary folder, run by pg_ctl as the `postgres` system user (the server
// refuses root) on a private socket folder and a free 127.0.0.1 port, with
// trust on that socket. One server per test program, started on first use
// and stopped and removed when the program ends; each test takes a database
// of its own.
#pragma once

#include <string>

namespace kestrin::test {

class PgServer {
 public:
  // The program's server, started on first call; running() false (and
  // error() saying why) when it could not start.
  static PgServer& Shared();

  PgServer();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  bool running() const { return running_; }
  const std::string& error() const { return error_; }
  const std::string& socket_dir() const { return socket_dir_; }
  int port() const { return port_; }

  // A new empty database (named after `hint`, made unique) and its libpq
  // connection URI over the private socket as the superuser; empty on
  // failure, with error() saying why.
  std::string NewDatabase(const std::string& hint);
  // The URI of an existing database over the private socket.
  std::string Uri(const std::string& dbname) const;
  // Runs one SQL command as the superuser in `dbname`; its output (psql -At),
  // or nullopt-like empty with ok=false.
  bool Sql(const std::string& dbname, const std::string& sql, std::string* output = nullptr);

  // Stops the server fast (connections cut) and starts it again on the same
  // port and socket; false when it does not come back.
  bool Restart();
  // The two halves of Restart, for a server that stays away a while: a fast
  // stop (every session ended, as an administrator's stop does), and a start
  // on the same port and socket.
  bool StopFast();
  bool StartAgain();

 private:
  bool Start();
  bool RunAsServerUser(const std::string& command, std::string* output = nullptr);
  std::string ServerOptions() const;
  void Stop();

  std::string bin_dir_;
  std::string root_;  // the temporary folder with data/, sock/ and the log
  std::string socket_dir_;
  int port_ = 0;
  int next_db_ = 0;
  bool running_ = false;
  std::string error_;
};

// The folder of the newest installed server's programs
// (/usr/lib/postgresql/<version>/bin); empty when none is installed.
std::string PgBinDir();

}  // namespace kestrin::test
