#include "publish/download_names.h"

#include <cctype>
#include <ctime>
#include <filesystem>

#include "pattern/rule_pattern.h"
#include "pattern/text_helpers.h"

namespace kestrin::publish {
namespace {

// One row of the table below: a lower-case content type and the extension, dot included, that
// ContentTypeExtension hands back for it.
struct ContentType {
  const char* type;
  const char* extension;
};

// Content types and the extension a file of that type is saved with.
constexpr ContentType kContentTypes[] = {
    {"application/envoy", ".evy"},
    {"application/fractals", ".fif"},
    {"application/futuresplash", ".spl"},
    {"application/hta", ".hta"},
    {"application/internet-property-stream", ".acx"},
    {"application/mac-binhex40", ".hqx"},
    {"application/msword", ".doc"},
    {"application/oda", ".oda"},
    {"application/olescript", ".axs"},
    {"application/pdf", ".pdf"},
    {"application/pics-rules", ".prf"},
    {"application/pkcs10", ".p10"},
    {"application/pkix-crl", ".crl"},
    {"application/postscript", ".ps"},
    {"application/rtf", ".rtf"},
    {"application/set-payment-initiation", ".setpay"},
    {"application/set-registration-initiation", ".setreg"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.ms-outlook", ".msg"},
    {"application/vnd.ms-pkicertstore", ".sst"},
    {"application/vnd.ms-pkiseccat", ".cat"},
    {"application/vnd.ms-pkistl", ".stl"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/vnd.ms-project", ".mpp"},
    {"application/vnd.ms-works", ".wps"},
    {"application/winhlp", ".hlp"},
    {"application/x-bcpio", ".bcpio"},
    {"application/x-cdf", ".cdf"},
    {"application/x-compress", ".z"},
    {"application/x-compressed", ".tgz"},
    {"application/x-cpio", ".cpio"},
    {"application/x-csh", ".csh"},
    {"application/x-director", ".dcr"},
    {"application/x-dvi", ".dvi"},
    {"application/x-gtar", ".gtar"},
    {"application/x-gzip", ".gz"},
    {"application/x-hdf", ".hdf"},
    {"application/x-internet-signup", ".ins"},
    {"application/x-iphone", ".iii"},
    {"application/x-javascript", ".js"},
    {"application/x-latex", ".latex"},
    {"application/x-msaccess", ".mdb"},
    {"application/x-mscardfile", ".crd"},
    {"application/x-msclip", ".clp"},
    {"application/x-msdownload", ".dll"},
    {"application/x-msmediaview", ".mvb"},
    {"application/x-msmetafile", ".wmf"},
    {"application/x-msmoney", ".mny"},
    {"application/x-mspublisher", ".pub"},
    {"application/x-msschedule", ".scd"},
    {"application/x-msterminal", ".trm"},
    {"application/x-mswrite", ".wri"},
    {"application/x-netcdf", ".cdf"},
    {"application/x-perfmon", ".pma"},
    {"application/x-pkcs12", ".p12"},
    {"application/x-pkcs7-certificates", ".p7b"},
    {"application/x-pkcs7-certreqresp", ".p7r"},
    {"application/x-pkcs7-mime", ".p7m"},
    {"application/x-pkcs7-signature", ".p7s"},
    {"application/x-sh", ".sh"},
    {"application/x-shar", ".shar"},
    {"application/x-shockwave-flash", ".swf"},
    {"application/x-stuffit", ".sit"},
    {"application/x-sv4cpio", ".sv4cpio"},
    {"application/x-sv4crc", ".sv4crc"},
    {"application/x-tar", ".tar"},
    {"application/x-tcl", ".tcl"},
    {"application/x-tex", ".tex"},
    {"application/x-texinfo", ".texi"},
    {"application/x-troff", ".roff"},
    {"application/x-troff-man", ".man"},
    {"application/x-troff-me", ".me"},
    {"application/x-troff-ms", ".ms"},
    {"application/x-ustar", ".ustar"},
    {"application/x-wais-source", ".src"},
    {"application/x-x509-ca-cert", ".cer"},
    {"application/ynd.ms-pkipko", ".pko"},
    {"application/zip", ".zip"},
    {"audio/basic", ".au"},
    {"audio/mid", ".mid"},
    {"audio/mpeg", ".mp3"},
    {"audio/x-aiff", ".aif"},
    {"audio/x-mpegurl", ".m3u"},
    {"audio/x-pn-realaudio", ".ram"},
    {"audio/x-wav", ".wav"},
    {"image/bmp", ".bmp"},
    {"image/cis-cod", ".cod"},
    {"image/gif", ".gif"},
    {"image/ief", ".ief"},
    {"image/jpeg", ".jpg"},
    {"image/pipeg", ".jfif"},
    {"image/svg+xml", ".svg"},
    {"image/tiff", ".tiff"},
    {"image/x-cmu-raster", ".ras"},
    {"image/x-cmx", ".cmx"},
    {"image/x-icon", ".ico"},
    {"image/x-portable-anymap", ".pnm"},
    {"image/x-portable-bitmap", ".pbm"},
    {"image/x-portable-graymap", ".pgm"},
    {"image/x-portable-pixmap", ".ppm"},
    {"image/x-rgb", ".rgb"},
    {"image/x-xbitmap", ".xbm"},
    {"image/x-xpixmap", ".xpm"},
    {"image/x-xwindowdump", ".xwd"},
    {"message/rfc822", ".mht"},
    {"text/css", ".css"},
    {"text/h323", ".323"},
    {"text/html", ".html"},
    {"text/iuls", ".uls"},
    {"text/plain", ".txt"},
    {"text/richtext", ".rtx"},
    {"text/scriptlet", ".sct"},
    {"text/tab-separated-values", ".tsv"},
    {"text/webviewhtml", ".htt"},
    {"text/x-component", ".htc"},
    {"text/x-setext", ".etx"},
    {"text/x-vcard", ".vcf"},
    {"video/mpeg", ".mpeg"},
    {"video/quicktime", ".mov"},
    {"video/x-la-asf", ".lsf"},
    {"video/x-ms-asf", ".asf"},
    {"video/x-msvideo", ".avi"},
    {"video/x-sgi-movie", ".movie"},
    {"x-world/x-vrml", ".vrml"},
};

// Only space and tab count as blanks here; CR and LF end a header line instead.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// An owning copy of the blank-trimmed text, so the result outlives the buffer it was cut from.
std::string Trimmed(std::string_view s) { return std::string(pattern::TrimBlanks(s)); }

// Position of `needle` in `hay` from `from`, ASCII letters compared without
// regard to case; npos when absent.
std::size_t FindNoCase(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  // A needle longer than the text can never match; when `from` leaves too little room, the loop
  // below runs zero times and npos is returned.
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < needle.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(hay[i + k])) ==
             std::tolower(static_cast<unsigned char>(needle[k]));
    if (same) return i;
  }
  return std::string_view::npos;
}

// Header lines, split at CR and LF.
std::vector<std::string_view> HeaderLines(std::string_view raw) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // start may reach one past the end, so the text after the last break is taken too; empty pieces,
  // as between CR and LF, are dropped, so "A\r\nB" gives "A" and "B".
  while (start <= raw.size()) {
    std::size_t end = raw.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) lines.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The value after the first "filename" [blanks] "=" [blanks] ["] ['] of a
// line: the run of characters up to CR, LF, a quote or ";". Empty when none.
std::string DispositionName(std::string_view line) {
  std::size_t at = 0;
  // at moves one past each match before the checks, so a "filename" not followed by "=" (as in
  // "filename*=") is passed over and the search goes on to the next occurrence in the line.
  while ((at = FindNoCase(line, "filename", at)) != std::string_view::npos) {
    // 8 is the length of "filename".
    std::size_t i = at + 8;
    at += 1;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && IsBlank(line[i])) ++i;
    // One double quote and then one single quote are skipped, so filename="a.jpg" yields a.jpg and
    // filename='b.png' yields b.png.
    if (i < line.size() && line[i] == '"') ++i;
    if (i < line.size() && line[i] == '\'') ++i;
    std::size_t end = i;
    while (end < line.size() && line[end] != '"' && line[end] != '\'' && line[end] != ';' &&
           line[end] != '\r' && line[end] != '\n')
      ++end;
    // An empty value, as in filename="", is not taken; the search continues with later
    // occurrences.
    if (end > i) return std::string(line.substr(i, end - i));
  }
  return {};
}

bool ValidDate(const FileDate& d) {
  // Each field is checked against its own range only: day 31 passes in any month, and second 60 is
  // allowed.
  return d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31 &&
         d.hour >= 0 && d.hour <= 23 && d.minute >= 0 && d.minute <= 59 && d.second >= 0 && d.second <= 60;
}

FileDate Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // localtime_r is the POSIX reentrant form, filling the caller's tm rather than a shared one.
  localtime_r(&t, &tm);
  FileDate d;
  // tm counts years from 1900 and months from 0, hence the offsets.
  d.year = tm.tm_year + 1900;
  d.month = tm.tm_mon + 1;
  d.day = tm.tm_mday;
  d.hour = tm.tm_hour;
  d.minute = tm.tm_min;
  d.second = tm.tm_sec;
  return d;
}

std::string Digits(int value, int width) {
  std::string s = std::to_string(value);
  // Pads on the left with zeros up to width and keeps longer numbers whole: 7 with width 2 gives
  // "07", 12345 with width 4 gives "12345".
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

}  // namespace

std::string ContentTypeExtension(std::string_view contentType) {
  // The table holds lower-case types, so " Image/JPEG " is trimmed and lowered to "image/jpeg"
  // before the exact comparison and gives ".jpg"; the first matching row wins.
  const std::string key = pattern::LowerAsciiCopy(pattern::TrimBlanks(contentType));
  for (const ContentType& entry : kContentTypes)
    if (key == entry.type) return entry.extension;
  return {};
}

// std::size counts the rows of the array at compile time.
std::size_t ContentTypeCount() { return std::size(kContentTypes); }

std::string ResponseFileExt(std::string_view rawHeaders) {
  // Blank input returns here before any line is split.
  if (pattern::TrimBlanks(rawHeaders).empty()) return {};
  const std::vector<std::string_view> lines = HeaderLines(rawHeaders);
  // A Content-Disposition name takes precedence over every Content-Type line, whichever comes
  // first in the headers.
  for (std::string_view line : lines) {
    std::string name = DispositionName(line);
    if (!name.empty()) return Trimmed(name);
  }
  std::string result;
  for (std::string_view line : lines) {
    // Case is ignored, so "content-type:" matches too; 13 is the length of "Content-Type:".
    std::size_t at = FindNoCase(line, "Content-Type:");
    if (at == std::string_view::npos) continue;
    std::size_t i = at + 13;
    while (i < line.size() && IsBlank(line[i])) ++i;
    // Parameters after ";" are cut off, so "Content-Type: image/jpeg; charset=x" looks up
    // "image/jpeg"; without ";", npos as the length takes the rest of the line.
    std::size_t end = line.find(';', i);
    std::string ext = ContentTypeExtension(line.substr(i, end == std::string_view::npos ? end : end - i));
    // A later line with a known type overwrites an earlier result, so the last known type wins;
    // unknown types leave the earlier result in place.
    if (!ext.empty()) result = ext;
  }
  return Trimmed(result);
}

FtpUrl ParseFtpUrl(std::string_view address) {
  FtpUrl url;
  // Defaults, kept whenever the address gives no user part of its own.
  url.user = "anonymous";
  url.password = kAnonymousFtpPassword;
  url.port = "21";
  const std::string_view rest = address.size() > 6 ? address.substr(6) : std::string_view();
  const std::size_t atInAddress = address.find('@');
  if (atInAddress != std::string_view::npos) {
    const std::string_view info =
        atInAddress > 6 ? address.substr(6, atInAddress - 6) : std::string_view();
    const std::size_t colon = info.find(':');
    if (colon == std::string_view::npos) return url;
    url.user = std::string(info.substr(0, colon));
    url.password = std::string(info.substr(colon + 1));
  }
  const std::size_t s = rest.find('@');
  const std::size_t t = rest.find('/');
  if (t != std::string_view::npos) {
    if (s == std::string_view::npos)
      url.host = std::string(rest.substr(0, t));
    else if (t > s)
      url.host = std::string(rest.substr(s + 1, t - s - 1));
    url.path = std::string(rest.substr(t + 1));
  }
  // Every component that ends in "/" becomes a folder and the last piece is the file name:
  // "a/b/f.txt" gives folders "a" and "b".
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = url.path.find('/', start);
    if (slash == std::string::npos) break;
    url.folders.push_back(url.path.substr(start, slash - start));
    start = slash + 1;
  }
  // A ":" in the host splits off the port as written, so "h:2121" leaves host "h" and port "2121".
  const std::size_t colon = url.host.find(':');
  if (colon != std::string::npos) {
    url.port = url.host.substr(colon + 1);
    url.host.resize(colon);
  }
  return url;
}

