// Small text helpers shared by the collection and posting stages. All text
// is UTF-8. (TrimBlanks and ReplaceAllNoCase live with the rule patterns.)
#pragma once

#include <string>
#include <string_view>

namespace kestrin::pattern {

// The non-empty pieces of the text between separators, each followed by
// CR LF. An empty separator gives the whole text as one piece.
std::string SplitBySeparator(std::string_view text, std::string_view separator);

// Position (from 1) of the first occurrence of `part` in `text`, 0 when absent
// or when `part` is empty. Without `match_case` ASCII letters are compared
// without regard to case.
std::size_t FindText(std::string_view part, std::string_view text, bool match_case);
// Whether `part` occurs in `text`, ASCII letters compared without regard to
// case; false for an empty part (an empty success code matches nothing).
bool ContainsNoCase(std::string_view text, std::string_view part);

// The text with ASCII letters lower-cased (a key for comparisons that ignore
// ASCII case, as FindText does).
std::string LowerAsciiCopy(std::string_view text);

// The word list is split at blanks; "<%space%>" inside a word stands for a
// blank. True when the text contains any non-empty word (exact case).
bool ContainsAnyWord(std::string_view text, std::string_view word_list);

// Strips characters below 32 from both ends, keeping blanks.
std::string_view TrimControls(std::string_view text);

// Strips "?" from both ends.
std::string_view TrimQuestionMarks(std::string_view text);

// Every "'" doubled, for the rare SQL text that must hold a literal.
std::string QuoteSql(std::string_view text);

// After turning "/" into "\": the part after the last "\", or the whole text
// when there is none; empty for blank text.
std::string FileNameOfPath(std::string_view path);

// The part after the last ".", empty when there is none or the text is blank.
std::string ExtensionOf(std::string_view name);

// Creates the folder and its missing parents; true when it exists afterwards.
bool EnsureFolder(const std::string& path);

// Converts text for a target site. `mode` is the publish rule's codepage:
// 0 none (GBK), 1 UTF-8, 2 simplified to traditional in Big5, 3 traditional
// to simplified in GBK, 4 UTF-8. `translated` marks a value that came back
// from the translator (already simplified: mode 3 does not map it). The
// result is bytes in the target's encoding; a character that encoding cannot
// hold is written as an HTML character reference.
std::string ConvertForTarget(bool translated, int mode, std::string_view text);

}  // namespace kestrin::pattern
