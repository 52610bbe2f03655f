#include "support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace kestrin::test {

TerminalRun RunOnTerminal(const std::string& program, std::vector<std::string> args,
                          const std::vector<std::pair<std::string, std::string>>& dialogue) {
  TerminalRun run;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return run;
  }
  const std::string slave = ::ptsname(master);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The terminal becomes the child's controlling terminal and its three
    // standard streams.
    ::setsid();
    const int fd = ::open(slave.c_str(), O_RDWR);
    if (fd < 0) ::_exit(126);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  size_t read_from = 0;
  // Reads what the terminal shows until `until` appears past `read_from`
  // (or, with none, until the program ends): false when it never did.
  auto read_until = [&](const std::string& until) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (!until.empty()) {
        if (const size_t at = run.seen.find(until, read_from); at != std::string::npos) {
          read_from = at + until.size();
          return true;
        }
      }
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO: the program ended and closed the terminal
      run.seen.append(buf, static_cast<size_t>(n));
    }
    return until.empty();
  };
  for (const auto& [prompt, answer] : dialogue) {
    if (!read_until(prompt)) {
      ADD_FAILURE() << "no prompt " << prompt << ": " << run.seen;
      break;
    }
    termios mode{};
    run.echo_off.push_back(::tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) == 0);
    const std::string line = answer + "\n";
    if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ADD_FAILURE() << "write";
  }
  read_until("");
  // The program ends by itself; one still waiting is ended and fails the test.
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 200 && ended == 0; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program did not end: " << run.seen;
  }
  ::close(master);
  if (ended != 0 && WIFEXITED(status)) run.rc = WEXITSTATUS(status);
  return run;
}

}  // namespace kestrin::test
