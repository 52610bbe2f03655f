// Random answers of the target's posting interface: decoding never crashes
// or hangs, gives UTF-8 without "?" at either end, and what reaches the
// answer pane carries no raw control characters. The reply parameters an
// answer gives hold no separator, and each can be set and found again in a
// parameter list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pattern/text_codec.h"
#include "publish/post.h"
#include "run/log_sink.h"

using namespace kestrin;

namespace {

bool HasRawControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) return true;
    // C1 controls as UTF-8: C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  run::LogSink log;
  run::LogRecorder recorder(log);

  const std::string text = publish::DecodeAnswer(input, log, ">>发布返回代码：");
  if (!pattern::IsValidUtf8(text)) std::abort();
  if (!text.empty() && (text.front() == '?' || text.back() == '?')) std::abort();
  for (const run::LogLine& line : recorder.Lines())
    if (HasRawControl(line.text)) std::abort();

  // Either form of the answer: as decoded and as the bytes came.
  for (std::string_view answer : {std::string_view(text), input}) {
    const std::vector<std::string> params = publish::ReplyParams(answer);
    publish::ParamList list;
    for (const std::string& param : params) {
      if (param.find_first_of(";\r\n") != std::string::npos) std::abort();
      if (param.size() > answer.size()) std::abort();
      list.Append(param);
    }
    if (list.entries().size() != params.size()) std::abort();
    // A name taken from the answer (without "=" and line breaks) set to a
    // value is found again with that value.
    for (const std::string& param : params) {
      const std::string name(publish::ParamList::NameOf(param));
      if (name.empty() || name.find_first_of("=\r\n") != std::string::npos) continue;
      list.Set(name, "v");
      const auto found = list.Find(name);
      if (!found || *found != "v") std::abort();
      // An empty value takes away the first entry of that name, no other.
      const std::size_t before = list.entries().size();
      list.Set(name, "");
      if (list.entries().size() != before - 1) std::abort();
    }
  }
  return 0;
}
