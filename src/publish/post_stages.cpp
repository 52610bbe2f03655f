#include "publish/post_stages.h"

#include "net/http_client.h"
#include "publish/post.h"
#include "run/controller.h"

namespace kestrin::publish {

void InstallPostStages(run::StageTable& table, net::HttpClient& client) {
  net::HttpClient* http = &client;
  auto context = [http](run::ArticleStepData& d) {
    return PostContext{*http, d.ctx.settings, d.ctx.log, d.ctx.state, d.post};
  };
  table.CheckTarget = [context](run::ArticleStepData& d) {
    PostContext ctx = context(d);
    return CheckTarget(d.file, ctx);
  };
  table.PostArticle = [context](run::ArticleStepData& d) {
    PostContext ctx = context(d);
    return PostArticle(d.file, ctx);
  };
  table.PostArticleWithReplies = [context](run::ArticleStepData& d) {
    PostContext ctx = context(d);
    return PostArticleWithReplies(d.file, ctx);
  };
}

void UninstallPostStages(run::StageTable& table) {
  table.CheckTarget = nullptr;
  table.PostArticle = nullptr;
  table.PostArticleWithReplies = nullptr;
}

}  // namespace kestrin::publish
