// The machine translation client: posts a text to a translation service and
// cuts the translation out of its answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::storage {
struct TRDATABASE;
}
namespace kestrin::run {
class LogSink;
class RunState;
}  // namespace kestrin::run

namespace kestrin::net {

class HttpClient;

// What a translation needs from the run: the client it posts with, the
// settings (extraction patterns, service addresses), the log panes and the
// stop flag.
struct TranslateContext {
  HttpClient& client;
  const storage::TRDATABASE& settings;
  run::LogSink& log;
  run::RunState& state;
};

// The services (the publish rule's transmod).
inline constexpr int kServiceFirst = 0;   // the first web form service
inline constexpr int kServiceSecond = 1;  // the second web form service
inline constexpr int kServiceLibre = 2;   // a self-hosted service with the LibreTranslate interface

// Lines of the translation client.
inline constexpr const char* kTranslateRetryLine = "状态：访问翻译系统失败，尝试重新访问";
inline constexpr const char* kTranslateAnswerCaption = "\r\n>>翻译系统反馈信息:";

// The language modes (TransLang) a service offers, without 0 ("不翻译").
// The self-hosted service offers 1 zh→en, 2 en→zh-Hans, 3 en→zh-Hant,
// 6 zh→ja, 7 ja→zh, 8 zh→ko, 9 ko→zh, 10 zh→fr and 11 fr→zh.
std::vector<int> OfferedModes(int service);
bool ServiceOffers(int service, int mode);

// The address the self-hosted service is posted to: the setting with
// "/translate" added unless it already ends in it.
std::string LibreTranslateUrl(std::string_view address);

// Translates `text` (UTF-8) with `service` (the publish rule's transmod) in
// language `mode` (TransLang); `codepage` is the publish rule's codepage and
// `delay` the collection rule's accessdelay in seconds. Answers the
// translation in UTF-8; empty when the service could not be reached, the
// answer held no translation, or a stop was asked for. A combination of
// service and mode that the service does not offer answers the trimmed text
// without any request. The self-hosted service sends long texts in pieces of
// at most `librepiece` characters and answers empty unless every piece was
// translated; its error answers give a red line quoting the server, and its
// key never reaches a log line.
std::string Translate(TranslateContext& ctx, int service, int mode, int codepage, std::string_view text,
                      int delay);

}  // namespace kestrin::net
