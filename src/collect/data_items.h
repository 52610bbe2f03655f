// Data items: the title and the other items of an article cut out of its
// collected pages, then filtered by the middle rule's words, tidied, rewritten
// with synonyms, their addresses made absolute, and the title and body
// checked against the publish rule's length limits (GBK bytes).
//
// On one value the steps run in this order: extraction; word filters (title
// and body only); tidy group; synonyms; address correction; blank folding
// (title only); length check.
#pragma once

#include <string_view>

namespace kestrin::run {
class LogSink;
class RunState;
}  // namespace kestrin::run

namespace kestrin::storage {
struct TRDataFile;
}

namespace kestrin::collect {

class SynonymWorker;

// Result codes of ProcessTitle and ProcessDataItems. The article run records
// errflag 3 (title) or 6 (data items) for any non-zero code, and sets chkflag
// as well for kWordFilter.
enum DataItemResult : int {
  kItemsPassed = 0,
  kItemsFailed = 1,      // no title word, or a title or body length outside the limits
  kItemsWordFilter = 2,  // a word filter stopped the article (sensitive word; for the body also a missing keyword)
};

// What the data item stage works with besides the article.
struct DataItemContext {
  run::RunState& state;       // stop flag and ResponseTimer for the synonym wait
  run::LogSink& log;          // work log and analysis pane
  SynonymWorker& synonyms;    // the worker that rewrites with the synonym list
  int readtimeout = 60;       // seconds the synonym wait may take
};

// The title: cut from its page by the item "标题"'s rule (or the list title
// when the item has no extraction rule), filtered by key_title and mg_title
// (extracted titles only), tidied, rewritten, its addresses fixed, blanks
// folded and its GBK length checked against Len_t_s..Len_t_l (not with
// iscut). Sets file.title and the item's value. Answers a DataItemResult.
int ProcessTitle(storage::TRDataFile& file, const DataItemContext& ctx);

// Every other item that the publish rule sends: cut out (every match joined
// by "#-0-#" with ismulti), the body filtered by key_content and mg_content,
// tidied, rewritten, addresses fixed (download address lists become absolute
// lines), and the body's GBK length checked against Len_c_s (not with
// iscut). Answers a DataItemResult.
int ProcessDataItems(storage::TRDataFile& file, const DataItemContext& ctx);

// True when the word list, trimmed, is empty, or when any of its lines occurs
// in the text (ASCII letters compared without case). Empty lines never match.
bool HasCollectKeyword(std::string_view word_list, std::string_view text);
// False when the word list, trimmed, is empty; otherwise true when any of its
// lines occurs in the text, compared the same way.
bool HasSensitiveWord(std::string_view word_list, std::string_view text);

}  // namespace kestrin::collect
