// The pages of one queued article: its collection pages (level 1 the article
// page, each further level found on the one above it) and its content pages
// (the body split over several pages), found either on the pages themselves
// (collection mode) or by numbering the first one's address (logic mode).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "run/controller.h"

namespace kestrin::net {
class HttpClient;
}

namespace kestrin::collect {

// At most this many content pages are taken for one article: a site that
// links page after page without end (or a numbering rule over a huge range)
// cannot fill memory.
inline constexpr std::size_t kMaxContentPages = 1000;
// At most this many bytes of pages (every level and every content page) are
// kept for one article.
inline constexpr std::size_t kMaxArticleBytes = 64u << 20;

// Whether a rule fetches content pages only to drop them: pagination is set
// (collection or logic mode) while the item that receives the pages, 正文,
// has a pattern but keeps only its first match (匹配多条内容 not ticked), so
// the article carries page 1 only.
bool ContentPagesKeepFirstOnly(const storage::TRDataCj& cj);
// What the editor and the step tests say about it.
inline constexpr const char* kContentPagesKeepFirstOnly =
    "警告：已设置正文分页，但“正文”数据项未勾选“匹配多条内容”，发布的正文只有第一页；"
    "请在数据项页选中“正文”，勾选“匹配多条内容”后保存";

// Fetches every collection page level into file.pageurl / file.pagecode
// (index k for level k). False when a level could not be had: the article
// ends.
bool CollectArticlePages(run::ArticleStepData& data, net::HttpClient& client);

// Appends the further content pages, each after "#-^-#", to
// file.pagecode[file.contentlevel]. True when pagination is not configured,
// finished, or ended early by a page that could not be had or by the byte
// cap `max_bytes` on all the article's pages (a purple line); false on a
// configuration error, a page link rule stopped at the matching limit, or a
// stop.
bool CollectContentPages(run::ArticleStepData& data, net::HttpClient& client,
                         std::size_t max_bytes = kMaxArticleBytes);

// One content page, decoded; empty when it could not be had or answered an
// error status. In collection
// mode an empty page is reported and answered as empty; in logic mode it is
// shown like any other.
std::string FetchContentPage(run::ArticleStepData& data, net::HttpClient& client,
                             const std::string& address, const std::string& referer, bool logic_mode);

// Collection mode: the page links of `text` (inside the RLpage area when one
// is set), composed by URLpage and made absolute against the first content
// page, appended to `pages` unless already there (letter case ignored).
// pages[0] is the first content page. False (with a red line) when a rule
// stopped at the matching limit: the links found are not to be trusted.
bool FindPageLinks(const storage::TRDataFile& file, run::LogSink& log, std::string_view text,
                   std::vector<std::string>& pages);

// Logic mode: the addresses of the numbered content pages, built from the
// first content page's address (pages[0]) and appended in number order.
void BuildLogicPageUrls(const storage::TRDataFile& file, run::LogSink& log, std::vector<std::string>& pages);

}  // namespace kestrin::collect
