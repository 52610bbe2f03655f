// A console over a KS.db (or a server database) in a temporary folder,
// served on a free loopback port by a thread of the test, with a few plans
// and articles; and a client that keeps its cookie and reads a page's CSRF
// token.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console/console_server.h"
#include "storage/database.h"
#include "support/backend.h"
#include "support/temp_dir.h"

namespace kestrin::console {

class ConsoleFixture {
 public:
  // Plans 1 "甲" and 2 "乙" in group 1, ticked; articles: 1 queued, 2 posted,
  // 3 failed (pages), 4 in doubt with a title holding a script, 5 in doubt.
  void SetUpConsole(test::Backend backend = test::Backend::kSqlite, ConsoleOptions options = {}) {
    ASSERT_TRUE(test::OpenNewDatabase(backend, dir, db, true, &name));
    ASSERT_TRUE(db.Execute("insert into Glist (G_name, g_type) values ('组', 'plan')"));
    ASSERT_TRUE(db.Execute("insert into plan (name, g_id) values ('甲', 1), ('乙', 1)"));
    ASSERT_TRUE(db.Execute("update base set recplansel=',1,2'"));
    ASSERT_TRUE(db.Execute(
        "insert into list (planid, title, link) values (1, 'queued one', 'http://127.0.0.1:1/1'), "
        "(1, 'posted one', 'http://127.0.0.1:1/2'), (2, 'failed one', 'http://127.0.0.1:1/3'), "
        "(2, '<script>alert(\"x\")</script>', 'http://127.0.0.1:1/4'), (1, 'doubt two', 'http://127.0.0.1:1/5')"));
    ASSERT_TRUE(db.Execute("update list set actionflag=1, postflag=1, chkflag=1 where id=2"));
    ASSERT_TRUE(db.Execute("update list set actionflag=1, errflag=2 where id=3"));
    ASSERT_TRUE(db.Execute("update list set actionflag=1, errflag=11, chkflag=1 where id in (4, 5)"));
    options.port = 0;
    options.data_dir = dir.path();
    options.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex);
      log_lines.push_back(line);
    };
    if (options.first_login_delay == std::chrono::milliseconds(1000)) options.first_login_delay = std::chrono::milliseconds(200);
    console_options = options;
    server = std::make_unique<ConsoleServer>(db, options);
  }
  // The console started again with other options (on a new port).
  bool RestartConsole(const ConsoleOptions& options) {
    StopConsole();
    console_options = options;
    server = std::make_unique<ConsoleServer>(db, options);
    return StartConsole();
  }
  bool StartConsole(std::string* error = nullptr) {
    std::string e;
    if (!server->Bind(&e)) {
      if (error) *error = e;
      return false;
    }
    thread = std::thread([this] { server->Run(); });
    return true;
  }
  void StopConsole() {
    if (server) server->Stop();
    if (thread.joinable()) thread.join();
  }
  ~ConsoleFixture() { StopConsole(); }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(30, 0);
    return c;
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex);
    return log_lines;
  }

  test::TempDir dir;
  std::string name;
  storage::Database db;
  ConsoleOptions console_options;  // as the console was started
  std::unique_ptr<ConsoleServer> server;
  std::thread thread;
  std::mutex log_mutex;
  std::vector<std::string> log_lines;
};

// The session cookie ("kestrin_session=…") a reply set; empty when none.
inline std::string SessionCookie(const httplib::Result& r) {
  if (!r) return {};
  const std::string set = r->get_header_value("Set-Cookie");
  const size_t end = set.find(';');
  return set.starts_with("kestrin_session=") ? set.substr(0, end) : std::string();
}

// The CSRF token in a page's forms; empty when none.
inline std::string CsrfOf(const std::string& page) {
  std::smatch m;
  static const std::regex re("name=\"csrf\" value=\"([0-9a-f]+)\"");
  return std::regex_search(page, m, re) ? m[1].str() : std::string();
}

}  // namespace kestrin::console