FileDate ArticleDate(std::string_view posttime) {
  // Up to six runs of digits: year, month, day, hour, minute, second.
  int values[6] = {0, 0, 0, 0, 0, 0};
  int count = 0;
  std::size_t i = 0;
  // Non-digits only separate the runs, so any punctuation between fields works; at most six runs
  // are read and any later ones are ignored.
  while (i < posttime.size() && count < 6) {
    if (!std::isdigit(static_cast<unsigned char>(posttime[i]))) {
      ++i;
      continue;
    }
    long v = 0;
    std::size_t digits = 0;
    while (i < posttime.size() && std::isdigit(static_cast<unsigned char>(posttime[i]))) {
      // Only the first six digits of a run count, which keeps v well within int; a longer run
      // still ends up as one field.
      if (digits < 6) v = v * 10 + (posttime[i] - '0');
      ++digits;
      ++i;
    }
    values[count++] = static_cast<int>(v);
  }
  FileDate d;
  d.year = values[0];
  d.month = values[1];
  d.day = values[2];
  d.hour = values[3];
  d.minute = values[4];
  d.second = values[5];
  // Fewer than three runs, or any field out of range, gives the current time; with only the three
  // date runs the time fields stay 0, which passes.
  if (count < 3 || !ValidDate(d)) return Now();
  return d;
}

