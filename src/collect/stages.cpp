/*
 * Fills the run controller's stage table with lambdas that forward each list stage and article
 * stage to its collection function. The HTTP client and the synonym worker are captured as
 * pointers, not owned, so the table depends on both staying alive.
 */
#include "collect/stages.h"

#include "collect/article_pages.h"
#include "collect/data_items.h"
#include "collect/list_collect.h"
#include "collect/synonyms.h"
#include "net/http_client.h"
#include "run/controller.h"

namespace kestrin::collect {

void InstallCollectStages(run::StageTable& table, net::HttpClient& client, SynonymWorker& synonyms) {
  net::HttpClient* http = &client;
  SynonymWorker* worker = &synonyms;
  // Builds a fresh DataItemContext on every call from the step's state, log and read timeout plus
  // the shared worker; ProcessTitle and ProcessDataItems both use it.
  auto items = [worker](run::ArticleStepData& d) {
    return DataItemContext{d.ctx.state, d.ctx.log, *worker, d.ctx.settings.readtimeout};
  };
  table.ChooseListUrl = [](run::ListStepData& d) { return ChooseListUrl(d); };
  table.FetchListPage = [http](run::ListStepData& d) { return FetchListPage(d, *http); };
  table.CutListRegion = [](run::ListStepData& d) { return CutListRegion(d); };
  table.ParseListItems = [](run::ListStepData& d) { return ParseListItems(d); };
  table.ResolveThumbnails = [](run::ListStepData& d) { return ResolveThumbnails(d); };
  table.QueueListItems = [](run::ListStepData& d) { return QueueListItems(d); };
  table.CollectArticlePages = [http](run::ArticleStepData& d) { return CollectArticlePages(d, *http); };
  table.ProcessTitle = [items](run::ArticleStepData& d) { return ProcessTitle(d.file, items(d)); };
  table.CollectContentPages = [http](run::ArticleStepData& d) { return CollectContentPages(d, *http); };
  table.ProcessDataItems = [items](run::ArticleStepData& d) { return ProcessDataItems(d.file, items(d)); };
}

}  // namespace kestrin::collect
