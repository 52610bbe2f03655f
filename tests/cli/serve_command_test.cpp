// `kestrin-cli serve` as a service runs it: it refuses an address beyond
// loopback without a console password and serves one with it, takes the
// password on a terminal, and SIGTERM ends it (and `run --serve`) cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/exit_codes.h"
#include "cli_runner.h"
#include "console/console_auth.h"
#include "storage/console_store.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/terminal.h"

extern char** environ;

namespace kestrin::cli {
namespace {

TEST(ServeCommand, RefusesAnAddressBeyondLoopbackWithoutAPassword) {
  test::TempDir dir;
  CliRun r = Cli({"--data-dir", dir.path(), "serve", "--listen", "0.0.0.0:" + std::to_string(test::FreeLoopbackPort())});
  EXPECT_EQ(r.rc, kExitUsage);
  EXPECT_NE(r.err.find("kestrin-cli serve --set-password"), std::string::npos) << r.err;
  CliRun bad = Cli({"--data-dir", dir.path(), "serve", "--listen", "127.0.0.1"});
  EXPECT_EQ(bad.rc, kExitUsage);
  // Without a terminal no password is set.
  CliRun set = Cli({"--data-dir", dir.path(), "serve", "--set-password"});
  EXPECT_EQ(set.rc, kExitUsage);
  EXPECT_NE(set.err.find("终端"), std::string::npos) << set.err;
}

#ifdef KESTRIN_CLI_PROGRAM
// kestrin-cli as a process of its own, its standard output in a file.
class Program {
 public:
  Program(const std::string& out_file, std::vector<std::string> args) : out_(out_file) {
    args.insert(args.begin(), KESTRIN_CLI_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits (10 s at most) until the port accepts connections.
  bool Listening(int port) const {
    for (int i = 0; i < 500; ++i) {
      if (test::PortAccepts(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Sends SIGTERM and waits (10 s at most) for the end: its exit code, or
  // -1 when it had to be killed or did not exit by itself.
  int Terminate() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Printed() const { return test::ReadFile(out_); }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// The status line of a reply.
std::string Status(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST(ServeCommand, SigtermEndsItCleanly) {
  test::TempDir dir;
  ASSERT_EQ(Cli({"--data-dir", dir.path(), "db", "upgrade"}).rc, kExitOk);
  const int port = test::FreeLoopbackPort();
  Program serve(dir.File("out.txt"),
                {"--data-dir=" + dir.path(), "serve", "--listen", "127.0.0.1:" + std::to_string(port)});
  EXPECT_TRUE(serve.Listening(port));
  EXPECT_EQ(serve.Terminate(), kExitOk) << "serve did not end cleanly on SIGTERM";
  const std::string printed = serve.Printed();
  EXPECT_NE(printed.find("控制台：http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos) << printed;
  EXPECT_NE(printed.find("控制台已停止"), std::string::npos) << printed;
  EXPECT_FALSE(test::PortAccepts(port));
}

// `run --serve`: the run and its console in one process. The console
// answers while the run works (its plan's list is on a loopback port where
// nothing listens), and SIGTERM ends both.
TEST(ServeCommand, RunWithItsConsoleEndsOnSigterm) {
  test::TempDir dir;
  const std::string site = "http://127.0.0.1:" + std::to_string(test::FreeLoopbackPort());
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir.File("KS.db")));
    ASSERT_TRUE(storage::CreateSchema(db));
    ASSERT_TRUE(db.Execute(
        "insert into Glist (G_name, g_type) values ('组', 'plan');"
        "insert into rule_c (name, Urllist, RLlisttitle, pagesname, pagesitem) values"
        " ('c', '" + site + "/list', 'x', 'p', '<@p@>正文<@/p@>');"
        "insert into rule_key (name) values ('k');"
        "insert into rule_post (name, URLpost, ptitle) values ('p', '" + site + "/post', 't');"
        "insert into plan (name, g_id, rulecj, rulemg, rulepost) values ('方案一', 1, 1, 1, 1);"
        "insert into list (planid, title, link) values (1, '排队的文章', '" + site + "/a');"
        "update base set recplansel=',1'"))
        << db.error();
  }
  const int port = test::FreeLoopbackPort();
  Program run(dir.File("out.txt"),
              {"--data-dir=" + dir.path(), "run", "--serve", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(run.Listening(port)) << run.Printed();
  const std::string home = test::RawHttpGet(port, "/", "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(Status(home), "HTTP/1.1 200 OK") << home;
  EXPECT_NE(home.find("<title>总览 - Kestrin 控制台</title>"), std::string::npos) << home;
  const std::string metrics = test::RawHttpGet(port, "/metrics", "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(Status(metrics), "HTTP/1.1 200 OK") << metrics;
  EXPECT_NE(metrics.find("kestrin_up 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("plan_name=\"方案一\""), std::string::npos) << metrics;

  EXPECT_EQ(run.Terminate(), kExitSigTerm) << run.Printed();
  const std::string printed = run.Printed();
  EXPECT_NE(printed.find("控制台：http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos) << printed;
  EXPECT_NE(printed.find("状态：运行已停止"), std::string::npos) << printed;
  EXPECT_FALSE(test::PortAccepts(port));
}

struct PasswordCase {
  const char* name;
  const char* first;
  const char* second;
  int rc;
  const char* said;
};

class ServeSetPassword : public ::testing::TestWithParam<PasswordCase> {};

// The console password is typed twice on the terminal, echo off. The same
// twice: only its Argon2id hash is stored, and it is shown nowhere (not on
// the terminal, not in a file of the data folder). Two different: nothing
// is stored.
TEST_P(ServeSetPassword, TypedTwiceOnTheTerminalAndStoredAsAHash) {
  const PasswordCase& c = GetParam();
  test::TempDir dir;
  ASSERT_EQ(Cli({"--data-dir", dir.path(), "db", "upgrade"}).rc, kExitOk);
  const test::TerminalRun run = test::RunOnTerminal(KESTRIN_CLI_PROGRAM, {"--data-dir", dir.path(), "serve", "--set-password"},
                                                    {{"控制台密码: ", c.first}, {"再输入一次: ", c.second}});
  EXPECT_EQ(run.rc, c.rc) << run.seen;
  EXPECT_EQ(run.echo_off, (std::vector<bool>{true, true})) << "the echo is on while the password is typed";
  EXPECT_NE(run.seen.find(c.said), std::string::npos) << run.seen;
  EXPECT_EQ(run.seen.find(c.first), std::string::npos) << run.seen;
  EXPECT_EQ(run.seen.find(c.second), std::string::npos) << run.seen;

  storage::Database db;
  ASSERT_TRUE(db.Open(dir.File("KS.db")));
  const std::string hash = storage::ConsoleSecret(db, "password");
  if (c.rc == kExitOk) {
    EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
    EXPECT_TRUE(console::CheckPassword(hash, c.first));
    EXPECT_FALSE(console::CheckPassword(hash, std::string(c.first) + "x"));
  } else {
    EXPECT_EQ(hash, "");
  }
  db.Close();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = test::ReadFile(entry.path().string());
    EXPECT_EQ(bytes.find(c.first), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(c.second), std::string::npos) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Serve, ServeSetPassword,
    ::testing::Values(PasswordCase{"SameTwice", "控制台 secret-4711", "控制台 secret-4711", kExitOk,
                                   "控制台密码已设置（数据库中只保存它的 Argon2id 散列）"},
                      PasswordCase{"Different", "first-secret-4711", "second-secret-4712", kExitUsage,
                                   "错误：两次输入的密码不同，未修改"}),
    [](const auto& info) { return std::string(info.param.name); });

// Once a password is set, an address beyond loopback is served: bound on
// every address, reached here through 127.0.0.1, any Host (a proxy's name)
// leads to the login.
TEST(ServeCommand, AddressBeyondLoopbackIsServedOnceAPasswordIsSet) {
  test::TempDir dir;
  ASSERT_EQ(Cli({"--data-dir", dir.path(), "db", "upgrade"}).rc, kExitOk);
  {
    storage::Database db;
    ASSERT_TRUE(db.Open(dir.File("KS.db")));
    ASSERT_TRUE(storage::SaveConsoleSecret(db, "password", console::HashPassword("pw-4711")));
  }
  const int port = test::FreeLoopbackPort();
  Program serve(dir.File("out.txt"), {"--data-dir=" + dir.path(), "serve", "--listen", "0.0.0.0:" + std::to_string(port)});
  ASSERT_TRUE(serve.Listening(port)) << serve.Printed();
  for (const std::string& host : {"127.0.0.1:" + std::to_string(port), std::string("console.example.org")}) {
    const std::string reply = test::RawHttpGet(port, "/", host);
    EXPECT_EQ(Status(reply), "HTTP/1.1 302 Found") << host << "\n" << reply;
    EXPECT_NE(reply.find("Location: /login"), std::string::npos) << reply;
  }
  EXPECT_EQ(serve.Terminate(), kExitOk);
  EXPECT_NE(serve.Printed().find("控制台：http://0.0.0.0:" + std::to_string(port) + "/"), std::string::npos)
      << serve.Printed();
}
#endif

}  // namespace
}  // namespace kestrin::cli
