// Log helpers shared by the collection stages: work-log lines, the green
// separator line, and a blue heading with its text under it.
#pragma once

#include <string>
#include <string_view>

#include "run/log_sink.h"

namespace kestrin::collect {

// 88 "=" and CR LF.
std::string SeparatorLine();
// The separator line, in green.
void WriteSeparator(run::LogSink& log, run::Pane pane);
// A line of the work log.
void Work(run::LogSink& log, std::string_view text, run::Colour colour = run::Colour::kBlack);
// A heading (blue), a text (black) and the separator line.
void Section(run::LogSink& log, run::Pane pane, std::string_view heading, std::string_view text);
// The red line for a rule whose matching stopped at the engine's limit on a
// page: "错误：" + what + "在本页达到匹配上限，结果可能不完整，已放弃本页".
// The stage then uses nothing of that page rather than a partial result.
void MatchLimitLine(run::LogSink& log, std::string_view what);

}  // namespace kestrin::collect
