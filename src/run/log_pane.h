// What a log pane holds, as the fronts keep it: lines with their colours.
// The work log drops its oldest entries once it passes 600 lines; the other
// panes grow until they are cleared at the start of a step.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "run/log_sink.h"

namespace kestrin::run {

inline constexpr size_t kWorkLogMaxLines = 600;

// How many lines to delete from the top of the work log before the next
// append: none up to 600 lines; beyond that the blank lines at the top and
// then the following non-blank lines (the oldest entry, which ends at a blank
// line). `line_at(i)` gives line i.
size_t WorkLogLinesToDrop(size_t line_count, const std::function<std::string_view(size_t)>& line_at);

// Splits appended text into lines at CR LF, lone LF or lone CR.
std::deque<std::string> SplitLogText(std::string_view text);

struct PaneLine {
  std::string text;
  Colour colour = Colour::kBlack;
};

class PaneBuffer {
 public:
  explicit PaneBuffer(Pane pane) : pane_(pane) {}

  // WriteLog: trims the work log, then appends the text as new line(s).
  void Append(std::string_view text, Colour colour);
  void Clear() { lines_.clear(); }
  // Applies a line from the log sink (append or clear) when it is for this pane.
  void Apply(const LogLine& line);

  const std::deque<PaneLine>& lines() const { return lines_; }
  Pane pane() const { return pane_; }
  std::string Text() const;  // lines joined with "\n"

 private:
  Pane pane_;
  std::deque<PaneLine> lines_;
};

}  // namespace kestrin::run
