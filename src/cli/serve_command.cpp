/*
 * Runs the browser console server in the foreground until a stop signal, or instead sets the
 * console password or a new /metrics token, and starts a second console beside a run. ServeCommand
 * blocks SIGINT, SIGTERM and SIGHUP before the server is built, so every server thread inherits
 * the mask. A waiter thread then takes the signal with sigwait and stops the server, and the exit
 * code follows which signal came. ConsoleBeside owns its own database connection, server and
 * thread, and its destructor stops the server and joins the thread.
 */
#include "cli/serve_command.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <thread>

#include "cli/exit_codes.h"
#include "cli/password_prompt.h"
#include "console/console_auth.h"
#include "console/console_server.h"
#include "run/startup.h"
#include "storage/console_store.h"
#include "storage/database.h"

namespace kestrin::cli {
namespace {

// Both answers are wiped with explicit_bzero before a mismatch is reported, and the hash is
// computed before the wipe because only the hash is kept. An empty hash is taken as a failed
// computation.
int SetPassword(run::Session& session, int terminal, std::ostream& out, std::ostream& err) {
  std::optional<std::string> first = AskSecretOnTerminal(terminal, err, "控制台密码: ");
  if (!first) {
    err << "错误：需要在终端上输入密码（不回显）\n";
    return kExitUsage;
  }
  std::optional<std::string> second = AskSecretOnTerminal(terminal, err, "再输入一次: ");
  const bool same = second && *second == *first;
  std::string hash = same ? console::HashPassword(*first) : std::string();
  explicit_bzero(first->data(), first->size());
  if (second) explicit_bzero(second->data(), second->size());
  if (!same) {
    err << "错误：两次输入的密码不同，未修改\n";
    return kExitUsage;
  }
  if (hash.empty()) {
    err << "错误：无法计算密码的散列（内存不足）\n";
    return kExitStepFailed;
  }
  if (!storage::SaveConsoleSecret(session.db, "password", hash)) {
    err << "错误：无法保存控制台密码：" << session.db.error() << "\n";
    return kExitDatabase;
  }
  out << "控制台密码已设置（数据库中只保存它的 Argon2id 散列）\n";
  return kExitOk;
}

// Only the hash of the token is stored, under "metrics". The token itself is printed once and kept
// nowhere, so a lost token can only be replaced with a new one.
int NewMetricsToken(run::Session& session, std::ostream& out, std::ostream& err) {
  const std::string token = console::RandomToken();
  if (!storage::SaveConsoleSecret(session.db, "metrics", console::HashMetricsToken(token))) {
    err << "错误：无法保存 /metrics 令牌：" << session.db.error() << "\n";
    return kExitDatabase;
  }
  out << "/metrics 的新令牌（只显示这一次；Prometheus 以 Authorization: Bearer 令牌 读取）:\n" << token << "\n";
  return kExitOk;
}

// Any signal other than SIGHUP or SIGINT gets the SIGTERM code.
int ExitCodeOf(int signo) {
  switch (signo) {
    case SIGHUP: return kExitSigHup;
    case SIGINT: return kExitSigInt;
    default: return kExitSigTerm;
  }
}

}  // namespace

int ServeCommand(run::Session& session, const std::vector<std::string>& args, int terminal, std::ostream& out,
                 std::ostream& err) {
  console::ConsoleOptions options;
  options.data_dir = session.data_dir;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Accepts both "--name value" and "--name=value", and the first form consumes the next word by
    // advancing i. A name given last with no value yields nullopt and falls to the
    // invalid-argument branch.
    auto value = [&](const std::string& name) -> std::optional<std::string> {
      if (a == name && i + 1 < args.size()) return args[++i];
      if (a.starts_with(name + "=")) return a.substr(name.size() + 1);
      return std::nullopt;
    };
    // These two act at once and return, so any words after them are never looked at.
    if (a == "--set-password") return SetPassword(session, terminal, out, err);
    if (a == "--new-metrics-token") return NewMetricsToken(session, out, err);
    if (auto v = value("--listen")) {
      if (!console::ParseListen(*v, options.host, options.port)) {
        err << "--listen 应为 地址:端口 (如 127.0.0.1:8377): " << *v << "\n";
        return kExitUsage;
      }
    } else if (auto c = value("--cert")) {
      options.cert = *c;
    } else if (auto k = value("--key")) {
      options.key = *k;
    } else {
      err << "serve 的参数无效: " << a << "\n";
      return kExitUsage;
    }
  }
  std::mutex log_mutex;
  // Server threads may log at the same time; the mutex keeps each line whole on err.
  options.log = [&err, &log_mutex](const std::string& line) {
    std::lock_guard lock(log_mutex);
    err << line << "\n" << std::flush;
  };

