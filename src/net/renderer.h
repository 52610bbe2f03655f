// The client of the page renderer, kestrin-render: a separate program (Qt
// WebEngine) that loads a page, runs its scripts and answers the document as
// the DOM then stands. The core starts it on first need and speaks JSON lines
// to it over two pipes. It is ended and started again when it crashes, when
// it stays silent past the page's bound, or when its process tree (the
// program and the engine's helper processes) passes the memory bound; the
// page is then tried once more. It is also started afresh after a number of
// pages, so that whatever the engine keeps cannot pile up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrin::run {
class LogSink;
}

namespace kestrin::net {

struct RenderRequest {
  std::string url;
  std::string cookies;    // "name=value; name=value" sent with the page
  std::string userAgent;  // empty: the engine's own
  std::string wait;       // CSS selector to wait for; empty: load plus settle
  int settleMs = 500;     // DOM quiet after the load, when no selector is given
  int boundSeconds = 20;  // the page as it stands is taken at this bound
  bool pictures = false;  // load pictures (fonts and media never)
  std::string encoding;   // code page of a page that names none; empty: the engine guesses
};

struct RenderAnswer {
  std::string html;        // document.documentElement.outerHTML
  std::string finalUrl;    // where the page ended after redirects
  long status = 0;         // HTTP status; 0 when unknown
  std::string setCookies;  // Set-Cookie lines of cookies set during the page, LF separated
  bool timedOut = false;   // the bound ended the wait
};

enum class RenderOutcome {
  kOk,       // an answer (timedOut may be set; status may be an error status)
  kFailed,   // the page could not be had (cause says why)
  kMissing,  // the renderer program is not there
  kStopped,  // a stop was asked for
};

struct RendererOptions {
  // The program; empty: $KESTRIN_RENDER, else kestrin-render beside the
  // running executable.
  std::string program;
  std::uint64_t memoryBoundBytes = 1ull << 30;
  int recycleAfter = 200;         // pages; 0 or less: never
  int startSeconds = 60;          // the most a start may take
  int graceSeconds = 15;          // silence past a page's bound before it counts as hung
  std::vector<std::string> args;  // proxy arguments of the program
};

// Where the renderer program is looked for when no path is given.
std::string DefaultRendererProgram();

// The resident memory (VmRSS) of `root` and every process below it, in bytes.
std::uint64_t ProcessTreeRss(pid_t root);

class Renderer {
 public:
  explicit Renderer(RendererOptions options = {});
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Renders one page. Lines about restarts and recycling go to `log`;
  // `stopped` is asked a few times a second. Thread-safe: one page at a time.
  RenderOutcome Render(const RenderRequest& request, RenderAnswer& answer, run::LogSink& log,
                       const std::function<bool()>& stopped, std::string& cause);

  // Options apply from the next start; a changed program or arguments end
  // the running renderer so the next page starts the new one.
  void SetOptions(RendererOptions options);
  RendererOptions options() const;
  void SetRecycleAfter(int pages);
  void SetArgs(std::vector<std::string> args);

  // For tests and the benchmark.
  pid_t Pid() const;
  std::uint64_t PeakTreeBytes() const;  // highest tree size seen since the last reset
  void ResetPeak();
  int Starts() const;  // how many times the program was started
  void Shutdown();     // ends the renderer now

 private:
  enum class Exchange { kOk, kDied, kHung, kOverMemory, kStopped, kBroken };
  bool StartLocked(run::LogSink& log, std::string& cause, bool& missing);
  void EndLocked(bool gently);
  Exchange ExchangeLocked(const std::string& line, int seconds, const std::function<bool()>& stopped,
                          std::string& reply, std::string& cause);
  bool ReadLineLocked(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stopped,
                      std::string& reply, Exchange& why, bool watch_memory);
  void SampleMemoryLocked();

  mutable std::mutex mutex_;
  RendererOptions options_;
  std::string running_program_;
  std::vector<std::string> running_args_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  int pages_ = 0;
  int starts_ = 0;
  std::uint64_t last_rss_ = 0;
  std::uint64_t peak_ = 0;
  std::uint64_t next_id_ = 1;
};

// The renderer of this process, shared by every run thread.
Renderer& SharedRenderer();

}  // namespace kestrin::net
