// A list step: one list page of a plan's source site is chosen, fetched and
// read, and the article links found on it that the queue does not hold yet
// are queued. The stages run in the order declared here; the run controller
// calls each only when the one before produced something.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collect/step_log.h"
#include "net/fetch.h"
#include "run/controller.h"

namespace kestrin::net {
class HttpClient;
}

namespace kestrin::collect {

// Addresses (article links, thumbnails) and titles longer than these are
// dropped with a purple line rather than queued.
inline constexpr std::size_t kMaxAddressBytes = 8 * 1024;
inline constexpr std::size_t kMaxTitleBytes = 2 * 1024;

// Helpers shared by the collection stages.
// A whole text (blanks around it ignored) read as a decimal integer with an
// optional sign; nullopt otherwise.
std::optional<long long> ReadInteger(std::string_view text);
// The text with the first occurrence of `marker` (ASCII case ignored)
// replaced by `value`.
std::string ReplaceFirstNoCase(std::string_view text, std::string_view marker, std::string_view value);
// The number in decimal, left-padded with zeros to `width` characters (at
// most eight zeros are added).
std::string ZeroPadded(long long value, std::size_t width);
// The lines joined with CR LF.
std::string JoinLines(const std::vector<std::string>& lines);

// The next list page address of a rule, taken as a list step takes it, with
// the same effect on the rule in memory and in the database: the address
// list is rotated and stored, or the automatic list's next number stored (and
// the automatic list switched off after its last number). `error` tells why
// no address came; an address list whose first line is blank gives an empty
// address with no error (and is rotated all the same).
enum class ListUrlError {
  kNone,
  kNoAddressList,  // Urllist has no lines
  kAutoMissing,    // Urlautolist, autoliststart or autolistend empty
  kNoListId,       // Urlautolist without "<%listid%>"
  kBadNumbers,     // autoliststart or autolistend not a whole number
};
struct ListUrlChoice {
  std::string address;
  ListUrlError error = ListUrlError::kNone;
};
ListUrlChoice TakeNextListUrl(storage::Database& db, storage::TRDataCj& cj);

// A captured list value: trimmed, without form feeds, line breaks and tabs.
std::string CleanListCapture(std::string_view value);

// Picks this step's list page into data.file.listlink and moves the rule on:
// the address list is rotated, or the automatic list's next number stored
// (and the automatic list switched off after its last number). False when no
// address was had.
bool ChooseListUrl(run::ListStepData& data);

// Fetches and decodes the list page into data.page. False when nothing came.
bool FetchListPage(run::ListStepData& data, net::HttpClient& client);

// How the rule renders a page of a kind (`on`: its list pages or its article
// pages are rendered): what to wait for, for how long, with pictures or not.
net::RenderWish RenderWishOf(const storage::TRDataCj& cj, bool on);

// Cuts the list area (RLlist) out of the page into data.region. A rule
// stopped at the matching limit gives nothing (a red line): a partial region
// would queue a partial list.
bool CutListRegion(run::ListStepData& data);

// Reads the entries of the region into data.entries: the list analysis
// rule's matches, filtered by title length and title words, limited in
// number, with the article addresses composed. Entries whose address or
// title is too long (kMaxAddressBytes, lentl, kMaxTitleBytes) are dropped with
// a purple line each. False when the rule is unusable, finds nothing, or
// stops at the matching limit (a red line; no entries).
bool ParseListItems(run::ListStepData& data);

// Makes the entries' thumbnail addresses absolute against the list page.
bool ResolveThumbnails(run::ListStepData& data);

// Queues the entries that are new, in the rule's order, in one transaction.
// False when there was nothing to queue or the queue could not be written.
bool QueueListItems(run::ListStepData& data);

// ---- the pieces of the stages, for the stages' tests and the rule tester

// The capture group (1 to 3) of each marker of a list analysis rule: groups
// are numbered in the order their markers are written. 0 for an absent marker.
struct ListRuleGroups {
  int fileid = 0;
  int title = 0;
  int litpic = 0;
};
ListRuleGroups ListGroupsOf(std::string_view rule);

// The next number text of an automatic list after `start`, towards `end`:
// start ± step, zero-padded to the width of the text it counts from.
// `last` is set when `start` is the list's last number: it equals the end,
// or the next number would pass it.
struct AutoListNext {
  std::string start;
  bool last = false;
};
AutoListNext NextAutoListStart(std::string_view start_text, long long start, std::string_view end_text,
                               long long end, int step);

// Keeps the first `getnum` entries (or, with getrandom, `getnum` entries that
// always include the last one). Nothing happens with getall, getnum 0, or
// no more entries than getnum. `pick(n)` answers an index below n; empty:
// a random one.
void LimitListItems(std::vector<run::ListEntry>& entries, const storage::TRDataCj& cj,
                    const std::function<std::size_t(std::size_t)>& pick = {});

// Each entry's link becomes Urlfile with every "<%fileid%>" replaced by it.
// An empty Urlfile makes each relative link absolute against the list page
// `list_url`, as a browser does ("/a/1.htm" on the site root, "1.htm" in
// the list page's folder); full addresses and links with a scheme of their
// own ("javascript:") stay as they are. A warning comes only when relative
// links cannot be completed (a list address without a site root). Answers how
// many links were made absolute (a green line says so when any).
std::size_t ComposeArticleUrls(std::vector<run::ListEntry>& entries, std::string_view urlfile,
                               std::string_view list_url, run::LogSink& log);
// The hint line written when ComposeArticleUrls made links absolute.
inline constexpr const char* kRelativeLinksResolved = "提示：相对文章网址已按列表网页地址补全";

}  // namespace kestrin::collect
