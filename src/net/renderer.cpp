#include "net/renderer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "run/log_sink.h"

extern char** environ;

namespace kestrin::net {

using run::Colour;
using run::Pane;

namespace {

// A reply larger than this is no page the collection could use.
constexpr std::size_t kMaxReplyBytes = 256u << 20;

std::string Mb(std::uint64_t bytes) { return std::to_string(bytes >> 20) + "MB"; }

// Reads the parent of a process from /proc/PID/stat (the field after the
// command, which may itself hold spaces and parentheses).
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long parent = -1;
  rest >> state >> parent;
  return static_cast<pid_t>(parent);
}

// The memory a process costs: its proportional set size (each shared page
// split between the processes that map it; a browser's processes share most
// of their code), else, when its smaps cannot be read, its private resident
// memory and shared memory.
std::uint64_t MemoryOf(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(base + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Pss:", 0) == 0) return std::strtoull(line.c_str() + 4, nullptr, 10) * 1024;
  }
  std::ifstream in(base + "/status");
  std::string line;
  std::uint64_t kb = 0;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) kb += std::strtoull(line.c_str() + 8, nullptr, 10);
    if (line.rfind("RssShmem:", 0) == 0) kb += std::strtoull(line.c_str() + 9, nullptr, 10);
  }
  return kb * 1024;
}

// An upper bound on MemoryOf that costs almost nothing: the process's whole
// resident size (statm keeps it as a counter; smaps_rollup walks every page
// table), shared pages counted in full.
std::uint64_t ResidentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return resident * page;
}

std::vector<pid_t> ProcessTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      children.emplace(ParentOf(static_cast<pid_t>(pid)), static_cast<pid_t>(pid));
    }
    ::closedir(dir);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

// Writes all of `data` to a pipe whose reader may be gone: SIGPIPE is held
// back on this thread and swallowed, so a dead renderer is an error, not
// the end of this program.
bool WriteAll(int fd, const std::string& data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!ok) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace

std::string DefaultRendererProgram() {
  if (const char* env = std::getenv("KESTRIN_RENDER"); env && *env) return env;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "kestrin-render";
  return (self.parent_path() / "kestrin-render").string();
}

std::uint64_t ProcessTreeRss(pid_t root) {
  if (root <= 0) return 0;
  std::uint64_t total = 0;
  for (pid_t pid : ProcessTree(root)) total += MemoryOf(pid);
  return total;
}

struct Renderer::Slot {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
  std::string buffer;
  std::size_t scanned = 0;  // bytes of buffer known to hold no line end
  int pages = 0;
  // The tree's memory at its last exact reading; written by the slot's page,
  // read by the others for the peak.
  std::atomic<std::uint64_t> last_rss{0};
  // The tree is looked at every 250 ms of rendering, through each process's
  // resident size, which costs next to nothing and is never below its share.
  // Only when that sum passes the limit, and every few seconds for the
  // peak, is the exact share read: each process's smaps_rollup walks its
  // page tables, about 10 ms of processor time for a browser's tree, a
  // tenth of the machine with four renderers if done at every look.
  std::chrono::steady_clock::time_point next_sample{};
  std::chrono::steady_clock::time_point next_exact{};
  bool busy = false;
  std::string program;
  std::uint64_t generation = 0;
};

bool RenderableUrl(const std::string& url, std::string& why) {
  std::string scheme;
  if (const std::size_t colon = url.find(':'); colon != std::string::npos) scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "http" || scheme == "https") return true;
  why = "只渲染 http 和 https 网址，拒绝载入" + (scheme.empty() ? std::string("没有协议的网址") : scheme + " 网址");
  return false;
}

Renderer::Renderer(RendererOptions options) : options_(std::move(options)) {}

Renderer::~Renderer() {
  std::lock_guard lock(mutex_);
  for (auto& slot : slots_) End(*slot, true);
}

void Renderer::SetOptions(RendererOptions options) {
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
}

RendererOptions Renderer::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

void Renderer::SetRecycleAfter(int pages) {
  std::lock_guard lock(mutex_);
  options_.recycleAfter = pages;
}

void Renderer::SetPoolSize(int renderers) {
  std::lock_guard lock(mutex_);
  options_.poolSize = std::max(1, renderers);
  freed_.notify_all();
}

pid_t Renderer::Pid() const {
  std::lock_guard lock(mutex_);
  for (const auto& slot : slots_)
    if (slot->pid > 0) return slot->pid;
  return -1;
}

std::vector<pid_t> Renderer::Pids() const {
  std::lock_guard lock(mutex_);
  std::vector<pid_t> pids;
  for (const auto& slot : slots_)
    if (slot->pid > 0) pids.push_back(slot->pid);
  return pids;
}

