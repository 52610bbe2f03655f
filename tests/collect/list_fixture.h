// Shared set-up of the collection tests: a fresh KS.db with rules and plans
// written column by column, a loopback site, the HTTP client, and a run
// controller with the collection stages installed.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collect/stages.h"
#include "collect/synonyms.h"
#include "net/http_client.h"
#include "run/controller.h"
#include "run/log_sink.h"
#include "run/plan_set.h"
#include "storage/settings.h"
#include "storage/database.h"
#include "storage/records.h"
#include "storage/schema.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kestrin::collect::testing {

using Columns = std::map<std::string, std::string>;

class CollectTest : public ::testing::Test {
 protected:
  CollectTest() {
    EXPECT_TRUE(db.Open(dir.File("KS.db")));
    EXPECT_TRUE(storage::CreateSchema(db)) << db.error();
    EXPECT_TRUE(db.Execute("insert into Glist (G_name, g_type) values ('组', 'plan')"));
    settings.readtimeout = 5;
    settings.attempts = 2;
    controller = std::make_unique<run::Controller>(db, settings, log, plans);
    client = std::make_unique<net::HttpClient>(settings, controller->state(), log, dir.File("cookies.txt"));
    InstallCollectStages(controller->stages(), *client, synonyms);
  }
  void SetUp() override { ASSERT_TRUE(server.running()); }

  // Inserts a row; every value is bound as text (the columns' affinity turns
  // numbers into numbers). Returns the new id.
  int Insert(const std::string& table, const Columns& columns) {
    std::string names, params;
    for (const auto& [name, value] : columns) {
      names += (names.empty() ? "" : ",") + name;
      params += (params.empty() ? ":" : ",:") + name;
    }
    storage::Statement st = db.Prepare("insert into " + table + " (" + names + ") values (" + params + ")");
    for (const auto& [name, value] : columns) st.Bind(name, value);
    EXPECT_TRUE(st.Exec()) << st.error();
    return static_cast<int>(db.LastInsertId());
  }

  // A collection rule with sensible defaults for the columns not given.
  int AddCj(Columns columns) {
    columns.try_emplace("name", "规则");
    columns.try_emplace("Urllist", server.Url("/list.htm"));
    columns.try_emplace("RLlisttitle", "<a href=\"<%fileid%>\"><%title%></a>");
    columns.try_emplace("pagesname", "正文页");
    columns.try_emplace("pagesitem", "<@正文页@>标题\r\n正文<@/正文页@>");
    columns.try_emplace("len_t", "0");
    columns.try_emplace("lentl", "200");
    columns.try_emplace("sort", "1");
    columns.try_emplace("isurlencode", "0");
    return Insert("rule_c", columns);
  }
  int AddKey(Columns columns = {}) {
    columns.try_emplace("name", "中间");
    return Insert("rule_key", columns);
  }
  int AddPost() { return Insert("rule_post", {{"name", "发布"}, {"URLpost", server.Url("/post")}, {"ptitle", "t"}}); }
  int AddPlan(int cj, int key, Columns columns = {}) {
    if (post_ == 0) post_ = AddPost();
    columns.try_emplace("name", "方案" + std::to_string(++plan_count_));
    columns.try_emplace("g_id", "1");
    columns["rulecj"] = std::to_string(cj);
    columns["rulemg"] = std::to_string(key);
    columns["rulepost"] = std::to_string(post_);
    return Insert("plan", columns);
  }

  // One list step of a plan, as the run loop makes it.
  void CollectList(int plan) {
    plans.Load(db);
    controller->SetCurrentPlan(std::to_string(plan));
    controller->BeginWork();
    controller->CollectList();
    controller->EndWork();
  }

  std::string Text(const std::string& sql) {
    storage::Statement st = db.Prepare(sql);
    return st.Step() ? st.Text(0) : "<none>";
  }
  // Column `column` of table list for a plan (or all plans), in id order.
  std::vector<std::string> Queue(const std::string& column, int plan = 0) {
    storage::Statement st = db.Prepare("select " + column + " from list" +
                                       (plan ? " where planid=" + std::to_string(plan) : "") + " order by id");
    std::vector<std::string> out;
    while (st.Step()) out.push_back(st.Text(0));
    return out;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.target);
    return out;
  }
  bool Logged(run::Pane pane, std::string_view text) const { return recorder.Contains(pane, text); }
  bool Worked(std::string_view text) const { return recorder.Contains(run::Pane::kWork, text); }
  // The colour of the first work log line that contains `text`.
  std::optional<run::Colour> ColourOf(std::string_view text) const {
    for (const auto& line : recorder.Lines(run::Pane::kWork))
      if (line.text.find(text) != std::string::npos) return line.colour;
    return std::nullopt;
  }

  test::TempDir dir;
  storage::Database db;
  storage::TRDATABASE settings;
  run::LogSink log;
  run::LogRecorder recorder{log};
  run::PlanSet plans;
  test::HttpServer server;
  std::unique_ptr<run::Controller> controller;
  SynonymWorker synonyms;
  std::unique_ptr<net::HttpClient> client;

 private:
  int post_ = 0;
  int plan_count_ = 0;
};

// A list page of links "<a href="LINK">TITLE</a>", one per line.
inline std::string ListPage(const std::vector<std::pair<std::string, std::string>>& links) {
  std::string page = "<html><body><ul>\n";
  for (const auto& [link, title] : links) page += "<li><a href=\"" + link + "\">" + title + "</a></li>\n";
  return page + "</ul></body></html>";
}

}  // namespace kestrin::collect::testing
