// Addresses: encoding an address for the HTTP client, finding its site root
// and directory, and making relative links absolute.
//
// Addresses are UTF-8 text. Where a query value is encoded, its GBK bytes are
// used, as the sites this program reads expect.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::pattern {

// True when the address starts with one or more ASCII letters or digits
// followed by "://".
bool BeginsWithScheme(std::string_view address);

// Every "&amp;" (any case) becomes "&", then EncodeUrl.
std::string PrepareUrl(std::string_view address);

// Percent-encodes the path (as UTF-8) and the query names and values (as GBK)
// of an address, leaving parts that are already encoded as they are. Never
// fails.
std::string EncodeUrl(std::string_view address);

// Keeps ASCII letters, digits and !#$'()*,-./:=?@_ ; every other byte becomes
// "%" and two upper-case hex digits.
std::string PercentEncode(std::string_view bytes);

// An address as a reader wants to see it in a line: every percent-escaped
// UTF-8 character beyond ASCII is shown as the character ("%E4%B8%AD" as
// "中"). Escapes of ASCII bytes (the address's own "/", "?", "&", "%" or a
// blank), escapes that do not make one whole, valid UTF-8 character, and
// characters that hide or reorder text (C1 controls, zero-width and
// direction marks) stay as they are. For showing only: the result is not an
// address to request.
std::string DecodeUrlForReading(std::string_view address);

// Resolves "\", "./" and "../" steps in the path of an absolute address. A
// step above the root is ignored; the query is kept as it is.
std::string NormalizeUrlPath(std::string_view address);

// Scheme, "://", host and port, without a trailing "/"; "http://" is assumed
// when the address has no scheme. Empty when there is no host.
std::string GetSiteRoot(std::string_view address);

// The address (with "http://" assumed) up to and including the last "/" of
// its path; the site root and "/" when the path is empty.
std::string GetUrlDir(std::string_view address);

// The link made absolute against the base, without resolving "./" and "../".
std::string JoinToBase(std::string_view base, std::string_view link);

// Makes every line of `links` absolute against `base` and normalises its
// path; quotes are removed and the lines are joined with CR LF. False, with
// `links` unchanged, when the base or the links are blank or the base has no
// host.
bool ResolveLinks(std::string_view base, std::string& links);

}  // namespace kestrin::pattern
