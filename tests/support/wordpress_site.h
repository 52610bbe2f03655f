// A real WordPress for the tests: MariaDB on a private socket and a copy of
// Debian's WordPress served by PHP's built-in web server on a free 127.0.0.1
// port, all in a temporary folder removed when the object goes away. Set up
// by wordpress_site.sh; one per test program (it takes about a second).
#pragma once

#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrin::test {

class WordPressSite {
 public:
  WordPressSite();
  ~WordPressSite();
  WordPressSite(const WordPressSite&) = delete;
  WordPressSite& operator=(const WordPressSite&) = delete;

  // False with the reason in error() when a package is missing or the set-up
  // failed; the tests then skip.
  bool running() const { return web_ && web_->running(); }
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:PORT/" (the site's address as a rule holds it).
  std::string Address() const;
  int port() const { return port_; }

  // The application passwords of the administrator ("admin"), a contributor
  // ("writer": may write, not publish nor upload) and a subscriber
  // ("reader").
  std::string AppPassword(const std::string& user) const;

  // Stops and starts the web server (on the same port); the database stays.
  void StopWeb();
  bool StartWeb();
  // Pretty links off: the server answers /wp-json/... with 404 as one
  // without rewriting does; only ?rest_route= reaches the API.
  void SetPrettyLinks(bool on);
  // Runs PHP code inside the site (WordPress loaded); its output.
  std::string Php(const std::string& code) const;
  // The folder of the site (a file placed in wp-content/mu-plugins acts on
  // every request).
  std::string SiteFolder() const { return dir_.path() + "/site"; }
  // wp-content/mu-plugins of the site, made when missing: a PHP file placed
  // there acts on every request until it is removed.
  std::string PluginFolder() const;

 private:
  void StopDatabase();
  TempDir dir_;
  std::unique_ptr<ServerProcess> web_;
  std::string error_;
  int port_ = 0;
};

}  // namespace kestrin::test
