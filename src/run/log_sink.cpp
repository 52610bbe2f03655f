/*
 * Turns text from the stages into LogLine values and hands each one to every registered listener,
 * all under one mutex per sink. Write caps the text with CapLogText and then escapes control bytes
 * with ShowControls. Forward passes on lines that are already prepared, and Clear sends a clear
 * request instead of text. LogRecorder registers itself in its constructor and unregisters in its
 * destructor, and it keeps the non-clear lines it receives under its own lock.
 */
#include "run/log_sink.h"

#include <algorithm>

namespace kestrin::run {

const char* PaneCaption(Pane pane) {
  switch (pane) {
    case Pane::kWork: return "工作记录";
    case Pane::kSource: return "采集源码";
    case Pane::kAnalysis: return "分析数据";
    case Pane::kSend: return "发送代码";
    case Pane::kReturn: return "返回信息";
  }
  // Reached only for a value outside the enumerators, which gets an empty caption.
  return "";
}

unsigned ColourRgb(Colour colour) {
  switch (colour) {
    case Colour::kBlack: return 0x000000;
    case Colour::kRed: return 0xFF0000;
    case Colour::kBlue: return 0x0000FF;
    case Colour::kGreen: return 0x008000;
    case Colour::kGrey: return 0x808080;
    case Colour::kPurple: return 0x800080;
  }
  return 0;
}

namespace {

// Bytes of 0x80 and above pass this test; among those, only the UTF-8 C1 pairs are escaped, and
// IsC1At finds them.
bool IsHiddenControl(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f; }

// A C1 control encoded in UTF-8: C2 80 .. C2 9F.
bool IsC1At(std::string_view text, size_t i) {
  // The bounds test comes before the second byte is read, so a lone 0xC2 at the end is copied as
  // it is.
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

}  // namespace

std::string ShowControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < text.size() && !IsHiddenControl(static_cast<unsigned char>(text[i])) && !IsC1At(text, i)) ++i;
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsHiddenControl(c)) {
      out += "\\x";
      out += kHex[c >> 4];
      // Example: ESC (0x1b) gives 0x1b >> 4 = 1 and 0x1b & 15 = 11, so the output is "\x1b".
      out += kHex[c & 15];
    } else if (IsC1At(text, i)) {
      unsigned char next = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string CapLogText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t keep = max;
  // Back to the first byte of a UTF-8 character.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out(text.substr(0, keep));
  // The count includes the bytes dropped by stepping back: a 10-byte text with keep 4 reports 6.
  out += "\r\n…（另有 " + std::to_string(text.size() - keep) + " 字节未显示）";
  return out;
}

void LogSink::Write(Pane pane, std::string_view text, Colour colour) {
  // Cut before anything else touches it: a page of many megabytes costs no
  // more than its first part.
  LogLine line{pane, ShowControls(CapLogText(text)), colour};
  // Listeners run while this lock is held, so a listener that calls Write, Forward, Clear,
  // AddListener or RemoveListener on the same sink deadlocks on the non-recursive mutex.
  std::lock_guard lock(mutex_);
  for (auto& [id, listener] : listeners_) listener(line);
}

// No capping or escaping happens here; the caller must pass a line already made safe.
void LogSink::Forward(LogLine line) {
  std::lock_guard lock(mutex_);
  for (auto& [id, listener] : listeners_) listener(line);
}

void LogSink::Clear(Pane pane) {
  // The text is empty and clear is true; LogRecorder's listener skips such lines.
  LogLine line{pane, std::string(), Colour::kBlack, true};
  std::lock_guard lock(mutex_);
  for (auto& [id, listener] : listeners_) listener(line);
}

int LogSink::AddListener(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace_back(next_id_, std::move(listener));
  // Ids start at 1 and only grow, so a sink never hands out the same id twice.
  return next_id_++;
}

void LogSink::RemoveListener(int id) {
  std::lock_guard lock(mutex_);
  // An unknown id removes nothing. Listeners are only called under this lock, so once this returns
  // the removed listener is not running and is not called again.
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

LogRecorder::LogRecorder(LogSink& sink) : sink_(sink) {
  // The lambda captures this and the destructor removes it, so the sink must outlive the recorder.
  id_ = sink_.AddListener([this](const LogLine& line) {
    if (line.clear) return;
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  });
}

LogRecorder::~LogRecorder() { sink_.RemoveListener(id_); }

std::vector<LogLine> LogRecorder::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<LogLine> LogRecorder::Lines(Pane pane) const {
  std::lock_guard lock(mutex_);
  std::vector<LogLine> out;
  for (const auto& line : lines_)
    if (line.pane == pane) out.push_back(line);
  return out;
}

bool LogRecorder::Contains(Pane pane, std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(lines_.begin(), lines_.end(), [&](const LogLine& line) {
    return line.pane == pane && line.text.find(text) != std::string::npos;
  });
}

// Empties only this recorder's copy; the sink and its other listeners are untouched.
void LogRecorder::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace kestrin::run
