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
// True when `name` is one plain file name (no "/", no NUL, not "." or "..")
// and folder + name lies directly inside `folder` once both are normalised.
bool NameStaysInFolder(const std::string& folder, const std::string& name);

// The lines of a list field, each trimmed, empty ones kept.
std::vector<std::string> FieldLines(std::string_view text);

}  // namespace kestrin::publish
