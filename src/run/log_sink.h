// The log sink: every stage reports (pane, text, colour); the fronts decide how
// to show it (the window appends to its five panes, the headless program
// prints and writes a log file). Thread-safe: stages run on the run thread,
// the window reads on its own.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::run {

// The five panes, in the order the window shows them.
enum class Pane {
  kWork,      // 工作记录
  kSource,    // 采集源码
  kAnalysis,  // 分析数据
  kSend,      // 发送代码
  kReturn,    // 返回信息
};

enum class Colour { kBlack, kRed, kBlue, kGreen, kGrey, kPurple };

const char* PaneCaption(Pane pane);

// Text from outside (page text, titles, addresses) made safe for a terminal
// and a log file: control characters other than tab, CR and LF (C0, DEL and
// the C1 range U+0080..U+009F) are written as visible escapes ("\x1b",
// "\u009b"), so a remote page can neither colour, retitle nor clear the
// operator's terminal. Every line written to a LogSink passes through it.
std::string ShowControls(std::string_view text);
// The most bytes of one written text that reach the panes, the terminal and
// the log file: a whole page or answer of many megabytes is cut there.
inline constexpr std::size_t kMaxLogTextBytes = 1u << 20;
// `text` cut to `max` bytes at a character boundary, followed by a line
// saying how many bytes were left out ("…（另有 N 字节未显示）"); shorter
// texts unchanged. Every line written to a LogSink passes through it.
std::string CapLogText(std::string_view text, std::size_t max = kMaxLogTextBytes);
// RGB of a colour as the window draws it (green is 0,128,0; grey 128,128,128;
// purple 128,0,128).
unsigned ColourRgb(Colour colour);

struct LogLine {
  Pane pane;
  std::string text;
  Colour colour;
  // A request to empty the pane (ClearPanes) rather than a line to append.
  bool clear = false;
};

class LogSink {
 public:
  using Listener = std::function<void(const LogLine&)>;

  // Delivers a line to every listener, in the order written, cut to
  // kMaxLogTextBytes (CapLogText) and with control characters made visible
  // (ShowControls).
  void Write(Pane pane, std::string_view text, Colour colour = Colour::kBlack);
  // Passes on a line another sink has already made safe to show (its
  // controls shown, its length capped), as a worker's sink hands its lines
  // to the program's.
  void Forward(LogLine line);
  // Asks the fronts to empty a pane.
  void Clear(Pane pane);
  // Listeners are called on the writing thread; a GUI listener queues the line
  // to its own thread. Returns an id for RemoveListener.
  int AddListener(Listener listener);
  void RemoveListener(int id);

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, Listener>> listeners_;
  int next_id_ = 1;
};

// Keeps the lines written to a sink (not the clear requests); for tests and
// for the CLI's summaries.
class LogRecorder {
 public:
  explicit LogRecorder(LogSink& sink);
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<LogLine> Lines() const;
  std::vector<LogLine> Lines(Pane pane) const;
  // True when some line of the pane contains the text.
  bool Contains(Pane pane, std::string_view text) const;
  void Clear();

 private:
  LogSink& sink_;
  int id_;
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace kestrin::run
