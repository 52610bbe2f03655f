// Puts the collection stages (the list step; the article step's page
// collection, title and data items) into the run controller's stage table.
#pragma once

namespace kestrin::net {
class HttpClient;
}
namespace kestrin::run {
struct StageTable;
}

namespace kestrin::collect {

class SynonymWorker;

// Fills ChooseListUrl, FetchListPage, CutListRegion, ParseListItems,
// ResolveThumbnails, QueueListItems, CollectArticlePages, ProcessTitle,
// CollectContentPages and ProcessDataItems. The stages fetch through `client`
// and rewrite through `synonyms`; both must outlive every step run from the
// table.
void InstallCollectStages(run::StageTable& table, net::HttpClient& client, SynonymWorker& synonyms);

}  // namespace kestrin::collect
