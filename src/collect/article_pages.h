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

// Fetches every collection page level into file.pageurl / file.pagecode
// (index k for level k). False when a level could not be had: the article
// ends.
bool CollectArticlePages(run::ArticleStepData& data, net::HttpClient& client);

// Appends the further content pages, each after "#-^-#", to
// file.pagecode[file.contentlevel]. True when pagination is not configured,
// finished, or ended early by a page that could not be had; false on a
// configuration error or a stop.
bool CollectContentPages(run::ArticleStepData& data, net::HttpClient& client);

// One content page, decoded; empty when it could not be had. In collection
// mode an empty page is reported and answered as empty; in logic mode it is
// shown like any other.
std::string FetchContentPage(run::ArticleStepData& data, net::HttpClient& client,
                             const std::string& address, const std::string& referer, bool logic_mode);

// Collection mode: the page links of `text` (inside the RLpage area when one
// is set), composed by URLpage and made absolute against the first content
// page, appended to `pages` unless already there (letter case ignored).
// pages[0] is the first content page.
void FindPageLinks(const storage::TRDataFile& file, run::LogSink& log, std::string_view text,
                   std::vector<std::string>& pages);

// Logic mode: the addresses of the numbered content pages, built from the
// first content page's address (pages[0]) and appended in number order.
void BuildLogicPageUrls(const storage::TRDataFile& file, run::LogSink& log, std::vector<std::string>& pages);

}  // namespace kestrin::collect
