// Shared set-up of the posting tests: a loopback target site, the HTTP
// client, a run in progress, and an article with a publish rule whose
// parameters are "title" and "content".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "publish/post.h"
#include "run/log_sink.h"
#include "run/run_state.h"
#include "storage/settings.h"
#include "storage/records.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kestrin::publish::testing {

inline storage::TRParaItem Item(std::string name, std::string postname, std::string value) {
  storage::TRParaItem item;
  item.name = std::move(name);
  item.postname = std::move(postname);
  item.value = std::move(value);
  return item;
}

class PostTest : public ::testing::Test {
 protected:
  PostTest() {
    settings.readtimeout = 5;
    settings.attempts = 3;
    file.title = "标题";
    file.link = "http://source.example/a/1.htm";
    file.post.URLpost = server.Url("/post");
    file.post.URLreply = server.Url("/reply");
    file.post.ptitle = "title";
    file.post.pcontent = "content";
    file.paraitems = {Item(storage::kItemTitle, "title", "标题"), Item(storage::kItemBody, "content", "正文内容")};
    state.BeginWork();  // a run is in progress
  }
  void SetUp() override { ASSERT_TRUE(server.running()); }

  bool Check() { return CheckTarget(file, ctx); }
  bool Post() { return PostArticle(file, ctx); }
  bool PostReplies() { return PostArticleWithReplies(file, ctx); }

  bool Worked(std::string_view text) const { return recorder.Contains(run::Pane::kWork, text); }
  bool Logged(run::Pane pane, std::string_view text) const { return recorder.Contains(pane, text); }
  std::vector<std::string> PaneLines(run::Pane pane) const {
    std::vector<std::string> out;
    for (const auto& line : recorder.Lines(pane)) out.push_back(line.text);
    return out;
  }
  // True when some line of any pane holds the text.
  bool AnyPaneHas(std::string_view text) const {
    for (const auto& line : recorder.Lines())
      if (line.text.find(text) != std::string::npos) return true;
    return false;
  }

  test::TempDir dir;
  storage::TRDATABASE settings;
  run::RunState state;
  run::LogSink log;
  run::LogRecorder recorder{log};
  test::HttpServer server;
  std::unique_ptr<net::HttpClient> client =
      std::make_unique<net::HttpClient>(settings, state, log, dir.File("cookies.txt"));
  storage::TRDataFile file;
  PostContext ctx{*client, settings, log, state};
};

}  // namespace kestrin::publish::testing
