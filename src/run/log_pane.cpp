/*
 * Holds one pane's lines and colours in a deque. Append first trims the work log through
 * WorkLogLinesToDrop, then splits the text with SplitLogText and appends each piece with the given
 * colour. Apply passes on only sink lines meant for this pane, and Text joins the lines back
 * together.
 */
#include "run/log_pane.h"

namespace kestrin::run {
namespace {

// Bytes up to 0x20 (space and control characters) count as blank; bytes of multibyte UTF-8
// characters are all above that.
bool IsBlank(std::string_view line) {
  for (char c : line)
    if (static_cast<unsigned char>(c) > 0x20) return false;
  return true;
}

}  // namespace

size_t WorkLogLinesToDrop(size_t line_count,
                          const std::function<std::string_view(size_t)>& line_at) {
  // Trimming runs before each append and removes at most one entry. With 601 lines starting "a",
  // "b", "", two are dropped; the blank line is left at the top and goes as a leading blank next
  // time.
  if (line_count <= kWorkLogMaxLines) return 0;
  size_t drop = 0;
  while (drop < line_count && IsBlank(line_at(drop))) ++drop;
  while (drop < line_count && !IsBlank(line_at(drop))) ++drop;
  return drop;
}

// Empty text still yields one empty line, and a trailing break yields a final empty line:
// "a\r\nb\n" gives "a", "b", "".
std::deque<std::string> SplitLogText(std::string_view text) {
  std::deque<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    // CR LF is taken as one break rather than two.
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

void PaneBuffer::Append(std::string_view text, Colour colour) {
  if (pane_ == Pane::kWork) {
    size_t drop = WorkLogLinesToDrop(lines_.size(), [this](size_t i) -> std::string_view {
      return lines_[i].text;
    });
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  for (auto& line : SplitLogText(text)) lines_.push_back(PaneLine{std::move(line), colour});
}

void PaneBuffer::Apply(const LogLine& line) {
  if (line.pane != pane_) return;
  if (line.clear)
    Clear();
  else
    Append(line.text, line.colour);
}

std::string PaneBuffer::Text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    // Lines are joined with LF only, so CR and CR LF breaks from the input come back as LF.
    if (i) out += '\n';
    out += lines_[i].text;
  }
  return out;
}

}  // namespace kestrin::run
