// The client of the page renderer, kestrin-render: a separate program that
// drives the distribution's Chromium, loads a page in a browser context of
// its own, runs its scripts and answers the document as the DOM then stands.
// The core starts renderers on need, up to a pool size (one page at a time
// each, so several workers render at once), and speaks JSON lines to each
// over two pipes. A renderer is ended and started again when it crashes,
// when it stays silent past the page's bound, or when its process tree (the
// program and the browser's processes) passes the memory bound; the page is
// then tried once more. It is also started afresh after a number of pages,
// so that whatever the browser keeps cannot pile up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/proxy_address.h"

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
  // The proxy of the page's browser context: empty for the browser's own
  // settings (the environment's), "direct://" for none, else
  // "[scheme://]host:port" (see ValidProxyAddress). Its user name and
  // password answer the proxy's challenge; they never stand on a command line.
  std::string proxy;
  std::string proxyUser;
  std::string proxyPassword;
};

// A cookie the page set: a Set-Cookie line and an address of the cookie's
// own domain and path, to store it as if that address had set it.
struct RenderedCookie {
  std::string url;
  std::string line;
};

struct RenderAnswer {
  std::string html;        // document.documentElement.outerHTML
  std::string finalUrl;    // where the page ended after redirects
  long status = 0;         // HTTP status; 0 when unknown
  std::vector<RenderedCookie> setCookies;  // cookies set during the page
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
  std::uint64_t memoryBoundBytes = 1536ull << 20;  // each renderer's process tree
  int recycleAfter = 200;  // pages; 0 or less: never
  int startSeconds = 60;   // the most a start may take
  int graceSeconds = 15;   // silence past a page's bound before it counts as hung
  int poolSize = 2;        // renderers at most, each rendering one page at a time
};

using storage::ValidProxyAddress;
using storage::ValidProxySetting;
// Whether a page at `url` may be rendered (http or https); `why` says why not.
bool RenderableUrl(const std::string& url, std::string& why);

// Where the renderer program is looked for when no path is given.
std::string DefaultRendererProgram();

// The memory of `root` and every process below it, in bytes: the sum of
// their proportional set sizes (shared pages counted once in all).
std::uint64_t ProcessTreeRss(pid_t root);

class Renderer {
 public:
  explicit Renderer(RendererOptions options = {});
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Renders one page. Lines about restarts and recycling go to `log`;
  // `stopped` is asked a few times a second. Thread-safe: as many pages at
  // once as the pool holds renderers; further callers wait for a free one.
  RenderOutcome Render(const RenderRequest& request, RenderAnswer& answer, run::LogSink& log,
                       const std::function<bool()>& stopped, std::string& cause);

  // Options apply from the next start; a changed program ends the running
  // renderers as they come free, so the next pages start the new one.
  void SetOptions(RendererOptions options);
  RendererOptions options() const;
  void SetRecycleAfter(int pages);
  void SetPoolSize(int renderers);

  // For tests and the benchmark.
  pid_t Pid() const;                  // the first renderer's program; -1 when none runs
  std::vector<pid_t> Pids() const;    // every running renderer's program
  std::uint64_t TreeBytes() const;    // resident memory of every renderer's tree now
  std::uint64_t PeakTreeBytes() const;  // highest total seen since the last reset
  void ResetPeak();
  int Starts() const;  // how many times a renderer was started
  void Shutdown();     // ends the renderers (a busy one when its page is over)

 private:
  struct Slot;
  enum class Exchange { kOk, kDied, kHung, kOverMemory, kStopped, kBroken };
  bool Start(Slot& slot, const RendererOptions& options, std::string& cause, bool& missing);
  void End(Slot& slot, bool gently);
  Exchange Talk(Slot& slot, const RendererOptions& options, const std::string& line, int seconds,
                const std::function<bool()>& stopped, std::string& reply, std::string& cause);
  bool ReadLine(Slot& slot, const RendererOptions& options, std::chrono::steady_clock::time_point deadline,
                const std::function<bool()>& stopped, std::string& reply, Exchange& why, bool watch_memory);
  void SampleMemory(Slot& slot, std::uint64_t bound);
  Slot* Acquire(const std::function<bool()>& stopped);
  void Release(Slot* slot);

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  RendererOptions options_;
  std::vector<std::unique_ptr<Slot>> slots_;
  int starts_ = 0;
  std::uint64_t peak_ = 0;
  std::uint64_t next_id_ = 1;
  std::uint64_t generation_ = 0;  // raised by Shutdown: older renderers end when free
};

// The renderer of this process, shared by every run thread.
Renderer& SharedRenderer();

}  // namespace kestrin::net
