// Puts the collection stages (the list step, and the article step's page
// collection) into the run controller's stage table.
#pragma once

namespace kestrin::net {
class HttpClient;
}
namespace kestrin::run {
struct StageTable;
}

namespace kestrin::collect {

// Fills ChooseListUrl, FetchListPage, CutListRegion, ParseListItems,
// ResolveThumbnails, QueueListItems, CollectArticlePages and
// CollectContentPages. The stages fetch through `client`, which must outlive
// every step run from the table.
void InstallCollectStages(run::StageTable& table, net::HttpClient& client);

}  // namespace kestrin::collect