std::uint64_t Renderer::TreeBytes() const {
  std::uint64_t total = 0;
  for (pid_t pid : Pids()) total += ProcessTreeRss(pid);
  return total;
}

std::uint64_t Renderer::PeakTreeBytes() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void Renderer::ResetPeak() {
  std::lock_guard lock(mutex_);
  peak_ = 0;
}

int Renderer::Starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

void Renderer::Shutdown() {
  std::lock_guard lock(mutex_);
  ++generation_;
  for (auto& slot : slots_)
    if (!slot->busy) End(*slot, true);
}

// The slot a page is rendered in: an idle running renderer, else an idle
// empty one, else a new one while the pool has room; otherwise the caller
// waits for one to come free. Null when a stop is asked for meanwhile.
Renderer::Slot* Renderer::Acquire(const std::function<bool()>& stopped) {
  std::unique_lock lock(mutex_);
  for (;;) {
    Slot* pick = nullptr;
    for (auto& slot : slots_)
      if (!slot->busy && slot->pid > 0) {
        pick = slot.get();
        break;
      }
    if (!pick)
      for (auto& slot : slots_)
        if (!slot->busy) {
          pick = slot.get();
          break;
        }
    if (!pick && static_cast<int>(slots_.size()) < std::max(1, options_.poolSize)) {
      slots_.push_back(std::make_unique<Slot>());
      pick = slots_.back().get();
    }
    if (pick) {
      pick->busy = true;
      return pick;
    }
    if (stopped && stopped()) return nullptr;
    freed_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void Renderer::Release(Slot* slot) {
  std::lock_guard lock(mutex_);
  slot->busy = false;
  if (slot->pid > 0 && slot->generation != generation_) End(*slot, true);
  // A pool made smaller loses its spare renderers as they come free.
  if (static_cast<int>(slots_.size()) > std::max(1, options_.poolSize)) {
    End(*slot, true);
    slots_.erase(std::find_if(slots_.begin(), slots_.end(), [slot](const auto& s) { return s.get() == slot; }));
  }
  freed_.notify_one();
}

bool Renderer::Start(Slot& slot, const RendererOptions& options, std::string& cause, bool& missing) {
  missing = false;
  const std::string program = options.program.empty() ? DefaultRendererProgram() : options.program;
  if (::access(program.c_str(), X_OK) != 0) {
    missing = true;
    cause = "找不到渲染程序 " + program;
    return false;
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    cause = std::string("无法建立管道：") + std::strerror(errno);
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    cause = std::string("无法建立管道：") + std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The browser talks a lot on stderr; none of it is for the user.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a stop signal of the terminal reaches the
  // core, which then ends the renderer itself.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::string word = program;
  char* argv[] = {word.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    missing = rc == ENOENT;
    cause = "无法启动渲染程序 " + program + "：" + std::strerror(rc);
    return false;
  }
  slot.pid = pid;
  slot.to_child = in[1];
  slot.from_child = out[0];
  ::fcntl(slot.from_child, F_SETFL, ::fcntl(slot.from_child, F_GETFL) | O_NONBLOCK);
  slot.buffer.clear();
  slot.scanned = 0;
  slot.pages = 0;
  slot.program = program;
  {
    std::lock_guard lock(mutex_);
    ++starts_;
    slot.generation = generation_;
  }

  // The program says whether the browser is up.
  std::string reply;
  Exchange why = Exchange::kOk;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.startSeconds);
  if (!ReadLine(slot, options, deadline, {}, reply, why, false)) {
    cause = why == Exchange::kDied ? "渲染程序启动后立即退出" : "渲染程序启动超时";
    End(slot, false);
    return false;
  }
  const nlohmann::json ready = nlohmann::json::parse(reply, nullptr, false);
  if (!ready.is_object() || ready.value("ready", std::string()) != "1") {
    cause = "渲染程序未能启动浏览器";
    if (ready.is_object() && ready.contains("error") && ready["error"].is_string())
      cause += "：" + ready["error"].get<std::string>();
    End(slot, false);
    return false;
  }
  return true;
}

void Renderer::End(Slot& slot, bool gently) {
  if (slot.pid <= 0) return;
  const std::vector<pid_t> tree = ProcessTree(slot.pid);
  if (slot.to_child >= 0) ::close(slot.to_child);  // end of requests: the program quits
  slot.to_child = -1;
  bool gone = false;
  if (gently) {
    for (int i = 0; i < 300 && !gone; ++i) {
      gone = ::waitpid(slot.pid, nullptr, WNOHANG) == slot.pid;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!gone) {
    for (pid_t p : tree) ::kill(p, SIGKILL);
    ::waitpid(slot.pid, nullptr, 0);
  }
  // Helpers the program left behind go too.
  for (std::size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);
  if (slot.from_child >= 0) ::close(slot.from_child);
  slot.from_child = -1;
  slot.pid = -1;
  slot.buffer.clear();
  slot.scanned = 0;
  slot.last_rss = 0;
  slot.next_sample = {};
  slot.next_exact = {};
}

void Renderer::SampleMemory(Slot& slot, std::uint64_t bound) {
  const auto now = std::chrono::steady_clock::now();
  slot.next_sample = now + std::chrono::milliseconds(250);
  if (slot.pid <= 0) return;
  const std::vector<pid_t> tree = ProcessTree(slot.pid);
  std::uint64_t resident = 0;
  for (pid_t pid : tree) resident += ResidentOf(pid);
  if (now < slot.next_exact && (bound == 0 || resident <= bound)) {
    // Under the limit for certain; the last exact reading stands for the peak.
    return;
  }
  slot.next_exact = now + std::chrono::seconds(2);
  std::uint64_t exact = 0;
  for (pid_t pid : tree) exact += MemoryOf(pid);
  slot.last_rss = exact;
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (const auto& s : slots_) total += s->last_rss;
  if (total > peak_) peak_ = total;
}

bool Renderer::ReadLine(Slot& slot, const RendererOptions& options, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& stopped, std::string& reply, Exchange& why, bool watch_memory) {
  for (;;) {
    // Only what came since the last look is searched: a reply of tens of MB
    // arrives in many reads and is scanned once.
    const std::size_t nl = slot.buffer.find('\n', slot.scanned);
    if (nl != std::string::npos) {
      reply.assign(slot.buffer, 0, nl);
      slot.buffer.erase(0, nl + 1);
      slot.scanned = 0;
      return true;
    }
    slot.scanned = slot.buffer.size();
    const auto now = std::chrono::steady_clock::now();
    if (stopped && stopped()) {
      why = Exchange::kStopped;
      return false;
    }
    if (now >= deadline) {
      why = Exchange::kHung;
      return false;
    }
    if (watch_memory && now >= slot.next_sample) {
      SampleMemory(slot, options.memoryBoundBytes);
      if (options.memoryBoundBytes > 0 && slot.last_rss > options.memoryBoundBytes) {
        why = Exchange::kOverMemory;
        return false;
      }
    }
    pollfd p{slot.from_child, POLLIN, 0};
    const int rc = ::poll(&p, 1, 50);
    if (rc < 0 && errno != EINTR) {
      why = Exchange::kBroken;
      return false;
    }
    if (rc <= 0) continue;
    for (;;) {
      char chunk[1 << 16];
      const ssize_t n = ::read(slot.from_child, chunk, sizeof chunk);
      if (n > 0) {
        slot.buffer.append(chunk, static_cast<std::size_t>(n));
        if (slot.buffer.size() > kMaxReplyBytes) {
          why = Exchange::kBroken;
          return false;
        }
        if (static_cast<std::size_t>(n) == sizeof chunk) continue;
        break;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        why = Exchange::kDied;
        return false;
      }
      break;
    }
  }
}

Renderer::Exchange Renderer::Talk(Slot& slot, const RendererOptions& options, const std::string& line, int seconds,
                                  const std::function<bool()>& stopped, std::string& reply, std::string& cause) {
  if (!WriteAll(slot.to_child, line + "\n")) {
    cause = "渲染程序已退出";
    return Exchange::kDied;
  }
  Exchange why = Exchange::kOk;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  if (ReadLine(slot, options, deadline, stopped, reply, why, true)) return Exchange::kOk;
  switch (why) {
    case Exchange::kDied: cause = "渲染程序意外退出"; break;
    case Exchange::kHung: cause = "渲染程序超过时限" + std::to_string(seconds) + "秒未应答"; break;
    case Exchange::kOverMemory:
      cause = "渲染程序占用内存" + Mb(slot.last_rss) + "，超过上限" + Mb(options.memoryBoundBytes);
      break;
    case Exchange::kBroken: cause = "渲染程序的应答无法读取"; break;
    default: break;
  }
  return why;
}

namespace {

std::string Text(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

RenderOutcome Renderer::Render(const RenderRequest& request, RenderAnswer& answer, run::LogSink& log,
                               const std::function<bool()>& stopped, std::string& cause) {
  answer = RenderAnswer{};
  cause.clear();
  // Nothing but web pages goes to the browser: local files, the browser's
  // own pages, script and other schemes are refused here already.
  if (!RenderableUrl(request.url, cause)) return RenderOutcome::kFailed;
  if (!request.proxy.empty() && request.proxy != "direct://") {
    std::string why;
    if (!ValidProxyAddress(request.proxy, why)) {
      cause = "代理设置无效（" + why + "）";
      return RenderOutcome::kFailed;
    }
  }

  const int bound = request.boundSeconds > 0 ? request.boundSeconds : 20;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    id = std::to_string(next_id_++);
  }
  const nlohmann::json message = {{"id", id},
                                  {"url", request.url},
                                  {"cookies", request.cookies},
                                  {"useragent", request.userAgent},
                                  {"wait", request.wait},
                                  {"settle", std::to_string(std::max(0, request.settleMs))},
                                  {"bound", std::to_string(bound * 1000)},
                                  {"pictures", request.pictures ? "1" : "0"},
                                  {"encoding", request.encoding},
                                  {"proxy", request.proxy},
                                  {"proxyuser", request.proxyUser},
                                  {"proxypassword", request.proxyPassword}};
  const std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  Slot* slot = Acquire(stopped);
  if (!slot) return RenderOutcome::kStopped;
  struct Releaser {
    Renderer* self;
    Slot* slot;
    ~Releaser() { self->Release(slot); }
  } releaser{this, slot};
  const RendererOptions options = this->options();
  const std::string program = options.program.empty() ? DefaultRendererProgram() : options.program;
  if (slot->pid > 0 && program != slot->program) End(*slot, true);

  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (stopped && stopped()) return RenderOutcome::kStopped;
    if (slot->pid <= 0) {
      bool missing = false;
      if (!Start(*slot, options, cause, missing)) return missing ? RenderOutcome::kMissing : RenderOutcome::kFailed;
    }
    std::string reply;
    const Exchange how = Talk(*slot, options, line, bound + options.graceSeconds, stopped, reply, cause);
    if (how == Exchange::kStopped) {
      // The page may go on for a while; a fresh renderer takes the next one.
      End(*slot, false);
      return RenderOutcome::kStopped;
    }
    nlohmann::json fields;
    if (how == Exchange::kOk) {
      fields = nlohmann::json::parse(reply, nullptr, false);
      if (!fields.is_object() || Text(fields, "id") != id) {
        cause = "渲染程序的应答无法读取";
        fields = nullptr;
      }
    }
    if (!fields.is_object()) {
      End(*slot, false);
      if (attempt == 1) {
        log.Write(Pane::kWork, "警告：" + cause + "，已结束渲染程序，重新启动后再试一次", Colour::kPurple);
        continue;
      }
      return RenderOutcome::kFailed;
    }
    reply.clear();
    reply.shrink_to_fit();
    ++slot->pages;
    if (std::chrono::steady_clock::now() >= slot->next_sample) SampleMemory(*slot, options.memoryBoundBytes);
    RenderOutcome outcome = RenderOutcome::kOk;
    if (Text(fields, "ok") != "1") {
      cause = Text(fields, "error");
      if (cause.empty()) cause = "页面渲染失败";
      outcome = RenderOutcome::kFailed;
    } else {
      answer.html = Text(fields, "html");
      answer.finalUrl = Text(fields, "url");
      if (answer.finalUrl.empty()) answer.finalUrl = request.url;
      answer.status = std::strtol(Text(fields, "status").c_str(), nullptr, 10);
      answer.timedOut = Text(fields, "timedout") == "1";
      if (auto it = fields.find("cookies"); it != fields.end() && it->is_array())
        for (const auto& c : *it)
          if (c.is_object()) answer.setCookies.push_back({Text(c, "url"), Text(c, "line")});
    }
    if (options.memoryBoundBytes > 0 && slot->last_rss > options.memoryBoundBytes) {
      log.Write(Pane::kWork,
                "状态：渲染程序占用内存" + Mb(slot->last_rss) + "，超过上限" + Mb(options.memoryBoundBytes) +
                    "，已结束，下一页重新启动",
                Colour::kGrey);
      End(*slot, false);
    } else if (options.recycleAfter > 0 && slot->pages >= options.recycleAfter) {
      log.Write(Pane::kWork, "状态：渲染程序已渲染" + std::to_string(slot->pages) + "页，重新启动以释放内存",
                Colour::kGrey);
      End(*slot, true);
    }
    return outcome;
  }
  return RenderOutcome::kFailed;
}

Renderer& SharedRenderer() {
  static Renderer renderer;
  return renderer;
}

}  // namespace kestrin::net
