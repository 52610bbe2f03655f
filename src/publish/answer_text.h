// The text of a target's answer (to a check, a post or a reply), read the
// way the target wrote it, and the marks around it that are not part of it.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::publish {

// The answer's bytes as text. A byte-order mark decides first (UTF-8, UTF-16
// little or big endian); then the charset the answer's Content-Type header
// declares (UTF-8, UTF-16LE/BE, GBK and its kin, Big5); otherwise the answer
// is read as pages are (its meta tag, UTF-8 when the bytes are valid UTF-8,
// else GBK). UTF-8 marks at either end of a non-UTF-16 answer never reach
// the decoder (a second one from an included script file is common). Trimmed
// of blanks.
std::string AnswerText(std::string_view bytes, std::string_view content_type = {});

// The answer without what frames it: at either end, any run of blanks,
// byte-order marks (U+FEFF), "?" and U+FFFD, which is what a mark becomes
// when a server converts it to another code page.
std::string_view StripAnswerFrame(std::string_view text);

// The charset a Content-Type value declares, in lower case; empty when none.
std::string DeclaredCharset(std::string_view content_type);

}  // namespace kestrin::publish
