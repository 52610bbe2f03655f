#include "net/renderer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "net/translate_json.h"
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

std::uint64_t RssOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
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
  for (pid_t pid : ProcessTree(root)) total += RssOf(pid);
  return total;
}

Renderer::Renderer(RendererOptions options) : options_(std::move(options)) {}

Renderer::~Renderer() {
  std::lock_guard lock(mutex_);
  EndLocked(true);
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

void Renderer::SetArgs(std::vector<std::string> args) {
  std::lock_guard lock(mutex_);
  options_.args = std::move(args);
}

pid_t Renderer::Pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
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
  EndLocked(true);
}

bool Renderer::StartLocked(run::LogSink& log, std::string& cause, bool& missing) {
  missing = false;
  const std::string program = options_.program.empty() ? DefaultRendererProgram() : options_.program;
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
  // The engine talks a lot on stderr; none of it is for the user.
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
  std::vector<std::string> words{program};
  words.insert(words.end(), options_.args.begin(), options_.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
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
  pid_ = pid;
  to_child_ = in[1];
  from_child_ = out[0];
  ::fcntl(from_child_, F_SETFL, ::fcntl(from_child_, F_GETFL) | O_NONBLOCK);
  buffer_.clear();
  pages_ = 0;
  ++starts_;
  running_program_ = program;
  running_args_ = options_.args;

  // The program says it is ready once the engine is up.
  std::string reply;
  Exchange why = Exchange::kOk;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options_.startSeconds);
  if (!ReadLineLocked(deadline, {}, reply, why, false)) {
    cause = why == Exchange::kDied ? "渲染程序启动后立即退出" : "渲染程序启动超时";
    EndLocked(false);
    return false;
  }
  (void)log;
  return true;
}

