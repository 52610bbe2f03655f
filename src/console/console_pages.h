// The console's pages, rendered on the server from the counters and the
// storage functions the window uses, and the Prometheus text of /metrics.
// Every text from outside (titles, causes, names, log lines) is escaped.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kestrin::storage {
class Database;
}

namespace kestrin::console {

// What a page needs beside the database.
struct PageContext {
  std::string csrf;        // the session's token, put in every form
  std::string data_dir;    // for the day's log file on KS.db
  bool password_set = false;  // a logout button
  std::string notice;      // a line above the page (the outcome of an action)
  bool notice_error = false;
};

using Query = std::multimap<std::string, std::string>;

// "&amp;", "&lt;", ... for & < > " '.
std::string Escape(std::string_view text);

std::string OverviewPage(storage::Database& db, const PageContext& ctx);
std::string PlansPage(storage::Database& db, const PageContext& ctx, const Query& query);
std::string DoubtPage(storage::Database& db, const PageContext& ctx);
std::string ArticlesPage(storage::Database& db, const PageContext& ctx, const Query& query);
std::string LogPage(storage::Database& db, const PageContext& ctx);
std::string LoginPage(const std::string& message);
// The question the window asks before settling posts in doubt, with a form
// that settles them when confirmed.
std::string ConfirmSettlePage(const PageContext& ctx, int64_t id, bool posted);
std::string ErrorPage(const std::string& message);
// Prometheus text format 0.0.4.
std::string MetricsText(storage::Database& db);

// The script that draws the charts from the data the pages carry.
extern const char kConsoleScript[];

}  // namespace kestrin::console
