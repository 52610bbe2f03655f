/*
 * Sets up and drives a throwaway PostgreSQL cluster for the tests. PgBinDir picks the newest
 * installed server programs, and Start makes a temporary root with data and socket folders, then
 * runs initdb and pg_ctl start through RunAsServerUser, which goes through runuser to the postgres
 * user only when running as root. The shared instance is a function-local static, so Start runs on
 * the first Shared() call, and the destructor stops the server and deletes the root at program
 * exit. Sql and NewDatabase call psql on the private socket and need running_. Restart, StopFast
 * and StartAgain reuse the port_ and socket_dir_ kept from Start, so they need root_ to be set.
 */
#include "support/pg_server.h"

#include <glob.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "support/process.h"

namespace kestrin::test {
namespace {

// Wraps the text in single quotes for sh and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s' and the shell sees one word with no expansion.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs a shell command, collecting stdout and stderr; true on exit status 0.
bool RunCommand(const std::string& command, std::string* output) {
  // Appending 2>&1 sends stderr into the same pipe, so messages from initdb, pg_ctl or psql reach
  // output and end up in error_.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  const int status = ::pclose(pipe);
  if (output) *output = text;
  // pclose gives -1 when its wait fails; a command ended by a signal fails WIFEXITED and so also
  // counts as failure.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Version folders compared by their number, so 16 is newer than 9.
int VersionOf(const std::string& bin_dir) {
  // Takes the name of the folder above bin: /usr/lib/postgresql/16/bin gives "16", and atoi turns
  // that into 16. A name that is not a number gives 0, so it loses to any numbered folder.
  const std::string parent = std::filesystem::path(bin_dir).parent_path().filename().string();
  return std::atoi(parent.c_str());
}

}  // namespace

std::string PgBinDir() {
  glob_t found{};
  std::vector<std::string> dirs;
  // glob returns nonzero when nothing matches, which leaves dirs empty; a folder counts only when
  // both postgres and initdb in it are executable.
  if (::glob("/usr/lib/postgresql/*/bin", 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      const std::string dir = found.gl_pathv[i];
      if (::access((dir + "/postgres").c_str(), X_OK) == 0 && ::access((dir + "/initdb").c_str(), X_OK) == 0)
        dirs.push_back(dir);
    }
  }
  ::globfree(&found);
  if (dirs.empty()) return {};
  // Compares versions as numbers, because text order would put "9" after "16"; when versions are
  // equal, max_element keeps the first one found.
  return *std::max_element(dirs.begin(), dirs.end(),
                           [](const std::string& a, const std::string& b) { return VersionOf(a) < VersionOf(b); });
}

PgServer& PgServer::Shared() {
  // Destroyed at program exit, which stops the server and removes its folder.
  static PgServer server;
  return server;
}

// running_ comes from Start alone; a failed Start fills error_ and may already have made root_,
// which the destructor still removes.
PgServer::PgServer() { running_ = Start(); }

PgServer::~PgServer() {
  Stop();
  // root_ is empty only when Start failed before mkdtemp; remove_all with an error_code does not
  // throw, so a failed delete goes unreported here.
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

bool PgServer::RunAsServerUser(const std::string& command, std::string* output) {
  // runuser only works for root; a test run by the postgres user itself (or
  // by another user who may run the server) runs the command directly.
  const std::string line = ::geteuid() == 0 ? "runuser -u postgres -- sh -c " + ShellQuote(command) : command;
  return RunCommand(line, output);
}

bool PgServer::Start() {
  bin_dir_ = PgBinDir();
  if (bin_dir_.empty()) {
    error_ = "no PostgreSQL server under /usr/lib/postgresql/*/bin (scripts/install-deps.sh installs it)";
    return false;
  }
  // mkdtemp replaces the six X's inside tmpl's own buffer, so afterwards tmpl holds the real
  // folder name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrin-pg-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    error_ = "mkdtemp failed";
    return false;
  }
  root_ = tmpl;
  socket_dir_ = root_ + "/sock";
  std::filesystem::create_directories(socket_dir_);
  // Under root the server runs as postgres, so that user must own the root and socket folders for
  // initdb and the socket file to be created in them.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) {
      error_ = "no system user postgres to run the server as";
      return false;
    }
    for (const std::string& p : {root_, socket_dir_})
      if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        error_ = "cannot give " + p + " to the postgres user";
        return false;
      }
  }
  ::chmod(root_.c_str(), 0711);  // the socket stays reachable by the tests
  std::string out;
  const std::string data = root_ + "/data";
  // -A trust lets the superuser in without a password, -E UTF8 and --locale=C fix the encoding and
  // sort order, and --no-sync skips flushing files to disk.
  if (!RunAsServerUser(ShellQuote(bin_dir_ + "/initdb") + " -D " + ShellQuote(data) +
                           " -U postgres -A trust -E UTF8 --locale=C --no-sync",
                       &out)) {
    error_ = "initdb failed: " + out;
    return false;
  }
  // Trust only on the private socket; 127.0.0.1 asks for a password, so
  // the tests of the password file meet a real check.
  {
    // Truncating replaces the pg_hba.conf that initdb wrote; this happens before the first start,
    // so the server reads only these rules.
    std::ofstream hba(data + "/pg_hba.conf", std::ios::trunc);
    hba << "local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n";
  }
  // A port that was free when picked can be taken before the server binds it, so up to three ports
  // are tried; -w -t 60 makes each attempt wait up to 60 s for the server to be ready.
  for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
    port_ = FreeLoopbackPort();
    running_ = RunAsServerUser(ShellQuote(bin_dir_ + "/pg_ctl") + " -D " + ShellQuote(data) + " -l " +
                                   ShellQuote(root_ + "/server.log") + " -w -t 60 -o " + ShellQuote(ServerOptions()) +
                                   " start",
                               &out);
  }
  if (!running_) {
    // The server's own log usually holds the real reason for a failed start, so it is appended to
    // pg_ctl's output.
    std::ifstream log(root_ + "/server.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    error_ = "pg_ctl start failed: " + out + text;
    return false;
  }
  return true;
}

