// Puts the posting stages (the duplicate check on the target, the post and
// the post with replies) into the run controller's stage table.
#pragma once

namespace kestrin::net {
class HttpClient;
}
namespace kestrin::run {
struct StageTable;
}

namespace kestrin::publish {

// Fills CheckTarget, PostArticle and PostArticleWithReplies. The stages post
// through `client`, which must outlive every step run from the table.
void InstallPostStages(run::StageTable& table, net::HttpClient& client);
// Empties those slots again (before the client goes away).
void UninstallPostStages(run::StageTable& table);

}  // namespace kestrin::publish
