/*
 * Builds and tears down a WordPress test site. The constructor runs wordpress_site.sh into the
 * temporary folder, logging to setup.log, then starts PHP's built-in server on the site and keeps
 * its port for Address, Php and restarts. The database is known only through the pid file the
 * script leaves, so StopDatabase signals it and polls rather than waiting on a child.
 */
#include "support/wordpress_site.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace kestrin::test {
namespace {

// Single quotes for the shell, each quote inside becoming '\'' so that it's turns into 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string RunCapture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A failed popen gives empty output; the command's exit status is never read.
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Running, and not a zombie that nobody reaps (in a container without an
// init process an orphan stays one).
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in stat is in parentheses and may itself hold ')', so the last one is taken;
  // the state letter sits two characters after it. An unreadable or short stat counts as alive.
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace

WordPressSite::WordPressSite() {
  const std::string script = std::string(KESTRIN_TEST_SUPPORT_DIR) + "/wordpress_site.sh";
  const std::string log = dir_.File("setup.log");
  const int rc = std::system(("bash " + Quote(script) + " " + Quote(dir_.path()) + " >" + Quote(log) + " 2>&1").c_str());
  if (rc != 0) {
    error_ = "WordPress set-up failed: " + ReadFile(log);
    // The script may have started the database before it failed.
    StopDatabase();
    return;
  }
  web_ = std::make_unique<ServerProcess>(
      std::vector<std::string>{"php", "-S", "127.0.0.1:{port}", "-t", SiteFolder(), dir_.File("router.php")},
      dir_.File("php.log"), std::chrono::seconds(20));
  if (!web_->running()) {
    error_ = "php -S: " + web_->error();
    return;
  }
  port_ = web_->port();
}

WordPressSite::~WordPressSite() {
  StopWeb();
  StopDatabase();
}

void WordPressSite::StopDatabase() {
  const std::string text = ReadFile(dir_.File("db/mariadbd.pid"));
  const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
  // A missing pid file reads as 0 and stops nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // mariadbd is not our child (the set-up script started it): wait until it
  // is gone so that its folder can be removed.
  for (int i = 0; i < 1000 && Alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // After 1000 polls of 10 ms, about 10 s, it is killed.
  if (Alive(pid)) ::kill(pid, SIGKILL);
}

std::string WordPressSite::Address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string WordPressSite::AppPassword(const std::string& user) const {
  std::istringstream in(ReadFile(dir_.File("credentials")));
  std::string line;
  // rfind from position 0 tests for the prefix "user=", so for admin the line admin=xyz gives xyz;
  // no such line gives empty.
  while (std::getline(in, line))
    if (line.rfind(user + "=", 0) == 0) return line.substr(user.size() + 1);
  return {};
}

void WordPressSite::StopWeb() {
  // PHP's web server takes its time over a SIGTERM; the site has nothing to save.
  if (web_ && web_->pid() > 0) ::kill(web_->pid(), SIGKILL);
  web_.reset();
}

bool WordPressSite::StartWeb() {
  // Same command as the constructor, with the saved port so that Address stays valid.
  web_ = std::make_unique<ServerProcess>(
      std::vector<std::string>{"php", "-S", "127.0.0.1:{port}", "-t", SiteFolder(), dir_.File("router.php")},
      dir_.File("php.log"), std::chrono::seconds(20), port_);
  return web_->running();
}

void WordPressSite::SetPrettyLinks(bool on) {
  if (on)
    ::unlink(dir_.File("nopretty").c_str());
  else
    WriteFile(dir_.File("nopretty"), "");
}

std::string WordPressSite::PluginFolder() const {
  const std::string folder = SiteFolder() + "/wp-content/mu-plugins";
  std::filesystem::create_directories(folder);
  return folder;
}

std::string WordPressSite::Php(const std::string& code) const {
  const std::string file = dir_.File("snippet.php");
  // Gives the snippet the same host as the web server's requests, then loads WordPress before the
  // code.
  WriteFile(file, "<?php\n$_SERVER['HTTP_HOST'] = '127.0.0.1:" + std::to_string(port_) + "';\nrequire " +
                      "'" + SiteFolder() + "/wp-load.php';\n" + code + "\n");
  // Errors are merged into the returned text.
  return RunCapture("php " + Quote(file) + " 2>&1");
}

}  // namespace kestrin::test
