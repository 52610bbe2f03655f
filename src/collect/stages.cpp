#include "collect/stages.h"

#include "collect/article_pages.h"
#include "collect/list_collect.h"
#include "net/http_client.h"
#include "run/controller.h"

namespace kestrin::collect {

void InstallCollectStages(run::StageTable& table, net::HttpClient& client) {
  net::HttpClient* http = &client;
  table.ChooseListUrl = [](run::ListStepData& d) { return ChooseListUrl(d); };
  table.FetchListPage = [http](run::ListStepData& d) { return FetchListPage(d, *http); };
  table.CutListRegion = [](run::ListStepData& d) { return CutListRegion(d); };
  table.ParseListItems = [](run::ListStepData& d) { return ParseListItems(d); };
  table.ResolveThumbnails = [](run::ListStepData& d) { return ResolveThumbnails(d); };
  table.QueueListItems = [](run::ListStepData& d) { return QueueListItems(d); };
  table.CollectArticlePages = [http](run::ArticleStepData& d) { return CollectArticlePages(d, *http); };
  table.CollectContentPages = [http](run::ArticleStepData& d) { return CollectContentPages(d, *http); };
}

}  // namespace kestrin::collect
