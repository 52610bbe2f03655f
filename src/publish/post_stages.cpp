/*
 * Installs the three posting stages (duplicate check, post, post with replies) into the stage
 * table. Each slot builds a fresh PostContext from the step's data and picks the WordPress REST
 * path or the form-post path by the publish rule's postkind. Every lambda holds a raw pointer to
 * the client, so the client must stay alive until UninstallPostStages empties the slots.
 */
#include "publish/post_stages.h"

#include "net/http_client.h"
#include "publish/post.h"
#include "publish/wordpress.h"
#include "run/controller.h"

namespace kestrin::publish {

void InstallPostStages(run::StageTable& table, net::HttpClient& client) {
  net::HttpClient* http = &client;
  // Progress goes to the step's d.post, and the plan's deldownfile decides whether files sent to
  // the target are removed after the post.
  auto context = [http](run::ArticleStepData& d) {
    return PostContext{*http, d.ctx.settings, d.ctx.log, d.ctx.state, d.post, d.plan.deldownfile};
  };
  // A WordPress rule speaks the site's REST API instead of the form
  // interface; the run's marks around the post are the same.
  auto wordpress = [](const run::ArticleStepData& d) { return d.file.post.postkind == storage::kPostKindWordPress; };
  table.CheckTarget = [context, wordpress](run::ArticleStepData& d) {
    PostContext ctx = context(d);
    return wordpress(d) ? WordPressCheckTarget(d.file, ctx) : CheckTarget(d.file, ctx);
  };
  table.PostArticle = [context, wordpress](run::ArticleStepData& d) {
    PostContext ctx = context(d);
    return wordpress(d) ? WordPressPostArticle(d.file, ctx) : PostArticle(d.file, ctx);
  };
  table.PostArticleWithReplies = [context, wordpress](run::ArticleStepData& d) {
    PostContext ctx = context(d);
    // WordPress has no reply variant, so both post stages end in WordPressPostArticle.
    return wordpress(d) ? WordPressPostArticle(d.file, ctx) : PostArticleWithReplies(d.file, ctx);
  };
}

void UninstallPostStages(run::StageTable& table) {
  // Resetting to nullptr drops the lambdas and the client pointer they hold.
  table.CheckTarget = nullptr;
  table.PostArticle = nullptr;
  table.PostArticleWithReplies = nullptr;
}

}  // namespace kestrin::publish