void PgServer::Stop() {
  if (!running_) return;
  // Immediate mode skips the shutdown checkpoint; the destructor deletes the data folder right
  // after this.
  RunAsServerUser(ShellQuote(bin_dir_ + "/pg_ctl") + " -D " + ShellQuote(root_ + "/data") + " -m immediate -w stop");
  running_ = false;
}

std::string PgServer::ServerOptions() const {
  // -k puts the Unix socket in socket_dir_, and turning off fsync, full_page_writes and
  // synchronous_commit gives up crash safety for speed. pg_ctl hands the whole string to postgres
  // through -o.
  return "-p " + std::to_string(port_) + " -k " + socket_dir_ +
         " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off"
         " -c synchronous_commit=off -c max_connections=200";
}

// StartAgain runs only when the stop succeeded; otherwise the result is false and error_ holds the
// message from StopFast.
bool PgServer::Restart() { return StopFast() && StartAgain(); }

bool PgServer::StopFast() {
  // Without root_ there is no data folder to stop, and running_ is left as it was.
  if (root_.empty()) return false;
  std::string out;
  const bool stopped = RunAsServerUser(
      ShellQuote(bin_dir_ + "/pg_ctl") + " -D " + ShellQuote(root_ + "/data") + " -m fast -w stop", &out);
  if (!stopped) error_ = "pg_ctl stop failed: " + out;
  // running_ is cleared even when pg_ctl stop fails, so Sql refuses to run until StartAgain
  // succeeds.
  running_ = false;
  return stopped;
}

bool PgServer::StartAgain() {
  if (root_.empty()) return false;
  std::string out;
  // Uses the same start line as Start with the kept port_ and socket_dir_, so URIs handed out
  // earlier still work; unlike Start, it makes no retry on another port.
  running_ = RunAsServerUser(ShellQuote(bin_dir_ + "/pg_ctl") + " -D " + ShellQuote(root_ + "/data") + " -l " +
                                 ShellQuote(root_ + "/server.log") + " -w -t 60 -o " + ShellQuote(ServerOptions()) +
                                 " start",
                             &out);
  if (!running_) error_ = "pg_ctl start failed: " + out;
  return running_;
}

std::string PgServer::Uri(const std::string& dbname) const {
  // The socket folder goes in the host parameter, percent-free: mkdtemp
  // names hold letters, digits, '-' and '/'.
  return "postgresql://postgres@/" + dbname + "?host=" + socket_dir_ + "&port=" + std::to_string(port_);
}

bool PgServer::Sql(const std::string& dbname, const std::string& sql, std::string* output) {
  // Returns false without touching error_ when the server is not running.
  if (!running_) return false;
  std::string out;
  // -X skips psqlrc, -A and -t give unaligned rows without headers, -q drops informational
  // messages, and ON_ERROR_STOP makes a failed statement end psql with a nonzero status.
  const bool ok = RunCommand(ShellQuote(bin_dir_ + "/psql") + " -X -q -A -t -v ON_ERROR_STOP=1 -h " +
                                 ShellQuote(socket_dir_) + " -p " + std::to_string(port_) + " -U postgres -d " +
                                 ShellQuote(dbname) + " -c " + ShellQuote(sql),
                             &out);
  if (!ok) error_ = "psql failed: " + out;
  if (output) {
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    *output = out;
  }
  return ok;
}

std::string PgServer::NewDatabase(const std::string& hint) {
  // The pid and a per-object counter make the name unique: pid 4321, third call and hint "My-Test"
  // give t4321_3_my_test.
  std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++next_db_) + "_";
  for (char c : hint) {
    // Hint characters stop once the name reaches 60 characters, which keeps it within PostgreSQL's
    // 63-byte identifier limit.
    if (name.size() >= 60) break;
    // Any character that is not a letter or digit becomes '_', and letters are lowercased, so the
    // unquoted name in create database keeps its exact spelling.
    name += (std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_');
  }
  // Returns an empty string on failure, with error_ already set by Sql.
  if (!Sql("postgres", "create database " + name)) return {};
  return Uri(name);
}

}  // namespace kestrin::test