std::string Timestamp14(const FileDate& d) {
  // Each field goes through Digits; for the ranges ValidDate allows, that makes 4 + 5 × 2 = 14
  // characters.
  return Digits(d.year, 4) + Digits(d.month, 2) + Digits(d.day, 2) + Digits(d.hour, 2) + Digits(d.minute, 2) +
         Digits(d.second, 2);
}

std::string DatedSubPath(int mode, const FileDate& d, char separator) {
  const std::string year = Digits(d.year, 4), month = Digits(d.month, 2), day = Digits(d.day, 2);
  // With separator "/", mode 1 gives "YYYYMM/", mode 2 "YYYYMM/DD/" and mode 3 "YYYY/MM/DD/";
  // every level ends in the separator, so the result goes straight before a file name.
  switch (mode) {
    case 1: return year + month + separator;
    case 2: return year + month + separator + day + separator;
    case 3: return year + separator + month + separator + day + separator;
    default: return {};
  }
}

bool SafeExtension(std::string_view extension) {
  // Empty is refused, so a name ending in "." yields no extension that passes.
  if (extension.empty()) return false;
  for (char c : extension) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string SafeExtensionOf(std::string_view text) {
  // Only the text after the last dot is judged: "x.tar.gz" gives "gz", and "a.b/c" gives "b/c",
  // which fails the check and so yields empty.
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = text.substr(dot + 1);
  return SafeExtension(ext) ? std::string(ext) : std::string();
}

bool CommonFileExtension(std::string_view extension) {
  static constexpr const char* kCommon[] = {
      // pictures (SVG is left out: it carries scripts)
      "jpg", "jpeg", "jpe", "jfif", "png", "apng", "gif", "bmp", "webp", "tif", "tiff", "ico", "avif", "heic",
      "heif", "jxl", "psd",
      // audio
      "mp3", "wav", "wma", "aac", "m4a", "ogg", "oga", "opus", "flac", "ape", "mid", "midi", "amr", "au", "aif",
      "aiff", "ra", "ram",
      // video
      "mp4", "m4v", "mov", "avi", "wmv", "flv", "f4v", "mkv", "webm", "mpg", "mpeg", "3gp", "rm", "rmvb", "asf",
      "vob", "ogv",
      // documents
      "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "pps", "ppsx", "odt", "ods", "odp", "rtf", "txt",
      "csv", "wps", "et", "dps", "epub", "mobi", "djvu", "ps", "tex",
      // archives
      "zip", "rar", "7z", "gz", "tgz", "tar", "bz2", "tbz2", "xz", "txz", "z", "lzh", "iso"};
  // Lower-cased once, so "JPG" matches the table's "jpg".
  const std::string lower = pattern::LowerAsciiCopy(extension);
  for (const char* e : kCommon)
    if (lower == e) return true;
  return false;
}

bool ServerExtensionAllowed(std::string_view extension, const std::vector<std::string>& ruleExtensions) {
  // The character check comes first, so even an extension the rule lists must consist only of
  // letters, digits, "_" and "-".
  if (!SafeExtension(extension)) return false;
  const std::string lower = pattern::LowerAsciiCopy(extension);
  // The rule's entries are lower-cased for each comparison, so their case does not matter either.
  for (const std::string& own : ruleExtensions)
    if (pattern::LowerAsciiCopy(own) == lower) return true;
  return CommonFileExtension(lower);
}

std::string AddressExtension(std::string_view address) {
  const std::size_t scheme = address.find("://");
  std::string_view rest = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};  // no path
  const std::string_view segment = rest.substr(rest.rfind('/') + 1);
  const std::size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(segment.substr(dot + 1));
}

bool NameStaysInFolder(const std::string& folder, const std::string& name) {
  // Empty folder or name and the two dot names are refused outright; a NUL is looked for because
  // std::string can carry one where the system would cut the name short.
  if (folder.empty() || name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  namespace fs = std::filesystem;
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const fs::path dir = fs::path(base).lexically_normal();
  const fs::path full = (fs::path(base) / name).lexically_normal();
  // Both must hold: the parent is the folder itself, and normalising left the name unchanged, so
  // any name that normalisation would alter is refused.
  return full.parent_path() == dir && full.filename() == fs::path(name);
}

std::vector<std::string> FieldLines(std::string_view text) {
  std::vector<std::string> lines;
  // Empty text gives no lines at all, while a lone line break gives one empty line.
  if (text.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(Trimmed(text.substr(start)));
      break;
    }
    lines.push_back(Trimmed(text.substr(start, end - start)));
    start = end + 1;
    // CR LF counts as one break, and a lone CR or LF as one each, so "a\n\nb" gives "a", "" and
    // "b".
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    // A break at the very end adds no empty last line.
    if (start >= text.size()) break;
  }
  return lines;
}

}  // namespace kestrin::publish
