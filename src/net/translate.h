// The machine translation client: posts a text to a translation service and
// cuts the translation out of its answer.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::run {
class LogSink;
class RunState;
struct TRDATABASE;
}  // namespace kestrin::run

namespace kestrin::net {

class HttpClient;

// What a translation needs from the run: the client it posts with, the
// settings (extraction patterns, service addresses), the log panes and the
// stop flag.
struct TranslateContext {
  HttpClient& client;
  const run::TRDATABASE& settings;
  run::LogSink& log;
  run::RunState& state;
};

// Translates `text` (UTF-8) with `service` (the publish rule's transmod) in
// language `mode` (TransLang); `codepage` is the publish rule's codepage and
// `delay` the collection rule's accessdelay in seconds. Answers the
// translation in UTF-8; empty when the service could not be reached, the
// answer held no translation, or a stop was asked for. A combination of
// service and mode that the service does not offer answers the text as it is.
std::string Translate(TranslateContext& ctx, int service, int mode, int codepage, std::string_view text,
                      int delay);

}  // namespace kestrin::net
