// Publishing to a WordPress site through its REST API: the duplicate check
// (the site's posts of every status searched for the exact title), the post
// with its pictures and files put into the media library first, and the test
// of a rule's address, login and rights. No FTP, nothing installed on the
// site: an application password of a user who may publish is all it takes.
//
// The post is sent once: it is never repeated, whatever happens to its
// answer. Just before it goes out the run hears of it (PostProgress), as for
// every post.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/records.h"

namespace kestrin::net {
class HttpClient;
}

namespace kestrin::publish {

struct PostContext;

// The duplicate check of a WordPress rule: the title is translated and cut
// as for every rule, the account's login and rights are checked, and the
// site's posts of every status (and, with the slug option, the post of the
// article's slug) are searched. False stops the article with file.errflag
// 1 (the site has it) or 4 (the site, the login or the rights failed). A
// site that cannot be reached also stops the run: the articles after it stay
// queued. A site that answers 5xx or 429 leaves a note in the client (the
// run rests and the article stays queued).
bool WordPressCheckTarget(storage::TRDataFile& file, PostContext& ctx);

// The post: the article's files into the media library (once each), the
// body's addresses rewritten to theirs, the featured image, the categories
// and tags (made when missing), then one POST to /wp/v2/posts.
bool WordPressPostArticle(storage::TRDataFile& file, PostContext& ctx);

// The outcome of TestWordPress, as the command's exit code tells it.
enum class WordPressTest {
  kOk = 0,
  kAddress,  // no address, or no WordPress answers there (or the site is down)
  kLogin,    // the login was refused
  kRights,   // logged in, but the user may not publish (or upload)
};
struct WordPressTestResult {
  WordPressTest outcome = WordPressTest::kAddress;
  std::string text;  // what was found or what is wrong, in words (several lines)
};
// Checks the rule's address, login and rights (/wp/v2/users/me with
// context=edit). Writes nothing to any log.
WordPressTestResult TestWordPress(const storage::TRDataPost& post, net::HttpClient& client);

// The slug of the slug option: "ks-" and 16 hexadecimal digits of a hash of
// the source address (the same address gives the same slug).
std::string WordPressSlug(std::string_view link);
// A time as a data item gives it ("2026-05-01 08:30", "2026/5/1 8:30:00",
// "2026-05-01T08:30:00") in the form of the REST API's date field
// ("2026-05-01T08:30:00"); empty when the text is no such time.
std::string WordPressDate(std::string_view text);
// The words the duplicate check searches a title's posts with: pieces of
// the title WordPress's search reads as plain words (none starting with
// "-", no quotes, commas, "+", backslashes, "&", "<", ">"; no single letters
// or stop words), at most nine, the longest first. Every post whose title
// holds them all is found; the exact comparison decides.
std::vector<std::string> WordPressSearchWords(std::string_view title);
// Titles compared as the site stores them: HTML character references
// decoded, blanks at either end ignored.
bool SameWordPressTitle(std::string_view ours, std::string_view stored);

}  // namespace kestrin::publish
