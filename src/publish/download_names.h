// Names and addresses of downloaded files: the extension a server proposes
// (Content-Disposition or Content-Type), ftp:// addresses taken apart, the
// dated sub-folders, the 14-digit timestamp, and the checks that keep a name
// that came from outside inside the download folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::publish {

// The file name the response headers propose (the first "filename=" of any
// line), or, without one, the extension (with its dot) of the last
// Content-Type line whose value is in the content-type table. Trimmed; empty
// for blank headers or when neither is there.
std::string ResponseFileExt(std::string_view rawHeaders);

// The extension (with its dot) of a content type, compared with the whole
// trimmed, lower-cased value; empty when the table has no such type.
std::string ContentTypeExtension(std::string_view contentType);
// Number of content types the table knows.
std::size_t ContentTypeCount();

// The parts of an ftp:// address. Without a user in the address the user is
// "anonymous" with kAnonymousFtpPassword.
struct FtpUrl {
  std::string user;
  std::string password;
  std::string host;
  std::string port;  // as written; "21" by default
  std::string path;  // after the host's "/", without it
  std::vector<std::string> folders;  // path components without the file name
};
inline constexpr const char* kAnonymousFtpPassword = "kestrin@localhost";
FtpUrl ParseFtpUrl(std::string_view address);

// The date and time of an article: its posttime ("YYYY-MM-DD HH:MM:SS", the
// time part optional), or the current local time when that is empty or not a
// date.
struct FileDate {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
FileDate ArticleDate(std::string_view posttime);
// Year, month, day, hour, minute and second as 14 digits.
std::string Timestamp14(const FileDate& date);
// The dated sub-folder of a ymdir/ymupdir value (0 or other: none; 1
// "YYYYMM"; 2 "YYYYMM", "DD"; 3 "YYYY", "MM", "DD"), each level followed by
// `separator`.
std::string DatedSubPath(int mode, const FileDate& date, char separator);

// True when the extension is non-empty and holds only ASCII letters, digits,
// "_" and "-" (so it can neither name a folder nor climb out of one).
bool SafeExtension(std::string_view extension);
// The text after the last "." of `text` when that is a SafeExtension,
// otherwise empty.
std::string SafeExtensionOf(std::string_view text);
// Extensions a server may give a downloaded file (through a
// Content-Disposition name, a content type or a redirect address) without
// the rule naming them: common pictures, audio, video, documents and
// archives. Nothing a web server runs or a browser shows as a page (php,
// phtml, asp, jsp, cgi, pl, py, sh, html, svg, js, htaccess, ...) is among
// them. Letter case ignored.
bool CommonFileExtension(std::string_view extension);
// True when a server may give a file this extension: a SafeExtension that is
// one of the rule's own (filetype, lower-cased) or a CommonFileExtension.
bool ServerExtensionAllowed(std::string_view extension, const std::vector<std::string>& ruleExtensions);
// The extension a file gets instead of a refused one: served as plain bytes
// by every web server, run or shown by none.
inline constexpr const char* kHarmlessExtension = "bin";
// The text after the last "." of the last segment of an address's path (its
// query and fragment left out); empty when that segment has no ".".
std::string AddressExtension(std::string_view address);

// True when `name` is one plain file name (no "/", no NUL, not "." or "..")
// and folder + name lies directly inside `folder` once both are normalised.
bool NameStaysInFolder(const std::string& folder, const std::string& name);

// The lines of a list field, each trimmed, empty ones kept.
std::vector<std::string> FieldLines(std::string_view text);

}  // namespace kestrin::publish
