/*
 * Writes the collection stages' log output through a LogSink: work-pane lines, green 88-character
 * separator lines, and blue-headed black sections closed by a separator.
 */
#include "collect/step_log.h"

namespace kestrin::collect {

std::string SeparatorLine() { return std::string(88, '=') + "\r\n"; }

void WriteSeparator(run::LogSink& log, run::Pane pane) {
  log.Write(pane, SeparatorLine(), run::Colour::kGreen);
}

void Work(run::LogSink& log, std::string_view text, run::Colour colour) {
  log.Write(run::Pane::kWork, text, colour);
}

void Section(run::LogSink& log, run::Pane pane, std::string_view heading, std::string_view text) {
  log.Write(pane, heading, run::Colour::kBlue);
  log.Write(pane, text, run::Colour::kBlack);
  WriteSeparator(log, pane);
}

// Always goes to the work pane in red, whatever pane the calling stage otherwise writes to.
void MatchLimitLine(run::LogSink& log, std::string_view what) {
  Work(log, "错误：" + std::string(what) + "在本页达到匹配上限，结果可能不完整，已放弃本页", run::Colour::kRed);
}

}  // namespace kestrin::collect