  // The stop signals are taken by a thread of their own (sigwait): every
  // thread the server starts inherits the blocked set.
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  console::ConsoleServer server(session.db, options);
  std::string error;
  if (!server.Bind(&error)) {
    // The mask is restored on a failed bind, so the caller's signal handling is as it was.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    err << "错误：" << error << "\n";
    return kExitUsage;
  }
  const std::string scheme = options.cert.empty() ? "http" : "https";
  // An IPv6 literal such as ::1 is shown as [::1], so the port suffix reads unambiguously.
  const std::string shown_host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  // The port comes from the bound server, not from the options.
  out << "控制台：" << scheme << "://" << shown_host << ":" << server.port() << "/  (SIGTERM 或 Ctrl+C 停止)\n"
      << std::flush;
  std::atomic<int> signalled{0};
  std::thread waiter([&] {
    int signo = 0;
    sigwait(&stops, &signo);
    signalled = signo;
    server.Stop();
  });
  server.Run();
  // If Run returns without a signal, the waiter is still blocked in sigwait. SIGTERM is in the
  // blocked set, so sending it lets sigwait return and join does not hang. This makes signalled
  // SIGTERM, which is why SIGTERM counts as a normal end.
  if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  out << "控制台已停止\n" << std::flush;
  // SIGINT and SIGHUP give their own exit codes; SIGTERM or no signal gives kExitOk.
  return signalled && signalled != SIGTERM ? ExitCodeOf(signalled) : kExitOk;
}

// The database here is the console's own connection, apart from the run's.
struct ConsoleBeside::Impl {
  storage::Database db;
  std::unique_ptr<console::ConsoleServer> server;
  std::thread thread;
};

std::unique_ptr<ConsoleBeside> ConsoleBeside::Start(const std::string& database, const std::string& data_dir,
                                                    const std::string& listen,
                                                    std::function<void(const std::string&)> log, std::string* error) {
  std::unique_ptr<ConsoleBeside> beside(new ConsoleBeside);
  beside->impl_ = std::make_unique<Impl>();
  Impl& m = *beside->impl_;
  console::ConsoleOptions options;
  options.data_dir = data_dir;
  options.log = std::move(log);
  // An empty listen keeps the default host and port of ConsoleOptions.
  if (!listen.empty() && !console::ParseListen(listen, options.host, options.port)) {
    *error = "--serve 应为 地址:端口 (如 127.0.0.1:8377): " + listen;
    return nullptr;
  }
  if (!m.db.Open(database, storage::Database::Mode::kReadWrite)) {
    *error = "控制台无法打开数据库：" + m.db.error();
    return nullptr;
  }
  // The server holds m.db, and both live in the heap-allocated Impl, so the connection lasts as
  // long as the server.
  m.server = std::make_unique<console::ConsoleServer>(m.db, options);
  // On a failed bind the nullptr return drops beside. Its destructor then calls Stop but joins
  // nothing, since no thread was started.
  if (!m.server->Bind(error)) return nullptr;
  // The thread captures m by reference. Impl keeps one heap address for the life of impl_, and the
  // destructor joins before impl_ goes.
  m.thread = std::thread([&m] { m.server->Run(); });
  return beside;
}

int ConsoleBeside::port() const { return impl_->server->port(); }

ConsoleBeside::~ConsoleBeside() {
  // Start may have failed before the server was made, and then there is nothing to stop.
  if (!impl_ || !impl_->server) return;
  impl_->server->Stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace kestrin::cli