void Renderer::EndLocked(bool gently) {
  if (pid_ <= 0) return;
  const std::vector<pid_t> tree = ProcessTree(pid_);
  if (to_child_ >= 0) ::close(to_child_);  // end of requests: the program quits
  to_child_ = -1;
  bool gone = false;
  if (gently) {
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!gone) {
    for (pid_t p : tree) ::kill(p, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Helpers the program left behind go too.
  for (std::size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);
  if (from_child_ >= 0) ::close(from_child_);
  from_child_ = -1;
  pid_ = -1;
  buffer_.clear();
}

void Renderer::SampleMemoryLocked() {
  last_rss_ = ProcessTreeRss(pid_);
  if (last_rss_ > peak_) peak_ = last_rss_;
}

bool Renderer::ReadLineLocked(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stopped,
                              std::string& reply, Exchange& why, bool watch_memory) {
  auto next_sample = std::chrono::steady_clock::now();
  for (;;) {
    const std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      reply = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (stopped && stopped()) {
      why = Exchange::kStopped;
      return false;
    }
    if (now >= deadline) {
      why = Exchange::kHung;
      return false;
    }
    if (watch_memory && now >= next_sample) {
      SampleMemoryLocked();
      if (options_.memoryBoundBytes > 0 && last_rss_ > options_.memoryBoundBytes) {
        why = Exchange::kOverMemory;
        return false;
      }
      next_sample = now + std::chrono::milliseconds(250);
    }
    pollfd p{from_child_, POLLIN, 0};
    const int rc = ::poll(&p, 1, 50);
    if (rc < 0 && errno != EINTR) {
      why = Exchange::kBroken;
      return false;
    }
    if (rc <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      if (buffer_.size() > kMaxReplyBytes) {
        why = Exchange::kBroken;
        return false;
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      why = Exchange::kDied;
      return false;
    }
  }
}

Renderer::Exchange Renderer::ExchangeLocked(const std::string& line, int seconds,
                                            const std::function<bool()>& stopped, std::string& reply,
                                            std::string& cause) {
  if (!WriteAll(to_child_, line + "\n")) {
    cause = "渲染程序已退出";
    return Exchange::kDied;
  }
  Exchange why = Exchange::kOk;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  if (ReadLineLocked(deadline, stopped, reply, why, true)) return Exchange::kOk;
  switch (why) {
    case Exchange::kDied: cause = "渲染程序意外退出"; break;
    case Exchange::kHung: cause = "渲染程序超过时限" + std::to_string(seconds) + "秒未应答"; break;
    case Exchange::kOverMemory: cause = "渲染程序占用内存" + Mb(last_rss_) + "，超过上限" + Mb(options_.memoryBoundBytes); break;
    case Exchange::kBroken: cause = "渲染程序的应答无法读取"; break;
    default: break;
  }
  return why;
}

RenderOutcome Renderer::Render(const RenderRequest& request, RenderAnswer& answer, run::LogSink& log,
                               const std::function<bool()>& stopped, std::string& cause) {
  std::lock_guard lock(mutex_);
  answer = RenderAnswer{};
  cause.clear();
  const std::string program = options_.program.empty() ? DefaultRendererProgram() : options_.program;
  if (pid_ > 0 && (program != running_program_ || options_.args != running_args_)) EndLocked(true);

  const int bound = request.boundSeconds > 0 ? request.boundSeconds : 20;
  const std::string id = std::to_string(next_id_++);
  const std::string line = JsonObject({{"id", id},
                                       {"url", request.url},
                                       {"cookies", request.cookies},
                                       {"useragent", request.userAgent},
                                       {"wait", request.wait},
                                       {"settle", std::to_string(std::max(0, request.settleMs))},
                                       {"bound", std::to_string(bound * 1000)},
                                       {"pictures", request.pictures ? "1" : "0"},
                                       {"encoding", request.encoding}});
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (stopped && stopped()) return RenderOutcome::kStopped;
    if (pid_ <= 0) {
      bool missing = false;
      if (!StartLocked(log, cause, missing)) return missing ? RenderOutcome::kMissing : RenderOutcome::kFailed;
    }
    std::string reply;
    const Exchange how = ExchangeLocked(line, bound + options_.graceSeconds, stopped, reply, cause);
    if (how == Exchange::kStopped) {
      // The page may go on for a while; a fresh renderer takes the next one.
      EndLocked(false);
      return RenderOutcome::kStopped;
    }
    if (how != Exchange::kOk) {
      EndLocked(false);
      if (attempt == 1) {
        log.Write(Pane::kWork, "警告：" + cause + "，已结束渲染程序，重新启动后再试一次", Colour::kPurple);
        continue;
      }
      return RenderOutcome::kFailed;
    }
    std::map<std::string, std::string> fields;
    if (!ParseJsonObject(reply, fields) || fields["id"] != id) {
      cause = "渲染程序的应答无法读取";
      EndLocked(false);
      if (attempt == 1) {
        log.Write(Pane::kWork, "警告：" + cause + "，已结束渲染程序，重新启动后再试一次", Colour::kPurple);
        continue;
      }
      return RenderOutcome::kFailed;
    }
    ++pages_;
    SampleMemoryLocked();
    if (fields["ok"] != "1") {
      cause = fields["error"].empty() ? "页面渲染失败" : fields["error"];
      return RenderOutcome::kFailed;
    }
    answer.html = std::move(fields["html"]);
    answer.finalUrl = fields["url"].empty() ? request.url : fields["url"];
    answer.status = std::strtol(fields["status"].c_str(), nullptr, 10);
    answer.setCookies = std::move(fields["cookies"]);
    answer.timedOut = fields["timedout"] == "1";
    if (options_.memoryBoundBytes > 0 && last_rss_ > options_.memoryBoundBytes) {
      log.Write(Pane::kWork,
                "状态：渲染程序占用内存" + Mb(last_rss_) + "，超过上限" + Mb(options_.memoryBoundBytes) +
                    "，已结束，下一页重新启动",
                Colour::kGrey);
      EndLocked(false);
    } else if (options_.recycleAfter > 0 && pages_ >= options_.recycleAfter) {
      log.Write(Pane::kWork, "状态：渲染程序已渲染" + std::to_string(pages_) + "页，重新启动以释放内存",
                Colour::kGrey);
      EndLocked(true);
    }
    return RenderOutcome::kOk;
  }
  return RenderOutcome::kFailed;
}

Renderer& SharedRenderer() {
  static Renderer renderer;
  return renderer;
}

}  // namespace kestrin::net
